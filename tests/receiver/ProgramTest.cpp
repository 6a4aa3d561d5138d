// The korvex program end to end: real processes, simulated modules on loopback, the monitoring
// software on a pty.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "receiver/config/Configuracao.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using monsim::MonitorSimulator;

// Waits on real processes: a loaded machine or a sanitizer build starts them slowly.
constexpr auto kSlow = test::kProcessWait;

// The "hh:mm  MM/DD  " prefix of frames stamped now.
std::string stampNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d  %02d/%02d  ", tm.tm_hour, tm.tm_min, tm.tm_mon + 1,
                  tm.tm_mday);
    return b;
}

// The i-th generated alarm of module 0001.
std::string alarm(int i) {
    char b[64];
    std::snprintf(b, sizeof b, "%02d:%02d  %02d/%02d  01 0001 18 E130 %02d %03d[CR]", i, i, i + 1,
                  i + 1, i + 1, i);
    return b;
}

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class ProgramTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"0001", 0, "1234"}, {"0002", 0, "0000"}};
        s.monitor = test::TestReceiver::Monitor::Pty;
        return s;
    }
    // Frames received, readable. A frame sent again right after itself (its acknowledgement
    // came too late on a loaded machine) counts once: delivery is at least once.
    std::vector<std::string> frames() {
        std::vector<std::string> r;
        for (const auto& f : mon.Frames()) {
            std::string p = MonitorSimulator::Printable(f.bytes);
            if (r.empty() || r.back() != p) r.push_back(std::move(p));
        }
        return r;
    }
    static std::string joined(const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += x + "\n";
        return s;
    }
    // Whether a frame is a receiver event stamped between `from` and now with this tail.
    static bool isNow(const std::string& frame, const std::string& from, const std::string& tail) {
        std::string head = frame.substr(0, 14);
        return (head == from || head == stampNow()) && frame.substr(14) == tail;
    }
    modsim::RunConfig module(int id, int password) {
        modsim::RunConfig rc;
        rc.port = port;
        rc.firstModule = id;
        rc.module.password = password;
        return rc;
    }

    test::TestReceiver receiver{setup()};
    const test::TempDir& dir = receiver.folder();
    MonitorSimulator& mon = receiver.monitor();
    const int port = receiver.modulePort;
};

TEST_F(ProgramTest, AlarmReachesTheMonitoringSoftware) {
    const std::string from = stampNow();
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(mon.WaitForFrames(1, kSlow));
    EXPECT_TRUE(isNow(frames()[0], from, "01 0000 18 EAA0 00 000[CR]")) << frames()[0];

    {
        modsim::ModSim m(module(1, 1234));
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, kSlow)) << rx.stderrText();
        m.sendEvent(0);
        ASSERT_TRUE(test::waitUntil([&] { return frames().size() >= 3; }, kSlow));
        m.stop();
    }
    auto f = frames();
    EXPECT_TRUE(isNow(f[1], from, "01 0001 18 RAA6 00 000[CR]")) << joined(f);
    EXPECT_EQ(f[2], alarm(0)) << joined(f);

    // A refused login: its event and its message-log line.
    {
        modsim::ModSim m(module(1, 9999));
        m.start();
        ASSERT_TRUE(m.waitFor([](const modsim::RunStats& s) { return s.refusals >= 1; }, kSlow));
        m.stop();
    }
    ASSERT_TRUE(test::waitUntil(
        [&] {
            for (const auto& x : frames())
                if (isNow(x, from, "01 0001 18 EAA5 00 000[CR]")) return true;
            return false;
        },
        kSlow));
    ASSERT_TRUE(rx.waitForLog("Falha ao autenticar. ID_ZEPT:0001 IP:127.0.0.1"));

    // A module whose password is 0000 gets a new one, stored in the table, and logs in with it.
    int issued = -1;
    {
        modsim::ModSim m(module(2, 0));
        m.start();
        ASSERT_TRUE(m.waitFor([](const modsim::RunStats& s) { return s.logins >= 1; }, kSlow));
        issued = m.moduleStats(0).lastNewPassword;
        m.stop();
    }
    ASSERT_GT(issued, 0);
    char want[8];
    std::snprintf(want, sizeof want, "%04d", issued);
    EXPECT_NE(test::readFile(dir.path() / "Database/modulos.xml")
                  .find(std::string("<PASSWORD>") + want + "</PASSWORD>"),
              std::string::npos);
    {
        modsim::ModSim m(module(2, issued));
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, kSlow));
        EXPECT_EQ(m.stats().refusals, 0);
        m.stop();
    }
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

TEST_F(ProgramTest, PendingEventsSurviveKillAndStop) {
    mon.SetAnswer(MonitorSimulator::kNone);  // the monitoring software is not answering
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(
        test::waitUntil([&] { return count(rx.stderrText(), "Servidor Ativado.") == 1; }, kSlow));
    {
        modsim::ModSim m(module(1, 1234));
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, kSlow)) << rx.stderrText();
        for (int i = 0; i < 5; ++i) {
            m.sendEvent(0);
            ASSERT_TRUE(m.waitFor([i](const modsim::RunStats& s) { return s.eventsAcked == i + 1; },
                                  kSlow));
        }
        rx.kill9();  // with every event acknowledged and none delivered
        m.stop();
    }

    mon.ClearFrames();
    mon.SetAnswer(MonitorSimulator::kAck);
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(test::waitUntil([&] { return frames().size() >= 8; }, kSlow));
    EXPECT_EQ(rx.stop(), 0)
        << rx.stderrText();  // the stop event waits for the next start at the latest
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(test::waitUntil([&] { return frames().size() >= 10; }, kSlow));
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();

    auto f = frames();
    std::vector<std::string> tails;
    for (const auto& x : f) tails.push_back(x.substr(14));
    std::vector<std::string> want = {"01 0000 18 EAA0 00 000[CR]", "01 0001 18 RAA6 00 000[CR]"};
    for (int i = 0; i < 5; ++i) want.push_back(alarm(i).substr(14));
    want.push_back("01 0000 18 EAA0 00 000[CR]");  // second start
    want.push_back("01 0000 18 EAA1 00 000[CR]");  // its stop
    want.push_back("01 0000 18 EAA0 00 000[CR]");  // third start
    ASSERT_GE(tails.size(), want.size());
    tails.resize(want.size());
    EXPECT_EQ(tails, want) << joined(f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f[2 + i], alarm(i));
}

