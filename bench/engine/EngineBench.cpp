// Module link engine figures on loopback, for the engine as the receiver uses it: the library
// libKorvexDll.so loaded with dlopen, a password callback, the modules simulated in a child
// process (this same program run with --child), so that this process holds only the engine and
// its CPU time is the engine's.
//
//   (a) idle: CPU time per second (process, and the module listener's thread alone) and resident
//       memory with N logged-in modules sending nothing but keep-alives;
//   (b) storm: seconds for N modules to connect and log in at once after a restart;
//   (c) throughput: alarm events per second acknowledged with "1RCV00", with an empty event
//       callback and with the spool (no callback, event folder set), beside the raw rate of
//       writing small files the way the spool does, on the same disk;
//   (d) latency: from an "AM" leaving a module to the event callback, p50/p99, at a fixed rate,
//       beside the one-way latency of a bare loopback TCP connection in this process.
//
// Prints figures and conditions; never fails on a figure. Run `bench_engine --help`.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine/BareStorm.h"
#include "common/util/Files.h"
#include "engine/loader/EngineLibrary.h"
#include "tools/modsim/ModSim.h"

namespace fs = std::filesystem;
using korvex::modsim::ModSim;
using korvex::modsim::RunConfig;
using korvex::modsim::RunStats;

namespace {

constexpr int kPassword = 1234;       // what the password callback answers and the modules know
constexpr long kReservedFiles = 300;  // descriptors kept for everything but the connections

// The seconds are widened to 64 bits before being scaled to nanoseconds.
std::int64_t monoNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Splits at sep and drops empty pieces, so runs of separators count as one: "1.5  0.7" split at '
// ' gives two pieces. The parsing of /proc/loadavg and /proc/net/netstat relies on this.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep))
        if (!cur.empty()) out.push_back(cur);
    return out;
}

// Empty on any read failure, which callers cannot tell apart from an empty file.
std::string readText(const std::string& path) {
    std::string text;
    if (!korvex::readWholeFile(path, text)) return {};
    return text;
}

// ---------------------------------------------------------------------------------------------
// The child: simulated modules driven over stdin/stdout.
//
// It prints "ready <all logged in 0|1> <seconds from start to the last login> <logged in>",
// then a stats line every half second:
//   "S <monotonic ns> <logged in> <connected> <logins> <refusals> <connect failures> <closed>
//      <events sent> <events acked> <keep-alives sent> <pongs> <errors>"
// It reads "pace <events per second>" (start sending events itself, one module after the
// other, recording when each left) and "stop" (or the end of stdin): it then stops, prints
// "L <module index> <monotonic ns>" for every paced event and "end".

struct ChildOptions {
    // Handed to ModSim as is; main fills it from the --child options.
    RunConfig run;
    // Seconds the reporter waits for the logins before printing "ready".
    double loginTimeout = 120;
};

// Serialises the child's stdout. The reporter thread and the final dump both write whole lines,
// and the parent parses them one at a time.
std::mutex g_outMu;

// Flushes after every line: stdout is a pipe and would otherwise be fully buffered, while the
// parent acts on lines as they come.
void say(const char* fmt, ...) {
    std::lock_guard lk(g_outMu);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    std::fflush(stdout);
}

// Field order must match the sscanf in Child::handle.
void printStats(const RunStats& s) {
    say("S %lld %d %d %d %d %d %d %lld %lld %lld %lld %lld\n", static_cast<long long>(monoNs()),
        s.loggedIn, s.connected, s.logins, s.refusals, s.connectFailures, s.closed, s.eventsSent,
        s.eventsAcked, s.keepAlivesSent, s.pongs, s.errors);
}

