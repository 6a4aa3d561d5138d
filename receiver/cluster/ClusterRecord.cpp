/*
 * Turns a module record into its bucket text and back. Text writes the three fields in a fixed
 * order, each ending in a line feed. Parse splits the input on line feeds, skips empty lines and
 * reads each NAME=value line in any order. It refuses the record on any unknown name, any field
 * given twice, any line without '=' and any missing field.
 */
#include "receiver/cluster/ClusterRecord.h"

#include <charconv>

namespace korvex {

std::string ClusterRecord::Text() const {
    return "STATUS=" + std::to_string(status) + "\nPASSWORD=" + password +
           "\nTIMEOUT=" + std::to_string(timeout) + "\n";
}

std::optional<ClusterRecord> ClusterRecord::Parse(std::string_view text) {
    ClusterRecord r;
    bool haveStatus = false, havePassword = false, haveTimeout = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        // A number reads only when the whole value is digits that fit the field's type.
        // "TIMEOUT=70000" overflows the 16-bit field, and "TIMEOUT=60 " leaves a blank unread, so
        // both refuse the record.
        auto number = [&](auto& out) {
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
            return !value.empty() && ec == std::errc() && p == value.data() + value.size();
        };
        if (name == "STATUS") {
            if (haveStatus || !number(r.status)) return std::nullopt;
            haveStatus = true;
        } else if (name == "PASSWORD") {
            if (havePassword || value.find('\r') != std::string_view::npos) return std::nullopt;
            r.password = std::string(value);
            havePassword = true;
        } else if (name == "TIMEOUT") {
            if (haveTimeout || !number(r.timeout)) return std::nullopt;
            haveTimeout = true;
        } else {
            return std::nullopt;
        }
    }
    if (!haveStatus || !havePassword || !haveTimeout) return std::nullopt;
    return r;
}

}  // namespace korvex
