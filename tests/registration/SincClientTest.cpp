// The registration tool's client against the receiver program on loopback, and against peers
// that misbehave.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/crypto/Chaves.h"
#include "common/sync/SyncCodec.h"
#include "registration/Configuracao.h"
#include "registration/ListaKorvex.h"
#include "registration/SincClient.h"
#include "tests/registration/ReceiverSetup.h"
#include "tests/registration/UiQueue.h"
#include "tests/support/Loopback.h"
#include "tests/sync/FakeSyncServer.h"
#include "tools/modsim/ModSim.h"

namespace korvex::cadastro {
namespace {

using namespace std::chrono_literals;
using test::waitUntil;

// One registration tool: its settings folder, its list, its client; the test thread is its
// user-interface thread.
struct Tool {
    test::TempDir dir;
    // Members are built in declaration order, so dir exists before the settings path inside it is
    // formed.
    Configuracao cfg{(dir / "Configuracao.ini").string()};
    ListaKorvex lista;
    test::UiQueue ui;
    // The kinds passed to requestAnswered are kept in the order they arrive, so tests can compare
    // the whole sequence.
    std::vector<int> answers;
    int refreshes = 0;
    // This is declared last, so it is destroyed first, before the list, queue and counters that
    // its hooks and references use.
    std::unique_ptr<SincClient> client;