// [seguranca] of the settings reaches the engine at start: logins in clear mode are refused,
// enciphered ones accepted, and a third connection from one address is closed at once.
TEST_F(ProgramTest, ModulePortProtectionsFromTheSettings) {
    ASSERT_TRUE(test::addSettingSection(dir.path() / "Configuracao.ini", "seguranca",
                                        {"MaxPorEndereco=2", "RecusarModoAberto=true"}));
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.waitForLog("Servidor Ativado."));

    modsim::RunConfig clear = module(2, 1234);
    clear.module.cipher = 0;
    modsim::ModSim refused(clear);
    refused.start();
    ASSERT_TRUE(refused.waitFor(
        [](const modsim::RunStats& s) { return s.refusals == 1 && s.closed == 1; }, kSlow));
    EXPECT_EQ(refused.stats().logins, 0);

    modsim::RunConfig enciphered = module(1, 1234);
    enciphered.module.cipher = 2;
    modsim::ModSim accepted(enciphered);
    accepted.start();
    ASSERT_TRUE(accepted.waitLoggedIn(1, kSlow)) << rx.stderrText();

    // The module on line and one more connection fill the two places of 127.0.0.1.
    const int second = test::connectTo(port);
    ASSERT_GE(second, 0);
    char greeting;
    ASSERT_EQ(::recv(second, &greeting, 1, 0), 1);  // placed and greeted
    const int third = test::connectTo(port);
    ASSERT_GE(third, 0);
    EXPECT_TRUE(test::closedByPeer(third));
    ::close(third);
    ::close(second);
    accepted.stop();
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

TEST_F(ProgramTest, BadInputIsReportedWithoutACrash) {
    // Garbage values fall back to their defaults.
    std::string ini = test::readFile(dir.path() / "Configuracao.ini");
    for (const char* key : {"TempHeartBeat=100000", "Max_Connections=0", "timeouttx=500"}) {
        auto pos = ini.find(key);
        ASSERT_NE(pos, std::string::npos) << key;
        ini.insert(pos + std::string(key).find('=') + 1, "x\x01garbage");
    }
    ini += "\n[nonsense\n===\n";
    test::writeFile(dir.path() / "Configuracao.ini", ini);

    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(mon.WaitForFrames(1, kSlow));
    ASSERT_TRUE(rx.waitForLog("Servidor Ativado."));

    // A second receiver on the same folder says so and ends.
    test::ReceiverProcess second(dir.path());
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_NE(rx.stderrText().find("already running in this folder"), std::string::npos);
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();

    // A stale lock of a killed receiver does not block the next start.
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(
        test::waitUntil([&] { return count(rx.stderrText(), "Servidor Ativado.") == 2; }, kSlow));
    rx.kill9();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(
        test::waitUntil([&] { return count(rx.stderrText(), "Servidor Ativado.") == 3; }, kSlow));
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

TEST(ProgramAlone, MissingEngineEndsWithItsReason) {
    test::TempDir bin;
    fs::copy_file(std::string(KORVEX_BIN_DIR) + "/korvex", bin.path() / "korvex");
    test::TempDir work;
    test::ChildProcess::Options o;
    o.argv = {(bin.path() / "korvex").string(), "--headless", "--dir", work.str()};
    o.stderrFile = work.path() / "err";
    test::ChildProcess korvex(o);
    ASSERT_TRUE(korvex.start());
    EXPECT_EQ(korvex.wait(), 1);
    std::string err = test::readFile(work.path() / "err");
    // The message keeps its caption first, then the loader's reason, the file and the folder.
    EXPECT_NE(err.find("GetLastError: "), std::string::npos) << err;
    EXPECT_NE(err.find("(arquivo libKorvexDll.so procurado na pasta " + bin.str() +
                       ", a do programa)"),
              std::string::npos)
        << err;
    // The settings file was written from the template before the engine was loaded.
    EXPECT_TRUE(fs::exists(work.path() / "Configuracao.ini"));
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST(ProgramAlone, DatabaseThatIsNotAFolderIsReported) {
    test::TempDir work;
    test::writeFile(work.path() / "Database", "");
    test::editSettings(work.path(), [](Configuracao& c) {
        c.servidor.Porta.set(std::to_string(test::freeListenPort()));
        c.sincronismo.Porta.set(std::to_string(test::freeListenPort()));
    });
    test::ReceiverProcess rx(work.path());
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.waitForLog("Pasta Database inacess\xC3\xADvel (n\xC3\xA3o \xC3\xA9 uma pasta)"))
        << rx.stderrText();
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

}  // namespace
}  // namespace korvex
