#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/TRijndael.h"

// The sync and registration link: messages of a 16-bit big-endian data length L, a code byte
// and L data bytes, zero-padded to whole 16-byte blocks, each block AES-128 enciphered on its
// own under the sync key. Spoken by the receiver's sync service and client and by the
// registration tools. Everything here is a pure function over bytes (the cipher aside).
namespace korvex::sync {

using Bytes = std::vector<std::uint8_t>;

// Message codes. An answer's code is its request's with the high bit set.
namespace code {
inline constexpr std::uint8_t Identify = 0x00;
inline constexpr std::uint8_t Login = 0x01;
inline constexpr std::uint8_t Ping = 0x02;
inline constexpr std::uint8_t Table = 0x03;
inline constexpr std::uint8_t ResetPassword = 0x04;
inline constexpr std::uint8_t Add = 0x05;
inline constexpr std::uint8_t Delete = 0x06;
inline constexpr std::uint8_t Change = 0x07;
inline constexpr std::uint8_t Status = 0x08;
inline constexpr std::uint8_t EventControl = 0x09;
inline constexpr std::uint8_t Goodbye = 0x0F;
inline constexpr std::uint8_t Answer = 0x80;
inline constexpr std::uint8_t EventText = 0x89;
inline constexpr std::uint8_t Unhandled = 0xFF;
}  // namespace code

// Event control data bytes.
inline constexpr std::uint8_t kCancelEvents = 0, kSubscribeEvents = 1, kEventReceived = 2;
// Result byte of the login and change answers.
inline constexpr std::uint8_t kAccepted = 0, kRefused = 1;

inline constexpr std::size_t kHeader = 3;  // L (2) and code (1)
inline constexpr std::size_t kBlock = 16;
// The longest message the receiver's service takes in (its message buffer).
inline constexpr std::size_t kServerMessageLimit = 80;
// The longest message the 16-bit length allows.
inline constexpr std::size_t kMessageLimit = 0xFFFF + kHeader;
// Table records per table answer: the most whose 6-byte records the 16-bit length holds. A
// larger table goes out as several answers; every answer but the last is full.
inline constexpr std::size_t kRecordsPerTableAnswer = 0xFFFF / 6;  // 10922

// What the operator is told when a peer's first message does not read (readableOpening).
inline constexpr std::string_view kSameKeyAdvice =
    "o principal, o seu backup, o receptor que recebe eventos encaminhados e as ferramentas de "
    "cadastro devem ter a mesma chave de sincronismo (sincronismo em chaves.ini)";

// Identification texts.
inline constexpr std::string_view kReceiverName = "KORVEX system";
inline constexpr std::string_view kToolName = "Cadastro";

// ---- plain messages -------------------------------------------------------------------------

// L, code, data. Data beyond 65535 bytes is cut (no message is that long).
Bytes buildMessage(std::uint8_t code, std::span<const std::uint8_t> data = {});
Bytes buildMessage(std::uint8_t code, std::string_view data);

// The parts of a complete plain message (at least kHeader bytes).
std::size_t dataLength(std::span<const std::uint8_t> message);
std::uint8_t codeOf(std::span<const std::uint8_t> message);
std::span<const std::uint8_t> dataOf(std::span<const std::uint8_t> message);
// The total length T = L + 3 that the first bytes of a message announce.
std::size_t totalLength(std::span<const std::uint8_t> firstBlock);

// ---- the cipher ----------------------------------------------------------------------------

// The message zero-padded to whole blocks (a whole number of blocks gets no padding) and
// enciphered block by block.
Bytes seal(crypto::TRijndael& cipher, std::span<const std::uint8_t> message);

// Whether the first block of a connection's first message reads as a message of the link: a
// code the link knows (a request, its answer, or the unhandled-code answer) and a data length
// that the receiver's service takes (L at most 77; every opening message is far shorter).
// Blocks enciphered under another sync key decipher to noise, which passes this about once in
// ten thousand connections.
bool readableOpening(std::span<const std::uint8_t> firstBlock);

// Collects one message at a time from a stream of enciphered blocks.
class Collector {
  public:
    enum class Result {
        Incomplete,  // more blocks needed
        Complete,    // message() holds the message
        TooLong,     // the message's first block announces more than the limit allows
        Unreadable,  // the connection's first message is none of the link's (readableOpening):
                     // the peer enciphers under another sync key, or speaks no sync link
    };

    explicit Collector(std::size_t limit = kMessageLimit) : limit_(limit) {}

    // Every collector checks the first message after its construction or reset() with
    // readableOpening, at its first block.
    //
    // Deciphers whole blocks of `input` from its start until a message is complete (or the
    // input has no whole block left); `used` tells how many bytes were taken (a multiple of 16).
    // After Complete the next call starts a new message; after TooLong or Unreadable nothing
    // more is taken.
    Result collect(crypto::TRijndael& cipher, std::span<const std::uint8_t> input,
                   std::size_t& used);

