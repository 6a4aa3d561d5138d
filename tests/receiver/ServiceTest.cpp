// The korvex program as a service: sd_notify to a stand-in service manager, the metrics
// endpoint scraped during an end-to-end run, and the monitoring output on a TCP port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "receiver/config/Configuracao.h"
#include "tests/support/Loopback.h"
#include "tests/support/Metrics.h"
#include "tests/support/ReceiverProcess.h"
#include "tools/modsim/LoginFlood.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using monsim::MonitorSimulator;

// The service manager's notification socket, collecting every message.
class NotifySocket {
  public:
    explicit NotifySocket(const fs::path& path) : path_(path.string()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{0, 100000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] {
            char buf[4096];
            while (!stop_) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) continue;
                std::lock_guard lk(mu_);
                messages_.emplace_back(buf, static_cast<std::size_t>(n));
            }
        });
    }
    ~NotifySocket() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // Whether some message holds this text.
    bool saw(const std::string& text) const {
        std::lock_guard lk(mu_);
        for (const auto& m : messages_)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::lock_guard lk(mu_);
        std::string r;
        for (const auto& m : messages_) r += m + "\n--\n";
        return r;
    }

  private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> messages_;
    std::thread thread_;
};

class ServiceTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"0001", 0, "1234"}, {"0002", 0, "1234"}};
        s.monitor = test::TestReceiver::Monitor::Tcp;
        s.metrics = true;
        return s;
    }
    void TearDown() override {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
    }
    std::string scrape() { return test::scrapeMetrics(metricsPort); }

    test::TestReceiver receiver{setup()};
    const test::TempDir& dir = receiver.folder();
    const int port = receiver.modulePort, monPort = receiver.monitorPort,
              metricsPort = receiver.metricsPort;
};

TEST_F(ServiceTest, AlarmOverTcpWithNotificationsAndMetrics) {
    NotifySocket notify(dir.path() / "notify.sock");
    ASSERT_TRUE(notify.ok());
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    ::setenv("WATCHDOG_USEC", "3000000", 1);
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(test::waitUntil([&] { return notify.saw("READY=1"); })) << rx.stderrText();
    ASSERT_TRUE(test::waitUntil([&] { return notify.saw("WATCHDOG=1"); }));
    // Nobody takes the frames yet: the status says so.
    ASSERT_TRUE(test::waitUntil([&] { return notify.saw("automação TCP sem conexão"); }))
        << notify.all();

    receiver.attachMonitor();  // tries again until the receiver listens
    MonitorSimulator& mon = receiver.monitor();
    ASSERT_TRUE(mon.WaitForFrames(1, 20s)) << rx.stderrText();  // the start event
    {
        modsim::RunConfig rc;
        rc.port = port;
        rc.firstModule = 1;
        rc.module.password = 1234;
        modsim::ModSim m(rc);
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, 15s)) << rx.stderrText();
        m.sendEvent(0);
        ASSERT_TRUE(m.waitFor([](const modsim::RunStats& s) { return s.eventsAcked == 1; }, 15s));
        ASSERT_TRUE(mon.WaitForFrames(3, 20s));
        std::string seen;
        for (const auto& fr : mon.Frames()) seen += MonitorSimulator::Printable(fr.bytes) + "\n";
        EXPECT_EQ(MonitorSimulator::Printable(mon.Frames()[2].bytes),
                  "00:00  01/01  01 0001 18 E130 01 000[CR]")
            << seen;

        std::string text;
        ASSERT_TRUE(test::waitUntil([&] {
            text = scrape();
            return test::metricSample(text, "korvex_events_delivered_total") >= 3 &&
                   test::metricSample(text, "korvex_modules_online") == 1;
        })) << text;
        EXPECT_EQ(test::metricSample(text, "korvex_modules_registered"), 2);
        EXPECT_EQ(test::metricSample(text, "korvex_logins_total"), 1);
        EXPECT_EQ(test::metricSample(text, "korvex_logins_refused_total"), 0);
        EXPECT_EQ(test::metricSample(text, "korvex_module_events_total"), 1);
        EXPECT_EQ(test::metricSample(text, "korvex_events_acknowledged_total"), 1);
        EXPECT_EQ(test::metricSample(text, "korvex_events_pending"), 0);
        EXPECT_EQ(test::metricSample(text, "korvex_monitoring_line_up"), 1);
        EXPECT_EQ(test::metricSample(text, "korvex_engine_listening"), 1);
        EXPECT_GE(test::metricSample(text, "korvex_engine_passes_with_events_total"), 1);
        EXPECT_NE(text.find("# TYPE korvex_ack_failures_total counter"), std::string::npos);
        ASSERT_TRUE(test::waitUntil([&] { return notify.saw("On line: 1/2 módulos"); }))
            << notify.all();
        m.stop();
    }
    httplib::Client cli("127.0.0.1", metricsPort);
    auto missing = cli.Get("/other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
    EXPECT_TRUE(notify.saw("STOPPING=1"));
}

