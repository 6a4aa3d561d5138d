#pragma once

#include <atomic>

#include "engine/KorvexDll.h"

namespace korvex::engine {

// The host's callbacks. Each slot is an atomic: the host may set or empty it from any thread at
// any time, and a caller loads it once per call. Empty at start.
struct HostCallbacks {
    std::atomic<ReceptorEventosFn> receptorEventos{nullptr};
    std::atomic<ConferidorSenhasFn> conferidorSenhas{nullptr};
    std::atomic<AjustaSenhasFn> ajustaSenhas{nullptr};
    std::atomic<TrataErrosFn> trataErros{nullptr};
    std::atomic<TrataErrosExFn> trataErrosEx{nullptr};
    std::atomic<EstadoOnlineFn> estadoOnline{nullptr};
    std::atomic<RetornoExecuteFn> retornoExecute{nullptr};
    std::atomic<CloudIdZeptFn> cloudIdZept{nullptr};
    std::atomic<ConfirmaEventosFn> confirmaEventos{nullptr};

    // Empties every slot (unload).
    void clear() {
        receptorEventos.store(nullptr);
        conferidorSenhas.store(nullptr);
        ajustaSenhas.store(nullptr);
        trataErros.store(nullptr);
        trataErrosEx.store(nullptr);
        estadoOnline.store(nullptr);
        retornoExecute.store(nullptr);
        cloudIdZept.store(nullptr);
        confirmaEventos.store(nullptr);
    }
};

}  // namespace korvex::engine
