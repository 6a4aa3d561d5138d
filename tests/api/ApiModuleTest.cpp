// The exports through dlopen of the built library, with simulated modules on the module port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/loader/EngineLibrary.h"
#include "tests/relay/ModuleDriver.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

using namespace korvex;
using namespace std::chrono_literals;

namespace {

using korvex::test::waitUntil;
int freePort() {
    return korvex::test::freeListenPort();
}

// What the host's callbacks saw (they run on the engine's threads).
struct Seen {
    std::mutex mu;
    std::vector<std::pair<int, int>> stored;   // password store calls
    std::vector<std::pair<int, int>> states;   // on-line state calls
    std::vector<std::pair<int, int>> answers;  // module, answer type
    // The password the lookup callback reports for every module. 1234 matches the default the
    // module helper logs in with, and 0 means the module has none yet, so the engine issues one.
    std::atomic<int> lookup{1234};
};
// Set in SetUp and cleared in TearDown; the free callbacks below reach the fixture's Seen only
// through it, since the engine takes plain function pointers.
Seen* g_seen = nullptr;

std::int32_t lookup(std::int32_t) {
    return g_seen->lookup.load();
}
// Records each call and returns 1, which makes the engine call the store again with password 0, as
// RefusedPasswordStoreIsCalledAgainWithZero checks.
std::int32_t storeRefusing(std::int32_t module, std::int32_t password) {
    std::lock_guard lk(g_seen->mu);
    g_seen->stored.emplace_back(module, password);
    return 1;
}
void state(std::int32_t module, std::int32_t s) {
    std::lock_guard lk(g_seen->mu);
    g_seen->states.emplace_back(module, s);
}
// Only rec[1], the answer type, is kept with the module number; 0 is returned to the engine.
std::int32_t answer(const std::uint8_t* rec, std::int32_t module) {
    std::lock_guard lk(g_seen->mu);
    g_seen->answers.emplace_back(module, rec[1]);
    return 0;
}

// The host's group commit: what its barrier saw.
struct Barrier {
    std::mutex mu;
    std::condition_variable cv;
    bool holdFirst = true;  // the first call waits until released
    bool released = false;
    int result = 0;
    int events = 0;         // events handed to the host so far
    std::vector<int> seen;  // events handed over before each barrier call
};
Barrier* g_barrier = nullptr;

void barrierEvent(const char*, std::int32_t) {
    std::lock_guard lk(g_barrier->mu);
    ++g_barrier->events;
}
// Records how many events had reached the host when each call began and wakes anyone waiting on
// cv. While holdFirst is set it blocks only the very first call, until released is set. It then
// returns result, and a nonzero result withholds the acknowledgement.
std::int32_t barrier() {
    std::unique_lock lk(g_barrier->mu);
    g_barrier->seen.push_back(g_barrier->events);
    g_barrier->cv.notify_all();
    if (g_barrier->seen.size() == 1 && g_barrier->holdFirst)
        g_barrier->cv.wait(lk, [] { return g_barrier->released; });
    return g_barrier->result;
}

class ApiModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_seen = &seen;
        // Loads the built library and binds every export; SetUp stops here with the loader's error
        // if either fails.
        ASSERT_TRUE(lib.Load(std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so") && lib.BindAll(api))
            << lib.Error();
        api.setConferidorSenhas(&lookup);
        api.setEstadoOnline(&state);
        api.setRetornoExecute(&answer);
        // A fresh free port per test keeps listeners of different tests apart; the callbacks are
        // installed before startKorvexServer so they see the first logins.
        port = freePort();
        api.setPort(port);
        ASSERT_EQ(api.startKorvexServer(), 0);
    }
    void TearDown() override {
        // The module drivers are destroyed before the library is unloaded, so their connections
        // close while the engine is still loaded.
        modules.clear();
        lib.Unload();
        g_seen = nullptr;
    }
    // Starts a simulated module on the module port with the given identifier, level and password,
    // and waits for its login. The vector holds pointers, so the returned reference stays valid as
    // more modules are added.
    test::ModuleDriver& module(int id, int level, int password = 1234) {
        modsim::SimConfig cfg;
        cfg.module = id;
        cfg.level = level;
        cfg.password = password;
        modules.push_back(std::make_unique<test::ModuleDriver>(port, cfg));
        auto& m = *modules.back();
        EXPECT_TRUE(waitUntil([&] { return m.loggedIn(); })) << std::hex << id;
        return m;
    }

    Seen seen;
    EngineLibrary lib;
    EngineApi api;
    int port = 0;
    std::vector<std::unique_ptr<test::ModuleDriver>> modules;
};

}  // namespace

