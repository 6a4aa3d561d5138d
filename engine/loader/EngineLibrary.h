#pragma once
// The one way into libKorvexDll.so from outside it: the receiver, the tests and the benchmarks
// load the engine with dlopen through this class and bind its exports by name.

#include <string>

#include "engine/KorvexDll.h"

namespace korvex {

// Every export of the engine, each empty until bound.
struct EngineApi {
    decltype(&::Versao) Versao = nullptr;
    decltype(&::setPort) setPort = nullptr;
    decltype(&::setMaxConnections) setMaxConnections = nullptr;
    decltype(&::setMaxSilence) setMaxSilence = nullptr;
    decltype(&::startKorvexServer) startKorvexServer = nullptr;
    decltype(&::stopKorvexServer) stopKorvexServer = nullptr;
    decltype(&::Status) Status = nullptr;
    decltype(&::startFarlinkServer) startFarlinkServer = nullptr;
    decltype(&::stopFarlinkServer) stopFarlinkServer = nullptr;
    decltype(&::autoServer) autoServer = nullptr;
    decltype(&::corrigeFusoHorario) corrigeFusoHorario = nullptr;
    decltype(&::GerarListaIPs) GerarListaIPs = nullptr;
    decltype(&::Execute) Execute = nullptr;
    decltype(&::setReceptorEventos) setReceptorEventos = nullptr;
    decltype(&::setConferidorSenhas) setConferidorSenhas = nullptr;
    decltype(&::setAjustaSenhas) setAjustaSenhas = nullptr;
    decltype(&::setTrataErros) setTrataErros = nullptr;
    decltype(&::setTrataErrosEx) setTrataErrosEx = nullptr;
    decltype(&::setEstadoOnline) setEstadoOnline = nullptr;
    decltype(&::setRetornoExecute) setRetornoExecute = nullptr;
    decltype(&::setCloudIdZept) setCloudIdZept = nullptr;
    // Group commit barrier; engines without it leave this empty.
    decltype(&::setConfirmaEventos) setConfirmaEventos = nullptr;
    // The module port's protections; engines before them leave these empty.
    decltype(&::setMaxPorEndereco) setMaxPorEndereco = nullptr;
    decltype(&::setMaxPendentesPorEndereco) setMaxPendentesPorEndereco = nullptr;
    decltype(&::setRecusarModoAberto) setRecusarModoAberto = nullptr;
};

class EngineLibrary {
  public:
    // The file name of the engine.
    static constexpr const char* kFileName = "libKorvexDll.so";

    EngineLibrary() = default;
    ~EngineLibrary();
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    // The folder of the running executable (from /proc/self/exe), without a final '/'.
    static std::string ExecutableFolder();
    // The engine beside the running executable.
    static std::string BesideExecutable();

    // Loads the library; false with Error() holding dlerror()'s text.
    bool Load(const std::string& path);
    // Unloads; false with Error() when dlclose fails. Every export pointer becomes stale.
    bool Unload();
    bool Loaded() const { return handle_ != nullptr; }

    // The address of an export, or nullptr with Error() holding dlerror()'s text.
    void* Symbol(const char* name);
    template <typename F>
    bool Bind(const char* name, F& fn) {
        fn = reinterpret_cast<F>(Symbol(name));
        return fn != nullptr;
    }

    // Binds every export that exists into `api`; false (with Error()) when one of the 21
    // exports every engine has is missing. Tests and tools use this; the receiver binds in its
    // own order.
    bool BindAll(EngineApi& api);

    const std::string& Error() const { return error_; }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace korvex
