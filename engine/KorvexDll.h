#pragma once
/* The module link engine's C interface (libKorvexDll.so).
 * Integers are 32-bit; texts are NUL-terminated Windows-1252; the engine copies whatever it is
 * given, and whatever it passes to a callback is valid only during the call. */

#include <stdint.h>

#if defined(__GNUC__)
#define KORVEX_EXPORT __attribute__((visibility("default")))
#else
#define KORVEX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Callbacks registered by the host. */
typedef void (*ReceptorEventosFn)(const char* evento, int32_t modulo);
typedef int32_t (*ConferidorSenhasFn)(int32_t modulo);
typedef int32_t (*AjustaSenhasFn)(int32_t modulo, int32_t senha);
typedef void (*TrataErrosFn)(int32_t tipo, int32_t modulo);
typedef void (*TrataErrosExFn)(int32_t tipo, int32_t modulo, const char* texto);
typedef void (*EstadoOnlineFn)(int32_t modulo, int32_t estado);
typedef int32_t (*RetornoExecuteFn)(const uint8_t* resposta, int32_t modulo);
typedef int32_t (*CloudIdZeptFn)(const char* nuvem);
/* Group commit: called after a pass of the module listener that handed events to the host,
 * before their acknowledgements leave, on a thread of the engine's own: the listener goes on
 * meanwhile, so event callbacks of the next pass may run while it does (their events wait for
 * the next call; one call runs at a time). 0 means every event handed over before the call is on
 * stable storage; anything else (or an exception) withholds those acknowledgements, and the
 * modules send the events again. Without it each event is acknowledged when the event callback
 * returns; an event callback that raises withholds that event's acknowledgement. */
typedef int32_t (*ConfirmaEventosFn)(void);

KORVEX_EXPORT int32_t Versao(void);
KORVEX_EXPORT void setPort(int32_t porta);
KORVEX_EXPORT void setMaxConnections(int32_t limite);
KORVEX_EXPORT void setMaxSilence(int32_t segundos);
/* Module connections from one peer address beyond this many are refused (0: no bound; 20,000 by
 * default, generous for modules behind one NAT address). */
KORVEX_EXPORT void setMaxPorEndereco(int32_t limite);
/* Module connections not logged in from one peer address beyond which that address's own
 * silent ones make room for its newcomers (32 by default; 0: no such step). */
KORVEX_EXPORT void setMaxPendentesPorEndereco(int32_t limite);
/* Not 0: module logins in clear mode (no cipher request) are refused, for centres whose modules
 * all encrypt. Off by default. */
KORVEX_EXPORT void setRecusarModoAberto(int32_t recusar);
/* 0 listening; 1 when the socket could not be created or bound, errno then holding the reason. */
KORVEX_EXPORT int32_t startKorvexServer(void);
KORVEX_EXPORT int32_t stopKorvexServer(void);
KORVEX_EXPORT int32_t Status(void);
/* Returns 0 when the relay listener listens, 1 when it could not bind; hosts may ignore it. */
KORVEX_EXPORT int32_t startFarlinkServer(int32_t porta, const char* senha);
KORVEX_EXPORT void stopFarlinkServer(void);
KORVEX_EXPORT void autoServer(const char* pastaSenhas, const char* pastaEventos, int32_t criar);
KORVEX_EXPORT void corrigeFusoHorario(int32_t horas, int32_t meiaHora);
KORVEX_EXPORT void GerarListaIPs(const char* caminho);
KORVEX_EXPORT int32_t Execute(const uint8_t* comando, int32_t modulo);

KORVEX_EXPORT int32_t setReceptorEventos(ReceptorEventosFn fn);
KORVEX_EXPORT int32_t setConferidorSenhas(ConferidorSenhasFn fn);
KORVEX_EXPORT int32_t setAjustaSenhas(AjustaSenhasFn fn);
KORVEX_EXPORT int32_t setTrataErros(TrataErrosFn fn);
KORVEX_EXPORT int32_t setTrataErrosEx(TrataErrosExFn fn);
KORVEX_EXPORT int32_t setEstadoOnline(EstadoOnlineFn fn);
KORVEX_EXPORT int32_t setRetornoExecute(RetornoExecuteFn fn);
KORVEX_EXPORT int32_t setCloudIdZept(CloudIdZeptFn fn);
KORVEX_EXPORT int32_t setConfirmaEventos(ConfirmaEventosFn fn);

#ifdef __cplusplus
}
#endif