TEST_F(ApiModuleTest, ExecuteFollowsTheModulesLevelAndAnswersReachTheHost) {
    module(0x0A02, 2);
    module(0x0A03, 3);
    // Type 11 gives 2 for the level-2 module and 0 for the level-3 one, so the result follows the
    // level each module logged in with. Type 2 on 0x0A02 then yields an answer of type 2 at the
    // host.
    auto execute = api.Execute;
    const std::uint8_t type11[3] = {0, 11, 0};
    EXPECT_EQ(execute(type11, 0x0A02), 2);
    EXPECT_EQ(execute(type11, 0x0A03), 0);
    const std::uint8_t info[2] = {0, 2};
    EXPECT_EQ(execute(info, 0x0A02), 0);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lk(seen.mu);
        for (auto [m, t] : seen.answers)
            if (m == 0x0A02 && t == 2) return true;
        return false;
    }));
    std::lock_guard lk(seen.mu);
    // The state callback has reported the level-2 module on line with state 1.
    EXPECT_NE(std::find(seen.states.begin(), seen.states.end(), std::make_pair(0x0A02, 1)),
              seen.states.end());
}

TEST_F(ApiModuleTest, EventIsAcknowledgedWithoutReceiverOrSpool) {
    auto& m = module(0x0B01, 3);
    m.sendEvent();
    EXPECT_TRUE(waitUntil([&] { return m.stats().eventsAcked == 1; }));
}

TEST_F(ApiModuleTest, RefusedPasswordStoreIsCalledAgainWithZero) {
    api.setAjustaSenhas(&storeRefusing);
    seen.lookup = 0;  // no password yet: the engine issues one
    auto& m = module(0x0C01, 3, 0);
    // The module got exactly one new password at login. The store callback saw that password
    // first, refused it, and was then called with 0 for the same module.
    EXPECT_EQ(m.stats().newPasswords, 1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(seen.mu);
        return seen.stored.size() >= 2;
    }));
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.stored.size(), 2u);
    EXPECT_EQ(seen.stored[0].first, 0x0C01);
    EXPECT_EQ(seen.stored[0].second, m.stats().lastNewPassword);
    EXPECT_EQ(seen.stored[1], std::make_pair(0x0C01, 0));
}

TEST_F(ApiModuleTest, ConnectionListShowsIdentifiedModules) {
    module(0x1A2B, 3);
    test::TempDir dir;
    auto path = dir / "lista.txt";
    api.GerarListaIPs(path.string().c_str());
    // The list is written asynchronously, so the test waits for the file before reading it.
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
    const std::string text = test::readFile(path);
    // The header line ends in CRLF, and each row starts with the module identifier written as 0x
    // and upper-case hexadecimal.
    EXPECT_EQ(text.rfind("ID ZEPT\tENDERE\xC7O\tPORTA\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\n0x1A2B\t127.0.0.1\t"), std::string::npos) << text;
}

TEST_F(ApiModuleTest, OneBarrierPerPassBeforeTheAcknowledgementsLeave) {
    Barrier b;
    g_barrier = &b;
    api.setReceptorEventos(&barrierEvent);
    api.setConfirmaEventos(&barrier);
    // Twenty modules, so that many events can pile up while the first barrier is held.
    constexpr int kModules = 20;
    for (int i = 0; i < kModules; ++i) module(0x2000 + i, 3);

    // The first event's barrier holds the listener; meanwhile every other module sends one.
    modules[0]->sendEvent();
    {
        std::unique_lock lk(b.mu);
        // Once seen is not empty, the listener is inside the first barrier call.
        ASSERT_TRUE(b.cv.wait_for(lk, 15s, [&] { return !b.seen.empty(); }));
    }
    for (int i = 1; i < kModules; ++i) modules[static_cast<std::size_t>(i)]->sendEvent();
    // The listener goes on while the barrier runs: the other events reach the host meanwhile.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lk(b.mu);
        return b.events == kModules;
    })) << "the listener waited for the barrier";
    // The first module's event must not be acknowledged while its barrier is still blocked.
    EXPECT_EQ(modules[0]->stats().eventsAcked, 0) << "acknowledged before the barrier returned";
    {
        std::lock_guard lk(b.mu);
        b.released = true;
    }
    b.cv.notify_all();

    for (auto& m : modules) EXPECT_TRUE(waitUntil([&] { return m->stats().eventsAcked == 1; }));
    std::lock_guard lk(b.mu);
    // The events that arrived while the first barrier ran went to one barrier together.
    EXPECT_EQ(b.seen, (std::vector<int>{1, kModules}));
    // The callbacks are cleared before g_barrier is reset, since b is a local that ends with the
    // test.
    api.setConfirmaEventos(nullptr);
    api.setReceptorEventos(nullptr);
    g_barrier = nullptr;
}

TEST_F(ApiModuleTest, RefusingBarrierWithholdsTheAcknowledgement) {
    Barrier b;
    // This barrier returns 1 at once instead of waiting, refusing the event.
    b.holdFirst = false;
    b.result = 1;
    g_barrier = &b;
    api.setReceptorEventos(&barrierEvent);
    api.setConfirmaEventos(&barrier);
    auto& m = module(0x2100, 3);
    m.sendEvent();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(b.mu);
        return !b.seen.empty();
    }));
    // The session answers the next frame, which proves the refused event's answer never came.
    m.sendFrame("PG", {'6', '0'});
    ASSERT_TRUE(waitUntil([&] { return m.stats().pongs == 1; }));
    EXPECT_EQ(m.stats().eventsAcked, 0);
    api.setConfirmaEventos(nullptr);
    api.setReceptorEventos(nullptr);
    g_barrier = nullptr;
}
