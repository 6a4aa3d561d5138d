#pragma once

#include <cxxabi.h>

#include <utility>

namespace korvex::engine {

// Runs a call across the engine's boundary (a callback into the host, or the body of an export)
// so that nothing it raises crosses it: true when it returned, false when it raised. The forced
// unwind of a thread that is being cancelled or is exiting is not an error and goes on, or the
// process would abort.
template <typename F>
bool callHost(F&& f) noexcept(false) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace korvex::engine
