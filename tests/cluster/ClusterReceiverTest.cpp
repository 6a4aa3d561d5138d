// Two receiver programs with the cluster mode on, one NATS server on loopback: a registration
// change made through korvex-cadastro at one receiver is in the other's table.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/cluster/BucketReader.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/Metrics.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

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
std::unique_ptr<test::TestReceiver> clusterReceiver(
    const std::string& url, const std::string& name, const std::vector<test::ModuleRow>& rows = {},
    int replicas = 1, const std::function<void(Configuracao&)>& settings = {}) {
    test::TestReceiver::Setup s;
    s.rows = rows;
    s.monitor = test::TestReceiver::Monitor::Pty;
    s.metrics = true;
    s.protectionPassword = kPassword;
    s.settings = [settings](Configuracao& c) {
        c.sincronismo.Enabled = true;
        if (settings) settings(c);
    };
    auto r = std::make_unique<test::TestReceiver>(s);
    const auto ini = r->dir() / "Configuracao.ini";
    std::string text = test::readFile(ini);
    text.insert(text.find("#End of File"), "[cluster]\r\nEnabled=true\r\nServidores=" + url +
                                               "\r\nNome=" + name +
                                               "\r\nReplicas=" + std::to_string(replicas) + "\r\n");
    test::writeFile(ini, text);
    return r;
}

// The frames on a receiver's monitoring line that hold all of `parts`.
int frames(test::TestReceiver& r, const std::vector<std::string>& parts) {
    int n = 0;
    for (const auto& f : r.monitor().Frames()) {
        const std::string p = monsim::MonitorSimulator::Printable(f.bytes);
        bool all = true;
        for (const auto& part : parts) all = all && p.find(part) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

std::string allFrames(test::TestReceiver& r) {
    std::string out;
    for (const auto& f : r.monitor().Frames())
        out += monsim::MonitorSimulator::Printable(f.bytes) + "\n";
    return out;
}

// Three NATS servers in a cluster on loopback.
// Starts the receivers and waits until each has joined the presence bucket.
bool startOnPresence(std::initializer_list<test::TestReceiver*> receivers) {
    for (auto* r : receivers)
        if (!r->start()) return false;
    for (auto* r : receivers)
        if (!r->waitForLog("a ligada ao balde KORVEX_ONLINE")) {
            ADD_FAILURE() << r->stderrText();
            return false;
        }
    return true;
}

// Waits until the presence bucket says `receiver` holds module `id`.
bool heldBy(test::BucketReader& presence, const std::string& id, const std::string& receiver) {
    return test::waitUntil(
        [&] {
            return presence.get("m." + id).value_or("").find("RECEIVER=" + receiver + "\n") !=
                   std::string::npos;
        },
        test::kProcessWait);
}

struct NatsCluster {
    explicit NatsCluster(const std::string& bin) {
        const std::vector<int> routes = test::freeListenPorts(3);
        for (int i = 0; i < 3; ++i) {
            std::vector<int> others;
            for (int j = 0; j < 3; ++j)
                if (j != i) others.push_back(routes[static_cast<std::size_t>(j)]);
            servers.push_back(std::make_unique<test::NatsServer>(
                bin, dir.path() / ("n" + std::to_string(i)), "n" + std::to_string(i),
                routes[static_cast<std::size_t>(i)], others));
            urls += (i ? "," : "") + servers.back()->url();
        }
    }
    bool start() {
        for (auto& s : servers)
            if (!s->start()) return false;
        return true;
    }
    test::TempDir dir;
    std::vector<std::unique_ptr<test::NatsServer>> servers;
    std::string urls;
};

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
        return test::metric(a->metricsPort, "korvex_cluster_connected") == 1 &&
               test::metric(a->metricsPort, "korvex_cluster_bucket_revision") >= 4 &&
               test::metric(a->metricsPort, "korvex_cluster_changes_pending") == 0;
    }));
    nats.kill9();
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::metric(b->metricsPort, "korvex_cluster_connected") == 0; }));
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

