// Attacks on a running korvex from loopback addresses (127.0.0.x), each bounded in count and
// time. Every test checks what the protection is for AND that a real module beside the attack
// still gets through.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/crypto/TRijndael.h"
#include "common/sync/SyncCodec.h"
#include "common/util/RefusalCount.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tools/modsim/LoginFlood.h"
#include "tools/modsim/ModSim.h"
#include "tools/modsim/SimModule.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
constexpr auto kSlow = test::kProcessWait;
constexpr int kModule = 0x1A2B;
constexpr int kPassword = 1234;

// The real module (kModule with its password) connecting to `port` from `source` (the system's
// choice of address when empty).
modsim::RunConfig realModule(int port, const std::string& source = "") {
    modsim::RunConfig rc;
    rc.port = port;
    rc.firstModule = kModule;
    rc.module.password = kPassword;
    if (!source.empty()) rc.sourceAddresses = {source};
    return rc;
}

// A blocking socket from `source` connected to 127.0.0.1:port with a 10 s receive time-out; -1
// when it cannot connect.
int connectFrom(const std::string& source, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval tv{10, 0};
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Starts the receiver and waits until its sync port answers.
::testing::AssertionResult startWithSyncPort(test::TestReceiver& receiver) {
    if (!receiver.start()) return ::testing::AssertionFailure() << "korvex did not start";
    if (!receiver.waitForLog("Servidor Ativado."))
        return ::testing::AssertionFailure() << receiver.stderrText();
    const bool answers = test::waitUntil([&] {
        const int fd = test::connectTo(receiver.syncPort);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    });
    if (!answers) return ::testing::AssertionFailure() << "the sync port does not answer";
    return ::testing::AssertionSuccess();
}

// One login on the sync port from `source`: the answer's result (sync::kAccepted or
// sync::kRefused), -1 when none came. A refused connection must then be closed by the receiver.
int syncLogin(int port, const std::string& source, std::string_view password) {
    const int fd = connectFrom(source, port);
    if (fd < 0) return -1;
    crypto::TRijndael cipher(crypto::chaves().sincronismo.data());
    const sync::Bytes login = sync::seal(cipher, sync::loginMessage(password));
    int result = -1;
    if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(login.size())) {
        sync::Collector collector;
        sync::Bytes in;
        std::uint8_t buf[512];
        while (result < 0) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            in.insert(in.end(), buf, buf + r);
            for (;;) {
                std::size_t used = 0;
                const auto res = collector.collect(cipher, in, used);
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
                if (res != sync::Collector::Result::Complete) break;
                if (sync::codeOf(collector.message()) == (sync::code::Login | sync::code::Answer))
                    result = sync::resultOf(collector.message());
            }
        }
    }
    if (result == sync::kRefused && !test::closedByPeer(fd)) result = -2;  // left open
    ::close(fd);
    return result;
}

class HostileTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"1A2B", 0, "1234"}};
        return s;
    }
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    }
    // One login of a module from `source`; whether it was accepted (false: refused or no
    // answer in time).
    bool login(const std::string& source, int password, int module = kModule) {
        modsim::RunConfig rc = realModule(receiver.modulePort, source);
        rc.firstModule = module;
        rc.module.password = password;
        modsim::ModSim m(rc);
        m.start();
        const bool answered = m.waitFor(
            [](const modsim::RunStats& s) { return s.logins > 0 || s.refusals > 0; }, kSlow);
        const modsim::RunStats s = m.stats();
        m.stop();
        return answered && s.logins > 0 && s.refusals == 0;
    }
    // A flood of wrong logins for the identifiers, one thread per source address.
    std::unique_ptr<modsim::LoginFlood> flood(std::vector<int> ids,
                                              std::vector<std::string> sources) {
        auto f = std::make_unique<modsim::LoginFlood>(
            "127.0.0.1", receiver.modulePort, std::move(ids), static_cast<int>(sources.size()));
        f->setSources(std::move(sources));
        return f;
    }

    test::TestReceiver receiver{setup()};
};

