#pragma once

#include <cxxabi.h>

#include <utility>

namespace korvex {

// Runs one step so that nothing it raises goes further: true when it returned, false when it
// raised. The forced unwind of a thread that is being cancelled or is exiting is not an error
// and goes on, or the process would abort.
template <typename F>
bool contained(F&& f) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace korvex
