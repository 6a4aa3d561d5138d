#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/util/Clock.h"

namespace korvex::engine {

// ---- frames from the module: "ss" "CC" "nn" payload CR LF ----

inline constexpr std::size_t kModuleHeaderSize = 6;

// (first - '0') * 10 + (second - '0'); junk bytes give numbers outside 0..99.
int readSequence(std::span<const std::uint8_t> frame);
// The payload length field of a module frame's first six bytes: 16-bit big-endian when the
// code's first character (byte 2) is '2', two decimal digits otherwise. -1 when the field is not
// two decimal digits (or the header is incomplete).
int readModulePayloadLength(std::span<const std::uint8_t> frame);

struct ModuleFrame {
    int sequence = -1;
    std::string code;      // two characters
    int lengthField = -1;  // as read; -1 when unreadable
    // The payload: lengthField bytes from offset 6, cut to the bytes the frame holds.
    std::span<const std::uint8_t> payload;
    // Everything from offset 6 to the end of the frame's length (the frame length less 6).
    std::span<const std::uint8_t> body;
};

// Splits a complete frame. `frameLength` is the frame's length (payload length + 6 in the
// cipher modes, the buffer's size in clear mode); it is cut to frame.size().
ModuleFrame parseModuleFrame(std::span<const std::uint8_t> frame, std::size_t frameLength);

// ---- messages from the engine: class digit, code, length, payload ----

// Sent in clear as soon as a connection is accepted.
inline constexpr std::string_view kGreeting = "001RDY11KORVEX 9.10\r\n";

inline constexpr std::string_view kMsgReady = "1RDY00";
inline constexpr std::string_view kMsgPasswordClear = "1PW?17Entre com a Senha";
inline constexpr std::string_view kMsgBegin = "1BGN00";
inline constexpr std::string_view kMsgReceived = "1RCV00";
inline constexpr std::string_view kMsgNop = "5NOP00";
inline constexpr std::string_view kMsgPing = "1PNG00";
inline constexpr std::string_view kMsgStatus = "5STA00";
inline constexpr std::string_view kMsgBadId = "3ERR20#01 ID ZEPT Invalido";
inline constexpr std::string_view kMsgLoginRefused = "3LGN22ID ou Senha Inv\xE1lidos.";
inline constexpr std::string_view kMsgAuthFailure = "3LGN22Falha na autentica\xE7\xE3o.";
inline constexpr std::string_view kMsgBadEvent =
    "3ERR41Pacote errado ou protocolo n\xE3o suportado.";
inline constexpr std::string_view kMsgOutOfSequence =
    "3ERR38#02 Pacote recebido fora de sequencia.";
inline constexpr std::string_view kMsgUnknownCode = "3ERR24#03 Comando desconhecido";

// "1PW?04" + challenge.
std::string msgPasswordRequest(std::string_view challenge);
// "7NPW04" + the password in four digits.
std::string msgNewPassword(int password);
// "7TME13" + clock payload.
std::string msgClock(const korvex::LocalTime& local, int zoneHours, bool halfHour);
// "1SNT22" + the count (at least two digits) + " Mensagens recebidas", payload cut to 22.
std::string msgEndOfSession(int count);
// Class "7" command for a record of type 6..10 with at most 99 payload bytes; none otherwise.
std::optional<std::string> msgClass7(std::span<const std::uint8_t> record);
// "9FCD" + 16-bit big-endian length + the records.
std::string msgBundle(std::span<const std::uint8_t> records);

// "yymmdd" + weekday digit (1 Sunday .. 7 Saturday) + "hhnnss" of the local time moved by the
// time-zone correction.
std::string clockPayload(const korvex::LocalTime& local, int zoneHours, bool halfHour);
// The last digit of the second and the three digits of the millisecond.
std::string challengeOf(const korvex::LocalTime& local);

// Payload length of an engine message (class digit onwards): 16-bit big-endian for class '9',
// two decimal digits otherwise.
std::size_t messagePayloadLength(std::string_view message);
// Sequence number (two digits), message, and CR LF unless the class digit is '9'.
std::string frameMessage(int sequence, std::string_view message);

}  // namespace korvex::engine
