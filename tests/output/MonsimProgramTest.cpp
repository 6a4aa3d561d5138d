// The korvex-monsim program: prints its pty, shows every frame and answers it.
#include <gtest/gtest.h>

#include <string>

#include "receiver/output/Serial.h"
#include "tests/support/ChildProcess.h"

namespace korvex {
namespace {

// The simulator runs as a separate built program, driven only through its standard input and
// output pipes and the pty it creates.
TEST(MonsimProgram, PrintsFramesAndAnswersWithTheChosenByte) {
    test::ChildProcess::Options o;
    o.argv = {std::string(KORVEX_BIN_DIR) + "/korvex-monsim", "--answer", "nak", "--delay", "10"};
    o.stdinPipe = true;
    o.stdoutPipe = true;
    test::ChildProcess monsim(o);
    ASSERT_TRUE(monsim.start());
    std::string path;
    ASSERT_TRUE(monsim.readLine(path));
    // The first line the program prints must be the path of its pty; `rfind` at position 0 only
    // matches when the line starts with "/dev/pts/".
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    Serial port;
    ASSERT_TRUE(port.Open(path, 9600, 2, 0, 4));
    ASSERT_TRUE(port.Write("5011 181234E13001005\x14"));
    unsigned char b = 0;
    ASSERT_TRUE(port.ReadByte(b, 2000));
    // With --answer nak every frame gets the single byte 0x15.
    EXPECT_EQ(b, 0x15);
    std::string frameLine, answerLine;
    ASSERT_TRUE(monsim.readLine(frameLine));
    ASSERT_TRUE(monsim.readLine(answerLine));
    EXPECT_NE(frameLine.find("<- 5011 181234E13001005[DC4]"), std::string::npos) << frameLine;
    EXPECT_NE(answerLine.find("-> [15]"), std::string::npos) << answerLine;

    // Commands on standard input change the answer.
    ASSERT_TRUE(monsim.say("ack"));
    bool acked = false;
    // The ack command takes effect at some later point, so "@\r" is written up to 50 times, each
    // time draining replies with 100 ms reads, until a 0x06 is seen.
    for (int i = 0; i < 50 && !acked; ++i) {
        ASSERT_TRUE(port.Write("@\r"));
        while (port.ReadByte(b, 100)) acked = acked || b == 0x06;
    }
    EXPECT_TRUE(acked);
    port.Close();

    ASSERT_TRUE(monsim.say("quit"));
    EXPECT_EQ(monsim.wait(), 0);
}

}  // namespace
}  // namespace korvex