// Three receivers on a three-node NATS cluster; one of them, holding four modules, is killed.
// The two modules that come back at another receiver within their TIMEOUT raise no off-line
// event; each of the two that do not gets its off-line event exactly once across the survivors,
// also the one whose claim a dead receiver left without storing the event.
TEST(ClusterPresence, TheModulesOfAKilledReceiverGetTheirOfflineEventOnceInTheCluster) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    NatsCluster nats(bin);
    ASSERT_TRUE(nats.start());
    std::vector<test::ModuleRow> rows;
    for (const char* id : {"0B01", "0B02", "0B03", "0B04"}) rows.push_back({id, 0, "1234", 4});
    auto a = clusterReceiver(nats.urls, "recA", rows, 3);
    auto b = clusterReceiver(nats.urls, "recB", rows, 3);
    auto c = clusterReceiver(nats.urls, "recC", rows, 3);
    // The cluster elects its JetStream leader first: a while.
    ASSERT_TRUE(startOnPresence({a.get(), b.get(), c.get()}));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return test::metric(b->metricsPort, "korvex_cluster_receivers_seen") == 3 &&
                   test::metric(c->metricsPort, "korvex_cluster_receivers_seen") == 3;
        },
        test::kProcessWait));
    test::BucketReader presence(nats.servers[1]->url(), "KORVEX_ONLINE");
    ASSERT_TRUE(presence.ok());

    modsim::RunConfig rc;
    rc.port = a->modulePort;
    rc.firstModule = 0x0B01;
    rc.modules = 4;
    {
        modsim::ModSim atA(rc);
        atA.start();
        ASSERT_TRUE(atA.waitLoggedIn(4, test::kProcessWait));
        // Every receiver knows A holds them.
        for (const char* id : {"0B01", "0B02", "0B03", "0B04"})
            ASSERT_TRUE(heldBy(presence, id, "recA")) << id;
        // 0B04's off-line event claimed by a receiver that died before it stored the event: its
        // claim names a run whose heartbeat is gone. A survivor takes the claim over.
        // The stay's occurrence: the revision of its login write (SINCE once rewritten).
        const auto entry = presence.entry("m.0B04");
        ASSERT_TRUE(entry);
        const std::string& record = entry->first;
        const auto at = record.find("SINCE=");
        ASSERT_NE(at, std::string::npos) << record;
        std::string since = record.substr(at + 6, record.find('\n', at) - at - 6);
        if (since == "0") since = std::to_string(entry->second);
        a->kill9();
        a->wait();
        ASSERT_TRUE(presence.create("c.0B04." + since, "RECEIVER=recZ\nSESSION=recZ-dead\n"));
    }
    rc.port = b->modulePort;
    rc.modules = 2;
    modsim::ModSim atB(rc);
    atB.start();
    ASSERT_TRUE(atB.waitLoggedIn(2, test::kProcessWait));

    // The two that did not come back: once each, by one survivor.
    auto offline = [&](const std::string& id) {
        return frames(*b, {" " + id + " ", "EAA6"}) + frames(*c, {" " + id + " ", "EAA6"});
    };
    ASSERT_TRUE(test::waitUntil([&] { return offline("0B03") >= 1 && offline("0B04") >= 1; },
                                test::kProcessWait))
        << "B:\n"
        << allFrames(*b) << "C:\n"
        << allFrames(*c) << b->stderrText();
    // Both survivors have settled every module of A (the metrics follow within a second).
    auto raised = [&] {
        return test::metric(b->metricsPort, "korvex_cluster_offline_raised_total") +
               test::metric(c->metricsPort, "korvex_cluster_offline_raised_total");
    };
    EXPECT_TRUE(test::waitUntil(
        [&] {
            return raised() >= 2 &&
                   test::metric(b->metricsPort, "korvex_cluster_offline_pending") == 0 &&
                   test::metric(c->metricsPort, "korvex_cluster_offline_pending") == 0;
        },
        test::kProcessWait))
        << raised();
    EXPECT_EQ(offline("0B03"), 1) << "B:\n" << allFrames(*b) << "C:\n" << allFrames(*c);
    EXPECT_EQ(offline("0B04"), 1) << "B:\n" << allFrames(*b) << "C:\n" << allFrames(*c);
    EXPECT_EQ(offline("0B01"), 0) << "B:\n" << allFrames(*b) << "C:\n" << allFrames(*c);
    EXPECT_EQ(offline("0B02"), 0) << "B:\n" << allFrames(*b) << "C:\n" << allFrames(*c);
    // Nor an on-line event where they came back: a short drop, as on one receiver.
    EXPECT_EQ(frames(*b, {" 0B01 ", "RAA6"}) + frames(*b, {" 0B02 ", "RAA6"}), 0) << allFrames(*b);
    EXPECT_EQ(raised(), 2);
    // The receivers seen: A is gone.
    EXPECT_TRUE(test::waitUntil(
        [&] { return test::metric(b->metricsPort, "korvex_cluster_receivers_seen") == 2; }));
    atB.stop();
    EXPECT_EQ(b->stop(), 0);
    EXPECT_EQ(c->stop(), 0);
}

