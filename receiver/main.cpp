// korvex: the receiver program, with its windows or headless.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "common/util/CommandLine.h"
#include "engine/loader/EngineLibrary.h"
#include "receiver/core/HeadlessOperator.h"
#include "receiver/core/PasswordCommand.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/core/ServiceMonitor.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/sync/SincServ.h"
#ifdef KORVEX_WITH_WINDOWS
#include "receiver/ui/UiMain.h"
#endif

namespace {

void err(const std::string& utf8) {
    std::string line = utf8 + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// One receiver per folder: a lock on a file of the folder, released by the kernel when the
// process ends however it ends.
int takeFolderLock() {
    int fd = ::open("korvex.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        return e == EWOULDBLOCK ? -EWOULDBLOCK : -e;
    }
    return fd;
}

// Every module holds a descriptor: take what the hard limit allows.
void raiseFileLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

// Whether windows can be shown: a display server, or a Qt platform chosen explicitly.
bool displayAvailable() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* s = std::getenv(v);
        if (s && *s) return true;
    }
    return false;
}

// A status text that reports a failure ("Erro: ...", "Servidor Parado...") is filed as an error.
korvex::Severity statusSeverity(const std::string& status) {
    return status.rfind("Erro", 0) == 0 || status.rfind("Servidor Parado", 0) == 0
               ? korvex::Severity::Error
               : korvex::Severity::Info;
}

}  // namespace

