#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto/TRijndael.h"

namespace korvex::crypto {

// Passwords kept on disk (the receiver's SEG.CFG, the registration tool's Configuracao.cfg)
// are 16-byte blocks: at most 15 bytes of Windows-1252 text, a zero byte and zero padding,
// enciphered as one AES-128 block without chaining under the cipher's default key.
constexpr std::size_t kPasswordBlockSize = 16;
constexpr std::size_t kPasswordMaxLength = 15;

// The block of a password; a longer text is cut to its first 15 bytes.
inline Block encipherPassword(std::string_view password) {
    Block block{};
    std::size_t n = std::min(password.size(), kPasswordMaxLength);
    std::memcpy(block.data(), password.data(), n);
    TRijndael().encryptBlock(block.data());
    return block;
}

// The password of a block: the bytes before the first zero byte. None when the deciphered
// block holds no zero byte, so it is no password block under this key.
inline std::optional<std::string> decipherPassword(const std::uint8_t* block16) {
    Block block{};
    std::memcpy(block.data(), block16, kPasswordBlockSize);
    TRijndael().decryptBlock(block.data());
    auto end = std::find(block.begin(), block.end(), std::uint8_t{0});
    if (end == block.end()) return std::nullopt;
    return std::string(block.begin(), end);
}

// Puts the block of a password at `offset` of a file image, growing the image with zero
// bytes when it is shorter; bytes after the block stay as they are.
inline void putPasswordBlock(std::string& image, std::size_t offset, std::string_view password) {
    Block block = encipherPassword(password);
    if (image.size() < offset + kPasswordBlockSize) image.resize(offset + kPasswordBlockSize, '\0');
    std::memcpy(image.data() + offset, block.data(), kPasswordBlockSize);
}

}  // namespace korvex::crypto
