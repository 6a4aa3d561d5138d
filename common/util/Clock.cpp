#include "Clock.h"

namespace korvex {

LocalTime toLocalTime(std::int64_t millis) {
    std::time_t t = static_cast<std::time_t>(millis / 1000);
    int ms = static_cast<int>(millis % 1000);
    if (ms < 0) {
        ms += 1000;
        --t;
    }
    std::tm tm{};
    localtime_r(&t, &tm);
    LocalTime lt;
    lt.year = tm.tm_year + 1900;
    lt.month = tm.tm_mon + 1;
    lt.day = tm.tm_mday;
    lt.hour = tm.tm_hour;
    lt.minute = tm.tm_min;
    lt.second = tm.tm_sec;
    lt.millisecond = ms;
    lt.weekday = tm.tm_wday;
    lt.yearday = tm.tm_yday;
    return lt;
}

LocalTime Clock::local() const {
    return toLocalTime(nowMillis());
}

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

std::int64_t SystemClock::nowMillis() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void ManualClock::setLocal(int year, int month, int day, int hour, int minute, int second, int ms) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    setMillis(static_cast<std::int64_t>(t) * 1000 + ms);
}

}  // namespace korvex
