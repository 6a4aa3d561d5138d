/*
 * Builds and measures CommandRecords and turns a module's reply payloads into answer records.
 * Measuring needs the header bytes to be present and gives 0 otherwise; building cuts the payload
 * to what the length field holds, 255 bytes for short types and 65535 for long ones.
 */
#include "engine/CommandRecord.h"

#include <algorithm>

#include "engine/NameTables.h"

namespace korvex::engine {

std::size_t recordPayloadLength(std::span<const std::uint8_t> rec) {
    if (rec.size() < 2) return 0;
    if (recordHasShortLength(rec[1])) return rec[0];
    if (rec.size() < 3) return 0;
    // Example: {0x2C, 12, 0x01} gives 256 + 44 = 300.
    return static_cast<std::size_t>(rec[2]) * 256 + rec[0];
}

std::size_t recordSize(std::span<const std::uint8_t> rec) {
    if (rec.size() < 2) return 0;
    std::size_t header = recordHeaderSize(rec[1]);
    if (rec.size() < header) return 0;
    return header + recordPayloadLength(rec);
}

Record makeRecord(std::uint8_t type, std::span<const std::uint8_t> payload) {
    Record r;
    std::size_t n = payload.size();
    if (recordHasShortLength(type)) {
        n = std::min<std::size_t>(n, 255);
        r.reserve(2 + n);
        r.push_back(static_cast<std::uint8_t>(n));
        r.push_back(type);
    } else {
        n = std::min<std::size_t>(n, 65535);
        r.reserve(3 + n);
        r.push_back(static_cast<std::uint8_t>(n & 0xFF));
        r.push_back(type);
        r.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    r.insert(r.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    return r;
}

Record failureRecord(std::uint8_t value) {
    return Record{1, kTypeFailure, value};
}

Record infoRecord(int panelModel, int moduleType, int protocolLevel) {
    Record r;
    r.reserve(43);
    r.push_back(41);
    r.push_back(kTypeInfo);
    auto p = panelModelRow(panelModel);
    auto m = moduleTypeRow(moduleType);
    r.insert(r.end(), p.begin(), p.end());
    r.insert(r.end(), m.begin(), m.end());
    r.push_back(static_cast<std::uint8_t>(protocolLevel));
    return r;
}

Record answerFromStatus(std::span<const std::uint8_t> payload) {
    return makeRecord(kTypeStatus, payload);
}

Record answerFromResult(std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (payload.empty()) return failureRecord(kFailNotCarriedOut);
    // The first payload byte is an ASCII digit turned into its value, so '3' becomes 3; later
    // bytes are ignored.
    return Record{1, type, static_cast<std::uint8_t>(payload[0] - '0')};
}

Record answerFromRead(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return failureRecord(kFailNotCarriedOut);
    const std::uint8_t status = payload[0];
    // A set low nibble in the status byte means failure; a set high nibble sends the whole payload
    // unparsed as type 10.
    if (status & 0x0F) return failureRecord(kFailNotCarriedOut);
    if (status & 0xF0) return makeRecord(kTypeReadHigh, payload);
    // Items of tag, length, data from offset 1, ended by a zero tag with zero length.
    std::size_t k = payload.size();
    // The cut falls right after the zero terminator, dropping what follows; without one the whole
    // payload is kept. For {s, 5,2,a,b, 0,0, z} the item at 1 skips to 5, finds the terminator and
    // keeps 7 bytes.
    for (std::size_t i = 1; i + 1 < payload.size();) {
        if (payload[i] == 0 && payload[i + 1] == 0) {
            k = i + 2;
            break;
        }
        i += 2 + payload[i + 1];
    }
    return makeRecord(kTypeRead, payload.first(k));
}

Record answerFromLongRead(std::span<const std::uint8_t> payload) {
    if (payload.empty() || (payload[0] & 0x0F)) return failureRecord(kFailNotCarriedOut);
    // Items of two-byte tag, two-byte length, data from offset 1, ended by four zero bytes.
    std::size_t k = payload.size();
    // Tags and lengths are big-endian; the walk stops at four zero bytes, or keeps everything when
    // fewer than four bytes remain.
    for (std::size_t i = 1; i + 3 < payload.size();) {
        std::size_t tag = static_cast<std::size_t>(payload[i]) << 8 | payload[i + 1];
        std::size_t len = static_cast<std::size_t>(payload[i + 2]) << 8 | payload[i + 3];
        if (tag == 0 && len == 0) {
            k = i + 4;
            break;
        }
        i += 4 + len;
    }
    return makeRecord(kTypeLongRead, payload.first(k));
}

}  // namespace korvex::engine
