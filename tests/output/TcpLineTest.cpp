// The monitoring output on a TCP port: the same frames, heartbeats and acknowledgements as on
// the serial line, with the monitoring software simulator connected over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "receiver/config/Configuracao.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/output/TcpLine.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using monsim::MonitorSimulator;
using namespace std::chrono_literals;
using test::waitUntil;

// Builds an input record for one event in which only the four-digit time `hhmm` varies, so the
// expected frame from mcdi() below can be written for the same event.
std::string record(const std::string& hhmm) {
    return "!ZEPT1211" + hhmm + "1234113001005";
}

// The frame the monitoring output should send for record(hhmm). The time is split with a colon, so
// "1401" becomes "14:01", followed by the fixed fields and a carriage return. It expects `hhmm` to
// have exactly four characters.
std::string mcdi(const std::string& hhmm) {
    return hhmm.substr(0, 2) + ":" + hhmm.substr(2) + "  12/11  01 1234 18 E130 01 005\r";
}

// Accepted forms are "tcp:PORT", which leaves the address empty, and "tcp:ADDRESS:PORT", where an
// IPv6 address goes in brackets. An uppercase prefix is accepted, and ports run from 0 to 65535.
// Refused are an empty, non-numeric or too-large port, an empty address, a trailing colon, an
// unbracketed IPv6 address, a bracket not followed by a colon, and serial device names.
TEST(TcpLineName, Forms) {
    struct Case {
        const char* name;
        bool ok;
        const char* address;
        int port;
    } cases[] = {
        {"tcp:9733", true, "", 9733},
        {"tcp:127.0.0.1:10001", true, "127.0.0.1", 10001},
        {"TCP:0", true, "", 0},
        {"tcp:[::1]:4001", true, "::1", 4001},
        {"tcp:localhost:65535", true, "localhost", 65535},
        {"tcp:", false, "", 0},
        {"tcp:65536", false, "", 0},
        {"tcp:12a", false, "", 0},
        {"tcp::80", false, "", 0},
        {"tcp:1.2.3.4:", false, "", 0},
        {"tcp:::1:80", false, "", 0},
        {"tcp:[::1]80", false, "", 0},
        {"COM1", false, "", 0},
        {"/dev/ttyS0", false, "", 0},
    };
    for (const auto& c : cases) {
        auto ep = TcpLine::Parse(c.name);
        EXPECT_EQ(ep.has_value(), c.ok) << c.name;
        // Fields are compared only when both the parse and the table say the name is valid, so a
        // wrong has_value() is reported once and an empty optional is never dereferenced.
        if (ep && c.ok) {
            EXPECT_EQ(ep->address, c.address) << c.name;
            EXPECT_EQ(ep->port, c.port) << c.name;
        }
    }
}

class TcpOutputTest : public ::testing::Test {
  protected:
    // Each test runs in a fresh temporary directory that has a Database folder. The saved settings
    // point the output at a loopback port that was free, with a fixed clock so that frame times
    // are predictable.
    void SetUp() override {
        cwd_ = std::make_unique<test::ScopedCwd>(dir_.path());
        fs::create_directory("Database");
        port_ = test::freeListenPort();
        cfg_ = std::make_unique<Configuracao>();
        cfg_->serial.Porta = "tcp:127.0.0.1:" + std::to_string(port_);
        cfg_->serial.Protocolo = 1;
        cfg_->serial.timeouttx = 50;
        // This is the byte the raw sockets in the first test send back as their acknowledgement.
        cfg_->servidor.ACK = 6;
        cfg_->arquivolog.Enabled = false;
        cfg_->salvar();
        clock_.setLocal(2026, 12, 11, 14, 6, 7);
    }
    // The receiver is destroyed first, because it holds references to the configuration and the
    // clock. The working directory is restored before dir_, which is declared first and so
    // destroyed last, removes the folder.
    void TearDown() override {
        rx_.reset();
        sim_.Stop();
        cfg_.reset();
        cwd_.reset();
    }
    // The returned reference belongs to rx_ and stays valid until TearDown or the next
    // startOpen().
    SimReceiver& startOpen() {
        rx_ = std::make_unique<SimReceiver>(*cfg_, nullptr, clock_);
        rx_->OpenPort();
        EXPECT_TRUE(waitUntil([&] { return rx_->PortStateValue() == SimReceiver::Ready; }));
        return *rx_;
    }
    // Connects the simulator as a TCP client to the receiver's port, starts it, and waits until
    // the connection is up.
    void connectSim() {
        sim_.ConnectTcp("127.0.0.1", port_);
        sim_.Start();
        ASSERT_TRUE(waitUntil([&] { return sim_.TcpConnected(); }));
    }

    test::TempDir dir_;
    std::unique_ptr<test::ScopedCwd> cwd_;
    int port_ = 0;
    MonitorSimulator sim_;
    std::unique_ptr<Configuracao> cfg_;
    ManualClock clock_;
    std::unique_ptr<SimReceiver> rx_;
};

