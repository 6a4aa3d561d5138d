// The command records and answer decoding of the remote-access window.
#include <gtest/gtest.h>

#include "receiver/core/RemoteAccess.h"

namespace korvex::remote {
namespace {

using R = Record;

// Each record's first byte counts the bytes after the second one: Pgm(true, 3) carries 0x30 and
// 0x03, so its first byte is 2, and the requests carry nothing, so theirs is 0.
TEST(RemoteAccess, CommandRecords) {
    EXPECT_EQ(InfoRequest(), (R{0x00, 0x02}));
    EXPECT_EQ(StatusRequest(), (R{0x00, 0x03}));
    EXPECT_EQ(Pgm(true, 3), (R{0x02, 0x06, 0x30, 0x03}));
    EXPECT_EQ(Pgm(false, 0), (R{0x02, 0x06, 0x40, 0x00}));
    EXPECT_EQ(BusReset(), (R{0x01, 0x06, 0x50}));
    EXPECT_EQ(PhoneLine(true), (R{0x01, 0x06, 0x60}));
    EXPECT_EQ(PhoneLine(false), (R{0x01, 0x06, 0x70}));
    // Element i sets bit i: the first and the last flag give 0x01 | 0x80 = 0x81.
    EXPECT_EQ(PartitionMask({true, false, false, false, false, false, false, true}), 0x81);
}

TEST(RemoteAccess, ArmingAndDisarmingPackThePassword) {
    // Arm takes the password by reference and pads it in place. "12345" becomes "123450", with
    // count 6, packed two digits per byte as 0x12 0x34 0x50.
    std::string pw = "12345";  // odd: a 0 is appended and counted
    // The length 3 + 3 + 1 counts the opcode, the mask and the count, then three packed bytes,
    // then one trailing byte; of {7, 0, 9} only the 7 is sent.
    EXPECT_EQ(Arm(0x81, pw, {7, 0, 9}), (R{3 + 3 + 1, 0x06, 0x10, 0x81, 6, 0x12, 0x34, 0x50, 7}));
    EXPECT_EQ(pw, "123450");
    // Disarm takes a const string: the count is 5 and two packed bytes follow, so the length is 3
    // + 2.
    EXPECT_EQ(Disarm(0x01, "12345"), (R{3 + 2, 0x06, 0x20, 0x01, 5, 0x12, 0x34}));
    std::string even = "9876";
    EXPECT_EQ(Arm(0x02, even, {}), (R{5, 0x06, 0x10, 0x02, 4, 0x98, 0x76}));
    EXPECT_EQ(BoxNumber("12"), 12);
    EXPECT_EQ(BoxNumber(""), 0);
    // Any non-digit makes the result 0, and so does an empty string.
    EXPECT_EQ(BoxNumber("1a"), 0);
}

TEST(RemoteAccess, ExecuteResults) {
    EXPECT_EQ(ExecuteMessage(0), "");
    EXPECT_EQ(ExecuteMessage(1),
              "M\xF3"
              "dulo Off Line.\nN\xE3o \xE9 poss\xEDvel conectar.");
    EXPECT_EQ(ExecuteMessage(2),
              "O m\xF3"
              "dulo n\xE3o possui\nsuporte a esse comando.");
    // Any result other than 0, 1 or 2 gives the same generic message.
    for (int r : {-1, 3, 4})
        EXPECT_EQ(ExecuteMessage(r), "Comando n\xE3o reconhecido pelo servidor.");
}

TEST(RemoteAccess, StatusDecoding) {
    std::vector<std::uint8_t> p(17, 0);
    p[0] = 0x02;  // siren, no bus, CALDERnet
    p[2] = 0x01;
    p[3] = 0x01;
    // p[6] bit 0 is zone 9, which is index 8 in zoneOpen.
    p[6] = 0x01;   // zone 9
    p[16] = 0xCD;  // 205: 2.5
    PanelStatus s = DecodeStatus(p, 2);
    EXPECT_EQ(s.bus, "N\xE3o detectado central com barramento.");
    EXPECT_EQ(s.siren, "Sirene disparada!");
    EXPECT_EQ(s.panel, "CALDERnet");
    EXPECT_EQ(s.version, "Vers\xE3o U10: 2.5");
    EXPECT_TRUE(s.zoneOpen[8]);
    EXPECT_FALSE(s.zoneOpen[7]);
    EXPECT_EQ(s.memo[0], "Buffer 1 n\xE3o vazio");
    EXPECT_EQ(s.memo[1], "");  // an ethernet module: lines 1, 2 and 7 are empty
    EXPECT_EQ(s.memo[8], "Central ligada a linha telef\xF4nica");
    EXPECT_FALSE(s.pgmOn);
    // A short payload reads as zeros.
    PanelStatus z = DecodeStatus({}, 0);
    EXPECT_EQ(z.version, "Vers\xE3o U10: 0.0");
    EXPECT_EQ(z.memo[9], "PGM em repouso");

    // The first byte, 3, limits the payload to three of the five bytes that follow.
    const std::uint8_t rec[] = {3, 0x03, 1, 2, 3, 4, 5};  // length bounds the payload
    EXPECT_EQ(Payload(rec).size(), 3u);
    std::vector<std::uint8_t> info(41, 0);
    const std::string t = "KORVEX plus";
    // The model text starts at offset 20 of the 41-byte info answer.
    std::copy(t.begin(), t.end(), info.begin() + 20);
    EXPECT_EQ(DecodeInfo(info).kind, 1);
    EXPECT_EQ(DecodeInfo(info).protocolLevel, 0);
}

}  // namespace
}  // namespace korvex::remote
