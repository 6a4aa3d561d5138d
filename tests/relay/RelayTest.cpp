// The relay session on the engine's relay listener, with the relay client over loopback.
// The module side is played through the registry (answers routed as a module session does).

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/crypto/Chaves.h"
#include "common/crypto/TRijndael.h"
#include "common/net/relay/RelayClient.h"
#include "common/util/Clock.h"
#include "engine/Engine.h"
#include "engine/FarlinkProtocol.h"
#include "tests/relay/ModuleDriver.h"
#include "tests/support/Loopback.h"

using namespace korvex;
using namespace korvex::engine;
using namespace korvex::relay;
using namespace std::chrono_literals;

namespace {

using korvex::test::openFds;
using korvex::test::waitUntil;

// Builds a one-record control frame for a module; for example, control(0x1234, 0x50) gives {0, 9,
// 0, 0, 0x12, 0x34, 1, 0xFF, 0x50}. In these tests, 0x10 answers an accepted login, 0x20 a refused
// one, 0x50 an echo, 1 a module not on line and 2 a refused record.
Bytes control(std::uint32_t module, std::uint8_t code) {
    return Bytes{0,
                 9,
                 static_cast<std::uint8_t>(module >> 24),
                 static_cast<std::uint8_t>(module >> 16),
                 static_cast<std::uint8_t>(module >> 8),
                 static_cast<std::uint8_t>(module),
                 1,
                 0xFF,
                 code};
}

std::atomic<int> g_hostAnswers{0};
// Counts answers given to the host callback.
std::int32_t countHostAnswer(const std::uint8_t*, std::int32_t) {
    ++g_hostAnswers;
    return 0;
}

class RelayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The manual clock moves only when a test advances it, so each time limit below is reached
        // exactly when the test chooses.
        clock.setLocal(2026, 5, 6, 12, 0, 0);
        engine = std::make_unique<Engine>(clock);
        // Port 0 lets the system choose a port, and boundPort reads back the one actually bound.
        ASSERT_EQ(engine->startRelay(0, "segredo"), 0);
        port = engine->relayListener().boundPort();
    }

    // A client that has read its greeting.
    std::unique_ptr<RelayClient> greeted() {
        auto c = std::make_unique<RelayClient>();
        std::string error;
        EXPECT_TRUE(c->connect("127.0.0.1", port, 5s, error)) << error;
        c->start();
        auto g = c->nextFrame(10s);
        EXPECT_TRUE(g.has_value());
        if (g) {
            // The client hands over the greeting already decrypted; on the wire it is one
            // encrypted block.
            EXPECT_EQ(*g, (Bytes{0, 0x0B, 0, 0, 0, 0, 3, 0xFF, 0x43, 0x03, 0x8E}));
        }
        return c;
    }
    std::unique_ptr<RelayClient> loggedIn(bool listenAll = false) {
        auto c = greeted();
        if (listenAll) {
            c->loginWithOptions("segredo", true, 0);
        } else {
            c->login("segredo");
        }
        // Every session built here has passed the login, so the frames read after it are the
        // test's own.
        EXPECT_EQ(next(*c), control(0, 0x10));
        return c;
    }
    static Bytes next(RelayClient& c) {
        auto f = c.nextFrame(10s);
        return f ? *f : Bytes{};
    }
    static bool closed(RelayClient& c) {
        // The engine closes sockets from its own thread, so this polls rather than checking once.
        return waitUntil([&] { return !c.connected(); });
    }
    void online(std::int32_t module, int level) {
        std::lock_guard lk(engine->lock());
        // The second value, 10000 + module, is what takeNextCommand must be given later for the
        // same module.
        engine->controle().registerOnline(module, 10000 + module, level);
    }
    // What a module session does with an answer.
    void answer(std::int32_t module, std::int32_t requester, Bytes data) {
        std::lock_guard lk(engine->lock());
        // Tests pass -1 as requester for an answer that no relay command asked for.
        engine->controle().routeAnswer(module, requester, data);
    }
    std::size_t queued() {
        std::lock_guard lk(engine->lock());
        // Reads engine state under the engine's lock, because the relay thread changes that state.
        return engine->controle().commands().queue().size();
    }
    std::size_t relaySessions() {
        std::lock_guard lk(engine->lock());
        return engine->controle().commands().relaySessions().size();
    }

    ManualClock clock;
    std::unique_ptr<Engine> engine;
    int port = 0;
};

}  // namespace

