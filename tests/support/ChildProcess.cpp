/*
 * Starts a program as a child with fork and execve, using the given arguments, an edited copy of
 * the environment, a working folder and an optional file-size limit. stdin and stdout can each be
 * a pipe, and stdout and stderr can also be files or /dev/null. wait, ended, stop and kill reap
 * the child, clear pid_ and store its exit code, with a signal death given as 128 plus the signal
 * number. say and send write to the stdin pipe, and readLine reads lines from the stdout pipe.
 * runToEnd runs a program to its end and collects stdout and stderr together.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/TempDir.h"

extern char** environ;

namespace korvex::test {

namespace {

// The environment of the child, made before the fork: only async-signal-safe calls follow it.
std::vector<std::string> childEnvironment(const ChildProcess::Options& o) {
    // A variable named in unsetEnv or setEnv is dropped from the copy of environ, and the setEnv
    // pairs are then added at the end, so each name set there appears exactly once.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : o.unsetEnv) drop = drop || u == name;
        for (const auto& s : o.setEnv) drop = drop || s.first == name;
        if (!drop) env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : o.setEnv) env.push_back(name + "=" + value);
    return env;
}

// A child killed by signal 9 gives 137, and a normal exit gives its own status.
int statusCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// fd is set to -1, so a second call does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

ChildProcess::~ChildProcess() {
    kill9();
    closeFd(in_);
    closeFd(out_);
}

bool ChildProcess::start() {
    // A second start is refused while the child still runs, and so is a start with no program to
    // run.
    if (running() || options_.argv.empty()) return false;
    closeFd(in_);
    closeFd(out_);
    const Options& o = options_;
    std::vector<std::string> env = childEnvironment(o);
    std::vector<char*> argv, envp;
    // These pointers point into o.argv and env, which both outlive the execve call below.
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string errPath = o.stderrFile.string();
    const std::string outPath = o.stdoutFile.string();
    // When stdout and stderr name the same file, stdout later becomes a copy of the stderr
    // descriptor, so both share one open file.
    const bool outToErr = !outPath.empty() && outPath == errPath;
    const std::string cwdPath = o.workingDir.string();

    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    // The pipes are O_CLOEXEC so the parent's ends do not pass into the new program. dup2 clears
    // that flag on the copies placed at 0 and 1, so the child keeps those.
    if (o.stdinPipe && ::pipe2(inPipe, O_CLOEXEC) != 0) return false;
    if (o.stdoutPipe && ::pipe2(outPipe, O_CLOEXEC) != 0) {
        closeFd(inPipe[0]);
        closeFd(inPipe[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // /dev/null stands in for stdin when there is no pipe, and for stdout when nothing else
        // applies or the file cannot be opened.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(o.stdinPipe ? inPipe[0] : devnull, STDIN_FILENO);
        if (!errPath.empty()) {
            int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        }
        if (o.stdoutPipe) {
            ::dup2(outPipe[1], STDOUT_FILENO);
        } else if (outToErr) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        } else if (!outPath.empty()) {
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ::dup2(fd >= 0 ? fd : devnull, STDOUT_FILENO);
        } else {
            ::dup2(devnull, STDOUT_FILENO);
        }
        // A negative limit means no limit. Otherwise the soft and hard RLIMIT_FSIZE are both set
        // to the same value.
        if (o.fileSizeLimit >= 0) {
            rlimit r{static_cast<rlim_t>(o.fileSizeLimit), static_cast<rlim_t>(o.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        // A failed chdir ends the child with 127, the same code as a failed execve.
        if (!cwdPath.empty() && ::chdir(cwdPath.c_str()) != 0) ::_exit(127);
        // The test's threads may block signals; the program starts with none blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent closes the child's ends of the pipes, keeping the write end of stdin and the read
    // end of stdout.
    pid_ = pid;
    if (o.stdinPipe) {
        ::close(inPipe[0]);
        in_ = inPipe[1];
    }
    if (o.stdoutPipe) {
        ::close(outPipe[1]);
        out_ = outPipe[0];
    }
    return true;
}

int ChildProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    // An interrupted waitpid is retried, and any other error ends the loop.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    pid_ = -1;
    lastExit_ = statusCode(status);
    return lastExit_;
}

// This check does not block. It returns true when no child is being tracked.
bool ChildProcess::ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    lastExit_ = statusCode(status);
    return true;
}

// Sends SIGTERM, then polls every 10 ms until limit runs out. On timeout it returns -1 and keeps
// pid_, so kill() can still be used.
int ChildProcess::stop(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            lastExit_ = statusCode(status);
            return lastExit_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Blocks in wait() until the signalled child is reaped.
int ChildProcess::kill(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
}

bool ChildProcess::say(const std::string& line) {
    return send(line + "\n");
}

// This is a single write, and a short write counts as a failure.
bool ChildProcess::send(const std::string& bytes) {
    if (in_ < 0) return false;
    return ::write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void ChildProcess::closeInput() {
    closeFd(in_);
}

// Reads one byte at a time so nothing past the newline is consumed. The newline is not stored, and
// on end of file or an error it returns false, with any partial line left in line.
bool ChildProcess::readLine(std::string& line) {
    line.clear();
    if (out_ < 0) return false;
    char c;
    while (true) {
        const ssize_t n = ::read(out_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

// Both streams go to one file in a temporary folder, which is read after the child ends. It
// returns -1 if the start fails.
int runToEnd(const std::vector<std::string>& argv, std::string* output,
             const std::filesystem::path& workingDir) {
    TempDir tmp;
    ChildProcess::Options o;
    o.argv = argv;
    o.stdoutFile = tmp / "out.txt";
    o.stderrFile = tmp / "out.txt";
    o.workingDir = workingDir;
    ChildProcess p(o);
    if (!p.start()) return -1;
    const int code = p.wait();
    if (output) *output = readFile(tmp / "out.txt");
    return code;
}

}  // namespace korvex::test
