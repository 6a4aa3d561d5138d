/*
 * Logs a file's first failed write and the first success after failures, once each, through the
 * atomic failing_ flag.
 */
#include "common/util/WriteWatch.h"

#include <cstring>

namespace korvex {

void WriteWatch::Result(bool written, const std::string& file, int error) {
    if (written) {
        if (failing_.exchange(false))
            Log::notice(area_, what_ + " gravado de novo em " + file + ".");
        return;
    }
    // Only the thread that flips the flag to true logs the failure.
    if (failing_.exchange(true)) return;
    const std::string why = error != 0 ? std::strerror(error) : "bloqueado por outro programa";
    Log::error(area_, what_ + " n\xE3o gravado em " + file + " (" + why +
                          "): dito uma vez, at\xE9 voltar a ser gravado.");
}

}  // namespace korvex
