// The listener and connection framework over loopback, with a small echo protocol.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/net/Servidor.h"
#include "common/util/Clock.h"
#include "common/util/Log.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

using namespace korvex;
using namespace korvex::net;
using namespace std::chrono_literals;

namespace {

using korvex::test::openFds;
using korvex::test::raiseFileLimit;
using korvex::test::waitUntil;

// What the echo protocols of one test saw.
struct Stats {
    std::atomic<int> created{0};
    std::atomic<int> ended{0};
    std::atomic<int> destroyed{0};
    std::atomic<std::size_t> maxUnconsumed{0};
    std::atomic<std::size_t> largestTake{0};
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> maxPendingOutput{0};
    std::atomic<bool> gate{true};
    std::atomic<bool> loginMatters{false};
    std::atomic<bool> raiseOnX{false};  // a poll that sees an "X" raises
    std::mutex mu;
    std::map<int, int> pollsByPeerPort;
    std::map<int, ConnectionId> idByPeerPort;
    std::vector<int> silenceLimits;

    int polls(int peerPort) {
        std::lock_guard lk(mu);
        return pollsByPeerPort[peerPort];
    }
    ConnectionId idOf(int peerPort) {
        std::lock_guard lk(mu);
        auto it = idByPeerPort.find(peerPort);
        return it == idByPeerPort.end() ? kNoConnection : it->second;
    }
};

// Echoes every byte back; with the gate shut it consumes nothing.
class Echo : public CalderProtocol {
  public:
    Echo(ConnectionId id, int silence, Stats& s) : CalderProtocol(id), s_(s) {
        ++s_.created;
        std::lock_guard lk(s_.mu);
        s_.silenceLimits.push_back(silence);
    }
    ~Echo() override { ++s_.destroyed; }

    PollResult poll() override {
        {
            std::lock_guard lk(s_.mu);
            ++s_.pollsByPeerPort[peerPort()];
            s_.idByPeerPort[peerPort()] = connectionId();
        }
        std::size_t n = in().size();
        if (n != 0 && std::memchr(in().data(), 'L', n)) loggedIn_ = true;
        if (s_.raiseOnX.load() && n != 0 && std::memchr(in().data(), 'X', n)) {
            in().clear();
            throw std::runtime_error("quadro de teste");
        }
        if (n > s_.maxUnconsumed.load()) s_.maxUnconsumed.store(n);
        if (!s_.gate.load() || n == 0) return PollResult::keep();
        if (n > s_.largestTake.load()) s_.largestTake.store(n);
        s_.consumed += n;
        out().append(in().data(), n);
        in().clear();
        if (out().size() > s_.maxPendingOutput.load()) s_.maxPendingOutput.store(out().size());
        return PollResult::keep();
    }
    std::string describe() const override { return "0x" + std::to_string(peerPort()); }
    void endSession() override { ++s_.ended; }
    // Counts as established once it has seen an "L" ("logged in"), when the test says so.
    bool established() const override { return !s_.loginMatters.load() || loggedIn_; }