// A module on line at A logs in at B: A reports the takeover (message log, and the event its
// settings ask for). When A's own countdown for it runs out later, A raises no off-line event:
// the module is at B.
TEST(ClusterPresence, ALoginElsewhereIsATakeoverAndTheOldHoldersCountdownRaisesNothing) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    test::NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    const std::vector<test::ModuleRow> rows = {{"0C01", 0, "1234", 3}};
    auto a = clusterReceiver(nats.url(), "recA", rows, 1,
                             [](Configuracao& c) { c.seguranca.Cod_Outro_Endereco.set("1AB1"); });
    auto b = clusterReceiver(nats.url(), "recB", rows);
    ASSERT_TRUE(startOnPresence({a.get(), b.get()}));
    test::BucketReader presence(nats.url(), "KORVEX_ONLINE");

    modsim::RunConfig rc;
    rc.port = a->modulePort;
    rc.firstModule = 0x0C01;
    auto atA = std::make_unique<modsim::ModSim>(rc);
    atA->start();
    ASSERT_TRUE(atA->waitLoggedIn(1, test::kProcessWait));
    ASSERT_TRUE(heldBy(presence, "0C01", "recA"));
    rc.port = b->modulePort;
    modsim::ModSim atB(rc);
    atB.start();
    ASSERT_TRUE(atB.waitLoggedIn(1, test::kProcessWait));
    EXPECT_TRUE(
        a->waitForLog("Modulo conectado em outro receptor. ID_ZEPT:0C01 Receptor novo:recB"))
        << a->stderrText();
    EXPECT_TRUE(test::waitUntil([&] {
        return frames(*a, {" 0C01 ", "AB1"}) == 1;
    })) << allFrames(*a);
    // A's connection ends; the engine keeps the module on line there for up to two minutes,
    // then A's countdown runs its TIMEOUT, then A settles it without an event.
    atA->stop();
    atA.reset();
    EXPECT_TRUE(a->waitForLog("que foram para outro receptor: 0C01", 1, std::chrono::seconds(200)))
        << a->stderrText();
    EXPECT_EQ(frames(*a, {" 0C01 ", "EAA6"}), 0) << allFrames(*a);
    EXPECT_EQ(frames(*b, {" 0C01 ", "EAA6"}), 0) << allFrames(*b);
    atB.stop();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// With NATS away a receiver issues passwords from its own table at once, says so once, and the
// module logs in with its new password.
TEST(ClusterReceivers, APasswordIssuedWhileNatsIsAwayIsServedLocallyAndSaidOnce) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    const std::string nowhere = "nats://127.0.0.1:" + std::to_string(test::freeListenPort());
    auto a = clusterReceiver(nowhere, "recA", {{"0A01", 0, "0000"}, {"0A02", 0, "0000"}});
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(a->waitForLog("Cluster: NATS inacess")) << a->stderrText();
    for (int module : {0x0A01, 0x0A02}) {
        modsim::RunConfig rc;
        rc.port = a->modulePort;
        rc.firstModule = module;
        rc.module.password = 0;
        {
            modsim::ModSim first(rc);
            first.start();
            ASSERT_TRUE(first.waitLoggedIn(1, test::kProcessWait));
            rc.module.password = first.moduleStats(0).lastNewPassword;
            first.stop();
        }
        modsim::ModSim again(rc);
        again.start();
        ASSERT_TRUE(
            again.waitFor([](const modsim::RunStats& s) { return s.logins + s.refusals >= 1; },
                          test::kProcessWait));
        EXPECT_EQ(again.stats().logins, 1);
        again.stop();
    }
    const std::string said = "emitida com o NATS inacess";
    EXPECT_TRUE(a->waitForLog(said)) << a->stderrText();
    EXPECT_EQ(a->stop(), 0);
    const std::string log = a->stderrText();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// A receiver cut from NATS while its module stays connected to it is, for the others, a