    // The complete message: exactly T bytes, padding dropped.
    std::span<const std::uint8_t> message() const { return {assembly_.data(), expected_}; }
    // Bytes of the message being collected (0 between messages).
    std::size_t pending() const { return complete_ ? 0 : assembly_.size(); }
    // T of the message being collected (after TooLong: the length announced).
    std::size_t expected() const { return expected_; }
    void reset();

  private:
    std::size_t limit_;
    Bytes assembly_;
    std::size_t expected_ = 0;
    bool complete_ = false;
    bool tooLong_ = false;
    bool unreadable_ = false;
    bool opened_ = false;  // the first message has been read
};

// ---- fields ----------------------------------------------------------------------------------

// The ID field: a zero byte, then the identifier's 16-bit number big-endian.
void appendIdField(Bytes& out, std::uint16_t id);
void appendU16(Bytes& out, std::uint16_t v);
std::uint16_t readU16(std::span<const std::uint8_t> message, std::size_t pos);
// The 24-bit number of an ID field at message offset pos (0 when out of range).
std::uint32_t readId24(std::span<const std::uint8_t> message, std::size_t pos);
// The identifier of an ID field when it begins with a zero byte; none otherwise.
std::optional<std::uint16_t> readIdField(std::span<const std::uint8_t> message, std::size_t pos);

// An identifier as text: at least four upper-case hexadecimal digits.
std::string idText(std::uint32_t number);
// An identifier text read as hexadecimal (0 when it is not hexadecimal or does not fit).
std::uint16_t idNumber(std::string_view text);

// ---- messages of the link -------------------------------------------------------------------

// The identification data: 04 02 02 "KORVEX system" (server and receivers), or
// 01 02 00 "Cadastro" (registration tools).
Bytes receiverIdentification();
Bytes toolIdentification();

enum class PeerKind { Ordinary, ProgrammingSoftware, RegistrationTool };
// The peer kind of an identification answer, by its text's first three bytes (message bytes
// 6 to 8).
PeerKind peerKindOf(std::span<const std::uint8_t> identificationAnswer);

Bytes loginMessage(std::string_view password);
// The result byte of a login or change answer (kRefused when missing).
std::uint8_t resultOf(std::span<const std::uint8_t> answer);
Bytes resultAnswer(std::uint8_t requestCode, std::uint8_t result);

Bytes addMessage(std::uint16_t id, std::uint16_t timeout);
Bytes deleteMessage(std::uint16_t id);
Bytes changeMessage(std::uint16_t oldId, std::uint16_t newId, std::uint16_t timeout);
Bytes resetPasswordMessage(std::uint16_t id);
Bytes statusMessage(std::uint16_t id, std::uint8_t status);
Bytes eventControlMessage(std::uint8_t value);

// One module as a table answer lists it.
struct TableRecord {
    std::uint16_t id = 0;
    std::uint8_t status = 0;
    std::uint16_t timeout = 0;
    bool operator==(const TableRecord&) const = default;
};
// The table answers of a table: one answer of at most kRecordsPerTableAnswer records per part
// (an empty table, and a table of a whole number of full answers, end with an answer of fewer
// records, possibly none).
std::vector<Bytes> tableAnswers(std::span<const TableRecord> records);
// The records of a table answer whose ID field begins with a zero byte (others are skipped). A
// trailing partial record is ignored.
std::vector<TableRecord> tableRecordsOf(std::span<const std::uint8_t> answer);
// True for a table answer that another one follows (a full part).
bool tableAnswerContinues(std::span<const std::uint8_t> answer);

// An event text (code 0x89): L is the text's length, at most 255.
Bytes eventTextMessage(std::string_view text);
std::string_view eventTextOf(std::span<const std::uint8_t> message);

// ---- events ---------------------------------------------------------------------------------

// The line kept in a subscriber's event store: the event record followed by the source as four
// (or more) upper-case hexadecimal digits.
std::string subscriberLine(std::string_view record, std::int32_t source);
// The event text sent to a subscriber: "!", the source (the line's last four characters), then
// the record without its "!ZEPT" prefix.
std::string subscriberText(std::string_view line);

// A forwarded event log line turned into an event record and its source, as the receiving side
// takes it in. None when the line is too short to hold the fields.
struct ForwardedEvent {
    std::string record;
    std::int32_t source = 0;
};
std::optional<ForwardedEvent> eventFromLogLine(std::string_view line);

// Length of an event log line.
inline constexpr std::size_t kLogLineLength = 59;
// A forwarded event text that the sender may have sent before (after a lost confirmation or a
// restart) carries this byte after the event log line; the receiving side then takes it in
// only when it differs from the last line it took in from that peer. Receivers that read the
// line by position do not see it.
inline constexpr char kRepeatMark = '*';
std::string markRepeat(std::string_view line);
// The line without a repeat mark, and whether it had one.
std::string_view stripRepeat(std::string_view text, bool& repeated);

// Hexadecimal dump ("00 0B 80 ...") for logs and tests.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace korvex::sync