  private:
    Stats& s_;
    bool loggedIn_ = false;
};

Servidor::Config echoConfig(Stats& s, OwnedRecursiveMutex* lock = nullptr) {
    Servidor::Config c;
    c.threadName = "test-listener";
    c.port = 0;
    c.lock = lock;
    c.factory = [&s](ConnectionId id, int silence) {
        return std::make_unique<Echo>(id, silence, s);
    };
    return c;
}

// A blocking loopback client with a receive time-out, so no test hangs.
class Client {
  public:
    explicit Client(int port, const char* address = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int localPort() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool send(const std::string& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads exactly n bytes; fewer when the peer closes or the time-out passes.
    std::string receive(std::size_t n) {
        std::string got;
        char buf[4096];
        while (got.size() < n) {
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    // True when the peer has closed the connection (end of stream or reset).
    bool closedByPeer() {
        char c;
        ssize_t r = ::recv(fd_, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// Waits until the listener has finished the pass it is in (a task runs at the start of the next
// one), so that what that pass does is counted.
void settle(Servidor& srv) {
    for (int round = 0; round < 2; ++round) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        srv.post([done] { done->store(true); });
        ASSERT_TRUE(waitUntil([&] { return done->load(); }));
    }
}

std::string roundTrip(Client& c, const std::string& text) {
    if (!c.send(text)) return {};
    return c.receive(text.size());
}

}  // namespace

TEST(Servidor, EchoesAndCountsConnections) {
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    ASSERT_GT(srv.boundPort(), 0);
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_TRUE(a.connected() && b.connected());
    EXPECT_EQ(roundTrip(a, "hello"), "hello");
    EXPECT_EQ(roundTrip(b, "world"), "world");
    EXPECT_TRUE(waitUntil([&] { return srv.currentConnections() == 2; }));
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{2}));
}

TEST(Servidor, ConnectionLimitClosesTheSurplusAtOnce) {
    Stats s;
    Servidor srv(echoConfig(s));
    srv.setMaxConnections(2);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "1"), "1");
    ASSERT_EQ(roundTrip(b, "2"), "2");
    Client c(srv.boundPort());
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(s.created.load(), 2);
    // The two placed connections go on working, and a place freed is taken again.
    EXPECT_EQ(roundTrip(a, "again"), "again");
    b.close();
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 1; }));
    Client d(srv.boundPort());
    EXPECT_EQ(roundTrip(d, "d"), "d");
    EXPECT_EQ(srv.currentConnections(), 2);
}

TEST(Servidor, AtTheLimitTheOldestConnectionNotLoggedInMakesRoom) {
    Stats s;
    s.loginMatters = true;
    Servidor::Config cfg = echoConfig(s);
    cfg.quietBeforeEviction = std::chrono::milliseconds(0);  // the order alone
    Servidor srv(cfg);
    srv.setMaxConnections(3);
    ASSERT_TRUE(srv.start());
    Client real(srv.boundPort());
    ASSERT_EQ(roundTrip(real, "L"), "L");
    Client idle1(srv.boundPort());
    ASSERT_EQ(roundTrip(idle1, "x"), "x");
    Client idle2(srv.boundPort());
    ASSERT_EQ(roundTrip(idle2, "x"), "x");
    // A newcomer takes the place of the oldest idle connection, not of the logged-in one.
    Client next(srv.boundPort());
    ASSERT_EQ(roundTrip(next, "L"), "L");
    EXPECT_TRUE(idle1.closedByPeer());
    EXPECT_EQ(roundTrip(idle2, "y"), "y");
    EXPECT_EQ(roundTrip(real, "z"), "z");
    Client again(srv.boundPort());
    ASSERT_EQ(roundTrip(again, "x"), "x");
    EXPECT_TRUE(idle2.closedByPeer());
    // With every connection logged in, a newcomer is refused as before.
    ASSERT_EQ(roundTrip(again, "L"), "L");
    Client surplus(srv.boundPort());
    EXPECT_TRUE(surplus.closedByPeer());
    EXPECT_EQ(roundTrip(real, "still"), "still");
    EXPECT_TRUE(waitUntil([&] { return srv.currentConnections() == 3; }));
}

// A connection heard from within the last second is never the one closed to make room: at the
// limit the newcomer is refused instead.
TEST(Servidor, AtTheLimitAConnectionJustHeardStays) {
    Stats s;
    s.loginMatters = true;
    Servidor srv(echoConfig(s));
    srv.setMaxConnections(2);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "x"), "x");
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(b, "x"), "x");
    Client c(srv.boundPort());
    EXPECT_TRUE(c.closedByPeer());
    EXPECT_EQ(roundTrip(a, "y"), "y");
    EXPECT_EQ(roundTrip(b, "y"), "y");
}

