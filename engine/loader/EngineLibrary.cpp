/*
 * Wraps dlopen, dlsym and dlclose around a single library handle, with each failure leaving
 * dlerror's text, or a fallback message, in error_. Load unloads any earlier library first, so at
 * most one handle is open per object, and the destructor closes it. Symbol is the one lookup path;
 * Bind casts its result into a typed pointer, and BindAll runs Bind over the required exports and
 * then the optional ones.
 */
#include "engine/loader/EngineLibrary.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace korvex {

EngineLibrary::~EngineLibrary() {
    Unload();
}

// readlink does not add a terminating NUL, hence the one byte kept free and the length-based
// string. A failed read or a path without '/' gives ".", and an executable at the root gives "/".
// For example, "/opt/k/bin/recv" yields "/opt/k/bin".
std::string EngineLibrary::ExecutableFolder() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    auto cut = path.rfind('/');
    if (cut == std::string::npos) return ".";
    if (cut == 0) return "/";
    return path.substr(0, cut);
}

std::string EngineLibrary::BesideExecutable() {
    return ExecutableFolder() + "/" + kFileName;
}

bool EngineLibrary::Load(const std::string& path) {
    Unload();
    ::dlerror();
    // The dlerror call just before clears any old message, so the text read on failure belongs to
    // this dlopen. RTLD_NOW resolves every symbol at load, so unresolved dependencies fail here
    // rather than at a first call.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* e = ::dlerror();
        error_ = e ? e : (path + ": cannot be loaded");
        return false;
    }
    error_.clear();
    return true;
}

bool EngineLibrary::Unload() {
    if (!handle_) return true;
    void* h = handle_;
    // The handle is dropped before dlclose, so even a failed close leaves the object unloaded and
    // never closes the same handle twice.
    handle_ = nullptr;
    ::dlerror();
    if (::dlclose(h) != 0) {
        const char* e = ::dlerror();
        error_ = e ? e : "dlclose failed";
        return false;
    }
    return true;
}

void* EngineLibrary::Symbol(const char* name) {
    if (!handle_) {
        error_ = std::string(name) + ": the engine is not loaded";
        return nullptr;
    }
    ::dlerror();
    void* p = ::dlsym(handle_, name);
    if (!p) {
        const char* e = ::dlerror();
        error_ = e ? e : (std::string("undefined symbol: ") + name);
    }
    return p;
}

bool EngineLibrary::BindAll(EngineApi& api) {
    // Every export is looked up (in this order), so the error names the last one missing.
    const bool bound[] = {
        Bind("Versao", api.Versao),
        Bind("setPort", api.setPort),
        Bind("setMaxConnections", api.setMaxConnections),
        Bind("setMaxSilence", api.setMaxSilence),
        Bind("startKorvexServer", api.startKorvexServer),
        Bind("stopKorvexServer", api.stopKorvexServer),
        Bind("Status", api.Status),
        Bind("startFarlinkServer", api.startFarlinkServer),
        Bind("stopFarlinkServer", api.stopFarlinkServer),
        Bind("autoServer", api.autoServer),
        Bind("corrigeFusoHorario", api.corrigeFusoHorario),
        Bind("GerarListaIPs", api.GerarListaIPs),
        Bind("Execute", api.Execute),
        Bind("setReceptorEventos", api.setReceptorEventos),
        Bind("setConferidorSenhas", api.setConferidorSenhas),
        Bind("setAjustaSenhas", api.setAjustaSenhas),
        Bind("setTrataErros", api.setTrataErros),
        Bind("setTrataErrosEx", api.setTrataErrosEx),
        Bind("setEstadoOnline", api.setEstadoOnline),
        Bind("setRetornoExecute", api.setRetornoExecute),
        Bind("setCloudIdZept", api.setCloudIdZept),
    };
    // True only when all 21 required lookups succeeded.
    const bool ok = std::all_of(std::begin(bound), std::end(bound), [](bool b) { return b; });
    // Exports that only some engines have leave their pointer empty, without an error.
    std::string missing = ok ? std::string() : error_;
    // Each missing optional export overwrites error_, so the message from the required lookups is
    // kept aside and put back afterwards.
    Bind("setConfirmaEventos", api.setConfirmaEventos);
    Bind("setMaxPorEndereco", api.setMaxPorEndereco);
    Bind("setMaxPendentesPorEndereco", api.setMaxPendentesPorEndereco);
    Bind("setRecusarModoAberto", api.setRecusarModoAberto);
    // Empty when every required export was bound, whatever the optional lookups reported.
    error_ = missing;
    return ok;
}

}  // namespace korvex
