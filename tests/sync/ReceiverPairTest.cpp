// Receiver programs together, as real processes on loopback: a main receiver and its backup, a
// receiver forwarding its events to another (sersync) across kills of either side, and a
// registration change of a module that is on line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ReceiverProcess.h"
#include "tests/support/TempDir.h"
#include "tools/modsim/ModSim.h"
#include "tools/modsim/SimModule.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::waitUntil;

const std::string kBin = KORVEX_BIN_DIR;
constexpr auto kSlow = test::kProcessWait;
// A change reaches a backup at the main receiver's next pass over its connection; the main
// receiver reports its backup as failed about 22 s after it fell silent. A backup that has not
// followed a change within that time is not following.
constexpr auto kFollow = 20s;
// The engine keeps a module whose connection ended on line this long after its last message.
constexpr auto kEngineOffLine = 120s;
const std::string kPassword = "segredo";

// korvex-cadastro run to its end against a sync port: its exit code, and its output.
int cadastro(int port, const std::vector<std::string>& args, std::string* out = nullptr) {
    std::vector<std::string> argv = {kBin + "/korvex-cadastro", "--port", std::to_string(port),
                                     "--password", kPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runToEnd(argv, out);
}

// A receiver's modules as korvex-cadastro lists them, "ID STATUS TIMEOUT" a line; its output
// when the listing fails.
std::string list(int port) {
    std::string out;
    if (cadastro(port, {"--format", "csv", "list"}, &out) != 0) return "failed: " + out;
    if (out.rfind("ID,STATUS,TIMEOUT\n", 0) != 0) return "unexpected: " + out;
    out.erase(0, out.find('\n') + 1);
    std::replace(out.begin(), out.end(), ',', ' ');
    return out;
}

// The PASSWORD of a module in a receiver's table file.
std::string passwordIn(const fs::path& dir, const std::string& id) {
    const std::string xml = test::readFile(dir / "Database/modulos.xml");
    auto at = xml.find("<ID_ZEPT>" + id + "</ID_ZEPT>");
    if (at == std::string::npos) return "absent";
    at = xml.find("<PASSWORD>", at);
    if (at == std::string::npos) return "none";
    at += 10;
    return xml.substr(at, xml.find('<', at) - at);
}

modsim::RunConfig moduleAt(int port, int id, int password) {
    modsim::RunConfig rc;
    rc.port = port;
    rc.firstModule = id;
    rc.module.password = password;
    return rc;
}

// The frames the monitoring software received, readable; a frame sent again right after itself
// (its acknowledgement came too late) counts once.
std::vector<std::string> frames(const monsim::MonitorSimulator& mon) {
    std::vector<std::string> r;
    for (const auto& f : mon.Frames()) {
        std::string p = monsim::MonitorSimulator::Printable(f.bytes);
        if (r.empty() || r.back() != p) r.push_back(std::move(p));
    }
    return r;
}

bool contains(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

TEST(ReceiverPair, BackupProgramFollowsTheMainAndKeepsItsModulesStatusAndPassword) {
    test::TestReceiver::Setup ms;
    ms.rows = {{"00A1", 0, "1234", 60}, {"00B2", 0, "1234", 120}};
    ms.protectionPassword = kPassword;
    ms.settings = [](Configuracao& c) { c.sincronismo.Enabled = true; };
    test::TestReceiver main(ms);
    ASSERT_TRUE(main.start());

    // The backup knows one of the modules already, with the password it issued to it.
    test::TestReceiver::Setup bs;
    bs.rows = {{"00A1", 0, "4321", 60}};
    bs.protectionPassword = kPassword;
    const int mainSync = main.syncPort;
    bs.settings = [mainSync](Configuracao& c) {
        c.sincronismo.Enabled = true;
        c.sincronismo.Tipo = true;
        c.sincronismo.Endereco.set("127.0.0.1");
        c.sincronismo.Porta.set(std::to_string(mainSync));
    };
    test::TestReceiver backup(bs);
    // Its own listener cannot share the main receiver's port on this machine.
    backup.process().addArguments({"--sync-listen-port", std::to_string(backup.syncPort)});
    ASSERT_TRUE(backup.start());
    ASSERT_TRUE(backup.waitForLog("Sincronizado ao Principal")) << backup.stderrText();
    EXPECT_TRUE(main.waitForLog("Sincronizado Backup: 1")) << main.stderrText();
    // Merged at its login: the module it lacked, its own left as it was.
    EXPECT_TRUE(
        waitUntil([&] { return list(backup.syncPort) == "00A1 0 60\n00B2 0 120\n"; }, kFollow))
        << list(backup.syncPort);

    // The module is on line at the backup.
    auto online = std::make_unique<modsim::ModSim>(moduleAt(backup.modulePort, 0xA1, 4321));
    online->start();
    ASSERT_TRUE(online->waitLoggedIn(1, kSlow)) << backup.stderrText();
    ASSERT_TRUE(waitUntil([&] { return list(backup.syncPort) == "00A1 1 60\n00B2 0 120\n"; }))
        << list(backup.syncPort);

    // Adds, changes and deletes at the main receiver reach the backup; the module on line there
    // keeps its STATUS, its PASSWORD and its place through the change of its time-out.
    EXPECT_EQ(cadastro(main.syncPort, {"add", "00C3", "30"}), 0);
    EXPECT_EQ(cadastro(main.syncPort, {"change", "00A1", "600"}), 0);
    EXPECT_EQ(cadastro(main.syncPort, {"delete", "00B2"}), 0);
    EXPECT_TRUE(
        waitUntil([&] { return list(backup.syncPort) == "00A1 1 600\n00C3 0 30\n"; }, kFollow))
        << list(backup.syncPort);
    EXPECT_EQ(passwordIn(backup.dir(), "00A1"), "4321");
    EXPECT_EQ(passwordIn(backup.dir(), "00C3"), "0000");
    EXPECT_EQ(passwordIn(backup.dir(), "00B2"), "absent");

    // It logs in at the backup again with its password: nothing refused, nothing issued.
    online.reset();
    modsim::ModSim again(moduleAt(backup.modulePort, 0xA1, 4321));
    again.start();
    ASSERT_TRUE(again.waitLoggedIn(1, kSlow));
    EXPECT_EQ(again.stats().refusals, 0);
    EXPECT_EQ(again.stats().newPasswords, 0);
    again.stop();
    EXPECT_EQ(backup.stop(), 0) << backup.stderrText();
    EXPECT_EQ(main.stop(), 0) << main.stderrText();
}

// Zones of the module events (code 1130) that reached the monitoring software, in order.
std::vector<std::string> zonesAtMonitor(const monsim::MonitorSimulator& mon) {
    std::vector<std::string> out;
    for (const auto& f : frames(mon)) {
        if (!contains(f, " E130 ") || f.size() < 7) continue;
        out.push_back(f.substr(f.size() - 7, 3));  // "ZZZ[CR]"
    }
    return out;
}

TEST(ReceiverPair, ForwardedEventsArriveExactlyOnceAcrossKillsOfEitherProgram) {
    test::TestReceiver::Setup rs;
    rs.protectionPassword = kPassword;
    rs.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver target(rs);
    ASSERT_TRUE(target.start());

    test::TestReceiver::Setup fs;
    fs.rows = {{"00A1", 0, "1234", 0}};
    fs.protectionPassword = kPassword;
    const int targetSync = target.syncPort;
    fs.settings = [targetSync](Configuracao& c) {
        c.serial.sersync = true;
        c.serial.serialIP.set("127.0.0.1");
        c.serial.serialTCPPort.set(std::to_string(targetSync));
    };
    test::TestReceiver sender(fs);
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(sender.waitForLog("Servidor Ativado."));

    modsim::RunConfig rc = moduleAt(sender.modulePort, 0xA1, 1234);
    rc.reconnect = true;
    rc.reconnectFirst = 200ms;
    rc.reconnectMax = 1000ms;
    modsim::ModSim module(rc);
    module.start();
    ASSERT_TRUE(module.waitLoggedIn(1, kSlow)) << sender.stderrText();

    std::vector<std::string> expected;
    int next = 0;
    // Events the sending receiver has stored and acknowledged to the module.
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++next) {
            char zone[4];
            std::snprintf(zone, sizeof zone, "%03d", next);
            expected.push_back(zone);
            module.sendEvent(0, modsim::SimModule::eventPayload(0xA1, next));
            ASSERT_TRUE(module.waitFor(
                [&](const modsim::RunStats& s) { return s.eventsAcked >= next + 1; }, kSlow))
                << next;
        }
    };
    auto atMonitor = [&](std::size_t n) {
        return waitUntil([&] { return zonesAtMonitor(target.monitor()).size() >= n; }, kSlow);
    };

    send(10);
    ASSERT_TRUE(atMonitor(4)) << zonesAtMonitor(target.monitor()).size();
    target.kill9();  // the receiving side dies while events flow
    send(10);
    ASSERT_TRUE(target.start());
    ASSERT_TRUE(atMonitor(14)) << zonesAtMonitor(target.monitor()).size();
    sender.kill9();  // the forwarding side dies
    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(module.waitFor([](const modsim::RunStats& s) { return s.loggedIn == 1; }, kSlow));
    send(10);
    ASSERT_TRUE(atMonitor(30)) << zonesAtMonitor(target.monitor()).size();
    // A last event: forwarding and delivery keep the order, so once it is there nothing sent
    // before it is still on the way.
    send(1);
    ASSERT_TRUE(atMonitor(31)) << zonesAtMonitor(target.monitor()).size();
    EXPECT_EQ(zonesAtMonitor(target.monitor()), expected);
    module.stop();
    EXPECT_EQ(sender.stop(), 0) << sender.stderrText();
    EXPECT_EQ(target.stop(), 0) << target.stderrText();
}

