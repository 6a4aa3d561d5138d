// The receiver end to end on loopback: the korvex program (a child process) on a fresh folder,
// simulated alarm modules and the monitoring software on a pty (answering ACK at once) in this
// process. Prints:
//   - durable events acknowledged per second from stop-and-wait modules, beside the rate of one
//     flushed write per event on the same disk measured in the same run;
//   - latency from "AM" leaving a module to the first byte of its frame on the pty, quiet and
//     during a flood of wrong logins (four threads, unknown identifiers), beside the quiet one;
//   - CPU and resident memory of the receiver with many idle modules logged in;
//   - start-up after a long outage: time until the receiver serves modules (a module logs in
//     and has an event acknowledged) with many events pending and a large module table, beside
//     the same start with nothing pending;
//   - hostile network: a real module logging in again and again from its own address, with one
//     alarm each time, quiet and under each attack (its password guessed from 1 and from 50
//     other addresses, registered identifiers cycled with wrong passwords, idle connections
//     from 25 addresses): login success, login time and alarm latency beside the quiet run;
//     and the checked guesses per hour against one module that the engine's back-off lets
//     through, from 1 and from 50 addresses at the rate measured.
// Figures only; it never fails on them.
//
//   bench_receiver [--rate-modules 200,1000] [--seconds 5] [--latency-rate 1000]
//                  [--reference-korvex PATH (another build, measured beside this one)]
//                  [--idle-modules N] [--idle-seconds 10] [--only abcdef]
//                  [--startup-pending 100000,1000000] [--startup-modules 30000]
//                  [--startup-dir DIR (the disk the receiver folders go on; default /tmp)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/LoginBackoff.h"
#include "engine/loader/EngineLibrary.h"
#include "tools/modsim/LoginFlood.h"
#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::string kKorvex = std::string(KORVEX_BIN_DIR) + "/korvex";
// The receiver program measured (--reference-korvex switches to another build for a while).
std::string g_korvex = kKorvex;
// This program, started again as the engine with an empty event callback.
std::string g_self;

