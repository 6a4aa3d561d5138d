// Emulated receiver frames, byte for byte.
#include <gtest/gtest.h>

#include "receiver/output/EventLogLine.h"
#include "receiver/output/ReceiverFrames.h"

namespace korvex {
namespace {

using frames::buildFrame;
using frames::buildHeartbeat;
using frames::convertPartition;
using frames::convertQualifier;

// The event of 11 December at 14:05, account 1234, code 1130, partition 01, zone 005.
std::string line(const std::string& account = "1234", const std::string& code = "1130",
                 const std::string& partition = "01", std::int32_t source = 0x1234,
                 const std::string& zone = "005") {
    // The record carries month 12, day 11, 14:05, while the receive time is 14:06:07, so a frame
    // showing 14:05 took its time from the record.
    LocalTime received;
    received.year = 2026;
    received.month = 12;
    received.day = 11;
    received.hour = 14;
    received.minute = 6;
    received.second = 7;
    return buildEventLogLine("!ZEPT12111405" + account + code + partition + zone, source, received);
}

// Only protocolo is set; every other FrameSettings field keeps its default, and the expected
// frames below depend on those defaults.
FrameSettings model(int protocolo) {
    FrameSettings s;
    s.protocolo = protocolo;
    return s;
}

// Differs from the event's 14:05 and 12/11, so a frame showing 09:03 02/01 proves it used the send
// time.
LocalTime sendTime() {
    LocalTime t;
    t.year = 2027;
    t.month = 2;
    t.day = 1;
    t.hour = 9;
    t.minute = 3;
    return t;
}

TEST(Frames, ExampleEventInEveryModel) {
    struct Case {
        int protocolo;
        std::string frame;
    } cases[] = {
        {0, std::string("\n$5123418113001005") + '\x24' + "\r"},
        {1, "14:05  12/11  01 1234 18 E130 01 005\r"},
        {2, "\n11 1234 18 E130 01 C005 \r"},
        {3, "5011 181234E13001005\x14"},
        {4, "14:05  12/11  01 1234 1234 18 E130 01 005\r"},
        {5, "09:03  02/01  01 1234 18 E130 01 005\r"},
        {6, "5011 181234E13001005"},  // unknown model: Sur-Gard without the DC4
        {-1, "5011 181234E13001005"},
    };
    // Protocolo 1 prints event time, month/day, receiver number, account, 18, converted qualifier,
    // partition and zone. 4 adds the source before the account, and 5 swaps in the send time. 3
    // ends with DC4 (0x14), and unknown values use that layout without it.
    for (const auto& c : cases) {
        EXPECT_EQ(buildFrame(line(), model(c.protocolo), sendTime()), c.frame)
            << "Protocolo " << c.protocolo;
    }
}

TEST(Frames, KorvexFrameOfReceiverEventShowsZeroSource) {
    // With default settings, partition 00 from source 0000 stays 00 here rather than becoming FF.
    EXPECT_EQ(buildFrame(line("1234", "1AA0", "00", 0, "000"), model(4), sendTime()),
              "14:05  12/11  01 0000 1234 18 EAA0 00 000\r");
}

TEST(Frames, CmplusCheckByteCoversSixteenBytes) {
    // The CMPLUS frame is 20 bytes: line feed, '$', a sixteen-digit body from offset 2, a check
    // byte at 18 and CR at 19.
    std::string a = buildFrame(line("1234", "1130", "01", 1, "005"), model(0), sendTime());
    ASSERT_EQ(a.size(), 20u);
    // The last two zone characters are outside the check; the first is inside.
    std::string b = buildFrame(line("1234", "1130", "01", 1, "099"), model(0), sendTime());
    std::string c = buildFrame(line("1234", "1130", "01", 1, "105"), model(0), sendTime());
    // Zones 005 and 099 differ only at offsets 16 and 17, so an equal check byte shows those lie
    // outside it. Zone 105 differs at offset 15 and changes the check by '0' XOR '1'.
    EXPECT_EQ(a[18], b[18]);
    EXPECT_EQ(b.substr(15, 3), "099");
    EXPECT_NE(a[18], c[18]);
    EXPECT_EQ(static_cast<unsigned char>(a[18]) ^ static_cast<unsigned char>(c[18]), '0' ^ '1');
    EXPECT_EQ(a[19], '\r');
}

TEST(Frames, QualifierConversion) {
    // A leading 1 becomes E and a leading 3 becomes R; any other first digit and the empty code
    // pass through.
    EXPECT_EQ(convertQualifier("1130"), "E130");
    EXPECT_EQ(convertQualifier("3130"), "R130");
    EXPECT_EQ(convertQualifier("1AA0"), "EAA0");
    EXPECT_EQ(convertQualifier("3AA6"), "RAA6");
    EXPECT_EQ(convertQualifier("6AA0"), "6AA0");
    EXPECT_EQ(convertQualifier(""), "");
    EXPECT_NE(buildFrame(line("1234", "3130"), model(1), sendTime()).find(" R130 "),
              std::string::npos);
    // CMPLUS sends the code as it is.
    EXPECT_EQ(buildFrame(line("1234", "1AA0"), model(0), sendTime()).substr(9, 4), "1AA0");
}

TEST(Frames, PartitionConversion) {
    struct Case {
        const char* partition;
        const char* source;
        const char* account;
        bool zeptFF, partLetra;
        const char* expected;
    } cases[] = {
        {"00", "1234", "1234", true, false, "FF"},  // the module's own event
        {"00", "0000", "0000", true, false, "00"},  // receiver start, account = Cliente
        {"00", "0000", "1234", true, false, "FF"},  // receiver's off-line event of a module
        {"00", "0001", "1234", true, false, "00"},  // another source
        {"01", "1234", "1234", true, false, "01"},  // only partition 0 becomes FF
        {"00", "1234", "1234", false, false, "00"},
        {"00", "0000", "0000", false, true, "0A"},
        {"01", "0000", "0000", false, true, "0A"},
        {"26", "0000", "0000", false, true, "0Z"},
        {"27", "0000", "0000", false, true, "27"},
        {"00", "1234", "1234", true, true, "FF"},  // FF wins over letters
        {"00", "0000", "0000", true, true, "0A"},
        {"FF", "1234", "1234", true, true, "FF"},
        {"FF", "0000", "0000", false, false, "FF"},
        {"A1", "0000", "0000", false, true, "A1"},
        {"05", "0000", "0000", false, false, "05"},
        {"12", "0000", "0000", false, false, "12"},
    };
    // With zeptFF, partition 00 becomes FF when source equals account, or when source is 0000 and
    // the account differs from cliente. With partLetra, 00 and 01 both map to 0A and 26 to 0Z,
    // while 27 and non-numeric values such as A1 are kept. When both flags apply, the FF rule is
    // tried first.
    for (const auto& c : cases) {
        FrameSettings s;
        s.zeptFF = c.zeptFF;
        s.partLetra = c.partLetra;
        s.cliente = "0000";
        EXPECT_EQ(convertPartition(c.partition, c.source, c.account, s), c.expected)
            << c.partition << " " << c.source << " " << c.account << " FF=" << c.zeptFF
            << " letra=" << c.partLetra;
    }
}

TEST(Frames, ReceiverAndLineNumbers) {
    FrameSettings s;
    s.numRec = 12;
    s.numLine = 10;
    s.protocolo = 1;
    // numRec fills the receiver field of protocolo 1. With numRec 12 and numLine 10 the protocolo
    // 3 header reads 5120 and protocolo 2 starts with 20, against 5011 and 11 under defaults.
    EXPECT_EQ(buildFrame(line(), s, sendTime()), "14:05  12/11  12 1234 18 E130 01 005\r");
    s.protocolo = 3;
    EXPECT_EQ(buildFrame(line(), s, sendTime()), "5120 181234E13001005\x14");
    s.protocolo = 2;
    EXPECT_EQ(buildFrame(line(), s, sendTime()), "\n20 1234 18 E130 01 C005 \r");
    s.numRec = 100;
    s.protocolo = 1;
    // A three-digit receiver number is not cut: 100 takes offsets 14 to 16 and pushes the later
    // fields one column right.
    EXPECT_EQ(buildFrame(line(), s, sendTime()).substr(14, 4), "100 ");
}

TEST(Frames, OpenCloseFamilyIn685) {
    // In protocolo 2 the letter before the zone depends on the code: U for 1401 and C for 1130.
    EXPECT_EQ(buildFrame(line("1234", "1401"), model(2), sendTime()),
              "\n11 1234 18 E401 01 U005 \r");
    EXPECT_EQ(buildFrame(line("1234", "1130"), model(2), sendTime()),
              "\n11 1234 18 E130 01 C005 \r");
}

TEST(Frames, TimeField) {
    FrameSettings s = model(1);
    // horario replaces the event time and date with zeros in protocolo 1 and 4, but protocolo 5
    // keeps the send time.
    s.horario = true;
    EXPECT_EQ(buildFrame(line(), s, sendTime()), "00:00  00/00  01 1234 18 E130 01 005\r");
    s.protocolo = 4;
    EXPECT_EQ(buildFrame(line(), s, sendTime()).substr(0, 14), "00:00  00/00  ");
    s.protocolo = 5;  // always the time of transmission
    EXPECT_EQ(buildFrame(line(), s, sendTime()).substr(0, 14), "09:03  02/01  ");
}

TEST(Frames, LineReadBackWithoutLineEnd) {
    std::string l = line();
    // A line read back without its trailing CR LF gives the same frame.
    l.resize(l.size() - 2);
    EXPECT_EQ(buildFrame(l, model(1), sendTime()), "14:05  12/11  01 1234 18 E130 01 005\r");
}

TEST(Frames, ShortOrEmptyLineIsHandledSafely) {
    // Only checks that no model throws on an empty or truncated line; the frames are discarded.
    for (int p = -1; p <= 6; ++p) {
        (void)buildFrame("", model(p), sendTime());
        (void)buildFrame("5011 12", model(p), sendTime());
    }
}

TEST(Frames, Heartbeats) {
    struct Case {
        int protocolo;
        int heartBeat;
        std::optional<std::string> beat;
    } cases[] = {
        {0, '@', std::nullopt},
        {1, '@', std::string("@\r")},
        {4, '@', std::string("@\r")},
        {5, 'X', std::string("X\r")},
        {2, '@', std::string("\n00 OKAY @\r")},
        {3, '@', std::string("1011           @    \x14")},
        {7, '@', std::string("\n00 OKAY @\r")},
        {1, 0, std::nullopt},
        {3, 0, std::nullopt},
        {2, 0, std::nullopt},
    };
    // heartBeat 0 disables the beat, and protocolo 0 has none. 1, 4 and 5 send the character and
    // CR, 2 and 7 wrap it in an OKAY message, and 3 pads it into a DC4-terminated frame.
    for (const auto& c : cases) {
        FrameSettings s = model(c.protocolo);
        s.heartBeat = c.heartBeat;
        EXPECT_EQ(buildHeartbeat(s), c.beat) << "Protocolo " << c.protocolo;
    }
    // model(3) keeps the default heartBeat, so getting a 21-byte frame here shows that default is
    // non-zero.
    EXPECT_EQ(buildHeartbeat(model(3))->size(), 21u);
    // Of the models tested, only protocolo 3 waits for an acknowledgement after a heartbeat.
    EXPECT_TRUE(frames::heartbeatAwaitsAck(3));
    for (int p : {0, 1, 2, 4, 5, 6}) EXPECT_FALSE(frames::heartbeatAwaitsAck(p));
}

}  // namespace
}  // namespace korvex