TEST_F(RelayTest, GreetingIsOneEncryptedBlock) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::uint8_t block[16];
    // MSG_WAITALL waits for all 16 bytes, exactly one cipher block, read before anything has been
    // sent.
    ASSERT_EQ(::recv(fd, block, sizeof block, MSG_WAITALL), 16);
    crypto::TRijndael cipher(crypto::chaves().farlink.data());
    cipher.decryptBlock(block);
    // The 11 frame bytes are followed by zero padding, since the array's remaining elements are
    // zero-initialized.
    const std::uint8_t expected[16] = {0x00, 0x0B, 0, 0, 0, 0, 0x03, 0xFF, 0x43, 0x03, 0x8E};
    EXPECT_EQ(Bytes(block, block + 16), Bytes(expected, expected + 16));
    ::close(fd);
}

TEST_F(RelayTest, RefusedLoginClosesTheConnection) {
    auto c = greeted();
    c->login("errada");
    EXPECT_EQ(next(*c), control(0, 0x20));
    EXPECT_TRUE(closed(*c)) << "one password per connection";
    // A refused login never becomes a relay session.
    EXPECT_EQ(relaySessions(), 0u);
    c = greeted();
    c->login("segredo");  // followed by a NUL byte
    EXPECT_EQ(next(*c), control(0, 0x10));
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 1; }));
    // Without the closing NUL too.
    auto d = greeted();
    const std::string pw = "segredo";
    Bytes f{0, static_cast<std::uint8_t>(2 + pw.size())};
    f.insert(f.end(), pw.begin(), pw.end());
    d->sendFrame(f);
    EXPECT_EQ(next(*d), control(0, 0x10));
    // The session ends: it leaves the relay sessions.
    c->close();
    d->close();
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 0; }));
}

// A login frame may carry many password options: only the first counts, answered once, so one
// frame cannot test a list of guesses.
TEST_F(RelayTest, OptionLoginTakesTheFirstPasswordOnlyAndSetsListenAll) {
    auto c = greeted();
    // The frame length, 19 here, is filled in below from the vector's size.
    Bytes f{0, 0, 1, 3, 'b', 'a', 'd', 2, 1, 1, 1, 7, 's', 'e', 'g', 'r', 'e', 'd', 'o'};
    f[1] = static_cast<std::uint8_t>(f.size());
    c->sendFrame(f);
    EXPECT_EQ(next(*c), control(0, 0x20));
    EXPECT_TRUE(closed(*c));
    // After the close no second frame is waiting, so the later "segredo" option drew no answer.
    EXPECT_FALSE(c->nextFrame(0ms).has_value()) << "a single answer";
    EXPECT_EQ(relaySessions(), 0u);

    c = greeted();
    Bytes g{0, 0, 1, 7, 's', 'e', 'g', 'r', 'e', 'd', 'o', 2, 1, 1, 1, 3, 'b', 'a', 'd'};
    g[1] = static_cast<std::uint8_t>(g.size());
    c->sendFrame(g);
    EXPECT_EQ(next(*c), control(0, 0x10));
    ASSERT_TRUE(waitUntil([&] { return relaySessions() == 1; }));
    c->echo();
    // The echo's answer arriving as the very next frame shows that the trailing "bad" option drew
    // no answer.
    EXPECT_EQ(next(*c), control(0, 0x50)) << "a single answer";
    std::lock_guard lk(engine->lock());
    // Option 2 with value 1 set listenAll on the session.
    EXPECT_TRUE(engine->controle().commands().relaySessions().front().listenAll);
}

TEST_F(RelayTest, ConnectionWithoutLoginClosedAtTheLoginLimit) {
    auto idle = greeted();
    auto in = loggedIn();
    // The listener checks limits only on a pass, so each clock step is followed by wake. One
    // second short of kLoginLimit, the connection without a login stays open.
    clock.advanceSeconds(FarlinkProtocol::kLoginLimit - 1);
    engine->relayListener().wake();
    in->echo();
    EXPECT_EQ(next(*in), control(0, 0x50));
    EXPECT_TRUE(idle->connected());
    clock.advanceSeconds(1);
    engine->relayListener().wake();
    EXPECT_TRUE(closed(*idle));
    in->echo();
    // The logged-in session is not subject to the login limit and still answers.
    EXPECT_EQ(next(*in), control(0, 0x50));
}

