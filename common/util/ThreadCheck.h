#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace korvex {

// Checks behind the sentences "runs on the listener's thread" and "runs inside the engine
// lock", as event-loop libraries check that a call runs in its loop's thread. A failed check is
// a programming fault: it is said once per place as an error in the message log and, when the
// process runs with KORVEX_THREAD_CHECKS=abort in its environment (every test run does), the
// process aborts there so that the test that reached it fails. A check costs one atomic load
// and the thread's id.
void threadCheckFailed(const char* what, const char* owner) noexcept;

// The thread that owns some state: the one that runs a loop, bound when the loop starts and
// released when it ends. An unbound owner accepts any thread: before the loop starts and after
// it ends, whoever stopped it tears the state down.
class ThreadOwner {
  public:
    explicit ThreadOwner(const char* name) : name_(name) {}
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;

    void bindToCurrent() noexcept { owner_.store(std::this_thread::get_id()); }
    void release() noexcept { owner_.store(std::thread::id{}); }
    bool isCurrent() const noexcept { return owner_.load() == std::this_thread::get_id(); }
    // `what`: the function that must run on the owner (a literal).
    void assertCurrent(const char* what) const noexcept {
        auto owner = owner_.load(std::memory_order_relaxed);
        if (owner != std::thread::id{} && owner != std::this_thread::get_id())
            threadCheckFailed(what, name_);
    }

  private:
    const char* name_;
    std::atomic<std::thread::id> owner_{};
};

// A recursive mutex that knows which thread holds it, so that a function meant to run inside
// it can say so (assertHeld). Meets the Lockable requirements, for std::lock_guard and
// std::unique_lock.
class OwnedRecursiveMutex {
  public:
    explicit OwnedRecursiveMutex(const char* name) : name_(name) {}
    OwnedRecursiveMutex(const OwnedRecursiveMutex&) = delete;
    OwnedRecursiveMutex& operator=(const OwnedRecursiveMutex&) = delete;

    void lock() {
        mu_.lock();
        if (depth_++ == 0) holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
        if (!mu_.try_lock()) return false;
        if (depth_++ == 0) holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }
    void unlock() {
        if (--depth_ == 0) holder_.store(std::thread::id{}, std::memory_order_relaxed);
        mu_.unlock();
    }
    bool heldByCurrent() const noexcept {
        return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    void assertHeld(const char* what) const noexcept {
        if (!heldByCurrent()) threadCheckFailed(what, name_);
    }

  private:
    const char* name_;
    std::recursive_mutex mu_;
    int depth_ = 0;  // changed only by the holder
    std::atomic<std::thread::id> holder_{};
};

}  // namespace korvex
