/*
 * Runs the korvex program as a child on its own folder and builds the TestReceiver fixture around
 * it. ReceiverProcess fills the ChildProcess options from the mode and reads back the stderr.log
 * the child appends to. TestReceiver draws ports, writes the module table and settings, prepares
 * the monitoring peer, and only then creates the ReceiverProcess, which the test starts itself.
 */
#include "tests/support/ReceiverProcess.h"

#include <gtest/gtest.h>

#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "tests/support/Loopback.h"
#include "tools/monsim/MonitorSimulator.h"

namespace korvex::test {

namespace fs = std::filesystem;

namespace {
const std::string kKorvex = std::string(KORVEX_BIN_DIR) + "/korvex";

int count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one past each match, so overlapping matches count: "aa" appears twice in
    // "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

ReceiverProcess::ReceiverProcess(fs::path dir, Mode mode) : dir_(std::move(dir)), mode_(mode) {
    ChildProcess::Options& o = child_.options();
    o.argv = {kKorvex};
    if (mode_ == Mode::Headless) o.argv.push_back("--headless");
    o.argv.push_back("--dir");
    o.argv.push_back(dir_.string());
    o.stderrFile = dir_ / "stderr.log";
    // Both non-headless modes strip the display variables from the child's environment; Windows
    // mode also sets the offscreen platform.
    if (mode_ != Mode::Headless) o.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    if (mode_ == Mode::Windows) o.setEnv = {{"QT_QPA_PLATFORM", "offscreen"}};
}

void ReceiverProcess::addArguments(const std::vector<std::string>& args) {
    auto& argv = child_.options().argv;
    argv.insert(argv.end(), args.begin(), args.end());
}

bool ReceiverProcess::start(long fileSizeLimit) {
    // Stored on every start, so a later start with the default -1 drops a limit given earlier.
    child_.options().fileSizeLimit = fileSizeLimit;
    return child_.start();
}

std::string ReceiverProcess::stderrText() const {
    return readFile(dir_ / "stderr.log");
}

bool ReceiverProcess::waitForLog(const std::string& text, int times,
                                 std::chrono::milliseconds limit) const {
    // The whole log is read again on each 5 ms poll.
    return waitUntil([&] { return count(stderrText(), text) >= times; }, limit);
}

void editSettings(const fs::path& dir, const std::function<void(Configuracao&)>& f) {
    // Configuracao is built and saved with the folder as working directory; the previous one comes
    // back when cwd goes out of scope.
    ScopedCwd cwd(dir);
    Configuracao c;
    f(c);
    c.salvar();
}

TestReceiver::TestReceiver(Setup setup) {
    // Five ports are always drawn, so the monitor and metrics ports differ from the others even
    // when unused.
    const std::vector<int> ports = freeListenPorts(5);
    modulePort = ports[0];
    relayPort = ports[1];
    syncPort = ports[2];
    if (setup.monitor == Monitor::Tcp) monitorPort = ports[3];
    if (setup.metrics) metricsPort = ports[4];
    fs::create_directories(dir() / "Database");
    writeFile(dir() / "Database/modulos.xml", moduleTable(setup.rows));
    if (setup.monitor != Monitor::None) monitor_ = std::make_unique<monsim::MonitorSimulator>();
    if (setup.monitor == Monitor::Pty) {
        // The pty is made before the settings are written, since its device path becomes the
        // monitoring line.
        if (monitor_->CreatePty()) {
            monitor_->Start();
        } else {
            ADD_FAILURE() << "no pty for the monitoring software";
        }
    }
    editSettings([&](Configuracao& c) {
        c.servidor.Porta.set(std::to_string(modulePort));
        c.servidor.FarlinkPort.set(std::to_string(relayPort));
        // A sync port of its own: receivers of other tests may run beside this one.
        c.sincronismo.Porta.set(std::to_string(syncPort));
        if (setup.monitor != Monitor::None) {
            c.servidor.TempHeartBeat = 100000;
            c.serial.Porta.set(setup.monitor == Monitor::Pty
                                   ? monitor_->DevicePath()
                                   : "tcp:127.0.0.1:" + std::to_string(monitorPort));
            c.serial.Protocolo = 1;
            c.serial.timeouttx = 500;
        }
        if (setup.settings) setup.settings(c);
    });
    if (setup.metrics) {
        // Runs after editSettings has saved Configuracao.ini, because the new section goes before
        // that file's closing "#End of File" line.
        EXPECT_TRUE(addSettingSection(
            dir() / "Configuracao.ini", "metricas",
            {"Enabled=true", "Endereco=127.0.0.1", "Porta=" + std::to_string(metricsPort)}));
    }
    if (!setup.protectionPassword.empty())
        SegCfg((dir() / "SEG.CFG").string()).createProtectionPassword(setup.protectionPassword);
    proc_ = std::make_unique<ReceiverProcess>(dir(), setup.mode);
}

TestReceiver::~TestReceiver() {
    // The receiver process is destroyed first, killing a child still running, before its
    // monitoring peer is stopped.
    proc_.reset();
    if (monitor_) monitor_->Stop();
}

void TestReceiver::editSettings(const std::function<void(Configuracao&)>& f) const {
    test::editSettings(dir(), f);
}

void TestReceiver::attachMonitor() {
    monitor_->ConnectTcp("127.0.0.1", monitorPort);
    monitor_->Start();
}

}  // namespace korvex::test
