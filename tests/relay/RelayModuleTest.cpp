// The relay through the built library (dlopen), with simulated modules on the module port and
// the relay client or the korvex-relay program on the relay port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/net/relay/RelayClient.h"
#include "engine/loader/EngineLibrary.h"
#include "tests/relay/ModuleDriver.h"
#include "tests/support/Loopback.h"

using namespace korvex;
using namespace korvex::relay;
using namespace std::chrono_literals;

namespace {

using korvex::test::waitUntil;
int freePort() {
    return korvex::test::freeListenPort();
}

// KORVEX_BIN_DIR comes from the build and names the directory holding libKorvexDll.so and the
// korvex-relay program.
const std::string kBin = KORVEX_BIN_DIR;

// Answers 1234 for every module, the password that module() gives each simulated module, so their
// logins succeed.
std::int32_t password1234(std::int32_t) {
    return 1234;
}
std::atomic<int> g_hostAnswers{0};
// Counts answers the engine hands to the host rather than to a relay session. The tests expect
// zero while a session or link owns the module.
std::int32_t hostAnswer(const std::uint8_t*, std::int32_t) {
    ++g_hostAnswers;
    return 0;
}

// Runs a program and gives its standard output and exit code.
int run(const std::string& command, std::string& output) {
    output.clear();
    // Standard error is discarded, so only standard output is collected.
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) output += buf;
    int status = ::pclose(p);
    // A program ended by a signal, or a failed pclose, gives -1 rather than an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RelayModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.Load(kBin + "/libKorvexDll.so") && lib.BindAll(api)) << lib.Error();
        api.setConferidorSenhas(&password1234);
        api.setRetornoExecute(&hostAnswer);
        modulePort = freePort();
        // freePort does not hold the port it finds, so the same number can come back twice. The
        // loop keeps the two listeners on different ports.
        do {
            relayPort = freePort();
        } while (relayPort == modulePort);
        api.setPort(modulePort);
        ASSERT_EQ(api.startKorvexServer(), 0);
        ASSERT_EQ(api.startFarlinkServer(relayPort, "segredo"), 0);
        // Reset here because the counter is a global shared by every test of the fixture.
        g_hostAnswers = 0;
    }
    void TearDown() override {
        // The drivers are destroyed first, joining their threads and closing their sockets, and
        // only then is the library holding the engine unloaded.
        modules.clear();
        lib.Unload();
    }

    test::ModuleDriver& module(int id, int level) {
        modsim::SimConfig cfg;
        cfg.module = id;
        cfg.level = level;
        cfg.password = 1234;
        // Each driver sits behind a unique_ptr so the returned reference stays valid when the
        // vector later grows.
        modules.push_back(std::make_unique<test::ModuleDriver>(modulePort, cfg));
        auto& m = *modules.back();
        EXPECT_TRUE(waitUntil([&] { return m.loggedIn(); })) << std::hex << id;
        return m;
    }
    std::unique_ptr<RelayClient> relayClient(bool listenAll = false) {
        auto c = std::make_unique<RelayClient>();
        std::string error;
        EXPECT_TRUE(c->connect("127.0.0.1", relayPort, 5s, error)) << error;
        c->start();
        // The greeting is read before the login is sent, and the login answer after it, so later
        // reads start at the test's own frames.
        EXPECT_EQ(controlCode(next(*c)), kGreeting);
        if (listenAll) {
            c->loginWithOptions("segredo", true, 0);
        } else {
            c->login("segredo");
        }
        EXPECT_EQ(controlCode(next(*c)), kLoginAccepted);
        return c;
    }
    static Bytes next(RelayClient& c) {
        auto f = c.nextFrame(15s);
        // A timeout yields an empty frame, which fails the caller's comparisons instead of being
        // dereferenced.
        return f ? *f : Bytes{};
    }
    std::string tool(const std::string& args) {
        return kBin + "/korvex-relay --port " + std::to_string(relayPort) + " " + args;
    }

    EngineLibrary lib;
    EngineApi api;
    int modulePort = 0;
    int relayPort = 0;
    std::vector<std::unique_ptr<test::ModuleDriver>> modules;
};

}  // namespace

