/*
 * Builds the module's outgoing frames and splits the engine's incoming byte stream into messages,
 * using the cipher chosen by setCipher. An outgoing frame is laid out in clear by clearFrame, then
 * padded and encrypted by encryptRaw. Incoming bytes pile up in in_ through feed. next first takes
 * the clear greeting line when one is expected, then decrypts only as many blocks as the current
 * frame needs. decrypted_ counts the leading bytes of in_ already decrypted, so a block is never
 * decrypted twice across calls.
 */
#include "tools/modsim/ModuleLink.h"

#include <algorithm>
#include <cstdio>

namespace korvex::modsim {

ModuleLink::ModuleLink() = default;
ModuleLink::~ModuleLink() = default;
ModuleLink::ModuleLink(ModuleLink&&) noexcept = default;
ModuleLink& ModuleLink::operator=(ModuleLink&&) noexcept = default;

// Modes 1 and 2 both create aes128_ once and keep it. Mode 2 also makes new send and receive
// chains, so calling it again restarts both chains from their initial value.
void ModuleLink::setCipher(int mode) {
    mode_ = mode;
    if (mode >= 1 && !aes128_) aes128_ = std::make_unique<crypto::TRijndael>();
    if (mode == 2) {
        sendChain_ = std::make_unique<crypto::Aes256Chain>();
        recvChain_ = std::make_unique<crypto::Aes256Chain>();
        sendChain_->initModuleLink();
        recvChain_->initModuleLink();
    }
}

Bytes ModuleLink::clearFrame(int sequence, std::string_view code,
                             std::span<const std::uint8_t> payload) {
    char head[8];
    // The sequence is folded into 0..99 even when negative: -1 gives ((-1 % 100) + 100) % 100 =
    // 99, and 123 gives 23.
    std::snprintf(head, sizeof head, "%02d", ((sequence % 100) + 100) % 100);
    std::string f(head, 2);
    f += code;
    const std::size_t n = payload.size();
    // A code starting with '2' carries a two-byte big-endian length, so 300 bytes writes 0x01,
    // 0x2C. Other codes get a decimal length of at least two digits: 5 becomes "05", and 150
    // becomes "150".
    if (!code.empty() && code[0] == '2') {
        f += static_cast<char>((n >> 8) & 0xFF);
        f += static_cast<char>(n & 0xFF);
    } else {
        char len[24];
        std::snprintf(len, sizeof len, "%02zu", n);
        f += len;
    }
    f.append(reinterpret_cast<const char*>(payload.data()), n);
    f += "\r\n";
    return Bytes(f.begin(), f.end());
}

Bytes ModuleLink::encryptRaw(Bytes b) {
    if (mode_ == 0) return b;
    // The frame is zero-padded to crypto::paddedLength of its size before encryption; mode 2
    // advances the send chain, so frames must be sent in the order they were encoded.
    b.resize(crypto::paddedLength(b.size()), 0);
    if (mode_ == 2) {
        sendChain_->encrypt(b.data(), b.size());
    } else {
        aes128_->encryptBlocks(b.data(), b.size());
    }
    return b;
}

Bytes ModuleLink::encode(int sequence, std::string_view code,
                         std::span<const std::uint8_t> payload) {
    return encryptRaw(clearFrame(sequence, code, payload));
}

Bytes ModuleLink::encode(int sequence, std::string_view code, std::string_view payload) {
    return encode(sequence, code,
                  std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

void ModuleLink::feed(std::span<const std::uint8_t> bytes) {
    in_.insert(in_.end(), bytes.begin(), bytes.end());
}

// Decrypts one 16-byte block in place. Mode 2 uses the receive chain, which next feeds each block
// once, in stream order.
void ModuleLink::decryptBlock(std::uint8_t* p) {
    if (mode_ == 2) {
        recvChain_->decrypt(p, 16);
    } else {
        aes128_->decryptBlocks(p, 16);
    }
}

std::optional<EngineMessage> ModuleLink::next() {
    // Once broken, no frame boundary is known any more, so nothing further is returned.
    if (broken_) return std::nullopt;
    if (greetingPending_) {
        // The greeting is taken in clear up to and including the first CR LF; until it arrives no
        // frame is parsed.
        auto it = std::search(in_.begin(), in_.end(), "\r\n", "\r\n" + 2);
        if (it == in_.end()) return std::nullopt;
        greeting_.assign(in_.begin(), it + 2);
        in_.erase(in_.begin(), it + 2);
        greetingPending_ = false;
    }
    // Bytes 6-7 hold the length. Class '9' uses them as binary big-endian with no trailing CR LF;
    // other classes need two decimal digits plus 2 for CR LF. "05" gives total 8+5+2 = 15, and
    // 0x01 0x00 under class '9' gives 8+256 = 264. A non-digit rejects the stream.
    auto header = [](const std::uint8_t* p, std::size_t& total) {
        const char cls = static_cast<char>(p[2]);
        std::size_t n;
        if (cls == '9') {
            n = static_cast<std::size_t>(p[6]) << 8 | p[7];
        } else {
            if (p[6] < '0' || p[6] > '9' || p[7] < '0' || p[7] > '9') return false;
            n = static_cast<std::size_t>((p[6] - '0') * 10 + (p[7] - '0'));
        }
        total = 8 + n + (cls == '9' ? 0 : 2);
        return true;
    };
    std::size_t total = 0;
    std::size_t consumed = 0;
    if (mode_ == 0) {
        if (in_.size() < 8) return std::nullopt;
        if (!header(in_.data(), total)) {
            broken_ = true;
            return std::nullopt;
        }
        if (in_.size() < total) return std::nullopt;
        consumed = total;
    } else {
        // The first block must be decrypted to read the header; the loop below then decrypts up to
        // the padded frame length, resuming where an earlier call stopped.
        while (decrypted_ < 16 && in_.size() >= decrypted_ + 16) {
            decryptBlock(in_.data() + decrypted_);
            decrypted_ += 16;
        }
        if (decrypted_ < 16) return std::nullopt;
        if (!header(in_.data(), total)) {
            broken_ = true;
            return std::nullopt;
        }
        consumed = crypto::paddedLength(total);
        while (decrypted_ < consumed && in_.size() >= decrypted_ + 16) {
            decryptBlock(in_.data() + decrypted_);
            decrypted_ += 16;
        }
        if (decrypted_ < consumed) return std::nullopt;
    }
    EngineMessage m;
    const std::uint8_t* p = in_.data();
    m.sequence = (p[0] - '0') * 10 + (p[1] - '0');
    m.cls = static_cast<char>(p[2]);
    m.code.assign(reinterpret_cast<const char*>(p) + 3, 3);
    // The trailing CR LF is left out of the payload.
    const std::size_t n = total - 8 - (m.cls == '9' ? 0 : 2);
    m.payload.assign(p + 8, p + 8 + n);
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(consumed));
    // Blocks decrypted beyond this frame stay at the front of in_. For example, 48 bytes decrypted
    // with 32 consumed leaves 16.
    decrypted_ = mode_ == 0 ? 0 : decrypted_ - consumed;
    return m;
}

}  // namespace korvex::modsim
