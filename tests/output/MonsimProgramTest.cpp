// The korvex-monsim program: prints its pty, shows every frame and answers it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "receiver/output/Serial.h"

namespace korvex {
namespace {

// Reads one line from a pipe (up to the LF, which is dropped).
bool readLine(int fd, std::string& line) {
    line.clear();
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n') return true;
        line.push_back(c);
    }
    return false;
}

TEST(MonsimProgram, PrintsFramesAndAnswersWithTheChosenByte) {
    int out[2], in[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(in[1]);
        std::string prog = std::string(KORVEX_BIN_DIR) + "/korvex-monsim";
        execl(prog.c_str(), prog.c_str(), "--answer", "nak", "--delay", "10",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    std::string path;
    ASSERT_TRUE(readLine(out[0], path));
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    Serial port;
    ASSERT_TRUE(port.Open(path, 9600, 2, 0, 4));
    ASSERT_TRUE(port.Write("5011 181234E13001005\x14"));
    unsigned char b = 0;
    ASSERT_TRUE(port.ReadByte(b, 2000));
    EXPECT_EQ(b, 0x15);
    std::string frameLine, answerLine;
    ASSERT_TRUE(readLine(out[0], frameLine));
    ASSERT_TRUE(readLine(out[0], answerLine));
    EXPECT_NE(frameLine.find("<- 5011 181234E13001005[DC4]"), std::string::npos) << frameLine;
    EXPECT_NE(answerLine.find("-> [15]"), std::string::npos) << answerLine;

    // Commands on standard input change the answer.
    ASSERT_EQ(write(in[1], "ack\n", 4), 4);
    bool acked = false;
    for (int i = 0; i < 50 && !acked; ++i) {
        ASSERT_TRUE(port.Write("@\r"));
        while (port.ReadByte(b, 100)) acked = acked || b == 0x06;
    }
    EXPECT_TRUE(acked);
    port.Close();

    ASSERT_EQ(write(in[1], "quit\n", 5), 5);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(out[0]);
    close(in[1]);
}

}  // namespace
}  // namespace korvex