// The child is killed if its parent dies. The getppid check covers a parent that was already gone
// before prctl, which leaves the child under pid 1.
int childMain(const ChildOptions& opt) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;
    // One descriptor per module plus 256 spare.
    ModSim::raiseFileLimit(opt.run.modules + 256);
    const int n = opt.run.modules;

    ModSim sim(opt.run);
    std::atomic<bool> recording{false};
    std::vector<std::pair<int, std::int64_t>> sent;  // written on the simulator's thread only
    sent.reserve(1 << 16);
    // Records sends only once a "pace" line has turned recording on.
    sim.onEventSent = [&](int index, const std::string&) {
        if (recording.load(std::memory_order_relaxed)) sent.emplace_back(index, monoNs());
    };

    const std::int64_t t0 = monoNs();
    sim.start();
    std::atomic<bool> done{false};
    std::mutex waitMu;
    std::condition_variable waitCv;

    // Prints "ready" when every module has logged in, or each has a final outcome (login, refusal
    // or connect failure), or the login timeout passes; its first number is 1 only when all logged
    // in. After that, prints a stats line every 500 ms until done; the condition variable ends the
    // wait early when done is set.
    std::thread reporter([&] {
        const bool ok = sim.waitFor(
            [n](const RunStats& s) {
                return s.loggedIn >= n || s.logins + s.refusals + s.connectFailures >= n;
            },
            std::chrono::milliseconds(static_cast<long long>(opt.loginTimeout * 1000)));
        RunStats s = sim.stats();
        say("ready %d %.3f %d\n", ok && s.loggedIn >= n ? 1 : 0, (monoNs() - t0) / 1e9, s.loggedIn);
        std::unique_lock lk(waitMu);
        while (!done.load()) {
            // The lock only guards the wait, so printing runs without it.
            lk.unlock();
            printStats(sim.stats());
            lk.lock();
            waitCv.wait_for(lk, std::chrono::milliseconds(500), [&] { return done.load(); });
        }
    });

    std::atomic<bool> pacing{false};
    std::thread pacer;
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        // Only the first valid "pace" line counts; a rate of zero or less is ignored.
        if (std::strncmp(line, "pace ", 5) == 0 && !pacing.load()) {
            const double rate = std::atof(line + 5);
            if (rate <= 0) continue;
            pacing = true;
            recording = true;
            // Sends to modules 0, 1, …, n−1 in turn on an absolute schedule, so one late wake-up
            // does not delay the sends after it. Example: 1000 events/s give a 1 ms period; with
            // 1000 modules, each sends once a second.
            pacer = std::thread([&, rate] {
                const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
                auto next = std::chrono::steady_clock::now();
                int i = 0;
                while (pacing.load()) {
                    std::this_thread::sleep_until(next);
                    sim.sendEvent(i);
                    i = (i + 1) % n;
                    next += period;
                }
            });
        } else if (std::strncmp(line, "stop", 4) == 0) {
            break;
        }
    }
    // The pacer stops before the simulator, so no event is sent into a stopped simulator. Then the
    // reporter stops, one last stats line is printed, and finally the recorded sends and "end",
    // which the parent's finish waits for.
    pacing = false;
    if (pacer.joinable()) pacer.join();
    sim.stop();
    {
        std::lock_guard lk(waitMu);
        done = true;
    }
    waitCv.notify_all();
    reporter.join();
    printStats(sim.stats());
    {
        std::lock_guard lk(g_outMu);
        for (const auto& [index, ns] : sent)
            std::fprintf(stdout, "L %d %lld\n", index, static_cast<long long>(ns));
        std::fprintf(stdout, "end\n");
        std::fflush(stdout);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The engine, loaded with dlopen.

struct LoadedEngine : korvex::EngineApi {
    korvex::EngineLibrary library;

    // Load opens the library and BindAll fills this object's EngineApi entries. On failure the
    // library's error is printed and load returns false.
    bool load(const std::string& path) {
        if (library.Load(path) && library.BindAll(*this)) return true;
        std::fprintf(stderr, "%s: %s\n", path.c_str(), library.Error().c_str());
        return false;
    }
};

// The process's single engine; every part of the benchmark drives it through these entries.
LoadedEngine g_api;

// Every module ID gets the same password, the one the simulated modules are given.
int32_t fixedPassword(int32_t) {
    return kPassword;
}

// Installed whenever the event path should add nothing to the engine's own work.
void emptyEventCallback(const char*, int32_t) {}

// Latency records: module ID and when the callback ran. Filled by the engine's thread.
std::vector<std::pair<std::int32_t, std::int64_t>> g_arrivals;
// Each callback reserves a slot with fetch_add. Calls past the end still count but write nothing,
// and the reader clamps with min. g_arrivals is sized before the recording callback is installed.
std::atomic<std::size_t> g_arrivalCount{0};

void recordingEventCallback(const char*, int32_t module) {
    const std::int64_t now = monoNs();
    const std::size_t i = g_arrivalCount.fetch_add(1, std::memory_order_relaxed);
    if (i < g_arrivals.size()) g_arrivals[i] = {module, now};
}

// ---------------------------------------------------------------------------------------------
// Measuring this process, one of its threads, and the child.

struct CpuTimes {
    double user = 0, sys = 0;  // seconds
    double run = 0;            // seconds on a CPU from schedstat (ns resolution), -1 if absent
};

// Seconds per clock tick, read from sysconf once.
double tick() {
    static const double t = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return t;
}

// utime and stime of a /proc/.../stat file.
bool statTimes(const std::string& path, CpuTimes& t) {
    // Returns false, leaving t unchanged, when the file is unreadable or too short. f[0] is field
    // 3, so f[11] is field 14 and f[12] is field 15, both in ticks.
    const std::string s = readText(path);
    const auto close = s.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream in(s.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    // Field 3 (state) is f[0]: utime is field 14, stime field 15.
    if (f.size() < 13) return false;
    t.user = std::atof(f[11].c_str()) * tick();
    t.sys = std::atof(f[12].c_str()) * tick();
    return true;
}

// The first number in schedstat is nanoseconds spent on a CPU; returns -1 when the file cannot be
// read.
double schedRun(const std::string& path) {
    const std::string s = readText(path);
    if (s.empty()) return -1;
    return std::atof(s.c_str()) / 1e9;
}

// From getrusage, covering all threads of this process. run is set to user + sys, since getrusage
// gives no schedstat figure.
CpuTimes processCpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    CpuTimes t;
    t.user = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
    t.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    t.run = t.user + t.sys;
    return t;
}

// With tid 0 (listener not found) the paths do not exist: user and sys stay 0 and run is -1, so
// printCpu leaves out the on-CPU figure.
CpuTimes threadCpu(int tid) {
    CpuTimes t;
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    statTimes(base + "/stat", t);
    t.run = schedRun(base + "/schedstat");
    return t;
}

// The whole child process (all its threads).
CpuTimes childCpu(pid_t pid) {
    // user and sys cover the whole process, from its stat file. run adds the schedstat of each
    // thread listed at the time of reading; unreadable ones (-1) are skipped.
    CpuTimes t;
    const std::string base = "/proc/" + std::to_string(pid);
    statTimes(base + "/stat", t);
    double run = 0;
    if (DIR* d = ::opendir((base + "/task").c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const double r = schedRun(base + "/task/" + e->d_name + "/schedstat");
            if (r > 0) run += r;
        }
        ::closedir(d);
    }
    t.run = run;
    return t;
}

// The thread with that name in this process, 0 if none.
int findThread(const std::string& name) {
    // Compares each thread's comm with the trailing newline removed. The kernel keeps comm to 15
    // characters, so a longer name would never match.
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    int found = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = readText(std::string("/proc/self/task/") + e->d_name + "/comm");
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
        if (comm == name) {
            found = std::atoi(e->d_name);
            break;
        }
    }
    ::closedir(d);
    return found;
}

// VmRSS and VmHWM in kB.
std::pair<long, long> memoryKb() {
    // Both stay -1 when their line is absent. atol skips the spaces after the colon and stops at "
    // kB".
    long rss = -1, hwm = -1;
    std::istringstream in(readText("/proc/self/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
    }
    return {rss, hwm};
}

// The three load averages as text, or "?" when the file holds fewer than three fields.
std::string loadAverage() {
    std::string s = readText("/proc/loadavg");
    auto parts = split(s, ' ');
    if (parts.size() < 3) return "?";
    return parts[0] + " " + parts[1] + " " + parts[2];
}

// Raises the open-file limit (soft and hard; the system's ceiling too when needed, as root).
long raiseFileLimit(long wanted) {
    // First raises /proc/sys/fs/nr_open when it is below wanted (the write fails silently without
    // privilege), then the hard limit, then the soft one. If setrlimit is refused, the soft limit
    // is raised to the existing hard limit. Returns the soft limit in force. Example:
    // unprivileged, hard limit 4096, wanted 14096: the first setrlimit fails and 4096 is returned.
    const long nrOpen = std::atol(readText("/proc/sys/fs/nr_open").c_str());
    if (nrOpen > 0 && nrOpen < wanted) {
        if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "w")) {
            std::fprintf(f, "%ld\n", wanted);
            std::fclose(f);
        }
    }
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max != RLIM_INFINITY && static_cast<long>(rl.rlim_max) < wanted)
        rl.rlim_max = static_cast<rlim_t>(wanted);
    if (rl.rlim_cur == RLIM_INFINITY || static_cast<long>(rl.rlim_cur) < wanted)
        rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        // Not allowed to raise the hard limit: take what it gives.
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<long>(rl.rlim_cur);
}

// Any free port on all addresses, found by binding port 0; 0 on failure.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// ---------------------------------------------------------------------------------------------
// The child process as seen from here.

struct ChildStats {
    // The child's monotonic time when it printed the line. The parent compares it with its own
    // monoNs, since both read CLOCK_MONOTONIC on the same machine.
    std::int64_t ns = 0;
    int loggedIn = 0, connected = 0, logins = 0, refusals = 0, connectFailures = 0, closed = 0;
    long long eventsSent = 0, eventsAcked = 0, keepAlivesSent = 0, pongs = 0, errors = 0;
};

// noteChild fills the first free slot and ignores a fifth child; the SIGALRM handler kills every
// pid listed.
pid_t g_childPids[4] = {};  // for the time limit's handler

void noteChild(pid_t pid) {
    for (auto& slot : g_childPids)
        if (slot == 0) {
            slot = pid;
            return;
        }
}

void forgetChild(pid_t pid) {
    for (auto& slot : g_childPids)
        if (slot == pid) slot = 0;
}

// Wraps one simulator process, run with --child, and its two pipes. A reader thread parses its
// lines into the state below under mu_ and wakes cv_. finish stops and reaps it; the destructor
// calls finish with 5 s.
class Child {
  public:
    struct Params {
        int port = 0;
        int modules = 0;
        // ID of module index 0, passed as --first.
        int first = 1;
        int cipher = 2;
        int keepAlive = 60;
        bool keepAlives = false;
        double rate = 0;
        int burst = 256;
        int maxConnecting = 2048;
        std::vector<std::string> sources;
        double loginTimeout = 120;
    };