// Beyond its bound of connections not logged in, an address's newcomer takes the place of its
// own connection silent longest; logged-in ones do not count.
TEST(Servidor, ConnectionsNotLoggedInOfOneAddressMakeRoomAmongThemselves) {
    Stats s;
    s.loginMatters = true;
    Servidor::Config cfg = echoConfig(s);
    cfg.pendingPerAddress = 2;
    // The order alone: an echoed connection would otherwise be waiting for its answer.
    cfg.quietBeforeEviction = std::chrono::milliseconds(0);
    cfg.answerGrace = std::chrono::milliseconds(0);
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client in(srv.boundPort());
    ASSERT_EQ(roundTrip(in, "L"), "L");
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(b, "x"), "x");
    Client c(srv.boundPort());
    ASSERT_EQ(roundTrip(c, "x"), "x");
    Client d(srv.boundPort());
    EXPECT_EQ(roundTrip(d, "d"), "d");
    EXPECT_TRUE(b.closedByPeer());
    EXPECT_EQ(roundTrip(c, "y"), "y");
    EXPECT_EQ(roundTrip(in, "z"), "z");
}

// Many modules behind one address reconnecting at once (a restart, a NAT gateway) are accepted
// faster than they are heard: none of them is pushed out by the next while just accepted, so all
// log in.
TEST(Servidor, AStormFromOneAddressAllLogsIn) {
    Stats s;
    s.loginMatters = true;
    OwnedRecursiveMutex lock{"a trava do teste"};
    Servidor::Config cfg = echoConfig(s, &lock);
    cfg.pendingPerAddress = 4;
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    // The listener is held while the storm connects, so one pass takes it whole from the
    // queue; each peer answers at once, as a module answers its greeting.
    std::vector<std::unique_ptr<Client>> storm;
    {
        std::lock_guard hold(lock);
        for (int i = 0; i < 40; ++i) {
            storm.push_back(std::make_unique<Client>(srv.boundPort()));
            storm.back()->send("L");
        }
    }
    for (auto& c : storm) EXPECT_EQ(c->receive(1), "L");
    EXPECT_EQ(srv.currentConnections(), 40);
}

// A storm from one address reaches the listener over several passes: the modules greeted in an
// earlier pass are still composing their answers when the next ones are accepted. None of them
// is pushed out by its neighbours while it is within the quiet time.
TEST(Servidor, GreetedModulesOfAStormAreNotPushedOutBeforeTheyCanAnswer) {
    Stats s;
    s.loginMatters = true;
    Servidor::Config cfg = echoConfig(s);
    cfg.pendingPerAddress = 4;
    cfg.quietBeforeEviction = std::chrono::seconds(30);  // longer than this test
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Client>> first;
    for (int i = 0; i < 4; ++i) first.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 4; }));
    const auto passes = srv.passes();
    ASSERT_TRUE(waitUntil([&] { return srv.passes() > passes + 1; }));  // greeted
    std::vector<std::unique_ptr<Client>> next;
    for (int i = 0; i < 12; ++i) next.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 16; }));
    for (auto& c : first) EXPECT_EQ(roundTrip(*c, "L"), "L");
    for (auto& c : next) EXPECT_EQ(roundTrip(*c, "L"), "L");
}

// A protocol that raises is isolated from the others, counted, and said once with its reason.
TEST(Servidor, AProtocolThatRaisesIsCountedAndSaidOnce) {
    Stats s;
    s.raiseOnX = true;
    std::mutex mu;
    std::vector<std::string> errors;
    int owner = 0;
    LogSinkScope scope(&owner, [&](const LogEntry& e) {
        std::lock_guard lk(mu);
        if (e.severity == Severity::Error) errors.push_back(e.text);
    });
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_TRUE(a.send("X"));
    ASSERT_TRUE(waitUntil([&] { return srv.faults() == 1; }));
    ASSERT_TRUE(a.send("X"));
    ASSERT_TRUE(waitUntil([&] { return srv.faults() == 2; }));
    EXPECT_EQ(roundTrip(b, "ok"), "ok");
    std::lock_guard lk(mu);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("quadro de teste"), std::string::npos) << errors[0];
}

