#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvex::crypto {

using Block = std::array<std::uint8_t, 16>;

// AES-128 on single 16-byte blocks, in place, without chaining.
// Constructed without a key it uses the module link key (the default key of every cipher object).
class TRijndael {
  public:
    TRijndael();
    explicit TRijndael(const std::uint8_t key[16]);
    ~TRijndael();
    TRijndael(const TRijndael& other);
    TRijndael& operator=(const TRijndael& other);

    void encryptBlock(std::uint8_t block[16]);
    void decryptBlock(std::uint8_t block[16]);
    // Every 16-byte block of the buffer on its own; len must be a multiple of 16.
    void encryptBlocks(std::uint8_t* data, std::size_t len);
    void decryptBlocks(std::uint8_t* data, std::size_t len);

    const Block& key() const { return key_; }

  private:
    struct Impl;
    Block key_{};
    std::unique_ptr<Impl> impl_;
};

// AES-256 in CBC mode for one direction of a session: the chain runs on across calls.
class Aes256Chain {
  public:
    Aes256Chain();
    ~Aes256Chain();
    Aes256Chain(const Aes256Chain&) = delete;
    Aes256Chain& operator=(const Aes256Chain&) = delete;

    // Sets the 32-byte key and the 16-byte starting chaining value.
    void init(const std::uint8_t key[32], const std::uint8_t iv[16]);
    // Uses the module link long key and its initial chaining value.
    void initModuleLink();
    // A run of whole blocks, in place; len must be a multiple of 16.
    void encrypt(std::uint8_t* data, std::size_t len);
    void decrypt(std::uint8_t* data, std::size_t len);
    // The chaining value that the next block will be combined with.
    Block chainingValue() const { return chain_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::array<std::uint8_t, 32> key_{};
    Block chain_{};
};

// Number of bytes after zero padding to a multiple of 16 (a multiple of 16 stays as it is).
constexpr std::size_t paddedLength(std::size_t n) {
    return (n + 15) / 16 * 16;
}

}  // namespace korvex::crypto
