/*
 * Builds and takes apart the relay's frames. Each frame has a 16-bit length, a 32-bit module
 * number and records, and the records are login options, command records or control records.
 * encryptFrame pads a frame to 16-byte blocks before encrypting it. On the receiving side,
 * FrameReader decrypts the buffered stream block by block, in place, and uses the first block's
 * length to find where each frame ends. FrameDecoder owns that buffer, cuts complete frames out of
 * it and keeps the partial rest. The remaining functions read modules, control codes and records
 * from plain frames and convert bytes to and from hex text.
 */
#include "common/net/relay/RelayCodec.h"

#include <algorithm>
#include <cctype>

namespace korvex::relay {

Bytes buildFrame(std::uint32_t module, std::span<const std::uint8_t> records) {
    Bytes f;
    // The length counts the two length bytes and the four module bytes. For example, a 3-byte
    // record gives 9.
    const std::size_t len = records.size() + 6;
    f.reserve(len);
    // Only the low 16 bits of the length are written, high byte first.
    f.push_back(static_cast<std::uint8_t>(len >> 8));
    f.push_back(static_cast<std::uint8_t>(len & 0xFF));
    f.push_back(static_cast<std::uint8_t>(module >> 24));
    f.push_back(static_cast<std::uint8_t>(module >> 16));
    f.push_back(static_cast<std::uint8_t>(module >> 8));
    f.push_back(static_cast<std::uint8_t>(module));
    f.insert(f.end(), records.begin(), records.end());
    return f;
}

Bytes plainLoginFrame(const std::string& password) {
    // Two placeholder bytes are written first and filled with the final size. For example, "abc"
    // gives 00 06 'a' 'b' 'c' 00.
    Bytes f{0, 0};
    f.insert(f.end(), password.begin(), password.end());
    f.push_back(0);
    f[0] = static_cast<std::uint8_t>(f.size() >> 8);
    f[1] = static_cast<std::uint8_t>(f.size() & 0xFF);
    return f;
}

Bytes optionLoginFrame(const std::string& password, bool listenAll, int idleLimit) {
    Bytes f{0, 0};
    // The option's length is a single byte, so the password is cut to 255 bytes.
    const std::size_t n = std::min<std::size_t>(password.size(), 255);
    f.push_back(1);
    f.push_back(static_cast<std::uint8_t>(n));
    f.insert(f.end(), password.begin(), password.begin() + static_cast<std::ptrdiff_t>(n));
    if (listenAll) {
        f.insert(f.end(), {2, 1, 1});
    }
    if (idleLimit > 0) {
        // For example, 70000 is clamped to 65535 and written as FF FF.
        const int s = std::min(idleLimit, 0xFFFF);
        f.insert(f.end(), {3, 2, static_cast<std::uint8_t>(s >> 8), static_cast<std::uint8_t>(s)});
    }
    f[0] = static_cast<std::uint8_t>(f.size() >> 8);
    f[1] = static_cast<std::uint8_t>(f.size() & 0xFF);
    return f;
}

Bytes linkFrame(std::int32_t module) {
    // A negative module becomes 0xFFFFFF (none); any other module is masked to 24 bits. The
    // record's length byte 4 counts kLink and the three module bytes.
    const std::uint32_t m = module < 0 ? 0xFFFFFF : static_cast<std::uint32_t>(module) & 0xFFFFFF;
    const std::uint8_t rec[6] = {4,
                                 kControl,
                                 kLink,
                                 static_cast<std::uint8_t>(m >> 16),
                                 static_cast<std::uint8_t>(m >> 8),
                                 static_cast<std::uint8_t>(m)};
    return buildFrame(0, rec);
}

Bytes echoFrame() {
    const std::uint8_t rec[3] = {1, kControl, kEcho};
    return buildFrame(0, rec);
}

Bytes commandRecord(std::uint8_t type, std::span<const std::uint8_t> payload) {
    Bytes r;
    // For example, type 12 with a 300-byte payload starts 2C 0C 01, with the low byte first and
    // the high byte after the type.
    r.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    r.push_back(type);
    if (type > 10) r.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

Bytes encryptFrame(korvex::crypto::TRijndael& cipher, std::span<const std::uint8_t> frame) {
    // The padding is never read back, because the reader takes the frame's own length field.
    Bytes b(korvex::crypto::paddedLength(frame.size()), 0);
    std::copy(frame.begin(), frame.end(), b.begin());
    cipher.encryptBlocks(b.data(), b.size());
    return b;
}

FrameReader::Next FrameReader::next(std::span<std::uint8_t> stream) {
    // progress_ remembers how many blocks earlier calls already decrypted, so each block is
    // decrypted only once. For that, every call must pass a stream that starts at the same frame.
    while (stream.size() >= progress_ + 16) {
        std::uint8_t* block = stream.data() + progress_;
        cipher_.decryptBlock(block);
        if (progress_ == 0) {
            // Only the frame's first block carries its length.
            frameLength_ = (static_cast<std::size_t>(block[0]) << 8) | block[1];
            if (frameLength_ < minLength_ || frameLength_ > kMaxFrame) return {State::Broken};
        }
        progress_ += 16;
        // For example, a frame of length 9 completes after one block and consumes 16 bytes; a
        // frame of length 20 needs two blocks and consumes 32.
        if (progress_ >= frameLength_) {
            Next done{State::Complete, frameLength_, progress_};
            // The state is reset so that the next call starts at the next frame's first block.
            progress_ = 0;
            frameLength_ = 0;
            return done;
        }
    }
    // Incomplete is returned while fewer than 16 bytes lie beyond progress_.
    return {};
}

bool FrameDecoder::feed(const std::uint8_t* data, std::size_t n, std::vector<Bytes>& frames) {
    buffer_.insert(buffer_.end(), data, data + n);
    std::size_t start = 0;
    bool ok = true;
    for (;;) {
        // Each call starts at the first unconsumed frame, which matches the reader's reset after
        // Complete.
        const auto next = reader_.next(std::span<std::uint8_t>(buffer_).subspan(start));
        if (next.state == FrameReader::State::Broken) ok = false;
        if (next.state != FrameReader::State::Complete) break;
        const auto* f = buffer_.data() + start;
        // Exactly the frame's length is copied, so the block padding is left out.
        frames.emplace_back(f, f + next.length);
        start += next.consumed;
    }
    // The remaining partial frame stays in the buffer, including its blocks already decrypted, in
    // step with the reader's progress_.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
    return ok;
}

std::optional<std::size_t> commandRecordSize(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2) return std::nullopt;
    const bool longForm = bytes[1] > 10;
    if (longForm && bytes.size() < 3) return std::nullopt;
    // For example, bytes 2C 0C 01 give 3 + 44 + 256 = 303.
    std::size_t size = (longForm ? 3 : 2) + static_cast<std::size_t>(bytes[0]);
    if (longForm) size += static_cast<std::size_t>(bytes[2]) * 256;
    if (size > bytes.size()) return std::nullopt;
    return size;
}

Bytes controlFrame(std::uint32_t module, std::uint8_t code) {
    const std::uint8_t rec[3] = {1, kControl, code};
    return buildFrame(module, rec);
}

Bytes greetingFrame() {
    const std::uint8_t rec[5] = {3, kControl, kGreeting, static_cast<std::uint8_t>(kVersion >> 8),
                                 static_cast<std::uint8_t>(kVersion & 0xFF)};
    return buildFrame(0, rec);
}

Bytes linkAcknowledgement(std::uint32_t module) {
    const std::uint8_t rec[4] = {1, kControl, kLink, 0};
    return buildFrame(module, rec);
}

Login parseLogin(std::span<const std::uint8_t> frame) {
    Login login;
    auto text = [](const std::uint8_t* p, std::size_t n) {
        return std::string(reinterpret_cast<const char*>(p), n);
    };
    // The option form always begins with a tag from 1 to 3 at byte 2, as optionLoginFrame writes
    // it; a larger value there is taken as the start of a plain password.
    if (frame.size() > 2 && frame[2] > 3) {
        login.plain = true;
        std::size_t n = frame.size() - 2;
        if (frame.back() == 0) --n;  // the closing NUL of the text
        login.passwords.push_back(text(frame.data() + 2, n));
        return login;
    }
    std::size_t off = 2;
    while (off + 2 <= frame.size()) {
        const std::uint8_t tag = frame[off];
        const std::size_t len = frame[off + 1];
        const std::uint8_t* data = frame.data() + off + 2;
        if (tag < 1 || tag > 3) {
            off += 2;  // unknown option: its tag and length byte only
            continue;
        }
        // A cut-off option ends the parsing; the options read before it are kept.
        if (off + 2 + len > frame.size()) break;  // option cut off by the frame's end
        if (tag == 1) {
            login.passwords.push_back(text(data, len));
        } else if (tag == 2) {
            if (len >= 1 && data[0] == 1) login.listenAll = true;
        } else if (len >= 2) {
            // For example, data 01 2C gives 300.
            login.idleLimit = (data[0] << 8) | data[1];
        }
        off += 2 + len;
    }
    return login;
}

std::uint32_t frameModule(std::span<const std::uint8_t> frame) {
    if (frame.size() < 6) return 0;
    return (static_cast<std::uint32_t>(frame[2]) << 24) |
           (static_cast<std::uint32_t>(frame[3]) << 16) |
           (static_cast<std::uint32_t>(frame[4]) << 8) | frame[5];
}

std::optional<std::uint8_t> controlCode(std::span<const std::uint8_t> frame) {
    // Bytes 6 and 7 are the first record's length and type, and byte 8 is its first payload byte.
    if (frame.size() < 9 || frame[7] != kControl) return std::nullopt;
    return frame[8];
}

std::vector<Bytes> frameRecords(std::span<const std::uint8_t> frame) {
    std::vector<Bytes> records;
    std::size_t off = 6;
    while (off + 2 <= frame.size()) {
        const std::uint8_t type = frame[off + 1];
        // Unlike commandRecordSize, type 255 is read here in the short form.
        const bool shortForm = type <= 10 || type == kControl;
        std::size_t size = 2 + frame[off];
        if (!shortForm) {
            if (off + 3 > frame.size()) break;
            size = 3 + frame[off] + static_cast<std::size_t>(frame[off + 2]) * 256;
        }
        const std::size_t end = std::min(off + size, frame.size());
        records.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(off),
                             frame.begin() + static_cast<std::ptrdiff_t>(end));
        // After a record cut off at the end, off passes the frame's size and the loop stops.
        off += size;
    }
    return records;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::optional<Bytes> parseHex(const std::string& text) {
    Bytes out;
    // pending is -1 when no half byte is waiting.
    int pending = -1;
    for (char ch : text) {
        if (ch == ' ' || ch == ':' || ch == '\t' || ch == ',') {
            // For example, "a b" is rejected, while "ab cd" reads as two bytes.
            if (pending >= 0) return std::nullopt;  // digits come in pairs
            continue;
        }
        const int c = std::tolower(static_cast<unsigned char>(ch));
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        if (pending < 0) {
            pending = d;
        } else {
            out.push_back(static_cast<std::uint8_t>(pending * 16 + d));
            pending = -1;
        }
    }
    // An odd number of digits fails. Empty text gives an empty result.
    if (pending >= 0) return std::nullopt;
    return out;
}

}  // namespace korvex::relay