TEST(Servidor, ConnectionsPerAddressAreBounded) {
    Stats s;
    Servidor srv(echoConfig(s));
    srv.setMaxPerAddress(2);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_EQ(roundTrip(b, "b"), "b");
    Client c(srv.boundPort());
    EXPECT_TRUE(c.closedByPeer());
    // A place freed is taken again.
    a.close();
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 1; }));
    Client d(srv.boundPort());
    EXPECT_EQ(roundTrip(d, "d"), "d");
}

TEST(Servidor, GroupsOfSixtyFourFilledFirstFitAndRemovedWhenEmpty) {
    raiseFileLimit();
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 65; ++i) {
        clients.push_back(std::make_unique<Client>(srv.boundPort()));
        // One at a time, so the order of the groups follows the order of connecting.
        ASSERT_EQ(roundTrip(*clients.back(), "x"), "x");
    }
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{64, 1}));
    EXPECT_EQ(srv.groupCount(), 2u);

    // A place freed in the first group is taken by the next connection.
    clients[3]->close();
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 64; }));
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{63, 1}));
    clients.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_EQ(roundTrip(*clients.back(), "y"), "y");
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{64, 1}));

    // The second group goes with its last connection.
    clients[64]->close();
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 64; }));
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{64}));
    EXPECT_EQ(srv.groupCount(), 1u);
}

TEST(Servidor, GroupsTakeTheSilenceLimitWhenCreated) {
    Stats s;
    Servidor srv(echoConfig(s));
    srv.setMaxSilence(720);
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<Client>(srv.boundPort()));
        ASSERT_EQ(roundTrip(*clients.back(), "x"), "x");
    }
    srv.setMaxSilence(0);
    // The first group keeps 720 for its newcomers; a new group takes 0.
    clients[0]->close();
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 63; }));
    clients.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_EQ(roundTrip(*clients.back(), "x"), "x");
    clients.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_EQ(roundTrip(*clients.back(), "x"), "x");
    EXPECT_EQ(srv.groupSilenceLimits(), (std::vector<int>{720, 0}));
    std::lock_guard lk(s.mu);
    ASSERT_EQ(s.silenceLimits.size(), 66u);
    EXPECT_EQ(s.silenceLimits[64], 720);
    EXPECT_EQ(s.silenceLimits[65], 0);
}

