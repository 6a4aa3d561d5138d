// The engine library loaded with dlopen, with simulated modules on loopback.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/loader/EngineLibrary.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModSim.h"

using namespace std::chrono_literals;
using korvex::EngineApi;
using korvex::EngineLibrary;
using korvex::modsim::EngineMessage;
using korvex::modsim::ModSim;
using korvex::modsim::RunConfig;
using korvex::modsim::RunStats;
namespace fs = std::filesystem;

namespace {

using korvex::test::connectTo;
using korvex::test::waitUntil;
// Returns a port that was free when asked; it can be taken again before the engine binds it.
int freePort() {
    return korvex::test::freeListenPort();
}

// Path of the built engine library, loaded by each Engine fixture.
const std::string kLibrary = std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so";

// What the engine told the host; filled on the engine's thread.
struct Host {
    // Every callback takes this mutex, because the engine calls them on its own threads while the
    // test reads the vectors.
    std::mutex mu;
    std::vector<std::pair<std::string, int>> events;
    std::vector<std::pair<int, int>> states;
    std::vector<std::pair<int, int>> stores;
    std::vector<std::tuple<int, int, std::string>> errors;
    // Each answer keeps the exact bytes of the reply, sized by onAnswer, together with its module.
    std::vector<std::pair<std::vector<std::uint8_t>, int>> answers;
    // Value returned to the engine for every password lookup; 1234 matches the password that
    // modules() gives each simulated module.
    int password = 1234;

    // Runs f under the mutex and returns its result, so waitUntil predicates can read the vectors
    // consistently.
    template <typename F>
    auto with(F f) {
        std::lock_guard lk(mu);
        return f();
    }
};
// Global, so that callbacks that come while an engine shuts down still find it.
Host gHost;
// The free callbacks reach the one Host through this pointer, because a plain function cannot
// capture the fixture.
Host* const host = &gHost;

void onEvent(const char* e, int32_t m) {
    std::lock_guard lk(host->mu);
    host->events.emplace_back(e, m);
}
void onState(int32_t m, int32_t s) {
    std::lock_guard lk(host->mu);
    host->states.emplace_back(m, s);
}
// Ignores the module number: every module gets the same password.
int32_t onLookup(int32_t) {
    std::lock_guard lk(host->mu);
    return host->password;
}
int32_t onStore(int32_t m, int32_t p) {
    std::lock_guard lk(host->mu);
    host->stores.emplace_back(m, p);
    return 0;
}
void onError(int32_t k, int32_t m, const char* t) {
    std::lock_guard lk(host->mu);
    host->errors.emplace_back(k, m, t);
}
int32_t onAnswer(const uint8_t* r, int32_t m) {
    // The reply length comes from its header. When r[1] ≤ 10, the length is r[0] + 2. Otherwise it
    // is r[0] + r[2]·256 + 3. Example: {1,6,0} has r[1] = 6, giving 3 bytes. {1,11,0,0} has r[1] =
    // 11, giving 1 + 0 + 3 = 4 bytes.
    std::size_t n = r[1] <= 10 ? r[0] + 2u : r[0] + r[2] * 256u + 3u;
    std::lock_guard lk(host->mu);
    host->answers.emplace_back(std::vector<std::uint8_t>(r, r + n), m);
    return 0;
}

// The library with every export bound.
class Engine : public EngineApi {
  public:
    // When loading fails, nothing is bound, and SetUp reports error().
    Engine() {
        if (lib_.Load(kLibrary)) lib_.BindAll(*this);
    }
    // The server is stopped only if the library loaded and the export was bound.
    ~Engine() {
        if (lib_.Loaded() && stopKorvexServer) stopKorvexServer();
    }
    bool loaded() const { return lib_.Loaded(); }
    const std::string& error() const { return lib_.Error(); }

    // Registers every callback of the test host and starts listening on a free port.
    int start(bool withEvents = true, bool withPasswords = true) {
        if (withEvents) setReceptorEventos(onEvent);
        if (withPasswords) {
            setConferidorSenhas(onLookup);
            setAjustaSenhas(onStore);
        }
        setEstadoOnline(onState);
        setTrataErrosEx(onError);
        setRetornoExecute(onAnswer);
        // Up to five ports are tried, because a port found free can be taken before
        // startKorvexServer binds it. A result of 0 means listening; -1 means every attempt
        // failed.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            setPort(port);
            if (startKorvexServer() == 0) return port;
        }
        return -1;
    }

    // Stays -1 until start succeeds; sim() copies it into each simulator's config.
    int port = -1;

  private:
    EngineLibrary lib_;
};

class EndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        // gHost outlives every test, so what one test recorded is cleared here. The password is
        // reset because one test sets it to 0.
        h.with([&] {
            h.events.clear();
            h.states.clear();
            h.stores.clear();
            h.errors.clear();
            h.answers.clear();
            h.password = 1234;
        });
        // The engine member is built before SetUp, so a failed load stops the test here with the
        // loader's error.
        ASSERT_TRUE(engine.loaded()) << engine.error();
    }
    // Stops and destroys the simulators while the engine still listens, before the members are
    // torn down.
    void TearDown() override { sims.clear(); }
    // The engine's port replaces any port in cfg. onMessage is set before start so no message is
    // missed.
    ModSim& sim(RunConfig cfg, std::function<void(int, const EngineMessage&)> onMessage = nullptr) {
        cfg.port = engine.port;
        sims.push_back(std::make_unique<ModSim>(cfg));
        sims.back()->onMessage = std::move(onMessage);
        sims.back()->start();
        return *sims.back();
    }
    Host& h = gHost;
    Engine engine;
    // Messages the modules saw (outlive the simulators, which are declared after them).
    std::mutex seenMu;
    std::vector<std::string> seen2, seen3;
    std::vector<std::unique_ptr<ModSim>> sims;
};

// Builds n modules with consecutive ids from first, all using the given cipher and level and
// password 1234.
RunConfig modules(int n, int cipher, int level, int first = 0x0100) {
    RunConfig c;
    c.modules = n;
    c.firstModule = first;
    c.module.cipher = cipher;
    c.module.level = level;
    c.module.password = 1234;
    return c;
}

}  // namespace

TEST_F(EndToEnd, LoginAndEventsInEveryCipherMode) {
    ASSERT_GT(engine.start(), 0);
    for (int cipher = 0; cipher <= 2; ++cipher) {
        // Ids 0x1000, 0x2000 and 0x3000 per mode keep the modules of the three passes apart.
        const int first = 0x1000 * (cipher + 1);
        ModSim& s = sim(modules(3, cipher, 1, first));
        ASSERT_TRUE(s.waitLoggedIn(3, 10s)) << "cipher " << cipher;
        for (int i = 0; i < 3; ++i) s.sendEvent(i);
        ASSERT_TRUE(s.waitFor([](const RunStats& r) { return r.eventsAcked == 3; }, 10s));
        EXPECT_EQ(s.stats().errors, 0);
    }
    h.with([&] {
        // Three passes of three modules each give nine events and nine state changes, every state
        // being 1.
        ASSERT_EQ(h.events.size(), 9u);
        for (auto& [line, module] : h.events) {
            // Each engine event line is 30 characters long. Characters 14–17 are the module number
            // in four uppercase hex digits; module 0x1001 gives "1001".
            EXPECT_EQ(line.size(), 30u);
            char account[8];
            std::snprintf(account, sizeof account, "%04X", module);
            EXPECT_EQ(line.substr(14, 4), account);
        }
        EXPECT_EQ(h.states.size(), 9u);
        for (auto& st : h.states) EXPECT_EQ(st.second, 1);
    });
}

TEST_F(EndToEnd, ExecuteReachesModuleAndAnswerComesBack) {
    ASSERT_GT(engine.start(), 0);
    auto& mu = seenMu;
    ModSim& two = sim(modules(1, 1, 2, 0x0A02), [&](int, const EngineMessage& m) {
        std::lock_guard lk(mu);
        seen2.push_back(m.head() + m.payloadText());
    });
    ModSim& three = sim(modules(1, 2, 3, 0x0A03), [&](int, const EngineMessage& m) {
        std::lock_guard lk(mu);
        seen3.push_back(m.head());
    });
    ASSERT_TRUE(two.waitLoggedIn(1, 10s));
    ASSERT_TRUE(three.waitLoggedIn(1, 10s));
    // Readiness ("CO", answered "1BGN00") may still be on its way.
    auto ready = [&](const std::vector<std::string>& seen, const std::string& begin) {
        return waitUntil([&] {
            std::lock_guard lk(mu);
            return std::find(seen.begin(), seen.end(), begin) != seen.end();
        });
    };
    ASSERT_TRUE(ready(seen2, "1BGN"));
    ASSERT_TRUE(ready(seen3, "1BGN"));

    // The command is length 3, type 6, then the bytes '1','2','3'. Module 0x0A02 sees it as
    // "7EXC123", and its answer returns through onAnswer as {1,6,0}.
    const std::uint8_t exc[5] = {3, 6, 0x31, 0x32, 0x33};
    EXPECT_EQ(engine.Execute(exc, 0x0A02), 0);
    ASSERT_TRUE(waitUntil([&] { return h.with([&] { return h.answers.size() == 1; }); }));
    h.with([&] {
        EXPECT_EQ(h.answers[0].first, (std::vector<std::uint8_t>{1, 6, 0}));
        EXPECT_EQ(h.answers[0].second, 0x0A02);
    });
    {
        std::lock_guard lk(mu);
        EXPECT_NE(std::find(seen2.begin(), seen2.end(), "7EXC123"), seen2.end());
    }

    const std::uint8_t t11[4] = {1, 11, 0, 5};
    // The same type-11 command gives 2 for the level-2 module, 0 for the level-3 one, and 1 for an
    // id with no session. Only the accepted one answers, as the four bytes {1,11,0,0}.
    EXPECT_EQ(engine.Execute(t11, 0x0A02), 2) << "level 2 refuses type 11";
    EXPECT_EQ(engine.Execute(t11, 0x0A03), 0);
    EXPECT_EQ(engine.Execute(t11, 0x0BBB), 1);
    ASSERT_TRUE(waitUntil([&] { return h.with([&] { return h.answers.size() == 2; }); }));
    h.with([&] {
        EXPECT_EQ(h.answers[1].first, (std::vector<std::uint8_t>{1, 11, 0, 0}));
        EXPECT_EQ(h.answers[1].second, 0x0A03);
    });
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(seen3.begin(), seen3.end(), "9FCD"), seen3.end());
}

