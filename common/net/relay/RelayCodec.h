#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/crypto/TRijndael.h"

namespace korvex::relay {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kControl = 0xFF;
inline constexpr std::uint8_t kGreeting = 0x43;
inline constexpr std::uint8_t kLoginAccepted = 0x10;
inline constexpr std::uint8_t kLoginRefused = 0x20;
inline constexpr std::uint8_t kEcho = 0x50;
inline constexpr std::uint8_t kLink = 0x60;
inline constexpr std::uint8_t kNotOnline = 1;
inline constexpr std::uint8_t kRefused = 2;
// Largest frame either side sends.
inline constexpr std::size_t kMaxFrame = 8192;
// The version the engine's greeting carries.
inline constexpr int kVersion = 910;

// A frame before encryption: 16-bit big-endian length (these two bytes included), 32-bit
// big-endian module number, then the records.
Bytes buildFrame(std::uint32_t module, std::span<const std::uint8_t> records);
// Login frames: the plain form (password text and a closing NUL) and the option form
// (tag 1 password, tag 2 listen-all, tag 3 idle limit in seconds when above 0).
Bytes plainLoginFrame(const std::string& password);
Bytes optionLoginFrame(const std::string& password, bool listenAll, int idleLimit);
// Link to a module (-1: none) and echo.
Bytes linkFrame(std::int32_t module);
Bytes echoFrame();
// A command record: types up to 10 have a one-byte length, the others two bytes (low byte
// first in byte 0, high byte in byte 2).
Bytes commandRecord(std::uint8_t type, std::span<const std::uint8_t> payload);
// The size of the command record at the front of `bytes` (header included), or none when it runs
// past their end.
std::optional<std::size_t> commandRecordSize(std::span<const std::uint8_t> bytes);

// Frames the engine sends: a control record (length 1, type 0xFF, the code; frame length 9), the
// greeting (control 0x43 and the version), and the link acknowledgement (control 0x60 and one
// zero byte; frame length 10).
Bytes controlFrame(std::uint32_t module, std::uint8_t code);
Bytes greetingFrame();
Bytes linkAcknowledgement(std::uint32_t module);

// A login frame as the engine reads it. The plain form (byte 2 above 3) carries one password,
// bytes 2 to the end less a closing NUL; the option form carries options of a tag, a length
// and data: tag 1 a password, tag 2 listen-all (value 1), tag 3 an idle limit in seconds
// (16 bits); another tag is skipped as its tag and length bytes alone.
struct Login {
    bool plain = false;
    std::vector<std::string> passwords;  // the bytes as sent, in order
    bool listenAll = false;              // option 2 with value 1
    std::optional<int> idleLimit;        // option 3
};
Login parseLogin(std::span<const std::uint8_t> frame);

// The frame padded with zero bytes to whole blocks and encrypted block by block.
Bytes encryptFrame(korvex::crypto::TRijndael& cipher, std::span<const std::uint8_t> frame);

// Finds frames in an encrypted stream that its owner buffers: each 16-byte block is decrypted
// once, in place, and the frame at the front is complete when the blocks cover its length.
class FrameReader {
  public:
    enum class State { Incomplete, Complete, Broken };
    struct Next {
        State state = State::Incomplete;
        std::size_t length = 0;    // Complete: the frame's length
        std::size_t consumed = 0;  // Complete: its bytes in the stream (whole blocks)
    };
    // Frames shorter than minLength or longer than kMaxFrame break the stream.
    explicit FrameReader(const std::uint8_t key[16], std::size_t minLength = 6)
        : cipher_(key), minLength_(minLength) {}
    // `stream` starts at the frame being assembled and holds what has arrived so far (the
    // blocks already decrypted by earlier calls included). After Complete the caller removes
    // `consumed` bytes from its front; the reader then starts on the next frame.
    Next next(std::span<std::uint8_t> stream);

  private:
    korvex::crypto::TRijndael cipher_;
    std::size_t minLength_;
    std::size_t progress_ = 0;
    std::size_t frameLength_ = 0;
};

// Reassembles frames from the encrypted stream into a buffer of its own.
class FrameDecoder {
  public:
    explicit FrameDecoder(const std::uint8_t key[16]) : reader_(key) {}
    // Appends bytes and moves every complete frame (exactly its length) to `frames`.
    // False when the stream is broken (a frame length below 6 or above kMaxFrame).
    bool feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& frames);

  private:
    FrameReader reader_;
    Bytes buffer_;
};

// The module number of a frame (0 when it is too short).
std::uint32_t frameModule(std::span<const std::uint8_t> frame);
// The control code when the frame's first record is a control record.
std::optional<std::uint8_t> controlCode(std::span<const std::uint8_t> frame);
// The records of a frame from offset 6 (answers: types up to 10 and 255 have a one-byte
// length). A record that runs past the frame's end is returned as far as it goes.
std::vector<Bytes> frameRecords(std::span<const std::uint8_t> frame);

// "0A FF 43" style text of the bytes.
std::string hex(std::span<const std::uint8_t> bytes);
// Reads hexadecimal text ("0a ff43", spaces and colons ignored). None when malformed.
std::optional<Bytes> parseHex(const std::string& text);

}  // namespace korvex::relay
