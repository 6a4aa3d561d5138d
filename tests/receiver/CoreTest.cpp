// The receiver core's start-up and one-second duties, in one process with the real engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "receiver/config/SegCfg.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/output/MonitoringSinks.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverFixture.h"
#include "tests/support/SmallDisk.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Path of the engine library in the build directory, handed to ReceiverCore through
// Options::enginePath.
const std::string kEngine = std::string(KORVEX_BIN_DIR) + "/libKorvexDll.so";
// The comma expression runs setenv during static initialisation, before any test. This makes the
// strerror texts compared below come from the C locale; only the side effect matters, and the
// value is 0.
const int kLocaleSet = (setenv("LC_ALL", "C", 1), 0);

// Records message boxes as c, a colon and t instead of showing them. It answers every question
// with the `safe` value the caller passes and records each online warning.
class QuietOperator : public Operator {
  public:
    void MessageBox(const std::string& t, const std::string& c) override {
        boxes.push_back(c + ": " + t);
    }
    bool Ask(const std::string&, bool safe) override { return safe; }
    void ShowOnlineWarning(int online) override { warnings.push_back(online); }
    std::vector<std::string> boxes;
    std::vector<int> warnings;
};

// A sync service whose status the test sets.
class FakeSync : public NoSyncService {
  public:
    // The test sets line and level directly, and StatusLine and StatusLevel return them unchanged.
    // `started` shows whether the core called Start().
    void Start() override { started = true; }
    std::string StatusLine() const override { return line; }
    int StatusLevel() const override { return level; }
    bool started = false;
    std::string line;
    int level = 0;
};

class CoreTest : public ::testing::Test {
  protected:
    // Settings: module port and relay port free, the serial line at `line`.
    void SetUp() override {
        // One registered module row, so the total panel reads "Total: 1".
        folder = std::make_unique<test::ReceiverFolder>(
            std::vector<test::ModuleRow>{{"0001", 0, "1234"}});
        modulePort = test::freeListenPort();
        // Both ports are drawn free, and the relay port is drawn again while it equals the module
        // port, so the two listeners never collide.
        relayPort = test::freeListenPort();
        while (relayPort == modulePort) relayPort = test::freeListenPort();
        Configuracao c;
        c.servidor.Porta.set(std::to_string(modulePort));
        c.servidor.FarlinkPort.set(std::to_string(relayPort));
        // The serial line is a path in the folder that does not exist yet. It is missing until a
        // test creates a pseudo-terminal there.
        c.serial.Porta.set((folder->dir() / "linha").string());
        c.serial.Protocolo = 1;
        c.sincronismo.Porta.set(std::to_string(test::freeListenPort()));
        // `c` is discarded after this call, so the core built in make() receives these settings
        // only through what salvar() stores.
        c.salvar();
    }
    // The clock is set before construction so the start event carries a known time. With fakeSync,
    // the factory keeps a raw pointer to the FakeSync it hands over. The core owns that object, so
    // `sync` is valid only while `core` lives.
    void make(bool fakeSync = false) {
        clock.setLocal(2026, 12, 11, 14, 5, 0);
        ReceiverCore::Options o;
        o.enginePath = kEngine;
        o.clock = &clock;
        if (fakeSync) {
            o.syncFactory = [this](Configuracao&, Clock&) {
                auto s = std::make_unique<FakeSync>();
                sync = s.get();
                return s;
            };
        }
        core = std::make_unique<ReceiverCore>(op, o);
    }
    // The core is destroyed before the folder it works in.
    void TearDown() override {
        core.reset();
        folder.reset();
    }

    ManualClock clock;
    QuietOperator op;
    FakeSync* sync = nullptr;
    int modulePort = 0, relayPort = 0;
    std::unique_ptr<test::ReceiverFolder> folder;
    std::unique_ptr<ReceiverCore> core;
};

