// The engine binding: version rules and load failures with stand-in engines, and the real
// engine with simulated modules (events, issued passwords, refused logins).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "engine/loader/EngineLibrary.h"
#include "receiver/intake/TControle.h"
#include "receiver/intake/TSepServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverFixture.h"
#include "tests/support/SmallDisk.h"
#include "tools/modsim/ModSim.h"

namespace korvex {
namespace {

using test::ModuleRow;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFakeDir = FAKE_ENGINE_DIR;
const std::string kEngine = std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so";

class BindingTest : public ::testing::Test {
  protected:
    // `beforeOutput` runs in the new folder before the monitoring output opens it.
    void open(const std::vector<ModuleRow>& rows, const std::function<void()>& beforeOutput = {}) {
        folder = std::make_unique<test::ReceiverFolder>(rows);
        if (beforeOutput) beforeOutput();
        cfg = std::make_unique<Configuracao>();
        out = std::make_unique<SimReceiver>(*cfg);
    }
    std::unique_ptr<TSepServer> bind(const std::string& lib) {
        TSepServer::Hooks hooks;
        hooks.appendLog = [this](const std::string& l) {
            std::lock_guard lk(logMu);
            log.push_back(l);
        };
        return std::make_unique<TSepServer>(*cfg, *out, nullptr, lib, "Database/modulos.xml",
                                            hooks);
    }
    void TearDown() override {
        out.reset();
        cfg.reset();
        disk.reset();
        folder.reset();
    }
    std::vector<std::string> logLines() {
        std::lock_guard lk(logMu);
        return log;
    }

    std::unique_ptr<test::ReceiverFolder> folder;
    std::unique_ptr<test::SmallDisk> disk;
    std::unique_ptr<Configuracao> cfg;
    std::unique_ptr<SimReceiver> out;
    std::mutex logMu;
    std::vector<std::string> log;
};

TEST_F(BindingTest, VersionRulesAndLoadFailures) {
    open({});
    // Asked of engines that lack these exports: bound all the same, and said so.
    cfg->seguranca.MaxPorEndereco = 2;
    cfg->seguranca.RecusarModoAberto = true;
    struct Case {
        std::string lib;
        const char* caption;  // nullptr: accepted
        const char* text;
    } cases[] = {
        {kFakeDir + "/libfake_engine_749.so", TSepServer::kVersionCaption,
         TSepServer::kVersionText},
        // Too old to have setMaxConnections: the version message, not the error box.
        {kFakeDir + "/libfake_engine_300.so", TSepServer::kVersionCaption,
         TSepServer::kVersionText},
        {kFakeDir + "/libfake_engine_badsetter.so", "", ""},
        {kFakeDir + "/missing.so", TSepServer::kSystemErrorCaption, "missing.so"},
        {kFakeDir + "/libfake_engine_750.so", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lib);
        try {
            auto b = bind(c.lib);
            EXPECT_EQ(c.caption, nullptr);
            EXPECT_EQ(b->Version(), 750);
            EXPECT_FALSE(b->HasBarrier());
            EXPECT_TRUE(b->Start());  // this engine never listens
            EXPECT_FALSE(b->IsRunning());
            EXPECT_EQ(logLines(),
                      (std::vector<std::string>{"DLL sem suporte a MaxPorEndereco: configuracao "
                                                "[seguranca] ignorada.",
                                                "DLL sem suporte a RecusarModoAberto: configuracao "
                                                "[seguranca] ignorada."}));
        } catch (const EngineBindingError& e) {
            ASSERT_NE(c.caption, nullptr) << e.text;
            EXPECT_EQ(e.caption, c.caption);
            EXPECT_NE(e.text.find(c.text), std::string::npos) << e.text;
            EXPECT_EQ(e.exitCode, 1);
        }
    }
}

TEST_F(BindingTest, ModulesThroughTheRealEngine) {
    open({{"0001", 0, "1234"}, {"0002", 0, "0000"}});
    int port = test::freeListenPort();
    cfg->servidor.Porta.set(std::to_string(port));
    auto b = bind(kEngine);
    EXPECT_GE(b->Version(), 750);
    ASSERT_FALSE(b->Start());
    EXPECT_TRUE(b->IsRunning());

    modsim::RunConfig rc;
    rc.port = port;
    rc.modules = 1;
    rc.module.password = 1234;
    {
        modsim::ModSim good(rc);
        good.start();
        ASSERT_TRUE(good.waitLoggedIn(1, 15s));
        good.sendEvent(0);
        ASSERT_TRUE(
            good.waitFor([](const modsim::RunStats& s) { return s.eventsAcked == 1; }, 15s));
        good.stop();
    }
    // Start, on line, the alarm: all stored in arrival order.
    auto ev = test::accountsAndCodes(*out);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev[0], "00001AA0");
    EXPECT_EQ(ev[1], "00013AA6");
    EXPECT_EQ(ev[2].substr(0, 4), "0001");