    ~Child() { finish(5); }

    // The argument strings and argv are built before fork, so the forked copy of this threaded
    // process only calls dup2, execv and _exit. The rate goes as to_string text, e.g.
    // "1000000000.000000", and the child reads it back with atof. Returns false when a pipe or
    // fork fails.
    bool spawn(const Params& p) {
        params_ = p;
        std::vector<std::string> args = {"bench_engine",     "--child",
                                         "--port",           std::to_string(p.port),
                                         "--modules",        std::to_string(p.modules),
                                         "--first",          std::to_string(p.first),
                                         "--cipher",         std::to_string(p.cipher),
                                         "--keepalive",      std::to_string(p.keepAlive),
                                         "--rate",           std::to_string(p.rate),
                                         "--burst",          std::to_string(p.burst),
                                         "--max-connecting", std::to_string(p.maxConnecting),
                                         "--login-timeout",  std::to_string(p.loginTimeout)};
        if (p.keepAlives) args.push_back("--keepalives");
        for (const auto& s : p.sources) {
            args.push_back("--source");
            args.push_back(s);
        }
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return false;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execv("/proc/self/exe", argv.data());
            ::_exit(127);
        }
        noteChild(pid_);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in_ = toChild[1];
        out_ = fromChild[0];
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    pid_t pid() const { return pid_; }

    // Waits for the "ready" line: true when every module logged in.
    bool waitReady(double timeout, double& seconds, int& loggedIn) {
        // Also returns after the timeout, or when the child ended without "ready"; seconds and
        // loggedIn are then 0. Returns true only after a "ready 1" line.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return ready_ || ended_; });
        seconds = readySeconds_;
        loggedIn = readyLoggedIn_;
        return ready_ && readyAll_;
    }

    // The first stats line printed after `ns` (waits up to a second and a half).
    ChildStats statsAfter(std::int64_t ns) {
        // Returns last_ unchanged when no newer line came within 1.5 s or the child ended. The
        // child prints every 0.5 s, so this is normally the next line.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, std::chrono::milliseconds(1500), [&] { return last_.ns > ns || ended_; });
        return last_;
    }

    // A short or failed write is ignored. After finish, in_ is -1 and nothing is sent. Because
    // main ignores SIGPIPE, writing to an exited child returns an error instead of killing this
    // process.
    void send(const std::string& line) {
        if (in_ < 0) return;
        ssize_t r = ::write(in_, line.data(), line.size());
        (void)r;
    }

    // Stops the modules and waits for the child (kills it after `timeout` seconds). Returns the
    // paced events it recorded.
    std::vector<std::pair<int, std::int64_t>> finish(double timeout) {
        // Sends "stop", closes stdin (EOF stops the child too), waits for ended_ and kills the
        // child after timeout. It then reaps the child, joins the reader, and hands over the
        // recorded sends. pid_ is 0 afterwards, so a later call, such as the destructor's, returns
        // an empty list at once.
        if (pid_ <= 0) return {};
        send("stop\n");
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        {
            std::unique_lock lk(mu_);
            if (!cv_.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return ended_; }))
                ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (reader_.joinable()) reader_.join();
        ::close(out_);
        out_ = -1;
        forgetChild(pid_);
        pid_ = 0;
        return std::move(paced_);
    }

    ChildStats last() {
        std::lock_guard lk(mu_);
        return last_;
    }

  private:
    // Keeps any partial line in buf across reads: start ends just after the last newline handled,
    // and only the tail from there is kept. EOF or a read error sets ended_, so waiters wake even
    // if the child died.
    void readLoop() {
        std::string buf;
        char chunk[65536];
        while (true) {
            ssize_t r = ::read(out_, chunk, sizeof chunk);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(r));
            std::size_t start = 0;
            for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
                handle(buf.substr(start, nl - start));
            buf.erase(0, start);
        }
        std::lock_guard lk(mu_);
        ended_ = true;
        cv_.notify_all();
    }

    // Fields that sscanf could not read stay 0. L lines accumulate in paced_ until finish hands
    // them over.
    void handle(const std::string& line) {
        std::lock_guard lk(mu_);
        if (line.rfind("S ", 0) == 0) {
            ChildStats s;
            long long ns = 0;
            std::sscanf(line.c_str() + 2, "%lld %d %d %d %d %d %d %lld %lld %lld %lld %lld", &ns,
                        &s.loggedIn, &s.connected, &s.logins, &s.refusals, &s.connectFailures,
                        &s.closed, &s.eventsSent, &s.eventsAcked, &s.keepAlivesSent, &s.pongs,
                        &s.errors);
            s.ns = ns;
            last_ = s;
        } else if (line.rfind("L ", 0) == 0) {
            int index = 0;
            long long ns = 0;
            if (std::sscanf(line.c_str() + 2, "%d %lld", &index, &ns) == 2)
                paced_.emplace_back(index, ns);
        } else if (line.rfind("ready ", 0) == 0) {
            int all = 0;
            std::sscanf(line.c_str() + 6, "%d %lf %d", &all, &readySeconds_, &readyLoggedIn_);
            readyAll_ = all != 0;
            ready_ = true;
        } else if (line == "end") {
            ended_ = true;
        }
        cv_.notify_all();
    }

    Params params_;
    pid_t pid_ = 0;
    int in_ = -1, out_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ready_ = false, readyAll_ = false, ended_ = false;
    double readySeconds_ = 0;
    int readyLoggedIn_ = 0;
    ChildStats last_;
    std::vector<std::pair<int, std::int64_t>> paced_;
};

// ---------------------------------------------------------------------------------------------
// The benchmark.

struct Options {
    std::string lib;
    // One idle run per entry, in order.
    std::vector<int> idleModules = {10000};
    int stormModules = 10000;
    double window = 20;
    int cipher = 2;
    int keepAlive = 60;
    int throughputModules = 200;
    double throughputSeconds = 10;
    std::string spoolDir;
    int latencyModules = 1000;
    double latencyRate = 1000;
    double latencySeconds = 10;
    int latencyBackground = 10000;
    // The letters a to d choose which parts run; any other letter has no effect.
    std::string only = "abcd";
    std::string cpus;   // CPUs this process and its children are kept on; empty: any
    int timeLimit = 0;  // 0: from the sizes
};

// Benchmark state: port and listenerTid are set in main once the engine listens; workDir holds the
// listing files and the default spool folder.
struct Bench {
    Options opt;
    int port = 0;
    int listenerTid = 0;
    int sourceBase = 2;  // last byte of the next loopback source address to hand out
    std::string workDir;

    // Source addresses for a run of n modules: a fresh set each run, so that sockets of the
    // previous run waiting in TIME_WAIT never compete for ports; the second byte comes from the
    // process, so that runs one after the other do not meet either (all of 127/8 is loopback).
    std::vector<std::string> sources(int n) {
        std::vector<std::string> out;
        // count = ceil(n / 20000), at least 1, so 45000 modules get 3 addresses. The second byte
        // is 1 + pid % 250, so 1..250; sourceBase runs from 2 to 250 and then wraps.
        const int count = std::max(1, (n + 19999) / 20000);
        const std::string prefix = "127." + std::to_string(1 + ::getpid() % 250) + ".0.";
        for (int i = 0; i < count; ++i) {
            if (sourceBase > 250) sourceBase = 2;
            out.push_back(prefix + std::to_string(sourceBase++));
        }
        return out;
    }

