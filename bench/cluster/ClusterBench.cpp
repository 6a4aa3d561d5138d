// bench_cluster: the receiver with the cluster's event stream against the same receiver with
// its files only, in the same run; and the latency from "AM" to the frame on korvex-saida's
// line. Three NATS servers on loopback in a cluster, the stream with three replicas.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/modsim/ModSim.h"
#include "tools/monsim/MonitorSimulator.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Folder of the built programs, fixed when this file is compiled. The receiver runs as kBin +
// "/korvex" and the output process as kBin + "/korvex-saida", both by full path, because execv
// does not search PATH.
const std::string kBin = KORVEX_BIN_DIR;

// Calls f until it returns true (result true) or the limit has passed (result false), sleeping 5
// ms between calls. f runs at least once even with a zero limit, so a condition already met
// returns true at once.
bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (!f()) {
        if (SteadyClock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Gets a free loopback port by binding to port 0 and reading back the port the kernel chose. It
// then closes the socket so a server can bind that port. Returns 0 when bind or getsockname fails.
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

// Readiness probe: true when a TCP connect to that loopback port succeeds, so something is
// listening there. The connection is closed at once.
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

// Returns the whole file as a string. A file that cannot be opened gives an empty string, which
// the log searches below read as "not yet".
std::string readAll(const fs::path& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A child process, its standard error appended to a file; ended with SIGTERM.
class Child {
  public:
    // In the forked side, fd 2 is pointed at the log file in append mode, then argv[0] is run; it
    // must be a path. If execv returns, the child exits with 127. When fork fails, pid_ stays -1
    // and the destructor does nothing.
    Child(std::vector<std::string> argv, const fs::path& err) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) ::dup2(fd, 2);
            std::vector<char*> a;
            // argv is a copy owned by this constructor, so the non-const pointers from data() stay
            // valid up to execv.
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
    }
    // Sends SIGTERM, then calls waitpid, which blocks until the process has exited and is reaped.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }
    // Returns user plus system CPU seconds of the process so far, from /proc/<pid>/stat, or 0 when
    // the file cannot be read. The text after the last ')' and its space starts at field 3, so
    // with i counting from 3, token 12 is utime (field 14) and token 13 is stime (field 15), both
    // in clock ticks. Example: 250 + 50 ticks at 100 ticks per second give 3.0 s.
    double cpuSeconds() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        // Uses the last ')' because the command name in parentheses may itself contain spaces or
        // ')'.
        auto p = s.rfind(')');
        if (p == std::string::npos) return 0;
        std::istringstream is(s.substr(p + 2));
        std::string tok;
        long ut = 0, st = 0;
        for (int i = 3; i <= 15 && is >> tok; ++i) {
            if (i == 14) ut = std::atol(tok.c_str());
            if (i == 15) st = std::atol(tok.c_str());
        }
        return double(ut + st) / double(::sysconf(_SC_CLK_TCK));
    }

  private:
    // Holds -1 until fork has run; after a successful fork the parent holds the child's pid here.
    pid_t pid_ = -1;
};

