#pragma once

#include <cxxabi.h>

#include <utility>

namespace korvex {

// Runs one step so that nothing it raises goes further: true when it returned, false when it
// raised. The forced unwind of a thread that is being cancelled or is exiting is not an error
// and goes on, or the process would abort.
// `onFailure` runs inside the handler, where std::current_exception() is what the step raised
// (to say what stopped and why).
template <typename F, typename G>
bool contained(F&& f, G&& onFailure) {
    try {
        std::forward<F>(f)();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::forward<G>(onFailure)();
        return false;
    }
}

// For a step whose failure the caller tells by the result alone.
template <typename F>
bool contained(F&& f) {
    return contained(std::forward<F>(f), [] {});
}

// For a step that gives a value: its value, or `fallback` when it raised (after `onFailure` ran
// inside the handler).
template <typename T, typename F, typename G>
T containedOr(T fallback, F&& f, G&& onFailure) {
    try {
        return std::forward<F>(f)();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::forward<G>(onFailure)();
        return fallback;
    }
}

}  // namespace korvex
