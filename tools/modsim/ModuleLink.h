#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/TRijndael.h"

namespace korvex::modsim {

using Bytes = std::vector<std::uint8_t>;

// One message from the engine: "ss" class digit, three-letter code, length, payload.
struct EngineMessage {
    int sequence = -1;
    char cls = 0;
    std::string code;  // three characters ("RDY", "PW?", ...)
    Bytes payload;
    // Class digit and code: "1RDY", "7NPW", "9FCD".
    std::string head() const { return std::string(1, cls) + code; }
    std::string payloadText() const { return std::string(payload.begin(), payload.end()); }
};

// The module side of the link's framing and ciphers, without sockets: builds the module's
// frames and splits the engine's byte stream into messages.
class ModuleLink {
  public:
    ModuleLink();
    ~ModuleLink();
    ModuleLink(ModuleLink&&) noexcept;
    ModuleLink& operator=(ModuleLink&&) noexcept;

    // 0 clear, 1 AES-128, 2 AES-256 chained (both directions start from the initial value).
    void setCipher(int mode);
    int cipher() const { return mode_; }

    // "ss" + code (two characters) + length + payload + CR LF, padded and encrypted in the
    // cipher modes. The length is binary when the code starts with '2', two decimal digits
    // otherwise (a payload over 99 bytes then writes the length as it comes).
    Bytes encode(int sequence, std::string_view code, std::span<const std::uint8_t> payload);
    Bytes encode(int sequence, std::string_view code, std::string_view payload);
    // The same frame in clear, without padding.
    static Bytes clearFrame(int sequence, std::string_view code,
                            std::span<const std::uint8_t> payload);
    // Encrypts whole blocks of raw bytes with the sending cipher (for hand-made frames).
    Bytes encryptRaw(Bytes clear);

    // Bytes from the engine. The greeting, when expected, is read in clear first.
    void feed(std::span<const std::uint8_t> bytes);
    void expectGreeting() { greetingPending_ = true; }
    // The greeting line, once it has arrived.
    const std::string& greeting() const { return greeting_; }
    std::optional<EngineMessage> next();
    // True when the stream could not be read (a length that cannot be right).
    bool broken() const { return broken_; }
    std::size_t buffered() const { return in_.size(); }

  private:
    void decryptBlock(std::uint8_t* p);

    int mode_ = 0;
    std::unique_ptr<crypto::TRijndael> aes128_;
    std::unique_ptr<crypto::Aes256Chain> sendChain_;
    std::unique_ptr<crypto::Aes256Chain> recvChain_;
    Bytes in_;
    std::size_t decrypted_ = 0;
    bool greetingPending_ = false;
    std::string greeting_;
    bool broken_ = false;
};

}  // namespace korvex::modsim