TEST_F(CoreTest, StartsUnprotectedWithoutPasswordAndReopensTheLineEvery11Seconds) {
    make();
    EXPECT_EQ(core->Caption(), "KORVEX - Receiver Vers\xE3o 4.22");
    EXPECT_EQ(core->VersionPanel(), "Servidor DLL Vers\xE3o 9.10");
    EXPECT_EQ(core->TotalPanel(), "Total: 1");
    core->FirstShow();
    EXPECT_FALSE(core->Protected());
    EXPECT_EQ(core->FarlinkLabel(), "Farlink Desabilitado");
    EXPECT_EQ(core->FarlinkCaption(), "Habilitar Farlink");
    EXPECT_EQ(core->EngineStatus(), "Servidor Ativado.");
    // Without a protection password the relay is disabled, so nothing listens on its port.
    EXPECT_EQ(test::connectTo(relayPort), -1);

    // The line does not exist yet: the status says so, with the device, the step and why.
    const std::string line = (folder->dir() / "linha").string();
    const std::string missing =
        "Erro ao abrir porta serial. (" + line + ": open: " + std::strerror(ENOENT) + ")";
    // The output opens the line asynchronously, so the test waits for the message.
    // ReceiverStatus() takes it over only on a Tick().
    ASSERT_TRUE(test::waitUntil([&] { return core->Output().StatusText() == missing; }));
    core->Tick();  // the countdown starts
    EXPECT_EQ(core->ReceiverStatus(), missing);
    monsim::MonitorSimulator mon;
    ASSERT_TRUE(mon.CreatePty(line));
    mon.Start();
    // Counting ticks gives 1 before this loop plus 9 here, which makes 10, and the line is still
    // not retried. The next tick is the eleventh, and by then the pseudo-terminal exists.
    for (int i = 0; i < 9; ++i) core->Tick();
    EXPECT_EQ(core->Output().StatusText(), missing);  // not yet
    core->Tick();                                     // the eleventh second
    ASSERT_TRUE(mon.WaitForFrames(1, 15s));  // the start event, held while the line was away
    EXPECT_EQ(monsim::MonitorSimulator::Printable(mon.Frames()[0].bytes),
              "14:05  12/11  01 0000 18 EAA0 00 000[CR]");
}

