// The sync service on a real socket: hostile and careless peers do not hurt the others.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/sync/SincServ.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/sync/SyncTestPeer.h"
#include "tools/cadastro/CadastroLink.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace sync;
using namespace std::chrono_literals;
using test::waitUntil;

// Fixture: a sync server on a port the system picks, in a temporary working directory, with a
// table of 3000 modules and the protection password "segredo" created first; every login in these
// tests uses that same password.
class SincServSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories("Database");
        ASSERT_TRUE(SegCfg().createProtectionPassword("segredo"));
        TabelaKorvex::InitStatics();
        // The relative path lands in the temporary directory, because cwd_ is a member and so is
        // constructed before SetUp runs.
        table_ = std::make_unique<TabelaKorvex>("Database/modulos.xml");
        // Modules with default fields and IDs idText(0) to idText(2999); toolWorks expects exactly
        // this count back, and the size makes each table answer large.
        for (int i = 0; i < 3000; ++i) {
            auto r = std::make_shared<KorvexEqto>();
            r->ID = idText(static_cast<std::uint32_t>(i));
            table_->StoreItem(r, 0);
        }
        table_->FlushIfDirty();
        cfg_ = std::make_unique<Configuracao>();
        SincServ::Options o;
        // Zero lets the system choose a free port; BoundPort reports the one taken.
        o.listenPort = 0;
        serv_ = std::make_unique<SincServ>(*cfg_, o);
        serv_->Start();
        ASSERT_TRUE(serv_->Listening());
        port_ = serv_->BoundPort();
    }
    // The server goes before the table, the reverse of the order they were made in.
    void TearDown() override {
        serv_.reset();
        table_.reset();
    }
    // A registration client's view: logs in and lists the whole table.
    bool toolWorks() {
        // A real registration client; false if it cannot log in, or if the listing is missing or
        // short. Each test uses this as its measure that a well-behaved client is still served.
        cadastro::CadastroLink link;
        if (link.open("127.0.0.1", port_, "segredo") != cadastro::CadastroLink::Outcome::Ok)
            return false;
        auto t = link.table();
        return t && t->size() == 3000;
    }
    void sendSealed(int fd, const Bytes& m) {
        net::ByteBuffer b;
        peer_.put(b, m);
        // The whole sealed buffer must go in one send; as an ASSERT in a void helper, a failure
        // returns only from the helper.
        ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    test::TempDir dir_;
    test::ScopedCwd cwd_{dir_.path()};
    std::unique_ptr<TabelaKorvex> table_;
    std::unique_ptr<Configuracao> cfg_;
    std::unique_ptr<SincServ> serv_;
    int port_ = 0;
    test::SyncTestPeer peer_;
};

TEST_F(SincServSocketTest, FloodOfSilentConnectionsShedsTheOldest) {
    std::vector<int> fds;
    // 100 connections that never send a byte; at most 64 are kept, and the first one opened is
    // among those closed.
    for (int i = 0; i < 100; ++i) {
        int fd = test::connectTo(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    EXPECT_TRUE(waitUntil([&] { return serv_->ConnectionCount() <= 64; }))
        << serv_->ConnectionCount();
    EXPECT_TRUE(test::closedByPeer(fds.front()));
    EXPECT_TRUE(toolWorks());
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(waitUntil([&] { return serv_->ConnectionCount() == 0; }));
}

// 64 bytes of one repeated value do not read as a sealed message, so the server closes that
// connection.
TEST_F(SincServSocketTest, GarbageAndOversizedMessagesCloseOnlyTheirConnection) {
    int garbage = test::connectTo(port_);
    std::string junk(64, '\x5a');
    ASSERT_EQ(::send(garbage, junk.data(), junk.size(), 0), 64);
    EXPECT_TRUE(test::closedByPeer(garbage));
    ::close(garbage);

    int big = test::connectTo(port_);
    sendSealed(big, loginMessage("segredo"));
    // After a login, a 200-byte body, larger than the server takes, closes the connection.
    sendSealed(big, buildMessage(0x05, Bytes(200, 0)));
    EXPECT_TRUE(test::closedByPeer(big));
    ::close(big);

    int truncated = test::connectTo(port_);
    ASSERT_EQ(::send(truncated, junk.data(), 7, 0), 7);  // less than a block: waits
    // The truncated connection stays open while the tool is served alongside it.
    EXPECT_TRUE(toolWorks());
    ::close(truncated);
}

TEST_F(SincServSocketTest, APeerThatNeverReadsDoesNotHoldUpTheOthers) {
    int fd = test::connectTo(port_);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendSealed(fd, buildMessage(0x80, toolIdentification()));
    sendSealed(fd, loginMessage("segredo"));
    // Table requests (18 KB answers each) and pings, never reading an answer.
    net::ByteBuffer b;
    // Odd i sends 0x03, even i 0x02 (the ping code): 50 of each, sealed into one buffer.
    for (int i = 0; i < 100; ++i) peer_.put(b, buildMessage(i % 2 ? 0x03 : 0x02));
    ::send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Gives the server time to start answering and to fill this peer's buffer before the tool
    // connects.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(toolWorks());
    // A second session is served as well, after the first one has ended.
    EXPECT_TRUE(toolWorks());
    ::close(fd);
}

}  // namespace
}  // namespace korvex
