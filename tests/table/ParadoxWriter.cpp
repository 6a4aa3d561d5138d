/*
 * Builds a whole Paradox table file in memory. buildParadoxTable adds the field sizes to get the
 * record length. It sizes a header from the version byte, then lays the rows out in numbered data
 * blocks. Each block starts with a six-byte prefix holding its next and previous block numbers and
 * the offset of its last record. The records follow, one encode call per field. put16 and put32
 * write header values and block numbers little-endian, while encode writes field bytes big-endian
 * with the top bit altered. PxOptions pick the version, the block size, a cap on records per
 * block, whether chain blocks are stored backwards, and the encrypted marker.
 */
#include "tests/table/ParadoxWriter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace korvex::test {

namespace {

// Stores the low 16 bits of v little-endian at b[at] and b[at + 1]; operator[] checks nothing, so
// the caller keeps both offsets inside b. For example, 0x0800 becomes the bytes 00 08.
void put16(std::string& b, std::size_t at, unsigned v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}

// Writes the low half first, then the high half, so 0x00010002 becomes the bytes 02 00 01 00.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Returns exactly f.size bytes for one field, and a null value (nullopt) leaves them all zero. The
// variant must hold the alternative that the field type reads, or std::get throws
// std::bad_variant_access.
std::string encode(const PxField& f, const PxValue& v) {
    std::string out(f.size, '\0');
    if (!v) return out;
    if (f.type == 0x01) {
        const std::string& s = std::get<std::string>(*v);
        // Alpha text is copied as raw bytes, cut to the field width, and zero-padded when it is
        // shorter.
        std::memcpy(out.data(), s.data(), std::min<std::size_t>(s.size(), f.size));
        return out;
    }
    if (f.type == 0x06) {
        // A number field accepts either a double or an integer, and an integer is converted to
        // double first.
        double d = std::holds_alternative<double>(*v)
                       ? std::get<double>(*v)
                       : static_cast<double>(std::get<long long>(*v));
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        // Copies the double's bit pattern most significant byte first.
        for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(bits >> (56 - 8 * i) & 0xFF);
        // When the sign bit is set, every byte is inverted; otherwise only the sign bit is set.
        // For example, 2.5 has the bits 0x4004000000000000 and is stored as C0 04 00 00 00 00 00
        // 00.
        if (out[0] & 0x80) {
            for (auto& c : out) c = static_cast<char>(~c);
        } else {
            out[0] = static_cast<char>(out[0] | 0x80);
        }
        return out;
    }
    // Every other type is taken as an integer: the low f.size bytes of its two's-complement value,
    // big-endian, with the top bit flipped. A size-2 short of 1 becomes 80 01, and -1 becomes 7F
    // FF.
    long long n = std::get<long long>(*v);
    auto u = static_cast<std::uint64_t>(n);
    for (std::size_t i = 0; i < f.size; ++i)
        out[i] = static_cast<char>(u >> (8 * (f.size - 1 - i)) & 0xFF);
    out[0] = static_cast<char>(out[0] ^ 0x80);
    return out;
}

}  // namespace

