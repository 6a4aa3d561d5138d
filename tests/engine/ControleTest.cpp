/*
 * Exercises Controle directly, without sessions: the module registry and its countdown, password
 * checks and stores, command queueing and result codes, routing of answers to the host or relay
 * sessions, event delivery or spooling, error reports and the time-zone setting. Host callbacks
 * are plain functions that record what they receive into the global Seen, which SetUp resets
 * before each test. Each test gets a fresh Controle over a ManualClock and an empty TempDir. A
 * callback only takes part once its setter has been called, so tests install callbacks before the
 * calls they check.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Controle.h"
#include "tests/support/TempDir.h"

using namespace korvex::engine;
namespace fs = std::filesystem;

namespace {

// What the host callbacks saw; reset by each test's fixture.
struct Seen {
    std::vector<std::pair<std::string, int>> events;
    std::vector<std::pair<int, int>> states;
    std::vector<std::pair<int, int>> stores;
    std::vector<std::tuple<int, int, std::string>> errorsEx;
    std::vector<std::pair<int, int>> errors;
    std::vector<std::pair<std::vector<std::uint8_t>, int>> answers;
    std::vector<std::string> clouds;
    // Values the store, lookup and cloud callbacks return, set by a test before the call that
    // reaches them.
    int storeResult = 0;
    int lookupResult = 0;
    int cloudResult = 0;
};
// Global because the callbacks are bare function pointers with no context argument.
Seen seen;

void onEvent(const char* e, int32_t m) {
    seen.events.emplace_back(e, m);
}
void onState(int32_t m, int32_t s) {
    seen.states.emplace_back(m, s);
}
int32_t onStore(int32_t m, int32_t p) {
    seen.stores.emplace_back(m, p);
    return seen.storeResult;
}
int32_t onLookup(int32_t) {
    return seen.lookupResult;
}
int32_t onLookupThrows(int32_t) {
    throw std::runtime_error("host failure");
}
void onErrorEx(int32_t k, int32_t m, const char* t) {
    seen.errorsEx.emplace_back(k, m, t);
}
void onError(int32_t k, int32_t m) {
    seen.errors.emplace_back(k, m);
}
int32_t onAnswer(const uint8_t* r, int32_t m) {
    // Record length rule: a type byte up to 10 has a one-byte length, so the size is r[0] plus 2;
    // a larger type has a two-byte length with the high byte at r[2], so the size is r[0] plus
    // r[2]*256 plus 3. For example, {2,3,'o','k'} gives 2+2=4 and {1,12,0,0x55} gives 1+0+3=4.
    std::size_t n = r[1] <= 10 ? r[0] + 2u : r[0] + r[2] * 256u + 3u;
    seen.answers.emplace_back(std::vector<std::uint8_t>(r, r + n), m);
    return 0;
}
int32_t onCloud(const char* c) {
    seen.clouds.emplace_back(c);
    return seen.cloudResult;
}
void onEventThrows(const char*, int32_t) {
    // Throws an int rather than a std::exception, so the test sees what the engine does with a
    // non-standard exception.
    throw 42;
}

class ControleTest : public ::testing::Test {
  protected:
    void SetUp() override { seen = Seen{}; }
    korvex::ManualClock clock;
    // Built over clock, which is declared first and so is constructed before it.
    Controle c{clock};
    korvex::test::TempDir dir;
};

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace

TEST_F(ControleTest, RegistryStaysSortedAndConnectionTakesOver) {
    c.registerOnline(5, 50, 1);
    c.registerOnline(3, 30, 2);
    c.registerOnline(9, 90, 3);
    std::vector<std::int32_t> order;
    // The registry iterates in ascending module order whatever the registration order, so the
    // modules come back as 3, 5, 9.
    for (const auto& [module, entry] : c.registry()) order.push_back(entry.module);
    EXPECT_EQ(order, (std::vector<std::int32_t>{3, 5, 9}));

    c.setCountdown(5, 10);
    // A login through another connection moves the entry and clears its countdown, but keeps the
    // protocol level of the first login.
    c.registerOnline(5, 51, 3);  // a new login through another connection
    auto e = c.entry(5);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->connection, 51);
    EXPECT_EQ(e->countdown, 0);
    EXPECT_EQ(e->protocolLevel, 1) << "the level of the login that created the entry stays";
    EXPECT_FALSE(c.isCurrentConnection(5, 50));
    EXPECT_TRUE(c.isCurrentConnection(5, 51));

    // A login through yet another connection while the last one is open wakes that one, which
    // then finds it no longer has the module.
    std::vector<ConnectionId> woken;
    c.setModuleWakeHook([&](ConnectionId id) { woken.push_back(id); });
    // The connection 52 takes the module from 51, so 51 is woken; the next line takes it back, so
    // 52 is woken.
    c.registerOnline(5, 52, 3);
    c.registerOnline(5, 51, 3);
    EXPECT_EQ(woken, (std::vector<ConnectionId>{51, 52}));
    c.setModuleWakeHook(nullptr);

    // Connection 50 no longer holds module 5, so this removal is ignored.
    c.removeOnline(5, 50);
    EXPECT_TRUE(c.entry(5)) << "only the current connection removes the entry";
    c.removeOnline(5, 51);
    EXPECT_FALSE(c.entry(5));
}

TEST_F(ControleTest, CountdownRunsOncePerSecondField) {
    c.setEstadoOnline(onState);
    // Entries that end together and entries on line between them.
    for (std::int32_t m : {6, 7, 8, 9}) c.registerOnline(m, 10 * m, 1);
    // Modules 7 and 9 expire in the same tick, while 6 and 8 have no countdown and must survive.
    c.setCountdown(7, 90);
    c.setCountdown(9, 90);
    int second = 0;
    for (int i = 0; i < 89; ++i) {
        // The value wraps at 60 like a clock's seconds field, so the countdown follows changes of
        // the field rather than counting calls.
        second = (second + 1) % 60;
        c.tick(second);
        // A repeated tick with the same second must not count again; otherwise 89 seconds would
        // use up 178 steps.
        c.tick(second);  // the second listener in the same second
    }
    EXPECT_TRUE(c.entry(7));
    EXPECT_TRUE(seen.states.empty());
    // The 90th distinct second removes both entries and reports each one offline (state 0), in
    // module order.
    c.tick((second + 1) % 60);
    EXPECT_FALSE(c.entry(7));
    EXPECT_FALSE(c.entry(9));
    EXPECT_TRUE(c.entry(6) && c.entry(8));
    ASSERT_EQ(seen.states.size(), 2u);
    EXPECT_EQ(seen.states[0], std::make_pair(7, 0));
    EXPECT_EQ(seen.states[1], std::make_pair(9, 0));
}

TEST_F(ControleTest, PasswordFileCreatedWithZero) {
    // The first argument is the password folder and the last one allows creating a missing file;
    // with it, an unknown module gets a new file holding "0" and the check returns 0.
    c.settings().autoServer(dir.str(), "", true);
    EXPECT_EQ(c.passwords().passwordCheck(0x00AB, 1234, ""), 0);
    // The file name is "senha" followed by the module number as four upper-case hex digits.
    EXPECT_EQ(korvex::test::readFile(dir / "senha00AB.txt"), "0\r\n");
    EXPECT_EQ(fs::status(dir / "senha00AB.txt").permissions() &
                  (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_EQ(c.passwords().passwordFilePath(0x1A2B), (dir / "senha1A2B.txt").string());

    c.settings().autoServer(dir.str(), "", false);
    // Without the create flag, a missing file refuses the login and nothing is written.
    EXPECT_EQ(c.passwords().passwordCheck(0x00AC, 1234, ""), -1);
    EXPECT_FALSE(fs::exists(dir / "senha00AC.txt"));

    c.settings().autoServer("", "", true);
    EXPECT_EQ(c.passwords().storedPassword(0x00AB), -1) << "no folder, no file store";
}

TEST_F(ControleTest, PasswordFileFirstLine) {
    // A trailing backslash on the folder still finds the same files.
    c.settings().autoServer(dir.str() + "\\", "", false);  // a folder written the Windows way
    struct Case {
        std::string file;
        int stored;
    };
    // Only the first line counts; spaces around it and leading zeros are accepted, while an empty
    // file, letters or a blank first line give -1.
    const Case cases[] = {
        {"4321\r\nignored\r\n", 4321},
        {"4321", 4321},
        {" 0042 \n", 42},
        {"", -1},
        {"abc\r\n", -1},
        {"12x4\r\n", -1},
        {"0\r\n", 0},
        {"\r\n1234\r\n", -1},
    };
    for (const auto& cs : cases) {
        korvex::test::writeFile(dir / "senha0001.txt", cs.file);
        EXPECT_EQ(c.passwords().storedPassword(1), cs.stored) << cs.file;
    }
    korvex::test::writeFile(dir / "senha0001.txt", "4321\r\n");
    EXPECT_EQ(c.passwords().passwordCheck(1, 4321, ""), 4321);
    EXPECT_EQ(c.passwords().passwordCheck(1, 4322, ""), -1);
    // A password of -1 or a module of -1 is refused even though the file matches nothing with -1.
    EXPECT_EQ(c.passwords().passwordCheck(1, -1, ""), -1);
    EXPECT_EQ(c.passwords().passwordCheck(-1, 4321, ""), -1);
    korvex::test::writeFile(dir / "senha0001.txt", "-5\r\n");
    EXPECT_EQ(c.passwords().passwordCheck(1, -5, ""), -1)
        << "a negative stored value never logs in";
}

TEST_F(ControleTest, PasswordCallbacks) {
    c.setConferidorSenhas(onLookup);
    seen.lookupResult = 777;
    EXPECT_EQ(c.passwords().passwordCheck(2, 777, ""), 777);
    EXPECT_EQ(c.passwords().passwordCheck(2, 778, ""), -1);
    seen.lookupResult = 0;
    // A stored 0 from the lookup callback accepts any password and returns 0, as the file store
    // does with "0".
    EXPECT_EQ(c.passwords().passwordCheck(2, 5, ""), 0);
    c.setConferidorSenhas(onLookupThrows);
    // A throwing lookup is caught and counts as a refusal.
    EXPECT_EQ(c.passwords().passwordCheck(2, 5, ""), -1);

    // With the cloud callback the password is not compared.
    c.setConferidorSenhas(onLookup);
    c.setCloudIdZept(onCloud);
    seen.lookupResult = 777;
    seen.cloudResult = 0x1234;
    // With the cloud callback set, the texts of length 0, 1 and 7 shown here are refused without
    // reaching it; only the eight-character one is passed on.
    EXPECT_EQ(c.passwords().passwordCheck(2, 777, ""), -1) << "empty cloud text";
    EXPECT_EQ(c.passwords().passwordCheck(2, 777, "0"), -1);
    EXPECT_EQ(c.passwords().passwordCheck(2, 777, "1234567"), -1);
    // The callback's result comes back negated, so 0x1234 becomes -0x1234 and the password value
    // is not looked at.
    EXPECT_EQ(c.passwords().passwordCheck(2, 0, "ABCDEF01"), -0x1234);
    ASSERT_EQ(seen.clouds.size(), 1u);
    EXPECT_EQ(seen.clouds[0], "ABCDEF01");
    // INT32_MIN has no positive counterpart, and the check returns -1 for it.
    seen.cloudResult = INT32_MIN;
    EXPECT_EQ(c.passwords().passwordCheck(2, 0, "ABCDEF01"), -1);
}

TEST_F(ControleTest, StoreIssuedPassword) {
    c.setAjustaSenhas(onStore);
    // A non-zero result from the store callback makes the engine call it a second time for the
    // same module with 0.
    seen.storeResult = 1;
    c.passwords().storeIssuedPassword(0x10, 4455);
    ASSERT_EQ(seen.stores.size(), 2u);
    EXPECT_EQ(seen.stores[0], std::make_pair(0x10, 4455));
    EXPECT_EQ(seen.stores[1], std::make_pair(0x10, 0));
    seen.stores.clear();
    seen.storeResult = 0;
    c.passwords().storeIssuedPassword(0x10, 4455);
    EXPECT_EQ(seen.stores.size(), 1u);

    c.setAjustaSenhas(nullptr);
    c.settings().autoServer(dir.str(), "", false);
    // Without a store callback the password goes to the folder's file, with CRLF after it, and
    // reads back.
    c.passwords().storeIssuedPassword(0xBEEF, 31);
    EXPECT_EQ(korvex::test::readFile(dir / "senhaBEEF.txt"), "31\r\n");
    EXPECT_EQ(c.passwords().storedPassword(0xBEEF), 31);

    for (int i = 0; i < 50; ++i) {
        int p = c.passwords().newPassword();
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 9999);
    }
}

TEST_F(ControleTest, ExecuteResultCodes) {
    // Each of these types, and a null record, gives result code 4 even with no module registered.
    for (std::uint8_t t : {1, 0, 128, 200, 240, 255}) {
        std::uint8_t rec[4] = {0, t, 0, 0};
        EXPECT_EQ(c.execute(rec, 1), 4) << int(t);
    }
    EXPECT_EQ(c.execute(nullptr, 1), 4);
    std::uint8_t info[2] = {0, 2};
    // Type 2 for a module that is not on line gives 1.
    EXPECT_EQ(c.execute(info, 1), 1) << "not on line";

    c.registerOnline(2, 20, 2);
    c.registerOnline(3, 30, 3);
    c.registerOnline(1, 10, 1);
    std::uint8_t t11[3] = {0, 11, 0};
    // Type 11 needs protocol level 3 and type 7 needs level 2; below that the code is 2, and type
    // 6 is taken at level 1.
    EXPECT_EQ(c.execute(t11, 2), 2);
    EXPECT_EQ(c.execute(t11, 3), 0);
    std::uint8_t t7[2] = {0, 7};
    EXPECT_EQ(c.execute(t7, 1), 2);
    EXPECT_EQ(c.execute(t7, 2), 0);
    std::uint8_t t6[2] = {0, 6};
    EXPECT_EQ(c.execute(t6, 1), 0);
    EXPECT_FALSE(CommandQueue::levelAccepts(0, 2));
    EXPECT_EQ(c.entry(1)->lastCommandType, 6);
    // Only the three calls that returned 0 were queued.
    EXPECT_EQ(c.commands().queue().size(), 3u);
}

// Below level 3 a command of type 6..10 goes as a class "7" message, whose length field holds
// at most 99 payload bytes; a longer one is refused when queued, not dropped later.
TEST_F(ControleTest, LongClassSevenCommandsAreRefusedBelowLevelThree) {
    c.registerOnline(1, 10, 1);
    c.registerOnline(2, 20, 2);
    c.registerOnline(3, 30, 3);
    struct Case {
        std::int32_t module;
        std::uint8_t type;
        std::size_t payload;
        int result;
    };
    const Case cases[] = {
        {1, 6, 99, 0},   {1, 6, 100, 2}, {2, 9, 99, 0},  {2, 9, 100, 2},
        {2, 10, 255, 2}, {2, 3, 200, 0}, {3, 6, 100, 0}, {3, 10, 255, 0},
    };
    std::size_t queued = 0;
    for (const auto& k : cases) {
        // Byte 0 holds the payload length and byte 1 the type; resize fills the payload with 0x5A.
        std::vector<std::uint8_t> rec{static_cast<std::uint8_t>(k.payload), k.type};
        rec.resize(2 + k.payload, 0x5A);
        EXPECT_EQ(c.execute(rec.data(), k.module), k.result)
            << k.module << " type " << int(k.type) << " payload " << k.payload;
        // queueCommand applies the same limit to the same record as execute.
        EXPECT_EQ(c.queueCommand(k.module, 7, rec), k.result);
        // An accepted case queues twice, once through execute and once through queueCommand.
        if (k.result == 0) queued += 2;
    }
    EXPECT_EQ(c.commands().queue().size(), queued);
}

TEST_F(ControleTest, QueueTakesOnlyForCurrentConnectionInOrder) {
    std::vector<ConnectionId> wakes;
    c.setModuleWakeHook([&](ConnectionId id) { wakes.push_back(id); });
    c.registerOnline(4, 40, 2);
    c.registerOnline(5, 50, 2);
    std::uint8_t a[3] = {1, 6, 0xA};
    std::uint8_t b[3] = {1, 6, 0xB};
    std::uint8_t x[2] = {0, 3};
    // Requester -1 is kept and comes back on the taken command.
    EXPECT_EQ(c.queueCommand(4, -1, a), 0);
    EXPECT_EQ(c.queueCommand(5, 77, x), 0);
    EXPECT_EQ(c.queueCommand(4, 88, b), 0);
    EXPECT_EQ(wakes, (std::vector<ConnectionId>{40, 50, 40})) << "each module's own connection";
    // Connection 41 does not hold module 4, so it gets nothing even though commands wait.
    EXPECT_FALSE(c.takeNextCommand(4, 41));
    auto t = c.takeNextCommand(4, 40);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->record, (std::vector<std::uint8_t>{1, 6, 0xA}));
    EXPECT_EQ(t->requester, -1);
    t = c.takeNextCommand(4, 40);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->requester, 88);
    EXPECT_FALSE(c.takeNextCommand(4, 40));
    // Module 4 took its two commands in order; module 5's command is still queued.
    EXPECT_EQ(c.commands().queue().size(), 1u);
}

TEST_F(ControleTest, AnswersGoToHostRecordByRecord) {
    c.setRetornoExecute(onAnswer);
    // Two short records, one long one, then a record that claims more than arrived.
    std::vector<std::uint8_t> data = {1, 6, 0, 2, 3, 'o', 'k', 1, 12, 0, 0x55, 9, 3, 1};
    c.routeAnswer(0x22, -1, data);
    ASSERT_EQ(seen.answers.size(), 3u);
    EXPECT_EQ(seen.answers[0].first, (std::vector<std::uint8_t>{1, 6, 0}));
    EXPECT_EQ(seen.answers[1].first, (std::vector<std::uint8_t>{2, 3, 'o', 'k'}));
    EXPECT_EQ(seen.answers[2].first, (std::vector<std::uint8_t>{1, 12, 0, 0x55}));
    EXPECT_EQ(seen.answers[0].second, 0x22);
    seen.answers.clear();
    std::vector<std::uint8_t> one = {1};
    // One byte cannot hold a record header, so nothing reaches the host.
    c.routeAnswer(0x22, -1, one);
    EXPECT_TRUE(seen.answers.empty());
}

TEST_F(ControleTest, RelayLinkTakesAnswersFromHost) {
    c.setRetornoExecute(onAnswer);
    std::vector<ConnectionId> wakes;
    c.commands().setRelayWakeHook([&](ConnectionId id) { wakes.push_back(id); });
    EXPECT_FALSE(c.linkRelay(0x30, 8)) << "not a relay session yet";
    c.commands().addRelaySession(8, false);
    // A second add of the same session is ignored.
    c.commands().addRelaySession(8, false);
    EXPECT_EQ(c.commands().relaySessions().size(), 1u);
    EXPECT_TRUE(c.linkRelay(0x30, 8));
    EXPECT_EQ(c.commands().relayLinkedToModule(0x30), 8);

    std::vector<std::uint8_t> ans = {1, 6, 1};
    // With the module linked to relay 8, the answer is queued for the relay and wakes it instead
    // of going to the host.
    c.routeAnswer(0x30, -1, ans);
    EXPECT_TRUE(seen.answers.empty());
    EXPECT_EQ(wakes, (std::vector<ConnectionId>{8}));
    EXPECT_FALSE(c.commands().takeAnswerForRelay(0x31, 8));
    auto f = c.commands().takeAnswerForRelay(0x30, 8);
    ASSERT_TRUE(f);
    // The record follows six header bytes; here and in the broadcast test, byte 1 equals the
    // frame's total length and byte 5 the module.
    EXPECT_EQ(*f, (std::vector<std::uint8_t>{0, 9, 0, 0, 0, 0x30, 1, 6, 1}));
    // Taking the answer removes it from the shared queue that also holds commands.
    EXPECT_TRUE(c.commands().queue().empty());

    // A queued command of that session blocks its later answers until the module takes it.
    c.registerOnline(0x30, 300, 2);
    std::uint8_t cmd[2] = {0, 3};
    c.queueCommand(0x30, 8, cmd);
    // The answer queued behind requester 8's pending command cannot be taken yet.
    c.routeAnswer(0x30, 8, ans);
    EXPECT_FALSE(c.commands().takeAnswerForRelay(0x30, 8));
    c.takeNextCommand(0x30, 300);
    EXPECT_TRUE(c.commands().takeAnswerForRelay(0x30, 8));

    // Closing the session drops what was waiting for it and its link.
    c.routeAnswer(0x30, 8, ans);
    c.commands().removeRelaySession(8);
    EXPECT_TRUE(c.commands().queue().empty());
    EXPECT_EQ(c.commands().relayLinkedToModule(0x30), -1);
    // Requester 8 no longer exists, so the answer is discarded rather than queued.
    c.routeAnswer(0x30, 8, ans);
    EXPECT_TRUE(c.commands().queue().empty()) << "nothing is kept for a session that has gone";
}

TEST_F(ControleTest, BroadcastAnswers) {
    c.registerOnline(0x40, 400, 3);
    // Type 240 uses the two-byte length, so the record is 2+0+3=5 bytes and the trailing 0xEE is
    // not part of it.
    std::vector<std::uint8_t> b = {2, 240, 0, 'h', 'i', 0xEE};
    c.routeAnswer(0x40, -1, b);
    // With no relay sessions, the broadcast becomes a single queue entry with direction 0 and the
    // bytes shown, which the module's connection then takes.
    ASSERT_EQ(c.commands().queue().size(), 1u);
    EXPECT_EQ(c.commands().queue()[0].direction, 0);
    EXPECT_EQ(c.commands().queue()[0].data, (std::vector<std::uint8_t>{1, 240, 0xFF}));
    auto t = c.takeNextCommand(0x40, 400);
    ASSERT_TRUE(t);

    c.commands().addRelaySession(5, true);
    c.commands().addRelaySession(6, false);
    c.commands().addRelaySession(7, true);
    // Only sessions added as listen-all (5 and 7) receive the broadcast, in the order they were
    // added; session 6 gets nothing.
    c.routeAnswer(0x40, -1, b);
    ASSERT_EQ(c.commands().queue().size(), 2u);
    EXPECT_EQ(c.commands().queue()[0].requester, 5);
    EXPECT_EQ(c.commands().queue()[1].requester, 7);
    // The first record only (length from bytes 0 and 2).
    EXPECT_EQ(c.commands().queue()[0].data,
              (std::vector<std::uint8_t>{0, 11, 0, 0, 0, 0x40, 2, 240, 0, 'h', 'i'}));
    // A listen-all session takes broadcast answers whatever module it addresses.
    EXPECT_TRUE(c.commands().takeAnswerForRelay(0x99, 7));
}

TEST_F(ControleTest, DeliverEventToHostOrSpool) {
    auto payload = bytes("00000041215301A2B113001003");
    // With neither a receiver nor a spool folder, the event is dropped but 1 is still returned, so
    // the module is acknowledged.
    EXPECT_EQ(c.events().deliverEvent(payload, 0x1A2B), 1) << "dropped, but acknowledged";
    c.setReceptorEventos(onEvent);
    EXPECT_EQ(c.events().deliverEvent(payload, 0x1A2B), 1);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events[0].first, "15:30  12/04  1A2B 1130 01 003");
    EXPECT_EQ(seen.events[0].second, 0x1A2B);
    // A payload starting with '#' returns 0 and is not passed to the receiver.
    EXPECT_EQ(c.events().deliverEvent(bytes("#0000041215301A2B113001003"), 1), 0);
    EXPECT_EQ(seen.events.size(), 1u);
    c.setReceptorEventos(onEventThrows);
    EXPECT_EQ(c.events().deliverEvent(payload, 1), EventSpool::kEventNotStored)
        << "a raising callback took nothing";

    c.setReceptorEventos(nullptr);
    // The second argument is the spool folder; with no receiver, events are written there as
    // files.
    c.settings().autoServer("", dir.str(), false);
    clock.setLocal(2026, 3, 4, 5, 6, 7, 89);
    EXPECT_EQ(c.events().deliverEvent(payload, 0xAB), 1);
    // A second event in the same millisecond gets a name one millisecond later, so neither file
    // overwrites the other.
    EXPECT_EQ(c.events().deliverEvent(payload, 0xAB), 1);  // same millisecond
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    // The name is the 17-digit local timestamp with milliseconds, then the module as four hex
    // digits, then ".eve".
    EXPECT_EQ(names[0], "2026030405060708900AB.eve");
    EXPECT_EQ(names[1], "2026030405060709000AB.eve");
    EXPECT_EQ(korvex::test::readFile(dir / names[0]),
              "15:30  12/04  1A2B 1130 01 003\r\n30\r\n20260304050607089\r\n");
    // Spooled events are the owner's alone.
    for (const auto& n : names)
        EXPECT_EQ(
            fs::status(dir / n).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none)
            << n;
}

TEST_F(ControleTest, ErrorReportsPreferTheTextForm) {
    // No error callback is installed, so this report goes nowhere.
    c.reportError(2, -1, "Sem dados");  // no slot: nothing
    c.setTrataErros(onError);
    c.reportError(2, -1, "Sem dados");
    c.setTrataErrosEx(onErrorEx);
    // Once the text form is set, it receives the report and the plain form is not called.
    c.reportError(1, 5, "127.0.0.1");
    ASSERT_EQ(seen.errors.size(), 1u);
    EXPECT_EQ(seen.errors[0], std::make_pair(2, -1));
    ASSERT_EQ(seen.errorsEx.size(), 1u);
    EXPECT_EQ(seen.errorsEx[0], std::make_tuple(1, 5, std::string("127.0.0.1")));
}

TEST_F(ControleTest, TimeZoneClamp) {
    const std::pair<int, int> cases[] = {{25, 0},    {-13, 0}, {13, -1}, {24, -12},
                                         {-12, -12}, {12, 12}, {0, 0},   {-3, -3}};
    for (auto [in, out] : cases) {
        // 25 and -13 fall back to 0, while 13 and 24 map to -1 and -12, as listed in the cases
        // above.
        c.settings().corrigeFusoHorario(in, false);
        EXPECT_EQ(c.settings().fusoHoras(), out) << in;
    }
    // The second argument sets the half-hour flag independently of the hour.
    c.settings().corrigeFusoHorario(24, true);
    EXPECT_EQ(c.settings().fusoHoras(), -12);
    EXPECT_TRUE(c.settings().meiaHora());
}
