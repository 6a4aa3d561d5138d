#pragma once
// A program of the project (or any program) as a child process of a test.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace korvex::test {

class ChildProcess {
  public:
    struct Options {
        std::vector<std::string> argv;  // argv[0] is the program's path
        // Standard error appended to this file; empty: the test's own.
        std::filesystem::path stderrFile;
        // Standard output written to this file (truncated first), or to standard error's file
        // when it is the same path; empty: /dev/null, unless stdoutPipe.
        std::filesystem::path stdoutFile;
        // Standard input from a pipe the test writes to (say()); else /dev/null.
        bool stdinPipe = false;
        // Standard output to a pipe the test reads (readLine()).
        bool stdoutPipe = false;
        // RLIMIT_FSIZE of the child, in bytes (-1: inherited).
        long fileSizeLimit = -1;
        // Environment changes: a name with a value is set, a name with no value is removed.
        std::vector<std::pair<std::string, std::string>> setEnv;
        std::vector<std::string> unsetEnv;
        // The child's working directory; empty: the test's.
        std::filesystem::path workingDir;
    };

    ChildProcess() = default;
    explicit ChildProcess(Options options) : options_(std::move(options)) {}
    // A child still running is killed (SIGKILL) and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    Options& options() { return options_; }
    // Starts the program (again, after it ended); false when it could not be started.
    bool start();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int wait();
    // SIGTERM, then waits up to `limit`: the exit code (as wait()), or -1 when it did not end.
    int stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Sends the signal and waits for the end (as wait()).
    int kill(int sig);
    // SIGKILL and reaped.
    void kill9() {
        if (running()) kill(9);
    }
    // Whether the child has ended, without waiting (it is reaped then); lastExit() tells how.
    bool ended();
    // How the last child ended (as wait()); -1 while none has.
    int lastExit() const { return lastExit_; }

    // One line to standard input (stdinPipe); false when it could not be written.
    bool say(const std::string& line);
    // Bytes to standard input as they are (stdinPipe).
    bool send(const std::string& bytes);
    // Closes standard input (the child reads its end).
    void closeInput();
    // One line from standard output (stdoutPipe), without its LF; false at its end.
    bool readLine(std::string& line);

  private:
    Options options_;
    pid_t pid_ = -1;
    int lastExit_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// Runs a program to its end (in `workingDir` when given) with its standard output and error in
// one text: its exit code (as ChildProcess::wait; -1 when it could not be started) and the text.
int runToEnd(const std::vector<std::string>& argv, std::string* output = nullptr,
             const std::filesystem::path& workingDir = {});

}  // namespace korvex::test