// A NUL inside the password is part of it; only the plain form's one closing NUL is not.
TEST_F(RelayTest, PasswordsAreComparedWholeNotCutAtANul) {
    auto frameOf = [](Bytes body) {
        Bytes f{0, static_cast<std::uint8_t>(2 + body.size())};
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    auto plain = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    auto option = [&](const std::string& text) {
        Bytes b{1, static_cast<std::uint8_t>(text.size())};
        b.insert(b.end(), text.begin(), text.end());
        return b;
    };
    using namespace std::string_literals;
    const struct {
        Bytes body;
        std::uint8_t answer;
    } cases[] = {
        {plain("segredo\0x"s), 0x20}, {plain("segredo\0\0"s), 0x20}, {plain("segredo\0"s), 0x10},
        {plain("segredo"), 0x10},     {option("segredo\0x"s), 0x20}, {option("segredo\0"s), 0x20},
        {option("segredo"), 0x10},
    };
    // "segredo\0\0" fails because only one closing NUL is taken off the plain form. The option
    // form takes off none, so "segredo\0" fails there.
    for (const auto& k : cases) {
        auto c = greeted();
        c->sendFrame(frameOf(k.body));
        // The body size in the failure message tells the cases apart.
        EXPECT_EQ(next(*c), control(0, k.answer)) << k.body.size();
    }
}

TEST_F(RelayTest, LoginFramesWithoutPasswordAreRefused) {
    const Bytes cases[] = {
        Bytes{0, 0},                  // length 0
        Bytes{0, 1},                  // length 1
        Bytes{0, 5, 2, 1, 1},         // listen-all alone
        Bytes{0, 6, 1, 9, 's', 'e'},  // password option cut off by the frame's end
        Bytes{0, 4, 3, 0},            // idle option without its bytes
    };
    for (const auto& f : cases) {
        auto c = greeted();
        c->sendFrame(f);
        EXPECT_EQ(next(*c), control(0, 0x20));
        EXPECT_TRUE(closed(*c));
    }
    // None of the refused frames left a session behind.
    EXPECT_EQ(relaySessions(), 0u);
}

TEST_F(RelayTest, EngineWithoutRelayPasswordLetsNobodyIn) {
    engine->stopRelay();
    // With an empty relay password every login is refused, even one whose password is also empty.
    ASSERT_EQ(engine->startRelay(0, ""), 0);
    // Restarting binds a new port, which greeted then reads.
    port = engine->relayListener().boundPort();
    auto c = greeted();
    c->sendFrame(Bytes{0, 4, 1, 0});  // option form, empty password
    EXPECT_EQ(next(*c), control(0, 0x20));
    c = greeted();
    c->login("");
    EXPECT_EQ(next(*c), control(0, 0x20));
}

TEST_F(RelayTest, ControlRecords) {
    auto c = loggedIn();
    c->sendFrame(Bytes{0, 9, 0, 0, 0x12, 0x34, 1, 0xFF, 0x50});
    // An echo is answered with the module field it carried.
    EXPECT_EQ(next(*c), control(0x1234, 0x50));
    c->link(0x1A2B);
    EXPECT_EQ(next(*c), (Bytes{0, 10, 0, 0, 0, 0, 1, 0xFF, 0x60, 0}));
    c->sendFrame(Bytes{0, 9, 0, 0, 0, 7, 1, 0xFF, 0x77});
    // An unknown control code gets answer 2, carrying the frame's module.
    EXPECT_EQ(next(*c), control(7, 2));
    // A control record without its code, and a link without its module.
    c->sendFrame(Bytes{0, 8, 0, 0, 0, 7, 1, 0xFF});
    EXPECT_EQ(next(*c), control(7, 2));
    c->sendFrame(Bytes{0, 10, 0, 0, 0, 7, 2, 0xFF, 0x60, 0x1A});
    // A two-byte link payload is too short to hold a module and is refused, so the earlier link
    // stays the only one.
    EXPECT_EQ(next(*c), control(7, 2));
    std::lock_guard lk(engine->lock());
    ASSERT_EQ(engine->controle().commands().relayLinks().size(), 1u);
    EXPECT_EQ(engine->controle().commands().relayLinks().front().module, 0x1A2B);
}

TEST_F(RelayTest, CommandRefusals) {
    auto c = loggedIn();
    // Module not on line: a 9-byte frame ending FF 01.
    c->sendCommands(0x1A2B, Bytes{0, 3});
    // The answer for a module that is not registered online is a single nine-byte control frame.
    Bytes f = next(*c);
    EXPECT_EQ(f, control(0x1A2B, 1));
    EXPECT_EQ(f.size(), 9u);

    // Level 1 accepts types up to 6: the first record is queued, the second refused.
    online(0x0010, 1);
    // {0, 3} is type 3, and {1, 7, 0x01} is type 7 with one payload byte. One answer 2 covers the
    // frame, while the accepted record still reaches the queue.
    c->sendCommands(0x0010, Bytes{0, 3, 1, 7, 0x01});
    EXPECT_EQ(next(*c), control(0x10, 2));
    EXPECT_EQ(queued(), 1u);
    std::lock_guard lk(engine->lock());
    const auto& q = engine->controle().commands().queue().front();
    EXPECT_EQ(q.module, 0x10);
    // The queue keeps the record bytes as they were sent.
    EXPECT_EQ(q.data, (Bytes{0, 3}));
}

TEST_F(RelayTest, LongClassSevenCommandIsRefusedForALevelTwoModule) {
    online(0x0020, 2);
    auto c = loggedIn();
    // A record of length 100 and type 9, 102 bytes in all.
    Bytes rec{100, 9};
    rec.resize(102, 0x11);
    c->sendCommands(0x20, rec);
    EXPECT_EQ(next(*c), control(0x20, 2));
    // Nothing of the refused record is queued.
    EXPECT_EQ(queued(), 0u);
}

TEST_F(RelayTest, RecordsRunningPastTheFrameAreRefused) {
    online(0x0030, 3);
    auto c = loggedIn();
    const Bytes bad[] = {
        Bytes{0, 3},            // header cut off
        Bytes{5, 3, 1},         // payload cut off
        Bytes{0, 12},           // long form without its high length byte
        Bytes{4, 12, 0, 1, 2},  // long form payload cut off
    };
    for (const auto& rec : bad) {
        Bytes records{0, 2};  // a good record first
        records.insert(records.end(), rec.begin(), rec.end());
        // The two-byte entries are not appended; for them the frame carries the good record
        // followed by the lone byte 5.
        if (rec.size() == 2) records = Bytes{0, 2, 5};  // a lone byte after the good record
        c->sendCommands(0x30, records);
        EXPECT_EQ(next(*c), control(0x30, 2));
    }
    // Each good record went to the queue; nothing of the broken ones did.
    EXPECT_EQ(queued(), 4u);
    // Frames too short for a module field are dropped; the session goes on.
    c->sendFrame(Bytes{0, 3, 0});
    c->sendFrame(Bytes{0, 0});
    // Four loops queued one good record each. The frames {0, 3, 0} and {0, 0} have no room for the
    // four-byte module field and are dropped, and this echo is still answered.
    c->echo();
    EXPECT_EQ(next(*c), control(0, 0x50));
}

TEST_F(RelayTest, OversizedFrameEndsOnlyThatSession) {
    auto a = loggedIn();
    auto b = loggedIn();
    Bytes f(16, 0);
    f[0] = 0x23;
    f[1] = 0x28;  // 9000
    // The announced 9000 bytes are over the frame limit, so session a ends, while b on the same
    // listener keeps working.
    a->sendFrame(f);
    EXPECT_TRUE(closed(*a));
    b->echo();
    EXPECT_EQ(next(*b), control(0, 0x50));
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 1; }));
}

