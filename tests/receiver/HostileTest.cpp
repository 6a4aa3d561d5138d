// Attacks on a running korvex from loopback addresses (127.0.0.x), each bounded in count and
// time. Every test checks what the protection is for AND that a real module beside the attack
// still gets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tools/modsim/LoginFlood.h"
#include "tools/modsim/ModSim.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
constexpr auto kSlow = test::kProcessWait;
constexpr int kModule = 0x1A2B;
constexpr int kPassword = 1234;

class HostileTest : public ::testing::Test {
  protected:
    static test::TestReceiver::Setup setup() {
        test::TestReceiver::Setup s;
        s.rows = {{"1A2B", 0, "1234"}};
        return s;
    }
    void SetUp() override {
        ASSERT_TRUE(receiver.start());
        ASSERT_TRUE(receiver.waitForLog("Servidor Ativado.")) << receiver.stderrText();
    }
    // One login of a module from `source`; whether it was accepted (false: refused or no
    // answer in time).
    bool login(const std::string& source, int password, int module = kModule) {
        modsim::RunConfig rc;
        rc.port = receiver.modulePort;
        rc.firstModule = module;
        rc.module.password = password;
        rc.sourceAddresses = {source};
        modsim::ModSim m(rc);
        m.start();
        const bool answered = m.waitFor(
            [](const modsim::RunStats& s) { return s.logins > 0 || s.refusals > 0; }, kSlow);
        const modsim::RunStats s = m.stats();
        m.stop();
        return answered && s.logins > 0 && s.refusals == 0;
    }
    // A flood of wrong logins for the identifiers, one thread per source address.
    std::unique_ptr<modsim::LoginFlood> flood(std::vector<int> ids,
                                              std::vector<std::string> sources) {
        auto f = std::make_unique<modsim::LoginFlood>(
            "127.0.0.1", receiver.modulePort, std::move(ids), static_cast<int>(sources.size()));
        f->setSources(std::move(sources));
        return f;
    }

    test::TestReceiver receiver{setup()};
};

// Wrong passwords for a module from other addresses never keep the module, logging in from
// its own address, out; the guessing addresses wait, and the module's logins do not free them.
TEST_F(HostileTest, GuessingFromOtherAddressesNeverLocksTheModuleOut) {
    auto f = flood({kModule}, {"127.0.0.3", "127.0.0.4", "127.0.0.5"});
    f->start();
    // Enough refusals for every count to wait (the free ones are a few per count).
    ASSERT_TRUE(test::waitUntil([&] { return f->refusals() >= 60; }, kSlow));
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(login("127.0.0.2", kPassword)) << "login " << i << " during the attack";
    f->stop();
    // Right after the attack and after the module's own logins, a guessing address is still
    // refused unseen, even with the right password.
    EXPECT_FALSE(login("127.0.0.3", kPassword));
    EXPECT_TRUE(login("127.0.0.2", kPassword));
    // An address that never failed for the module is checked at once.
    EXPECT_TRUE(login("127.0.0.9", kPassword));
    EXPECT_EQ(receiver.stop(), 0) << receiver.stderrText();
}

}  // namespace
}  // namespace korvex