// Wrong passwords for a module from other addresses never keep the module, logging in from
// its own address, out; the guessing addresses wait, and the module's logins do not free them.
TEST_F(HostileTest, GuessingFromOtherAddressesNeverLocksTheModuleOut) {
    // Many addresses: each has its few free tries checked, and together they make the module's
    // count wait its longest at once.
    std::vector<std::string> sources{"127.0.0.3"};
    for (int i = 10; i < 50; ++i) sources.push_back("127.0.0." + std::to_string(i));
    auto f = flood({kModule}, sources);
    f->start();
    // Enough refusals for every count to wait (the free ones are a few per count).
    ASSERT_TRUE(test::waitUntil([&] { return f->refusals() >= 200; }, kSlow));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(login("127.0.0.2", kPassword)) << "login " << i << " during the attack";
    f->stop();
    // Right after the attack and after the module's own logins, a guessing address is still
    // refused unseen, even with the right password; that refusal comes no sooner than the
    // next second of the clock, so a guesser waiting for its answers gets one a second.
    {
        const int fd = connectFrom("127.0.0.3", receiver.modulePort);
        ASSERT_GE(fd, 0);
        modsim::SimConfig config;
        config.module = kModule;
        config.password = kPassword;
        config.cipher = 0;
        modsim::SimModule guesser(config);
        // The precise clock, as the receiver's (time() may lag a few milliseconds behind it).
        auto second = [] {
            return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        };
        auto lastSent = second();
        modsim::Bytes out;
        std::uint8_t buf[512];
        while (guesser.stats().refusals == 0 && !guesser.loggedIn()) {
            if (!out.empty()) {
                lastSent = second();
                ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(out.size()));
                out.clear();
            }
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(r, 0);
            guesser.onData(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)), out);
        }
        EXPECT_EQ(guesser.stats().refusals, 1);
        EXPECT_GT(second(), lastSent) << "refused in the second its password came";
        ::close(fd);
    }
    EXPECT_TRUE(login("127.0.0.2", kPassword));
    // An address that never failed for the module is checked at once.
    EXPECT_TRUE(login("127.0.0.9", kPassword));
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// A guesser refused unseen waits for its answer until the next second, its connection held
// meanwhile: at the connection limit such connections are the first to make room (without
// their answer), so many of them at once do not keep a real module out.
TEST(HostileHeld, HeldRefusalsAtTheConnectionLimitMakeRoomForTheModule) {
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    setup.settings = [](Configuracao& c) { c.servidor.Max_Connections.store(16); };
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    // Three times as many guessers as places, each waiting for its held refusal.
    modsim::LoginFlood flood("127.0.0.1", receiver.modulePort, {kModule}, 48);
    flood.setSources({"127.0.0.3"});
    flood.start();
    // The guessing address waits (its refusals are held) and the places are taken: the
    // flood's connections find none free again and again.
    ASSERT_TRUE(test::waitUntil(
        [&] { return flood.refusals() > RefusalCount::kFree && flood.failures() >= 100; }, kSlow))
        << flood.refusals() << " " << flood.failures();
    for (int i = 0; i < 5; ++i) {
        modsim::ModSim m(realModule(receiver.modulePort, "127.0.0.2"));
        m.start();
        EXPECT_TRUE(m.waitFor(
            [](const modsim::RunStats& s) { return s.logins > 0 || s.closed > 0; }, kSlow))
            << "login " << i;
        EXPECT_EQ(m.stats().logins, 1) << "login " << i << ": greeted " << m.stats().greetings
                                       << ", closed by the receiver " << m.stats().closed;
        m.stop();
    }
    flood.stop();
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Wrong logins cycling many registered identifiers from several addresses: the monitoring line
// gets at most one refused-login event per 20 s, then one summary event naming the count; the
// message log names the addresses that failed and, once a minute, the unregistered identifiers
// tried; a real alarm sent during the flood reaches the line.
TEST(HostileFlood, RefusedLoginEventsAreBoundedAndTheRealAlarmGoesThrough) {
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    std::vector<int> ids;
    for (int i = 0; i < 50; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", 0x1000 + i);
        setup.rows.push_back({id, 0, "1234"});
        ids.push_back(0x1000 + i);
    }
    for (int i = 0; i < 20; ++i) ids.push_back(0xE000 + i);  // not registered
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    auto refusalFrames = [&] {
        std::vector<std::string> r;
        for (const auto& f : receiver.monitor().Frames()) {
            std::string p = monsim::MonitorSimulator::Printable(f.bytes);
            if (p.find(" 18 EAA5 ") != std::string::npos) r.push_back(p);
        }
        return r;
    };
    const auto start = std::chrono::steady_clock::now();

    modsim::LoginFlood flood("127.0.0.1", receiver.modulePort, ids, 5);
    flood.setSources({"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"});
    flood.start();
    ASSERT_TRUE(test::waitUntil([&] { return flood.refusals() >= 300; }, kSlow));
    {
        modsim::RunConfig rc;
        rc.port = receiver.modulePort;
        rc.firstModule = kModule;
        rc.module.password = kPassword;
        rc.sourceAddresses = {"127.0.0.2"};
        modsim::ModSim real(rc);
        real.start();
        ASSERT_TRUE(real.waitLoggedIn(1, kSlow));
        real.sendEvent(0);
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const auto& f : receiver.monitor().Frames())
                    if (monsim::MonitorSimulator::Printable(f.bytes).find(" 1A2B ") !=
                        std::string::npos)
                        return true;
                return false;
            },
            kSlow));
        real.stop();
    }
    flood.stop();
    const auto flooded = std::chrono::steady_clock::now() - start;

    // The summary, a minute after the first refusal withheld.
    ASSERT_TRUE(receiver.waitForLog("recusas no ultimo minuto. ID_ZEPT:", 1, 120s))
        << receiver.stderrText();
    ASSERT_TRUE(receiver.waitForLog("Modulos nao cadastrados tentaram conectar: ", 1, 120s));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            auto r = refusalFrames();
            return !r.empty() && r.back().substr(r.back().size() - 7) != " 000[CR]";
        },
        kSlow))
        << "the summary event names the count";
    const auto frames = refusalFrames();
    const long periods =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count() /
        20;
    EXPECT_LE(static_cast<long>(frames.size()), periods + 2)
        << "one event per 20 s and the summary; flooded "
        << std::chrono::duration_cast<std::chrono::seconds>(flooded).count() << " s";
    const std::string log = receiver.stderrText();
    EXPECT_EQ(log.find("IP:127.0.0.2"), std::string::npos) << "the real module never named";
    EXPECT_NE(log.find("Falha ao autenticar. ID_ZEPT:"), std::string::npos);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Wrong sync passwords from one address: after a few, that address is refused unseen (even
// with the right password) and each refused connection is closed; a peer from another address
// logs in at once.
TEST(HostileSync, WrongPasswordsBackOffPerAddress) {
    test::TestReceiver::Setup setup;
    setup.protectionPassword = "segredo9";
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(startWithSyncPort(receiver));
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(syncLogin(receiver.syncPort, "127.0.0.3", "errada" + std::to_string(i)),
                  sync::kRefused);
    EXPECT_EQ(syncLogin(receiver.syncPort, "127.0.0.3", "segredo9"), sync::kRefused)
        << "the guessing address waits";
    EXPECT_EQ(syncLogin(receiver.syncPort, "127.0.0.2", "segredo9"), sync::kAccepted);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Descriptors the process holds open.
int openFdsOf(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The lowest descriptor number the process does not use: with RLIMIT_NOFILE one above it, that
// number is the only one left for a new descriptor.
int lowestFreeFdOf(pid_t pid) {
    std::set<int> used;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        used.insert(std::stoi(it->path().filename().string()));
    int n = 0;
    while (used.count(n)) ++n;
    return n;
}

// TCP sockets on loopback whose local port is `port`, the listening one left out: the server
// side of connections the receiver has not closed yet.
int serverSidesOf(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // header
    int n = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon == std::string::npos || state == "0A") continue;
        n += std::stoi(local.substr(colon + 1), nullptr, 16) == port;
    }
    return n;
}

// The sync login is checked against the password held in memory: with no descriptor left for
// anything but the connection itself, the right password is still accepted. A password
// changed on disk while the receiver runs is the one checked afterwards.
TEST(HostileSync, LoginNeedsNoDescriptorAndFollowsAChangedPassword) {
    test::TestReceiver::Setup setup;
    setup.protectionPassword = "segredo9";
    // A line that stays open (no attempt to open one each second).
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(startWithSyncPort(receiver));
    const pid_t pid = receiver.process().pid();
    // The connections that found the port answering are gone.
    ASSERT_TRUE(test::waitUntil([&] { return serverSidesOf(receiver.syncPort) == 0; }));
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // Room for the accepted connection alone. The receiver's other threads open files for a
    // moment now and then: a connection that finds the one place taken is not answered, and
    // the place is measured again for the next try.
    int result = -1;
    ASSERT_TRUE(test::waitUntil([&] {
        const rlimit tight{static_cast<rlim_t>(lowestFreeFdOf(pid) + 1), before.rlim_max};
        if (::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr) != 0) return false;
        result = syncLogin(receiver.syncPort, "127.0.0.2", "segredo9");
        return result != -1;
    }));
    EXPECT_EQ(result, sync::kAccepted);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);

    ASSERT_TRUE(
        SegCfg((receiver.dir() / "SEG.CFG").string()).replaceProtectionPassword("nova5678"));
    EXPECT_EQ(syncLogin(receiver.syncPort, "127.0.0.3", "nova5678"), sync::kAccepted);
    EXPECT_EQ(syncLogin(receiver.syncPort, "127.0.0.4", "segredo9"), sync::kRefused);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Idle connections from a few addresses to both the module port and the sync port, far more