    // A module whose password is 0000 gets a new one, stored in the table.
    rc.firstModule = 2;
    rc.module.password = 0;
    rc.module.confirmNewPassword = true;
    {
        modsim::ModSim fresh(rc);
        fresh.start();
        ASSERT_TRUE(
            fresh.waitFor([](const modsim::RunStats& s) { return s.newPasswords == 1; }, 15s));
        ASSERT_TRUE(fresh.waitFor([](const modsim::RunStats& s) { return s.logins == 1; }, 15s));
        int issued = fresh.moduleStats(0).lastNewPassword;
        fresh.stop();
        char want[8];
        std::snprintf(want, sizeof want, "%04d", issued);
        TabelaKorvex t("Database/modulos.xml");
        EXPECT_EQ(t.FindById("0002")->PASSWORD, want);
    }

    // A wrong password: the refused-login event and the message-log line.
    rc.firstModule = 1;
    rc.module.password = 9999;
    {
        modsim::ModSim bad(rc);
        bad.start();
        ASSERT_TRUE(bad.waitFor([](const modsim::RunStats& s) { return s.refusals >= 1; }, 15s));
        bad.stop();
    }
    ASSERT_TRUE(test::waitUntil([&] { return !logLines().empty(); }));
    EXPECT_EQ(logLines()[0], "Falha ao autenticar. ID_ZEPT:0001 IP:127.0.0.1");
    ASSERT_TRUE(test::waitUntil([&] {
        auto e = test::accountsAndCodes(*out);
        return !e.empty() && e.back() == "00011AA5";
    }));

    EXPECT_TRUE(b->Stop());
    EXPECT_FALSE(b->IsRunning());
    EXPECT_EQ(test::accountsAndCodes(*out).back(), "00001AA1");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// An event the receiver cannot store is not acknowledged: the module keeps it and, sent
// again once the folder is writable, it is stored once and acknowledged once.
TEST_F(BindingTest, EventThatCannotBeStoredIsNotAcknowledged) {
    open({{"0001", 0, "1234"}}, [&] {
        disk = std::make_unique<test::SmallDisk>(fs::path("Database") / "eventos", 1024 * 1024);
    });
    if (!disk->Ready()) GTEST_SKIP() << disk->Why();
    // No reserve: the event reaches the write, which fails on the full disk.
    cfg->avancado.ReservaDisco = 0;
    int port = test::freeListenPort();
    cfg->servidor.Porta.set(std::to_string(port));
    auto b = bind(kEngine);
    ASSERT_FALSE(b->Start());
    modsim::RunConfig rc;
    rc.port = port;
    modsim::ModSim mod(rc);
    mod.start();
    ASSERT_TRUE(mod.waitLoggedIn(1, 15s));

    // The event folder's disk is full: no event file can be written.
    ASSERT_TRUE(disk->FillLeaving(0));
    const auto failedBefore = out->Buffer().FailedWrites();
    mod.sendEvent(0);
    ASSERT_TRUE(test::waitUntil([&] { return out->Buffer().FailedWrites() > failedBefore; }));

    disk->RemoveFiller();
    mod.resendEvent(0);
    ASSERT_TRUE(mod.waitFor([](const modsim::RunStats& s) { return s.eventsAcked >= 1; }, 15s));
    mod.stop();
    EXPECT_EQ(mod.stats().eventsAcked, 1);
    EXPECT_EQ(mod.stats().eventsSent, 1);
    int alarms = 0;
    for (const auto& e : test::accountsAndCodes(*out))
        if (e.substr(0, 4) == "0001" && e.substr(4) != "3AA6" && e.substr(4) != "1AA6") ++alarms;
    EXPECT_EQ(alarms, 1);
}

}  // namespace
}  // namespace korvex
