/*
 * Converts between epoch milliseconds and local calendar time through localtime_r and mktime, so
 * TZ and its daylight-saving rules apply. It also names months in the environment's locale and
 * supplies the real clock's time. Clock::local goes through toLocalTime, ManualClock::setLocal
 * through fromLocalTime, and dayStamp builds on shortMonthName.
 */
#include "common/util/Clock.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>

#include "common/util/Cp1252.h"

namespace korvex {

LocalTime toLocalTime(std::int64_t millis) {
    std::time_t t = static_cast<std::time_t>(millis / 1000);
    int ms = static_cast<int>(millis % 1000);
    // Floors toward earlier time for negative input: -1500 gives t = -1 and ms = -500, which
    // becomes t = -2 and ms = 500.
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

std::string shortMonthName(int month) {
    // Built once, on the first call, from the environment's locale, with the C locale as fallback.
    // When both fail, loc is null and the fixed English names below are used.
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
        if (!l) l = ::newlocale(LC_TIME_MASK | LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        return l;
    }();
    if (month < 1 || month > 12) return "???";
    if (!loc) {
        static const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        return names[month - 1];
    }
    // The abbreviated month items are addressed from ABMON_1, so month 3 reads ABMON_1 + 2.
    std::string name = ::nl_langinfo_l(static_cast<nl_item>(ABMON_1 + month - 1), loc);
    const char* codeset = ::nl_langinfo_l(CODESET, loc);
    // Only a UTF-8 codeset is converted; names in any other codeset are returned unchanged.
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) name = utf8ToCp1252(name);
    return name;
}

std::string dayStamp(const LocalTime& day) {
    char dd[8], yy[8];
    // Both fields are cut to two digits: day 12 of December 2026 gives "12", "Dec" and "26", so
    // "12Dec26" in the C locale.
    std::snprintf(dd, sizeof dd, "%02d", day.day % 100);
    std::snprintf(yy, sizeof yy, "%02d", day.year % 100);
    return dd + shortMonthName(day.month) + yy;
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

std::int64_t fromLocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 lets mktime pick standard or daylight time from the date itself.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

void ManualClock::setLocal(int year, int month, int day, int hour, int minute, int second, int ms) {
    // When mktime cannot represent the time, fromLocalTime gives -1, and the clock is set to -1000
    // + ms.
    setMillis(fromLocalTime(year, month, day, hour, minute, second) * 1000 + ms);
}

}  // namespace korvex