int main(int argc, char** argv) {
    // The stop signals are taken by the main loop only: blocked first, before any thread
    // starts, so every thread inherits the mask and a stop during start-up waits for it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A full disk or a file-size limit is an error to handle, not a reason to die.
    std::signal(SIGXFSZ, SIG_IGN);
    // Events, logs, the table and the settings hold alarm contents and passwords: whatever the
    // receiver creates is its own alone. A file that exists keeps its mode when written again.
    ::umask(077);
    std::string dir;
    std::string versionServer;
    bool headless = false;
    CLI::App app("The KORVEX receiver.", "korvex");
    app.add_flag("--headless", headless,
                 "run without windows: messages go to standard error; SIGTERM or SIGINT stops "
                 "the receiver in order. Without a display (DISPLAY and WAYLAND_DISPLAY unset, "
                 "no QT_QPA_PLATFORM) the receiver runs headless");
    app.add_option("--dir", dir,
                   "the receiver's folder (settings, Database/, SEG.CFG); default: the working "
                   "directory");
    app.add_option("--version-server", versionServer,
                   "web server (HOST[:PORT]) asked for /kxver.php when the main window shows "
                   "(new-version notice); default: no check");
    bool setPassword = false;
    app.add_flag("--set-password", setPassword,
                 "write the protection password to SEG.CFG in the folder and exit: typed twice "
                 "without echo on a terminal, else the first line of standard input; at most 15 "
                 "characters, not empty. It unlocks sync logins (backup receiver), the "
                 "registration tools and the download relay");
    bool acknowledgeTable = false;
    app.add_flag("--acknowledge-table", acknowledgeTable,
                 "acknowledge the warning of a damaged module table that was recovered (it "
                 "stays in the status and the metrics until then) and exit; a running receiver "
                 "sees it within a second");
    int syncListenPort = -1;
    app.add_option("--sync-listen-port", syncListenPort,
                   "the port the sync service listens on instead of [sincronismo] Porta (which a "
                   "backup receiver also connects to): a backup on the same machine as its main "
                   "receiver")
        ->check(CLI::Range(1, 65535));
    bool version = false;
    app.add_flag("--version", version, "print the version and exit");
    if (int code = korvex::cli::parse(app, argc, argv, 2, korvex::cli::Language::English);
        code >= 0)
        return code;
    if (version) {
        std::printf("korvex %d.%02d\n", korvex::ReceiverCore::kMajor, korvex::ReceiverCore::kMinor);
        return 0;
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        err("korvex: cannot use the folder " + dir + ": " + std::strerror(errno));
        return 1;
    }
    if (acknowledgeTable) {
        if (::unlink(korvex::ReceiverCore::kTableAlarmFile) != 0 && errno != ENOENT) {
            err(std::string("korvex: cannot remove ") + korvex::ReceiverCore::kTableAlarmFile +
                ": " + std::strerror(errno));
            return 1;
        }
        return 0;
    }
    if (setPassword) {
        char cwd[4096];
        std::string file = ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/SEG.CFG" : "SEG.CFG";
        return korvex::RunSetPassword(STDIN_FILENO, STDERR_FILENO, file);
    }

    int lock = takeFolderLock();
    // What the receiver object is made with, with or without windows.
    korvex::ReceiverCore::Options options;
    // The sync service's lines go to the receiver's message log (standard error before the
    // receiver object exists).
    options.syncFactory = [syncListenPort](korvex::Configuracao& settings, korvex::Clock& clock) {
        korvex::SincServ::Options o;
        o.clock = &clock;
        o.listenPort = syncListenPort;
        o.messageLog = [](const std::string& line) {
            korvex::Log::warning(korvex::Area::Sync, line);
        };
        return korvex::makeSincServ(settings, std::move(o));
    };
#ifdef KORVEX_WITH_WINDOWS
    if (!headless && displayAvailable() && (lock >= 0 || lock == -EWOULDBLOCK)) {
        if (lock >= 0) raiseFileLimit();
        korvex::ui::WindowsOptions w;
        w.folderLocked = lock >= 0;
        w.versionServer = versionServer;
        w.core = options;
        int rc = korvex::ui::RunWindows(argc, argv, w);
        if (lock >= 0) ::close(lock);
        return rc;
    }
#else
    (void)headless;
    (void)displayAvailable;
#endif
    if (lock == -EWOULDBLOCK) {
        err("korvex: a receiver is already running in this folder");
        return 1;
    }
    if (lock < 0) {
        err(std::string("korvex: cannot lock the folder: ") + std::strerror(-lock));
        return 1;
    }

    raiseFileLimit();

    korvex::HeadlessOperator op;
    options.onLogEntry = [](const korvex::LogEntry& e) {
        korvex::HeadlessOperator::Line(e.text, e.severity);
    };
    std::unique_ptr<korvex::ReceiverCore> receiver;
    try {
        receiver = std::make_unique<korvex::ReceiverCore>(op, options);
    } catch (const korvex::EngineBindingError& e) {
        if (!e.caption.empty()) op.MessageBox(e.text, e.caption);
        return e.exitCode;
    } catch (const std::exception& e) {
        korvex::HeadlessOperator::Line(std::string("korvex: ") + e.what(), korvex::Severity::Error);
        return 1;
    }
    korvex::HeadlessOperator::Line(receiver->Caption());
    korvex::HeadlessOperator::Line(receiver->VersionPanel());
    receiver->FirstShow();
    // The service manager (READY, STATUS, WATCHDOG) and the optional metrics endpoint.
    auto service = std::make_unique<korvex::ServiceMonitor>(*receiver);

    // The one-second duties, until a stop signal.
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    std::string lastReceiver, lastEngine, lastSync, lastStorage;
    for (;;) {
        receiver->Tick();
        service->Tick();
        if (receiver->ReceiverStatus() != lastReceiver) {
            lastReceiver = receiver->ReceiverStatus();
            korvex::HeadlessOperator::Line(lastReceiver, statusSeverity(lastReceiver));
        }
        if (receiver->EngineStatus() != lastEngine) {
            lastEngine = receiver->EngineStatus();
            korvex::HeadlessOperator::Line(lastEngine, statusSeverity(lastEngine));
        }
        if (receiver->SyncStatus() != lastSync) {
            lastSync = receiver->SyncStatus();
            if (!lastSync.empty())
                korvex::HeadlessOperator::Line(lastSync, receiver->Sync().StatusLevel() == 1
                                                             ? korvex::Severity::Error
                                                             : korvex::Severity::Info);
        }
        if (receiver->StorageStatus() != lastStorage) {
            lastStorage = receiver->StorageStatus();
            if (!lastStorage.empty())
                korvex::HeadlessOperator::Line(lastStorage, korvex::Severity::Error);
        }
        next.tv_sec += 1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long waitNs = (next.tv_sec - now.tv_sec) * 1000000000LL + (next.tv_nsec - now.tv_nsec);
        if (waitNs < 0) {
            next = now;
            waitNs = 0;
        }
        timespec timeout{static_cast<time_t>(waitNs / 1000000000LL),
                         static_cast<long>(waitNs % 1000000000LL)};
        int sig = sigtimedwait(&stopSignals, nullptr, &timeout);
        if (sig == SIGTERM || sig == SIGINT) break;
    }
    korvex::HeadlessOperator::Line("Parar Servidor");
    service->Stopping();
    service.reset();
    receiver->Stop();
    receiver.reset();
    ::close(lock);
    return 0;
}