TEST_F(RelayModuleTest, StatusRequestReachesTheModuleAndItsAnswerComesBack) {
    auto& m = module(0x1A2B, 2);
    auto c = relayClient();
    c->sendCommands(0x1A2B, commandRecord(3, {}));
    Bytes f = next(*c);
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(frameModule(f), 0x1A2Bu);
    auto records = frameRecords(f);
    ASSERT_EQ(records.size(), 1u);
    // Index 1 of a record is its type byte.
    EXPECT_EQ(records[0][1], 3);  // the status answer
    EXPECT_EQ(m.commands(), 1);
    // The answer went to the relay session, not to the host callback.
    EXPECT_EQ(g_hostAnswers.load(), 0);
}

TEST_F(RelayModuleTest, KorvexRelayPrintsTheAnswerRecords) {
    module(0x1A2B, 2);
    std::string out;
    EXPECT_EQ(run(tool("--password segredo --module 1A2B --type 3 --timeout 20"), out), 0);
    // rfind at position 0 checks that the output starts with the module in hex.
    EXPECT_EQ(out.rfind("1A2B: ", 0), 0u) << out;
    EXPECT_NE(out.find(" 03"), std::string::npos) << out;
    // The refusals: a module not on line, a wrong password, a type the level refuses.
    EXPECT_EQ(run(tool("--password segredo --module 0042 --type 3 --timeout 20"), out), 3);
    // A refused login exits with 2, and a refused command exits with 3, whether the module is off
    // line or its level refuses the type.
    EXPECT_EQ(run(tool("--password errada --module 1A2B --type 3 --timeout 20"), out), 2);
    EXPECT_EQ(run(tool("--password segredo --module 1A2B --type 11 --timeout 20"), out), 3);
    // A type the tool cannot parse exits with 1.
    EXPECT_EQ(run(tool("--password segredo --module 1A2B --type x"), out), 1);
}

TEST_F(RelayModuleTest, LinkTakesTheModulesUnsolicitedAnswersFromTheHost) {
    auto& m = module(0x1A2B, 2);
    auto c = relayClient();
    c->link(0x1A2B);
    EXPECT_EQ(next(*c), (Bytes{0, 10, 0, 0, 0, 0, 1, 0xFF, 0x60, 0}));
    m.sendFrame("ST", Bytes{'0', '0'});
    Bytes f = next(*c);
    EXPECT_EQ(frameModule(f), 0x1A2Bu);
    ASSERT_GE(f.size(), 8u);
    // f[7] is the type byte of the first record, after the six-byte frame header and the record's
    // length byte.
    EXPECT_EQ(f[7], 3);
    EXPECT_EQ(g_hostAnswers.load(), 0);

    // Without the link, the host callback gets them: once the engine has ended the closed
    // client's session, the next answer goes to the host.
    c->close();
    // The engine ends the closed client's session on its own schedule. So the frame is sent again
    // roughly every 100 ms until one reaches the host callback.
    EXPECT_TRUE(waitUntil([&] {
        m.sendFrame("ST", Bytes{'0', '0'});
        return waitUntil([] { return g_hostAnswers.load() >= 1; }, 100ms);
    }));
}

TEST_F(RelayModuleTest, ListenAllReceivesType240RecordsOfEveryModule) {
    auto& a = module(0x0001, 3);
    auto& b = module(0x0002, 3);
    auto all = relayClient(true);
    a.sendFrame("2D", Bytes{1, 240, 0, 0x55});
    Bytes f = next(*all);
    // The engine frames each broadcast record with the id of the module that sent it.
    EXPECT_EQ(f, (Bytes{0, 10, 0, 0, 0, 1, 1, 240, 0, 0x55}));
    b.sendFrame("2D", Bytes{2, 240, 0, 0x66, 0x77});
    f = next(*all);
    EXPECT_EQ(f, (Bytes{0, 11, 0, 0, 0, 2, 2, 240, 0, 0x66, 0x77}));
}