    // The post hook queues work on ui instead of running it, so the client's list updates happen
    // only when the test thread pumps. The password is captured by value for the hook's later
    // calls.
    Tool(int port, std::string password = "segredo") {
        cfg.sincronismo.Endereco = "127.0.0.1";
        cfg.sincronismo.Porta = std::to_string(port);
        SincClient::Hooks h;
        h.post = [this](SincClient::Task t) { ui.post(std::move(t)); };
        h.refresh = [this] { ++refreshes; };
        h.requestAnswered = [this](int kind) { answers.push_back(kind); };
        h.password = [password] { return password; };
        client = std::make_unique<SincClient>(cfg, lista, h);
    }
    // Waits, running the posted tasks, until the condition holds.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
        return waitUntil(
            [&] {
                ui.pump();
                return pred();
            },
            limit);
    }
    // The result is "-" for a missing identifier, otherwise "<timeout> on" or "<timeout> off", for
    // example "60 off".
    std::string entry(std::int32_t id) {
        int i = lista.IndexOfId(id);
        if (i < 0) return "-";
        auto* e = lista.EntryAt(i);
        return std::to_string(e->timeout) + (e->online ? " on" : " off");
    }
};

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(SincClientLive, LoadsTheTableCarriesRequestsAndFollowsOthersAndStatus) {
    test::LiveReceiver rx({{"00A1", 60}, {"00B2", 120}});
    ASSERT_TRUE(rx.start());
    // Both tools connect to the same receiver, so b observes a's requests only through the
    // receiver's forwarding.
    Tool a(rx.syncPort), b(rx.syncPort);
    ASSERT_TRUE(a.until([&] {
        return a.client->state() == SincClient::Synced && a.lista.Count() == 2;
    })) << a.client->state()
        << " " << a.client->lastError() << "\n"
        << rx.log();
    ASSERT_TRUE(b.until([&] { return b.lista.Count() == 2; }));
    EXPECT_EQ(a.entry(0xA1), "60 off");
    EXPECT_EQ(a.entry(0xB2), "120 off");
    EXPECT_TRUE(a.client->tableLoaded());

    // Register: answered, stored by the receiver, seen by the other tool. (The tool's own list
    // takes its own changes from the dialog, as here.)
    a.lista.AddEntry({0xC3, 30, false});
    // A return of 0 means the request went out; the refusal tests below show 1 when it cannot be
    // sent.
    ASSERT_EQ(a.client->Register(0xC3, 30), 0);
    ASSERT_TRUE(a.until([&] { return a.answers == std::vector<int>{SincClient::AnswerRegister}; }));
    // Plain waitUntil is enough here because the table file is read from disk and needs no
    // pumping.
    EXPECT_TRUE(waitUntil([&] { return contains(rx.tableFile(), "00C3"); })) << rx.tableFile();
    // b has to pump its own queue to apply the forwarded registration.
    EXPECT_TRUE(b.until([&] { return b.entry(0xC3) == "30 off"; }));

    // Change to a new identifier and time-out.
    a.lista.ChangeId(0xA1, 0xA5, 600);
    ASSERT_EQ(a.client->Change(0xA1, 0xA5, 600), 0);
    ASSERT_TRUE(a.until([&] { return a.answers.size() == 2; }));
    EXPECT_EQ(a.answers[1], SincClient::AnswerChange);
    EXPECT_TRUE(waitUntil([&] {
        std::string f = rx.tableFile();
        return contains(f, "00A5") && !contains(f, "00A1");
    })) << rx.tableFile();
    EXPECT_TRUE(b.until([&] { return b.entry(0xA5) == "600 off" && b.entry(0xA1) == "-"; }));

    // Delete.
    ASSERT_EQ(a.client->Delete(0xB2), 0);
    a.lista.RemoveId(0xB2);
    ASSERT_TRUE(a.until([&] { return a.answers.size() == 3; }));
    EXPECT_EQ(a.answers[2], SincClient::AnswerDelete);
    EXPECT_TRUE(waitUntil([&] { return !contains(rx.tableFile(), "00B2"); })) << rx.tableFile();
    EXPECT_TRUE(b.until([&] { return b.entry(0xB2) == "-"; }));

    // A module logs in (password 0000: it is issued one): both tools see it on line.
    modsim::RunConfig rc;
    rc.port = rx.modulePort;
    rc.firstModule = 0xA5;
    rc.module.password = 0;
    {
        modsim::ModSim m(rc);
        m.start();
        ASSERT_TRUE(m.waitLoggedIn(1, 15s)) << rx.log();
        // Count staying at 2 shows that the status notice marks the existing entry rather than
        // adding one.
        EXPECT_TRUE(a.until([&] { return a.entry(0xA5) == "600 on" && a.lista.Count() == 2; }))
            << a.entry(0xA5);
        EXPECT_TRUE(
            b.until([&] { return b.entry(0xA5) == "600 on" && b.lista.CountOnline() == 1; }));
        m.stop();
    }
    // b's refresh hook fired at least once during the forwarded changes and status updates.
    EXPECT_GT(b.refreshes, 0);
}

// With a refused login the client reaches WrongPassword, every request is refused with 1, and no
// table is loaded.
TEST(SincClientLive, WrongPasswordGivesStateTwoAndRefusesRequests) {
    test::LiveReceiver rx;
    ASSERT_TRUE(rx.start());
    Tool t(rx.syncPort, "errada");
    ASSERT_TRUE(waitUntil([&] { return t.client->state() == SincClient::WrongPassword; }))
        << t.client->state() << " " << t.client->lastError();
    EXPECT_EQ(t.client->Register(0xA1, 10), 1);
    EXPECT_EQ(t.client->Delete(0xA1), 1);
    EXPECT_EQ(t.client->Change(0xA1, 0xA2, 1), 1);
    EXPECT_FALSE(t.client->tableLoaded());
}

TEST(SincClientLive, ConnectionLostThenRestoredGoesToThreeThenZero) {
    test::LiveReceiver rx({{"00A1", 60}});
    ASSERT_TRUE(rx.start());
    Tool t(rx.syncPort);
    ASSERT_TRUE(
        t.until([&] { return t.client->state() == SincClient::Synced && t.lista.Count() == 1; }));
    // The receiver process is killed, so the client sees the connection drop without a goodbye.
    rx.kill9();
    ASSERT_TRUE(waitUntil([&] { return t.client->state() == SincClient::NoConnection; }));
    // More than three failed reconnection attempts are counted before the receiver comes back.
    EXPECT_GT(t.client->failedAttempts(), 3);
    EXPECT_EQ(t.client->Register(0xB2, 10), 1);
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(waitUntil([&] { return t.client->state() == SincClient::Synced; }, 30s))
        << t.client->lastError() << "\n"
        << rx.log();
    // A successful reconnect resets the attempt count to zero.
    EXPECT_EQ(t.client->failedAttempts(), 0);
    // Requests flow again.
    ASSERT_EQ(t.client->Register(0xB2, 10), 0);
    EXPECT_TRUE(t.until([&] { return t.answers.size() == 1; }));
}

TEST(SincClientLive, ReceiverUnderAnotherSyncKeyIsNamedByTheToolAndTheReceiver) {
    test::LiveReceiver rx;
    // The receiver reads a different sync key from its own chaves.ini, so its sealed messages do
    // not open under the tool's key.
    test::writeFile(rx.dir() / "chaves.ini",
                    "[chaves]\nsincronismo=00112233445566778899aabbccddeeff\n");
    ASSERT_TRUE(rx.start());
    Tool t(rx.syncPort);
    EXPECT_TRUE(t.until([&] { return t.client->state() == SincClient::KeysDiffer; }))
        << t.client->state() << " " << t.client->lastError();
    EXPECT_TRUE(contains(t.client->lastError(), "a chave de sincronismo de l"))
        << t.client->lastError();
    // The receiver reads the tool's identification as noise: its message log and status line.
    EXPECT_TRUE(rx.waitForLog("Sincronismo: a primeira mensagem de 127.0.0.1 ")) << rx.log();
    EXPECT_TRUE(rx.waitForLog(" - chave de sincronismo diferente em 127.0.0.1?")) << rx.log();
    EXPECT_EQ(t.client->Register(0xA1, 10), 1);
}

TEST(SincClientLive, UnreachableReceiverGivesStateThree) {
    // Nothing listens on a free port, so every connect fails.
    Tool t(test::freeListenPort());
    ASSERT_TRUE(waitUntil([&] { return t.client->state() == SincClient::NoConnection; }));
    EXPECT_TRUE(contains(t.client->lastError(), "connect")) << t.client->lastError();
    EXPECT_EQ(t.client->Register(0xA1, 10), 1);
    const auto before = std::chrono::steady_clock::now();
    t.client->stop();
    // stop() must return quickly even while the client is between reconnection attempts.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// The messages as the tool sends and takes them, against a stand-in service.
TEST(SincClientProtocol, IdentifiesLogsInLoadsATableInPartsAndAnswersTheService) {
    // Here the test plays the receiver's side: it accepts the connection, sends each message, and
    // checks each byte string the client sends back.
    test::FakeSyncServer server;
    Tool t(server.port(), "");
    ASSERT_TRUE(server.accept());
    server.send(sync::buildMessage(sync::code::Identify, sync::receiverIdentification()));
    sync::Bytes ident = server.next();
    EXPECT_EQ(sync::hex(ident), "00 0B 80 01 02 00 43 61 64 61 73 74 72 6F");
    EXPECT_EQ(sync::hex(server.next()), "00 00 01");  // the empty password
    server.send(sync::resultAnswer(sync::code::Login, sync::kAccepted));
    // The client's next message after an accepted login is checked byte for byte.
    EXPECT_EQ(sync::hex(server.next()), "00 00 03");

    // A table larger than one answer holds: the list is emptied by the first part only.
    std::vector<sync::TableRecord> records;
    // The identifiers run from 0 to 10923, and every odd one is on line, so exactly 10924 / 2 =
    // 5462 entries end up on line.
    for (int i = 0; i < 10924; ++i)
        records.push_back({static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(i % 2), 60});
    auto parts = sync::tableAnswers(records);
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& p : parts) server.send(p);
    ASSERT_TRUE(t.until([&] { return t.lista.Count() == 10924 && t.client->tableLoaded(); }))
        << t.lista.Count();
    EXPECT_EQ(t.lista.CountOnline(), 10924 / 2);
    EXPECT_EQ(t.client->state(), SincClient::Synced);

    // Forwarded changes and notices are applied and answered; an ID field that does not begin
    // with a zero byte changes nothing.
    server.send(sync::changeMessage(0x0001, 0xCAFE, 77));
    EXPECT_EQ(sync::hex(server.next()), "00 00 87");
    // This add's identifier field starts with byte 1, so 0xBEEF is never created, but the message
    // is still answered.
    server.send(sync::buildMessage(sync::code::Add, sync::Bytes{1, 0xBE, 0xEF, 0, 5}));
    EXPECT_EQ(sync::hex(server.next()), "00 00 85");
    // No reply is read for the status notice: the next message read is the ping's answer. The
    // notice adds 0xF00D on line with time-out 0.
    server.send(sync::statusMessage(0xF00D, 1));
    server.send(sync::buildMessage(sync::code::Ping));
    EXPECT_EQ(sync::hex(server.next()), "00 00 82");
    // A code the client does not handle still gets an answer.
    server.send(sync::buildMessage(0x0A));
    EXPECT_EQ(sync::hex(server.next()), "00 00 FF");
    server.send(sync::buildMessage(sync::code::Table));
    EXPECT_EQ(sync::hex(server.next()), "00 00 83");
    // Forwarded changes reach the list through posted tasks, so the test pumps until the last one,
    // 0xF00D, appears.
    ASSERT_TRUE(t.until([&] { return t.lista.IndexOfId(0xF00D) >= 0; }));
    EXPECT_EQ(t.entry(0xF00D), "0 on");
    EXPECT_EQ(t.entry(0xCAFE), "77 on");  // 0001 was on line
    EXPECT_EQ(t.entry(0x0001), "-");
    EXPECT_EQ(t.entry(0xBEEF), "-");
    // 10924 loaded, the rename keeps the count, 0xBEEF is refused and 0xF00D adds one: 10925.
    EXPECT_EQ(t.lista.Count(), 10925);

    // A goodbye is answered and the client comes back; with no request unanswered it does not
    // ask for the table again.
    server.send(sync::buildMessage(sync::code::Goodbye));
    EXPECT_EQ(sync::hex(server.next()), "00 00 8F");
    ASSERT_TRUE(server.accept());
    server.send(sync::buildMessage(sync::code::Identify, sync::receiverIdentification()));
    EXPECT_EQ(sync::codeOf(server.next()), 0x80);
    EXPECT_EQ(sync::hex(server.next()), "00 00 01");
    server.send(sync::resultAnswer(sync::code::Login, sync::kAccepted));
    // An empty result after 300 ms means the client sent no table request after logging in again.
    EXPECT_TRUE(server.next(300ms).empty());
    EXPECT_EQ(t.client->state(), SincClient::Synced);
}

// A listener that serves each connection with a script of bytes and then closes it (or keeps
// it open), reading whatever the client sends.
class ScriptedPeer {
  public:
    // The listener binds the loopback address on a free port with SO_REUSEADDR and a backlog of 8,
    // then serves connections on its own thread. The bind and listen results are checked with
    // EXPECT, so a failure is reported without stopping the test.
    ScriptedPeer(sync::Bytes script, bool close) : script_(std::move(script)), close_(close) {
        port = test::freeListenPort();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // stop_ is set before shutdown, so when the blocked accept4 fails the serve loop has already
    // been told to end. join must come after shutdown, since until then the thread can still be
    // waiting in accept.
    ~ScriptedPeer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port = 0;
    // These counters are atomic because the serving thread writes them while the test thread polls
    // them.
    std::atomic<int> accepted{0};
    std::atomic<int> bytesIn{0};

  private:
    // Each connection gets the whole script in one write and then a 300 ms receive timeout. With
    // close_ set, the do-while makes a single recv and then closes the connection. Otherwise it
    // keeps reading, through timeouts that return -1, until the client closes (n == 0) or the peer
    // stops.
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++accepted;
            (void)!::write(c, script_.data(), script_.size());
            timeval tv{0, 300000};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[256];
            do {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0) bytesIn += static_cast<int>(n);
                if (n == 0) break;
            } while (!close_ && !stop_);
            ::close(c);
        }
    }
    sync::Bytes script_;
    bool close_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Seals a message with the process's own sync key, so the client can open it as it would a real