// Rows are split in order into blocks of perBlock records. A row's width is checked only when that
// row is written.
std::string buildParadoxTable(const std::vector<PxField>& fields,
                              const std::vector<std::vector<PxValue>>& rows, const PxOptions& o) {
    std::size_t recordSize = 0;
    for (const auto& f : fields) recordSize += f.size;
    const bool newHeader = o.version >= 5;
    // Version 5 and later put the field table at 0x78 and pad the header to at least 0x800 bytes.
    // Older versions put it at 0x58 and end the header right after the names.
    const std::size_t fieldTable = newHeader ? 0x78 : 0x58;
    const std::size_t nameArea = o.version >= 12 ? 261 : 79;

    std::string names;
    for (const auto& f : fields) names += f.name + '\0';
    // The header holds the field table (2 bytes per field), 4 bytes, 4 bytes per field, the fixed
    // name area, and then the NUL-terminated field names. For kModuleListFields the names take 29
    // bytes, so version 3 uses 88+8+4+16+79+29 = 224 bytes, and version 12 uses 438 bytes, which
    // is padded to 0x800.
    std::size_t headerUsed =
        fieldTable + fields.size() * 2 + 4 + fields.size() * 4 + nameArea + names.size();
    std::size_t headerSize = newHeader ? std::max<std::size_t>(0x800, headerUsed) : headerUsed;

    const std::size_t blockSize = static_cast<std::size_t>(o.blockKb) * 1024;
    // Six bytes of every block belong to its prefix. With 2 KB blocks and 14-byte records this
    // gives (2048-6)/14 = 145 records per block.
    std::size_t perBlock = (blockSize - 6) / recordSize;
    // A nonzero recordsPerBlock can only lower the count that fits.
    if (o.recordsPerBlock > 0) perBlock = std::min<std::size_t>(perBlock, o.recordsPerBlock);
    // This is a ceiling division. With no rows there are no blocks, and the image is the header
    // alone.
    const std::size_t blocks = rows.empty() ? 0 : (rows.size() + perBlock - 1) / perBlock;

    std::string b(headerSize + blocks * blockSize, '\0');
    put16(b, 0x00, static_cast<unsigned>(recordSize));
    put16(b, 0x02, static_cast<unsigned>(headerSize));
    b[0x04] = 0;  // keyed data table
    b[0x05] = static_cast<char>(o.blockKb);
    put32(b, 0x06, static_cast<std::uint32_t>(rows.size()));
    put16(b, 0x0A, static_cast<unsigned>(blocks + 1));
    put16(b, 0x0C, static_cast<unsigned>(blocks));
    // Maps a chain position to a file position, both 1-based. With reverseBlocks and 3 blocks,
    // chain block 1 is stored in file block 3.
    auto physical = [&](std::size_t logical) {  // 1-based block numbers
        return o.reverseBlocks ? blocks - logical + 1 : logical;
    };
    // With no blocks, both of these header words are written as 0.
    put16(b, 0x0E, blocks ? static_cast<unsigned>(physical(1)) : 0);
    put16(b, 0x10, blocks ? static_cast<unsigned>(physical(blocks)) : 0);
    put16(b, 0x21, static_cast<unsigned>(fields.size()));
    put16(b, 0x23, 1);
    b[0x39] = static_cast<char>(o.version);
    // From version 5 on, the encrypted marker goes to 0x5C and 0x25 gets the fixed pattern. Older
    // headers put the marker at 0x25.
    if (newHeader) {
        put32(b, 0x25, 0xFF00FF00u);  // what Paradox 4 and later leave there
        put16(b, 0x58, static_cast<unsigned>(0x100 | o.version));
        put16(b, 0x5A, static_cast<unsigned>(0x100 | o.version));
        put32(b, 0x5C, o.encrypted ? 0x12345678u : 0);
    } else {
        put32(b, 0x25, o.encrypted ? 0x12345678u : 0);
    }
    // Writes one type byte and one size byte per field. The next 4 bytes and 4 bytes per field
    // stay zero, then comes the table name in the fixed area, and the field names after it.
    std::size_t at = fieldTable;
    for (const auto& f : fields) {
        b[at++] = static_cast<char>(f.type);
        b[at++] = static_cast<char>(f.size);
    }
    at += 4 + fields.size() * 4;
    // Writes 14 bytes with no terminator; the zero fill of b ends the string.
    std::memcpy(&b[at], "MODULE_LIST.DB", 14);
    at += nameArea;
    std::memcpy(&b[at], names.data(), names.size());

    // Blocks are visited in chain order k, and each one is written at its physical slot. The first
    // block's previous link and the last block's next link are 0.
    for (std::size_t k = 1; k <= blocks; ++k) {
        const std::size_t start = headerSize + (physical(k) - 1) * blockSize;
        put16(b, start, k < blocks ? static_cast<unsigned>(physical(k + 1)) : 0);
        put16(b, start + 2, k > 1 ? static_cast<unsigned>(physical(k - 1)) : 0);
        const std::size_t first = (k - 1) * perBlock;
        const std::size_t count = std::min(perBlock, rows.size() - first);
        // Offset of the last record from the first one: 3 records of 14 bytes give 28.
        put16(b, start + 4, static_cast<unsigned>((count - 1) * recordSize));
        std::size_t rec = start + 6;
        for (std::size_t r = first; r < first + count; ++r) {
            // A row whose width differs from the field list throws std::invalid_argument, and no
            // image is returned.
            if (rows[r].size() != fields.size()) throw std::invalid_argument("row width");
            for (std::size_t i = 0; i < fields.size(); ++i) {
                std::string bytes = encode(fields[i], rows[r][i]);
                std::memcpy(&b[rec], bytes.data(), bytes.size());
                rec += bytes.size();
            }
        }
    }
    return b;
}

}  // namespace korvex::test
