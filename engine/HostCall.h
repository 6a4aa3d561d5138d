#pragma once

#include <utility>

#include "common/util/Contained.h"

namespace korvex::engine {

// Runs a call across the engine's boundary (a callback into the host, or the body of an export)
// so that nothing it raises crosses it: true when it returned, false when it raised.
template <typename F>
bool callHost(F&& f) {
    return korvex::contained(std::forward<F>(f));
}

}  // namespace korvex::engine
