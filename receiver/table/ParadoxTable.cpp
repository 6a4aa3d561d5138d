/*
 * Turns the bytes of a Paradox data file into text rows. parse checks the fixed header, reads the
 * field descriptors and NUL-terminated field names, then follows the data block chain from the
 * first block and decodes each field of each record with fieldText, holding nullopt for a null
 * value. open reads the file and hands the bytes to parse. On any failure both clear the fields
 * and rows, so false never leaves a partial table. fieldIndex, text and isNull only read what
 * parse built.
 */
#include "receiver/table/ParadoxTable.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "common/util/Files.h"

namespace korvex {

namespace {

// Header offsets of a Paradox data file (little-endian integers).
constexpr std::size_t kRecordSize = 0x00;
constexpr std::size_t kHeaderSize = 0x02;
constexpr std::size_t kFileType = 0x04;
constexpr std::size_t kMaxTableSize = 0x05;
constexpr std::size_t kFirstBlock = 0x0E;
constexpr std::size_t kNumFields = 0x21;
constexpr std::size_t kEncryption1 = 0x25;
constexpr std::size_t kFileVersion = 0x39;
constexpr std::size_t kEncryption2 = 0x5C;  // headers of version 4.0 and later
constexpr std::size_t kFieldsOld = 0x58;    // field table of versions 3.0 and 3.5
constexpr std::size_t kFieldsNew = 0x78;    // field table of versions 4.0 and later
constexpr std::size_t kBlockHeader = 6;     // next block, previous block, offset of last record

// Caller keeps at + 1 inside the bytes; the bytes 0x34 0x12 give 0x1234.
std::uint32_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}

// Low half first: the bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return le16(b, at) | le16(b, at + 2) << 16;
}

// fieldText reads a value whose bytes are all zero as null.
bool allZero(std::string_view bytes) {
    for (char c : bytes)
        if (c != 0) return false;
    return true;
}

// Integers are stored big-endian with the sign bit inverted.
std::int64_t signedBigEndian(std::string_view bytes) {
    // Flipping the top bit undoes the stored bias. For two bytes, 0x80 0x05 gives 5, and 0x7F 0xFB
    // gives 0xFFFB, whose bit 15 is set, so 65531 - 65536 = -5. The caller passes at least one
    // byte.
    std::uint64_t v = static_cast<std::uint8_t>(bytes[0]) ^ 0x80u;
    for (std::size_t i = 1; i < bytes.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[i]);
    unsigned bits = static_cast<unsigned>(bytes.size() * 8);
    // Eight bytes already fill the 64-bit value, so the cast alone yields the two's-complement
    // result.
    if (bits >= 64) return static_cast<std::int64_t>(v);
    if (v & (std::uint64_t{1} << (bits - 1)))
        return static_cast<std::int64_t>(v) - (std::int64_t{1} << bits);
    return static_cast<std::int64_t>(v);
}

