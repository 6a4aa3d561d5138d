/*
 * Assembles the 59-character event log line by appending pieces in order: the fixed prefix, the
 * source in hex, a slice of the record, the reception date and time, and then the event's day,
 * month, hour and minute taken from the record. secondsSinceReception reads the reception fields
 * back at their fixed offsets and subtracts them from `now`, with both converted by fromLocalTime.
 */
#include "receiver/output/EventLogLine.h"

#include <cstdio>
#include <ctime>

namespace korvex {

namespace {

// Characters [pos, pos+len) of the text, clipped to what is there (1-based positions in the
// record layout become 0-based here).
std::string_view part(std::string_view s, std::size_t pos, std::size_t len) {
    // Checked first because substr throws when pos is past the end; a position inside the text
    // with too long a length is clipped by substr itself.
    if (pos >= s.size()) return {};
    return s.substr(pos, len);
}

void two(std::string& out, int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
}

}  // namespace

// The unsigned cast keeps a negative source in hex instead of a sign: 255 gives "00FF", and -1
// gives "FFFFFFFF".
std::string sourceHex(std::int32_t source) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X",
                  static_cast<unsigned>(static_cast<std::uint32_t>(source)));
    return buf;
}

std::string buildEventLogLine(std::string_view record, std::int32_t source,
                              const LocalTime& received) {
    std::string line;
    line.reserve(eventlog::kLineLength + 4);
    line += "5011 ";
    line += sourceHex(source);
    line += " 18";
    // Record offsets 13 to 25 hold account (4), code (4), partition (2) and zone (3), which are
    // copied as one run.
    line += part(record, 13, 13);  // account, code, partition, zone
    line += ' ';
    two(line, received.day);
    line += '/';
    two(line, received.month);
    line += '/';
    char year[16];
    std::snprintf(year, sizeof year, "%04d", received.year);
    line += year;
    line += ' ';
    two(line, received.hour);
    line += ':';
    two(line, received.minute);
    line += ':';
    two(line, received.second);
    line += ' ';
    line += part(record, 7, 2);  // day
    line += '/';
    line += part(record, 5, 2);  // month
    line += ' ';
    line += part(record, 9, 2);  // hour
    line += ':';
    line += part(record, 11, 2);  // minute
    line += "\r\n";
    return line;
}

namespace {

bool digitsAt(std::string_view text, std::size_t pos, std::size_t len, int& out) {
    // A line too short for a field fails here, so the caller returns -1 rather than reading past
    // the end.
    if (pos + len > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// The offsets assume a four-digit source.
long long secondsSinceReception(std::string_view line, const LocalTime& now) {
    // " dd/mm/yyyy hh:nn:ss " at the reception date's and time's positions.
    constexpr std::size_t d = eventlog::kReceivedDatePos, t = eventlog::kReceivedTimePos;
    int day, month, year, hour, minute, second;
    if (!digitsAt(line, d, 2, day) || !digitsAt(line, d + 3, 2, month) ||
        !digitsAt(line, d + 6, 4, year) || !digitsAt(line, t, 2, hour) ||
        !digitsAt(line, t + 3, 2, minute) || !digitsAt(line, t + 6, 2, second))
        return -1;
    const std::int64_t received = fromLocalTime(year, month, day, hour, minute, second);
    const std::int64_t current =
        fromLocalTime(now.year, now.month, now.day, now.hour, now.minute, now.second);
    if (received == -1 || current == -1) return -1;
    return static_cast<long long>(current - received);
}

}  // namespace korvex
