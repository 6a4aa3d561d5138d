// Two receiver programs with the cluster mode on, one NATS server on loopback: a registration
// change made through korvex-cadastro at one receiver is in the other's table.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/support/TempDir.h"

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
std::unique_ptr<test::TestReceiver> clusterReceiver(const std::string& url,
                                                    const std::string& name) {
    test::TestReceiver::Setup s;
    s.metrics = true;
    s.protectionPassword = kPassword;
    s.settings = [](Configuracao& c) { c.sincronismo.Enabled = true; };
    auto r = std::make_unique<test::TestReceiver>(s);
    const auto ini = r->dir() / "Configuracao.ini";
    std::string text = test::readFile(ini);
    text.insert(text.find("#End of File"), "[cluster]\r\nEnabled=true\r\nServidores=" + url +
                                               "\r\nNome=" + name + "\r\nReplicas=1\r\n");
    test::writeFile(ini, text);
    return r;
}

}  // namespace

TEST(ClusterReceivers, RegistrationChangeAtOneReceiverIsInTheOthersTable) {
    const std::string bin = test::natsServerBinary();
    if (bin.empty())
        GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the "
                        "cluster tests cannot run";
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

}  // namespace korvex