TEST_F(EndToEnd, NewPasswordIsStoredThroughTheHost) {
    // With the lookup returning 0, the engine issues a new password at login and hands it to
    // onStore.
    h.password = 0;
    ASSERT_GT(engine.start(), 0);
    ModSim& s = sim(modules(1, 2, 1, 0x0B01));
    ASSERT_TRUE(s.waitLoggedIn(1, 10s));
    auto m = s.moduleStats(0);
    EXPECT_EQ(m.newPasswords, 1);
    ASSERT_TRUE(waitUntil([&] { return h.with([&] { return h.stores.size() == 1; }); }));
    h.with([&] { EXPECT_EQ(h.stores[0], std::make_pair(0x0B01, m.lastNewPassword)); });
}

TEST_F(EndToEnd, PasswordFilesAndSpoolWithoutHostCallbacks) {
    korvex::test::TempDir dir;
    fs::create_directories(dir / "senhas");
    fs::create_directories(dir / "eventos");
    // Neither events nor passwords have host callbacks here, so after autoServer the engine writes
    // them to the two folders.
    ASSERT_GT(engine.start(false, false), 0);
    engine.autoServer((dir / "senhas").c_str(), (dir / "eventos").c_str(), 1);
    ModSim& s = sim(modules(1, 1, 1, 0x00AB));
    ASSERT_TRUE(s.waitLoggedIn(1, 10s));
    const int issued = s.moduleStats(0).lastNewPassword;
    ASSERT_GE(issued, 0);
    ASSERT_TRUE(waitUntil([&] {
        // The password file for module 0x00AB holds the issued number in decimal, followed by
        // CRLF.
        return korvex::test::readFile(dir / "senhas" / "senha00AB.txt") ==
               std::to_string(issued) + "\r\n";
    }));
    s.sendEvent(0, "00000041215301A2B113001003");
    ASSERT_TRUE(s.waitFor([](const RunStats& r) { return r.eventsAcked == 1; }, 10s));
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir / "eventos")) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    // The spool file name is 17 characters, then the module's four hex digits, then ".eve". The
    // content repeats those first 17 characters.
    EXPECT_EQ(name.size(), 17u + 4u + 4u);
    EXPECT_EQ(name.substr(17), "00AB.eve");
    EXPECT_EQ(korvex::test::readFile(files[0]),
              "15:30  12/04  1A2B 1130 01 003\r\n30\r\n" + name.substr(0, 17) + "\r\n");

    // The next login uses the stored password.
    RunConfig again = modules(1, 2, 1, 0x00AB);
    again.module.password = issued;
    ModSim& t = sim(again);
    ASSERT_TRUE(t.waitLoggedIn(1, 10s));
    EXPECT_EQ(t.moduleStats(0).newPasswords, 0);
    RunConfig wrong = modules(1, 2, 1, 0x00AB);
    // Taken modulo 10000 so the wrong password keeps four digits; 9999 becomes 0.
    wrong.module.password = (issued + 1) % 10000;
    ModSim& w = sim(wrong);
    ASSERT_TRUE(w.waitFor([](const RunStats& r) { return r.refusals == 1; }, 10s));
}

