#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvex::engine {

// Length of the event line handed to the host.
inline constexpr std::size_t kEventLineLength = 30;
// Shortest alarm event payload that carries every field the engine reads.
inline constexpr std::size_t kMinEventPayload = 26;

// Turns the hexadecimal stand-ins ':' ';' '<' '=' '>' '?' into 'A'..'F'; other bytes unchanged.
constexpr std::uint8_t normalizeHexDigit(std::uint8_t c) {
    return (c >= ':' && c <= '?') ? static_cast<std::uint8_t>(c + 7) : c;
}

// Whether a byte may appear in an alarm event payload: '!', '0'..'Z' or 'a'..'z'.
constexpr bool eventCharAllowed(std::uint8_t c) {
    return c == '!' || (c >= '0' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Validates an "AM" payload and builds the 30-character event line
// "hh:nn  dd/mm  AAAA QCCC PP ZZZ". None when the payload is too short or holds a byte outside
// the allowed set (after the stand-ins of positions 14 to 26 were converted).
std::optional<std::string> buildEventLine(std::span<const std::uint8_t> payload);

}  // namespace korvex::engine