TEST_F(RelayTest, AnswersForTheSessionsCommandsComeBack) {
    online(0x0020, 3);
    online(0x0021, 3);
    auto c = loggedIn();
    c->sendCommands(0x20, Bytes{0, 3});
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    std::int32_t requester;
    {
        std::lock_guard lk(engine->lock());
        // The requester the engine recorded for the command is what the module session's answer
        // must carry.
        requester = engine->controle().commands().queue().front().requester;
        // The module's session takes it.
        ASSERT_TRUE(engine->controle().takeNextCommand(0x20, 10000 + 0x20).has_value());
    }
    answer(0x20, requester, Bytes{2, 3, 0xAA, 0xBB});
    // The answer comes back framed with its module: 2 + 4 + 4 = 10 bytes.
    EXPECT_EQ(next(*c), (Bytes{0, 10, 0, 0, 0, 0x20, 2, 3, 0xAA, 0xBB}));

    // An answer of a module the session addressed before still reaches it.
    c->sendCommands(0x21, Bytes{0, 3});
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    {
        std::lock_guard lk(engine->lock());
        engine->controle().takeNextCommand(0x21, 10000 + 0x21);
    }
    // The first command's requester still routes to this session after the session addressed
    // module 0x21.
    answer(0x20, requester, Bytes{1, 0, 0});
    EXPECT_EQ(next(*c), (Bytes{0, 9, 0, 0, 0, 0x20, 1, 0, 0}));
}