// A flood of wrong logins, for registered and unknown identifiers, neither floods the monitoring
// software with refused-login events nor holds up an alarm of a module on line.
TEST_F(ServiceTest, AlarmDuringAFloodOfWrongLogins) {
    test::writeFile(
        dir.path() / "Database/modulos.xml",
        test::moduleTable(
            {{"0001", 0, "1234"}, {"0002", 0, "1234"}, {"0003", 0, "1234"}, {"0004", 0, "1234"}}));
    const std::vector<int> registered = {0x0002, 0x0003, 0x0004};
    const std::vector<int> unknown = {0x00A0, 0x00A1, 0x00A2};
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    receiver.attachMonitor();  // tries again until the receiver listens
    MonitorSimulator& mon = receiver.monitor();
    ASSERT_TRUE(mon.WaitForFrames(1, 20s)) << rx.stderrText();  // the start event

    modsim::RunConfig rc;
    rc.port = port;
    rc.firstModule = 1;
    rc.module.password = 1234;
    modsim::ModSim module(rc);
    module.start();
    ASSERT_TRUE(module.waitLoggedIn(1, 15s)) << rx.stderrText();
    ASSERT_TRUE(mon.WaitForFrames(2, 20s));  // its on-line event

    std::vector<int> ids = registered;
    ids.insert(ids.end(), unknown.begin(), unknown.end());
    // Once the address waits, each refusal is held until the next second: enough guessers for
    // hundreds of them in a few seconds.
    modsim::LoginFlood flood("127.0.0.1", port, ids, 64);
    const auto floodStart = std::chrono::steady_clock::now();
    flood.start();
    // The flood is in full swing: the receiver has had hundreds of refusal reports.
    std::string text;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            text = scrape();
            // The receiver counts a refusal when it decides it; the flood when its answer
            // comes, up to a second later.
            return test::metricSample(text, "korvex_logins_refused_total") >= 300 &&
                   flood.refusals() >= 300;
        },
        60s))
        << text << flood.refusals();

    auto alarmFrames = [&] {
        int n = 0;
        for (const auto& f : mon.Frames())
            n += MonitorSimulator::Printable(f.bytes).find(" 0001 18 E130 ") != std::string::npos;
        return n;
    };
    module.sendEvent(0);
    ASSERT_TRUE(test::waitUntil([&] { return alarmFrames() == 1; }, 20s)) << rx.stderrText();
    // ... while the flood still runs.
    const long refusedByThen = flood.refusals();
    EXPECT_TRUE(test::waitUntil([&] { return flood.refusals() > refusedByThen; }));
    EXPECT_TRUE(module.waitFor([](const modsim::RunStats& s) { return s.eventsAcked == 1; }, 15s));
    flood.stop();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::steady_clock::now() - floodStart)
                             .count();
    module.stop();

    // Refusals bounded: one reported at most every 20 s over all identifiers (event and
    // message-log line), none for the unknown ones; the rest wait for the minute's summary.
    std::map<std::string, int> refusalEvents;
    int total = 0;
    std::string seen;
    for (const auto& f : mon.Frames()) {
        const std::string p = MonitorSimulator::Printable(f.bytes);
        seen += p + "\n";
        if (p.find(" 18 EAA5 ") != std::string::npos) {
            ++refusalEvents[p.substr(17, 4)];
            ++total;
        }
    }
    const int bound = 1 + static_cast<int>(seconds / 20);
    EXPECT_GE(flood.refusals(), 300);
    EXPECT_GE(total, 1) << seen;
    EXPECT_LE(total, bound) << seen;
    for (const auto& [account, n] : refusalEvents) {
        const int id = static_cast<int>(std::strtol(account.c_str(), nullptr, 16));
        EXPECT_NE(std::find(registered.begin(), registered.end(), id), registered.end())
            << account << "\n"
            << seen;
    }
    std::string log = rx.stderrText();
    int lines = 0;
    for (auto p = log.find("Falha ao autenticar. ID_ZEPT:"); p != std::string::npos;
         p = log.find("Falha ao autenticar. ID_ZEPT:", p + 1))
        ++lines;
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, bound);
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

// Connections to the metrics port that send nothing do not hold a scrape up: it is answered
// while they are all still open.
TEST_F(ServiceTest, ScrapeAnsweredBesideSilentConnections) {
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(test::waitUntil([&] { return !scrape().empty(); }, 60s)) << rx.stderrText();
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(test::connectTo(metricsPort));
    for (int fd : silent) ASSERT_GE(fd, 0);
    EXPECT_FALSE(scrape().empty());
    for (int fd : silent) {
        char b;
        EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK), -1) << "closed before the scrape";
        ::close(fd);
    }
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

TEST_F(ServiceTest, PortsInUseAreReportedAndTheReceiverRuns) {
    // Both the metrics port and the monitoring TCP port are taken by another program.
    auto hold = [](int p) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(p));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::listen(fd, 1);
        return fd;
    };
    int m = hold(metricsPort), t = hold(monPort);
    test::ReceiverProcess& rx = receiver.process();
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(test::waitUntil([&] {
        std::string e = rx.stderrText();
        return e.find("Métricas desativadas: 127.0.0.1:" + std::to_string(metricsPort) +
                      ": Address already in use") != std::string::npos &&
               e.find("Erro ao abrir porta serial. (tcp:127.0.0.1:" + std::to_string(monPort) +
                      ": Address already in use)") != std::string::npos &&
               e.find("Servidor Ativado.") != std::string::npos;
    })) << rx.stderrText();
    // Modules are still served.
    modsim::RunConfig rc;
    rc.port = port;
    rc.firstModule = 1;
    rc.module.password = 1234;
    modsim::ModSim mod(rc);
    mod.start();
    EXPECT_TRUE(mod.waitLoggedIn(1, 15s));
    mod.stop();
    ::close(m);
    ::close(t);
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

}  // namespace
}  // namespace korvex
