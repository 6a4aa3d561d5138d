#pragma once
// The user-interface thread of the window-free tests: tasks the clients post are kept until the
// test thread runs them.

#include <deque>
#include <functional>
#include <mutex>

namespace korvex::test {

class UiQueue {
  public:
    void post(std::function<void()> task) {
        std::lock_guard lk(mu_);
        tasks_.push_back(std::move(task));
    }
    // Runs every task posted so far, in order.
    void pump() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lk(mu_);
            now.swap(tasks_);
        }
        for (auto& t : now) t();
    }

  private:
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace korvex::test
