// Two receiver programs with the cluster mode on, one NATS server on loopback: a registration
// change made through korvex-cadastro at one receiver is in the other's table.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/cluster/BucketReader.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModSim.h"

namespace korvex {
namespace {

const std::string kBin = KORVEX_BIN_DIR;
const std::string kPassword = "segredo";

// korvex-cadastro run to its end against a sync port: its exit code, and its output.
int cadastro(int port, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {kBin + "/korvex-cadastro", "--port", std::to_string(port),
                                     "--password", kPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runToEnd(argv, out);
}

// The value of one sample of the receiver's metrics, or -1 when it is absent.
double metric(int port, const std::string& name) {
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5, 0);
    auto res = cli.Get("/metrics");
    if (!res || res->status != 200) return -1;
    const std::size_t at = res->body.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::strtod(res->body.c_str() + at + name.size() + 2, nullptr);
}

// A receiver's modules as korvex-cadastro lists them, "ID STATUS TIMEOUT" a line.
std::string list(int port) {
    std::string out;
    if (cadastro(port, {"--format", "csv", "list"}, &out) != 0) return "failed: " + out;
    if (out.rfind("ID,STATUS,TIMEOUT\n", 0) != 0) return "unexpected: " + out;
    out.erase(0, out.find('\n') + 1);
    std::replace(out.begin(), out.end(), ',', ' ');
    return out;
}

// A receiver whose settings have the [cluster] section towards the server.
std::unique_ptr<test::TestReceiver> clusterReceiver(const std::string& url, const std::string& name,
                                                    const std::vector<test::ModuleRow>& rows = {},
                                                    int replicas = 1) {
    test::TestReceiver::Setup s;
    s.rows = rows;
    s.monitor = test::TestReceiver::Monitor::Pty;
    s.metrics = true;
    s.protectionPassword = kPassword;
    s.settings = [](Configuracao& c) { c.sincronismo.Enabled = true; };
    auto r = std::make_unique<test::TestReceiver>(s);
    const auto ini = r->dir() / "Configuracao.ini";
    std::string text = test::readFile(ini);
    text.insert(text.find("#End of File"), "[cluster]\r\nEnabled=true\r\nServidores=" + url +
                                               "\r\nNome=" + name +
                                               "\r\nReplicas=" + std::to_string(replicas) + "\r\n");
    test::writeFile(ini, text);
    return r;
}

}  // namespace

#define SKIP_WITHOUT_NATS(bin)                                                                 \
    if ((bin).empty())                                                                         \
    GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the cluster " \
                    "tests cannot run"

TEST(ClusterReceivers, RegistrationChangeAtOneReceiverIsInTheOthersTable) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    test::NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    auto a = clusterReceiver(nats.url(), "recA");
    auto b = clusterReceiver(nats.url(), "recB");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->waitForLog("Cluster: ligado")) << a->stderrText();
    ASSERT_TRUE(b->waitForLog("Cluster: ligado")) << b->stderrText();

    EXPECT_EQ(cadastro(a->syncPort, {"add", "00A1", "60"}), 0);
    EXPECT_TRUE(test::waitUntil([&] { return list(b->syncPort) == "00A1 0 60\n"; }))
        << list(b->syncPort);
    EXPECT_EQ(cadastro(b->syncPort, {"change", "00A1", "600"}), 0);
    EXPECT_EQ(cadastro(b->syncPort, {"add", "00B2", "30"}), 0);
    EXPECT_TRUE(test::waitUntil([&] { return list(a->syncPort) == "00A1 0 600\n00B2 0 30\n"; }))
        << list(a->syncPort);
    EXPECT_EQ(cadastro(a->syncPort, {"delete", "00A1"}), 0);
    EXPECT_TRUE(test::waitUntil([&] { return list(b->syncPort) == "00B2 0 30\n"; }))
        << list(b->syncPort);

    // The metrics say the cluster's state: connected, the bucket's revision, nothing waiting.
    EXPECT_TRUE(test::waitUntil([&] {
        return metric(a->metricsPort, "korvex_cluster_connected") == 1 &&
               metric(a->metricsPort, "korvex_cluster_bucket_revision") >= 4 &&
               metric(a->metricsPort, "korvex_cluster_changes_pending") == 0;
    }));
    nats.kill9();
    EXPECT_TRUE(
        test::waitUntil([&] { return metric(b->metricsPort, "korvex_cluster_connected") == 0; }));
    EXPECT_TRUE(b->waitForLog("Cluster: NATS inacess")) << b->stderrText();
}

// A module given a new password at A and sent to B the moment A told it "OK" (the clock): the
// password is in the bucket by then, and B lets the module in with it.
TEST(ClusterReceivers, APasswordIssuedAtOneReceiverLetsTheModuleInAtTheOther) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    test::NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    const std::vector<test::ModuleRow> rows = {
        {"0A01", 0, "0000"}, {"0A02", 0, "0000"}, {"0A03", 0, "0000"}};
    auto a = clusterReceiver(nats.url(), "recA", rows);
    auto b = clusterReceiver(nats.url(), "recB", rows);
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    ASSERT_TRUE(a->waitForLog("Cluster: ligado")) << a->stderrText();
    ASSERT_TRUE(b->waitForLog("Cluster: ligado")) << b->stderrText();
    test::BucketReader bucket(nats.url(), "KORVEX_MODULOS");
    ASSERT_TRUE(bucket.ok());

    for (int module = 0x0A01; module <= 0x0A03; ++module) {
        SCOPED_TRACE(module);
        modsim::RunConfig rc;
        rc.port = a->modulePort;
        rc.firstModule = module;
        rc.module.password = 0;
        std::mutex mu;
        std::string atClock;  // the bucket's value when the module got the clock
        {
            modsim::ModSim atA(rc);
            atA.onMessage = [&](int, const modsim::EngineMessage& m) {
                if (m.head() != "7TME") return;
                char key[8];
                std::snprintf(key, sizeof key, "%04X", module);
                std::lock_guard lk(mu);
                atClock = bucket.get(key).value_or("none");
            };
            atA.start();
            ASSERT_TRUE(atA.waitLoggedIn(1, test::kProcessWait));
            rc.module.password = atA.moduleStats(0).lastNewPassword;
            atA.stop();
        }
        ASSERT_GE(rc.module.password, 0);
        char issued[8];
        std::snprintf(issued, sizeof issued, "%04d", rc.module.password);
        {
            std::lock_guard lk(mu);
            EXPECT_NE(atClock.find(std::string("PASSWORD=") + issued + "\n"), std::string::npos)
                << atClock;
        }
        rc.port = b->modulePort;
        modsim::ModSim atB(rc);
        atB.start();
        ASSERT_TRUE(
            atB.waitFor([](const modsim::RunStats& s) { return s.logins + s.refusals >= 1; },
                        test::kProcessWait));
        EXPECT_EQ(atB.stats().logins, 1);
        EXPECT_EQ(atB.stats().refusals, 0);
        atB.stop();
    }
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

}  // namespace korvex