// receiver's message.
sync::Bytes sealed(const sync::Bytes& m) {
    crypto::TRijndael c(crypto::chaves().sincronismo.data());
    return sync::seal(c, m);
}

struct BadPeerCase {
    const char* name;
    sync::Bytes script;
    bool close;
};

void PrintTo(const BadPeerCase& c, std::ostream* os) {
    *os << c.name;
}

class SincClientBadPeer : public ::testing::TestWithParam<BadPeerCase> {};

TEST_P(SincClientBadPeer, StaysResponsiveAndNeverSynced) {
    const auto& c = GetParam();
    ScriptedPeer peer(c.script, c.close);
    Tool t(peer.port);
    // Several connections were served (or the one kept open was answered) ...
    ASSERT_TRUE(waitUntil([&] { return peer.accepted >= (c.close ? 3 : 1) && peer.bytesIn > 0; }))
        << peer.accepted << " " << peer.bytesIn;
    // ... the client never took it for a receiver and still answers at once.
    EXPECT_NE(t.client->state(), SincClient::Synced);
    // The request is refused at once even though a connection may be open.
    EXPECT_EQ(t.client->Register(0xA1, 10), 1);
    // Pumping runs whatever the client posted, so an empty list proves that no table was taken
    // from the scripted bytes.
    t.ui.pump();
    EXPECT_EQ(t.lista.Count(), 0);
    if (c.close) {
        // The client notes the reason when it sees the close, which may come after the count.
        EXPECT_TRUE(waitUntil([&] { return !t.client->lastError().empty(); }));
    }
    // The stop must also be prompt while a connection is held open with unreadable data.
    const auto before = std::chrono::steady_clock::now();
    t.client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// Yields 77 bytes from i * 37 + 11 kept to its low byte: 11, 48, 85, and so on.
sync::Bytes garbage() {
    sync::Bytes g;
    for (int i = 0; i < 77; ++i) g.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    return g;
}
// The connection closes while the client still waits for the rest of the sealed message.
sync::Bytes halfIdentify() {
    sync::Bytes s =
        sealed(sync::buildMessage(sync::code::Identify, sync::receiverIdentification()));
    s.resize(16);  // the first of its two blocks
    return s;
}
// A valid sealed Identify arrives first, so the client gets past it and then meets the following
// bytes on a connection that stays open.
sync::Bytes identifyThenGarbage() {
    sync::Bytes s =
        sealed(sync::buildMessage(sync::code::Identify, sync::receiverIdentification()));
    sync::Bytes g = garbage();
    s.insert(s.end(), g.begin(), g.end());
    return s;
}

INSTANTIATE_TEST_SUITE_P(SincClient, SincClientBadPeer,
                         ::testing::Values(BadPeerCase{"GarbageThenClose", garbage(), true},
                                           BadPeerCase{"CloseMidMessage", halfIdentify(), true},
                                           BadPeerCase{"GarbageKeptOpen", identifyThenGarbage(),
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex::cadastro