TEST(Servidor, LargeInputIsTakenAtMostOneBufferAtATime) {
    Stats s;
    s.gate = false;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    Client c(srv.boundPort());
    std::string payload(20000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(c.send(payload));
    // Nothing is consumed: the in-buffer fills to the bound and stops there.
    ASSERT_TRUE(waitUntil([&] { return s.maxUnconsumed.load() == 8192; }));
    // Passes that poll the connection take nothing more from the socket.
    ASSERT_TRUE(test::waitForWholePass(srv));
    ASSERT_TRUE(test::waitForWholePass(srv));
    EXPECT_EQ(s.maxUnconsumed.load(), 8192u);
    EXPECT_EQ(s.consumed.load(), 0u);

    s.gate = true;
    srv.wake();
    EXPECT_EQ(c.receive(payload.size()), payload);
    EXPECT_EQ(s.consumed.load(), 20000u);
    EXPECT_LE(s.largestTake.load(), 8192u);
    EXPECT_LE(s.maxUnconsumed.load(), 8192u);
}

TEST(Servidor, PeerThatNeverReadsCannotPileUpOutput) {
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    Client c(srv.boundPort());
    // Send far more than the socket buffers hold and read nothing: once the listener stops
    // reading, the sends stall.
    timeval tv{1, 0};
    ASSERT_EQ(::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64 && c.send(chunk); ++i) {
    }
    EXPECT_LT(s.maxPendingOutput.load(), 1u << 20);
}

TEST(Servidor, ConfigurableBufferBound) {
    Stats s;
    s.gate = false;
    auto cfg = echoConfig(s);
    cfg.bufferLimit = 2048;
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client c(srv.boundPort());
    std::string payload(5000, 'k');
    ASSERT_TRUE(c.send(payload));
    ASSERT_TRUE(waitUntil([&] { return s.maxUnconsumed.load() == 2048; }));
    s.gate = true;
    srv.wake();
    EXPECT_EQ(c.receive(payload.size()), payload);
    EXPECT_LE(s.largestTake.load(), 2048u);
}

TEST(Servidor, PeerCloseEndsTheSessionAndDestroysTheProtocol) {
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    {
        Client c(srv.boundPort());
        ASSERT_EQ(roundTrip(c, "bye"), "bye");
    }
    ASSERT_TRUE(waitUntil([&] { return s.destroyed.load() == 1; }));
    EXPECT_EQ(s.ended.load(), 1);
    EXPECT_EQ(srv.currentConnections(), 0);
    EXPECT_EQ(srv.groupCount(), 0u);
}

TEST(Servidor, DisconnectHandlerReceivesEndedConnections) {
    Stats s;
    std::atomic<int> handed{0};
    auto cfg = echoConfig(s);
    cfg.onDisconnect = [&](std::unique_ptr<CalderProtocol> p) {
        EXPECT_NE(p, nullptr);
        ++handed;
    };
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_EQ(roundTrip(b, "b"), "b");
    a.close();
    ASSERT_TRUE(waitUntil([&] { return handed.load() == 1; }));
    srv.stop();
    ASSERT_TRUE(waitUntil([&] { return handed.load() == 2; }));
    EXPECT_EQ(s.ended.load(), 2);
    EXPECT_EQ(s.destroyed.load(), 2);
}

TEST(Servidor, StoppingOneListenerLeavesTheOthersConnections) {
    Stats s1, s2;
    OwnedRecursiveMutex engineLock{"a trava do teste"};
    Servidor one(echoConfig(s1, &engineLock));
    Servidor two(echoConfig(s2, &engineLock));
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());
    Client a(one.boundPort());
    Client b(two.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_EQ(roundTrip(b, "b"), "b");

    one.stop();
    EXPECT_FALSE(one.isListening());
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_TRUE(waitUntil([&] { return s1.destroyed.load() == 1; }));
    EXPECT_EQ(roundTrip(b, "still"), "still");
    EXPECT_EQ(s2.ended.load(), 0);
    EXPECT_TRUE(two.isListening());
}

TEST(Servidor, StartTwiceKeepsOneSocketAndRestartWorks) {
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    int port = srv.boundPort();
    int fds = openFds();
    EXPECT_TRUE(srv.start());
    EXPECT_EQ(openFds(), fds);
    EXPECT_EQ(srv.boundPort(), port);

    // Stopped and started again on the same port at once.
    {
        Client c(port);
        ASSERT_EQ(roundTrip(c, "z"), "z");
        srv.stop();
        EXPECT_TRUE(c.closedByPeer());
    }
    srv.setPort(port);
    ASSERT_TRUE(srv.start());
    EXPECT_EQ(srv.boundPort(), port);
    Client c(port);
    EXPECT_EQ(roundTrip(c, "again"), "again");
    for (int i = 0; i < 5; ++i) {
        srv.stop();
        ASSERT_TRUE(srv.start());
    }
    Client d(port);
    EXPECT_EQ(roundTrip(d, "five"), "five");
}

TEST(Servidor, StartFailsWhenThePortIsTaken) {
    Stats s;
    Servidor first(echoConfig(s));
    ASSERT_TRUE(first.start());
    Servidor second(echoConfig(s));
    second.setPort(first.boundPort());
    EXPECT_FALSE(second.start());
    EXPECT_FALSE(second.isListening());
    // The reason stays for the owner to show.
    EXPECT_EQ(second.lastError(), "bind: " + std::string(std::strerror(EADDRINUSE)));
    second.setPort(70000);
    EXPECT_FALSE(second.start());
    second.setPort(0);
    EXPECT_TRUE(second.start());
    EXPECT_EQ(second.lastError(), "");
}

// A connection is polled when its deadline comes, not every second; one without a deadline
// only on input; one that asks for it is polled again at once.
TEST(Servidor, PollsOnlyWhatIsDue) {
    struct Timed : CalderProtocol {
        Timed(ConnectionId id, std::mutex& mu, std::map<char, int>& polls)
            : CalderProtocol(id), mu_(mu), polls_(polls) {}
        PollResult poll() override {
            if (!in().empty()) {
                kind_ = static_cast<char>(in()[0]);
                in().clear();
            }
            std::lock_guard lk(mu_);
            ++polls_[kind_];
            if (kind_ == '3') return PollResult::keep(3);
            if (kind_ == '1') return PollResult::keep(1);
            if (kind_ == 'L') return PollResult::keep(4);
            if (kind_ == 'a' && polls_['a'] < 5) return PollResult::again();
            return PollResult::keep(PollResult::kNoDeadline);
        }
        char kind_ = '-';
        std::mutex& mu_;
        std::map<char, int>& polls_;
    };
    std::mutex mu;
    std::map<char, int> polls;
    auto count = [&](char k) {
        std::lock_guard lk(mu);
        return polls[k];
    };
    ManualClock clock;
    clock.setLocal(2026, 3, 4, 10, 20, 30, 0);
    Servidor::Config cfg;
    cfg.port = 0;
    cfg.clock = &clock;
    cfg.factory = [&](ConnectionId id, int) { return std::make_unique<Timed>(id, mu, polls); };
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client timed(srv.boundPort());
    Client quiet(srv.boundPort());
    Client again(srv.boundPort());
    ASSERT_TRUE(timed.send("3"));
    ASSERT_TRUE(quiet.send("n"));
    ASSERT_TRUE(again.send("a"));
    // Asks for the next second, then, polled for its input, for the fourth: nothing in between.
    Client moved(srv.boundPort());
    ASSERT_TRUE(moved.send("1"));
    ASSERT_TRUE(waitUntil([&] { return count('1') == 1; }));
    ASSERT_TRUE(moved.send("L"));
    ASSERT_TRUE(waitUntil([&] { return count('3') == 1 && count('n') == 1 && count('L') == 1; }));
    EXPECT_TRUE(waitUntil([&] { return count('a') == 5; })) << "polled again at once";
    for (int second = 1; second <= 7; ++second) {
        clock.advanceSeconds(1);
        settle(srv);
        EXPECT_EQ(count('3'), 1 + second / 3) << "at +" << second << " s";
        EXPECT_EQ(count('L'), second >= 4 ? 2 : 1) << "at +" << second << " s";
    }
    EXPECT_EQ(count('1'), 1);
    EXPECT_EQ(count('n'), 1);
    EXPECT_EQ(count('a'), 5);
}

TEST(Servidor, SecondHookAndPollOfEveryConnectionOncePerSecond) {
    Stats s;
    ManualClock clock;
    clock.setLocal(2026, 3, 4, 10, 20, 30, 0);
    std::mutex mu;
    std::vector<int> seconds;
    auto cfg = echoConfig(s);
    cfg.clock = &clock;
    cfg.onSecond = [&](int second) {
        std::lock_guard lk(mu);
        seconds.push_back(second);
    };
    Servidor srv(cfg);
    // The pass under way when this is called (which may still poll a connection whose answer
    // the client already has) has ended; nobody is polled for it. Without a wake-up the
    // listener makes a pass at least once a real second.
    auto settled = [&] {
        const auto p = srv.passes();
        return waitUntil([&] { return srv.passes() > p; });
    };
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_EQ(roundTrip(b, "b"), "b");
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(mu);
        return !seconds.empty();
    }));
    ASSERT_TRUE(settled());
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seconds.front(), 30);
    }
    settle(srv);
    int pa = s.polls(a.localPort());
    int pb = s.polls(b.localPort());
    // Input on one connection polls that one only; the clock has not moved.
    ASSERT_EQ(roundTrip(a, "more"), "more");
    settle(srv);
    EXPECT_GT(s.polls(a.localPort()), pa);
    EXPECT_EQ(s.polls(b.localPort()), pb);

    // Ringing one connection polls that one.
    ASSERT_TRUE(settled());
    pb = s.polls(b.localPort());
    pa = s.polls(a.localPort());
    srv.wakeConnection(s.idOf(b.localPort()));
    ASSERT_TRUE(waitUntil([&] { return s.polls(b.localPort()) > pb; }));
    settle(srv);
    EXPECT_EQ(s.polls(a.localPort()), pa);

    // The next wall-clock second reaches the hook and polls everybody, without any input.
    pa = s.polls(a.localPort());
    pb = s.polls(b.localPort());
    clock.advanceSeconds(1);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lk(mu);
        return seconds.size() >= 2;
    }));
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(seconds[1], 31);
    }
    EXPECT_TRUE(
        waitUntil([&] { return s.polls(a.localPort()) > pa && s.polls(b.localPort()) > pb; }));
}

