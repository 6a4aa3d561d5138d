#pragma once

#include <cxxabi.h>

#include <utility>

namespace korvex::engine {

// Runs a call into the host (a callback) so that nothing it raises reaches the engine: true when
// it returned, false when it raised. The forced unwind of a thread that is being cancelled or is
// exiting is not an error of the host and goes on, or the process would abort.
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
