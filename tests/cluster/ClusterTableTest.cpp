// The module table shared through NATS JetStream: real nats-server processes on loopback and two
// tables in processes of their own (cluster_node), each with its own modulos.xml.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "receiver/cluster/ClusterRecord.h"
#include "tests/cluster/NatsServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ModuleRows.h"
#include "tests/support/TempDir.h"

using namespace korvex;
using namespace korvex::test;
namespace fs = std::filesystem;

namespace {

int countIn(const fs::path& file, const std::string& what) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(what) != std::string::npos;
    return n;
}

// One table and its cluster link in a process of its own.
struct Node {
    Node(const fs::path& dir, const std::string& url, const std::string& name,
         const std::string& replicas = "1") {
        fs::create_directories(dir);
        log = dir / "mensagens.log";
        proc.options().argv = {std::string(KORVEX_BIN_DIR) + "/cluster_node", dir.string(), url,
                               name, replicas};
        proc.options().stdinPipe = true;
        proc.options().stdoutPipe = true;
        proc.options().stderrFile = log;
    }
    std::string ask(const std::string& command) {
        std::string line;
        if (!proc.say(command) || !proc.readLine(line)) return "(no answer)";
        return line;
    }
    bool shows(const std::string& id, const std::string& expected) {
        return waitUntil([&] { return ask("show " + id) == expected; });
    }
    fs::path log;
    ChildProcess proc;
};

class ClusterTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = natsServerBinary();
        if (bin_.empty())
            GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the "
                            "cluster tests cannot run";
        nats_ = std::make_unique<NatsServer>(bin_, dir_ / "nats");
        ASSERT_TRUE(nats_->start());
        a_ = std::make_unique<Node>(dir_ / "a", nats_->url(), "recA");
        b_ = std::make_unique<Node>(dir_ / "b", nats_->url(), "recB");
        ASSERT_TRUE(a_->proc.start());
        ASSERT_TRUE(b_->proc.start());
        ASSERT_TRUE(waitUntil([&] { return a_->ask("state") == "up 0"; }));
        ASSERT_TRUE(waitUntil([&] { return b_->ask("state") == "up 0"; }));
    }

    std::string bin_;
    TempDir dir_;
    std::unique_ptr<NatsServer> nats_;
    std::unique_ptr<Node> a_, b_;
};

}  // namespace

TEST(ClusterRecord, TextReadsBackAndBrokenValuesDoNot) {
    const ClusterRecord r{1, "1234", 600};
    EXPECT_EQ(r.Text(), "STATUS=1\nPASSWORD=1234\nTIMEOUT=600\n");
    EXPECT_EQ(ClusterRecord::Parse(r.Text()), r);
    EXPECT_EQ(ClusterRecord::Parse("TIMEOUT=5\nSTATUS=0\nPASSWORD=0000"),
              (ClusterRecord{0, "0000", 5}));
    for (const char* bad :
         {"", "STATUS=0\nPASSWORD=1\n", "STATUS=0\nPASSWORD=1\nTIMEOUT=70000\n",
          "STATUS=x\nPASSWORD=1\nTIMEOUT=1\n", "STATUS=0\nSTATUS=0\nPASSWORD=1\nTIMEOUT=1\n",
          "STATUS=0\nPASSWORD=1\nTIMEOUT=1\nOUTRO=2\n"})
        EXPECT_FALSE(ClusterRecord::Parse(bad)) << bad;
}

// Each kind of change made at one receiver reaches the other; how long the first took is kept
// as a property of the test (the goal is under a second).
TEST_F(ClusterTableTest, ChangesAtOneReceiverReachTheOther) {
    const auto t0 = std::chrono::steady_clock::now();
    a_->ask("add 00A1 30");
    ASSERT_TRUE(b_->shows("00A1", "00A1 0000 30"));
    RecordProperty("propagation_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - t0)
                                        .count()));
    b_->ask("timeout 00A1 90");
    EXPECT_TRUE(a_->shows("00A1", "00A1 0000 90"));
    a_->ask("password 00A1 4321");
    EXPECT_TRUE(b_->shows("00A1", "00A1 4321 90"));
    b_->ask("reset 00A1");
    EXPECT_TRUE(a_->shows("00A1", "00A1 0000 90"));
    a_->ask("delete 00A1");
    EXPECT_TRUE(b_->shows("00A1", "00A1 -"));
    b_->ask("add 00A1 15");  // added again after its deletion
    EXPECT_TRUE(a_->shows("00A1", "00A1 0000 15"));
}

// Two receivers change the same records at the same moment, one the time-out and the other the
// password: both changes of every record are kept, at both receivers.
TEST_F(ClusterTableTest, ConcurrentChangesToOneRecordLoseNothing) {
    const int n = 30;
    auto id = [](int i) {
        char b[8];
        std::snprintf(b, sizeof b, "%04X", 0x100 + i);
        return std::string(b);
    };
    for (int i = 0; i < n; ++i) ASSERT_EQ(a_->ask("add " + id(i) + " 10"), "ok");
    ASSERT_TRUE(b_->shows(id(n - 1), id(n - 1) + " 0000 10"));
    for (int i = 0; i < n; ++i) {
        a_->proc.say("timeout " + id(i) + " 77");
        b_->proc.say("password " + id(i) + " 4321");
    }
    std::string line;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(a_->proc.readLine(line) && line == "ok");
        ASSERT_TRUE(b_->proc.readLine(line) && line == "ok");
    }
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(a_->shows(id(i), id(i) + " 4321 77"));
        EXPECT_TRUE(b_->shows(id(i), id(i) + " 4321 77"));
    }
}

