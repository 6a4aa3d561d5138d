#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/util/Clock.h"

namespace korvex {

// The grace time of modules that dropped their connection: one countdown in seconds per module,
// walked once a second by its own thread; a countdown that reaches zero calls the expiry action
// (with the lock held). At start every module the table stored as on line gets the start-up
// delay, so the installed base can reconnect after a restart without off-line events.
class DelayCounter {
  public:
    using Action = std::function<void(std::int32_t module)>;

    // A start-up delay below 2 or above 30 minutes is taken as 6.
    static int StartupMinutes(int configured);

    // Seeds the countdowns from the table file (through a handle of its own; the table statics
    // must be initialised) and starts the thread, which paces its passes by `clock`.
    DelayCounter(int startupMinutes, const std::string& tableFile, Action action,
                 Clock& clock = Clock::system());
    ~DelayCounter();
    DelayCounter(const DelayCounter&) = delete;
    DelayCounter& operator=(const DelayCounter&) = delete;

    // Both need the lock (Lock() or Guard()).
    void SetDelay(std::int32_t module, std::int32_t seconds);
    std::int32_t DelayOf(std::int32_t module) const;

    void Lock() { mu_.lock(); }
    void Unlock() { mu_.unlock(); }
    std::unique_lock<std::recursive_mutex> Guard() { return std::unique_lock(mu_); }

    // Called after every pass, outside the lock (the owner flushes the events of the pass).
    void SetAfterPass(std::function<void()> f);

    // Passes made since construction.
    std::uint64_t Passes() const { return passes_.load(); }

  private:
    void run();
    void pass();

    Action action_;
    Clock& clock_;
    mutable std::recursive_mutex mu_;
    std::vector<std::pair<std::int32_t, std::int32_t>> entries_;  // module, remaining seconds
    std::unordered_map<std::int32_t, std::size_t> index_;
    std::function<void()> afterPass_;
    std::atomic<std::uint64_t> passes_{0};
    Clock::Monotonic next_{};  // when the first pass is due

    std::mutex waitMu_;
    std::condition_variable waitCv_;
    bool active_ = true;  // guarded by waitMu_
    std::thread thread_;
};

}  // namespace korvex