// than the receiver has descriptors for: neither port runs out, and a module and a sync peer
// from another address, speaking at once, get through every time.
TEST(HostileIdle, IdleConnectionsNeitherExhaustDescriptorsNorKeepPeersOut) {
    ASSERT_GE(modsim::ModSim::raiseFileLimit(8192), 4096);
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.protectionPassword = "segredo9";
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(startWithSyncPort(receiver));
    const pid_t pid = receiver.process().pid();
    // Room for about 250 more descriptors than the receiver holds now.
    const int base = openFdsOf(pid);
    ASSERT_GT(base, 0);
    const rlimit lim{static_cast<rlim_t>(base + 250), static_cast<rlim_t>(base + 250)};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0);

    const std::vector<std::string> attackers{"127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<int> idle;
    for (int i = 0; i < 1200; ++i) {
        const int port = i % 2 == 0 ? receiver.modulePort : receiver.syncPort;
        const int fd = connectFrom(attackers[static_cast<std::size_t>(i) % attackers.size()], port);
        if (fd >= 0) idle.push_back(fd);
    }
    ASSERT_GT(idle.size(), 1000u);
    // Every idle connection was taken (greeted) or closed by the receiver.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::vector<pollfd> p;
            for (int fd : idle) p.push_back({fd, POLLIN, 0});
            return ::poll(p.data(), p.size(), 0) == static_cast<int>(p.size());
        },
        kSlow));

    for (int i = 0; i < 5; ++i) {
        modsim::ModSim m(realModule(receiver.modulePort, "127.0.0.2"));
        m.start();
        EXPECT_TRUE(m.waitFor(
            [](const modsim::RunStats& s) { return s.logins > 0 || s.refusals > 0; }, kSlow))
            << "login " << i;
        EXPECT_EQ(m.stats().logins, 1) << "login " << i;
        m.stop();
        EXPECT_EQ(syncLogin(receiver.syncPort, "127.0.0.2", "segredo9"), sync::kAccepted)
            << "sync login " << i;
    }
    // At the limit a newcomer holds the spare descriptor's place until the one closed for it
    // is gone (at the end of that pass): the receiver is back below the limit right after.
    EXPECT_TRUE(test::waitUntil([&] { return openFdsOf(pid) < base + 250; }))
        << "no descriptor left over: " << openFdsOf(pid);
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Opens `n` connections to the port from the sources in turn; those that could be made.
std::vector<int> idleConnections(int port, const std::vector<std::string>& sources, int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = connectFrom(sources[static_cast<std::size_t>(i) % sources.size()], port);
        if (fd >= 0) fds.push_back(fd);
    }
    return fds;
}

