#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvex::engine {

// CommandRecord: byte 0 payload length low byte, byte 1 type; types 0..10 (and the relay's
// control type 255) carry the payload from byte 2, other types carry the length's high byte in
// byte 2 and the payload from byte 3.
using Record = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kTypeFailure = 0;
inline constexpr std::uint8_t kTypeInfo = 2;
inline constexpr std::uint8_t kTypeStatus = 3;
inline constexpr std::uint8_t kTypeExecute = 6;
inline constexpr std::uint8_t kTypeProgram = 7;
inline constexpr std::uint8_t kTypeRead = 9;
inline constexpr std::uint8_t kTypeReadHigh = 10;
inline constexpr std::uint8_t kTypeLongRead = 12;
inline constexpr std::uint8_t kTypeBroadcast = 240;

// A command of type 6..10 travels to a module below protocol level 3 as a class "7" message,
// whose two-digit length field carries at most this many payload bytes.
inline constexpr std::size_t kMaxClass7Payload = 99;

// Failure values of a type 0 answer.
inline constexpr std::uint8_t kFailNoAnswer = 0;
inline constexpr std::uint8_t kFailNotSupported = 1;
inline constexpr std::uint8_t kFailNotCarriedOut = 2;

constexpr bool recordHasShortLength(std::uint8_t type) {
    return type <= 10 || type == 255;
}
constexpr std::size_t recordHeaderSize(std::uint8_t type) {
    return recordHasShortLength(type) ? 2 : 3;
}

// Payload length and whole size (header included) of the record at the start of `rec`.
// Both need the header bytes: 0 when `rec` is shorter than its header.
std::size_t recordPayloadLength(std::span<const std::uint8_t> rec);
std::size_t recordSize(std::span<const std::uint8_t> rec);

// Builds a record of the given type around the payload (long form for types above 10).
Record makeRecord(std::uint8_t type, std::span<const std::uint8_t> payload);
// Length 1, type 0, the failure value.
Record failureRecord(std::uint8_t value);
// The engine's answer to an equipment information request: length 41, type 2, panel model row,
// module type row, protocol level.
Record infoRecord(int panelModelRow, int moduleTypeRow, int protocolLevel);

// Answer records built from the module's messages (the payloads as they arrived).
Record answerFromStatus(std::span<const std::uint8_t> payload);                     // "ST"
Record answerFromResult(std::uint8_t type, std::span<const std::uint8_t> payload);  // "EX" "RP"
Record answerFromRead(std::span<const std::uint8_t> payload);                       // "RL"
Record answerFromLongRead(std::span<const std::uint8_t> payload);                   // "2L"

}  // namespace korvex::engine
