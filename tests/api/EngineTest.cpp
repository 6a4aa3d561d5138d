// The engine object: settings the exports hand over, Execute's results, the registry tick and
// the wake-up of a module's connection when a command is queued for it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "common/util/Clock.h"
#include "engine/Engine.h"
#include "tests/support/Loopback.h"

using namespace korvex;
using namespace korvex::engine;
using namespace std::chrono_literals;

namespace {

using korvex::test::connectTo;
using korvex::test::waitUntil;

// A module session stand-in that counts its polls and takes its commands from the queue.
struct Probe : net::CalderProtocol {
    // Stores its connection id in conn at construction so the test can register a module on it.
    // Each poll counts itself and takes every command queued for module 0x77 on this connection.
    Probe(ConnectionId id, Controle& c, std::atomic<int>& polls, std::atomic<ConnectionId>& conn,
          std::atomic<int>& taken)
        : CalderProtocol(id), c_(c), polls_(polls), taken_(taken) {
        conn.store(id);
    }
    net::PollResult poll() override {
        ++polls_;
        while (c_.takeNextCommand(0x77, connectionId())) ++taken_;
        // No deadline, so with the clock standing still a later poll needs a wake-up.
        return net::PollResult::keep(net::PollResult::kNoDeadline);
    }
    Controle& c_;
    std::atomic<int>& polls_;
    std::atomic<int>& taken_;
};

// The last module reported off line with state 0; it stays -1 until then.
std::atomic<int> g_lastOffline{-1};
void onState(std::int32_t module, std::int32_t state) {
    if (state == 0) g_lastOffline.store(module);
}

}  // namespace

TEST(Engine, SilenceLimitHandedToNewGroups) {
    // The cases show 120 added to a nonzero limit (600 gives 720, 1 gives 121), 0 kept as no
    // limit, and the sum stopping at INT_MAX instead of overflowing.
    EXPECT_EQ(Engine::silenceLimitFor(0), 0);
    EXPECT_EQ(Engine::silenceLimitFor(600), 720);
    EXPECT_EQ(Engine::silenceLimitFor(1), 121);
    EXPECT_EQ(Engine::silenceLimitFor(2147483647), 2147483647);
    Engine e;
    e.setMaxSilence(600);
    // setMaxSilence applies the same conversion to the module listener's limit.
    EXPECT_EQ(e.moduleListener().maxSilence(), 720);
    e.setMaxSilence(0);
    EXPECT_EQ(e.moduleListener().maxSilence(), 0);
    // The relay listener keeps no silence limit.
    EXPECT_EQ(e.relayListener().maxSilence(), 0);
}

TEST(Engine, TimeZoneCorrectionIsClamped) {
    Engine e;
    struct Case {
        int hours;
        int half;
        int stored;
    };
    // In these cases -12, -3, 0 and 12 are stored as given, 13 gives -1 and 24 gives -12, and 25
    // and -13 give 0. The half-hour flag is stored as passed in every case.
    for (Case c : {Case{25, 0, 0}, Case{-13, 0, 0}, Case{13, 0, -1}, Case{24, 1, -12},
                   Case{-12, 0, -12}, Case{12, 0, 12}, Case{0, 1, 0}, Case{-3, 0, -3}}) {
        e.corrigeFusoHorario(c.hours, c.half != 0);
        EXPECT_EQ(e.controle().settings().fusoHoras(), c.stored) << c.hours;
        EXPECT_EQ(e.controle().settings().meiaHora(), c.half != 0) << c.hours;
    }
}

TEST(Engine, ExecuteResultsFollowTheModulesLevel) {
    Engine e;
    {
        std::lock_guard lk(e.lock());
        // The registry is changed only with the engine lock held.
        e.controle().registerOnline(0x0010, 100, 2);
        e.controle().registerOnline(0x0030, 101, 3);
        e.controle().registerOnline(0x0001, 102, 1);
    }
    struct Case {
        std::uint8_t type;
        std::int32_t module;
        int result;
    };
    // Type 11 gives 2 at level 2 and 0 at level 3. Type 6 runs at level 1 but type 7 gives 2
    // there. The unknown module 0x0099 gives 1, and types 1, 0xF0 and 0x80 give 4. The three
    // results of 0 are the three commands left queued.
    for (Case c : {Case{11, 0x0010, 2}, Case{11, 0x0030, 0}, Case{10, 0x0010, 0},
                   Case{6, 0x0001, 0}, Case{7, 0x0001, 2}, Case{2, 0x0099, 1}, Case{1, 0x0030, 4},
                   Case{0xF0, 0x0030, 4}, Case{0x80, 0x0030, 4}}) {
        std::uint8_t rec[4] = {0, c.type, 0, 0};
        EXPECT_EQ(e.execute(rec, c.module), c.result) << int(c.type) << " " << c.module;
    }
    std::lock_guard lk(e.lock());
    EXPECT_EQ(e.controle().commands().queue().size(), 3u);
}