// Numbers are IEEE doubles, big-endian; positive ones have the sign bit set, negative ones have
// every bit inverted.
double storedDouble(std::string_view bytes) {
    unsigned char b[8];
    std::memcpy(b, bytes.data(), 8);
    // The caller passes exactly 8 bytes. Stored 1.0 begins 0xBF; the top bit is set, and clearing
    // it gives the IEEE 0x3F.
    if (b[0] & 0x80) {
        b[0] ^= 0x80;
    } else {
        for (auto& c : b) c = static_cast<unsigned char>(~c);
    }
    std::uint64_t bits = 0;
    for (unsigned char c : b) bits = bits << 8 | c;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Shortest text of a double with at most 15 significant digits, as the database engine shows it.
std::string doubleText(double d) {
    // NaN and infinity read as empty text; %.15g drops trailing zeros, so 2.5 gives "2.5" and
    // 100.0 gives "100".
    if (!std::isfinite(d)) return {};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

std::string twoDigits(int v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

// Days counted from 1 January of year 1 (that day is 1) as dd/mm/yyyy.
std::string dateText(std::int64_t days) {
    // Day 1 gives z = 306, era 0, yoe 0, doy 306, mp 10, d 1, m 1; month 1 moves y from 0 to 1,
    // giving 01/01/0001.
    std::int64_t z = days - 719163 + 719468;  // days since 0000-03-01
    // Floors the division for negative z, so dates before the era start land in the previous era.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years here start in March, so January and February belong to the next calendar year.
    if (m <= 2) ++y;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04lld", static_cast<int>(d), static_cast<int>(m),
                  static_cast<long long>(y));
    return buf;
}

// Folds only ASCII letters; bytes above 127 must match exactly.
bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> ParadoxTable::fieldText(std::uint8_t type, std::string_view bytes) {
    // Zero is not null for integers: with the sign bit flipped, a two-byte 0 is stored as 0x80
    // 0x00.
    if (bytes.empty() || allZero(bytes)) return std::nullopt;
    switch (type) {
        case kAlpha: {
            // Text ends at the first NUL, or fills the whole field when there is none.
            auto end = bytes.find('\0');
            return std::string(bytes.substr(0, end));
        }
        case kShort:
        case kLong:
        case kAutoInc:
            // Wider integers do not fit 64 bits; they read as empty text, which is not null.
            if (bytes.size() > 8) return std::string();
            return std::to_string(signedBigEndian(bytes));
        case kDate:
            if (bytes.size() != 4) return std::string();
            return dateText(signedBigEndian(bytes));
        case kTime: {
            if (bytes.size() != 4) return std::string();
            std::int64_t ms = signedBigEndian(bytes);
            // A time is milliseconds since midnight: 45296000 gives 45296 s, shown as 12:34:56.
            if (ms < 0) return std::string();
            std::int64_t s = ms / 1000;
            return twoDigits(static_cast<int>(s / 3600)) + ":" +
                   twoDigits(static_cast<int>(s / 60 % 60)) + ":" +
                   twoDigits(static_cast<int>(s % 60));
        }
        case kNumber:
        case kCurrency:
            if (bytes.size() != 8) return std::string();
            return doubleText(storedDouble(bytes));
        case kLogical:
            // Only 0x81 reads True; any other non-zero first byte reads False.
            return std::string(static_cast<std::uint8_t>(bytes[0]) == 0x81 ? "True" : "False");
        // Unknown types are present but empty, so isNull is false for them.
        default:
            return std::string();
    }
}

bool ParadoxTable::open(const std::string& path) {
    std::string bytes;
    if (!readWholeFile(path, bytes)) {
        error_ = "cannot read " + path + ": " + std::strerror(errno);
        fields_.clear();
        rows_.clear();
        return false;
    }
    return parse(bytes);
}

bool ParadoxTable::parse(std::string_view b) {
    // Resets everything first so that no field or row of an earlier table survives a new parse.
    error_.clear();
    version_ = 0;
    fields_.clear();
    rows_.clear();
    auto fail = [this](std::string why) {
        error_ = std::move(why);
        fields_.clear();
        rows_.clear();
        return false;
    };

    // kFieldsOld covers every fixed offset read next. The later read at kEncryption2 relies on
    // headerSize being at least kFieldsNew and within the file.
    if (b.size() < kFieldsOld) return fail("file too short for a Paradox header");
    const std::size_t recordSize = le16(b, kRecordSize);
    const std::size_t headerSize = le16(b, kHeaderSize);
    const unsigned fileType = static_cast<std::uint8_t>(b[kFileType]);
    const unsigned blockKb = static_cast<std::uint8_t>(b[kMaxTableSize]);
    const std::size_t numFields = le16(b, kNumFields);
    version_ = static_cast<std::uint8_t>(b[kFileVersion]);

    if (fileType != 0 && fileType != 2) return fail("not a Paradox data table");
    if (version_ < 3 || version_ > 12)
        return fail("unknown Paradox version " + std::to_string(version_));
    if (blockKb < 1 || blockKb > 32) return fail("bad block size");
    if (recordSize == 0) return fail("bad record size");
    if (numFields == 0 || numFields > 255) return fail("bad field count");
    // With headerSize inside the bytes, every later bound checked against headerSize also stays
    // inside the buffer.
    if (headerSize > b.size() || headerSize < kFieldsOld) return fail("bad header size");

    const bool newHeader = version_ >= 5;
    const std::size_t fieldTable = newHeader ? kFieldsNew : kFieldsOld;
    const std::uint32_t encryption =
        newHeader ? (headerSize >= kFieldsNew ? le32(b, kEncryption2) : 1) : le32(b, kEncryption1);
    if (encryption != 0) return fail("encrypted (password-protected) table");

    // Field table, then the table-name pointer and one pointer per field name, then the table
    // name in a fixed-size area, then the field names one after the other, NUL-terminated.
    std::size_t at = fieldTable;
    // Each field descriptor takes two bytes: a type byte and a width byte.
    if (at + numFields * 2 > headerSize) return fail("field table outside the header");
    std::size_t sum = 0;
    for (std::size_t i = 0; i < numFields; ++i) {
        Field f;
        f.type = static_cast<std::uint8_t>(b[at + 2 * i]);
        f.size = static_cast<std::uint8_t>(b[at + 2 * i + 1]);
        // A field takes at least one byte of its record; fields of no width would let a small
        // file claim a huge number of values.
        if (f.size == 0) return fail("field of size 0");
        sum += f.size;
        fields_.push_back(f);
    }
    if (sum > recordSize) return fail("fields longer than the record");
    // At least one record then fits in every block, so room below is never zero.
    if (recordSize > blockKb * 1024u - kBlockHeader) return fail("record longer than a block");
    // Skips the 4-byte table-name pointer and one 4-byte pointer per field name, then the
    // table-name area: 261 bytes from version 12, else 79.
    at += numFields * 2 + 4 + numFields * 4;
    at += version_ >= 12 ? 261 : 79;
    for (auto& f : fields_) {
        // Each name must end in a NUL before the header ends, or the whole parse fails.
        if (at >= headerSize) return fail("field names outside the header");
        auto end = b.find('\0', at);
        if (end == std::string_view::npos || end >= headerSize)
            return fail("field names outside the header");
        f.name = std::string(b.substr(at, end - at));
        at = end + 1;
    }

    // Data blocks, in chain order from the first block.
    const std::size_t blockSize = blockKb * 1024u;
    // A block number seen before ends the walk, so a looping chain cannot repeat rows or run
    // forever.
    std::unordered_set<std::size_t> seen;
    std::size_t block = le16(b, kFirstBlock);
    while (block != 0 && seen.insert(block).second) {
        // Blocks are numbered from 1, right after the header. With headerSize 2048 and 2 KB
        // blocks, block 3 starts at 2048 + 2 * 2048 = 6144.
        const std::size_t start = headerSize + (block - 1) * blockSize;
        if (start + kBlockHeader > b.size()) break;  // damaged chain: keep what was read
        const std::size_t next = le16(b, start);
        // The offset is signed; a negative value leaves the block without records. With recordSize
        // 20, an offset of 40 means 3 records.
        const auto lastOffset = static_cast<std::int16_t>(le16(b, start + 4));
        if (lastOffset >= 0) {
            std::size_t count = static_cast<std::size_t>(lastOffset) / recordSize + 1;
            const std::size_t room = (blockSize - kBlockHeader) / recordSize;
            // A damaged offset cannot claim more records than the block holds.
            if (count > room) count = room;
            for (std::size_t r = 0; r < count; ++r) {
                const std::size_t rec = start + kBlockHeader + r * recordSize;
                // A block cut off by the end of the file yields the records that fit whole.
                if (rec + recordSize > b.size()) break;
                // Every value comes from its own byte of the file, so no more values than bytes.
                if ((rows_.size() + 1) * fields_.size() > b.size())
                    return fail("more values than the file holds");
                std::vector<std::optional<std::string>> row;
                row.reserve(fields_.size());
                std::size_t off = rec;
                for (const auto& f : fields_) {
                    // Every substring stays inside the record, since the field widths add up to no
                    // more than recordSize.
                    row.push_back(fieldText(f.type, b.substr(off, f.size)));
                    off += f.size;
                }
                rows_.push_back(std::move(row));
            }
        }
        // A next-block value of 0 ends the chain.
        block = next;
    }
    // A chain that breaks partway still counts as success, with the rows read before the break.
    return true;
}

// When names repeat, the first field with the name wins.
int ParadoxTable::fieldIndex(std::string_view name) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (equalsNoCase(fields_[i].name, name)) return static_cast<int>(i);
    return -1;
}

const std::string& ParadoxTable::text(std::size_t row, std::size_t field) const {
    // A static empty string keeps the returned reference valid for null or out-of-range requests.
    static const std::string empty;
    if (row >= rows_.size() || field >= rows_[row].size() || !rows_[row][field]) return empty;
    return *rows_[row][field];
}

bool ParadoxTable::isNull(std::size_t row, std::size_t field) const {
    // A row or field out of range also counts as null.
    return row >= rows_.size() || field >= rows_[row].size() || !rows_[row][field];
}

}  // namespace korvex
