/*
 * Builds and parses the frames exchanged with modules. A module frame carries a two-digit
 * sequence, a two-character code and a length field before its payload, and parseModuleFrame
 * splits it with readSequence and readModulePayloadLength. Engine messages begin with a class
 * digit; the msg functions build them, and frameMessage adds the sequence and line end.
 * clockPayload converts dates to day counts and back so that a time-zone shift can cross day,
 * month and year boundaries.
 */
#include "engine/ModuleFrame.h"

#include <algorithm>
#include <cstdio>

#include "engine/CommandRecord.h"

namespace korvex::engine {

namespace {

bool isDigit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count with the previous year, which puts the leap day at the end; for
    // 1970-01-01 the year becomes 1969, era 4, yoe 369 and doy 306, and the result is 0.
    y -= m <= 2;
    // Floor division keeps negative years in the right 400-year era; 146097 is the number of days
    // in that cycle.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so mp 10 and 11 are January and February, and the year then
    // takes one more.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

}  // namespace

int readSequence(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return -1;
    return (frame[0] - '0') * 10 + (frame[1] - '0');
}

int readModulePayloadLength(std::span<const std::uint8_t> frame) {
    if (frame.size() < kModuleHeaderSize) return -1;
    // Codes whose first character is '2' carry a binary length, so bytes 0x01 0x02 give 258; the
    // decimal form needs both digits, and "17" gives 17.
    if (frame[2] == '2') return frame[4] << 8 | frame[5];
    if (!isDigit(frame[4]) || !isDigit(frame[5])) return -1;
    return (frame[4] - '0') * 10 + (frame[5] - '0');
}

ModuleFrame parseModuleFrame(std::span<const std::uint8_t> frame, std::size_t frameLength) {
    ModuleFrame f;
    // Clamped so a frameLength beyond the buffer cannot reach past it.
    frameLength = std::min(frameLength, frame.size());
    f.sequence = readSequence(frame);
    // The code stays empty when fewer than four bytes arrived.
    if (frame.size() >= 4) f.code.assign(reinterpret_cast<const char*>(frame.data()) + 2, 2);
    f.lengthField = readModulePayloadLength(frame);
    // For "01ID041234\r\n" with frameLength 12, body is "1234\r\n" and payload is "1234"; a frame
    // no longer than the header leaves both empty.
    if (frameLength > kModuleHeaderSize) {
        f.body = frame.subspan(kModuleHeaderSize, frameLength - kModuleHeaderSize);
        // An unreadable length field gives an empty payload, while body still holds the bytes.
        std::size_t n = f.lengthField < 0 ? 0 : static_cast<std::size_t>(f.lengthField);
        f.payload = f.body.first(std::min(n, f.body.size()));
    }
    return f;
}

std::string msgPasswordRequest(std::string_view challenge) {
    return "1PW?04" + std::string(challenge);
}

std::string msgNewPassword(int password) {
    char buf[16];
    // Clamped to 0..9999 so the value always fits the four digits that "04" announces; 42 gives
    // "7NPW040042".
    std::snprintf(buf, sizeof buf, "%04d", std::clamp(password, 0, 9999));
    return "7NPW04" + std::string(buf);
}

std::string msgClock(const korvex::LocalTime& local, int zoneHours, bool halfHour) {
    return "7TME13" + clockPayload(local, zoneHours, halfHour);
}

std::string msgEndOfSession(int count) {
    char buf[32];
    // Negative counts print as 00; 5 gives "05 Mensagens recebidas", exactly 22 characters.
    std::snprintf(buf, sizeof buf, "%02d", count < 0 ? 0 : count);
    std::string payload = std::string(buf) + " Mensagens recebidas";
    // Pads or cuts to the 22 characters the length field states, so a three-digit count loses the
    // last letter.
    payload.resize(22, ' ');
    return "1SNT22" + payload;
}

std::optional<std::string> msgClass7(std::span<const std::uint8_t> record) {
    // Record layout: byte 0 is the payload length, byte 1 the type, then the payload.
    if (record.size() < 2) return std::nullopt;
    static constexpr const char* kCodes[] = {"EXC", "PRG", "FPR", "LER", "FLR"};
    const std::uint8_t type = record[1];
    // Types 6..10 index kCodes from 0, so type 7 with payload "abc" gives "7PRG03abc".
    if (type < 6 || type > 10) return std::nullopt;
    const std::size_t n = record[0];
    // Refused when the record holds fewer bytes than its length byte claims.
    if (n > kMaxClass7Payload || record.size() < 2 + n) return std::nullopt;
    char len[4];
    std::snprintf(len, sizeof len, "%02zu", n);
    std::string m = "7";
    m += kCodes[type - 6];
    m += len;
    m.append(reinterpret_cast<const char*>(record.data()) + 2, n);
    return m;
}

std::string msgBundle(std::span<const std::uint8_t> records) {
    // The length is capped at 0xFFFF to fit two bytes, and only that many bytes are appended; 300
    // bytes give the length bytes 0x01 0x2C.
    const std::size_t n = std::min<std::size_t>(records.size(), 0xFFFF);
    std::string m = "9FCD";
    m += static_cast<char>(n >> 8);
    m += static_cast<char>(n & 0xFF);
    m.append(reinterpret_cast<const char*>(records.data()), n);
    return m;
}

std::string clockPayload(const korvex::LocalTime& local, int zoneHours, bool halfHour) {
    int y = local.year, mo = local.month, d = local.day;
    int h = local.hour, mi = local.minute;
    // The date round trip runs only when a correction applies; 00:15 with zoneHours -1 gives 23:15
    // on the previous day's date.
    if (zoneHours != 0 || halfHour) {
        std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
        std::int64_t minutes = days * 1440 + h * 60 + mi + zoneHours * 60 + (halfHour ? 30 : 0);
        // Floor division keeps rest in 0..1439 for minutes before 1970.
        std::int64_t dd = minutes >= 0 ? minutes / 1440 : (minutes - 1439) / 1440;
        std::int64_t rest = minutes - dd * 1440;
        civilFromDays(dd, y, mo, d);
        h = static_cast<int>(rest / 60);
        mi = static_cast<int>(rest % 60);
    }
    // The weekday is taken from the shifted date.
    std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    // 1970-01-01 was a Thursday (weekday 4 counting Sunday as 0).
    int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
    char buf[32];
    // Only the last two digits of the year print, kept non-negative; seconds pass through
    // unshifted.
    std::snprintf(buf, sizeof buf, "%02d%02d%02d%d%02d%02d%02d", ((y % 100) + 100) % 100, mo, d,
                  weekday + 1, h, mi, local.second);
    return buf;
}

std::string challengeOf(const korvex::LocalTime& local) {
    char buf[16];
    // Second 37 and millisecond 5 print "37005", and the four characters from index 1 give "7005".
    std::snprintf(buf, sizeof buf, "%02d%03d", local.second % 100, local.millisecond % 1000);
    return std::string(buf + 1, 4);
}

std::size_t messagePayloadLength(std::string_view m) {
    // Anything shorter than the six-byte header counts as an empty payload; "1PW?04..." gives 4.
    if (m.size() < 6) return 0;
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(m[i]); };
    if (m[0] == '9') return static_cast<std::size_t>(b(4)) << 8 | b(5);
    if (!isDigit(b(4)) || !isDigit(b(5))) return 0;
    return static_cast<std::size_t>((b(4) - '0') * 10 + (b(5) - '0'));
}

std::string frameMessage(int sequence, std::string_view message) {
    char seq[4];
    // Wraps into 0..99, negatives included: 100 gives "00" and -1 gives "99"; (7, "1RDY00") gives
    // "071RDY00\r\n".
    std::snprintf(seq, sizeof seq, "%02d", ((sequence % 100) + 100) % 100);
    std::string f = seq;
    f += message;
    if (message.empty() || message[0] != '9') f += "\r\n";
    return f;
}

}  // namespace korvex::engine
