/*
 * Builds and takes apart the sync protocol's messages: a three-byte header holding the big-endian
 * data length and a code, then up to 0xFFFF data bytes. seal pads an outgoing message with zeros
 * and encrypts it whole; Collector decrypts incoming bytes block by block, reads the length from
 * the first block and gathers blocks until the message is complete. Field helpers write and read
 * big-endian numbers and the identifier field (a zero byte, then 16 bits) used by the add, delete,
 * change, password, status and table messages. Other helpers shape event texts, log lines and
 * repeat marks.
 */
#include "common/sync/SyncCodec.h"

#include <algorithm>
#include <cstdio>

namespace korvex::sync {

Bytes buildMessage(std::uint8_t c, std::span<const std::uint8_t> data) {
    // Data over 0xFFFF bytes is cut so its length fits two bytes: 70000 bytes are sent as 65535.
    const std::size_t n = std::min<std::size_t>(data.size(), 0xFFFF);
    Bytes m;
    m.reserve(kHeader + n);
    m.push_back(static_cast<std::uint8_t>(n >> 8));
    m.push_back(static_cast<std::uint8_t>(n & 0xFF));
    m.push_back(c);
    m.insert(m.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return m;
}

Bytes buildMessage(std::uint8_t c, std::string_view data) {
    return buildMessage(c,
                        std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::size_t dataLength(std::span<const std::uint8_t> m) {
    // Big-endian: bytes 0x01 0x2C give 300.
    return m.size() < 2 ? 0 : (std::size_t{m[0]} << 8) | m[1];
}

std::uint8_t codeOf(std::span<const std::uint8_t> m) {
    return m.size() < kHeader ? 0 : m[2];
}

std::span<const std::uint8_t> dataOf(std::span<const std::uint8_t> m) {
    if (m.size() <= kHeader) return {};
    // The length is capped by the bytes actually present, so a short or padded buffer is never
    // read past its end and padding is not returned.
    return m.subspan(kHeader, std::min(dataLength(m), m.size() - kHeader));
}

std::size_t totalLength(std::span<const std::uint8_t> first) {
    return dataLength(first) + kHeader;
}

Bytes seal(crypto::TRijndael& cipher, std::span<const std::uint8_t> message) {
    Bytes out(message.begin(), message.end());
    // The zeros only fill the last block; a reader takes the real length from the header.
    out.resize(crypto::paddedLength(out.size()), 0);
    cipher.encryptBlocks(out.data(), out.size());
    return out;
}

// ---- Collector --------------------------------------------------------------------------------

bool readableOpening(std::span<const std::uint8_t> first) {
    // Used only on the first message after a reset: the length must fit the server limit, and the
    // code, with the Answer bit cleared, must be at most EventControl or be Goodbye, unless it is
    // exactly Unhandled.
    if (first.size() < kHeader || totalLength(first) > kServerMessageLimit) return false;
    const std::uint8_t c = codeOf(first);
    const std::uint8_t request = static_cast<std::uint8_t>(c & ~code::Answer);
    return c == code::Unhandled || request <= code::EventControl || request == code::Goodbye;
}

void Collector::reset() {
    assembly_.clear();
    expected_ = 0;
    complete_ = false;
    tooLong_ = false;
    unreadable_ = false;
    // Clearing opened_ makes the next message be checked as an opening again.
    opened_ = false;
}

Collector::Result Collector::collect(crypto::TRijndael& cipher, std::span<const std::uint8_t> input,
                                     std::size_t& used) {
    // TooLong and Unreadable stay until reset. After Complete, the next call starts a new message.
    // Bytes short of one block are not used, and the caller passes them again with more input.
    used = 0;
    if (tooLong_) return Result::TooLong;
    if (unreadable_) return Result::Unreadable;
    if (complete_) {
        assembly_.clear();
        expected_ = 0;
        complete_ = false;
    }
    while (input.size() - used >= kBlock) {
        std::uint8_t block[kBlock];
        std::copy_n(input.data() + used, kBlock, block);
        cipher.decryptBlock(block);
        used += kBlock;
        if (expected_ == 0) {
            // The expected length includes the header; the message is complete once the gathered
            // blocks, padding included, reach it.
            expected_ = totalLength(std::span<const std::uint8_t>(block, kBlock));
            if (!opened_ && !readableOpening(std::span<const std::uint8_t>(block, kBlock))) {
                unreadable_ = true;
                assembly_.clear();
                return Result::Unreadable;
            }
            // limit_ applies to every message, unlike the opening check.
            if (expected_ > limit_) {
                tooLong_ = true;
                assembly_.clear();
                return Result::TooLong;
            }
            assembly_.reserve(crypto::paddedLength(expected_));
        }
        assembly_.insert(assembly_.end(), block, block + kBlock);
        if (assembly_.size() >= expected_) {
            complete_ = true;
            opened_ = true;
            // Returns at once, so the blocks of a following message are left in the input, and
            // used tells the caller where they start.
            return Result::Complete;
        }
    }
    return Result::Incomplete;
}

// ---- fields -----------------------------------------------------------------------------------

void appendU16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

void appendIdField(Bytes& out, std::uint16_t id) {
    out.push_back(0);
    appendU16(out, id);
}

std::uint16_t readU16(std::span<const std::uint8_t> m, std::size_t pos) {
    // An out-of-range read gives 0, the same as a real zero.
    if (pos + 2 > m.size()) return 0;
    return static_cast<std::uint16_t>((m[pos] << 8) | m[pos + 1]);
}

std::uint32_t readId24(std::span<const std::uint8_t> m, std::size_t pos) {
    if (pos + 3 > m.size()) return 0;
    return (std::uint32_t{m[pos]} << 16) | (std::uint32_t{m[pos + 1]} << 8) | m[pos + 2];
}

std::optional<std::uint16_t> readIdField(std::span<const std::uint8_t> m, std::size_t pos) {
    // A field whose first byte is not zero is rejected.
    if (pos + 3 > m.size() || m[pos] != 0) return std::nullopt;
    return readU16(m, pos + 1);
}

std::string idText(std::uint32_t number) {
    char buf[16];
    // At least four uppercase hex digits: 0x1A gives "001A", and a number above 0xFFFF gives more
    // digits.
    std::snprintf(buf, sizeof buf, "%04X", number);
    return buf;
}

// Takes one to four hex digits in either case; any other text gives 0, so "1a" gives 26 and
// "12345" gives 0.
std::uint16_t idNumber(std::string_view text) {
    if (text.empty() || text.size() > 4) return 0;
    std::uint32_t v = 0;
    for (char ch : text) {
        int d;
        if (ch >= '0' && ch <= '9')
            d = ch - '0';
        else if (ch >= 'A' && ch <= 'F')
            d = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f')
            d = ch - 'a' + 10;
        else
            return 0;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return static_cast<std::uint16_t>(v);
}

// ---- messages ---------------------------------------------------------------------------------

namespace {
Bytes identification(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::string_view name) {
    Bytes d;
    d.reserve(3 + name.size());
    d.push_back(a);
    d.push_back(b);
    d.push_back(c);
    for (char ch : name) d.push_back(static_cast<std::uint8_t>(ch));
    return d;
}
}  // namespace

Bytes receiverIdentification() {
    return identification(4, 2, 2, kReceiverName);
}

Bytes toolIdentification() {
    return identification(1, 2, 0, kToolName);
}

PeerKind peerKindOf(std::span<const std::uint8_t> m) {
    if (m.size() < 9) return PeerKind::Ordinary;
    // In a message built from identification, three header bytes and three leading bytes put the
    // name at offset 6; its first three characters decide the kind.
    std::string_view t(reinterpret_cast<const char*>(m.data()) + 6, 3);
    if (t == "Far") return PeerKind::ProgrammingSoftware;
    if (t == "Cad") return PeerKind::RegistrationTool;
    return PeerKind::Ordinary;
}

Bytes loginMessage(std::string_view password) {
    return buildMessage(code::Login, password);
}

std::uint8_t resultOf(std::span<const std::uint8_t> answer) {
    auto d = dataOf(answer);
    // An answer without data counts as kRefused.
    return d.empty() ? kRefused : d[0];
}

Bytes resultAnswer(std::uint8_t requestCode, std::uint8_t result) {
    const std::uint8_t d[1] = {result};
    // The answer's code is the request's code with the Answer bit set.
    return buildMessage(static_cast<std::uint8_t>(requestCode | code::Answer), d);
}

Bytes addMessage(std::uint16_t id, std::uint16_t timeout) {
    Bytes d;
    appendIdField(d, id);
    appendU16(d, timeout);
    return buildMessage(code::Add, d);
}

Bytes deleteMessage(std::uint16_t id) {
    Bytes d;
    appendIdField(d, id);
    return buildMessage(code::Delete, d);
}

Bytes changeMessage(std::uint16_t oldId, std::uint16_t newId, std::uint16_t timeout) {
    Bytes d;
    appendIdField(d, oldId);
    appendIdField(d, newId);
    appendU16(d, timeout);
    return buildMessage(code::Change, d);
}

Bytes resetPasswordMessage(std::uint16_t id) {
    Bytes d;
    appendIdField(d, id);
    return buildMessage(code::ResetPassword, d);
}

Bytes statusMessage(std::uint16_t id, std::uint8_t status) {
    Bytes d;
    appendIdField(d, id);
    d.push_back(status);
    return buildMessage(code::Status, d);
}

Bytes eventControlMessage(std::uint8_t value) {
    const std::uint8_t d[1] = {value};
    return buildMessage(code::EventControl, d);
}

std::vector<Bytes> tableAnswers(std::span<const TableRecord> records) {
    std::vector<Bytes> out;
    std::size_t i = 0;
    do {
        // Each record takes 6 bytes: the identifier field, the status and a 16-bit timeout. With N
        // records per answer, 2N records give two full answers and an empty one, and no records at
        // all give one empty answer, since the loop body always runs once.
        const std::size_t n = std::min(kRecordsPerTableAnswer, records.size() - i);
        Bytes d;
        d.reserve(n * 6);
        for (std::size_t k = 0; k < n; ++k) {
            const TableRecord& r = records[i + k];
            appendIdField(d, r.id);
            d.push_back(r.status);
            appendU16(d, r.timeout);
        }
        out.push_back(buildMessage(static_cast<std::uint8_t>(code::Table | code::Answer), d));
        i += n;
        // A full answer says that another follows, so a table of whole answers ends with an
        // empty one.
        if (n < kRecordsPerTableAnswer) break;
    } while (true);
    return out;
}

std::vector<TableRecord> tableRecordsOf(std::span<const std::uint8_t> answer) {
    auto d = dataOf(answer);
    std::vector<TableRecord> out;
    out.reserve(d.size() / 6);
    for (std::size_t k = 0; k + 6 <= d.size(); k += 6) {
        // A record whose identifier field does not start with zero is skipped, and a tail shorter
        // than 6 bytes is ignored.
        if (d[k] != 0) continue;
        TableRecord r;
        r.id = readU16(d, k + 1);
        r.status = d[k + 3];
        r.timeout = readU16(d, k + 4);
        out.push_back(r);
    }
    return out;
}

bool tableAnswerContinues(std::span<const std::uint8_t> answer) {
    // Only a completely full answer says another follows.
    return dataLength(answer) == kRecordsPerTableAnswer * 6;
}

Bytes eventTextMessage(std::string_view text) {
    // Texts are cut to 255 bytes.
    return buildMessage(code::EventText, text.substr(0, 255));
}

std::string_view eventTextOf(std::span<const std::uint8_t> m) {
    auto d = dataOf(m);
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// ---- events -----------------------------------------------------------------------------------

std::string subscriberLine(std::string_view record, std::int32_t source) {
    return std::string(record) + idText(static_cast<std::uint32_t>(source));
}

std::string subscriberText(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    // Trailing CR and LF are stripped first. A line of 9 or more characters loses its first five
    // and has its last four moved to the front: "ABCDEFGHIJKL1234" gives "!1234FGHIJKL".
    if (line.size() < 9) return "!" + std::string(line);
    std::string t = "!";
    t += line.substr(line.size() - 4);
    t += line.substr(5, line.size() - 4 - 5);
    return t;
}

std::optional<ForwardedEvent> eventFromLogLine(std::string_view line) {
    // at() takes 1-based positions, and the last field read, at(56, 2), ends at position 57, hence
    // the minimum length.
    if (line.size() < 57) return std::nullopt;
    auto at = [&](std::size_t pos1, std::size_t n) { return line.substr(pos1 - 1, n); };
    ForwardedEvent ev;
    ev.record = "!ZEPT";
    ev.record += at(50, 2);
    ev.record += at(47, 2);
    ev.record += at(53, 2);
    ev.record += at(56, 2);
    ev.record += at(13, 13);
    std::uint32_t src = 0;
    bool ok = true;
    // The source comes from the four characters at 1-based position 6, read as hex: "00A1" gives
    // 161, and any non-hex character makes the source 0.
    for (char ch : at(6, 4)) {
        int d = (ch >= '0' && ch <= '9')   ? ch - '0'
                : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10
                : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
                                           : -1;
        if (d < 0) {
            ok = false;
            break;
        }
        src = src * 16 + static_cast<std::uint32_t>(d);
    }
    ev.source = ok ? static_cast<std::int32_t>(src) : 0;
    return ev;
}

std::string markRepeat(std::string_view line) {
    std::string t(line);
    t += kRepeatMark;
    return t;
}

std::string_view stripRepeat(std::string_view text, bool& repeated) {
    // The inverse of markRepeat: the flag tells whether the last character was the mark, and the
    // mark is removed only then.
    repeated = !text.empty() && text.back() == kRepeatMark;
    return repeated ? text.substr(0, text.size() - 1) : text;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Uppercase pairs separated by single spaces, such as "01 A0 FF"; buf holds a space, two
        // digits and the terminating zero.
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        s += buf;
    }
    return s;
}

}  // namespace korvex::sync
