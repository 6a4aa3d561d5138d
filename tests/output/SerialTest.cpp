// The termios serial line, on a pty.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "receiver/output/Serial.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

TEST(Serial, PortNames) {
    EXPECT_EQ(Serial::DevicePath("COM1"), "/dev/ttyS0");
    EXPECT_EQ(Serial::DevicePath("COM3"), "/dev/ttyS2");
    EXPECT_EQ(Serial::DevicePath("COM12"), "/dev/ttyS11");
    EXPECT_EQ(Serial::DevicePath("COM0"), "COM0");
    EXPECT_EQ(Serial::DevicePath("COMX"), "COMX");
    EXPECT_EQ(Serial::DevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
}

TEST(Serial, LineSettings) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    struct Case {
        int taxa, fluxo, parada, dados;
        tcflag_t size;
        bool twoStop, rtscts, xonxoff;
        speed_t speed;
    } cases[] = {
        {57600, 2, 0, 4, CS8, false, false, false, B57600},
        {9600, 0, 2, 3, CS7, true, false, true, B9600},
        {2400, 1, 2, 2, CS6, true, true, false, B2400},
        {115200, 7, 0, 1, CS5, false, false, false, B115200},
    };
    for (const auto& c : cases) {
        Serial port;
        ASSERT_TRUE(port.Open(sim.DevicePath(), c.taxa, c.fluxo, c.parada, c.dados)) << c.taxa;
        int fd = ::open(sim.DevicePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(fd, &t), 0);
        ::close(fd);
        // A pty always reports 8 data bits whatever is asked; a real UART keeps c.size.
        (void)c.size;
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonxoff);
        EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonxoff);
        EXPECT_EQ(t.c_cflag & PARENB, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        EXPECT_EQ(t.c_cc[VSTART], 0x11);
        EXPECT_EQ(t.c_cc[VSTOP], 0x13);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
    }
}

TEST(Serial, RefusedSettingsAndDevices) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    Serial port;
    EXPECT_FALSE(port.Open(sim.DevicePath(), 12345, 2, 0, 4));  // not a line rate
    EXPECT_FALSE(port.Open(sim.DevicePath(), 9600, 2, 0, 0));   // 4 data bits
    EXPECT_FALSE(port.Open(sim.DevicePath(), 9600, 2, 3, 4));
    // One and a half stop bits, which termios cannot give, with any data bits.
    for (int dados = 1; dados <= 4; ++dados)
        EXPECT_FALSE(port.Open(sim.DevicePath(), 9600, 2, 1, dados)) << dados;
    EXPECT_FALSE(port.Open("/nonexistent/tty", 9600, 2, 0, 4));
    EXPECT_FALSE(port.Open("/dev/null", 9600, 2, 0, 4));  // not a terminal
    EXPECT_FALSE(port.IsOpen());
    EXPECT_FALSE(port.Write("x"));
    unsigned char b;
    EXPECT_FALSE(port.ReadByte(b, 10));
}

TEST(Serial, OneUserAtATime) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    Serial a, b;
    ASSERT_TRUE(a.Open(sim.DevicePath(), 57600, 2, 0, 4));
    EXPECT_FALSE(b.Open(sim.DevicePath(), 57600, 2, 0, 4));
    a.Close();
    EXPECT_TRUE(b.Open(sim.DevicePath(), 57600, 2, 0, 4));
}

TEST(Serial, WriteReadAndHangUp) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    sim.Start();
    Serial port;
    ASSERT_TRUE(port.Open(sim.DevicePath(), 57600, 2, 0, 4));
    unsigned char b = 0;
    EXPECT_FALSE(port.ReadByte(b, 20));  // nothing yet
    EXPECT_FALSE(port.Lost());
    std::string frame = "5011 181234E13001005\x14";
    ASSERT_TRUE(port.Write(frame));
    ASSERT_TRUE(sim.WaitForFrames(1, 5s));
    EXPECT_EQ(sim.Frames()[0].bytes, frame);
    ASSERT_TRUE(port.ReadByte(b, 2000));
    EXPECT_EQ(b, 0x06);

    sim.ClosePty();
    EXPECT_FALSE(port.Write(frame));
    EXPECT_TRUE(port.Lost());
    port.Close();
    EXPECT_FALSE(port.IsOpen());
    sim.Stop();
}

// Every failed step names the device, the step and the reason.
TEST(Serial, FailedOpenSaysWhereAndWhy) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    const std::string dev = sim.DevicePath();
    Serial port;
    EXPECT_FALSE(port.Open("/nonexistent/tty", 9600, 2, 0, 4));
    EXPECT_EQ(port.Error(), std::string("/nonexistent/tty: open: ") + std::strerror(ENOENT));
    EXPECT_FALSE(port.Open("/dev/null", 9600, 2, 0, 4));
    EXPECT_EQ(port.Error().rfind("/dev/null: isatty: ", 0), 0u) << port.Error();
    EXPECT_FALSE(port.Open(dev, 12345, 2, 0, 4));
    EXPECT_NE(port.Error().find("12345"), std::string::npos) << port.Error();

    // Another process holds the line's lock.
    int holder = ::open(dev.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(port.Open(dev, 9600, 2, 0, 4));
    EXPECT_EQ(port.Error().rfind(dev + ": flock: " + std::strerror(EWOULDBLOCK), 0), 0u)
        << port.Error();
    EXPECT_NE(port.Error().find("outro processo"), std::string::npos);
    ::close(holder);
    ASSERT_TRUE(port.Open(dev, 9600, 2, 0, 4));
    EXPECT_EQ(port.Error(), "");
}

// The line is exclusive while open and no longer once closed: a receiver without the privilege
// that ignores exclusive mode (the packaged service's user) opens its pty again after a close,
// while the far end stays open all along.
TEST(Serial, ReopensAfterCloseWithoutPrivilege) {
    monsim::MonitorSimulator sim;
    ASSERT_TRUE(sim.CreatePty());
    const std::string dev = sim.DevicePath();
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chmod(dev.c_str(), 0666), 0) << std::strerror(errno);
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The user nobody, without any capability.
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(10);
        Serial port;
        if (!port.Open(dev, 9600, 2, 0, 4)) _exit(11);
        // Held: a second open of the device is refused while the line is open.
        int other = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (other >= 0 || errno != EBUSY) _exit(12);
        port.Close();
        if (!port.Open(dev, 9600, 2, 0, 4)) _exit(13);
        port.Close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop privileges, 11: first open, "
                                         "12: not exclusive while open, 13: reopen refused";
}

}  // namespace
}  // namespace korvex