TEST_F(TcpOutputTest, FramesHeartbeatsAndAcknowledgementsAsOnTheSerialLine) {
    SimReceiver& rx = startOpen();
    // Without a monitoring program the events wait, and the status says why.
    rx.AddEvent(record("1401"), 1);
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText().find("sem conex") != std::string::npos; }));
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);

    // With kNak the simulator refuses every frame and the receiver sends the same frame again. Two
    // frames received while one event stays pending show that a refusal leads to a resend, not a
    // loss.
    sim_.SetAnswer(MonitorSimulator::kNak);
    connectSim();
    ASSERT_TRUE(sim_.WaitForFrames(2, 10s));  // NAK: the same frame again
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);
    sim_.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    rx.AddEvent(record("1402"), 1);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // DistinctInOrder folds the repeats from the NAK phase, so each event appears once, in the
    // order it was sent.
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()),
              (std::vector<std::string>{mcdi("1401"), mcdi("1402")}));
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");

    // Waiting for idle and clearing the frames first keeps a late event frame from being read as
    // the heartbeat, which is the two bytes "@\r".
    ASSERT_TRUE(waitUntil([&] { return rx.Idle(); }));
    sim_.ClearFrames();
    ASSERT_TRUE(rx.RequestHeartbeat());
    ASSERT_TRUE(sim_.WaitForFrames(1, 10s));
    EXPECT_EQ(sim_.Frames()[0].bytes, "@\r");

    // A newer connection replaces the older one, which is ended at once.
    sim_.ClosePty();
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText().find("sem conex") != std::string::npos; }));
    // A raw socket plays the monitoring program. It reads the frame itself and acknowledges it
    // with the ACK byte set in SetUp.
    int older = test::connectTo(port_);
    ASSERT_GE(older, 0);
    rx.AddEvent(record("1403"), 1);
    char buf[64];
    ssize_t n = ::recv(older, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), mcdi("1403"));
    ASSERT_EQ(::send(older, "\x06", 1, 0), 1);
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    // When a second connection arrives, the receiver closes the older one. The next frame then
    // goes only to the newest.
    int newest = test::connectTo(port_);
    ASSERT_GE(newest, 0);
    EXPECT_TRUE(test::closedByPeer(older));
    rx.AddEvent(record("1404"), 1);
    n = ::recv(newest, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), mcdi("1404"));
    ::close(older);
    ::close(newest);
}

TEST_F(TcpOutputTest, ConnectionDroppedMidFrameLosesNoEvent) {
    SimReceiver& rx = startOpen();
    int fd = test::connectTo(port_);
    ASSERT_GE(fd, 0);
    // All three events are queued while a connection is present, so sending starts at once.
    for (int i = 0; i < 3; ++i) rx.AddEvent(record("140" + std::to_string(i)), 1);
    // The monitoring program takes part of the first frame and goes away without a word.
    char part[5];
    // MSG_WAITALL takes exactly the first five bytes of the first frame, leaving that frame half
    // delivered.
    ASSERT_EQ(::recv(fd, part, sizeof part, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(part, 5), mcdi("1400").substr(0, 5));
    // With SO_LINGER on and a zero timeout, close() resets the connection instead of closing it
    // normally. The receiver therefore sees an abrupt drop in the middle of a frame.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
    ASSERT_TRUE(waitUntil([&] { return rx.StatusText().find("sem conex") != std::string::npos; }));
    rx.AddEvent(record("1403"), 1);
    // The three earlier events and the new one all stay pending: the partly written frame does not
    // count as delivered.
    EXPECT_EQ(rx.Buffer().PendingCount(), 4u);

    connectSim();
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()),
              (std::vector<std::string>{mcdi("1400"), mcdi("1401"), mcdi("1402"), mcdi("1403")}));
    EXPECT_EQ(rx.StatusText(), "Serial pronta e ativada.");
}

TEST_F(TcpOutputTest, MalformedOrBusyPortIsReportedAndEventsWait) {
    // The test binds and listens on the port itself before the receiver opens it. The receiver's
    // bind then fails, and the status quotes the port name and the system's reason.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    rx_ = std::make_unique<SimReceiver>(*cfg_, nullptr, clock_);
    SimReceiver& rx = *rx_;
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] { return rx.PortStateValue() == SimReceiver::OpenFailed; }));
    EXPECT_EQ(rx.StatusText(), "Erro ao abrir porta serial. (tcp:127.0.0.1:" +
                                   std::to_string(port_) + ": Address already in use)");
    // An event added while the port could not be opened is kept pending rather than dropped.
    rx.AddEvent(record("1401"), 1);
    EXPECT_EQ(rx.Buffer().PendingCount(), 1u);

    // A name with no port is refused by the parser, and the status shows the expected form.
    cfg_->serial.Porta = "tcp:127.0.0.1";
    cfg_->salvar();
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] {
        return rx.StatusText().find("tcp:127.0.0.1: use tcp:PORTA") != std::string::npos;
    })) << rx.StatusText();

    ::close(holder);
    // Once the port is released and the name restored, reopening reaches Ready. The event held
    // since the failure is then delivered exactly once.
    cfg_->serial.Porta = "tcp:127.0.0.1:" + std::to_string(port_);
    cfg_->salvar();
    rx.OpenPort();
    ASSERT_TRUE(waitUntil([&] { return rx.PortStateValue() == SimReceiver::Ready; }));
    connectSim();
    ASSERT_TRUE(waitUntil([&] { return rx.Buffer().PendingCount() == 0; }));
    EXPECT_EQ(MonitorSimulator::DistinctInOrder(sim_.Frames()),
              std::vector<std::string>{mcdi("1401")});
}

}  // namespace
}  // namespace korvex
