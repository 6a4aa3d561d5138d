// A stand-in engine library of a chosen version, for the binding's version rules. It exports
// what an engine of that version has; nothing listens.
#include <stdint.h>

#include "engine/KorvexDll.h"

extern "C" {
KORVEX_EXPORT int32_t Versao(void) {
    return FAKE_VERSION;
}
KORVEX_EXPORT void setPort(int32_t) {}
KORVEX_EXPORT void setMaxSilence(int32_t) {}
#if FAKE_VERSION > 300
KORVEX_EXPORT void setMaxConnections(int32_t) {}
#endif
KORVEX_EXPORT int32_t startKorvexServer(void) {
    return 1;
}
KORVEX_EXPORT int32_t stopKorvexServer(void) {
    return 0;
}
KORVEX_EXPORT int32_t startFarlinkServer(int32_t, const char*) {
    return 1;
}
KORVEX_EXPORT void stopFarlinkServer(void) {}
KORVEX_EXPORT void GerarListaIPs(const char*) {}
KORVEX_EXPORT int32_t Execute(const uint8_t*, int32_t) {
    return 0;
}
KORVEX_EXPORT int32_t setReceptorEventos(ReceptorEventosFn) {
    return 0;
}
KORVEX_EXPORT int32_t setConferidorSenhas(ConferidorSenhasFn) {
    return 0;
}
KORVEX_EXPORT int32_t setAjustaSenhas(AjustaSenhasFn) {
    return 0;
}
KORVEX_EXPORT int32_t setTrataErrosEx(TrataErrosExFn) {
    return FAKE_SETTER_RESULT;
}
KORVEX_EXPORT int32_t setEstadoOnline(EstadoOnlineFn) {
    return 0;
}
KORVEX_EXPORT int32_t setRetornoExecute(RetornoExecuteFn) {
    return 0;
}
}