TEST_F(RelayTest, AnswerForAClosedSessionNeverReachesTheNextClient) {
    online(0x0020, 3);
    auto take = [&] {  // what the module's session does with the queued command
        std::lock_guard lk(engine->lock());
        auto t = engine->controle().takeNextCommand(0x20, 10000 + 0x20);
        return t ? t->requester : -1;
    };
    auto a = loggedIn();
    a->sendCommands(0x20, Bytes{0, 3});
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    const std::int32_t first = take();
    a->close();
    ASSERT_TRUE(waitUntil([&] { return relaySessions() == 0; }));
    // The next client usually gets the socket number the first one had.
    auto b = loggedIn();
    b->sendCommands(0x20, Bytes{0, 3});
    ASSERT_TRUE(waitUntil([&] { return queued() == 1; }));
    const std::int32_t second = take();
    answer(0x20, first, Bytes{1, 3, 0xAA});
    answer(0x20, second, Bytes{1, 3, 0xBB});
    // The first frame b reads is the answer to its own command; the answer addressed to the closed
    // session's requester does not reach b.
    EXPECT_EQ(next(*b), (Bytes{0, 9, 0, 0, 0, 0x20, 1, 3, 0xBB}));
}

TEST_F(RelayTest, AnswerBehindTheSessionsNextCommandComesOnceTheModuleTakesIt) {
    online(0x0020, 2);
    auto c = loggedIn();
    c->sendCommands(0x20, Bytes{0, 3, 0, 3});  // two commands in one frame
    ASSERT_TRUE(waitUntil([&] { return queued() == 2; }));
    std::int32_t requester;
    {
        std::lock_guard lk(engine->lock());
        auto t = engine->controle().takeNextCommand(0x20, 10000 + 0x20);
        ASSERT_TRUE(t.has_value());
        requester = t->requester;
    }
    // The first answer waits behind the second command, which the module takes next.
    std::uint64_t passes;
    {
        std::lock_guard lk(engine->lock());
        engine->controle().routeAnswer(0x20, requester, Bytes{1, 3, 0xAA});
        // passes is read in the same locked step as the routing, so the wait below needs a pass
        // made while the answer is pending.
        passes = engine->relayListener().passes();
    }
    // The listener runs at least once with the answer pending while the second command is still
    // queued.
    ASSERT_TRUE(waitUntil([&] { return engine->relayListener().passes() > passes; }));
    {
        std::lock_guard lk(engine->lock());
        ASSERT_TRUE(engine->controle().takeNextCommand(0x20, 10000 + 0x20).has_value());
    }
    // Once the module takes the second command, the held answer is delivered.
    EXPECT_EQ(next(*c), (Bytes{0, 9, 0, 0, 0, 0x20, 1, 3, 0xAA}));
}

