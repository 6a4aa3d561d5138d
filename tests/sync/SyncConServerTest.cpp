/*
 * Drives the synchronisation server's per-connection handler through in-memory byte buffers
 * instead of sockets. It checks identification, login, who may change the module table, forwarding
 * of table changes and events, idle limits, status lines and the registration log. Each test gets
 * a fresh temporary working folder, a manual clock, a configuration, a SincServ and a TabelaKorvex
 * from the fixture. Connections are made by the service and wrapped in a Link: its test peer
 * frames requests into the input buffer and parses answers from the output buffer. A connection
 * acts only when polled, so tests send, poll, then read; answers carry the request code with 0x80
 * set, as in 0x02 answered by 0x82 and 0x0F by 0x8F.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/util/Log.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/output/EventBuffer.h"
#include "receiver/sync/SincServ.h"
#include "receiver/sync/SyncConServer.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/sync/SyncTestPeer.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace sync;
using test::codes;

// Event sink that accepts every event and keeps each record with its source in arrival order,
// guarded by mu so calls from more than one thread do not race.
struct RecordingSink : EventSink {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, std::int32_t>> events;  // none delivered
    bool AddEvent(std::string_view record, std::int32_t source) override {
        std::lock_guard lk(mu);
        events.emplace_back(std::string(record), source);
        return true;
    }
    // Reports whether an identical record from the same source is already held; the restart case
    // of ForwardedEventsAreTakenInOnceAndConfirmed depends on this to confirm a resent event
    // without taking it in twice.
    bool HoldsPending(std::string_view record, std::int32_t source) const override {
        std::lock_guard lk(mu);
        for (const auto& [r, s] : events)
            if (r == record && s == source) return true;
        return false;
    }
};

// One server connection driven without a socket.
struct Link {
    // in carries what the peer sends to the server and out what the server writes back. The server
    // is given references to both, and they are declared before server so they are destroyed after
    // it.
    net::ByteBuffer in, out;
    std::unique_ptr<SyncConServer> server;
    test::SyncTestPeer peer;

    SyncConServer::Result poll() { return server->poll(); }
    // Frames m into the server's input; nothing is read until the next poll.
    void send(const Bytes& m) { peer.put(in, m); }
    // Parses every complete message the server has written since the last call; an empty result
    // means no answer.
    std::vector<Bytes> received() { return peer.take(out); }
    // Sends, polls, and gives what came back.
    std::vector<Bytes> exchange(const Bytes& m) {
        send(m);
        poll();
        return received();
    }
};

class SyncServerTest : public ::testing::Test {
  protected:
    // Creates the Database folder inside the temporary working folder and fixes the clock at a
    // known local time, which the registration log stamps use. It then builds the service with
    // that clock and a message log captured into log_.
    void SetUp() override {
        fs::create_directories("Database");
        clock_.setLocal(2026, 12, 5, 10, 0, 0);
        TabelaKorvex::InitStatics();
        cfg_ = std::make_unique<Configuracao>();
        SincServ::Options o;
        o.clock = &clock_;
        // Appends under logMu_, which log() also takes, so reading the log never races a write
        // from another thread.
        o.messageLog = [this](const std::string& l) {
            std::lock_guard lk(logMu_);
            log_.push_back(l);
        };
        serv_ = std::make_unique<SincServ>(*cfg_, o);
        table_ = std::make_unique<TabelaKorvex>("Database/modulos.xml", clock_);
    }
    // Links are cleared before the service is reset, so no connection outlives the service that
    // made it; the table goes last.
    void TearDown() override {
        links_.clear();
        serv_.reset();
        table_.reset();
    }

    // ASSERT inside a void helper ends only this helper, so the calling test goes on after a
    // failed password write.
    void setPassword(const std::string& p) { ASSERT_TRUE(SegCfg().createProtectionPassword(p)); }

    // A new connection; its identification request is taken off.
    Link& connect(const std::string& address = "10.0.0.7") {
        auto l = std::make_unique<Link>();
        // Each connection gets a new id from nextId_, starting at 1.
        l->server = serv_->MakeConnection(++nextId_, address, l->in, l->out);
        // The first poll makes the server send its identification request, code 0x00, which is
        // taken off so later reads see only answers.
        l->poll();
        auto first = l->received();
        EXPECT_EQ(codes(first), std::vector<int>{0x00});
        links_.push_back(std::move(l));
        return *links_.back();
    }
    // Identified (as the tool or a receiver) and logged in with "segredo".
    Link& loggedIn(bool tool, const std::string& address = "10.0.0.7") {
        Link& l = connect(address);
        // The identification answer 0x80 gets no reply and is handled in the same poll as the
        // login after it, so only 0x81 comes back.
        l.send(buildMessage(0x80, tool ? toolIdentification() : receiverIdentification()));
        auto got = l.exchange(loginMessage("segredo"));
        EXPECT_EQ(codes(got), std::vector<int>{0x81});
        // Every caller relies on the protection password being "segredo"; without setPassword this
        // expectation fails.
        EXPECT_EQ(resultOf(got.at(0)), kAccepted);
        return l;
    }
    std::vector<std::string> log() {
        std::lock_guard lk(logMu_);
        return log_;
    }

    // dir_ and cwd_ come first so the working folder is the temporary one when SetUp runs;
    // destruction in reverse order restores the old folder before the temporary one is removed.
    test::TempDir dir_;
    test::ScopedCwd cwd_{dir_.path()};
    ManualClock clock_;
    std::unique_ptr<Configuracao> cfg_;
    std::unique_ptr<SincServ> serv_;
    std::unique_ptr<TabelaKorvex> table_;
    // Owning each Link through unique_ptr keeps references returned by connect valid while the
    // vector grows.
    std::vector<std::unique_ptr<Link>> links_;
    std::uint64_t nextId_ = 0;
    std::mutex logMu_;
    std::vector<std::string> log_;
};

// A fresh connection's only output before any input is one message: code 0x00 with the receiver
// identification as its data.
TEST_F(SyncServerTest, IdentificationRequestIsTheReceiversText) {
    Link& l = connect();
    (void)l;
    net::ByteBuffer in, out;
    // Made directly with its own buffers and id 99 to compare exact bytes, which connect() checks
    // only by code.
    auto s = serv_->MakeConnection(99, "1.2.3.4", in, out);
    s->poll();
    test::SyncTestPeer p;
    auto got = p.take(out);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], buildMessage(0x00, receiverIdentification()));
}

TEST_F(SyncServerTest, LoginVerdicts) {
    // No protection password: every login is refused, the empty one too, and the log says why.
    {
        Link& l = connect();
        auto got = l.exchange(loginMessage(""));
        ASSERT_EQ(codes(got), std::vector<int>{0x81});
        EXPECT_EQ(resultOf(got[0]), kRefused);
        // A refused login leaves the connection closing, and the next poll reports close.
        EXPECT_TRUE(l.server->closing());
        EXPECT_TRUE(l.poll().close);
        ASSERT_EQ(log().size(), 1u);
        EXPECT_NE(log()[0].find("n\xE3o tem senha de prote\xE7\xE3o"), std::string::npos);
    }
    // A password created empty counts as none.
    setPassword("");
    {
        Link& l = connect();
        EXPECT_EQ(resultOf(l.exchange(loginMessage("")).at(0)), kRefused);
    }
    setPassword("segredo");
    {
        Link& l = connect();
        // A wrong password is refused and closes the connection just as a missing one does.
        EXPECT_EQ(resultOf(l.exchange(loginMessage("errada")).at(0)), kRefused);
        EXPECT_TRUE(l.poll().close);
    }
    {
        Link& l = connect();
        EXPECT_EQ(resultOf(l.exchange(loginMessage("segredo")).at(0)), kAccepted);
        EXPECT_TRUE(l.server->loggedIn());
        EXPECT_FALSE(l.poll().close);
    }
}

// Each code other than identification and login, sent after a valid identification but before
// login, gets no answer and closes the connection.
TEST_F(SyncServerTest, BeforeLoginOnlyIdentificationAndLoginAreTaken) {
    setPassword("segredo");
    for (std::uint8_t c : {0x03, 0x02, 0x05, 0x09, 0x0F, 0x42}) {
        Link& l = connect();
        l.send(buildMessage(0x80, toolIdentification()));  // taken before the login
        // The same five-byte body goes with every code, so only the code differs between rounds.
        EXPECT_TRUE(l.exchange(buildMessage(c, Bytes{0, 0, 0xA1, 0, 1})).empty()) << int(c);
        EXPECT_TRUE(l.poll().close) << int(c);
        // Nothing after the offending message is answered.
        EXPECT_TRUE(l.exchange(loginMessage("segredo")).empty());
    }
    // No round reached the table.
    EXPECT_EQ(table_->Count(), 0);
}

TEST_F(SyncServerTest, OversizedMessageClosesAtItsFirstBlock) {
    setPassword("segredo");
    Link& l = loggedIn(true);
    Link& other = loggedIn(true, "10.0.0.8");
    // 78 data bytes plus the three-byte header, two length bytes and the code, make 81.
    l.send(buildMessage(0x05, Bytes(78, 0)));  // T = 81
    // The first poll may already report close or only mark the connection closing; the second must
    // report close either way.
    EXPECT_TRUE(l.poll().close || l.server->closing());
    EXPECT_TRUE(l.poll().close);
    // The rest of the oversized input is discarded, not left for later polls.
    EXPECT_EQ(l.in.size(), 0u);
    EXPECT_NE(log().back().find("81 bytes de 10.0.0.7"), std::string::npos);
    // The others go on.
    EXPECT_EQ(codes(other.exchange(buildMessage(0x02))), std::vector<int>{0x82});
    // Truncated and garbage input: a truncated block waits; garbage is taken as blocks and
    // either closes the connection or is answered, never more.
    Link& g = loggedIn(true, "10.0.0.9");
    // Three bytes are less than one block, so the server waits for more and neither answers nor
    // closes.
    g.in.append("\x01\x02\x03", 3);
    EXPECT_FALSE(g.poll().close);
    EXPECT_TRUE(g.received().empty());
}

TEST_F(SyncServerTest, RegistrationToolChangesTheTableAndEveryOtherPeerHearsOfIt) {
    setPassword("segredo");
    // The registration log is enabled under a backslash path, and the Log folder is made so its
    // writes can succeed.
    cfg_->arquivolog.Enabled = true;
    cfg_->arquivolog.path = "Log\\logeventos.log";
    fs::create_directory("Log");
    Link& tool = loggedIn(true);
    Link& backup = loggedIn(false, "10.0.0.8");
    Link& other = connect("10.0.0.9");  // not logged in: hears nothing

    auto got = tool.exchange(addMessage(0x00A1, 3600));
    ASSERT_EQ(codes(got), std::vector<int>{0x85});
    EXPECT_EQ(resultOf(got[0]), kAccepted);
    auto rec = table_->FindById("00A1");
    ASSERT_TRUE(rec);
    // A new record starts with password 0000 and status 0; the request gives only the ID and the
    // time-out.
    EXPECT_EQ(rec->PASSWORD, "0000");
    EXPECT_EQ(rec->STATUS, 0);
    EXPECT_EQ(rec->TIMEOUT, 3600);
    // TakeTableChange reports a change once and then resets, so a second call is false until the
    // table changes again.
    EXPECT_TRUE(serv_->TakeTableChange());
    EXPECT_FALSE(serv_->TakeTableChange());

    // The backup, logged in as a receiver, gets the tool's request byte for byte on its next poll.
    backup.poll();
    EXPECT_EQ(backup.received(), std::vector<Bytes>{addMessage(0x00A1, 3600)});
    backup.poll();
    EXPECT_TRUE(backup.received().empty());  // once
    tool.poll();
    EXPECT_TRUE(tool.received().empty());  // never back to its source
    other.poll();
    EXPECT_TRUE(other.received().empty());

    // A second add of the same identifier: accepted, logged, forwarded, record unchanged.
    EXPECT_EQ(resultOf(tool.exchange(addMessage(0x00A1, 10)).at(0)), kAccepted);
    EXPECT_EQ(table_->FindById("00A1")->TIMEOUT, 3600);
    // A change to the same identifier with a new time-out: the module on line keeps its status,
    // its password and its place.
    auto r = std::make_shared<KorvexEqto>(*table_->FindById("00A1"));
    r->PASSWORD = "4321";
    r->STATUS = 1;
    table_->StoreItem(r, 1);
    auto b2 = std::make_shared<KorvexEqto>();
    b2->ID = "00B2";
    table_->StoreItem(b2, 1);
    // Old and new ID are the same here, which the log records as changed from 00A1 to 00A1.
    EXPECT_EQ(resultOf(tool.exchange(changeMessage(0x00A1, 0x00A1, 60)).at(0)), kAccepted);
    ASSERT_EQ(table_->Count(), 2);
    EXPECT_EQ(table_->IndexOfId("00A1"), 0);
    EXPECT_EQ(table_->FindById("00A1")->TIMEOUT, 60);
    EXPECT_EQ(table_->FindById("00A1")->PASSWORD, "4321");
    EXPECT_EQ(table_->FindById("00A1")->STATUS, 1);
    // The helper record is removed so later counts see only 00A1.
    table_->DeleteAt(table_->IndexOfId("00B2"));
    // A request longer than its fields (an add with L = 20) goes on with its true length.
    Bytes longAdd(20, 0);
    longAdd[1] = 0x0C;  // ID field 00 0C 01, time-out 300
    longAdd[2] = 0x01;
    // Bytes 3 and 4, 0x01 and 0x2C, make 0x012C = 300; bytes 5 to 19 stay zero and are passed
    // over.
    longAdd[3] = 0x01;
    longAdd[4] = 0x2C;
    EXPECT_EQ(resultOf(tool.exchange(buildMessage(code::Add, longAdd)).at(0)), kAccepted);
    // The ID field 00 0C 01 reads as the text 0C01.
    ASSERT_TRUE(table_->FindById("0C01"));
    EXPECT_EQ(table_->FindById("0C01")->TIMEOUT, 300);
    table_->DeleteAt(table_->IndexOfId("0C01"));
    // A delete of an identifier that is not there: accepted and forwarded.
    EXPECT_EQ(resultOf(tool.exchange(deleteMessage(0x0BBB)).at(0)), kAccepted);
    // An ID field not starting with zero: answered, logged, forwarded, table untouched.
    Bytes foreign = deleteMessage(0x00A1);
    // Index 3 is the first data byte after the three-byte header, the leading byte of the ID
    // field; setting it to 1 makes the log show 100A1.
    foreign[3] = 1;
    EXPECT_EQ(resultOf(tool.exchange(foreign).at(0)), kAccepted);
    // Only 00A1 is left, so the foreign delete removed nothing.
    EXPECT_EQ(table_->Count(), 1);

    std::vector<Bytes> forwarded;
    // Ten polls drain the forwards; they must arrive in the tool's order, with the foreign delete
    // last and unchanged.
    for (int i = 0; i < 10; ++i) {
        backup.poll();
        for (auto& m : backup.received()) forwarded.push_back(m);
    }
    EXPECT_EQ(forwarded,
              (std::vector<Bytes>{addMessage(0x00A1, 10), changeMessage(0xA1, 0xA1, 60),
                                  addMessage(0x0C01, 300), deleteMessage(0x0BBB), foreign}));

    const std::string logName =
        SincServ::RegistrationLogName("Log\\logeventos.log", clock_.local());
    const std::string text = test::readFile(logName);
    // Each line holds a day/month/year stamp, the tool's address, the action and the ID text,
    // ended by CR LF.
    EXPECT_NE(text.find("05/12/2026 10:00:00  - 10.0.0.7 - Cadastrado ID_ZEPT 00A1\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" - Alterado ID_ZEPT 00A1 para 00A1\r\n"), std::string::npos);
    EXPECT_NE(text.find(" - Excluido ID_ZEPT 0BBB\r\n"), std::string::npos);
    EXPECT_NE(text.find(" - Excluido ID_ZEPT 100A1\r\n"), std::string::npos);
}

// The registration log that cannot be written (a file stands where its folder should be) is
// said once however many lines fail, and once more when a line is written again.
TEST_F(SyncServerTest, RegistrationLogThatCannotBeWrittenIsSaidOnceAndOnRecovery) {
    std::vector<LogEntry> said;
    std::mutex mu;
    // Entries go into said under mu; lines counts them under the same mutex.
    LogSinkScope sink(&said, [&](const LogEntry& e) {
        std::lock_guard lk(mu);
        said.push_back(e);
    });
    auto lines = [&](const std::string& text) {
        std::lock_guard lk(mu);
        return std::count_if(said.begin(), said.end(), [&](const LogEntry& e) {
            return e.text.find(text) != std::string::npos;
        });
    };
    setPassword("segredo");
    cfg_->arquivolog.Enabled = true;
    cfg_->arquivolog.path = "Bloqueio\\logeventos.log";
    // A plain file named Bloqueio stands where the log folder should be, so each registration log
    // write fails.
    test::writeFile("Bloqueio", "not a folder");
    Link& tool = loggedIn(true);
    EXPECT_EQ(resultOf(tool.exchange(addMessage(0x00A1, 3600)).at(0)), kAccepted);
    EXPECT_EQ(resultOf(tool.exchange(addMessage(0x00A2, 3600)).at(0)), kAccepted);
    // Two failed writes produce exactly one notice.
    EXPECT_EQ(lines("Log de cadastro n\xE3o gravado em Bloqueio/"), 1);
    // With the file gone the next write succeeds, and the recovery is noticed once.
    fs::remove("Bloqueio");
    EXPECT_EQ(resultOf(tool.exchange(addMessage(0x00A3, 3600)).at(0)), kAccepted);
    EXPECT_EQ(lines("Log de cadastro gravado de novo em Bloqueio/"), 1);
    const std::string text =
        test::readFile(SincServ::RegistrationLogName("Bloqueio\\logeventos.log", clock_.local()));
    EXPECT_NE(text.find(" - Cadastrado ID_ZEPT 00A3\r\n"), std::string::npos) << text;
}

// For each identification and access flag, an add from a logged-in peer is answered 0x85 either
// way, but only allowed peers change the table and queue one change.
TEST_F(SyncServerTest, WhoMayChangeTheTable) {
    setPassword("segredo");
    struct Case {
        const char* name;
        Bytes identification;
        bool farlinkAccess;
        bool allowed;
    } cases[] = {
        {"tool", toolIdentification(), false, true},
        {"receiver", receiverIdentification(), false, false},
        {"receiver with access", receiverIdentification(), true, true},
        {"programming software", Bytes{1, 2, 3, 'F', 'a', 'r', 'x'}, false, false},
        {"programming software with access", Bytes{1, 2, 3, 'F', 'a', 'r', 'x'}, true, true},
        {"unidentified", {}, true, false},
    };
    // IDs start at 0x101 and differ per case, so one case's record cannot satisfy another's check.
    std::uint16_t id = 0x100;
    for (const auto& c : cases) {
        cfg_->sincronismo.Farlink_Acess = c.farlinkAccess;
        Link& l = connect();
        // The unidentified case sends no identification, so even with access it is refused.
        if (!c.identification.empty()) l.send(buildMessage(0x80, c.identification));
        l.exchange(loginMessage("segredo"));
        // The queue size is read before the add so each case checks only its own increment.
        const std::size_t queued = serv_->QueuedChanges();
        auto got = l.exchange(addMessage(++id, 5));
        ASSERT_EQ(codes(got), std::vector<int>{0x85}) << c.name;
        EXPECT_EQ(resultOf(got[0]), c.allowed ? kAccepted : kRefused) << c.name;
        EXPECT_EQ(table_->FindById(idText(id)) != nullptr, c.allowed) << c.name;
        EXPECT_EQ(serv_->QueuedChanges(), queued + (c.allowed ? 1 : 0)) << c.name;
    }
}

TEST_F(SyncServerTest, ChangeQueueKeeps49AndALateConnectionStartsAtTheOldest) {
    setPassword("segredo");
    Link& late = loggedIn(false);
    // Fifty adds into a queue that keeps 49 drop add 1.
    for (int i = 1; i <= 50; ++i)
        serv_->ForwardEdit(ModuleEdit::Add(static_cast<std::uint16_t>(i), 0));
    EXPECT_EQ(serv_->QueuedChanges(), 49u);
    std::vector<Bytes> got;
    // poll reports again while queued changes remain; 60 rounds bound the loop.
    for (int i = 0; i < 60; ++i) {
        auto r = late.poll();
        for (auto& m : late.received()) got.push_back(m);
        if (!r.again) break;
    }
    ASSERT_EQ(got.size(), 49u);
    EXPECT_EQ(got.front(), addMessage(2, 0));
    EXPECT_EQ(got.back(), addMessage(50, 0));
}

TEST_F(SyncServerTest, IdleLimitsByPeerKind) {
    setPassword("segredo");
    // Three limits are compared: a connection that never logs in, a logged-in receiver and a
    // logged-in tool.
    Link& silent = connect();
    Link& receiver = loggedIn(false, "10.0.0.8");
    Link& tool = loggedIn(true, "10.0.0.9");
    clock_.advanceSeconds(59);
    EXPECT_FALSE(silent.poll().close);
    clock_.advanceSeconds(1);  // 60 s after its start, 180 s after its "last" message
    // One poll notices the limit and the next reports close, so each check polls twice.
    silent.poll();
    EXPECT_TRUE(silent.poll().close);
    clock_.advanceSeconds(120);  // 180 s since the receiver's login
    receiver.poll();
    EXPECT_TRUE(receiver.poll().close);
    EXPECT_FALSE(tool.poll().close);
    // 1620 s more makes 1800 s since the tool's login, the tool's limit.
    clock_.advanceSeconds(1620);
    tool.poll();
    EXPECT_TRUE(tool.poll().close);
}

TEST_F(SyncServerTest, SubscribedToolGetsEventsOneAtATimeWithResend) {
    setPassword("segredo");
    Link& tool = loggedIn(true);
    // Subscribing makes fanned-out events go to this tool one at a time.
    tool.exchange(eventControlMessage(kSubscribeEvents));
    serv_->FanOutEvent("!ZEPT1205140500A1113001004", 0xA1);
    serv_->FanOutEvent("!ZEPT1205140600A1313001004", 0xA1);
    tool.poll();
    auto got = tool.received();
    ASSERT_EQ(codes(got), std::vector<int>{0x89});
    // The four characters after '!' arrive replaced by the source 0xA1 written as 00A1; the rest
    // of the text is unchanged.
    EXPECT_EQ(eventTextOf(got[0]), "!00A11205140500A1113001004");
    // 26 data bytes is the length of the event text, with no terminator.
    EXPECT_EQ(dataLength(got[0]), 26u);
    tool.poll();
    EXPECT_TRUE(tool.received().empty());  // waits for the acknowledgement
    // Six seconds without an acknowledgement bring the same event back.
    clock_.advanceSeconds(6);
    tool.poll();
    got = tool.received();
    ASSERT_EQ(codes(got), std::vector<int>{0x89});  // the same one again
    EXPECT_EQ(eventTextOf(got[0]), "!00A11205140500A1113001004");
    // An acknowledgement releases the next event in the same poll.
    got = tool.exchange(eventControlMessage(kEventReceived));
    ASSERT_EQ(codes(got), std::vector<int>{0x89});
    EXPECT_EQ(eventTextOf(got[0]), "!00A11205140600A1313001004");
    tool.exchange(eventControlMessage(kEventReceived));
    EXPECT_TRUE(tool.received().empty());

    // Cancelled: the store object goes, the folder stays and collects for a later return.
    tool.exchange(eventControlMessage(kCancelEvents));
    serv_->FanOutEvent("!ZEPT1205140700A1113001004", 0xA1);
    tool.poll();
    EXPECT_TRUE(tool.received().empty());
    // A folder added by hand under another address gets nothing when an event is fanned out.
    fs::create_directory("Database/10.0.0.256");
    serv_->FanOutEvent("!ZEPT1205140800A1113001004", 0xA1);
    // Two events since the cancel give two files in the tool's folder.
    EXPECT_EQ(std::distance(fs::directory_iterator("Database/10.0.0.7"), {}), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator("Database/10.0.0.256"), {}), 0);
    // Subscribing again sends the oldest stored event first.
    got = tool.exchange(eventControlMessage(kSubscribeEvents));
    ASSERT_EQ(codes(got), std::vector<int>{0x89});
    EXPECT_EQ(eventTextOf(got[0]), "!00A11205140700A1113001004");
}

TEST_F(SyncServerTest, PasswordResetSendsAStatusNoticeToTools) {
    setPassword("segredo");
    cfg_->sincronismo.Farlink_Acess = true;
    auto rec = std::make_shared<KorvexEqto>();
    rec->ID = "00A1";
    rec->PASSWORD = "9999";
    rec->STATUS = 1;
    table_->StoreItem(rec, 1);
    Link& tool = loggedIn(true);
    Link& farlink = connect("10.0.0.8");
    farlink.send(buildMessage(0x80, Bytes{1, 2, 3, 'F', 'a', 'r'}));
    farlink.exchange(loginMessage("segredo"));
    // The tool and the second peer are both counted after their logins.
    EXPECT_EQ(serv_->SpecialCount(), 2);
    auto got = farlink.exchange(resetPasswordMessage(0x00A1));
    EXPECT_EQ(codes(got).at(0), 0x84);
    // The module keeps its status (it is on line); the tools are told it.
    EXPECT_EQ(table_->FindById("00A1")->PASSWORD, "0000");
    EXPECT_EQ(table_->FindById("00A1")->STATUS, 1);
    tool.poll();
    got = tool.received();
    ASSERT_GE(got.size(), 1u);
    // The tool's first message is 00A1's status, still 1.
    EXPECT_EQ(got[0], statusMessage(0x00A1, 1));
    // Status changes of the control list reach the tools too.
    serv_->NoteStatusChange(0x00B2, 1);
    tool.poll();
    got = tool.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], statusMessage(0x00B2, 1));
}

TEST_F(SyncServerTest, ForwardedEventsAreTakenInOnceAndConfirmed) {
    setPassword("segredo");
    RecordingSink sink;
    Link& out = loggedIn(false, "10.0.0.8");
    const std::string line = "5011 00A1 1800A1113001004 05/12/2026 14:05:09 05/12 14:05\r\n";
    // No sink yet: not confirmed, so the sender keeps it.
    EXPECT_TRUE(out.exchange(eventTextMessage(line)).empty());
    serv_->SetEventSink(&sink);
    auto got = out.exchange(eventTextMessage(line));
    // Confirmation is the event control message kEventReceived.
    EXPECT_EQ(got, std::vector<Bytes>{eventControlMessage(kEventReceived)});
    // Offered again after a lost confirmation: confirmed, not taken in twice.
    got = out.exchange(eventTextMessage(markRepeat(line)));
    EXPECT_EQ(got, std::vector<Bytes>{eventControlMessage(kEventReceived)});
    // A genuine second event with the same text is taken in.
    out.exchange(eventTextMessage(line));
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[0].first, "!ZEPT1205140500A1113001004");
    EXPECT_EQ(sink.events[0].second, 0xA1);
    // The memory of the last line survives a new service (a restart).
    serv_->SetEventSink(nullptr);
    links_.clear();
    serv_ = std::make_unique<SincServ>(*cfg_, SincServ::Options{});
    serv_->SetEventSink(&sink);
    Link& again = loggedIn(false, "10.0.0.8");
    // The new service still recognises a repeat of the last line and does not take it in.
    again.exchange(eventTextMessage(markRepeat(line)));
    EXPECT_EQ(sink.events.size(), 2u);
    // Killed after taking an event in and before remembering it: the sender's resend finds the
    // event still waiting here.
    const std::string other = "5011 00A1 1800A1313001004 05/12/2026 14:06:09 05/12 14:06\r\n";
    again.exchange(eventTextMessage(other));
    ASSERT_EQ(sink.events.size(), 3u);
    serv_->SetEventSink(nullptr);
    links_.clear();
    // This file keeps the last line taken in from that address; writing the older line there makes
    // other look unremembered.
    ASSERT_TRUE(korvex::writeFileAtomic("Database/encaminhado-10.0.0.8.txt", line));
    serv_ = std::make_unique<SincServ>(*cfg_, SincServ::Options{});
    serv_->SetEventSink(&sink);
    Link& third = loggedIn(false, "10.0.0.8");
    // The repeat of other is found still held by the sink, so it is confirmed and not added.
    got = third.exchange(eventTextMessage(markRepeat(other)));
    EXPECT_EQ(got, std::vector<Bytes>{eventControlMessage(kEventReceived)});
    EXPECT_EQ(sink.events.size(), 3u);
    // With sersync set this receiver takes none in and confirms none.
    cfg_->serial.sersync = true;
    EXPECT_TRUE(third.exchange(eventTextMessage(line)).empty());
    EXPECT_EQ(sink.events.size(), 3u);
    serv_->SetEventSink(nullptr);
}

// The monitoring output withdraws itself before it goes away: that waits for a forwarded event
// it is taking in.
TEST_F(SyncServerTest, WithdrawingTheSinkWaitsForAnEventBeingTakenIn) {
    setPassword("segredo");
    // AddEvent signals entry and then blocks until released, keeping the service inside the call.
    struct BlockingSink : EventSink {
        std::mutex mu;
        std::condition_variable cv;
        bool entered = false, released = false;
        bool AddEvent(std::string_view, std::int32_t) override {
            std::unique_lock lk(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lk, [&] { return released; });
            return true;
        }
    } sink;
    serv_->SetEventSink(&sink);
    Link& out = loggedIn(false, "10.0.0.8");
    const std::string line = "5011 00A1 1800A1113001004 05/12/2026 14:05:09 05/12 14:05\r\n";
    // The listener thread polls the connection, which stays in AddEvent.
    std::thread listener([&] { out.exchange(eventTextMessage(line)); });
    {
        std::unique_lock lk(sink.mu);
        sink.cv.wait(lk, [&] { return sink.entered; });
    }
    std::atomic<bool> withdrawn{false};
    // Withdrawing the sink on another thread must wait while AddEvent runs.
    std::thread owner([&] {
        serv_->SetEventSink(nullptr);
        withdrawn = true;
    });
    // For 100 ms the withdrawal does not finish, showing SetEventSink blocks.
    EXPECT_FALSE(test::waitUntil([&] { return withdrawn.load(); }, std::chrono::milliseconds(100)));
    {
        std::lock_guard lk(sink.mu);
        // Releasing lets AddEvent return and the withdrawal complete; both threads are joined
        // before the sink leaves scope.
        sink.released = true;
    }
    sink.cv.notify_all();
    owner.join();
    listener.join();
    EXPECT_TRUE(withdrawn);
}

TEST_F(SyncServerTest, UnhandledRequestsGetFFAndGoodbyeCloses) {
    setPassword("segredo");
    Link& l = loggedIn(true);
    // 0x08 and 0x42 have no handler after login and get 0xFF.
    EXPECT_EQ(codes(l.exchange(buildMessage(0x08))), std::vector<int>{0xFF});
    EXPECT_EQ(codes(l.exchange(buildMessage(0x42))), std::vector<int>{0xFF});
    EXPECT_TRUE(l.exchange(buildMessage(0xC2)).empty());  // unknown answers are ignored
    // A short change request is refused, not read past its end.
    EXPECT_EQ(resultOf(l.exchange(buildMessage(0x07, Bytes{0, 0})).at(0)), kRefused);
    // Goodbye 0x0F is answered 0x8F and the next poll closes.
    EXPECT_EQ(codes(l.exchange(buildMessage(0x0F))), std::vector<int>{0x8F});
    EXPECT_TRUE(l.poll().close);
}

TEST_F(SyncServerTest, TableAnswerInTableOrder) {
    setPassword("segredo");
    for (auto [id, status, timeout] :
         {std::tuple{"00B2", 1, 70000}, std::tuple{"00A1", 0, 30}, std::tuple{"XYZ", 2, 5}}) {
        auto r = std::make_shared<KorvexEqto>();
        r->ID = id;
        r->STATUS = status;
        r->TIMEOUT = timeout;
        // Stored in the order given; the answer keeps this order rather than sorting by ID.
        table_->StoreItem(r, 0);
    }
    Link& l = loggedIn(true);
    auto got = l.exchange(buildMessage(0x03));
    ASSERT_EQ(codes(got), std::vector<int>{0x83});
    // 00 12 is 18 data bytes after code 83: three six-byte records, each a three-byte ID field, a
    // status byte and two time-out bytes; 00A1 with time-out 30 gives 00 00 A1 00 00 1E, and XYZ
    // gives an all-zero ID field.
    EXPECT_EQ(hex(got[0]), "00 12 83 00 00 B2 01 11 70 00 00 A1 00 00 1E 00 00 00 02 00 05");
}

TEST_F(SyncServerTest, StatusLines) {
    // Not started.
    EXPECT_EQ(serv_->StatusLine(), "Sem servidor de sincronismo");
    EXPECT_EQ(serv_->StatusLevel(), 1);
    setPassword("segredo");
    cfg_->sincronismo.Porta = "0";
    serv_->Start();
    ASSERT_TRUE(serv_->Listening());
    EXPECT_EQ(serv_->StatusLine(),
              "Conex\xF5"
              "es de Sinc.: 0");
    EXPECT_EQ(serv_->StatusLevel(), 2);
    // The clock does not move, so each StatusLine call counts: 21 calls show waiting and the 22nd
    // shows failure.
    cfg_->sincronismo.Enabled = true;
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(serv_->StatusLine(), "Aguardando Sincronismo...") << i;
        EXPECT_EQ(serv_->StatusLevel(), 0);
    }
    EXPECT_EQ(serv_->StatusLine(), "Falha de sincronismo.");
    EXPECT_EQ(serv_->StatusLevel(), 1);
    // A ping restores it.
    Link& l = loggedIn(false);
    // A ping 0x02 from a logged-in peer resets the count.
    l.exchange(buildMessage(0x02));
    EXPECT_EQ(serv_->StatusLine(), "Aguardando Sincronismo...");
    EXPECT_EQ(serv_->StatusLevel(), 0);
    // Without a password the line says why logins fail.
    fs::remove("SEG.CFG");
    EXPECT_EQ(serv_->StatusLine(),
              "Sinc.: sem senha de prote\xE7\xE3o, logins recusados (korvex --set-password).");
    EXPECT_EQ(serv_->StatusLevel(), 1);
    // No tool connected: the status list is emptied at every poll.
    serv_->NoteStatusChange(0xA1, 1);
    EXPECT_EQ(serv_->StatusEntries(), 0u);
}

TEST_F(SyncServerTest, PeerUnderAnotherSyncKeyIsClosedAndSaidOncePerPeer) {
    setPassword("segredo");
    cfg_->sincronismo.Porta = "0";
    serv_->Start();
    std::array<std::uint8_t, 16> key{};
    // A locally built 16-byte key seals the answer, which the server, under its own key, cannot
    // read.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x3C ^ i);
    crypto::TRijndael other(key.data());
    auto keysLines = [&] {
        std::size_t n = 0;
        for (const auto& l : log()) n += l.find("chave de sincronismo") != std::string::npos;
        return n;
    };
    for (const std::string address : {"10.0.0.7", "10.0.0.7", "10.0.0.8"}) {
        Link& l = connect(address);
        const Bytes answer =
            seal(other, buildMessage(code::Identify | code::Answer, receiverIdentification()));
        l.in.append(answer.data(), answer.size());
        l.poll();
        EXPECT_TRUE(l.received().empty());
        EXPECT_TRUE(l.poll().close);
        EXPECT_EQ(l.in.size(), 0u);
    }
    ASSERT_EQ(keysLines(), 2u);
    EXPECT_NE(log().at(0).find("primeira mensagem de 10.0.0.7"), std::string::npos) << log().at(0);
    EXPECT_NE(log().at(1).find("primeira mensagem de 10.0.0.8"), std::string::npos) << log().at(1);
    // The status line names the latest address.
    EXPECT_EQ(serv_->StatusLine(),
              "Conex\xF5"
              "es de Sinc.: 0 - chave de sincronismo diferente em 10.0.0.8?");
    // A connection that reads clears the name; a peer that reads again is told again later.
    loggedIn(true, "10.0.0.8");
    EXPECT_EQ(serv_->StatusLine().find("chave"), std::string::npos);
    Link& again = connect("10.0.0.8");
    const Bytes noise(32, 0x5A);
    // 32 bytes of noise from the same peer count as another mismatch and are logged again after
    // the clearing.
    again.in.append(noise.data(), noise.size());
    again.poll();
    EXPECT_EQ(keysLines(), 3u);
    // The name goes from the status line a minute after the last such connection.
    EXPECT_NE(serv_->StatusLine().find("diferente em 10.0.0.8?"), std::string::npos);
    // kKeyMismatchShown seconds after the last mismatch the name is gone.
    clock_.advanceSeconds(SincServ::kKeyMismatchShown);
    EXPECT_EQ(serv_->StatusLine().find("chave"), std::string::npos);
}

// Backslashes become slashes, the file name is replaced by the day stamp and _cadastro.log, and
// the stamp starts with the two-digit day.
TEST(SyncRegistrationLog, FileName) {
    LocalTime day;
    day.year = 2024;
    day.month = 12;
    day.day = 5;
    EXPECT_EQ(SincServ::RegistrationLogName("c:\\x\\Log\\logeventos.log", day),
              "c:/x/Log/" + dayStamp(day) + "_cadastro.log");
    EXPECT_EQ(dayStamp(day).substr(0, 2), "05");
}

}  // namespace
}  // namespace korvex