TEST_F(EndToEnd, BadPeersDoNotDisturbOthers) {
    ASSERT_GT(engine.start(), 0);
    ModSim& good = sim(modules(2, 2, 3, 0x0C00));
    ASSERT_TRUE(good.waitLoggedIn(2, 10s));

    // A peer that sends 20,000 bytes of garbage at once, one that sends nothing, and one that
    // announces a frame far longer than the input bound.
    int garbage = connectTo(engine.port);
    int silent = connectTo(engine.port);
    int huge = connectTo(engine.port);
    ASSERT_GE(garbage, 0);
    ASSERT_GE(silent, 0);
    ASSERT_GE(huge, 0);
    std::vector<std::uint8_t> junk(20000);
    // A fixed byte pattern, so every run sends the same garbage.
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_EQ(::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL), 20000);
    // Two 8000-byte sends without a line end; per the check at the end, the server closes this
    // connection.
    std::string line = std::string(8000, 'x');
    ::send(huge, line.data(), line.size(), MSG_NOSIGNAL);
    ::send(huge, line.data(), line.size(), MSG_NOSIGNAL);

    // Events alternate between the two good modules while the bad peers are connected. The sleeps
    // below spread the second batch over time.
    for (int i = 0; i < 20; ++i) good.sendEvent(i % 2);
    ASSERT_TRUE(good.waitFor([](const RunStats& r) { return r.eventsAcked >= 2; }, 10s));
    for (int i = 0; i < 10; ++i) {
        good.sendEvent(0);
        good.sendEvent(1);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(good.waitFor([](const RunStats& r) { return r.eventsAcked >= 12; }, 10s));
    EXPECT_EQ(good.stats().errors, 0);
    EXPECT_EQ(good.stats().closed, 0);

    // The clear-text buffer that filled up without a line end is closed.
    char buf[512];
    // A 10-second receive timeout stops the drain loop if the server never closes the socket.
    timeval tv{10, 0};
    ::setsockopt(huge, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t r;
    while ((r = ::recv(huge, buf, sizeof buf, 0)) > 0) {
    }
    // The server ended the connection either with an orderly close or with a reset.
    EXPECT_TRUE(r == 0 || errno == ECONNRESET);
    ::close(garbage);
    ::close(silent);
    ::close(huge);
    // The silent peer is reported as a session without data once it has gone.
    EXPECT_TRUE(waitUntil([&] {
        return h.with([&] {
            int n = 0;
            for (auto& e : h.errors)
                if (std::get<0>(e) == 2 && std::get<2>(e) == "Sem dados") ++n;
            return n >= 1;
        });
    }));
}

// As real modules do: after the receiver went away and came back, every module logs in again
// by itself, the waits growing while it stays away; events carry the time they were sent.
TEST_F(EndToEnd, ModulesReconnectAfterARestartAndStampEventsWithTheCurrentTime) {
    ASSERT_GT(engine.start(), 0);
    RunConfig cfg = modules(3, 2, 3);
    cfg.reconnect = true;
    // The reconnect wait starts at 50 ms and grows up to 400 ms.
    cfg.reconnectFirst = 50ms;
    cfg.reconnectMax = 400ms;
    cfg.module.currentTime = true;
    ModSim& s = sim(cfg);
    ASSERT_TRUE(s.waitLoggedIn(3, 10s));
    // Gives today's date as DD/MM, the form found at offset 7 of an event line.
    auto dayMonth = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char b[32];
        std::snprintf(b, sizeof b, "%02d/%02d", tm.tm_mday, tm.tm_mon + 1);
        return std::string(b);
    };
    // The date is taken before and after the event, so a run across midnight accepts either day.
    const std::string before = dayMonth();
    s.sendEvent(0);
    ASSERT_TRUE(s.waitFor([](const RunStats& r) { return r.eventsAcked == 1; }, 10s));
    const std::string after = dayMonth();
    h.with([&] {
        ASSERT_EQ(h.events.size(), 1u);
        const std::string day = h.events[0].first.substr(7, 5);  // "hh:mm  DD/MM  ..."
        EXPECT_TRUE(day == before || day == after) << h.events[0].first;
    });

    // The receiver stops: the modules keep trying, a few times, while it is away.
    ASSERT_EQ(engine.stopKorvexServer(), 0);
    ASSERT_TRUE(s.waitFor([](const RunStats& r) { return r.loggedIn == 0; }, 10s));
    // At least six failed connects, so the growing waits have been exercised while the server was
    // away.
    ASSERT_TRUE(s.waitFor([](const RunStats& r) { return r.connectFailures >= 6; }, 20s));
    // The port is set again before restarting, because the modules keep connecting to the same
    // number.
    engine.setPort(engine.port);
    ASSERT_EQ(engine.startKorvexServer(), 0);
    // All three modules are back, with at least six logins in total: three before the stop and
    // three after it.
    EXPECT_TRUE(s.waitFor([](const RunStats& r) { return r.loggedIn == 3 && r.logins >= 6; }, 20s));
    s.sendEvent(1);
    EXPECT_TRUE(s.waitFor([](const RunStats& r) { return r.eventsAcked == 2; }, 10s));
}
