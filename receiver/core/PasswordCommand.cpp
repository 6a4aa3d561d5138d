#include "receiver/core/PasswordCommand.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "common/crypto/PasswordBlock.h"
#include "common/util/Cp1252.h"
#include "common/util/Files.h"
#include "receiver/config/SegCfg.h"

namespace korvex {

namespace {

// The terminal's settings while echo is off, put back by a stop signal too.
termios savedTerminal{};
volatile std::sig_atomic_t terminalFd = -1;

void restoreTerminal() {
    if (terminalFd >= 0) ::tcsetattr(terminalFd, TCSANOW, &savedTerminal);
}

void onStopSignal(int sig) {
    restoreTerminal();
    ::_exit(128 + sig);
}

void say(int fd, const std::string& text) {
    (void)writeAll(fd, text);
}

// One line of `fd` without its line end; none at the end of input with nothing read.
std::optional<std::string> readLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A line typed on the terminal `fd` with echo off.
std::optional<std::string> readHidden(int fd, int out, const char* prompt) {
    // Echo goes off before the prompt shows, so nothing typed after it is shown or discarded.
    termios t{};
    const bool quiet = ::tcgetattr(fd, &t) == 0;
    if (quiet) {
        savedTerminal = t;
        terminalFd = fd;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        t.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &t);
    }
    say(out, prompt);
    auto line = readLine(fd);
    if (quiet) {
        restoreTerminal();
        terminalFd = -1;
    }
    return line;
}

void err(const std::string& text) {
    say(STDERR_FILENO, "korvex: " + text + "\n");
}

}  // namespace

int RunSetPassword(int in, int out, const std::string& file) {
    std::optional<std::string> typed;
    if (::isatty(in)) {
        // Signals are blocked for the receiver's own loop; here a stop must end the prompt and
        // give the terminal its echo back.
        struct sigaction sa {};
        sa.sa_handler = onStopSignal;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGHUP, &sa, nullptr);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        typed = readHidden(in, out, "Protection password: ");
        if (typed && !typed->empty()) {
            auto again = readHidden(in, out, "The same password again: ");
            if (!again || *again != *typed) {
                err("the two passwords differ; nothing written");
                return 1;
            }
        }
    } else {
        typed = readLine(in);
    }
    if (!typed || typed->empty()) {
        err("an empty protection password is refused; nothing written");
        return 1;
    }
    const std::string password = utf8ToCp1252(*typed);
    if (cp1252ToUtf8(password) != *typed || password.find('\0') != std::string::npos) {
        err("the password holds characters that Windows-1252 lacks; nothing written");
        return 1;
    }
    if (password.size() > crypto::kPasswordMaxLength) {
        err("the password has " + std::to_string(password.size()) + " characters, at most " +
            std::to_string(crypto::kPasswordMaxLength) + " are kept; nothing written");
        return 1;
    }
    if (!SegCfg(file).replaceProtectionPassword(password)) {
        err("cannot write " + file + ": " + std::strerror(errno));
        return 1;
    }
    // Written by root for a receiver that runs under its own account: the account that owns
    // the folder must read it.
    if (::geteuid() == 0) {
        std::string folder = folderOf(file);
        struct stat st {};
        if (::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 &&
            ::chown(file.c_str(), st.st_uid, st.st_gid) != 0) {
            err("cannot give " + file + " to the folder's owner: " + std::strerror(errno));
            return 1;
        }
    }
    say(out, "Protection password written to " + file +
                 " (mode 0600). Sync logins, korvex-cadastro and the registration tool use it "
                 "now; the download relay starts with it at the receiver's next start.\n");
    return 0;
}

}  // namespace korvex