// NATS gone: each table keeps serving and takes changes, the failure is said once however long
// it lasts; NATS back: said again, and what was changed meanwhile reaches the other receiver.
TEST_F(ClusterTableTest, NatsDownTableServesSaidOnceBackUpSaidAgainAndChangesFlow) {
    a_->ask("add 00B1 20");
    ASSERT_TRUE(b_->shows("00B1", "00B1 0000 20"));
    nats_->kill9();
    ASSERT_TRUE(waitUntil([&] { return countIn(a_->log, "NATS inacess") == 1; }));
    a_->ask("add 00B2 40");
    EXPECT_EQ(a_->ask("show 00B2"), "00B2 0000 40");
    EXPECT_EQ(a_->ask("show 00B1"), "00B1 0000 20");
    // Several attempts to reach NATS pass while it is down.
    ASSERT_TRUE(waitUntil([&] { return a_->ask("state") == "down 1"; }));
    ASSERT_TRUE(nats_->start());
    EXPECT_TRUE(b_->shows("00B2", "00B2 0000 40"));
    EXPECT_TRUE(waitUntil([&] { return countIn(a_->log, "NATS de volta") == 1; }));
    b_->ask("timeout 00B1 25");
    EXPECT_TRUE(a_->shows("00B1", "00B1 0000 25"));
    EXPECT_EQ(countIn(a_->log, "NATS inacess"), 1);
    EXPECT_EQ(countIn(b_->log, "NATS inacess"), 1);
}

// A receiver that joins with records of its own: those the bucket lacks are written there and
// reach the others; one the bucket has keeps the bucket's value, and one deleted there goes.
TEST_F(ClusterTableTest, AJoiningTableSendsTheRecordsTheBucketLacks) {
    ASSERT_EQ(a_->ask("add 00A1 30"), "ok");
    ASSERT_EQ(a_->ask("add 00D4 10"), "ok");
    ASSERT_EQ(a_->ask("delete 00D4"), "ok");
    ASSERT_TRUE(b_->shows("00A1", "00A1 0000 30"));
    const auto dir = dir_ / "c";
    fs::create_directories(dir);
    writeFile(
        dir / "modulos.xml",
        moduleTable({{"00D4", 0, "1111", 10}, {"00A1", 0, "5555", 99}, {"00C3", 0, "7777", 45}}));
    Node c(dir, nats_->url(), "recC");
    ASSERT_TRUE(c.proc.start());
    EXPECT_TRUE(a_->shows("00C3", "00C3 7777 45"));
    EXPECT_TRUE(c.shows("00A1", "00A1 0000 30"));
    EXPECT_EQ(b_->ask("show 00A1"), "00A1 0000 30");
    // 00D4 would have been written before 00C3.
    EXPECT_EQ(a_->ask("show 00D4"), "00D4 -");
    EXPECT_TRUE(c.shows("00D4", "00D4 -"));
}

// Three NATS servers in a cluster, the bucket with three replicas: changes flow between the
// receivers, and keep flowing with one server killed.
TEST(ClusterOnThreeServers, ChangesFlowWithOneServerKilled) {
    const std::string bin = natsServerBinary();
    if (bin.empty())
        GTEST_SKIP() << "nats-server is not installed (scripts/deps.sh installs it): the "
                        "cluster tests cannot run";
    TempDir dir;
    const std::vector<int> routes = freeListenPorts(3);
    std::vector<std::unique_ptr<NatsServer>> servers;
    std::string urls;
    for (int i = 0; i < 3; ++i) {
        std::vector<int> others;
        for (int j = 0; j < 3; ++j)
            if (j != i) others.push_back(routes[static_cast<std::size_t>(j)]);
        servers.push_back(std::make_unique<NatsServer>(
            bin, dir / ("n" + std::to_string(i)), "n" + std::to_string(i),
            routes[static_cast<std::size_t>(i)], others));
        urls += (i ? "," : "") + servers.back()->url();
    }
    for (auto& s : servers) ASSERT_TRUE(s->start());
    Node a(dir / "a", urls, "recA", "3"), b(dir / "b", urls, "recB", "3");
    ASSERT_TRUE(a.proc.start());
    ASSERT_TRUE(b.proc.start());
    // The cluster elects its JetStream leader first: a while.
    ASSERT_TRUE(waitUntil([&] { return a.ask("state") == "up 0"; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitUntil([&] { return b.ask("state") == "up 0"; }, std::chrono::seconds(60)));
    ASSERT_EQ(a.ask("add 00A1 30"), "ok");
    ASSERT_TRUE(b.shows("00A1", "00A1 0000 30"));
    servers[0]->kill9();
    ASSERT_EQ(a.ask("add 00B2 40"), "ok");
    EXPECT_TRUE(
        waitUntil([&] { return b.ask("show 00B2") == "00B2 0000 40"; }, std::chrono::seconds(60)));
    ASSERT_EQ(b.ask("password 00A1 2468"), "ok");
    EXPECT_TRUE(
        waitUntil([&] { return a.ask("show 00A1") == "00A1 2468 30"; }, std::chrono::seconds(60)));
}