// Every one of the connections has been greeted or closed by the receiver.
bool allAnswered(const std::vector<int>& fds) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    return ::poll(p.data(), p.size(), 0) == static_cast<int>(p.size());
}

// One module's side of a login over a blocking socket: answers what the receiver sent until
// it is logged in, refused or closed.
bool completeLogin(int fd, modsim::SimModule& m, modsim::Bytes pending) {
    std::uint8_t buf[4096];
    while (!m.loggedIn() && m.stats().refusals == 0) {
        if (!pending.empty() && ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL) !=
                                    static_cast<ssize_t>(pending.size()))
            return false;
        pending.clear();
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        m.onData(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)), pending);
    }
    return m.loggedIn();
}

// A module that is slow to answer its greeting, behind an address whose other connections
// keep arriving, is not pushed out by them; meanwhile idle floods from other addresses, more
// than the receiver has descriptors for, do not keep a prompt module out either.
TEST(HostileIdle, AModuleSlowToAnswerIsKeptWhileIdleFloodsAreNot) {
    ASSERT_GE(modsim::ModSim::raiseFileLimit(8192), 4096);
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}, {"1A2C", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    const pid_t pid = receiver.process().pid();
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit tight{static_cast<rlim_t>(lowestFreeFdOf(pid) + 150), before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    // The slow module takes its greeting and keeps its answer back.
    const int slow = connectFrom("127.0.0.2", receiver.modulePort);
    ASSERT_GE(slow, 0);
    modsim::SimConfig config;
    config.module = kModule;
    config.password = kPassword;
    modsim::SimModule module(config);
    modsim::Bytes answer;
    std::uint8_t buf[512];
    while (!module.greeted()) {
        const ssize_t r = ::recv(slow, buf, sizeof buf, 0);
        ASSERT_GT(r, 0);
        module.onData(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(r)), answer);
    }
    // Its neighbours, past the address's bound of connections not logged in, and the floods.
    std::vector<int> idle = idleConnections(receiver.modulePort, {"127.0.0.2"}, 40);
    const std::vector<int> flood =
        idleConnections(receiver.modulePort, {"127.0.0.3", "127.0.0.4"}, 400);
    idle.insert(idle.end(), flood.begin(), flood.end());
    ASSERT_TRUE(test::waitUntil([&] { return allAnswered(idle); }, kSlow));

    modsim::RunConfig rc;
    rc.port = receiver.modulePort;
    rc.firstModule = kModule + 1;
    rc.module.password = kPassword;
    rc.sourceAddresses = {"127.0.0.5"};
    modsim::ModSim prompt(rc);
    prompt.start();
    EXPECT_TRUE(prompt.waitLoggedIn(1, kSlow)) << "a prompt module beside the floods";
    prompt.stop();

    EXPECT_TRUE(completeLogin(slow, module, std::move(answer))) << "the slow module pushed out";
    ::close(slow);
    for (int fd : idle) ::close(fd);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// A module that connects in the middle of a burst of idle connections, more than the receiver
// has descriptors for, all waiting in the listen queue at once: the burst makes room for it,
// not it for the burst.
TEST(HostileIdle, AModuleInTheMiddleOfAnIdleBurstIsTaken) {
    ASSERT_GE(modsim::ModSim::raiseFileLimit(8192), 4096);
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    const pid_t pid = receiver.process().pid();
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    const rlimit tight{static_cast<rlim_t>(lowestFreeFdOf(pid) + 100), before.rlim_max};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    // Stopped, the receiver takes nothing: the kernel queues every connection until it goes on.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const std::vector<std::string> attackers{"127.0.0.3", "127.0.0.4", "127.0.0.5"};
    std::vector<int> idle = idleConnections(receiver.modulePort, attackers, 300);
    modsim::ModSim m(realModule(receiver.modulePort, "127.0.0.2"));
    m.start();
    ASSERT_TRUE(m.waitFor([](const modsim::RunStats& s) { return s.connected > 0; }, kSlow));
    const std::vector<int> after = idleConnections(receiver.modulePort, attackers, 300);
    idle.insert(idle.end(), after.begin(), after.end());
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    EXPECT_TRUE(
        m.waitFor([](const modsim::RunStats& s) { return s.logins > 0 || s.closed > 0; }, kSlow));
    EXPECT_EQ(m.stats().logins, 1);
    EXPECT_EQ(m.stats().closed, 0);
    m.stop();
    for (int fd : idle) ::close(fd);
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// With one descriptor left, a module that connects and waits for its greeting takes it and is
// kept: the receiver, finding no descriptor for a next connection that nobody has made, closes
// no one.
TEST(HostileIdle, AtTheLastDescriptorAModuleWaitingForItsGreetingIsKept) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' checks open a pipe of their own to probe memory: in a receiver left with
    // no descriptor they report a fault the receiver does not have (an object "with an invalid
    // vptr" where it cannot probe), so the last descriptor is measured in the normal build.
    GTEST_SKIP() << "the sanitizers need descriptors of their own in the receiver";
#endif
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    // Its start-up work done (its start event on the line): none of it opens a file during the
    // tries.
    ASSERT_TRUE(test::waitUntil([&] { return !receiver.monitor().Frames().empty(); }, kSlow))
        << receiver.stderrText();
    const pid_t pid = receiver.process().pid();
    rlimit before{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
    // The receiver's other threads open files for a moment now and then (its duties of each
    // second); a try that meets one of them may lose its place, so a few tries are made and
    // one must get in.
    int logins = 0;
    for (int i = 0; i < 3 && logins == 0; ++i) {
        // Stopped, it opens nothing: the one place left is measured, and the connection waits
        // in the listen queue until the receiver goes on.
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        const rlimit tight{static_cast<rlim_t>(lowestFreeFdOf(pid) + 1), before.rlim_max};
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
        const int fd = connectFrom("127.0.0.2", receiver.modulePort);
        ASSERT_EQ(::kill(pid, SIGCONT), 0);
        ASSERT_GE(fd, 0);
        modsim::SimConfig config;
        config.module = kModule;
        config.password = kPassword;
        modsim::SimModule module(config);
        logins += completeLogin(fd, module, {});
        ::close(fd);
        ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);
    }
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// Whether the peer has closed the connection, without waiting.
bool closedNow(int fd) {
    char byte;
    const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// [seguranca] MaxPendentesPorEndereco bounds the connections not logged in of one address
// before its own silent ones make room: with 2, a third newcomer from an address pushes out
// one that has said nothing for a second; a module logging in from that address meanwhile gets
// in.
TEST(HostileIdle, TheBoundOfConnectionsNotLoggedInPerAddressIsASetting) {
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(test::addSettingSection(receiver.dir() / "Configuracao.ini", "seguranca",
                                        {"MaxPendentesPorEndereco=2"}));
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    // Two connections that take their greeting, start a frame and fall silent.
    auto silent = [&] {
        const int fd = connectFrom("127.0.0.3", receiver.modulePort);
        char buf[64];
        if (fd >= 0 && (::recv(fd, buf, sizeof buf, 0) <= 0 || ::send(fd, "00", 2, 0) != 2)) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const std::vector<int> quiet{silent(), silent()};
    ASSERT_GE(quiet[0], 0);
    ASSERT_GE(quiet[1], 0);
    modsim::ModSim m(realModule(receiver.modulePort, "127.0.0.3"));
    m.start();
    // Newcomers from the same address, a few a second: far fewer than the default bound.
    std::vector<int> newcomers;
    auto last = std::chrono::steady_clock::time_point{};
    const bool pushedOut = test::waitUntil(
        [&] {
            if (closedNow(quiet[0]) || closedNow(quiet[1])) return true;
            const auto now = std::chrono::steady_clock::now();
            if (newcomers.size() < 10 && now - last >= 250ms) {
                last = now;
                newcomers.push_back(connectFrom("127.0.0.3", receiver.modulePort));
            }
            return false;
        },
        10s);  // well before a minute, when a connection not logged in is closed anyway
    EXPECT_TRUE(pushedOut);
    EXPECT_TRUE(m.waitLoggedIn(1, kSlow));
    m.stop();
    for (int fd : quiet) ::close(fd);
    for (int fd : newcomers)
        if (fd >= 0) ::close(fd);
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

// A module on line that logs in from another address: with [seguranca] Cod_Outro_Endereco, one
// event per module and minute beside the message-log line of each; the newest login holds.
TEST(HostileTakeover, LoginFromAnotherAddressIsOneEventAMinute) {
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver receiver(setup);
    ASSERT_TRUE(test::addSettingSection(receiver.dir() / "Configuracao.ini", "seguranca",
                                        {"Cod_Outro_Endereco=1AB0"}));
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    auto from = [&](const std::string& source) {
        modsim::RunConfig rc;
        rc.port = receiver.modulePort;
        rc.firstModule = kModule;
        rc.module.password = kPassword;
        rc.sourceAddresses = {source};
        auto m = std::make_unique<modsim::ModSim>(rc);
        m->start();
        EXPECT_TRUE(m->waitLoggedIn(1, kSlow)) << source;
        return m;
    };
    auto takeovers = [&] {
        int n = 0;
        for (const auto& f : receiver.monitor().Frames())
            n += monsim::MonitorSimulator::Printable(f.bytes).find(" 1A2B 18 EAB0 ") !=
                 std::string::npos;
        return n;
    };
    auto a = from("127.0.0.2");
    auto b = from("127.0.0.3");
    ASSERT_TRUE(test::waitUntil([&] { return takeovers() == 1; }, kSlow));
    auto c = from("127.0.0.4");
    ASSERT_TRUE(receiver.waitForLog("Modulo conectado de outro endereco. ID_ZEPT:1A2B", 2));
    // The line has delivered what came after the second takeover.
    c->sendEvent(0);
    ASSERT_TRUE(c->waitFor([](const modsim::RunStats& s) { return s.eventsAcked >= 1; }, kSlow));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            int n = 0;
            for (const auto& f : receiver.monitor().Frames())
                n += monsim::MonitorSimulator::Printable(f.bytes).find(" 1A2B 18 E130") !=
                     std::string::npos;
            return n >= 1;
        },
        kSlow));
    EXPECT_EQ(takeovers(), 1);
    a->stop();
    b->stop();
    c->stop();
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// What the receiver creates holds alarm contents: files owner-only, folders too; a file that
// was there keeps its mode when the receiver writes it again.
TEST(HostileFiles, CreatedOwnerOnlyAndRewrittenWithTheirMode) {
    test::TestReceiver::Setup setup;
    setup.rows = {{"1A2B", 0, "1234"}};
    setup.settings = [](Configuracao& c) {
        c.arquivolog.Enabled.store(true);
        c.arquivolog.path.set("registros/eventos.log");
    };
    test::TestReceiver receiver(setup);
    namespace fs = std::filesystem;
    const fs::path dir = receiver.dir();
    ASSERT_EQ(::chmod((dir / "Database/modulos.xml").c_str(), 0644), 0);
    ASSERT_TRUE(receiver.start());
    ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    modsim::ModSim m(realModule(receiver.modulePort));
    m.start();
    ASSERT_TRUE(m.waitLoggedIn(1, kSlow));
    m.sendEvent(0);
    ASSERT_TRUE(m.waitFor([](const modsim::RunStats& s) { return s.eventsAcked >= 1; }, kSlow));
    m.stop();
    // The module's status written into the table.
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return test::readFile(dir / "Database/modulos.xml").find("<STATUS>1") !=
                   std::string::npos;
        },
        kSlow));
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();

    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        if (rel == "Database/modulos.xml") {
            EXPECT_EQ(modeOf(e.path()), 0644u) << rel << " keeps its mode";
            continue;
        }
        // What the test wrote itself.
        if (rel == "Configuracao.ini" || rel == "stderr.log" || rel == "Database") continue;
        ++files;
        EXPECT_EQ(modeOf(e.path()) & 077, 0u) << rel;
    }
    EXPECT_GT(files, 3);
    EXPECT_TRUE(fs::exists(dir / "Database/eventos"));
    EXPECT_FALSE(fs::is_empty(dir / "registros"));
}

}  // namespace
}  // namespace korvex