// Another process holds the line's lock: the reason is said once in the message log and on the
// status line, and the line opens by itself at the next retry once the holder lets go.
TEST_F(CoreTest, LineHeldByAnotherProcessIsNamedAndOpensWhenReleased) {
    monsim::MonitorSimulator mon;
    const std::string line = (folder->dir() / "linha").string();
    ASSERT_TRUE(mon.CreatePty(line));
    mon.Start();
    // The holder opens the pseudo-terminal and takes an exclusive non-blocking flock. The
    // receiver's own lock attempt on the same line then fails with EWOULDBLOCK.
    int holder = ::open(line.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    make();
    core->FirstShow();
    ASSERT_TRUE(test::waitUntil(
        [&] { return core->Output().StatusText().find("flock") != std::string::npos; }));
    // Several ticks are run so that a reason repeated each second would show up in the memo count
    // below.
    for (int i = 0; i < 3; ++i) core->Tick();
    const std::string& status = core->ReceiverStatus();
    EXPECT_EQ(status.rfind("Erro ao abrir porta serial. (" + line + ": flock: ", 0), 0u) << status;
    EXPECT_NE(status.find(std::strerror(EWOULDBLOCK)), std::string::npos) << status;
    EXPECT_NE(status.find("outro processo"), std::string::npos) << status;
    // Counts the memo lines containing `text`.
    auto said = [&](const std::string& text) {
        return std::count_if(core->Memo().begin(), core->Memo().end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        });
    };
    EXPECT_EQ(said(status), 1);  // once, not every second

    ::close(holder);  // the holder lets go
    // Ticks at most 11 times, the retry interval, while a status is still shown. After each tick
    // it waits up to 200 ms for the flock reason to go.
    for (int i = 0; i < 11 && !core->Output().StatusText().empty(); ++i) {
        core->Tick();
        test::waitUntil(
            [&] { return core->Output().StatusText().find("flock") == std::string::npos; },
            std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(mon.WaitForFrames(1, 15s));  // the start event that waited
    core->Tick();
    // The successful open is logged exactly once.
    EXPECT_EQ(said("Linha de monitoramento aberta: " + line), 1);
}

TEST_F(CoreTest, ProtectionPasswordStartsTheRelayAndProtects) {
    // The password is created before make(), so the core starts protected with Farlink enabled and
    // its relay listening.
    ASSERT_TRUE(SegCfg().createProtectionPassword("segredo"));
    make();
    core->FirstShow();
    EXPECT_TRUE(core->Protected());
    EXPECT_EQ(core->FarlinkLabel(), "Farlink Habilitado");
    EXPECT_EQ(core->FarlinkCaption(), "Desabilitar Farlink");
    int fd = test::connectTo(relayPort);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    // The relay closes its listener asynchronously after the toggle, so connecting is retried
    // until it is refused.
    core->ToggleFarlink();
    EXPECT_EQ(core->FarlinkLabel(), "Farlink Desabilitado");
    ASSERT_TRUE(test::waitUntil([&] {
        int f = test::connectTo(relayPort);
        if (f >= 0) ::close(f);
        return f < 0;
    }));
}

TEST_F(CoreTest, SyncFailureAndRestoreEvents) {
    make(true);
    core->FirstShow();
    EXPECT_TRUE(sync->started);
    // Drops the four-character account from each entry. For example, "00001AA1" becomes "1AA1".
    auto codes = [&] {
        std::vector<std::string> r;
        for (const auto& e : test::accountsAndCodes(core->Output())) r.push_back(e.substr(4));
        return r;
    };
    // Two ticks at level 1 must add only one failure event. The tick back at level 0 adds one
    // restore event after the start event.
    sync->line = "Falha";
    sync->level = 1;
    core->Tick();
    core->Tick();
    EXPECT_EQ(core->SyncStatus(), "Falha");
    sync->level = 0;
    core->Tick();
    EXPECT_EQ(codes(), (std::vector<std::string>{"1AA0", "1AA3", "3AA3"}));
}

TEST_F(CoreTest, PeriodicBackupOfTheTable) {
    {
        // Saved in their own scope before make(), so the core starts with periodic backup on, an
        // interval of 1 and the "Copias/" folder.
        Configuracao c;
        c.avancado.backup_periodico = true;
        c.avancado.backup_interval = 1;
        c.avancado.path.set("Copias/");
        c.salvar();
    }
    make();
    core->FirstShow();
    // The clock moves ahead of the last backup. Ticks run until the folder appears, at most 3600
    // of them, and the folder name is formed from the clock's time.
    clock.setLocal(2026, 12, 13, 14, 5, 0);
    for (int i = 0; i < 3600 && !fs::exists("Copias"); ++i) core->Tick();
    EXPECT_TRUE(fs::exists("Copias/13_Dec_26_1405/modulos.xml"));
    EXPECT_EQ(core->BackupLabel(), "");
}

TEST_F(CoreTest, StopReportsTheStopEventAndIsFinal) {
    make();
    core->FirstShow();
    // Stop() reports the stop event last and closes the module port. A later Tick() finds nothing
    // to drive.
    core->Stop();
    EXPECT_TRUE(core->Stopped());
    auto ev = test::accountsAndCodes(core->Output());
    EXPECT_EQ(ev.back(), "00001AA1");
    EXPECT_EQ(test::connectTo(modulePort), -1);
    core->Tick();  // nothing left to drive, and no crash
}

// The event folder's disk below its reserve: said once in the status and the message log, and
// once more when space is back, by itself.
TEST_F(CoreTest, DiskBelowItsReserveIsReportedOnceAndClearsItself) {
    constexpr std::uint64_t MB = 1024 * 1024;
    // A 4 MB file system mounted at the event folder. The test is skipped where one cannot be
    // made.
    test::SmallDisk disk(fs::path("Database") / "eventos", 4 * MB);
    if (!disk.Ready()) GTEST_SKIP() << disk.Why();
    ASSERT_TRUE(test::addSettingLine("Configuracao.ini", "avancado", "ReservaDisco=2"));
    make();
    core->FirstShow();
    core->Tick();
    EXPECT_EQ(core->StorageStatus(), "");

    // Leaves less free space than the reserve set above, so the storage status must appear.
    ASSERT_TRUE(disk.FillLeaving(MB));
    // Counts memo lines that begin with `start`.
    auto count = [&](const std::string& start) {
        return std::count_if(core->Memo().begin(), core->Memo().end(),
                             [&](const std::string& l) { return l.rfind(start, 0) == 0; });
    };
    // Free space is checked on the ticks, so each round of waiting runs one.
    ASSERT_TRUE(test::waitUntil([&] {
        core->Tick();
        return !core->StorageStatus().empty();
    }));
    EXPECT_EQ(core->StorageStatus(),
              "Disco cheio: eventos dos m\xF3"
              "dulos n\xE3o confirmados.");
    core->Tick();
    core->Tick();
    EXPECT_EQ(count("Espa\xE7o em disco abaixo da reserva ("), 1);
    // While below the reserve, uncommitted events are refused, so they are not written to a disk
    // that has no room.
    EXPECT_FALSE(core->Output().AddEventUncommitted("!ZEPT121114050001113001005", 1));

    // Freeing the space clears the status by itself and logs the recovery once. The below-reserve
    // line stays at one, and events are accepted and committed again.
    disk.RemoveFiller();
    ASSERT_TRUE(test::waitUntil([&] {
        core->Tick();
        return core->StorageStatus().empty();
    }));
    core->Tick();
    EXPECT_EQ(count("Espa\xE7o em disco recuperado"), 1);
    EXPECT_EQ(count("Espa\xE7o em disco abaixo"), 1);
    EXPECT_TRUE(core->Output().AddEventUncommitted("!ZEPT121114050001113001005", 1));
    EXPECT_TRUE(core->Output().CommitEvents());
}

// Without a reserve the disk is reported once it is full; the figures are in the unit that fits
// them (the default reserve of a 4 MB disk is 40 KB).
TEST_F(CoreTest, FullDiskIsReportedWithoutAReserveAndInUnitsThatFit) {
    constexpr std::uint64_t KB = 1024;
    // The first case keeps the default reserve and leaves 20 KB, below the 40 KB default. The
    // second sets a reserve of 0 and leaves nothing, so only a full disk is reported.
    const struct {
        const char* setting;  // ReservaDisco, or none
        std::uint64_t leave;
        const char* line;
    } cases[] = {
        {nullptr, 20 * KB, "Espa\xE7o em disco abaixo da reserva ("},
        {"ReservaDisco=0", 0, "Disco cheio ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh disk and core. The core is stopped and destroyed before the
        // filler is removed, so the next case starts from an empty disk.
        test::SmallDisk disk(fs::path("Database") / "eventos", 4 * KB * KB);
        if (!disk.Ready()) GTEST_SKIP() << disk.Why();
        if (c.setting) {
            ASSERT_TRUE(test::addSettingLine("Configuracao.ini", "avancado", c.setting));
        }
        make();
        core->FirstShow();
        core->Tick();
        ASSERT_TRUE(disk.FillLeaving(c.leave));
        ASSERT_TRUE(test::waitUntil([&] {
            core->Tick();
            return !core->StorageStatus().empty();
        }));
        core->Tick();
        std::vector<std::string> lines;
        for (const auto& l : core->Memo())
            if (l.rfind(c.line, 0) == 0) lines.push_back(l);
        ASSERT_EQ(lines.size(), 1u);
        if (!c.setting) {
            // The default reserve of a small disk is printed in KB, not as 0 MB.
            EXPECT_NE(lines[0].find("reserva de 40 KB)"), std::string::npos) << lines[0];
        }
        core->Stop();
        core.reset();
        disk.RemoveFiller();
    }
}

}  // namespace
}  // namespace korvex
