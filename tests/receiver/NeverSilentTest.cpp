// Failures an operator must act on, each said where the operator looks: the message log on
// standard error (with its priority for the journal), the status, the metrics, the monitoring
// line. The korvex program as a real process on a folder of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "receiver/config/Configuracao.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverFixture.h"
#include "tests/support/ReceiverProcess.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;

// A TCP port on loopback held by another program; closed with the object.
class HeldPort {
  public:
    explicit HeldPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
    }
    ~HeldPort() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

class NeverSilentTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"0001", 0, "1234"}, {"0002", 0, "1234"}};
        s.monitor = test::TestReceiver::Monitor::Tcp;
        return s;
    }
    void TearDown() override { ::unsetenv("JOURNAL_STREAM"); }

    bool sawLine(const test::ReceiverProcess& rx, const std::string& text) {
        return test::waitUntil([&] { return rx.stderrText().find(text) != std::string::npos; });
    }

    test::TestReceiver receiver{setup()};
    const test::TempDir& dir = receiver.folder();
    const int port = receiver.modulePort;
};

// Under the service manager standard error is the journal's stream: every line carries its
// priority (journalctl -p err finds the errors) and no time stamp of its own.
TEST_F(NeverSilentTest, UnderTheJournalLinesCarryTheirPriority) {
    const fs::path log = dir.path() / "stderr.log";
    test::writeFile(log, "");
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    ::setenv("JOURNAL_STREAM",
             (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
    HeldPort modulePort(port);
    ASSERT_TRUE(modulePort.ok());

    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    EXPECT_TRUE(sawLine(rx, "<3>Servidor Parado: porta " + std::to_string(port) + ": "))
        << rx.stderrText();
    EXPECT_TRUE(sawLine(rx, "<6>KORVEX - Receiver Vers\xC3\xA3o 4.22\n")) << rx.stderrText();
    EXPECT_EQ(rx.stop(), 0);
    // Every line begins with its priority.
    std::string text = rx.stderrText();
    for (std::size_t at = 0; at < text.size();) {
        EXPECT_EQ(text[at], '<') << text.substr(at, text.find('\n', at) - at);
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
}

}  // namespace
}  // namespace korvex