TEST_F(RelayTest, LinkedSessionTakesTheModulesUnsolicitedAnswers) {
    // The callback is set on the controller directly, so the count below shows the answers the
    // host gets.
    engine->controle().setRetornoExecute(&countHostAnswer);
    g_hostAnswers = 0;
    online(0x1A2B, 3);
    auto c = loggedIn();
    c->link(0x1A2B);
    EXPECT_EQ(next(*c), (Bytes{0, 10, 0, 0, 0, 0, 1, 0xFF, 0x60, 0}));
    // The link sends this session an answer that no command asked for.
    answer(0x1A2B, -1, Bytes{2, 3, 0x01, 0x02});
    EXPECT_EQ(next(*c), (Bytes{0, 10, 0, 0, 0x1A, 0x2B, 2, 3, 0x01, 0x02}));
    EXPECT_EQ(g_hostAnswers.load(), 0);
    // Once the session has gone, the host gets them again.
    c->close();
    ASSERT_TRUE(waitUntil([&] { return relaySessions() == 0; }));
    answer(0x1A2B, -1, Bytes{2, 3, 0x01, 0x02});
    // The count is checked right after answer() returns, with no wait, so the host callback has
    // already run by then.
    EXPECT_EQ(g_hostAnswers.load(), 1);
}

TEST_F(RelayTest, ListenAllReceivesBroadcastsOfEveryModule) {
    online(0x0001, 3);
    online(0x0002, 3);
    auto all = loggedIn(true);
    auto plain = loggedIn(false);
    answer(0x0001, -1, Bytes{1, 240, 0x55});
    answer(0x0002, -1, Bytes{2, 240, 0, 0x66, 0x77});
    // The listen-all session gets the type 240 records of both modules, each framed with its
    // module.
    EXPECT_EQ(next(*all), (Bytes{0, 9, 0, 0, 0, 1, 1, 240, 0x55}));
    EXPECT_EQ(next(*all), (Bytes{0, 11, 0, 0, 0, 2, 2, 240, 0, 0x66, 0x77}));
    plain->echo();
    // The plain session's next frame is its echo answer, so no broadcast reached it.
    EXPECT_EQ(next(*plain), control(0, 0x50));
}

// The client's socket under load: frames sent from several threads at once all arrive whole,
// and closing from the frame handler ends the connection without leaving a descriptor open.
TEST_F(RelayTest, ClientSendsFromManyThreadsAndClosesFromItsHandler) {
    // The descriptor count before the client exists; after the client is destroyed the count must
    // return to it.
    const int fds = openFds();
    constexpr int kThreads = 4, kEchoes = 50;
    {
        RelayClient c;
        std::string error;
        ASSERT_TRUE(c.connect("127.0.0.1", port, 5s, error)) << error;
        std::atomic<int> frames{0}, echoes{0};
        std::atomic<bool> closedSeen{false};
        // The first handler sees every frame and closes the client on the handler's thread once
        // the last expected echo answer arrives. The second handler runs when the connection ends.
        c.start(
            [&](const Bytes& f) {
                ++frames;
                if (f == control(0, 0x50) && ++echoes == kThreads * kEchoes) c.close();
            },
            [&](const std::string&) { closedSeen = true; });
        ASSERT_TRUE(c.login("segredo"));
        ASSERT_TRUE(waitUntil([&] { return relaySessions() == 1; }));
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&] {
                for (int i = 0; i < kEchoes; ++i) c.echo();
            });
        }
        for (auto& t : senders) t.join();
        EXPECT_TRUE(waitUntil([&] { return closedSeen.load(); }));
        EXPECT_EQ(echoes.load(), kThreads * kEchoes);
        // Every frame passes through the handler, the greeting and the login answer included.
        EXPECT_EQ(frames.load(), kThreads * kEchoes + 2);  // greeting and login answer too
        EXPECT_FALSE(c.connected());
        // echo reports failure once the client is closed.
        EXPECT_FALSE(c.echo());
    }
    EXPECT_TRUE(waitUntil([&] { return openFds() == fds; }));
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 0; }));
}