// A fresh folder under /tmp made by mkdtemp, which replaces XXXXXX with a unique suffix. The
// destructor removes it with everything inside, and the error_code keeps a failed removal from
// throwing.
struct TempFolder {
    fs::path path;
    TempFolder() {
        std::string tmpl = "/tmp/korvex-cluster-bench-XXXXXX";
        path = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Returns the first of three fixed paths that is executable, or an empty string when none is; main
// reports that and stops.
std::string natsBinary() {
    for (const char* p :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Three NATS servers with JetStream in one cluster, on loopback.
struct NatsCluster {
    // Owned servers. Destroying the cluster destroys each Child, which stops and reaps its server.
    std::vector<std::unique_ptr<Child>> servers;
    // Client URLs of all three servers, comma separated. They are passed to the receiver's
    // [cluster] Servidores and to the output process's --servidores.
    std::string urls;
    // True once every client port accepts connections within 30 s.
    bool ok = false;
    NatsCluster(const std::string& bin, const fs::path& dir) {
        std::vector<int> client, route;
        for (int i = 0; i < 3; ++i) {
            client.push_back(freePort());
            route.push_back(freePort());
        }
        for (int i = 0; i < 3; ++i) {
            std::string routes;
            for (int j = 0; j < 3; ++j)
                if (j != i)
                    routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                              std::to_string(route[j]);
            const fs::path store = dir / ("n" + std::to_string(i));
            fs::create_directories(store);
            servers.push_back(std::make_unique<Child>(
                std::vector<std::string>{
                    bin, "-js", "-a", "127.0.0.1", "-p", std::to_string(client[i]), "-sd",
                    store.string(), "-n", "n" + std::to_string(i), "--cluster_name", "bench",
                    "--cluster", "nats://127.0.0.1:" + std::to_string(route[i]), "--routes",
                    routes},
                dir / ("nats" + std::to_string(i) + ".log")));
            // Same pattern for the client URLs: the comma is added only from the second entry on.
            urls += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(client[i]);
        }
        ok = waitFor(
            [&] {
                for (int p : client)
                    if (!listening(p)) return false;
                return true;
            },
            30s);
    }
};

// A receiver folder: a module table, the settings towards a pty, [cluster] when given.
struct ReceiverFolder {
    // Owns the receiver's whole folder, which is removed when the Receiver goes.
    TempFolder dir;
    // Picked when the folder object is built. It is written as [servidor] Porta and is the port
    // the simulated modules dial.
    int port = freePort();
    // Writes Database/modulos.xml with one record per module: IDs 1..modules as four upper-case
    // hex digits (module 26 is 001A, module 200 is 00C8), all with password 1234, as stopAndWait
    // and main give the simulator. Then writes Configuracao.ini with CRLF line ends. The [cluster]
    // section is the only difference between the files-only receiver (empty clusterUrls) and the
    // stream receiver. Replicas=3 matches the three servers.
    void write(int modules, const std::string& pty, const std::string& clusterUrls,
               const std::string& name) {
        fs::create_directories(dir.path / "Database");
        std::ofstream t(dir.path / "Database/modulos.xml");
        // 200 bytes hold one record: its fixed text plus four hex digits is well under that.
        char buf[200];
        for (int i = 1; i <= modules; ++i) {
            std::snprintf(buf, sizeof buf,
                          "<KORVEX>\n    <ID_ZEPT>%04X</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
                          "    <PASSWORD>1234</PASSWORD>\n    <TIMEOUT>0</TIMEOUT>\n</KORVEX>\n",
                          i);
            t << buf;
        }
        std::ofstream f(dir.path / "Configuracao.ini");
        f << "[servidor]\r\nPorta=" << port
          << "\r\nTempHeartBeat=100000\r\nMax_Connections=0\r\n"
             "[serial]\r\nPorta="
          << pty
          << "\r\nProtocolo=1\r\nTaxa=57600\r\nACK=6\r\ntimeouttx=4000\r\n"
             "[arquivolog]\r\nEnabled=false\r\n"
             "[licenca]\r\nTempo_Silencio=10\r\n";
        if (!clusterUrls.empty())
            f << "[cluster]\r\nEnabled=true\r\nServidores=" << clusterUrls << "\r\nNome=" << name
              << "\r\nReplicas=3\r\n";
    }
};

// The receiver on a folder, its own line on a pty that answers at once.
struct Receiver {
    // Members are destroyed in reverse order: proc first (the receiver gets SIGTERM), then the pty
    // simulator, then the folder. So the folder outlives the process that uses it.
    ReceiverFolder folder;
    korvex::monsim::MonitorSimulator mon;
    std::unique_ptr<Child> proc;
    bool ok = false;
    // ok stays false when the pty cannot be made. The pty's device path is written into [serial]
    // Porta, so the simulator starts before the settings are written and the receiver launched.
    // The receiver counts as up once its module port accepts (within 30 s); with a cluster, that
    // phrase must also appear in stderr.log within 90 s.
    Receiver(int modules, const std::string& clusterUrls, const std::string& name) {
        if (!mon.CreatePty()) return;
        mon.Start();
        folder.write(modules, mon.DevicePath(), clusterUrls, name);
        proc = std::make_unique<Child>(std::vector<std::string>{kBin + "/korvex", "--headless",
                                                                "--dir", folder.dir.path.string()},
                                       folder.dir.path / "stderr.log");
        ok = waitFor([&] { return listening(folder.port); }, 30s);
        if (ok && !clusterUrls.empty())
            ok = waitFor(
                [&] {
                    return readAll(folder.dir.path / "stderr.log")
                               .find("ligado ao fluxo de eventos") != std::string::npos;
                },
                90s);
    }
    // The receiver's stderr so far, printed when the cluster receiver fails to start.
    std::string log() const { return readAll(folder.dir.path / "stderr.log"); }
};

// Result of one throughput run; both fields stay 0 when the modules did not all log in.
struct Throughput {
    double rate = 0;
    double cpuPerEvent = 0;
};

// Only pass a receiver whose ok is true, since this reads rx.proc. The window starts after every
// module has logged in, so logins are not counted, and both figures are changes over that window.
// Example: 60000 acknowledgements in 5.0 s give 12000/s, and 3.0 s of receiver CPU over them gives
// 50 us per event.
Throughput stopAndWait(Receiver& rx, int modules, double seconds) {
    Throughput t;
    korvex::modsim::RunConfig rc;
    rc.port = rx.folder.port;
    rc.modules = modules;
    rc.module.password = 1234;
    rc.eventsPerSecond = 1e7;  // each module sends as soon as its last event was acknowledged
    korvex::modsim::ModSim sim(rc);
    sim.start();
    // Gives up after 60 s and returns zeros, which main prints as a zero rate.
    if (!sim.waitLoggedIn(modules, 60s)) return t;
    const long long a0 = sim.stats().eventsAcked;
    const double c0 = rx.proc->cpuSeconds();
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long a1 = sim.stats().eventsAcked;
    const double el = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    const double cpu = rx.proc->cpuSeconds() - c0;
    sim.stop();
    t.rate = double(a1 - a0) / el;
    // Gives 0 instead of dividing by zero when nothing was acknowledged.
    t.cpuPerEvent = a1 > a0 ? cpu / double(a1 - a0) : 0;
    return t;
}

// Account, partition and zone of a frame's event, as the payload sent has them.
std::string keyOfFrame(const std::string& bytes) {
    // The frame text must hold the marker with at least four bytes before it and six after. The
    // key is the 4 bytes before the marker, the 2 right after its 9 bytes, and the 3 that start
    // one byte further on. Example: a marker at 10 gives bytes 6–9, 19–20 and 22–24, 9 characters
    // in all. Anything else gives an empty key.
    auto p = bytes.find(" 18 E130 ");
    if (p == std::string::npos || p < 4 || bytes.size() < p + 15) return {};
    return bytes.substr(p - 4, 4) + bytes.substr(p + 9, 2) + bytes.substr(p + 12, 3);
}

// Shared by three threads under mu: the simulator's send callback fills sent, and the pty
// callbacks of the receiver and the output process read it.
struct Latencies {
    std::mutex mu;
    // Send time by 9-character key. A later event with the same key overwrites the time, so a
    // frame is measured from the latest send of its key.
    std::map<std::string, SteadyClock::time_point> sent;
    std::vector<double> own, saida;  // microseconds
    // Frames whose key is empty, or was never sent, are dropped. Each matching frame adds one
    // sample, so one event can give a sample on each line.
    void frame(const korvex::monsim::Frame& f, bool fromSaida) {
        const std::string key = keyOfFrame(f.bytes);
        std::lock_guard lk(mu);
        auto it = sent.find(key);
        if (key.empty() || it == sent.end()) return;
        const double us =
            std::chrono::duration<double, std::micro>(f.firstByte - it->second).count();
        (fromSaida ? saida : own).push_back(us);
    }
};

// v is taken by value, so sorting leaves the caller's vector as it was. Values come in
// microseconds and print in milliseconds.
void printQuantiles(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %s: no frame matched\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    // Index is floor(p × size), capped at the last element. With 200 values, p50 reads index 100
    // and p99 reads index 198; with one value both read index 0.
    auto q = [&](double p) {
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))] / 1000.0;
    };
    std::printf("  %s: %zu events, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, v.size(),
                q(0.50), q(0.99), v.back() / 1000.0);
}

// korvex-saida on a folder of its own, its line a pty that answers at once.
struct Saida {
    // Destroyed in reverse order: the process, then the pty simulator, then its folder.
    TempFolder dir;
    korvex::monsim::MonitorSimulator mon;
    std::unique_ptr<Child> proc;
    bool ok = false;
    // An empty onFrame leaves the simulator's handler unset, since the drain run only counts
    // frames; a given one is installed before the simulator starts. The settings carry only the
    // pty line; the server URLs go on the command line. ok means "ligado ao fluxo" appeared in
    // stderr.log within 60 s.
    Saida(const std::string& urls,
          const std::function<void(const korvex::monsim::Frame&)>& onFrame) {
        if (!mon.CreatePty()) return;
        if (onFrame) mon.SetOnFrame(onFrame);
        mon.Start();
        {
            // The enclosing block closes this stream, so the file is flushed and complete before
            // the process that reads it starts.
            std::ofstream f(dir.path / "Configuracao.ini");
            f << "[servidor]\r\nTempHeartBeat=100000\r\nHeartBeat=0\r\nACK=6\r\n[serial]\r\nPorta="
              << mon.DevicePath() << "\r\nProtocolo=1\r\nTaxa=57600\r\ntimeouttx=4000\r\n";
        }
        proc = std::make_unique<Child>(
            std::vector<std::string>{kBin + "/korvex-saida", "--dir", dir.path.string(),
                                     "--servidores", urls},
            dir.path / "stderr.log");
        ok = waitFor(
            [&] {
                return readAll(dir.path / "stderr.log").find("ligado ao fluxo") !=
                       std::string::npos;
            },
            60s);
    }
};

}  // namespace

