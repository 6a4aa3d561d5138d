// The engine's C interface. Every export is a guard: no exception leaves the library.

#include "engine/KorvexDll.h"

#include <malloc.h>

#include <memory>
#include <string>

#include "engine/Engine.h"
#include "engine/HostCall.h"

using korvex::engine::Engine;

namespace {

// Created when the library is loaded and destroyed when it is unloaded.
Engine* g_engine = nullptr;

std::string text(const char* p) {
    return p ? std::string(p) : std::string();
}

__attribute__((constructor)) void engineLoad() {
    // The engine frees the small pieces of thousands of connections together (a stop, a
    // network that drops every module). Kept in the allocator's fast lists, they are merged
    // all at once by the next large allocation: a pause of a few hundred milliseconds on the
    // listener, in which a storm of reconnecting modules overflows the listen queue. Without
    // those lists a freed piece is merged with its neighbours at once (recent pieces of each
    // size are still kept per thread). The setting is the process's: the host gains as well.
    ::mallopt(M_MXFAST, 0);
    // A library that cannot create its listeners loads without an engine: every export then
    // answers as for an engine that is not there (Status 2).
    g_engine = nullptr;
    korvex::engine::callHost([] { g_engine = new Engine(); });
}

__attribute__((destructor)) void engineUnload() {
    Engine* e = g_engine;
    g_engine = nullptr;
    delete e;
}

// Nothing raised inside the engine leaves an export; the export answers as its failure says.
template <typename F>
void guarded(F&& f) {
    if (!g_engine) return;
    korvex::engine::callHost([&] { f(*g_engine); });
}

}  // namespace

extern "C" {

int32_t Versao(void) {
    return Engine::kVersion;
}

void setPort(int32_t porta) {
    guarded([&](Engine& e) { e.setPort(porta); });
}

void setMaxConnections(int32_t limite) {
    guarded([&](Engine& e) { e.setMaxConnections(limite); });
}

void setMaxSilence(int32_t segundos) {
    guarded([&](Engine& e) { e.setMaxSilence(segundos); });
}

void setMaxPorEndereco(int32_t limite) {
    guarded([&](Engine& e) { e.setMaxPerAddress(limite); });
}

void setMaxPendentesPorEndereco(int32_t limite) {
    guarded([&](Engine& e) { e.setPendingPerAddress(limite); });
}

void setRecusarModoAberto(int32_t recusar) {
    guarded([&](Engine& e) { e.controle().settings().setRefuseClearLogins(recusar != 0); });
}

int32_t startKorvexServer(void) {
    int32_t r = 1;
    guarded([&](Engine& e) { r = e.startModules(); });
    return r;
}

int32_t stopKorvexServer(void) {
    guarded([&](Engine& e) { e.stopModules(); });
    return 0;
}

int32_t Status(void) {
    int32_t r = 2;
    guarded([&](Engine& e) { r = e.status(); });
    return r;
}

int32_t startFarlinkServer(int32_t porta, const char* senha) {
    int32_t r = 1;
    guarded([&](Engine& e) { r = e.startRelay(porta, text(senha)); });
    return r;
}

void stopFarlinkServer(void) {
    guarded([&](Engine& e) { e.stopRelay(); });
}

void autoServer(const char* pastaSenhas, const char* pastaEventos, int32_t criar) {
    guarded([&](Engine& e) { e.autoServer(text(pastaSenhas), text(pastaEventos), criar != 0); });
}

void corrigeFusoHorario(int32_t horas, int32_t meiaHora) {
    guarded([&](Engine& e) { e.corrigeFusoHorario(horas, meiaHora != 0); });
}

void GerarListaIPs(const char* caminho) {
    if (!caminho) return;
    guarded([&](Engine& e) { e.requestConnectionList(text(caminho)); });
}

int32_t Execute(const uint8_t* comando, int32_t modulo) {
    int32_t r = 1;
    if (!comando) return 4;
    guarded([&](Engine& e) { r = e.execute(comando, modulo); });
    return r;
}

int32_t setReceptorEventos(ReceptorEventosFn fn) {
    guarded([&](Engine& e) { e.controle().setReceptorEventos(fn); });
    return 0;
}

int32_t setConferidorSenhas(ConferidorSenhasFn fn) {
    guarded([&](Engine& e) { e.controle().setConferidorSenhas(fn); });
    return 0;
}

int32_t setAjustaSenhas(AjustaSenhasFn fn) {
    guarded([&](Engine& e) { e.controle().setAjustaSenhas(fn); });
    return 0;
}

int32_t setTrataErros(TrataErrosFn fn) {
    guarded([&](Engine& e) { e.controle().setTrataErros(fn); });
    return 0;
}

int32_t setTrataErrosEx(TrataErrosExFn fn) {
    guarded([&](Engine& e) { e.controle().setTrataErrosEx(fn); });
    return 0;
}

int32_t setEstadoOnline(EstadoOnlineFn fn) {
    guarded([&](Engine& e) { e.controle().setEstadoOnline(fn); });
    return 0;
}

int32_t setRetornoExecute(RetornoExecuteFn fn) {
    guarded([&](Engine& e) { e.controle().setRetornoExecute(fn); });
    return 0;
}

int32_t setCloudIdZept(CloudIdZeptFn fn) {
    guarded([&](Engine& e) { e.controle().setCloudIdZept(fn); });
    return 0;
}

int32_t setConfirmaEventos(ConfirmaEventosFn fn) {
    guarded([&](Engine& e) { e.controle().setConfirmaEventos(fn); });
    return 0;
}

}  // extern "C"
