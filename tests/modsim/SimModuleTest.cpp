// The simulated module against the engine's session object, over buffers, with a manual clock.

#include <gtest/gtest.h>

#include <memory>

#include "engine/Controle.h"
#include "engine/ZEPTProtocol.h"
#include "tools/modsim/SimModule.h"

using namespace korvex;
using korvex::modsim::SimConfig;
using korvex::modsim::SimModule;

namespace {

// Shared by the plain-function handlers below, so SetUp clears it before each test.
std::vector<std::string> lines;
int lastPassword = -1;
// Each event the engine hands over lands here as one line, whichever session sent it.
void onEvent(const char* e, int32_t) {
    lines.emplace_back(e);
}
int32_t onLookup(int32_t) {
    return 1234;
}
// Lookup that answers 0 where onLookup answers 1234; with it the tests expect the engine to issue
// a new password, which onStore then records.
int32_t onLookupNew(int32_t) {
    return 0;
}
int32_t onStore(int32_t, int32_t p) {
    lastPassword = p;
    return 0;
}
std::vector<std::vector<std::uint8_t>> answers;
int32_t onAnswer(const uint8_t* r, int32_t) {
    // The answer's length depends on its second byte: up to 10, a count byte plus kind plus r[0]
    // bytes, e.g. {2,3,'0','0'} gives 2+2=4; above 10, a 16-bit count in r[0] and r[2] plus three,
    // e.g. {1,20,0,0} gives 1+0*256+3=4.
    std::size_t n = r[1] <= 10 ? r[0] + 2u : r[0] + r[2] * 256u + 3u;
    answers.emplace_back(r, r + n);
    return 0;
}

// Moves bytes both ways until neither side has anything to say.
struct Pair {
    Pair(engine::Controle& c, ManualClock& clk, SimConfig cfg, int socket = 5)
        : session(socket, c, 0, clk), module(std::move(cfg)) {
        // Pumping here lets the greeting and login finish before a test asks loggedIn.
        pump();
    }
    void pump() {
        // Capped at 50 rounds so an exchange that never falls quiet cannot hang the test.
        for (int i = 0; i < 50; ++i) {
            // Sticky: once any poll reports a close, closed stays true.
            closed = session.poll().closes() || closed;
            auto& out = session.out();
            if (out.empty() && toEngine.empty()) break;
            modsim::Bytes reply;
            if (!out.empty()) {
                // The module answers what the session wrote; clearing out afterwards keeps the
                // same bytes from being fed twice.
                module.onData(out.view(), reply);
                out.clear();
            }
            // Whatever the test queued in toEngine (events, keep-alives, the end) goes with the
            // module's reply into the session's input, for the next round's poll to handle.
            toEngine.insert(toEngine.end(), reply.begin(), reply.end());
            session.in().append(toEngine.data(), toEngine.size());
            toEngine.clear();
        }
    }
    // Declared before module, so the session is built first and exists while the constructor
    // pumps.
    engine::ZEPTProtocol session;
    SimModule module;
    modsim::Bytes toEngine;
    bool closed = false;
};

class SimModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lines.clear();
        answers.clear();
        lastPassword = -1;
        ctl.setReceptorEventos(onEvent);
        ctl.setConferidorSenhas(onLookup);
        ctl.setAjustaSenhas(onStore);
        ctl.setRetornoExecute(onAnswer);
    }
    ManualClock clock;
    engine::Controle ctl{clock};
};

}  // namespace

TEST_F(SimModuleTest, LogsInAndSendsEventsInEveryMode) {
    // Each cipher mode gets its own module number and socket, since all sessions share one
    // Controle.
    for (int cipher = 0; cipher <= 2; ++cipher) {
        SimConfig cfg;
        cfg.module = 0x100 + cipher;
        cfg.cipher = cipher;
        cfg.level = 2;
        Pair p(ctl, clock, cfg, 5 + cipher);
        ASSERT_TRUE(p.module.loggedIn()) << cipher;
        EXPECT_EQ(p.session.cipherMode(), cipher);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(p.module.canSendEvent());
            p.module.sendEvent(p.toEngine);
            p.pump();
        }
        EXPECT_EQ(p.module.stats().eventsAcked, 3);
        p.module.sendKeepAlive(p.toEngine);
        p.pump();
        EXPECT_EQ(p.module.stats().pongs, 1);
        p.module.sendEnd(p.toEngine);
        p.pump();
        EXPECT_EQ(p.module.stats().lastEnd, "03 Mensagens recebidas");
        EXPECT_TRUE(p.closed);
    }
    // Three events in each of three modes make the nine lines.
    EXPECT_EQ(lines.size(), 9u);
}

TEST_F(SimModuleTest, TakesANewPassword) {
    ctl.setConferidorSenhas(onLookupNew);
    SimConfig cfg;
    cfg.module = 0x200;
    Pair p(ctl, clock, cfg);
    ASSERT_TRUE(p.module.loggedIn());
    EXPECT_EQ(p.module.stats().newPasswords, 1);
    EXPECT_EQ(lastPassword, p.module.stats().lastNewPassword);
}

TEST_F(SimModuleTest, AnswersEveryCommandKind) {
    SimConfig cfg;
    cfg.module = 0x300;
    cfg.level = 2;
    cfg.executeResult = '1';
    Pair p(ctl, clock, cfg);
    ASSERT_TRUE(p.module.loggedIn());
    const std::vector<std::vector<std::uint8_t>> cmds = {{0, 3},    {1, 6, 9}, {1, 7, 9},
                                                         {1, 8, 9}, {0, 9},    {0, 10}};
    for (auto& c : cmds) {
        // Addressed to 0x300, the module number set above, so the command reaches this session.
        ASSERT_EQ(ctl.execute(c.data(), 0x300), 0);
        p.pump();
    }
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0], (std::vector<std::uint8_t>{2, 3, '0', '0'}));
    EXPECT_EQ(answers[1], (std::vector<std::uint8_t>{1, 6, 1}));
    EXPECT_EQ(answers[2], (std::vector<std::uint8_t>{1, 7, 1}));
    EXPECT_EQ(answers[3], (std::vector<std::uint8_t>{1, 7, 1}));
    EXPECT_EQ(answers[4], (std::vector<std::uint8_t>{6, 9, 0, 1, 1, 0x55, 0, 0}));
    EXPECT_EQ(answers[5][1], 10);
    EXPECT_EQ(p.module.stats().commands, 6);
}

TEST_F(SimModuleTest, AnswersBundles) {
    SimConfig cfg;
    cfg.module = 0x400;
    cfg.level = 3;
    Pair p(ctl, clock, cfg);
    ASSERT_TRUE(p.module.loggedIn());
    const std::uint8_t a[3] = {1, 6, 1};
    const std::uint8_t b[4] = {1, 20, 0, 2};
    // Both commands are queued before a single pump, so they reach the module together; at level 3
    // the test expects one bundle and two separate answers.
    ctl.execute(a, 0x400);
    ctl.execute(b, 0x400);
    p.pump();
    EXPECT_EQ(p.module.stats().bundles, 1);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], (std::vector<std::uint8_t>{1, 6, 0}));
    EXPECT_EQ(answers[1], (std::vector<std::uint8_t>{1, 20, 0, 0}));
}