    // Connections the engine lists (GerarListaIPs), -1 when the list did not come.
    int engineConnections() {
        // Asks the engine to write its connection list to a new file name on each call, then polls
        // for the file up to 100 times at 50 ms. The count is the number of CRLF lines minus the
        // header, so a header and three rows give 3.
        static int serial = 0;
        const std::string path = workDir + "/lista" + std::to_string(++serial) + ".txt";
        ::unlink(path.c_str());
        g_api.GerarListaIPs(path.c_str());
        for (int i = 0; i < 100; ++i) {
            std::string text;
            if (korvex::readWholeFile(path, text)) {
                ::unlink(path.c_str());
                int lines = 0;
                for (std::size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2)
                    ++lines;
                return lines - 1;  // the header
            }
            sleepSeconds(0.05);
        }
        return -1;
    }

    // Polls every 0.2 s until the engine lists no connections. When time runs out it prints the
    // last count, or -1 if no list came.
    void waitEngineEmpty(double timeout) {
        const std::int64_t end = monoNs() + static_cast<std::int64_t>(timeout * 1e9);
        int n = -1;
        while (monoNs() < end) {
            n = engineConnections();
            if (n == 0) return;
            sleepSeconds(0.2);
        }
        std::printf("    (the engine still lists %d connections after %.0f s)\n", n, timeout);
    }

    // Login timeout is 30 s plus 1 s per 500 modules, so 10000 modules get 50 s. Each call takes
    // fresh source addresses.
    Child::Params childParams(int modules) {
        Child::Params p;
        p.port = port;
        p.modules = modules;
        p.cipher = opt.cipher;
        p.keepAlive = opt.keepAlive;
        p.sources = sources(modules);
        p.loginTimeout = 30 + modules / 500.0;
        return p;
    }

    // Figures per second of wall time: 5.0 s of user time over a 20 s window prints 0.25 s/s. The
    // on-CPU figure needs run ≥ 0 in both samples; as a percentage of one core it is 100 times the
    // s/s value.
    static void printCpu(const char* what, const CpuTimes& a, const CpuTimes& b, double wall) {
        const double user = (b.user - a.user) / wall, sys = (b.sys - a.sys) / wall;
        std::printf("    %-22s user %.4f s/s  sys %.4f s/s", what, user, sys);
        if (a.run >= 0 && b.run >= 0)
            std::printf("  on CPU %.4f s/s (%.2f %% of one core)", (b.run - a.run) / wall,
                        100 * (b.run - a.run) / wall);
        std::printf("\n");
    }

    // (a) and the first figure of (b): n modules log in (paced by the simulator), then only
    // keep-alives flow while CPU and memory are measured.
    void idle(int n) {
        std::printf(
            "\n[a] idle: %d modules logged in, cipher mode %d, keep-alive every %d s, window %.0f "
            "s\n",
            n, opt.cipher, opt.keepAlive, opt.window);
        ::malloc_trim(0);
        // malloc_trim just before returns freed heap to the system, so memory left over from an
        // earlier run weighs less on this baseline.
        const long rss0 = memoryKb().first;
        Child child;
        Child::Params p = childParams(n);
        p.keepAlives = true;
        if (!child.spawn(p)) {
            std::printf("    could not start the simulator\n");
            return;
        }
        double loginSeconds = 0;
        int loggedIn = 0;
        const bool all = child.waitReady(p.loginTimeout + 10, loginSeconds, loggedIn);
        std::printf(
            "    login: %d of %d modules in %.2f s (simulator paces connects: %d per round, at "
            "most %d in progress)%s\n",
            loggedIn, n, loginSeconds, p.burst, p.maxConnecting, all ? "" : "  NOT ALL");
        sleepSeconds(3);  // let the last logins settle
        const int listed = engineConnections();
        std::printf("    engine lists %d connections\n", listed);

        // Waits for a stats line printed after now, so the counter changes start inside the
        // window.
        const ChildStats s0 = child.statsAfter(monoNs());
        const std::int64_t w0 = monoNs();
        const CpuTimes p0 = processCpu(), t0 = threadCpu(listenerTid), c0 = childCpu(child.pid());
        sleepSeconds(opt.window);
        const std::int64_t w1 = monoNs();
        const CpuTimes p1 = processCpu(), t1 = threadCpu(listenerTid), c1 = childCpu(child.pid());
        const ChildStats s1 = child.statsAfter(monoNs());
        const auto [rss1, hwm1] = memoryKb();
        const double wall = (w1 - w0) / 1e9;

        printCpu("engine process:", p0, p1, wall);
        printCpu("listener thread:", t0, t1, wall);
        printCpu("simulator (child):", c0, c1, wall);
        const double kaSeconds = (s1.ns - s0.ns) / 1e9;
        const long long kas = s1.keepAlivesSent - s0.keepAlivesSent;
        const long long pongs = s1.pongs - s0.pongs;
        std::printf(
            "    keep-alives in the window: %lld sent, %lld answered (%.1f/s); modules on line at "
            "the end %d, closed by the engine %d\n",
            kas, pongs, kaSeconds > 0 ? pongs / kaSeconds : 0.0, s1.loggedIn, s1.closed);
        // Printed only when keep-alives were sent and child CPU time was seen. Engine CPU per
        // keep-alive is the whole process's on-CPU time divided by the answers counted.
        if (kas > 0 && (c1.run - c0.run) > 0)
            std::printf(
                "    ratio engine/simulator CPU (same modules, same frames): %.2f; engine CPU per "
                "keep-alive incl. the polls of deadlines: %.1f us\n",
                (p1.run - p0.run) / (c1.run - c0.run), 1e6 * (p1.run - p0.run) / pongs);
        // Per module, (rss1 − rss0) / n in kB: 200000 kB more over 10000 modules prints +20.0 KB.
        // The simulated modules live in the child, so their memory is not in this figure.
        std::printf(
            "    memory: VmRSS %.1f MB (before the modules %.1f MB: +%.1f KB per module), "
            "VmHWM %.1f MB\n",
            rss1 / 1024.0, rss0 / 1024.0, n > 0 ? (rss1 - rss0) / static_cast<double>(n) : 0.0,
            hwm1 / 1024.0);
        // The next run starts with the engine empty, so these connections are not counted there.
        child.finish(30);
        waitEngineEmpty(30);
    }