// Defaults: 200 modules, 5 s per throughput run, and 1000 events/s for 10 s in the latency run.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    int modules = 200;
    double seconds = 5;
    double rate = 1000;
    double latencySeconds = 10;
    CLI::App app(
        "bench_cluster: the receiver with the cluster's event stream (three NATS "
        "servers on loopback, three replicas) beside the same receiver with its files "
        "only; the latency from \"AM\" to the frame on korvex-saida's line.");
    app.add_option("--modules", modules, "stop-and-wait modules of the throughput runs")
        ->capture_default_str();
    app.add_option("--seconds", seconds, "length of each throughput run")->capture_default_str();
    app.add_option("--rate", rate, "events per second of the latency run")->capture_default_str();
    app.add_option("--latency-seconds", latencySeconds, "length of the latency run")
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    const std::string nats = natsBinary();
    if (nats.empty()) {
        std::printf("nats-server is not installed (scripts/deps.sh installs it)\n");
        return 1;
    }
    // Leaves room for the simulated modules' connections in this process.
    korvex::modsim::ModSim::raiseFileLimit(65536);
    TempFolder natsDir;
    NatsCluster cluster(nats, natsDir.path);
    // Nothing is measured without the first cluster; the program exits with 1.
    if (!cluster.ok) {
        std::printf("the NATS servers did not start\n");
        return 1;
    }

    // Throughput: files only, then the cluster, then files only again (the disk's mood moves).
    Throughput files1, files2, withStream;
    {
        // A files-only receiver that fails to start leaves its run at zero, which lowers the
        // files-only mean. A failing cluster receiver ends the program.
        Receiver rx(modules, "", "");
        if (rx.ok) files1 = stopAndWait(rx, modules, seconds);
    }
    {
        Receiver rx(modules, cluster.urls, "bench");
        if (!rx.ok) {
            std::printf("the cluster receiver did not start:\n%s\n", rx.log().c_str());
            return 1;
        }
        withStream = stopAndWait(rx, modules, seconds);
    }
    {
        Receiver rx(modules, "", "");
        if (rx.ok) files2 = stopAndWait(rx, modules, seconds);
    }
    // Mean of the two files-only runs. The ratio prints 0 when that mean is 0.
    const double files = (files1.rate + files2.rate) / 2;
    std::printf(
        "throughput, %d stop-and-wait modules (AES-256), %.0f s each:\n"
        "  files only:             %8.0f and %8.0f durable events acknowledged/s (%.1f, %.1f us "
        "CPU per event)\n"
        "  files + stream (R=3):   %8.0f/s = %.2f x files only (%.1f us CPU per event in the "
        "receiver)\n",
        modules, seconds, files1.rate, files2.rate, files1.cpuPerEvent * 1e6,
        files2.cpuPerEvent * 1e6, withStream.rate, files > 0 ? withStream.rate / files : 0.0,
        withStream.cpuPerEvent * 1e6);

    // korvex-saida's own pace: the events of the run with the stream wait in it; one output
    // takes them, one at a time, as fast as a monitoring program that answers at once lets it.
    {
        // No handler is given; only FrameCount is used. It joins the first cluster's stream, where
        // the events of the stream run are still waiting, so for `seconds` it drains a backlog and
        // the figure is its own delivery pace.
        Saida saida(cluster.urls, {});
        if (saida.ok) {
            const std::size_t f0 = saida.mon.FrameCount();
            const auto t0 = SteadyClock::now();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const double el = std::chrono::duration<double>(SteadyClock::now() - t0).count();
            std::printf(
                "  korvex-saida draining that stream: %8.0f frames acknowledged/s on its "
                "line (one output delivering, up to 64 messages in hand)\n",
                double(saida.mon.FrameCount() - f0) / el);
        }
    }

    // Latency: NATS servers of their own, so that korvex-saida does not first deliver the
    // throughput run's events, which wait in that stream.
    TempFolder natsDir2;
    // A second cluster that fails to start ends the program with 1 and no message.
    NatsCluster cluster2(nats, natsDir2.path);
    if (!cluster2.ok) return 1;
    // Fixed at 100 modules, whatever --modules says.
    const int latencyModules = 100;
    Latencies lat;
    Receiver rx(latencyModules, cluster2.urls, "bench");
    if (!rx.ok) {
        std::printf("the cluster receiver did not start:\n%s\n", rx.log().c_str());
        return 1;
    }
    // Installed after the receiver is running; frames on its own pty go into own.
    rx.mon.SetOnFrame([&](const korvex::monsim::Frame& f) { lat.frame(f, false); });
    Saida saida(cluster2.urls, [&](const korvex::monsim::Frame& f) { lat.frame(f, true); });
    if (!saida.ok) return 1;
    korvex::modsim::RunConfig rc;
    rc.port = rx.folder.port;
    rc.modules = latencyModules;
    rc.module.password = 1234;
    rc.eventsPerSecond = rate;
    korvex::modsim::ModSim sim(rc);
    // Builds the same 9-character key from fixed payload offsets: 4 characters at 13, 2 at 21, 3
    // at 23. This must match the text keyOfFrame cuts from the frame; where the two differ, no
    // sample is kept.
    sim.onEventSent = [&](int, const std::string& payload) {
        std::string key = payload.substr(13, 4) + payload.substr(21, 2) + payload.substr(23, 3);
        std::lock_guard lk(lat.mu);
        lat.sent[key] = SteadyClock::now();
    };
    sim.start();
    // Exits with 1 when the modules do not all log in within 60 s.
    if (!sim.waitLoggedIn(latencyModules, 60s)) return 1;
    std::this_thread::sleep_for(std::chrono::duration<double>(latencySeconds));
    sim.stop();
    // Lets the output process catch up: waits until it has at least as many samples as the
    // receiver's own line, for at most 30 s. The result is not checked, so the figures cover
    // whatever arrived.
    waitFor(
        [&] {
            std::lock_guard lk(lat.mu);
            return lat.saida.size() >= lat.own.size();
        },
        30s);
    std::printf(
        "latency \"AM\" -> first byte of the frame (MCDI, ACK at once), %.0f events/s from "
        "%d modules, %.0f s:\n",
        rate, latencyModules, latencySeconds);
    // Held through the printing, since pty callbacks may still be adding samples.
    std::lock_guard lk(lat.mu);
    printQuantiles("receiver's own line (its files)", lat.own);
    printQuantiles("korvex-saida's line (the stream, R=3)", lat.saida);
    return 0;
}
