/*
 * Runs the korvex binary as a forked child on one folder and keeps its pid, so that stop, kill9,
 * wait and the destructor can end and reap it. The child's standard error is appended to
 * stderr.log in that folder, and its standard input and output go to /dev/null. The mode picks the
 * arguments and the display environment. pid_ is -1 whenever no child is held; wait and a
 * successful stop set it back to -1, so later calls return -1. editSettings applies a callback to
 * a Configuracao made while the working directory is the given folder, then saves it.
 */
#include "tests/receiver/ReceiverProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "receiver/config/Configuracao.h"
#include "tests/support/TempDir.h"

namespace korvex::test {

namespace {
const std::string kKorvex = std::string(KORVEX_BIN_DIR) + "/korvex";
}

// A child still held is killed and reaped, so no process outlives the test object.
ReceiverProcess::~ReceiverProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

bool ReceiverProcess::start(long fileSizeLimit) {
    // These paths are built before fork, so the child only passes ready buffers to open and exec.
    const std::string dir = dir_.string();
    const std::string log = (dir_ / "stderr.log").string();
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // If the log cannot be opened, the child keeps the test's own standard error.
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
        }
        if (fileSizeLimit >= 0) {
            // The soft and hard limits are equal, so the child cannot raise the limit again.
            rlimit r{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        // The signal mask survives fork and exec; clearing it lets the SIGTERM sent by stop reach
        // the child.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Headless keeps the test's environment. The other two modes drop every display setting,
        // and Windows then forces the offscreen platform.
        if (mode_ != Mode::Headless) {
            ::unsetenv("DISPLAY");
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
        }
        if (mode_ == Mode::Windows) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (mode_ == Mode::Headless) {
            ::execl(kKorvex.c_str(), kKorvex.c_str(), "--headless", "--dir", dir.c_str(),
                    static_cast<char*>(nullptr));
        } else {
            ::execl(kKorvex.c_str(), kKorvex.c_str(), "--dir", dir.c_str(),
                    static_cast<char*>(nullptr));
        }
        ::_exit(127);
    }
    pid_ = pid;
    return true;
}

int ReceiverProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // The wait is retried only when a signal interrupted it.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int ReceiverProcess::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    // The child is polled every 10 ms. On timeout pid_ stays set, so the destructor still kills
    // and reaps the child.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void ReceiverProcess::kill9() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

std::string ReceiverProcess::stderrText() const {
    return readFile(dir_ / "stderr.log");
}

void editSettings(const std::filesystem::path& dir, const std::function<void(Configuracao&)>& f) {
    ScopedCwd cwd(dir);
    Configuracao c;
    f(c);
    c.salvar();
}

}  // namespace korvex::test