TEST(ReceiverPair, TimeOutChangedWhileOnLineTakesEffectAndTheModuleKeepsItsPassword) {
    test::TestReceiver::Setup s;
    s.rows = {{"00A1", 0, "1234", 3600}};
    s.protectionPassword = kPassword;
    s.monitor = test::TestReceiver::Monitor::Pty;
    test::TestReceiver rx(s);
    ASSERT_TRUE(rx.start());
    ASSERT_TRUE(rx.waitForLog("Servidor Ativado."));
    monsim::MonitorSimulator& mon = rx.monitor();
    auto count = [&](const std::string& what) {
        auto f = frames(mon);
        return std::count_if(f.begin(), f.end(), [&](const auto& x) { return contains(x, what); });
    };
    const std::string onLine = "01 00A1 18 RAA6 00 000", offLine = "01 00A1 18 EAA6 00 000";

    auto module = std::make_unique<modsim::ModSim>(moduleAt(rx.modulePort, 0xA1, 1234));
    module->start();
    ASSERT_TRUE(module->waitLoggedIn(1, kSlow)) << rx.stderrText();
    ASSERT_TRUE(waitUntil([&] { return count(onLine) == 1; }, kSlow));

    // The registration tool changes the time-out of the module on line: it stays on line.
    EXPECT_EQ(cadastro(rx.syncPort, {"change", "00A1", "2"}), 0);
    EXPECT_EQ(list(rx.syncPort), "00A1 1 2\n");

    // The module drops. The engine reports it off line 120 s after its last message, and the
    // off-line event follows once the new time-out has passed too (the old one would keep it an
    // hour longer).
    module.reset();
    ASSERT_TRUE(waitUntil([&] { return count(offLine) == 1; }, kEngineOffLine + kSlow))
        << rx.stderrText();

    // It logs in again with its password: nothing refused, nothing issued.
    modsim::ModSim again(moduleAt(rx.modulePort, 0xA1, 1234));
    again.start();
    ASSERT_TRUE(again.waitLoggedIn(1, kSlow));
    EXPECT_EQ(again.stats().refusals, 0);
    EXPECT_EQ(again.stats().newPasswords, 0);
    EXPECT_TRUE(waitUntil([&] { return count(onLine) == 2; }, kSlow));
    again.stop();
    EXPECT_EQ(rx.stop(), 0) << rx.stderrText();
}

}  // namespace
}  // namespace korvex
