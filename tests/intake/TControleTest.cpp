// The control list and the delay counter: passwords from the table, on-line and off-line
// events after each module's TIMEOUT, the start-up delay; time moved by hand.
#include <gtest/gtest.h>

#include "receiver/intake/TControle.h"
#include "receiver/output/MonitoringSinks.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverFixture.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

using test::ModuleRow;
using Events = std::vector<std::string>;

class StatusRecorder : public NoSyncService {
  public:
    void NoteStatusChange(std::int32_t module, std::int32_t state) override {
        std::lock_guard lk(mu);
        changes.emplace_back(module, state);
    }
    std::mutex mu;
    std::vector<std::pair<int, int>> changes;
};

class ControleTest : public ::testing::Test {
  protected:
    void open(const std::vector<ModuleRow>& rows, int delayOffLine = 6) {
        folder = std::make_unique<test::ReceiverFolder>(rows);
        cfg = std::make_unique<Configuracao>();
        cfg->avancado.DelayOffLine = delayOffLine;
        out = std::make_unique<SimReceiver>(*cfg, nullptr, clock);
        ctl = std::make_unique<TControle>(*cfg, *out, &sync, "Database/modulos.xml", clock);
    }
    void TearDown() override {
        ctl.reset();
        out.reset();
        cfg.reset();
        folder.reset();
    }
    // Moves the clock on and waits until the delay counter made a pass for every second.
    void advance(int seconds) {
        auto target = ctl->Delays().Passes() + static_cast<std::uint64_t>(seconds);
        clock.advanceSeconds(seconds);
        // Generous: a pass may wait for a flush of the disk, which a loaded machine makes slow.
        ASSERT_TRUE(test::waitUntil([&] { return ctl->Delays().Passes() >= target; }, 120s));
    }
    Events events() { return test::accountsAndCodes(*out); }
    std::string stored(const std::string& id, const std::string& field) {
        TabelaKorvex t("Database/modulos.xml", clock);
        return t.FieldText(t.IndexOfId(id), field);
    }

    ManualClock clock;
    StatusRecorder sync;
    std::unique_ptr<test::ReceiverFolder> folder;
    std::unique_ptr<Configuracao> cfg;
    std::unique_ptr<SimReceiver> out;
    std::unique_ptr<TControle> ctl;
};

TEST_F(ControleTest, PasswordsFromTheTable) {
    open({{"0001", 0, "1234"},
          {"0002", 0, "0000"},
          {"0003", 0, ""},
          {"0063", 0, "5555"},
          {"0064", 0, "6666"}});
    struct Case {
        int module;
        const char* answer;
    } cases[] = {{0x0001, "1234"}, {0x0002, "0000"}, {0x0003, "0"},
                 {0x0063, "5555"}, {0x0064, "6666"}, {0x0099, ""}};
    for (const auto& c : cases) EXPECT_EQ(ctl->PasswordOf(c.module), c.answer) << c.module;

    cfg->avancado.application_name.set("MONTAGEM & LINHA");
    EXPECT_EQ(ctl->PasswordOf(0x0063), "0");     // 99: below 100
    EXPECT_EQ(ctl->PasswordOf(0x0064), "6666");  // 100
    cfg->avancado.application_name.set("montagem & linha");
    EXPECT_EQ(ctl->PasswordOf(0x0063), "5555");

    // An issued password is stored at once, padded to four digits.
    ctl->StorePassword(0x0002, 42);
    EXPECT_EQ(stored("0002", "PASSWORD"), "0042");
    ctl->StorePassword(0x0777, 42);  // unknown: ignored
    EXPECT_EQ(stored("0777", "PASSWORD"), "????");
}

