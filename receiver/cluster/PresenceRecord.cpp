/*
 * Writes and reads a presence value. Text prints all six fields in a fixed order, each ended by a
 * line feed. Parse accepts the fields in any order but needs each exactly once. So Parse reads
 * back what Text wrote, as long as the session is not empty and neither name holds a line feed.
 */
#include "receiver/cluster/PresenceRecord.h"

#include <charconv>

namespace korvex {

std::string PresenceRecord::Text() const {
    return "RECEIVER=" + receiver + "\nSESSION=" + session + "\nSTATE=" + (online ? "1" : "0") +
           "\nTIMEOUT=" + std::to_string(timeout) + "\nLEFT=" + std::to_string(left) +
           "\nSINCE=" + std::to_string(since) + "\n";
}

std::optional<PresenceRecord> PresenceRecord::Parse(std::string_view text) {
    PresenceRecord r;
    unsigned seen = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line without a line feed is still read; npos empties the rest and ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view name = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        // The whole value must be digits that fit the field. An empty value, a sign, trailing text
        // ("60x") or an out-of-range number all fail.
        auto number = [&](auto& out) {
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
            return !value.empty() && ec == std::errc() && p == value.data() + value.size();
        };
        static constexpr std::string_view kNames[] = {"RECEIVER", "SESSION", "STATE",
                                                      "TIMEOUT",  "LEFT",    "SINCE"};
        unsigned bit = 0;
        while (bit < 6 && kNames[bit] != name) ++bit;
        // An unknown name, or a name seen before, rejects the whole text.
        if (bit == 6 || (seen & (1u << bit))) return std::nullopt;
        seen |= 1u << bit;
        bool ok = true;
        switch (bit) {
            case 0:
                r.receiver = std::string(value);
                break;
            case 1:
                r.session = std::string(value);
                // RECEIVER may be empty; SESSION may not.
                ok = !value.empty();
                break;
            case 2:
                // Only "0" or "1" reads; anything else rejects the text.
                ok = value == "0" || value == "1";
                r.online = value == "1";
                break;
            case 3:
                ok = number(r.timeout);
                break;
            case 4:
                ok = number(r.left);
                break;
            default:
                ok = number(r.since);
        }
        if (!ok) return std::nullopt;
    }
    // 0x3F is the six low bits, one for each field, so any field missing gives none.
    if (seen != 0x3F) return std::nullopt;
    return r;
}

}  // namespace korvex
