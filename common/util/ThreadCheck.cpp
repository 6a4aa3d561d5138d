#include "common/util/ThreadCheck.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/util/Log.h"

namespace korvex {

namespace {

// Read at each failure (they are faults, not a path that runs often), so that a test may set it.
bool abortOnFailure() {
    const char* v = std::getenv("KORVEX_THREAD_CHECKS");
    return v && std::strcmp(v, "abort") == 0;
}

}  // namespace

void threadCheckFailed(const char* what, const char* owner) noexcept {
    std::string text = std::string("Falha interna: ") + what + " chamado fora de " + owner + ".";
    if (abortOnFailure()) {
        Log::toStderr(Severity::Error, text);
        std::abort();
    }
    static std::mutex mu;
    static std::set<const char*> said;
    {
        std::lock_guard lk(mu);
        if (!said.insert(what).second) return;
    }
    try {
        Log::error(Area::Receiver, std::move(text));
    } catch (...) {
        Log::toStderr(Severity::Error,
                      "Falha interna: verifica\xE7\xE3o de thread sem mem\xF3ria.");
    }
}

}  // namespace korvex