    // The kernel's counters of the listen queue and of SYNs sent again (TcpExt in
    // /proc/net/netstat; they count for the whole network namespace).
    static std::map<std::string, long long> tcpCounters() {
        std::map<std::string, long long> out;
        // /proc/net/netstat comes in pairs: a line of names followed by a line of values with the
        // same prefix. Only the TcpExt pair is kept, name to value.
        const auto lines = split(readText("/proc/net/netstat"), '\n');
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
            const auto keys = split(lines[i], ' ');
            const auto values = split(lines[i + 1], ' ');
            if (keys.empty() || keys[0] != "TcpExt:") continue;
            for (std::size_t k = 1; k < keys.size() && k < values.size(); ++k)
                out[keys[k]] = std::atoll(values[k].c_str());
        }
        return out;
    }

    // (b) the reconnect storm: the engine is restarted, then n modules connect at once.
    void storm(int n) {
        std::printf(
            "\n[b] reconnect storm: engine restarted (stopKorvexServer/startKorvexServer), then "
            "%d modules connect and log in at once, cipher mode %d\n",
            n, opt.cipher);
        // The storm begins from a freshly started engine with no connections. Counters and CPU are
        // taken before spawn, so wall includes the simulator's start, while seconds is the child's
        // own time from its start to the last login.
        g_api.stopKorvexServer();
        sleepSeconds(0.5);
        if (g_api.startKorvexServer() != 0) {
            std::printf("    engine did not start again\n");
            return;
        }
        Child child;
        Child::Params p = childParams(n);
        p.burst = n;  // every connect in the simulator's first round
        p.maxConnecting = n;
        const auto k0 = tcpCounters();
        const CpuTimes p0 = processCpu(), t0 = threadCpu(listenerTid);
        const std::int64_t w0 = monoNs();
        if (!child.spawn(p)) {
            std::printf("    could not start the simulator\n");
            return;
        }
        double seconds = 0;
        int loggedIn = 0;
        const bool all = child.waitReady(p.loginTimeout + 10, seconds, loggedIn);
        auto k1 = tcpCounters();
        const std::int64_t w1 = monoNs();
        const CpuTimes p1 = processCpu(), t1 = threadCpu(listenerTid), c1 = childCpu(child.pid());
        const ChildStats s = child.statsAfter(monoNs());
        std::printf("    %d of %d modules logged in after %.2f s%s\n", loggedIn, n, seconds,
                    all ? "" : "  NOT ALL");
        std::printf(
            "    connect failures %d, refusals %d, closed by the engine %d (listen backlog asked "
            "of the kernel 65535, cut to net.core.somaxconn %s; tcp_max_syn_backlog %s)\n",
            s.connectFailures, s.refusals, s.closed,
            split(readText("/proc/sys/net/core/somaxconn"), '\n')[0].c_str(),
            split(readText("/proc/sys/net/ipv4/tcp_max_syn_backlog"), '\n')[0].c_str());
        const double wall = (w1 - w0) / 1e9;
        std::printf(
            "    kernel during the storm: ListenOverflows %lld, ListenDrops %lld, TCPSynRetrans "
            "%lld, SyncookiesSent %lld\n",
            k1["ListenOverflows"] - k0.at("ListenOverflows"),
            k1["ListenDrops"] - k0.at("ListenDrops"), k1["TCPSynRetrans"] - k0.at("TCPSynRetrans"),
            k1["SyncookiesSent"] - k0.at("SyncookiesSent"));
        std::printf(
            "    CPU during the storm (%.2f s incl. the simulator's start): engine process %.2f s "
            "(%.0f us per login), listener thread %.2f s, simulator %.2f s (%.0f us per login); "
            "%.0f logins/s\n",
            wall, (p1.run - p0.run), loggedIn > 0 ? 1e6 * (p1.run - p0.run) / loggedIn : 0.0,
            (t1.run - t0.run), c1.run, loggedIn > 0 ? 1e6 * c1.run / loggedIn : 0.0,
            seconds > 0 ? loggedIn / seconds : 0.0);
        child.finish(30);
        waitEngineEmpty(30);

        // The floor: the same connections and message sizes over bare TCP.
        const auto ref = korvex::bench::runBareStorm(n, sources(n), p.loginTimeout + 10);
        if (!ref.ok) {
            std::printf("    reference, bare TCP: only %d of %d exchanges finished\n", ref.done, n);
            return;
        }
        // Connections per second of the bare run.
        const double refRate = n / ref.seconds;
        std::printf(
            "    reference, bare loopback TCP with the same connections and message sizes (no "
            "engine, no cipher): %.2f s, %.0f/s; server thread %.0f us, client %.0f us per "
            "connection\n",
            ref.seconds, refRate, 1e6 * ref.serverCpu / n, 1e6 * ref.clientCpu / n);
        // With every module logged in, loggedIn equals n, so these ratios of total CPU are also
        // ratios per login.
        if (all && seconds > 0)
            std::printf(
                "    ratio to the reference: logins/s %.2f, engine CPU per login %.2f, simulator "
                "CPU per login %.2f\n",
                (loggedIn / seconds) / refRate, (p1.run - p0.run) / ref.serverCpu,
                c1.run / ref.clientCpu);
    }

    // Events acknowledged per second over a window, with whatever the engine is set to do.
    struct Rate {
        double perSecond = 0;
        double cpuPerEvent = 0;  // engine process, microseconds
        double threadBusy = 0;   // listener thread on CPU, fraction of the window
        double childBusy = 0;
        long long errors = 0;
        int loggedIn = 0;
    };

    // A rate of 1e9 means each module is limited only by how fast its acknowledgements return.
    // After 2 s of warm-up, acknowledgements are counted between two stats lines over the span of
    // their timestamps, while CPU is read over this process's own window. cpuPerEvent rescales one
    // to the other: 2.0 s of engine CPU in a 10.0 s window, a 10.5 s span and 100000
    // acknowledgements give 2.0 × 10.5 / 10.0 / 100000 = 21 us. errors is the child's total,
    // warm-up included.
    Rate eventRate(int modules, double seconds) {
        Rate r;
        Child child;
        Child::Params p = childParams(modules);
        p.rate = 1e9;  // as fast as the acknowledgements come back
        if (!child.spawn(p)) return r;
        double loginSeconds = 0;
        int loggedIn = 0;
        child.waitReady(p.loginTimeout + 10, loginSeconds, loggedIn);
        r.loggedIn = loggedIn;
        sleepSeconds(2);  // warm-up
        const ChildStats s0 = child.statsAfter(monoNs());
        const CpuTimes p0 = processCpu(), t0 = threadCpu(listenerTid), c0 = childCpu(child.pid());
        const std::int64_t w0 = monoNs();
        sleepSeconds(seconds);
        const std::int64_t w1 = monoNs();
        const CpuTimes p1 = processCpu(), t1 = threadCpu(listenerTid), c1 = childCpu(child.pid());
        const ChildStats s1 = child.statsAfter(monoNs());
        const long long acked = s1.eventsAcked - s0.eventsAcked;
        const double span = (s1.ns - s0.ns) / 1e9;
        r.perSecond = span > 0 ? acked / span : 0;
        r.cpuPerEvent = acked > 0 ? 1e6 * (p1.run - p0.run) * span / ((w1 - w0) / 1e9) / acked : 0;
        r.threadBusy = (t1.run - t0.run) / ((w1 - w0) / 1e9);
        r.childBusy = (c1.run - c0.run) / ((w1 - w0) / 1e9);
        r.errors = s1.errors;
        child.finish(30);
        waitEngineEmpty(30);
        return r;
    }

    // The reference for the spool: writing small files the way the spool does (temporary name,
    // flush, rename, flush the folder), in the same folder, from this process.
    double rawSpoolRate(const std::string& folder, double seconds) {
        const std::string body = "12:34  05/06  0001 1130 01 001\r\n30\r\n20260101000000000\r\n";
        // Writes ref<n>.eve files until the time is up. The rate divides the files written by the
        // time taken, which runs past seconds by the last write.
        const std::int64_t end = monoNs() + static_cast<std::int64_t>(seconds * 1e9);
        const std::int64_t t0 = monoNs();
        int n = 0;
        while (monoNs() < end) {
            korvex::writeFileAtomic(folder + "/ref" + std::to_string(n) + ".eve", body,
                                    korvex::Durability::DataSync);
            ++n;
        }
        return n / ((monoNs() - t0) / 1e9);
    }

    // Two runs with the same modules: first with the empty callback, then with the spool, for
    // which the callback is unset and the folder passed to autoServer. Afterwards autoServer gets
    // empty strings and the empty callback is restored. The reference runs before and after the
    // spool run, and the two results are averaged.
    void throughput() {
        const int m = opt.throughputModules;
        std::printf(
            "\n[c] throughput: %d modules, cipher mode %d, each sends its next \"AM\" as soon as "
            "\"1RCV00\" comes back; window %.0f s\n",
            m, opt.cipher, opt.throughputSeconds);
        g_api.setReceptorEventos(&emptyEventCallback);
        Rate cb = eventRate(m, opt.throughputSeconds);
        std::printf(
            "    empty event callback: %.0f events/s acknowledged (%d modules on line; engine "
            "process %.1f us CPU per event; listener thread busy %.0f %%, simulator %.0f %% of one "
            "core; errors %lld)\n",
            cb.perSecond, cb.loggedIn, cb.cpuPerEvent, 100 * cb.threadBusy, 100 * cb.childBusy,
            cb.errors);

        std::string spool = opt.spoolDir.empty() ? workDir + "/spool" : opt.spoolDir;
        fs::create_directories(spool);
        // The disk's flush time moves a lot on a shared machine: the reference runs before and
        // after the spool run.
        const double rawBefore = rawSpoolRate(spool, 3);
        // Clears the reference files so the count after the spool run covers only the engine's
        // files.
        for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
        g_api.setReceptorEventos(nullptr);
        g_api.autoServer("", spool.c_str(), 0);
        Rate sp = eventRate(m, opt.throughputSeconds);
        g_api.autoServer("", "", 0);
        g_api.setReceptorEventos(&emptyEventCallback);
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(spool))
            if (e.path().extension() == ".eve") ++files;
        std::printf(
            "    spool (no callback, %s): %.0f events/s acknowledged (%zu .eve files written "
            "in the run and its warm-up; "
            "engine process %.1f us CPU per event; listener thread busy %.0f %%; errors %lld)\n",
            spool.c_str(), sp.perSecond, files, sp.cpuPerEvent, 100 * sp.threadBusy, sp.errors);
        for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
        const double rawAfter = rawSpoolRate(spool, 3);
        for (const auto& e : fs::directory_iterator(spool)) fs::remove(e.path());
        // A folder made here is removed; one given with --spool-dir is only emptied.
        if (opt.spoolDir.empty()) fs::remove_all(spool);
        const double raw = (rawBefore + rawAfter) / 2;
        std::printf(
            "    reference: writing the same small files in that folder from one thread "
            "(temporary name, fdatasync, rename, fsync of the folder): %.0f files/s before, %.0f "
            "after the spool run\n",
            rawBefore, rawAfter);
        if (raw > 0)
            std::printf("    ratio spool/reference (mean) %.2f; ratio spool/callback %.3f\n",
                        sp.perSecond / raw, cb.perSecond > 0 ? sp.perSecond / cb.perSecond : 0);
    }

    // One-way latency of a bare loopback TCP connection at the same rate, for as long, from
    // another process (as the simulated modules send) to a thread of this one.
    static std::vector<double> loopbackReference(double rate, double seconds) {
        std::vector<double> lat;
        int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len)) {
            ::close(lfd);
            return lat;
        }
        // The child sends count = rate × seconds messages (1000 × 10 = 10000), each its monotonic
        // time as 8 bytes. For each whole message the parent takes its own time minus that value,
        // in microseconds. Both read CLOCK_MONOTONIC on one machine, so the values compare.
        // Returns empty on any setup failure.
        const int count = static_cast<int>(rate * seconds);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(lfd);
            return lat;
        }
        if (pid == 0) {
            // Only system calls from here: this process was forked from a threaded one.
            int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(cfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(1);
            int one = 1;
            ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Deadlines are absolute through TIMER_ABSTIME, so oversleeping once does not push
            // back later sends.
            const std::int64_t period = static_cast<std::int64_t>(1e9 / rate);
            std::int64_t next = monoNs();
            for (int i = 0; i < count; ++i) {
                timespec ts{static_cast<time_t>(next / 1000000000),
                            static_cast<long>(next % 1000000000)};
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                next += period;
                const std::int64_t v = monoNs();
                if (::send(cfd, &v, sizeof v, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof v))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        noteChild(pid);
        int sfd = ::accept(lfd, nullptr, nullptr);
        std::int64_t v;
        // got collects an 8-byte value that may arrive in pieces. The loop ends when the child
        // closes the connection at exit.
        std::size_t got = 0;
        char* p = reinterpret_cast<char*>(&v);
        while (sfd >= 0) {
            ssize_t r = ::recv(sfd, p + got, sizeof v - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
            if (got == sizeof v) {
                lat.push_back((monoNs() - v) / 1e3);
                got = 0;
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        forgetChild(pid);
        if (sfd >= 0) ::close(sfd);
        ::close(lfd);
        return lat;
    }

    // Sorts v in place; latency relies on this to read the maximum from back(). The index is q ×
    // (n − 1) rounded: 1000 values and q 0.99 give 989.51, so index 989.
    static double percentile(std::vector<double>& v, double q) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        std::size_t i = static_cast<std::size_t>(q * (v.size() - 1) + 0.5);
        return v[std::min(i, v.size() - 1)];
    }

    // The background child holds modules with IDs from 20001 on line with keep-alives while the
    // measured ones run; if not all of them log in, that is reported, not fatal. g_arrivals gets
    // twice the expected events plus 10000 slots, so 1000/s for 10 s gives 30000. The recording
    // callback is installed before the measured modules connect, and the empty one returns 0.2 s
    // after they stop.
    void latency(int background) {
        const int m = opt.latencyModules;
        std::printf(
            "\n[d] latency: \"AM\" leaving a module (after enciphering, before send) to the event "
            "callback; %d modules, cipher mode %d, %.0f events/s spread evenly over the modules, "
            "%.0f s; ",
            m, opt.cipher, opt.latencyRate, opt.latencySeconds);
        Child idleChild;
        if (background > 0) {
            std::printf("%d more modules logged in, keep-alives only\n", background);
            Child::Params bp = childParams(background);
            bp.first = 20001;  // IDs apart from the measured modules
            bp.keepAlives = true;
            double s = 0;
            int n = 0;
            if (idleChild.spawn(bp) && !idleChild.waitReady(bp.loginTimeout + 10, s, n))
                std::printf("    only %d of the %d background modules logged in\n", n, background);
            sleepSeconds(2);
        } else {
            std::printf("no other modules\n");
        }
        g_arrivals.assign(
            static_cast<std::size_t>(opt.latencyRate * opt.latencySeconds * 2) + 10000, {0, 0});
        g_arrivalCount = 0;
        g_api.setReceptorEventos(&recordingEventCallback);
        Child child;
        Child::Params p = childParams(m);
        if (!child.spawn(p)) return;
        double loginSeconds = 0;
        int loggedIn = 0;
        child.waitReady(p.loginTimeout + 10, loginSeconds, loggedIn);
        sleepSeconds(1);
        const CpuTimes t0 = threadCpu(listenerTid);
        const std::int64_t w0 = monoNs();
        child.send("pace " + std::to_string(opt.latencyRate) + "\n");
        sleepSeconds(opt.latencySeconds);
        child.send("stop\n");
        auto sent = child.finish(30);
        const CpuTimes t1 = threadCpu(listenerTid);
        const std::int64_t w1 = monoNs();
        sleepSeconds(0.2);
        g_api.setReceptorEventos(&emptyEventCallback);
        // The count can exceed the size when more callbacks came than there are slots.
        const std::size_t arrived = std::min(g_arrivalCount.load(), g_arrivals.size());

        // Each module has at most one event in flight at this rate, and the engine delivers a
        // module's events in order: pair the k-th sent with the k-th arrival of that module.
        std::map<int, std::vector<std::int64_t>> byModule;
        for (std::size_t i = 0; i < arrived; ++i)
            byModule[g_arrivals[i].first].push_back(g_arrivals[i].second);
        std::map<int, std::size_t> cursor;
        std::vector<double> lat;
        lat.reserve(sent.size());
        // The deadlines of the idle modules come due at the turn of a wall-clock second: events
        // that left in the first moments of a second are told apart from the others.
        timespec rt{};
        ::clock_gettime(CLOCK_REALTIME, &rt);
        // Realtime minus monotonic, taken once; it turns the child's monotonic send times into
        // wall-clock times.
        const std::int64_t toRealtime =
            static_cast<std::int64_t>(rt.tv_sec) * 1000000000LL + rt.tv_nsec - monoNs();
        constexpr std::int64_t kEarlyNs = 20000000;
        std::vector<double> early, rest;
        std::size_t unmatched = 0;
        for (const auto& [index, ns] : sent) {
            // The ID the callback reports for a module index: first + index in 16 bits. With first
            // 1, index 0 is ID 1.
            const int id = (p.first + index) & 0xFFFF;
            auto& list = byModule[id];
            std::size_t& k = cursor[id];
            if (k < list.size()) {
                const double us = (list[k] - ns) / 1e3;
                lat.push_back(us);
                ((ns + toRealtime) % 1000000000LL < kEarlyNs ? early : rest).push_back(us);
                ++k;
            } else {
                ++unmatched;
            }
        }
        std::printf("    %zu events sent, %zu callbacks, %zu without a callback\n", sent.size(),
                    arrived, unmatched);
        if (!lat.empty()) {
            // The declarators run in order, so the first percentile call sorts lat before
            // lat.back() is read as the maximum.
            const double p50 = percentile(lat, 0.50), p90 = percentile(lat, 0.90),
                         p99 = percentile(lat, 0.99), mx = lat.back();
            std::printf(
                "    engine path: p50 %.0f us  p90 %.0f us  p99 %.0f us  max %.0f us "
                "(listener thread busy %.1f %%)\n",
                p50, p90, p99, mx, 100 * (t1.run - t0.run) / ((w1 - w0) / 1e9));
            if (!early.empty() && !rest.empty())
                std::printf(
                    "    sent in the first 20 ms of a wall-clock second (%zu): p50 %.0f us  p99 "
                    "%.0f us; the others (%zu): p50 %.0f us  p99 %.0f us\n",
                    early.size(), percentile(early, 0.5), percentile(early, 0.99), rest.size(),
                    percentile(rest, 0.5), percentile(rest, 0.99));
            // Runs after the engine run, at the same rate and for the same length, from a process
            // forked from this one.
            std::vector<double> ref = loopbackReference(opt.latencyRate, opt.latencySeconds);
            if (!ref.empty()) {
                const double r50 = percentile(ref, 0.50), r99 = percentile(ref, 0.99);
                std::printf(
                    "    reference, bare loopback TCP one way from another process, same rate and "
                    "time: "
                    "p50 %.0f us  p99 %.0f us (ratio p50 %.1f, p99 %.1f)\n",
                    r50, r99, r50 > 0 ? p50 / r50 : 0, r99 > 0 ? p99 / r99 : 0);
            }
        }
        // The measured child was finished above; this ends the background one, if any, then waits
        // for the engine to drop every connection.
        idleChild.finish(30);
        waitEngineEmpty(30);
    }
};

// Uses only async-signal-safe calls: write, kill and _exit. Every child listed in g_childPids is
// killed so none outlives this process; the exit code is 3.
void onTimeLimit(int) {
    const char msg[] = "\nbench_engine: time limit reached, stopping\n";
    ssize_t r = ::write(2, msg, sizeof msg - 1);
    (void)r;
    for (pid_t pid : g_childPids)
        if (pid > 0) ::kill(pid, SIGKILL);
    ::_exit(3);
}

void usage() {
    std::printf(
        "usage: bench_engine [options]\n"
        "  --lib PATH              engine library (default: libKorvexDll.so beside this program)\n"
        "  --modules N[,N...]      (a) idle runs, logged-in modules (10000); e.g. 10000,30000\n"
        "  --window S              (a) seconds measured per idle run (20)\n"
        "  --storm N               (b) modules of the reconnect storm (10000; 0 skips)\n"
        "  --cipher 0|1|2          cipher mode of the simulated modules (2)\n"
        "  --keepalive S           keep-alive period the modules announce and keep (60)\n"
        "  --throughput-modules M  (c) modules sending events (200)\n"
        "  --throughput-seconds S  (c) seconds measured per run (10)\n"
        "  --spool-dir DIR         (c) event folder for the spool run (a fresh folder beside\n"
        "                          this program's working files)\n"
        "  --latency-modules M     (d) modules (1000)\n"
        "  --latency-rate R        (d) events per second (1000)\n"
        "  --latency-seconds S     (d) seconds (10)\n"
        "  --latency-background N  (d) run again with N more idle modules on line (10000; 0\n"
        "                          skips)\n"
        "  --only LETTERS          run only these parts, e.g. --only ab (abcd)\n"
        "  --time-limit S          stop everything after S seconds (from the sizes)\n"
        "  --cpus N[,N...]         keep the engine and the simulators on these CPUs (default "
        "any);\n"
        "                          on a virtual machine, one CPU takes the wake-ups from one\n"
        "                          virtual CPU to another, and a socket lock held by a\n"
        "                          preempted one, out of the latency\n");
}

}  // namespace

// "--bare-child" and "--child" must be the first argument; they select the client of the bare
// reference and the simulator. In child mode unknown options are skipped; in the main mode they
// end the program with 2.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--bare-child") == 0)
        return korvex::bench::bareStormChildMain(argc, argv);
    const bool isChild = argc > 1 && std::strcmp(argv[1], "--child") == 0;
    ChildOptions co;
    Options opt;
    for (int i = isChild ? 2 : 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option given with no value after it prints usage and exits with 2.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (isChild) {
            if (a == "--port")
                co.run.port = std::atoi(next().c_str());
            else if (a == "--modules")
                co.run.modules = std::atoi(next().c_str());
            else if (a == "--first")
                co.run.firstModule = std::atoi(next().c_str());
            else if (a == "--cipher")
                co.run.module.cipher = std::atoi(next().c_str());
            else if (a == "--keepalive")
                co.run.module.keepAlive = std::atoi(next().c_str());
            else if (a == "--keepalives")
                co.run.keepAlives = true;
            else if (a == "--rate")
                co.run.eventsPerSecond = std::atof(next().c_str());
            else if (a == "--burst")
                co.run.connectBurst = std::atoi(next().c_str());
            else if (a == "--max-connecting")
                co.run.maxConnecting = std::atoi(next().c_str());
            else if (a == "--source")
                co.run.sourceAddresses.push_back(next());
            else if (a == "--login-timeout")
                co.loginTimeout = std::atof(next().c_str());
            continue;
        }
        if (a == "--lib")
            opt.lib = next();
        else if (a == "--modules") {
            opt.idleModules.clear();
            for (const auto& s : split(next(), ','))
                opt.idleModules.push_back(std::atoi(s.c_str()));
        } else if (a == "--window")
            opt.window = std::atof(next().c_str());
        else if (a == "--storm")
            opt.stormModules = std::atoi(next().c_str());
        else if (a == "--cipher")
            opt.cipher = std::atoi(next().c_str());
        else if (a == "--keepalive")
            opt.keepAlive = std::atoi(next().c_str());
        else if (a == "--throughput-modules")
            opt.throughputModules = std::atoi(next().c_str());
        else if (a == "--throughput-seconds")
            opt.throughputSeconds = std::atof(next().c_str());
        else if (a == "--spool-dir")
            opt.spoolDir = next();
        else if (a == "--latency-modules")
            opt.latencyModules = std::atoi(next().c_str());
        else if (a == "--latency-rate")
            opt.latencyRate = std::atof(next().c_str());
        else if (a == "--latency-seconds")
            opt.latencySeconds = std::atof(next().c_str());
        else if (a == "--latency-background")
            opt.latencyBackground = std::atoi(next().c_str());
        else if (a == "--only")
            opt.only = next();
        else if (a == "--time-limit")
            opt.timeLimit = std::atoi(next().c_str());
        else if (a == "--cpus")
            opt.cpus = next();
        else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    if (isChild) {
        co.run.host = "127.0.0.1";
        co.run.module.password = kPassword;
        return childMain(co);
    }
    // Writes to closed pipes or sockets then return errors instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (!opt.cpus.empty()) {
        // Before any thread starts: the engine's threads and the children inherit it.
        cpu_set_t set;
        CPU_ZERO(&set);
        // For example, --cpus 2,3 allows CPUs 2 and 3 only.
        for (const auto& c : split(opt.cpus, ',')) CPU_SET(std::atoi(c.c_str()), &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) {
            std::fprintf(stderr, "cannot keep to CPUs %s: %s\n", opt.cpus.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    auto wants = [&](char c) { return opt.only.find(c) != std::string::npos; };

    // The largest number of modules on line at once, which sizes the file limit. Throughput and
    // latency modules count even when those parts are off; the background modules count only with
    // d.
    int biggest = 0;
    if (wants('a'))
        for (int n : opt.idleModules) biggest = std::max(biggest, n);
    if (wants('b')) biggest = std::max(biggest, opt.stormModules);
    biggest = std::max({biggest, opt.throughputModules,
                        opt.latencyModules + (wants('d') ? opt.latencyBackground : 0)});
    // Example with --only a and the defaults: 120 + 20 + 45 + 10000 / 250 = 225 s.
    if (opt.timeLimit <= 0) {
        // Logins of the big runs take most of the time.
        double t = 120;
        if (wants('a'))
            for (int n : opt.idleModules) t += opt.window + 45 + n / 250.0;
        if (wants('b')) t += 45 + opt.stormModules / 250.0;
        if (wants('c')) t += 2 * (opt.throughputSeconds + 20) + 5;
        if (wants('d')) t += 2 * (2 * opt.latencySeconds + 30) + opt.latencyBackground / 250.0;
        opt.timeLimit = static_cast<int>(t);
    }
    std::signal(SIGALRM, onTimeLimit);
    ::alarm(static_cast<unsigned>(opt.timeLimit));

    const long files = raiseFileLimit(biggest + 4096);
    // Each connection holds a descriptor in this process (the engine's side) and one in the
    // child; without the right to raise the hard limit, runs are cut to what fits.
    const int usable = static_cast<int>(std::max(100L, files - kReservedFiles));
    std::string capped;
    // Cuts a size to usable and records it as, e.g., "30000->724" for the NOTE line.
    auto fit = [&](int& n) {
        if (n <= usable) return;
        capped += " " + std::to_string(n) + "->" + std::to_string(usable);
        n = usable;
    };
    for (int& n : opt.idleModules) fit(n);
    fit(opt.stormModules);
    fit(opt.throughputModules);
    fit(opt.latencyModules);
    // Background modules share the limit with the measured ones, so they get what those leave.
    if (opt.latencyBackground > usable - opt.latencyModules) {
        const int n = std::max(0, usable - opt.latencyModules);
        capped += " " + std::to_string(opt.latencyBackground) + "->" + std::to_string(n);
        opt.latencyBackground = n;
    }

    std::string self = fs::read_symlink("/proc/self/exe").string();
    if (opt.lib.empty()) opt.lib = korvex::folderOf(self) + "/libKorvexDll.so";
    Bench b;
    b.opt = opt;
    // Per-pid folder beside the program, removed at the end.
    b.workDir = korvex::folderOf(self) + "/bench_engine.work." + std::to_string(::getpid());
    fs::create_directories(b.workDir);

    // The callbacks, the connection limit and the port are all set before the engine starts to
    // listen.
    if (!g_api.load(opt.lib)) return 1;
    b.port = freePort();
    g_api.setConferidorSenhas(&fixedPassword);
    g_api.setReceptorEventos(&emptyEventCallback);
    g_api.setMaxConnections(0);
    g_api.setPort(b.port);
    if (g_api.startKorvexServer() != 0) {
        std::fprintf(stderr, "the engine could not listen on port %d\n", b.port);
        return 1;
    }
    // The listener thread exists only once the engine runs. If it is not found this is 0, and the
    // per-thread figures lack their on-CPU part.
    b.listenerTid = findThread("korvex-modules");

    utsname u{};
    ::uname(&u);
    std::time_t now = std::time(nullptr);
    char date[64];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
    std::printf("bench_engine  %s\n", date);
    std::printf("engine %s (Versao %d), port %d, listener thread %d\n", opt.lib.c_str(),
                g_api.Versao(), b.port, b.listenerTid);
    std::printf(
        "machine: %s %s, %ld CPUs online, load average %s (shared machine: figures are noisy)\n",
        u.sysname, u.release, ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
    if (!opt.cpus.empty())
        std::printf("engine, simulators and references kept on CPU %s\n", opt.cpus.c_str());
    std::printf(
        "open files limit %ld; simulated modules run in a child process on 127.n.0.x source "
        "addresses; password callback; time limit %d s\n",
        files, opt.timeLimit);
    if (!capped.empty())
        std::printf(
            "NOTE: the open files limit could not be raised above %ld (hard limit; raising it "
            "needs CAP_SYS_RESOURCE), so runs were cut to %d modules:%s\n",
            files, usable, capped.c_str());
    std::fflush(stdout);

    // Parts run in order a, b, c, d; d runs once with no other modules, then again with the
    // background modules.
    if (wants('a'))
        for (int n : opt.idleModules) {
            b.idle(n);
            std::fflush(stdout);
        }
    if (wants('b') && opt.stormModules > 0) {
        b.storm(opt.stormModules);
        std::fflush(stdout);
    }
    if (wants('c')) {
        b.throughput();
        std::fflush(stdout);
    }
    if (wants('d')) {
        b.latency(0);
        std::fflush(stdout);
        if (opt.latencyBackground > 0) {
            b.latency(opt.latencyBackground);
            std::fflush(stdout);
        }
    }
    // The engine stops before the working folder is removed.
    g_api.stopKorvexServer();
    std::printf("\nload average at the end %s\n", loadAverage().c_str());
    std::error_code ec;
    fs::remove_all(b.workDir, ec);
    std::fflush(stdout);
    return 0;
}
