#pragma once

#include <mutex>
#include <string>
#include <utility>

namespace korvex::settings {

// A text setting that one thread may replace while others read it: a reader always gets a
// whole old value or a whole new one (each access copies under a small lock).
class SafeText {
  public:
    SafeText() = default;
    SafeText(std::string v) : value_(std::move(v)) {}  // NOLINT: implicit on purpose
    SafeText(const char* v) : value_(v) {}             // NOLINT
    SafeText(const SafeText&) = delete;
    SafeText& operator=(const SafeText&) = delete;

    std::string get() const {
        std::lock_guard lk(mu_);
        return value_;
    }
    void set(std::string v) {
        std::lock_guard lk(mu_);
        value_.swap(v);
    }
    SafeText& operator=(std::string v) {
        set(std::move(v));
        return *this;
    }
    SafeText& operator=(const char* v) {
        set(std::string(v));
        return *this;
    }
    operator std::string() const { return get(); }  // NOLINT
    bool operator==(const std::string& other) const { return get() == other; }

  private:
    mutable std::mutex mu_;
    std::string value_;
};

}  // namespace korvex::settings
