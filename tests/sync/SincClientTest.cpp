#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <mutex>

#include "common/util/Log.h"
#include "receiver/sync/SincClient.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/sync/FakeSyncServer.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace sync;
using namespace std::chrono_literals;
using test::waitUntil;

class SincClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories("Database");
        TabelaKorvex::InitStatics();
        table_ = std::make_unique<TabelaKorvex>("Database/modulos.xml", clock_);
    }
    void TearDown() override {
        client_.reset();
        table_.reset();
    }
    SincClient& start(SincClient::Mode mode) {
        SincClient::Options o;
        o.address = "127.0.0.1";
        o.port = std::to_string(server_.port());
        o.mode = mode;
        o.password = [] { return std::string("segredo"); };
        o.table = mode == SincClient::Mode::Sync ? table_.get() : nullptr;
        o.clock = &clock_;
        client_ = std::make_unique<SincClient>(o);
        return *client_;
    }
    void addModule(const std::string& id, int timeout) {
        auto r = std::make_shared<KorvexEqto>();
        r->ID = id;
        r->TIMEOUT = timeout;
        r->PASSWORD = "1234";
        table_->StoreItem(r, 1);
    }
    // Accepts, asks for identification and takes the answer and the login.
    void handshake(bool accept = true) {
        ASSERT_TRUE(server_.accept());
        server_.send(buildMessage(code::Identify, receiverIdentification()));
        EXPECT_EQ(server_.next(), buildMessage(0x80, receiverIdentification()));
        EXPECT_EQ(server_.next(), loginMessage("segredo"));
        server_.send(resultAnswer(code::Login, accept ? kAccepted : kRefused));
    }
    // Moves the clock on by whole seconds, letting the client see each one.
    void advance(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            clock_.advanceSeconds(1);
            std::this_thread::sleep_for(12ms);
        }
    }

    test::TempDir dir_;
    test::ScopedCwd cwd_{dir_.path()};
    ManualClock clock_;
    test::FakeSyncServer server_;
    std::unique_ptr<TabelaKorvex> table_;
    std::unique_ptr<SincClient> client_;
};

TEST_F(SincClientTest, BackupMergesOnceAndAppliesForwardedChanges) {
    addModule("00B2", 99);
    SincClient& c = start(SincClient::Mode::Sync);
    EXPECT_EQ(c.StatusState(), SincClient::Synchronising);
    handshake();
    EXPECT_EQ(server_.next(), buildMessage(code::Table));
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::Synchronised; }));
    std::vector<TableRecord> recs = {{0x00A1, 1, 60}, {0x00B2, 0, 5}};
    server_.send(tableAnswers(recs).at(0));
    ASSERT_TRUE(waitUntil([&] { return table_->FindById("00A1") != nullptr; }));
    EXPECT_TRUE(waitUntil([&] { return c.TakeTableChange(); }));
    auto a1 = table_->FindById("00A1");
    EXPECT_EQ(a1->PASSWORD, "0000");
    EXPECT_EQ(a1->STATUS, 0);
    EXPECT_EQ(a1->TIMEOUT, 60);
    EXPECT_EQ(table_->FindById("00B2")->TIMEOUT, 99);  // present on both: left alone

    // Forwarded changes are applied and answered without data.
    server_.send(addMessage(0x00B2, 7));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0x85));
    EXPECT_EQ(table_->FindById("00B2")->TIMEOUT, 99);
    server_.send(changeMessage(0x00B2, 0x00B2, 300));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0x87));
    EXPECT_EQ(table_->FindById("00B2")->TIMEOUT, 300);
    EXPECT_EQ(table_->FindById("00B2")->PASSWORD, "1234");  // the same module: kept
    server_.send(deleteMessage(0x00A1));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0x86));
    EXPECT_EQ(table_->FindById("00A1"), nullptr);
    server_.send(buildMessage(0x03));
    EXPECT_EQ(server_.nextNotPing(), tableAnswers(std::vector<TableRecord>{{0xB2, 0, 300}}).at(0));
    server_.send(buildMessage(0x42));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0xFF));

    // Quiet: pings every 10 s; without answers the state turns to failure at 30 s and the
    // client connects anew at 180 s, logging in again without asking for the table.
    advance(10);
    EXPECT_EQ(server_.next(), buildMessage(code::Ping));
    advance(10);
    EXPECT_EQ(server_.next(), buildMessage(code::Ping));
    advance(10);
    EXPECT_EQ(server_.next(), buildMessage(code::Ping));
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::Failure; }));
    advance(150);
    handshake();
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::Synchronised; }));
    EXPECT_EQ(server_.next(300ms), Bytes{});
    EXPECT_EQ(c.Connections(), 2);
}

TEST_F(SincClientTest, TableLostOnTheWayIsAskedForAgain) {
    SincClient& c = start(SincClient::Mode::Sync);
    handshake();
    EXPECT_EQ(server_.next(), buildMessage(code::Table));
    server_.drop();  // before the answer
    handshake();
    EXPECT_EQ(server_.next(), buildMessage(code::Table));
    server_.send(tableAnswers(std::vector<TableRecord>{{0xA1, 0, 1}}).at(0));
    EXPECT_TRUE(waitUntil([&] { return table_->FindById("00A1") != nullptr; }));
    server_.drop();
    handshake();
    EXPECT_EQ(server_.next(300ms), Bytes{});  // had it whole: not asked for again
    EXPECT_EQ(c.Connections(), 3);
}