std::vector<int> parseList(const std::string& s) {
    std::vector<int> r;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) r.push_back(std::atoi(item.c_str()));
    return r;
}

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    auto end = SteadyClock::now() + limit;
    while (!f()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A receiver folder: the module table, the settings pointed at the pty and a port.
struct Folder {
    fs::path path;
    explicit Folder(const std::string& base = "/tmp") {
        std::string tmpl = base + "/korvex-bench-XXXXXX";
        path = ::mkdtemp(tmpl.data());
        fs::create_directories(path / "Database");
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void writeTable(int modules) {
        std::ofstream f(path / "Database/modulos.xml");
        char buf[200];
        for (int i = 1; i <= modules; ++i) {
            std::snprintf(buf, sizeof buf,
                          "<KORVEX>\n    <ID_ZEPT>%04X</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
                          "    <PASSWORD>1234</PASSWORD>\n    <TIMEOUT>0</TIMEOUT>\n</KORVEX>\n",
                          i);
            f << buf;
        }
    }
    void writeSettings(int port, const std::string& pty) {
        std::ofstream f(path / "Configuracao.ini");
        f << "[servidor]\r\nPorta=" << port
          << "\r\nTempHeartBeat=100000\r\nMax_Connections=0\r\n"
             "[serial]\r\nPorta="
          << pty
          << "\r\nProtocolo=1\r\nTaxa=57600\r\nACK=6\r\ntimeouttx=4000\r\n"
             "[arquivolog]\r\nEnabled=false\r\n"
             "[licenca]\r\nTempo_Silencio=10\r\n";
    }
};

class Receiver {
  public:
    explicit Receiver(const fs::path& dir) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open((dir / "stderr.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) ::dup2(fd, 2);
            ::execl(g_korvex.c_str(), g_korvex.c_str(), "--headless", "--dir", dir.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    // This program again, as the engine alone with an empty event callback on `port`.
    explicit Receiver(int enginePort) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string port = std::to_string(enginePort);
            ::execl(g_self.c_str(), g_self.c_str(), "--engine-child", port.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Receiver() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // User + system CPU seconds so far.
    double cpuSeconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        auto p = s.rfind(')');
        std::istringstream is(s.substr(p + 2));
        std::string tok;
        long ut = 0, st = 0;
        for (int i = 3; i <= 15 && is >> tok; ++i) {
            if (i == 14) ut = std::atol(tok.c_str());
            if (i == 15) st = std::atol(tok.c_str());
        }
        return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
    }
    long rssKb() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }

  private:
    pid_t pid_ = -1;
};

// A port nothing listens on now: the kernel's choice for a socket bound to port 0.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The reference: one flushed write per event, as an event store without group commit pays.
double flushedWritesPerSecond(const fs::path& dir, int n) {
    fs::create_directories(dir);
    std::string body(59, 'x');
    auto t0 = SteadyClock::now();
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < n; ++i) {
        std::string tmp = (dir / (std::to_string(i) + ".eve.tmp")).string();
        std::string fin = (dir / (std::to_string(i) + ".eve")).string();
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        (void)!::write(fd, body.data(), body.size());
        ::fdatasync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), fin.c_str());
        ::fsync(dfd);
    }
    ::close(dfd);
    double s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    fs::remove_all(dir);
    return n / s;
}

struct Setup {
    Folder folder;
    korvex::monsim::MonitorSimulator mon;
    int port = freePort();
    std::unique_ptr<Receiver> rx;
    bool ok = false;

    explicit Setup(int modules) {
        if (!mon.CreatePty()) return;
        mon.Start();
        folder.writeTable(modules);
        folder.writeSettings(port, mon.DevicePath());
        rx = std::make_unique<Receiver>(folder.path);
        ok = waitFor([&] { return listening(port); }, 30s);
    }
};

struct Throughput {
    double rate = 0;         // durable events acknowledged per second
    double cpuPerEvent = 0;  // seconds of the receiver's CPU per event
    double cpuShare = 0;     // of one core
};

// Stop-and-wait modules against `rx` (the receiver, or the engine alone) on `port`.
Throughput stopAndWait(Receiver& rx, int port, int modules, double seconds, const char* what) {
    Throughput t;
    korvex::modsim::RunConfig rc;
    rc.port = port;
    rc.modules = modules;
    rc.module.password = 1234;
    rc.eventsPerSecond = 1e7;  // each module sends as soon as its last event was acknowledged
    korvex::modsim::ModSim sim(rc);
    sim.start();
    if (!sim.waitLoggedIn(modules, 60s)) {
        std::printf("throughput %d modules (%s): only %d logged in\n", modules, what,
                    sim.stats().loggedIn);
        return t;
    }
    long long a0 = sim.stats().eventsAcked;
    double c0 = rx.cpuSeconds();
    auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    long long a1 = sim.stats().eventsAcked;
    double el = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double cpu = rx.cpuSeconds() - c0;
    sim.stop();
    t.rate = (a1 - a0) / el;
    t.cpuShare = cpu / el;
    t.cpuPerEvent = a1 > a0 ? cpu / double(a1 - a0) : 0;
    return t;
}

Throughput receiverThroughput(int modules, double seconds) {
    Setup s(modules);
    if (!s.ok) {
        std::printf("throughput %d modules: the receiver did not start\n", modules);
        return {};
    }
    return stopAndWait(*s.rx, s.port, modules, seconds, "receiver");
}

// The engine with an empty event callback: what the module link costs without storing.
Throughput engineThroughput(int modules, double seconds) {
    int port = freePort();
    Receiver engine(port);
    if (!waitFor([&] { return listening(port); }, 30s)) {
        std::printf("throughput %d modules: the engine alone did not start\n", modules);
        return {};
    }
    return stopAndWait(engine, port, modules, seconds, "engine alone");
}

void throughput(int modules, double seconds, double reference, const std::string& referenceKorvex) {
    Throughput empty = engineThroughput(modules, seconds);
    Throughput rx = receiverThroughput(modules, seconds);
    std::printf(
        "throughput: %5d stop-and-wait modules (AES-256), %.0f s: %8.0f durable events "
        "acknowledged/s = %.1f x one flushed write per event (%.0f/s), %.2f x the engine with an "
        "empty event callback (%.0f/s, %.0f us CPU per event); receiver CPU %.0f %% of a core, "
        "%.1f us per durable event\n",
        modules, seconds, rx.rate, reference > 0 ? rx.rate / reference : 0.0, reference,
        empty.rate > 0 ? rx.rate / empty.rate : 0.0, empty.rate, empty.cpuPerEvent * 1e6,
        100.0 * rx.cpuShare, rx.cpuPerEvent * 1e6);
    if (referenceKorvex.empty()) return;
    g_korvex = referenceKorvex;
    Throughput ref = receiverThroughput(modules, seconds);
    g_korvex = kKorvex;
    std::printf(
        "            reference build %s: %8.0f/s, %.1f us CPU per event; this build: x%.2f the "
        "rate, x%.2f the CPU per event\n",
        referenceKorvex.c_str(), ref.rate, ref.cpuPerEvent * 1e6,
        ref.rate > 0 ? rx.rate / ref.rate : 0.0,
        ref.cpuPerEvent > 0 ? rx.cpuPerEvent / ref.cpuPerEvent : 0.0);
}

// The median latency in ms (-1 when nothing was measured). With `quiet` (a median measured
// before in the same run), a flood of wrong logins runs while the events are timed.
double latency(double rate, double seconds, double quiet = -1) {
    const int modules = 100;
    const bool flooded = quiet >= 0;
    // Before the set-up: the monitoring simulator's thread uses them until it ends with it.
    std::mutex mu;
    std::map<std::string, SteadyClock::time_point> sent;
    std::vector<double> lat;
    Setup s(modules);
    if (!s.ok) return -1;
    s.mon.SetOnFrame([&](const korvex::monsim::Frame& f) {
        auto p = f.bytes.find(" 18 E130 ");
        if (p == std::string::npos || p < 4 || f.bytes.size() < p + 15) return;
        std::string key =
            f.bytes.substr(p - 4, 4) + f.bytes.substr(p + 9, 2) + f.bytes.substr(p + 12, 3);
        std::lock_guard lk(mu);
        auto it = sent.find(key);
        if (it == sent.end()) return;
        lat.push_back(std::chrono::duration<double, std::micro>(f.firstByte - it->second).count());
        sent.erase(it);
    });
    korvex::modsim::RunConfig rc;
    rc.port = s.port;
    rc.modules = modules;
    rc.module.password = 1234;
    rc.eventsPerSecond = rate;
    korvex::modsim::ModSim sim(rc);
    sim.onEventSent = [&](int, const std::string& payload) {
        // Account, partition, zone of the payload.
        std::string key = payload.substr(13, 4) + payload.substr(21, 2) + payload.substr(23, 3);
        std::lock_guard lk(mu);
        sent[key] = SteadyClock::now();
    };
    sim.start();
    if (!sim.waitLoggedIn(modules, 60s)) return -1;
    // The modules log in first: the flood's refusals make the address wait before its logins.
    korvex::modsim::LoginFlood flood("127.0.0.1", s.port, {0xF001, 0xF002, 0xF003, 0xF004}, 4);
    long refusedBefore = 0;
    auto began = SteadyClock::now();
    if (flooded) {
        flood.start();
        waitFor([&] { return flood.refusals() >= 100; }, 30s);
        std::lock_guard lk(mu);
        lat.clear();
        refusedBefore = flood.refusals();
        began = SteadyClock::now();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double refusalsPerSecond =
        double(flood.refusals() - refusedBefore) /
        std::chrono::duration<double>(SteadyClock::now() - began).count();
    sim.stop();
    flood.stop();
    std::this_thread::sleep_for(500ms);
    std::lock_guard lk(mu);
    std::sort(lat.begin(), lat.end());
    if (lat.empty()) {
        std::printf("latency: no frame matched\n");
        return -1;
    }
    auto q = [&](double p) {
        return lat[std::min(lat.size() - 1, size_t(p * lat.size()))] / 1000.0;
    };
    std::printf(
        "latency \"AM\" -> first byte of the frame on the pty (MCDI), %.0f events/s from %d "
        "modules, %zu events: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        rate, modules, lat.size(), q(0.50), q(0.99), lat.back() / 1000.0);
    if (flooded)
        std::printf(
            "  during a flood of wrong logins (%.0f refusals/s): p50 %.2fx the quiet run's\n",
            refusalsPerSecond, quiet > 0 ? q(0.50) / quiet : 0.0);
    return q(0.50);
}

// ---- hostile network ------------------------------------------------------------------------

// A socket from `source` connected to 127.0.0.1:port; -1 when it cannot.
int connectFrom(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::vector<std::string> loopbackSources(int first, int n) {
    std::vector<std::string> r;
    for (int i = 0; i < n; ++i) r.push_back("127.0.0." + std::to_string(first + i));
    return r;
}

struct RealModuleRun {
    int tries = 0, logins = 0;
    double loginMs = -1, alarmMs = -1;  // medians
    double echoMs = -1;                 // median round trip to the bare echo process
};

// A process of its own that echoes whatever one connection sends: the round trip to it is the
// floor of the machine's loopback latency at the moment, whatever the receiver does.
class EchoPeer {
  public:
    EchoPeer() {
        const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(lfd, 1) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int c = ::accept(lfd, nullptr, nullptr);
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[64];
            for (;;) {
                const ssize_t r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0 || ::send(c, buf, static_cast<std::size_t>(r), 0) != r) ::_exit(0);
            }
        }
        ::close(lfd);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~EchoPeer() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    // The median round trip of 16 bytes over `seconds`, in ms; -1 without the peer.
    double medianMs(double seconds) {
        if (fd_ < 0) return -1;
        std::vector<double> rtts;
        char buf[16] = {};
        const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
        while (SteadyClock::now() < end) {
            const auto t0 = SteadyClock::now();
            if (::send(fd_, buf, sizeof buf, 0) != sizeof buf) return -1;
            std::size_t got = 0;
            while (got < sizeof buf) {
                const ssize_t r = ::recv(fd_, buf + got, sizeof buf - got, 0);
                if (r <= 0) return -1;
                got += static_cast<std::size_t>(r);
            }
            rtts.push_back(
                std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
            std::this_thread::sleep_for(1ms);
        }
        std::sort(rtts.begin(), rtts.end());
        return rtts.empty() ? -1 : rtts[rtts.size() / 2];
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// Module 0001 from 127.0.0.2, again and again for `seconds`: a new connection, the login, one
// alarm until its frame reaches the pty, the end.
RealModuleRun realModule(Setup& s, double seconds) {
    RealModuleRun r;
    std::vector<double> logins, alarms;
    std::mutex mu;
    SteadyClock::time_point sentAt{};
    bool framed = false;
    s.mon.SetOnFrame([&](const korvex::monsim::Frame& f) {
        if (f.bytes.find(" 0001 18 E130 ") == std::string::npos) return;
        std::lock_guard lk(mu);
        if (framed || sentAt == SteadyClock::time_point{}) return;
        framed = true;
        alarms.push_back(std::chrono::duration<double, std::milli>(f.firstByte - sentAt).count());
    });
    const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    while (SteadyClock::now() < end) {
        ++r.tries;
        korvex::modsim::RunConfig rc;
        rc.port = s.port;
        rc.firstModule = 1;
        rc.module.password = 1234;
        rc.sourceAddresses = {"127.0.0.2"};
        korvex::modsim::ModSim m(rc);
        SteadyClock::time_point loggedAt{};
        m.onMessage = [&](int, const korvex::modsim::EngineMessage& msg) {
            std::lock_guard lk(mu);
            if (msg.head() == "7TME" && loggedAt == SteadyClock::time_point{})
                loggedAt = SteadyClock::now();
        };
        m.onEventSent = [&](int, const std::string&) {
            std::lock_guard lk(mu);
            sentAt = SteadyClock::now();
            framed = false;
        };
        const auto start = SteadyClock::now();
        m.start();
        const bool in = m.waitFor(
            [](const korvex::modsim::RunStats& st) { return st.logins > 0 || st.refusals > 0; },
            10s);
        if (in && m.stats().logins > 0) {
            ++r.logins;
            {
                std::lock_guard lk(mu);
                logins.push_back(
                    std::chrono::duration<double, std::milli>(loggedAt - start).count());
            }
            m.sendEvent(0);
            waitFor(
                [&] {
                    std::lock_guard lk(mu);
                    return framed;
                },
                10s);
        }
        m.stop();
        std::lock_guard lk(mu);
        sentAt = {};
    }
    s.mon.SetOnFrame(nullptr);
    auto median = [](std::vector<double>& v) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    r.loginMs = median(logins);
    r.alarmMs = median(alarms);
    return r;
}

// Checked guesses in an hour against one module from `addresses` addresses at `rate` tries per
// second in all, through the engine's back-off on a simulated clock.
long checkedGuessesPerHour(int addresses, double rate) {
    if (rate <= 0 || addresses <= 0) return 0;
    korvex::engine::LoginBackoff b;
    std::vector<std::string> from;
    for (int i = 0; i < addresses; ++i)
        from.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    const auto t0 = SteadyClock::time_point{} + std::chrono::hours(1);
    const long tries = static_cast<long>(rate * 3600);
    long checked = 0;
    for (long i = 0; i < tries; ++i) {
        const auto now = t0 + std::chrono::microseconds(
                                  static_cast<long long>(static_cast<double>(i) * 1e6 / rate));
        const std::string& a = from[static_cast<std::size_t>(i % addresses)];
        if (b.blocked(a, 1, now)) continue;
        ++checked;
        b.refused(a, 1, now);
    }
    return checked;
}

void hostile(double seconds) {
    korvex::modsim::ModSim::raiseFileLimit(1 << 16);
    Setup s(100);
    if (!s.ok) return;
    EchoPeer echo;
    auto report = [](const char* what, const RealModuleRun& r, const RealModuleRun& quiet,
                     const std::string& attack) {
        auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
        std::printf(
            "  %-44s real module: %d/%d logins (%.0f%%), login p50 %.2f ms (%.2fx quiet), alarm "
            "p50 %.2f ms (%.2fx quiet); bare echo round trip p50 %.3f ms (%.2fx quiet)%s\n",
            what, r.logins, r.tries, r.tries ? 100.0 * r.logins / r.tries : 0.0, r.loginMs,
            ratio(r.loginMs, quiet.loginMs), r.alarmMs, ratio(r.alarmMs, quiet.alarmMs), r.echoMs,
            ratio(r.echoMs, quiet.echoMs), attack.c_str());
    };
    // The real module's run, then the bare echo's for a second under the same conditions.
    auto measure = [&](double secondsOfIt) {
        RealModuleRun r = realModule(s, secondsOfIt);
        r.echoMs = echo.medianMs(1.0);
        return r;
    };
    std::printf(
        "hostile network, %.0f s per case (module 0001 from 127.0.0.2), each beside a quiet run of "
        "%.0f s just before it (the machine is shared: its load drifts):\n",
        seconds, seconds / 2);
    const RealModuleRun first = measure(seconds);
    report("quiet", first, first, "");
    // The quiet reference of the next case.
    auto quietNow = [&] { return measure(seconds / 2); };

    // Only the attackers' share of the two cores: four threads spinning, no network.
    {
        const RealModuleRun quiet = quietNow();
        std::atomic<bool> stop{false};
        std::vector<std::thread> spinners;
        for (int i = 0; i < 4; ++i)
            spinners.emplace_back([&] {
                volatile unsigned long n = 0;
                while (!stop.load(std::memory_order_relaxed)) n = n + 1;
            });
        const RealModuleRun r = measure(seconds);
        stop = true;
        for (auto& t : spinners) t.join();
        report("four threads spinning (CPU only, no attack)", r, quiet, "");
    }

    auto guessing = [&](const char* what, std::vector<int> ids, int addresses, int threads = 4) {
        // The same number of attacking threads in every case but the last: only the addresses
        // differ.
        const RealModuleRun quiet = quietNow();
        korvex::modsim::LoginFlood flood("127.0.0.1", s.port, std::move(ids), threads);
        flood.setSources(loopbackSources(10, addresses));
        flood.start();
        waitFor([&] { return flood.refusals() >= 50; }, 30s);
        const long before = flood.refusals();
        const double cpu0 = s.rx->cpuSeconds();
        const auto t0 = SteadyClock::now();
        const RealModuleRun r = measure(seconds);
        const double elapsed = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const double cpu = s.rx->cpuSeconds() - cpu0;
        const long refused = flood.refusals() - before;
        const double rate = static_cast<double>(refused) / elapsed;
        flood.stop();
        char attack[160];
        std::snprintf(attack, sizeof attack,
                      "; %.0f wrong logins/s, receiver %.0f%% of a core, %.1f us CPU per refusal",
                      rate, 100.0 * cpu / elapsed,
                      refused > 0 ? 1e6 * cpu / static_cast<double>(refused) : 0.0);
        report(what, r, quiet, attack);
        return rate;
    };
    const double rate1 = guessing("password of 0001 guessed from 1 address", {1}, 1);
    const double rate50 = guessing("password of 0001 guessed from 50 addresses", {1}, 50);
    std::vector<int> registered;
    for (int i = 2; i <= 51; ++i) registered.push_back(i);
    guessing("50 registered identifiers cycled, 5 addresses", registered, 5);
    // A refusal unseen is held until the next second: many guessers at once instead of a few
    // fast ones.
    guessing("password of 0001 guessed, 1 address, 512 guessers", {1}, 1, 512);

    {
        const RealModuleRun quiet = quietNow();
        std::vector<int> idle;
        const auto sources = loopbackSources(100, 25);
        for (int i = 0; i < 3000; ++i) {
            const int fd =
                connectFrom(sources[static_cast<std::size_t>(i) % sources.size()], s.port);
            if (fd >= 0) idle.push_back(fd);
        }
        const RealModuleRun r = measure(seconds);
        char attack[96];
        std::snprintf(attack, sizeof attack, "; %zu idle connections", idle.size());
        report("idle connections from 25 addresses", r, quiet, attack);
        for (int fd : idle) ::close(fd);
    }
    std::printf(
        "  checked guesses per hour against one module (back-off on a simulated clock): from 1 "
        "address at %.0f/s: %ld; from 50 addresses at %.0f/s: %ld\n",
        rate1, checkedGuessesPerHour(1, rate1), rate50, checkedGuessesPerHour(50, rate50));
}

void idle(int modules, double seconds) {
    Setup s(modules);
    if (!s.ok) return;
    korvex::modsim::RunConfig rc;
    rc.port = s.port;
    rc.modules = modules;
    rc.module.password = 1234;
    rc.keepAlives = true;
    korvex::modsim::ModSim sim(rc);
    long rssBefore = s.rx->rssKb();
    sim.start();
    if (!sim.waitLoggedIn(modules, 120s)) {
        std::printf("idle: only %d of %d modules logged in\n", sim.stats().loggedIn, modules);
        return;
    }
    std::this_thread::sleep_for(2s);
    double c0 = s.rx->cpuSeconds();
    auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double el = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    double cpu = s.rx->cpuSeconds() - c0;
    long rss = s.rx->rssKb();
    sim.stop();
    std::printf(
        "idle: %d modules logged in (AES-256, keep-alive 60 s), %.0f s: receiver CPU %.2f %% of a "
        "core, resident %.1f MB (%.1f MB before the modules, %.2f KB per module)\n",
        modules, el, 100.0 * cpu / el, rss / 1024.0, rssBefore / 1024.0,
        double(rss - rssBefore) / modules);
}

// Event files as a stopped receiver leaves them: event log lines, numbered from 0.
void writePending(const fs::path& folder, int n) {
    fs::create_directories(folder);
    char line[128];
    for (int i = 0; i < n; ++i) {
        int len =
            std::snprintf(line, sizeof line,
                          "5011 %04X 18%04X113001005 12/12/2026 23:%02d:%02d 12/12 23:%02d\r\n"
                          "\r\n",
                          i % 30000 + 1, i % 30000 + 1, (i / 60) % 60, i % 60, (i / 60) % 60);
        std::string path = (folder / (std::to_string(i) + ".eve")).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, line, static_cast<size_t>(len)) != len) {
            std::perror("pending event file");
            std::exit(1);
        }
        ::close(fd);
    }
}

// Seconds from starting the program until the module port answers, and until a module has
// logged in and had an event acknowledged.
struct StartTimes {
    double listening = -1, serving = -1;
    long rssKb = 0;
};

StartTimes startOver(int pending, int modules, const std::string& base) {
    StartTimes t;
    Folder folder(base);
    korvex::monsim::MonitorSimulator mon;
    if (!mon.CreatePty()) return t;
    mon.SetAnswer(korvex::monsim::MonitorSimulator::kNone);  // the centre is still away
    mon.Start();
    int port = freePort();
    folder.writeTable(modules);
    folder.writeSettings(port, mon.DevicePath());
    writePending(folder.path / "Database/eventos", pending);
    ::sync();

    auto t0 = SteadyClock::now();
    Receiver rx(folder.path);
    if (!waitFor([&] { return listening(port); }, 120s)) return t;
    t.listening = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    korvex::modsim::RunConfig rc;
    rc.port = port;
    rc.modules = 1;
    rc.firstModule = 7;
    rc.module.password = 1234;
    rc.eventsPerSecond = 50;
    korvex::modsim::ModSim sim(rc);
    sim.start();
    if (sim.waitFor([](const korvex::modsim::RunStats& s) { return s.eventsAcked > 0; }, 120s))
        t.serving = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    sim.stop();
    t.rssKb = rx.rssKb();
    return t;
}

void startup(const std::vector<int>& pendingCounts, int modules, const std::string& base) {
    StartTimes ref = startOver(0, modules, base);
    std::printf(
        "start-up, %d modules in the table, nothing pending (reference): port open %.3f s, "
        "serving %.3f s, resident %.1f MB\n",
        modules, ref.listening, ref.serving, ref.rssKb / 1024.0);
    for (int n : pendingCounts) {
        StartTimes t = startOver(n, modules, base);
        std::printf(
            "start-up, %d modules, %d events pending: port open %.3f s, serving %.3f s "
            "(%.2f x the reference, +%.3f s), resident %.1f MB (+%.1f bytes per pending event)\n",
            modules, n, t.listening, t.serving, t.serving / ref.serving, t.serving - ref.serving,
            t.rssKb / 1024.0, 1024.0 * double(t.rssKb - ref.rssKb) / n);
    }
}

}  // namespace

// The engine alone, loaded as the receiver loads it, with an empty event callback and every
// module's password 1234; ends with its parent (SIGTERM).
int engineChild(int port) {
    static korvex::EngineApi api;
    static korvex::EngineLibrary library;
    const std::string lib = std::string(KORVEX_BIN_DIR) + "/" + korvex::EngineLibrary::kFileName;
    if (!library.Load(lib) || !library.BindAll(api)) {
        std::fprintf(stderr, "%s: %s\n", lib.c_str(), library.Error().c_str());
        return 1;
    }
    api.setConferidorSenhas([](std::int32_t) -> std::int32_t { return 1234; });
    api.setReceptorEventos([](const char*, std::int32_t) {});
    api.setMaxConnections(0);
    api.setPort(port);
    if (api.startKorvexServer() != 0) return 1;
    for (;;) ::pause();
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--engine-child")
        return engineChild(std::atoi(argv[2]));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    g_self = fs::read_symlink("/proc/self/exe").string();
    std::string referenceKorvex;
    std::vector<int> rateModules{200, 1000};
    double seconds = 5, latencyRate = 1000, idleSeconds = 10;
    int idleModules = -1;
    std::string only = "abcdef";
    std::vector<int> startupPending{100000, 1000000};
    int startupModules = 30000;
    std::string startupDir = "/tmp";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--rate-modules")
            rateModules = parseList(argv[i + 1]);
        else if (a == "--seconds")
            seconds = std::atof(argv[i + 1]);
        else if (a == "--latency-rate")
            latencyRate = std::atof(argv[i + 1]);
        else if (a == "--idle-modules")
            idleModules = std::atoi(argv[i + 1]);
        else if (a == "--idle-seconds")
            idleSeconds = std::atof(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
        else if (a == "--startup-pending")
            startupPending = parseList(argv[i + 1]);
        else if (a == "--startup-modules")
            startupModules = std::atoi(argv[i + 1]);
        else if (a == "--startup-dir")
            startupDir = argv[i + 1];
        else if (a == "--reference-korvex")
            referenceKorvex = argv[i + 1];
    }
    std::signal(SIGPIPE, SIG_IGN);
    long limit = korvex::modsim::ModSim::raiseFileLimit(1 << 20);
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    // Each module costs a descriptor here and one in the receiver; keep a margin for both.
    long fit = std::min<long>(limit, static_cast<long>(rl.rlim_max)) - 300;
    if (idleModules < 0) idleModules = static_cast<int>(std::min<long>(fit, 30000));
    if (idleModules > fit) {
        std::printf("idle: cut to %ld modules by the open-files limit (%ld)\n", fit, limit);
        idleModules = static_cast<int>(fit);
    }

    auto part = [&](char c) { return only.find(c) != std::string::npos; };
    if (part('a')) {
        double reference = flushedWritesPerSecond("/tmp/korvex-bench-reference", 300);
        for (int m : rateModules) throughput(m, seconds, reference, referenceKorvex);
    }
    double quietLatency = -1;
    if (part('b') || part('e')) quietLatency = latency(latencyRate, seconds);
    if (part('b') && !referenceKorvex.empty()) {
        g_korvex = referenceKorvex;
        std::printf("  reference build %s:\n  ", referenceKorvex.c_str());
        latency(latencyRate, seconds);
        g_korvex = kKorvex;
    }
    if (part('e') && quietLatency >= 0) latency(latencyRate, seconds, quietLatency);
    if (part('c')) idle(idleModules, idleSeconds);
    if (part('d')) startup(startupPending, startupModules, startupDir);
    if (part('f')) hostile(seconds);
    return 0;
}