// receiver gone: a survivor raises the module's off-line event after its TIMEOUT. When the link
// returns, the receiver raises the module's on-line event, so the monitoring software sees the
// module back.
TEST(ClusterPresence, AReceiverCutFromNatsGetsItsModuleBackOnLineWhenTheLinkReturns) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    NatsCluster nats(bin);
    ASSERT_TRUE(nats.start());
    const std::vector<test::ModuleRow> rows = {{"0D01", 0, "1234", 2}};
    // A reaches the first server only; B the two others.
    auto a = clusterReceiver(nats.servers[0]->url(), "recA", rows, 3);
    auto b =
        clusterReceiver(nats.servers[1]->url() + "," + nats.servers[2]->url(), "recB", rows, 3);
    ASSERT_TRUE(startOnPresence({a.get(), b.get()}));
    test::BucketReader presence(nats.servers[1]->url(), "KORVEX_ONLINE");

    modsim::RunConfig rc;
    rc.port = a->modulePort;
    rc.firstModule = 0x0D01;
    rc.keepAlives = true;
    modsim::ModSim atA(rc);
    atA.start();
    ASSERT_TRUE(atA.waitLoggedIn(1, test::kProcessWait));
    ASSERT_TRUE(heldBy(presence, "0D01", "recA"));
    ASSERT_TRUE(test::waitUntil([&] {
        return frames(*a, {" 0D01 ", "RAA6"}) == 1;
    })) << allFrames(*a);

    nats.servers[0]->kill9();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return frames(*b, {" 0D01 ", "EAA6"}) == 1;
        },
        test::kProcessWait))
        << "B:\n"
        << allFrames(*b) << b->stderrText();
    ASSERT_TRUE(nats.servers[0]->start());
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return frames(*a, {" 0D01 ", "RAA6"}) == 2;
        },
        test::kProcessWait))
        << "A:\n"
        << allFrames(*a) << a->stderrText();
    EXPECT_EQ(frames(*a, {" 0D01 ", "EAA6"}), 0) << allFrames(*a);
    EXPECT_EQ(frames(*b, {" 0D01 ", "EAA6"}), 1) << allFrames(*b);
    atA.stop();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// Two receivers given one name would take each other for a restarted receiver: it is said.
TEST(ClusterPresence, TwoReceiversWithOneNameAreSaid) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    test::NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    auto a = clusterReceiver(nats.url(), "recX");
    auto b = clusterReceiver(nats.url(), "recX");
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(b->start());
    EXPECT_TRUE(a->waitForLog("usa o mesmo nome recX")) << a->stderrText();
    EXPECT_TRUE(b->waitForLog("usa o mesmo nome recX")) << b->stderrText();
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

// A receiver killed and started again at once: its module that does not come back gets its
// off-line event once, after the start-up delay (DelayOffLine), as after a single receiver's
// restart, not after its TIMEOUT.
TEST(ClusterPresence, AReceiverStartedAgainGivesItsModulesTheStartupDelay) {
    const std::string bin = test::natsServerBinary();
    SKIP_WITHOUT_NATS(bin);
    test::TempDir natsDir;
    test::NatsServer nats(bin, natsDir.path());
    ASSERT_TRUE(nats.start());
    const std::vector<test::ModuleRow> rows = {{"0E01", 0, "1234", 2}};
    auto twoMinutes = [](Configuracao& c) { c.avancado.DelayOffLine = 2; };
    auto a = clusterReceiver(nats.url(), "recA", rows, 1, twoMinutes);
    auto b = clusterReceiver(nats.url(), "recB", rows, 1, twoMinutes);
    ASSERT_TRUE(startOnPresence({a.get(), b.get()}));
    test::BucketReader presence(nats.url(), "KORVEX_ONLINE");
    modsim::RunConfig rc;
    rc.port = a->modulePort;
    rc.firstModule = 0x0E01;
    {
        modsim::ModSim atA(rc);
        atA.start();
        ASSERT_TRUE(atA.waitLoggedIn(1, test::kProcessWait));
        ASSERT_TRUE(heldBy(presence, "0E01", "recA"));
        a->kill9();
        a->wait();
    }
    const auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(a->start());
    auto offline = [&] {
        std::vector<std::chrono::steady_clock::time_point> at;
        for (auto* r : {a.get(), b.get()})
            for (const auto& f : r->monitor().Frames()) {
                const std::string p = monsim::MonitorSimulator::Printable(f.bytes);
                if (p.find(" 0E01 ") != std::string::npos && p.find("EAA6") != std::string::npos)
                    at.push_back(f.firstByte);
            }
        return at;
    };
    ASSERT_TRUE(test::waitUntil([&] { return !offline().empty(); }, std::chrono::seconds(300)))
        << a->stderrText() << b->stderrText();
    EXPECT_GE(offline().front() - restarted, std::chrono::seconds(100));
    EXPECT_TRUE(test::waitUntil([&] {
        return test::metric(a->metricsPort, "korvex_cluster_offline_pending") == 0 &&
               test::metric(b->metricsPort, "korvex_cluster_offline_pending") == 0;
    }));
    EXPECT_EQ(offline().size(), 1u) << "A:\n" << allFrames(*a) << "B:\n" << allFrames(*b);
    EXPECT_EQ(a->stop(), 0);
    EXPECT_EQ(b->stop(), 0);
}

}  // namespace korvex
