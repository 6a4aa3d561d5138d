#pragma once
// The korvex program as a child process on a folder of its own, and the receiver fixture of
// the tests that run it: a folder built from table rows, free ports, a monitoring peer.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/ModuleRows.h"
#include "tests/support/TempDir.h"

namespace korvex {
class Configuracao;
namespace monsim {
class MonitorSimulator;
}
}  // namespace korvex

namespace korvex::test {

// Waits on real processes: a loaded machine or a sanitizer build starts them slowly.
inline constexpr std::chrono::seconds kProcessWait{60};

class ReceiverProcess {
  public:
    // How the child is started: `--headless`; without it on the offscreen platform (the
    // windows); without it and without any display in its environment.
    enum class Mode { Headless, Windows, NoDisplay };

    explicit ReceiverProcess(std::filesystem::path dir, Mode mode = Mode::Headless);

    // Further arguments for the program (before the next start).
    void addArguments(const std::vector<std::string>& args);

    // Starts `korvex --headless --dir DIR` (or as the mode says); its standard error is
    // appended to DIR/stderr.log.
    // A file-size limit (bytes) is applied to the child when given.
    bool start(long fileSizeLimit = -1);
    // SIGTERM, then the exit status (-1 when it did not end within 30 s).
    int stop() { return child_.stop(); }
    void kill9() { child_.kill9(); }
    // Waits for the child to end; its exit code, or 128 + signal.
    int wait() { return child_.wait(); }
    bool running() const { return child_.running(); }
    pid_t pid() const { return child_.pid(); }
    std::string stderrText() const;
    // Waits until standard error holds `text` at least `times` times.
    bool waitForLog(const std::string& text, int times = 1,
                    std::chrono::milliseconds limit = kProcessWait) const;

  private:
    std::filesystem::path dir_;
    Mode mode_;
    ChildProcess child_;
};

// Edits the settings file of a folder (written from the template when missing).
void editSettings(const std::filesystem::path& dir, const std::function<void(Configuracao&)>& f);

// A receiver folder in a temporary directory and the program on it. The folder gets the module
// table from the rows and settings with ports of its own (module, relay, sync, and metrics when
// asked), the monitoring line towards the chosen peer, then the test's own settings.
class TestReceiver {
  public:
    enum class Monitor {
        None,  // the line as the settings say
        Pty,   // the monitoring software simulated on a pty, started at once
        Tcp,   // the line on a TCP port of its own; attachMonitor() connects the simulator
    };
    struct Setup {
        std::vector<ModuleRow> rows;
        Monitor monitor = Monitor::None;
        // The [metricas] section on 127.0.0.1:metricsPort.
        bool metrics = false;
        // SEG.CFG with this protection password when not empty.
        std::string protectionPassword;
        // Applied last.
        std::function<void(Configuracao&)> settings;
        ReceiverProcess::Mode mode = ReceiverProcess::Mode::Headless;
    };

    explicit TestReceiver(Setup setup);
    TestReceiver() : TestReceiver(Setup{}) {}
    ~TestReceiver();
    TestReceiver(const TestReceiver&) = delete;
    TestReceiver& operator=(const TestReceiver&) = delete;

    const std::filesystem::path& dir() const { return dir_.path(); }
    const TempDir& folder() const { return dir_; }
    void editSettings(const std::function<void(Configuracao&)>& f) const;

    ReceiverProcess& process() { return *proc_; }
    bool start(long fileSizeLimit = -1) { return proc_->start(fileSizeLimit); }
    int stop() { return proc_->stop(); }
    void kill9() { proc_->kill9(); }
    int wait() { return proc_->wait(); }
    std::string stderrText() const { return proc_->stderrText(); }
    bool waitForLog(const std::string& text, int times = 1,
                    std::chrono::milliseconds limit = kProcessWait) const {
        return proc_->waitForLog(text, times, limit);
    }

    // The simulated monitoring software (Monitor::Pty or Tcp).
    monsim::MonitorSimulator& monitor() { return *monitor_; }
    // Monitor::Tcp: connects the simulator to the line's port (it tries again until the
    // receiver listens) and starts it.
    void attachMonitor();

    int modulePort = 0, relayPort = 0, syncPort = 0, monitorPort = 0, metricsPort = 0;

  private:
    TempDir dir_;
    std::unique_ptr<monsim::MonitorSimulator> monitor_;
    std::unique_ptr<ReceiverProcess> proc_;
};

}  // namespace korvex::test