TEST_F(ControleTest, AutoRecoveryRegistersUnknownModules) {
    open({});
    EXPECT_EQ(ctl->PasswordOf(0x00A1), "");
    EXPECT_FALSE(ctl->TakeChanged());
    cfg->autoRecuperacao = true;
    EXPECT_EQ(ctl->PasswordOf(0x00A1), "0");
    EXPECT_TRUE(ctl->TakeChanged());
    TabelaKorvex t("Database/modulos.xml", clock);
    auto r = t.FindById("00A1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PASSWORD, "0000");
    EXPECT_EQ(r->STATUS, 0);
    EXPECT_EQ(r->TIMEOUT, 0);
}

TEST_F(ControleTest, ShortDropWithinTimeoutGivesNoEvent) {
    open({{"1234", 0, "1111", 300}});
    ctl->SetOnlineState(0x1234, 1);
    EXPECT_EQ(events(), (Events{"12343AA6"}));
    EXPECT_EQ(ctl->OnlineCount(), 1);

    ctl->SetOnlineState(0x1234, 0);
    advance(200);
    ctl->SetOnlineState(0x1234, 1);
    advance(400);
    EXPECT_EQ(events(), (Events{"12343AA6"}));  // neither off line nor on line

    ctl->SetOnlineState(0x1234, 0);
    advance(299);
    EXPECT_EQ(events().size(), 1u);
    advance(1);
    EXPECT_EQ(events(), (Events{"12343AA6", "12341AA6"}));  // at second 300
    advance(1);
    ctl->SetOnlineState(0x1234, 1);
    EXPECT_EQ(events(), (Events{"12343AA6", "12341AA6", "12343AA6"}));
    EXPECT_EQ(stored("1234", "STATUS"), "1");

    std::lock_guard lk(sync.mu);
    EXPECT_EQ(sync.changes.size(), 5u);
}

TEST_F(ControleTest, ZeroTimeoutReportsAtOnceAndBackupStaysSilent) {
    open({{"00A1", 0, "1111", 0}, {"00A2", 0, "1111", 0}});
    ctl->SetOnlineState(0x00A1, 1);
    ctl->SetOnlineState(0x00A1, 0);
    EXPECT_EQ(events(), (Events{"00A13AA6", "00A11AA6"}));

    // A change between off line and the backup path is no event.
    ctl->SetOnlineState(0x00A1, 2);
    EXPECT_EQ(events().size(), 2u);

    // A backup receiver keeps STATUS but reports nothing until emergency.
    cfg->sincronismo.Tipo = true;
    ctl->SetOnlineState(0x00A2, 1);
    ctl->SetOnlineState(0x00A2, 0);
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(stored("00A2", "STATUS"), "0");
    cfg->emergencia = true;
    ctl->SetOnlineState(0x00A2, 1);
    EXPECT_EQ(events().back(), "00A23AA6");

    // An unregistered module changes nothing.
    ctl->SetOnlineState(0x0BAD, 1);
    EXPECT_EQ(stored("0BAD", "STATUS"), "????");
}

TEST_F(ControleTest, StartupDelayForModulesThatWereOnLine) {
    // DelayOffLine 1 is out of range: 6 minutes.
    open({{"0001", 1}, {"0002", 0}, {"0003", 1}, {"0004", 2}}, 1);
    EXPECT_EQ(stored("0001", "STATUS"), "0");  // every module starts off line
    EXPECT_EQ(ctl->OnlineCount(), 0);

    advance(100);
    ctl->SetOnlineState(0x0003, 1);  // back in time: no event at all
    advance(259);
    EXPECT_TRUE(events().empty());
    advance(1);
    EXPECT_EQ(events(), (Events{"00011AA6"}));

    // Later re-sends report the modules off line whose countdown is not running.
    ctl->ResendOffline();
    EXPECT_EQ(events(), (Events{"00011AA6", "00011AA6", "00021AA6", "00041AA6"}));
}

TEST(DelayCounterRange, StartupMinutes) {
    for (auto [in, out] : {std::pair{1, 6}, {2, 2}, {30, 30}, {31, 6}, {0, 6}, {-5, 6}})
        EXPECT_EQ(DelayCounter::StartupMinutes(in), out) << in;
}

}  // namespace
}  // namespace korvex