TEST(Servidor, ConnectionListFile) {
    test::TempDir dir;
    Stats s;
    Servidor srv(echoConfig(s));
    std::string path = (dir / "lista.txt").string();
    // Not even listening: the header alone.
    srv.requestConnectionList(path);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
    EXPECT_EQ(test::readFile(path), "ID ZEPT\tENDERE\xC7O\tPORTA\r\n");

    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_EQ(roundTrip(b, "b"), "b");
    std::filesystem::remove(path);
    srv.requestConnectionList(path);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(path); }));
    auto line = [](int port) {
        return "0x" + std::to_string(port) + "\t127.0.0.1\t" + std::to_string(port) + "\r\n";
    };
    EXPECT_EQ(test::readFile(path),
              "ID ZEPT\tENDERE\xC7O\tPORTA\r\n" + line(a.localPort()) + line(b.localPort()));
}

TEST(Servidor, FactoryFailureClosesTheSocket) {
    Stats s;
    auto cfg = echoConfig(s);
    std::atomic<int> calls{0};
    cfg.factory = [&](ConnectionId id, int silence) -> std::unique_ptr<CalderProtocol> {
        int n = ++calls;
        if (n == 1) return nullptr;
        if (n == 2) throw std::runtime_error("no");
        return std::make_unique<Echo>(id, silence, s);
    };
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    EXPECT_TRUE(a.closedByPeer());
    Client b(srv.boundPort());
    EXPECT_TRUE(b.closedByPeer());
    Client c(srv.boundPort());
    EXPECT_EQ(roundTrip(c, "ok"), "ok");
    EXPECT_EQ(srv.groupSizes(), (std::vector<std::size_t>{1}));
}

