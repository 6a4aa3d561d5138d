// Monitoring output throughput and latency on a pty, against the monitoring software simulator
// acknowledging at once. Prints figures and conditions; never fails on a figure.
//
//   bench_monitor [events-per-model] [latency-samples] [folder] [backlog] [new-alarms-per-s]
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/config/Configuracao.h"
#include "receiver/output/EventLogLine.h"
#include "receiver/output/ReceiverFrames.h"
#include "receiver/output/Serial.h"
#include "receiver/output/SimReceiver.h"
#include "tools/monsim/MonitorSimulator.h"

using namespace korvex;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const char* kModels[] = {"CMPLUS", "MCDI", "685", "Sur-Gard", "KORVEX", "MCDI para SAMM"};

std::string record(int i) {
    char b[64];
    std::snprintf(b, sizeof b, "!ZEPT1211%02d%02d1234113001%03d", (i / 60) % 24, i % 60, i % 1000);
    return b;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = Steady::now() + limit;
    while (!cond()) {
        if (Steady::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::size_t pending(SimReceiver& rx) {
    return rx.Buffer().PendingCount();
}

// Waits until nothing is pending, doing for the output what the receiver's one-second duty
// does: a line that could not be opened (or was lost and could not be opened again) is opened
// again once a second. Without that the output rightly waits, without a time-out, for a command
// while its events stay pending. The state is printed when the time is up.
bool drained(SimReceiver& rx, std::chrono::seconds limit, const char* what) {
    auto end = Steady::now() + limit;
    auto nextDuty = Steady::now() + std::chrono::seconds(1);
    int reopened = 0;
    while (pending(rx) != 0) {
        auto now = Steady::now();
        if (now > end) {
            std::printf(
                "  %s: %zu events still pending after %lld s: port state %d, output %s, "
                "status \"%s\", %d re-opens\n",
                what, pending(rx), static_cast<long long>(limit.count()), rx.PortStateValue(),
                rx.Idle() ? "idle" : "busy", rx.StatusText().c_str(), reopened);
            return false;
        }
        if (now >= nextDuty) {
            nextDuty = now + std::chrono::seconds(1);
            if (rx.PortStateValue() == SimReceiver::OpenFailed) {
                rx.OpenPort();
                ++reopened;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (reopened > 0) std::printf("  %s: the line was opened again %d times\n", what, reopened);
    return true;
}

// The bare line: frame out, acknowledgement back, on the same pty, without the buffer, its
// files or the thread, for about `seconds`. What the line can carry with an instant
// acknowledgement.
double bareRoundTrips(const std::string& link, const std::string& frame, double seconds) {
    Serial port;
    if (!port.Open(link, 57600, 2, 0, 4)) return 0;
    auto t0 = Steady::now();
    const auto end =
        t0 + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
    int done = 0;
    for (; Steady::now() < end; ++done) {
        port.PurgeInput();
        unsigned char b = 0;
        if (!port.Write(frame) || !port.ReadByte(b, 2000)) break;
    }
    double rate = done / std::chrono::duration<double>(Steady::now() - t0).count();
    port.Close();
    return rate;
}

// A record whose account carries a sequence number (four hex digits) and whose code tells the
// backlog (1130) from the alarms that arrive during the drain (3130).
std::string numbered(int i, bool fresh) {
    char b[64];
    std::snprintf(b, sizeof b, "!ZEPT12111405%04X%s01005", i & 0xFFFF, fresh ? "3130" : "1130");
    return b;
}

// After a long outage: `backlog` events pending on disk as a restart finds them; the receiver
// starts over them, the line comes back, and new alarms arrive at `freshRate` per second while
// the backlog drains. Frames per second against the bare line measured just before and after,
// and whether everything came out in arrival order (backlog first, then the new alarms).
void drainAfterOutage(monsim::MonitorSimulator& sim, const std::string& link, Configuracao& cfg,
                      int backlog, double freshRate, int baud) {
    cfg.serial.Protocolo = 1;  // MCDI
    cfg.salvar();
    LocalTime now = Clock::system().local();
    fs::remove_all("Database/eventos");
    fs::create_directories("Database/eventos");
    for (int i = 0; i < backlog; ++i) {
        std::string text = buildEventLogLine(numbered(i, false), 0x1234, now) + "\r\n";
        std::ofstream(fs::path("Database/eventos") / (std::to_string(i) + ".eve"), std::ios::binary)
            << text;
    }
    ::sync();
    const std::string frame = frames::buildFrame(buildEventLogLine(numbered(0, false), 0x1234, now),
                                                 SimReceiver::FrameSettingsOf(cfg), now);
    // The reference runs about as long as the drain before and after it, as the load of a
    // shared machine moves.
    const double bareSeconds = baud > 0 ? 2.0 : 1.0;
    sim.SetLineBaud(baud);
    double bareBefore = bareRoundTrips(link, frame, bareSeconds);

    auto t0 = Steady::now();
    auto rx = std::make_unique<SimReceiver>(cfg);
    double startSeconds = std::chrono::duration<double>(Steady::now() - t0).count();
    sim.ClearFrames();
    std::atomic<bool> stop{false};
    std::atomic<int> fresh{0};
    t0 = Steady::now();
    rx->OpenPort();
    std::thread feeder([&] {
        auto next = Steady::now();
        const auto gap = std::chrono::duration_cast<Steady::duration>(
            std::chrono::duration<double>(1.0 / freshRate));
        while (!stop.load()) {
            next += gap;
            std::this_thread::sleep_until(next);
            if (rx->AddEventUncommitted(numbered(fresh.load(), true), 0x1234)) {
                rx->CommitEvents();
                ++fresh;
            }
        }
    });
    // The backlog is through when the first new alarm's frame has come and nothing is pending.
    waitFor([&] { return fresh.load() > 0 && pending(*rx) == 0; }, std::chrono::seconds(600));
    stop = true;
    feeder.join();
    drained(*rx, std::chrono::seconds(60), "drain");
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    // The files of delivered events go in batches behind the delivery.
    auto eveFiles = [] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator("Database/eventos"))
            if (e.path().extension() == ".eve") ++n;
        return n;
    };
    std::size_t filesLeft = eveFiles();
    auto tFiles = Steady::now();
    waitFor([&] { return eveFiles() == 0; }, std::chrono::seconds(120));
    double filesSecs = std::chrono::duration<double>(Steady::now() - tFiles).count();
    rx->ClosePort();
    rx->StopThread();
    rx.reset();
    auto frames = sim.Frames();
    double bareAfter = bareRoundTrips(link, frame, bareSeconds);

    int lastBacklog = -1, lastFresh = -1, backlogFrames = 0, freshFrames = 0;
    bool ordered = true;
    for (const auto& f : frames) {
        auto p = f.bytes.find(" 18 ");
        if (p == std::string::npos || p < 4 || f.bytes.size() < p + 8) continue;
        int n = static_cast<int>(std::strtol(f.bytes.substr(p - 4, 4).c_str(), nullptr, 16));
        bool isFresh = f.bytes[p + 4] == 'R';
        if (isFresh) {
            ordered = ordered && n == (lastFresh + 1) % 65536;
            lastFresh = n;
            ++freshFrames;
        } else {
            ordered = ordered && freshFrames == 0 && n == (lastBacklog + 1) % 65536;
            lastBacklog = n;
            ++backlogFrames;
        }
    }
    double rate = frames.size() / secs;
    double bare = (bareBefore + bareAfter) / 2;
    sim.SetLineBaud(0);
    std::string line = baud > 0 ? std::to_string(baud) + " baud, played by the simulator"
                                : std::string("the pty without a baud limit");
    std::printf(
        "\nDelivery after an outage: %d events pending on disk, MCDI (%zu bytes), %.0f new "
        "alarms/s arriving during the drain; line: %s\n",
        backlog, frame.size(), freshRate, line.c_str());
    std::printf("  receiver started over the backlog in %.3f s (folder listed)\n", startSeconds);
    std::printf(
        "  drained %d backlog + %d new frames in %.2f s: %.1f frames/s = %.3f of the bare line "
        "(%.1f/s before, %.1f/s after: write + read ACK on the same line)\n",
        backlogFrames, freshFrames, secs, rate, rate / bare, bareBefore, bareAfter);
    std::printf(
        "  event files of delivered events still there when the last frame was acknowledged: "
        "%zu (gone %.2f s later)\n",
        filesLeft, filesSecs);
    std::printf("  order: %s\n", ordered && backlogFrames == backlog
                                     ? "the backlog in number order, then the new alarms in order"
                                     : "NOT IN ORDER or incomplete");
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string fsType(const std::string& path) {
    struct statfs s {};
    if (statfs(path.c_str(), &s) != 0) return "?";
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0x01021994:
            return "tmpfs";
        case 0xEF53:
            return "ext4";
        case 0x794c7630:
            return "overlayfs";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        default: {
            char b[32];
            std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(s.f_type));
            return b;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Each line as it is printed: a run that stops short still shows how far it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int perModel = argc > 1 ? std::atoi(argv[1]) : 1000;
    int samples = argc > 2 ? std::atoi(argv[2]) : 500;
    fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    int backlog = argc > 4 ? std::atoi(argv[4]) : 20000;
    double freshRate = argc > 5 ? std::atof(argv[5]) : 100;
    fs::path dir = base / ("korvex-bench-monitor-" + std::to_string(getpid()));
    fs::create_directories(dir / "Database");
    fs::current_path(dir);

    monsim::MonitorSimulator sim;
    std::string link = (dir / "ttyMON").string();
    if (!sim.CreatePty(link)) {
        std::fprintf(stderr, "cannot create a pty\n");
        return 1;
    }
    sim.SetAnswer(monsim::MonitorSimulator::kAck);
    sim.Start();

    Configuracao cfg;
    cfg.serial.Porta = link;
    cfg.serial.Taxa = 57600;
    cfg.serial.timeouttx = 4000;
    cfg.servidor.ACK = 6;
    cfg.arquivolog.Enabled = false;

    std::printf("Monitoring output on a pty (no baud limit), simulator acknowledging at once\n");
    std::printf("folder %s (%s), event files written with data sync, %d events per model\n",
                dir.c_str(), fsType(dir.string()).c_str(), perModel);
    std::printf("line limit = baud / (10 bits x frame bytes)\n\n");
    std::printf("%-16s %6s %12s %12s %12s %10s %10s %8s\n", "model", "bytes", "frames/s",
                "57600 lim", "9600 lim", "x57600", "x9600", "x bare");

    LocalTime now = Clock::system().local();
    // Reference in the same process: the bare line round trip (frame out, ACK back) on the
    // same pty, without the buffer, its files or the thread.
    double rawRate = 0;
    {
        Serial port;
        if (port.Open(link, 57600, 2, 0, 4)) {
            std::string frame = "14:05  12/11  01 1234 18 E130 01 005\r";
            auto t0 = Steady::now();
            int done = 0;
            for (; done < perModel; ++done) {
                port.PurgeInput();
                unsigned char b = 0;
                if (!port.Write(frame) || !port.ReadByte(b, 2000)) break;
            }
            rawRate = done / std::chrono::duration<double>(Steady::now() - t0).count();
            port.Close();
        }
    }
    sim.ClearFrames();
    std::printf("%-16s %6d %12.0f   (bare round trip: write + read ACK, same pty)\n", "reference",
                37, rawRate);
    double mcdiPtyRate = 0;
    for (int p = 0; p <= 5; ++p) {
        cfg.serial.Protocolo = p;
        cfg.salvar();
        std::size_t frameBytes = frames::buildFrame(buildEventLogLine(record(0), 0x1234, now),
                                                    SimReceiver::FrameSettingsOf(cfg), now)
                                     .size();
        SimReceiver rx(cfg);
        for (int i = 0; i < perModel; ++i) rx.AddEvent(record(i), 0x1234);
        std::size_t before = sim.FrameCount();
        auto t0 = Steady::now();
        rx.OpenPort();
        bool ok = drained(rx, std::chrono::seconds(300), kModels[p]);
        double secs = std::chrono::duration<double>(Steady::now() - t0).count();
        std::size_t got = sim.FrameCount() - before;
        double rate = got / secs;
        if (p == 1) mcdiPtyRate = rate;
        double lim57 = 57600.0 / (10.0 * frameBytes), lim96 = 9600.0 / (10.0 * frameBytes);
        std::printf("%-16s %6zu %12.0f %12.1f %12.1f %10.1f %10.1f %8.2f%s\n", kModels[p],
                    frameBytes, rate, lim57, lim96, rate / lim57, rate / lim96,
                    rawRate > 0 ? rate / rawRate : 0.0, ok ? "" : "  (incomplete)");
        rx.ClosePort();
        rx.StopThread();
    }

    // The same MCDI delivery to monitoring software connected over TCP on loopback.
    {
        int tcpPort = 0;
        for (int tries = 0; tries < 50 && tcpPort == 0; ++tries) {
            int candidate = 20000 + static_cast<int>((getpid() * 7 + tries * 131) % 12000);
            cfg.serial.Porta = "tcp:127.0.0.1:" + std::to_string(candidate);
            cfg.serial.Protocolo = 1;
            cfg.salvar();
            SimReceiver rx(cfg);
            for (int i = 0; i < perModel; ++i) rx.AddEvent(record(i), 0x1234);
            rx.OpenPort();
            waitFor([&] { return rx.PortStateValue() != SimReceiver::Closed; },
                    std::chrono::seconds(10));
            if (rx.PortStateValue() != SimReceiver::Ready) continue;
            tcpPort = candidate;
            monsim::MonitorSimulator tcpSim;
            tcpSim.SetAnswer(monsim::MonitorSimulator::kAck);
            auto t0 = Steady::now();
            tcpSim.ConnectTcp("127.0.0.1", tcpPort);
            tcpSim.Start();
            bool ok = drained(rx, std::chrono::seconds(300), "MCDI over TCP");
            double secs = std::chrono::duration<double>(Steady::now() - t0).count();
            double rate = tcpSim.FrameCount() / secs;
            std::printf("%-16s %6d %12.0f   x MCDI on the pty %.2f, x bare %.2f%s\n",
                        "MCDI over TCP", 37, rate, mcdiPtyRate > 0 ? rate / mcdiPtyRate : 0.0,
                        rawRate > 0 ? rate / rawRate : 0.0, ok ? "" : "  (incomplete)");
            rx.ClosePort();
            rx.StopThread();
            tcpSim.Stop();
        }
        cfg.serial.Porta = link;
    }

    // Latency: AddEvent to the first byte of its frame, one event at a time (thread idle).
    cfg.serial.Protocolo = 1;
    cfg.salvar();
    // One monitoring output on the folder at a time: this one is gone before the next part.
    {
        SimReceiver rx(cfg);
        rx.OpenPort();
        waitFor([&] { return rx.PortStateValue() == SimReceiver::Ready; },
                std::chrono::seconds(10));
        std::vector<double> total, addOnly;
        for (int i = 0; i < samples; ++i) {
            waitFor([&] { return rx.Idle() && pending(rx) == 0; }, std::chrono::seconds(10));
            std::size_t n = sim.FrameCount();
            auto t0 = Steady::now();
            rx.AddEvent(record(i), 0x1234);
            auto t1 = Steady::now();
            if (!sim.WaitForFrames(n + 1, std::chrono::seconds(10))) break;
            auto first = sim.Frames()[n].firstByte;
            total.push_back(std::chrono::duration<double, std::micro>(first - t0).count());
            addOnly.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        std::printf("\nAddEvent -> first frame byte on the pty (MCDI, %zu samples):\n",
                    total.size());
        std::printf("  p50 %.0f us, p99 %.0f us\n", percentile(total, 0.5),
                    percentile(total, 0.99));
        std::printf(
            "  of which AddEvent itself (event file with data sync): p50 %.0f us, p99 %.0f us\n",
            percentile(addOnly, 0.5), percentile(addOnly, 0.99));
        std::vector<double> after;
        for (std::size_t i = 0; i < total.size(); ++i) after.push_back(total[i] - addOnly[i]);
        std::printf("  wake-up and write after AddEvent returned: p50 %.0f us, p99 %.0f us\n",
                    percentile(after, 0.5), percentile(after, 0.99));
        std::printf(
            "  one MCDI frame (37 bytes) on the line takes %.0f us at 57600 and %.0f us at 9600\n",
            37 * 10 * 1e6 / 57600, 37 * 10 * 1e6 / 9600);

        rx.ClosePort();
        rx.StopThread();
    }

    drainAfterOutage(sim, link, cfg, std::max(backlog / 10, 1), freshRate / 10, 57600);
    drainAfterOutage(sim, link, cfg, backlog, freshRate, 0);
    sim.Stop();
    fs::current_path(base);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