TEST_F(SincClientTest, LoginAfterTheServersFirstMessageOr120SilentSeconds) {
    SincClient& c = start(SincClient::Mode::Sync);
    ASSERT_TRUE(server_.accept());
    ASSERT_TRUE(waitUntil([&] { return c.Connections() == 1; }));
    advance(119);
    EXPECT_EQ(server_.next(100ms), Bytes{});
    advance(1);
    EXPECT_EQ(server_.next(), loginMessage("segredo"));
}

TEST_F(SincClientTest, EveryNewConnectionLogsInAgain) {
    SincClient& c = start(SincClient::Mode::Sync);
    // The connection ends after the login went out, before its answer.
    ASSERT_TRUE(server_.accept());
    server_.send(buildMessage(code::Identify, receiverIdentification()));
    EXPECT_EQ(server_.next(), buildMessage(0x80, receiverIdentification()));
    EXPECT_EQ(server_.next(), loginMessage("segredo"));
    server_.drop();
    handshake(false);  // refused
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::PasswordRefused; }));
    server_.drop();
    handshake(true);
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::Synchronised; }));
}

TEST_F(SincClientTest, OutputModeSendsOneLineAtATimeAndMarksLinesOfferedAgain) {
    SincClient& c = start(SincClient::Mode::Output);
    const std::string line = "5011 00A1 1800A1113001004 05/12/2026 14:05:09 05/12 14:05\r\n";
    // Handed over before the login: it waits for it.
    std::atomic<int> result{-1};
    std::thread sender([&] { result = c.SendEvent(line); });
    handshake();
    EXPECT_EQ(server_.nextNotPing(), eventTextMessage(markRepeat(line)));  // first of this client
    server_.send(eventControlMessage(kEventReceived));
    sender.join();
    EXPECT_EQ(result, 1);
    // A table request gets an empty table; forwarded changes are answered, no table touched.
    server_.send(buildMessage(0x03));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0x83));
    server_.send(addMessage(1, 2));
    EXPECT_EQ(server_.nextNotPing(), buildMessage(0x85));
    // Confirmed lines go plain; a line whose connection ended unconfirmed fails at once and
    // goes marked next time.
    sender = std::thread([&] { result = c.SendEvent(line); });
    EXPECT_EQ(server_.nextNotPing(), eventTextMessage(line));
    server_.drop();
    sender.join();
    EXPECT_EQ(result, 0);
    sender = std::thread([&] { result = c.SendEvent(line); });
    handshake();
    EXPECT_EQ(server_.nextNotPing(), eventTextMessage(markRepeat(line)));
    server_.send(eventControlMessage(kEventReceived));
    sender.join();
    EXPECT_EQ(result, 1);
}

// The identification request as a server under another sync key sends it.
Bytes underAnotherKey(const Bytes& message) {
    std::array<std::uint8_t, 16> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xC3 + i * 7);
    crypto::TRijndael other(key.data());
    return seal(other, message);
}

TEST_F(SincClientTest, ServerUnderAnotherKeyIsSaidOnceAndTheStateTellsWhy) {
    std::mutex mu;
    std::vector<std::string> lines;
    LogSinkScope sink(this, [&](const LogEntry& e) {
        std::lock_guard lk(mu);
        if (e.text.find("chave de sincronismo") != std::string::npos) lines.push_back(e.text);
    });
    auto said = [&] {
        std::lock_guard lk(mu);
        return lines.size();
    };
    SincClient& c = start(SincClient::Mode::Output);
    EXPECT_TRUE(c.Trouble().empty());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(server_.accept());
        server_.sendRaw(underAnotherKey(buildMessage(code::Identify, receiverIdentification())));
        // The client answers with its identification all the same (under its key), so that the
        // server can tell its own operator, and says nothing else.
        EXPECT_EQ(server_.next(), buildMessage(0x80, receiverIdentification()));
        EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::KeysDiffer; }));
        EXPECT_EQ(c.Trouble(), "Encaminhamento: chave de sincronismo diferente em 127.0.0.1:" +
                                   std::to_string(server_.port()) + "?");
        EXPECT_EQ(server_.next(200ms), Bytes{});
    }
    EXPECT_EQ(said(), 1u) << lines.at(0);
    EXPECT_NE(lines.at(0).find("127.0.0.1:" + std::to_string(server_.port())), std::string::npos);
    // A server that reads again, and then one that does not: said again.
    handshake();
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::Synchronised; }));
    EXPECT_TRUE(c.Trouble().empty());
    ASSERT_TRUE(server_.accept());
    server_.sendRaw(underAnotherKey(buildMessage(code::Identify, receiverIdentification())));
    EXPECT_TRUE(waitUntil([&] { return said() == 2; }));
}

TEST_F(SincClientTest, UnreachableServerMeansNoConnection) {
    SincClient::Options o;
    o.address = "127.0.0.1";
    o.port = std::to_string(test::freeListenPort());
    o.clock = &clock_;
    SincClient c(o);
    EXPECT_TRUE(waitUntil([&] { return c.StatusState() == SincClient::NoConnection; }));
}

}  // namespace
}  // namespace korvex
