#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TRijndael.h"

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

// The frame padded with zero bytes to whole blocks and encrypted block by block.
Bytes encryptFrame(korvex::crypto::TRijndael& cipher, std::span<const std::uint8_t> frame);

// Reassembles frames from the encrypted stream, decrypting one block at a time.
class FrameDecoder {
  public:
    explicit FrameDecoder(const std::uint8_t key[16]) : cipher_(key) {}
    // Appends bytes and moves every complete frame (exactly its length) to `frames`.
    // False when the stream is broken (a frame length below 6 or above kMaxFrame).
    bool feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& frames);

  private:
    korvex::crypto::TRijndael cipher_;
    Bytes buffer_;
    std::size_t progress_ = 0;
    std::size_t frameLength_ = 0;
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