TEST(Servidor, ProtocolThatAsksToCloseAndOneThatThrows) {
    struct Closer : CalderProtocol {
        using CalderProtocol::CalderProtocol;
        PollResult poll() override {
            if (in().empty()) return PollResult::keep();
            if (in()[0] == 'q') return PollResult::close();
            if (in()[0] == 't') {
                // Only the byte it fails on goes: "b" may come in the same read (a connection
                // accepted in the pass that read "a" is first read two passes on), and a
                // connection whose poll failed is polled again at the next second.
                in().consume(1);
                throw std::runtime_error("fault");
            }
            out().append(in().data(), in().size());
            in().clear();
            return PollResult::keep();
        }
    };
    Servidor::Config cfg;
    cfg.port = 0;
    cfg.factory = [](ConnectionId id, int) { return std::make_unique<Closer>(id); };
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    Client b(srv.boundPort());
    ASSERT_EQ(roundTrip(a, "a"), "a");
    ASSERT_TRUE(b.send("t"));
    ASSERT_EQ(roundTrip(a, "after"), "after");
    EXPECT_EQ(roundTrip(b, "b"), "b");
    ASSERT_TRUE(a.send("q"));
    EXPECT_TRUE(a.closedByPeer());
    EXPECT_TRUE(waitUntil([&] { return srv.currentConnections() == 1; }));
}

