#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace korvex {

// Local calendar date and time, as the wall clock of this machine shows it.
struct LocalTime {
    int year = 1970;  // four digits
    int month = 1;    // 1..12
    int day = 1;      // 1..31
    int hour = 0;     // 0..23
    int minute = 0;   // 0..59
    int second = 0;   // 0..59
    int millisecond = 0;
    int weekday = 4;  // 0 = Sunday
    int yearday = 0;  // 0..365
};

// Every component that reads the time takes a Clock, so tests can drive time by hand.
class Clock {
  public:
    using Monotonic = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    // Wall-clock time in milliseconds since the epoch (UTC).
    virtual std::int64_t nowMillis() const = 0;
    // Monotonic clock for waits and time-outs.
    virtual Monotonic monotonic() const = 0;

    std::time_t now() const { return static_cast<std::time_t>(nowMillis() / 1000); }
    // The local date and time of now().
    LocalTime local() const;
    int secondOfDay() const {
        LocalTime t = local();
        return t.hour * 3600 + t.minute * 60 + t.second;
    }

    // The process-wide real clock.
    static Clock& system();
};

// Converts a UTC millisecond time into local calendar time (honours TZ).
LocalTime toLocalTime(std::int64_t millis);
// The seconds since the epoch of a local calendar time (honours TZ; the daylight-saving rule
// of that day decides; -1 when it cannot be represented).
std::int64_t fromLocalTime(int year, int month, int day, int hour, int minute, int second);

// The short name of a month (1..12) in the environment's locale, as Windows-1252 text.
std::string shortMonthName(int month);
// The day as "ddMmmyy" ("12Dec26" in the C locale), the stamp of dated file names.
std::string dayStamp(const LocalTime& day);

class SystemClock final : public Clock {
  public:
    std::int64_t nowMillis() const override;
    Monotonic monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when a test tells it to. Thread-safe.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(std::int64_t startMillis = 1'700'000'000'000LL) : millis_(startMillis) {}

    std::int64_t nowMillis() const override {
        std::lock_guard lk(mu_);
        return millis_;
    }
    Monotonic monotonic() const override {
        std::lock_guard lk(mu_);
        return Monotonic{} + std::chrono::milliseconds(mono_);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard lk(mu_);
        millis_ += d.count();
        mono_ += d.count();
    }
    void advanceSeconds(int s) { advance(std::chrono::seconds(s)); }
    // Sets the wall clock (the monotonic clock is not moved backwards).
    void setMillis(std::int64_t m) {
        std::lock_guard lk(mu_);
        millis_ = m;
    }
    // Sets the wall clock to a local date and time (interpreted in the process's TZ).
    void setLocal(int year, int month, int day, int hour, int minute, int second, int ms = 0);

  private:
    mutable std::mutex mu_;
    std::int64_t millis_;
    std::int64_t mono_ = 1'000'000;
};

}  // namespace korvex