TEST_F(RelayTest, IdleSessionsAreClosed) {
    auto quiet = loggedIn();
    auto partial = greeted();
    // The frame announces 40 bytes but only one block is sent, so the frame never completes and
    // the connection never logs in.
    partial->sendFrame(Bytes{0, 40, 1, 7});  // announces 40 bytes, sends one block only
    // Login option 3 may lengthen the idle limit, never shorten it.
    auto shortLimit = greeted();
    shortLimit->loginWithOptions("segredo", false, 30);
    EXPECT_EQ(next(*shortLimit), control(0, 0x10));
    auto longLimit = greeted();
    longLimit->loginWithOptions("segredo", false, 900);
    EXPECT_EQ(next(*longLimit), control(0, 0x10));

    // 31 s is past the 30 s asked for, yet every session stays, so that option did not shorten the
    // default limit.
    clock.advanceSeconds(31);
    engine->relayListener().wake();
    shortLimit->echo();
    EXPECT_EQ(next(*shortLimit), control(0, 0x50));
    quiet->echo();
    EXPECT_EQ(next(*quiet), control(0, 0x50));
    longLimit->echo();
    EXPECT_EQ(next(*longLimit), control(0, 0x50));

    // 601 s after the echoes at 31 s, the quiet, partial and short-limit connections are closed,
    // while the 900 s session stays.
    clock.advanceSeconds(601);
    engine->relayListener().wake();
    EXPECT_TRUE(closed(*quiet));
    EXPECT_TRUE(closed(*partial));
    EXPECT_TRUE(closed(*shortLimit));
    EXPECT_TRUE(longLimit->connected());
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 1; }));

    // 300 s more puts the last session 901 s past its echo, one second beyond its limit.
    clock.advanceSeconds(300);
    engine->relayListener().wake();
    EXPECT_TRUE(closed(*longLimit));
    EXPECT_TRUE(waitUntil([&] { return relaySessions() == 0; }));
}

TEST_F(RelayTest, FloodOfConnectionsLeavesOtherSessionsAlone) {
    rlimit rl{};
    // Raises the soft descriptor limit to the hard one, so that 2000 client sockets and the
    // engine's side of each fit.
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    auto keeper = loggedIn();
    const int before = openFds();
    {
        std::vector<int> fds;
        for (int i = 0; i < 2000; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Each connection sends 23 bytes, one whole block and seven bytes left over.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                // Garbage instead of a login.
                ::send(fd, "garbage-garbage-garbage", 23, MSG_NOSIGNAL);
            }
            fds.push_back(fd);
        }
        // Garbage decrypts to a frame length that is mostly too large: those sessions end.
        keeper->echo();
        // The keeper is still answered while all the flood connections are open.
        EXPECT_EQ(next(*keeper), control(0, 0x50));
        for (int fd : fds) ::close(fd);
    }
    // Once the flood sockets are closed, only the keeper's connection remains.
    EXPECT_TRUE(waitUntil([&] { return engine->relayListener().currentConnections() == 1; }));
    EXPECT_TRUE(waitUntil([&] { return openFds() <= before; }));
    EXPECT_EQ(relaySessions(), 1u);
    keeper->echo();
    EXPECT_EQ(next(*keeper), control(0, 0x50));
}

namespace {
// Answers 1234 for every module and is installed as the controller's password check below.
std::int32_t password1234(std::int32_t) {
    return 1234;
}
}  // namespace

TEST_F(RelayTest, ModuleThatNeverAnswersGivesTheFailureRecord) {
    engine->controle().setConferidorSenhas(&password1234);
    // Port 0 lets the system choose the module port, and boundPort reads it back.
    engine->setPort(0);
    ASSERT_EQ(engine->startModules(), 0);
    modsim::SimConfig cfg;
    cfg.module = 0x1A2B;
    cfg.level = 2;
    test::ModuleDriver m(engine->moduleListener().boundPort(), cfg);
    ASSERT_TRUE(waitUntil([&] { return m.loggedIn(); }));
    // Set after the login, so the module logs in normally and then ignores everything, the command
    // included.
    m.setDeaf(true);
    auto c = loggedIn();
    c->sendCommands(0x1A2B, commandRecord(3, {}));
    // The command leaves the queue for the module, which says nothing.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(engine->lock());
        auto e = engine->controle().entry(0x1A2B);
        // lastCommandType 3 with an empty queue means the command has been handed to the module
        // session.
        return e && e->lastCommandType == 3 && engine->controle().commands().queue().empty();
    }));
    // Advancing the manual clock 121 s and waking the module listener so it checks brings the
    // answer for the module that never replied.
    clock.advanceSeconds(121);
    engine->moduleListener().wake();
    // The answer is one record of length 1, type 0 and payload 0, framed with the module.
    EXPECT_EQ(next(*c), (Bytes{0, 9, 0, 0, 0x1A, 0x2B, 1, 0, 0}));
}
