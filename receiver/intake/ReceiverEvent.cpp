/*
 * Builds the fixed-layout records the receiver emits, either from its own data or from an engine
 * event line, and formats module numbers as table keys.
 */
#include "receiver/intake/ReceiverEvent.h"

#include <cstdio>

namespace korvex {

std::string receiverEventRecord(const LocalTime& now, std::string_view account,
                                std::string_view code) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d", now.month % 100, now.day % 100,
                  now.hour % 100, now.minute % 100);
    std::string r = "!ZEPT";
    r += stamp;
    r.append(account);
    // Example: with a four-character account, 5 + 8 + 4 = 17, so nothing is cut; a longer account
    // loses its tail.
    if (r.size() > 17) r.resize(17);
    r.append(code);
    r += "00000000";
    // The cut keeps every record at 26 characters whatever the code's length.
    if (r.size() > 26) r.resize(26);
    return r;
}

std::optional<std::string> eventRecordOfLine(std::string_view l) {
    if (l.size() < 30) return std::nullopt;
    std::string r = "!ZEPT";
    // 1-based columns: month 11-12, day 8-9, hour 1-2, minute 4-5, identifier 15-18,
    // code 20-23, partition 25-26, zone 28-30.
    r.append(l.substr(10, 2));
    r.append(l.substr(7, 2));
    r.append(l.substr(0, 2));
    r.append(l.substr(3, 2));
    r.append(l.substr(14, 4));
    r.append(l.substr(19, 4));
    r.append(l.substr(24, 2));
    r.append(l.substr(27, 3));
    return r;
}

std::string moduleKey(std::int32_t module) {
    char buf[16];
    // The cast makes a negative module print as eight hex digits, e.g. -1 gives FFFFFFFF.
    std::snprintf(buf, sizeof buf, "%04X", static_cast<std::uint32_t>(module));
    return buf;
}

}  // namespace korvex