TEST(Engine, QueuedCommandWakesTheModulesConnection) {
    ManualClock clock;
    std::atomic<int> polls{0}, taken{0};
    std::atomic<ConnectionId> conn{kNoConnection};
    // The factory gives every accepted connection a Probe in place of the real module session.
    Engine e(clock, [&](ConnectionId id, Controle& c, int, const Clock&) {
        return std::make_unique<Probe>(id, c, polls, conn, taken);
    });
    // Port 0: the listener binds a system-chosen port, read back through boundPort.
    e.setPort(0);
    ASSERT_EQ(e.startModules(), 0);
    int fd = connectTo(e.moduleListener().boundPort());
    ASSERT_GE(fd, 0);
    // Waits for the session to exist and for its first poll, so its connection id is known before
    // the module is registered.
    ASSERT_TRUE(waitUntil([&] { return conn.load() != kNoConnection && polls.load() > 0; }));
    {
        std::lock_guard lk(e.lock());
        // Ties module 0x77 at level 3 to the probe's connection, so execute queues a command for
        // it and wakes that connection.
        e.controle().registerOnline(0x77, conn.load(), 3);
    }
    const std::uint8_t rec[2] = {0, 3};
    EXPECT_EQ(e.execute(rec, 0x77), 0);
    // The clock stands still, so only the wake-up makes the session look at the queue.
    EXPECT_TRUE(waitUntil([&] { return taken.load() == 1; }));
    ::close(fd);
}

TEST(Engine, WakeReachesEveryModuleWithACommandWaiting) {
    ManualClock clock;
    std::mutex mu;
    std::map<ConnectionId, int> polls;  // by connection
    // Counts polls per connection and takes no commands, so only the wake-ups are measured.
    struct Counter : net::CalderProtocol {
        Counter(ConnectionId id, std::mutex& mu, std::map<ConnectionId, int>& polls)
            : CalderProtocol(id), mu_(mu), polls_(polls) {}
        net::PollResult poll() override {
            std::lock_guard lk(mu_);
            ++polls_[connectionId()];
            return net::PollResult::keep(net::PollResult::kNoDeadline);
        }
        std::mutex& mu_;
        std::map<ConnectionId, int>& polls_;
    };
    Engine e(clock, [&](ConnectionId id, Controle&, int, const Clock&) {
        return std::make_unique<Counter>(id, mu, polls);
    });
    e.setPort(0);
    ASSERT_EQ(e.startModules(), 0);
    int a = connectTo(e.moduleListener().boundPort());
    int b = connectTo(e.moduleListener().boundPort());
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(mu);
        return polls.size() == 2;
    }));
    ConnectionId sa, sb;
    {
        std::lock_guard lk(mu);
        // The two map keys are the two sessions' connection ids, in ascending order.
        sa = polls.begin()->first;
        sb = std::next(polls.begin())->first;
    }
    auto count = [&](ConnectionId s) {
        std::lock_guard lk(mu);
        return polls[s];
    };
    {
        std::lock_guard lk(e.lock());
        e.controle().registerOnline(0x0A, sa, 3);
        e.controle().registerOnline(0x0B, sb, 3);
    }
    const std::uint8_t rec[2] = {0, 3};
    int before = count(sa);
    // b's count before a's command; the final check compares with it, so a poll of b caused by a's
    // wake-up would fail the test.
    int other = count(sb);
    EXPECT_EQ(e.execute(rec, 0x0A), 0);
    EXPECT_TRUE(waitUntil([&] { return count(sa) > before; }));
    before = count(sb);
    EXPECT_EQ(e.execute(rec, 0x0B), 0);
    EXPECT_TRUE(waitUntil([&] { return count(sb) > before; }));
    // Exactly the module a command is for is woken: b was polled once, for its own command.
    EXPECT_EQ(count(sb), other + 1);
    ::close(a);
    ::close(b);
}

TEST(Engine, ListenersTickTheRegistryOncePerSecond) {
    ManualClock clock;
    // A fixed local time; only advanceSeconds moves the clock below.
    clock.setLocal(2026, 1, 2, 3, 4, 5);
    Engine e(clock);
    // Off-line reports go to onState, which records the module in g_lastOffline.
    e.controle().setEstadoOnline(&onState);
    e.setPort(0);
    ASSERT_EQ(e.startModules(), 0);
    ASSERT_EQ(e.startRelay(0, "x"), 0);
    {
        std::lock_guard lk(e.lock());
        e.controle().registerOnline(0x1234, 5000, 3);
        // A countdown of 2: one tick leaves 1, and the second removes the entry and reports the
        // module off line.
        e.controle().setCountdown(0x1234, 2);
    }
    // Both listeners see each second; the registry counts it once.
    clock.advanceSeconds(1);
    // Waiting for a whole pass of each listener makes sure both have seen the new second before
    // the registry is read.
    ASSERT_TRUE(korvex::test::waitForWholePass(e.moduleListener()));
    ASSERT_TRUE(korvex::test::waitForWholePass(e.relayListener()));
    {
        std::lock_guard lk(e.lock());
        ASSERT_TRUE(e.controle().entry(0x1234).has_value());
        // 1 rather than 0: the second seen by both listeners was counted only once.
        EXPECT_EQ(e.controle().entry(0x1234)->countdown, 1);
    }
    clock.advanceSeconds(1);
    ASSERT_TRUE(korvex::test::waitForWholePass(e.moduleListener()));
    ASSERT_TRUE(korvex::test::waitForWholePass(e.relayListener()));
    EXPECT_EQ(g_lastOffline.load(), 0x1234);
    std::lock_guard lk(e.lock());
    EXPECT_FALSE(e.controle().entry(0x1234).has_value());
}
