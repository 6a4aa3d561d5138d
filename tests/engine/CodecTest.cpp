/*
 * Tests the engine's wire codecs against exact bytes. buildEventLine turns an event payload into a
 * fixed 30-character display line. parseModuleFrame and the message builders handle module frames:
 * a two-digit sequence, a code, a length field and CR LF except for class 9. Other builders cover
 * class 7 commands, the clock and the login challenge. The last tests cover the command Record
 * layout and the answers built from module replies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/CommandRecord.h"
#include "engine/EventLine.h"
#include "engine/ModuleFrame.h"
#include "engine/NameTables.h"

using namespace korvex::engine;

namespace {

// Copies the bytes as they are. A string_view made from a std::string keeps its full size, so the
// 0x80 case keeps all 26 bytes.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace

// Counting from 1, characters 10-11 give the hour, 12-13 the minute, 8-9 and 6-7 the date, and
// 14-26 are split 4/4/2/3, giving "15:30  12/04  1A2B 1130 01 003".
TEST(EventLine, BuildsThirtyCharacterLine) {
    auto line = buildEventLine(bytes("00000041215301A2B113001003"));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "15:30  12/04  1A2B 1130 01 003");
    EXPECT_EQ(line->size(), kEventLineLength);
}

TEST(EventLine, HexStandInsInAccountToZoneBecomeLetters) {
    // Positions 14 to 26 hold ":;<=>?" and more stand-ins; positions before stay untouched.
    auto line = buildEventLine(bytes("00000041215:;<=>?:;<=>?:;"));
    EXPECT_FALSE(line) << "25 characters are too few";
    // Here ':' to '?' become 'A' to 'F' in characters 14 to 26, so ":;<=>?:;<=>?:" becomes ABCD
    // EFAB CD EFA. Real letters 'A' to 'F' pass through unchanged.
    line = buildEventLine(bytes("0000004121530:;<=>?:;<=>?:"));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "15:30  12/04  ABCD EFAB CD EFA");
    // Position 13 (minute) is not converted; ':' is still an allowed character.
    line = buildEventLine(bytes("000000412153:;<=>?:;<=>?:;"));
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "15:3:  12/04  BCDE FABC DE FAB");
    line = buildEventLine(bytes("0000004121530:;<=>?ABCDEF0"));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(14), "ABCD EFAB CD EF0");
}

// At least 26 characters are needed. Every character is checked, including those past the 26th:
// '!' and 'z' pass, while '#', '[', '~', space and 0x80 fail.
TEST(EventLine, CharacterSet) {
    struct Case {
        std::string payload;
        bool ok;
    };
    const Case cases[] = {
        {"00000041215301A2B113001003", true},
        {"!0000041215301A2B113001003", true},
        {"#0000041215301A2B113001003", false},
        {"00000041215301A2B11300100#", false},
        {"0000004121530zzzz113001003", true},
        {"0000004121530 1A2113001003", false},
        {std::string("0000004121530\x80"
                     "1A2113001003",
                     26),
         false},
        {"00000041215301A2B113001003!extra", true},
        {"00000041215301A2B113001003~", false},
        {"[0000041215301A2B113001003", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildEventLine(bytes(c.payload)).has_value(), c.ok) << c.payload;
}

// The frame is a two-digit sequence, a two-byte code and a two-digit length. The length passed to
// the parser here leaves out CR LF. In the second frame the declared length is 99, but only the 5
// bytes after the 6-byte header ("abc\r\n") are taken.
TEST(ModuleFrame, ParsesHeaderAndClampsPayload) {
    auto f = bytes("07ID04123?\r\n");
    ModuleFrame m = parseModuleFrame(f, f.size() - 2);
    EXPECT_EQ(m.sequence, 7);
    EXPECT_EQ(m.code, "ID");
    EXPECT_EQ(m.lengthField, 4);
    EXPECT_EQ(std::string(m.payload.begin(), m.payload.end()), "123?");

    // An overstated length never reads past the frame.
    auto over = bytes("00AM99abc\r\n");
    m = parseModuleFrame(over, over.size());
    EXPECT_EQ(m.lengthField, 99);
    EXPECT_EQ(m.payload.size(), 5u);
    EXPECT_EQ(m.body.size(), 5u);

    // Binary length for codes starting with '2'.
    std::vector<std::uint8_t> bin = {'0', '1', '2', 'D', 0x01, 0x02};
    // A code starting with '2' has a two-byte big-endian length, so 0x01, 0x02 gives 258. A length
    // field that is not decimal, such as "x1", gives -1.
    EXPECT_EQ(readModulePayloadLength(bin), 0x0102);
    auto junk = bytes("00ABx1");
    EXPECT_EQ(readModulePayloadLength(junk), -1);
    auto tiny = bytes("0");
    // A frame shorter than its header gives sequence -1 and empty fields.
    m = parseModuleFrame(tiny, 1);
    EXPECT_EQ(m.sequence, -1);
    EXPECT_TRUE(m.code.empty());
    EXPECT_TRUE(m.payload.empty());
}

// frameMessage adds the two-digit sequence and a CR LF unless the message is class 9.
// msgNewPassword zero-pads the value to four digits. msgBundle writes "9FCD", a two-byte
// big-endian count, then the records. messagePayloadLength reads that binary field for class 9 and
// the two decimal digits otherwise. Each fixed text has a 6-byte header before its payload.
TEST(ModuleFrame, EngineMessages) {
    EXPECT_EQ(kGreeting, "001RDY11KORVEX 9.10\r\n");
    EXPECT_EQ(msgEndOfSession(7), "1SNT2207 Mensagens recebidas");
    EXPECT_EQ(msgEndOfSession(0), "1SNT2200 Mensagens recebidas");
    EXPECT_EQ(msgEndOfSession(123), "1SNT22123 Mensagens recebida");
    EXPECT_EQ(msgNewPassword(42), "7NPW040042");
    EXPECT_EQ(msgPasswordRequest("1234"), "1PW?041234");
    EXPECT_EQ(frameMessage(5, "1RCV00"), "051RCV00\r\n");
    EXPECT_EQ(frameMessage(99, "1RCV00"), "991RCV00\r\n");
    std::vector<std::uint8_t> recs = {1, 3, 0};
    std::string b = msgBundle(recs);
    EXPECT_EQ(b, std::string("9FCD\x00\x03\x01\x03\x00", 9));
    EXPECT_EQ(frameMessage(3, b), "03" + b) << "class 9 has no CR LF";
    EXPECT_EQ(messagePayloadLength(b), 3u);
    EXPECT_EQ(messagePayloadLength("1PW?041234"), 4u);
    // Fixed texts: their length fields count Windows-1252 bytes.
    for (std::string_view m : {kMsgBadId, kMsgLoginRefused, kMsgAuthFailure, kMsgBadEvent,
                               kMsgOutOfSequence, kMsgUnknownCode, kMsgPasswordClear})
        EXPECT_EQ(messagePayloadLength(m) + 6, m.size()) << m;
}

// A record is made of a length byte, a type byte and the payload. Types 6 to 10 map in order to
// EXC, PRG, FPR, LER and FLR, followed by a two-digit decimal length. Three records give no
// message: one over 99 bytes, one shorter than its length byte, and one whose type is outside 6 to
// 10.
TEST(ModuleFrame, Class7Commands) {
    std::vector<std::uint8_t> exc = {3, 6, 0x12, 0x34, 0x55};
    auto m = msgClass7(exc);
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, std::string("7EXC03\x12\x34\x55"));
    const char* codes[] = {"7EXC", "7PRG", "7FPR", "7LER", "7FLR"};
    for (std::uint8_t t = 6; t <= 10; ++t) {
        std::vector<std::uint8_t> r = {0, t};
        EXPECT_EQ(*msgClass7(r), std::string(codes[t - 6]) + "00");
    }
    std::vector<std::uint8_t> big(2 + 100, 'x');
    big[0] = 100;
    big[1] = 6;
    EXPECT_FALSE(msgClass7(big)) << "two decimal digits hold at most 99 bytes";
    std::vector<std::uint8_t> shortRec = {5, 6, 1};
    EXPECT_FALSE(msgClass7(shortRec));
    std::vector<std::uint8_t> status = {0, 3};
    EXPECT_FALSE(msgClass7(status));
}

// The payload is year, month and day as two digits each, a one-digit weekday (Sunday 1, Saturday
// 7), then hour, minute and second. For example, "2612127210509" is 26-12-12, weekday 7, 21:05:09.
// With -12 and the flag set the shift is -11 h 30 min.
TEST(ModuleFrame, ClockWithTimeZoneCorrection) {
    korvex::LocalTime t;
    t.year = 2026;
    t.month = 12;
    t.day = 12;  // a Saturday
    t.hour = 21;
    t.minute = 5;
    t.second = 9;
    EXPECT_EQ(clockPayload(t, 0, false), "2612127210509");
    EXPECT_EQ(msgClock(t, 0, false), "7TME132612127210509");
    // +3 h crosses midnight into Sunday the 13th.
    EXPECT_EQ(clockPayload(t, 3, false), "2612131000509");
    // -12 h and a half hour: 09:35 the same Saturday.
    EXPECT_EQ(clockPayload(t, -12, true), "2612127093509");
    // New year's eve +3 h.
    t.month = 12;
    t.day = 31;
    t.hour = 23;
    EXPECT_EQ(clockPayload(t, 3, false), "2701016020509");
    // 1 March 2024 minus 1 h is 29 February (leap year), a Thursday.
    t.year = 2024;
    t.month = 3;
    t.day = 1;
    t.hour = 0;
    EXPECT_EQ(clockPayload(t, -1, false), "2402295230509");
}

// The challenge is the last digit of the second followed by the milliseconds as three digits, e.g.
// 37 s 45 ms gives "7045".
TEST(ModuleFrame, Challenge) {
    korvex::LocalTime t;
    t.second = 37;
    t.millisecond = 45;
    EXPECT_EQ(challengeOf(t), "7045");
    t.second = 0;
    t.millisecond = 999;
    EXPECT_EQ(challengeOf(t), "0999");
}

// Byte 0 holds the low length byte and byte 1 the type. Type 12 adds a high length byte at byte 2,
// so {0x10,12,0x01} carries 0x110 payload bytes after a 3-byte header. Others such as type 6 have
// a 2-byte header. makeRecord splits 300 into 44 and 1, and failureRecord(2) is {1,0,2}.
TEST(CommandRecord, Layout) {
    std::vector<std::uint8_t> small = {3, 6, 1, 2, 3};
    EXPECT_EQ(recordPayloadLength(small), 3u);
    EXPECT_EQ(recordSize(small), 5u);
    std::vector<std::uint8_t> big = {0x10, 12, 0x01};
    EXPECT_EQ(recordPayloadLength(big), 0x110u);
    EXPECT_EQ(recordSize(big), 0x113u);
    std::vector<std::uint8_t> control = {1, 255, 2};
    EXPECT_EQ(recordSize(control), 3u);
    std::vector<std::uint8_t> payload(300, 7);
    Record r = makeRecord(kTypeLongRead, payload);
    ASSERT_EQ(r.size(), 303u);
    EXPECT_EQ(r[0], 300 & 0xFF);
    EXPECT_EQ(r[1], kTypeLongRead);
    EXPECT_EQ(r[2], 1);
    EXPECT_EQ(failureRecord(2), (Record{1, 0, 2}));
}

// The record is 43 bytes: length 41, type 2, two zero-terminated 20-byte name fields at offsets 2
// and 22, then the last argument at byte 42. An unknown panel model row is all zero bytes.
TEST(CommandRecord, InfoRecordAndNameTables) {
    Record r = infoRecord(4, 5, 3);
    ASSERT_EQ(r.size(), 43u);
    EXPECT_EQ(r[0], 41);
    EXPECT_EQ(r[1], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[2])), "Backup");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[22])), "Backup");
    EXPECT_EQ(r[42], 3);
    EXPECT_EQ(r[21], 0);
    r = infoRecord(kPanelModelInitialRow, 2, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[2])), "Desconhecido");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[22])), "KORVEX ethernet");
    auto none = panelModelRow(9);
    for (auto b : none) EXPECT_EQ(b, 0);
}

// A status reply becomes type 3 with the reply bytes. A result digit becomes a one-byte value
// under the given type. An empty result gives the failure record {1,0,2}.
TEST(CommandRecord, AnswersFromModuleMessages) {
    EXPECT_EQ(answerFromStatus(bytes("AB")), (Record{2, 3, 'A', 'B'}));
    EXPECT_EQ(answerFromResult(6, bytes("1")), (Record{1, 6, 1}));
    EXPECT_EQ(answerFromResult(7, bytes("0")), (Record{1, 7, 0}));
    EXPECT_EQ(answerFromResult(6, {}), (Record{1, 0, 2}));

    // RL: low nibble failure, high nibble raw, status 0 cut after the closing item.
    std::vector<std::uint8_t> fail = {0x01, 1, 1, 9};
    EXPECT_EQ(answerFromRead(fail), (Record{1, 0, 2}));
    std::vector<std::uint8_t> high = {0x10, 1, 1, 9, 0, 0, 0xEE};
    EXPECT_EQ(answerFromRead(high), (Record{7, 10, 0x10, 1, 1, 9, 0, 0, 0xEE}));
    std::vector<std::uint8_t> ok = {0x00, 1, 2, 9, 8, 0, 0, '\r', '\n'};
    EXPECT_EQ(answerFromRead(ok), (Record{7, 9, 0, 1, 2, 9, 8, 0, 0}));

    // A long read keeps the first 10 reply bytes under type 12 with high length 0 and drops the
    // trailing 0xAA. A first byte of 0x02 gives the failure record.
    std::vector<std::uint8_t> longOk = {0, 0, 1, 0, 1, 5, 0, 0, 0, 0, 0xAA};
    Record lr = answerFromLongRead(longOk);
    EXPECT_EQ(lr, (Record{10, 12, 0, 0, 0, 1, 0, 1, 5, 0, 0, 0, 0}));
    std::vector<std::uint8_t> longFail = {0x02, 0, 0, 0, 0};
    EXPECT_EQ(answerFromLongRead(longFail), (Record{1, 0, 2}));
}
