/*
 * Checks an alarm payload and rearranges its fixed positions into the event line, working on a
 * copy so the caller's bytes stay unchanged.
 */
#include "engine/EventLine.h"

#include <vector>

namespace korvex::engine {

std::optional<std::string> buildEventLine(std::span<const std::uint8_t> payload) {
    // At least 26 bytes guarantees p[25] and the last field, at(24, 3), which reads p[23..25].
    if (payload.size() < kMinEventPayload) return std::nullopt;
    std::vector<std::uint8_t> p(payload.begin(), payload.end());
    // Positions 14 to 26 (1-based) carry hexadecimal fields.
    for (std::size_t i = 13; i < 26; ++i) p[i] = normalizeHexDigit(p[i]);
    for (std::uint8_t c : p)
        if (!eventCharAllowed(c)) return std::nullopt;

    // Takes n bytes starting at a 1-based position; for example, at(10, 2) reads p[9] and p[10].
    auto at = [&](std::size_t pos1, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(p.data()) + pos1 - 1, n);
    };
    std::string line;
    line.reserve(kEventLineLength);
    line += at(10, 2);
    line += ':';
    line += at(12, 2);
    line += "  ";
    line += at(8, 2);
    line += '/';
    line += at(6, 2);
    line += "  ";
    line += at(14, 4);
    line += ' ';
    line += at(18, 4);
    line += ' ';
    line += at(22, 2);
    line += ' ';
    line += at(24, 3);
    return line;
}

}  // namespace korvex::engine
