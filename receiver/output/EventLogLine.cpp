#include "receiver/output/EventLogLine.h"

#include <cstdio>

namespace korvex {

namespace {

// Characters [pos, pos+len) of the text, clipped to what is there (1-based positions in the
// record layout become 0-based here).
std::string_view part(std::string_view s, std::size_t pos, std::size_t len) {
    if (pos >= s.size()) return {};
    return s.substr(pos, len);
}

void two(std::string& out, int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
}

}  // namespace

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

}  // namespace korvex