// A session that writes its last message and then asks to close once that is out: the close
// must not wait for the next wall-clock second (the clock here never moves).
TEST(Servidor, SessionClosesAsSoonAsItsLastMessageIsOut) {
    struct Farewell : CalderProtocol {
        using CalderProtocol::CalderProtocol;
        PollResult poll() override {
            if (closing && out().empty()) return PollResult::close();
            if (!in().empty()) {
                in().clear();
                out().append("bye", 3);
                closing = true;
            }
            return PollResult::keep();
        }
        bool closing = false;
    };
    ManualClock clock;
    clock.setLocal(2026, 3, 4, 10, 20, 30, 0);
    Servidor::Config cfg;
    cfg.port = 0;
    cfg.clock = &clock;
    cfg.factory = [](ConnectionId id, int) { return std::make_unique<Farewell>(id); };
    Servidor srv(cfg);
    ASSERT_TRUE(srv.start());
    Client a(srv.boundPort());
    ASSERT_TRUE(a.send("x"));
    EXPECT_EQ(a.receive(3), "bye");
    EXPECT_TRUE(a.closedByPeer());
}

TEST(Servidor, FloodBeyondTheLimitNeitherCrashesNorLeaks) {
    raiseFileLimit();
    Stats s;
    Servidor srv(echoConfig(s));
    srv.setMaxConnections(10);
    ASSERT_TRUE(srv.start());
    int baseline = openFds();
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 3000; ++i) {
            clients.push_back(std::make_unique<Client>(srv.boundPort()));
        }
        ASSERT_TRUE(waitUntil([&] { return s.created.load() >= 10; }));
        int working = 0;
        for (int i = 0; i < 10; ++i) {
            if (roundTrip(*clients[i], "k") == "k") ++working;
        }
        EXPECT_EQ(working, 10);
        EXPECT_EQ(srv.currentConnections(), 10);
        EXPECT_EQ(s.created.load(), 10);
    }
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return openFds() <= baseline; }));
    EXPECT_EQ(s.destroyed.load(), 10);
}

TEST(Servidor, IdleListenerDoesNotSpin) {
    Stats s;
    Servidor srv(echoConfig(s));
    ASSERT_TRUE(srv.start());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i) clients.push_back(std::make_unique<Client>(srv.boundPort()));
    ASSERT_TRUE(waitUntil([&] { return srv.currentConnections() == 100; }));
    ASSERT_TRUE(test::waitForWholePass(srv));  // the work of the new connections is done
    auto before = srv.passes();
    std::this_thread::sleep_for(2500ms);  // the span over which passes are counted
    // About one pass per wall-clock second; a busy loop would make thousands.
    EXPECT_LE(srv.passes() - before, 10u);
}

TEST(Servidor, ShutdownFromAnyStateAndDestroyWhileServing) {
    Stats s;
    { Servidor idle(echoConfig(s)); }
    {
        Servidor srv(echoConfig(s));
        ASSERT_TRUE(srv.start());
        Client c(srv.boundPort());
        ASSERT_EQ(roundTrip(c, "x"), "x");
        srv.shutdown();
        EXPECT_FALSE(srv.start());
        EXPECT_TRUE(c.closedByPeer());
    }
    EXPECT_EQ(s.created.load(), s.destroyed.load());
    EXPECT_EQ(s.ended.load(), s.destroyed.load());
}
