// Event buffer figures: loading a folder of pending event files, Add throughput with and
// without flushing to the disk, beside the raw rate of writing and renaming small files on
// the same disk. Prints figures and conditions; never fails on a figure.
//
// Usage: bench_event_buffer [--dir <folder on the disk to measure>] [--files N] [--adds N]
//                           [--sync-adds N] [--threads N]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EventBuffer.h"

using namespace korvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kLine = "5011 00A1 1800A1113001003 16/03/2024 07:04:09 15/03 08:05\r\n";

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The reference: what writing one small file under a temporary name and renaming it costs,
// with and without flushing the data and the folder entry.
double rawWriteRename(const std::string& folder, int count, bool flush) {
    fs::create_directories(folder);
    std::string bytes = kLine + "\r\n";
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::string path = folder + "/" + std::to_string(i) + ".eve";
        std::string tmp = path + ".tmp";
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 ||
            ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::perror("raw write");
            std::exit(1);
        }
        if (flush) ::fdatasync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), path.c_str());
        if (flush) {
            int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    double s = since(t0);
    fs::remove_all(folder);
    return count / s;
}

// Events per second of Add from `threads` threads together.
double addRate(const std::string& name, int count, int threads, Durability d) {
    fs::remove_all(EventBuffer::FolderOf(name));
    EventBuffer buffer(name, d);
    auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = t; i < count; i += threads) buffer.Add(kLine);
        });
    for (auto& w : workers) w.join();
    double s = since(t0);
    if (buffer.FailedWrites() != 0)
        std::printf("  (%llu writes failed)\n",
                    static_cast<unsigned long long>(buffer.FailedWrites()));
    fs::remove_all(EventBuffer::FolderOf(name));
    return count / s;
}

int intArg(int argc, char** argv, const char* name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

std::string strArg(int argc, char** argv, const char* name, const std::string& def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = intArg(argc, argv, "--files", 100000);
    const int adds = intArg(argc, argv, "--adds", 20000);
    const int syncAdds = intArg(argc, argv, "--sync-adds", 2000);
    const int threads = intArg(argc, argv, "--threads", 4);
    std::string base = strArg(argc, argv, "--dir", "");
    bool own = base.empty();
    if (own) {
        char tmpl[] = "/tmp/korvex-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            std::perror("mkdtemp");
            return 1;
        }
        base = tmpl;
    }
    fs::create_directories(base);
    fs::current_path(base);

    struct statfs sf {};
    ::statfs(".", &sf);
    std::printf("Event buffer benchmark in %s (filesystem type 0x%lx), %u hardware threads\n",
                base.c_str(), static_cast<unsigned long>(sf.f_type),
                std::thread::hardware_concurrency());
    std::printf("Event log line of %zu bytes; each file holds it and CR LF.\n\n", kLine.size());

    // Add against the raw rate of the same work on the same disk.
    double rawFast = rawWriteRename("raw", adds, false);
    double addFast = addRate("fast", adds, 1, Durability::None);
    std::printf("No flush (survives a crash of the process, not a power loss), %d events:\n", adds);
    std::printf("  raw write+rename     %10.0f files/s  %8.1f us each\n", rawFast, 1e6 / rawFast);
    std::printf("  EventBuffer::Add     %10.0f events/s %8.1f us each  (%.2f of raw)\n", addFast,
                1e6 / addFast, addFast / rawFast);

    double rawSync = rawWriteRename("rawsync", syncAdds, true);
    double addSync = addRate("sync", syncAdds, 1, Durability::DataSync);
    double addSyncMt = addRate("syncmt", syncAdds, threads, Durability::DataSync);
    std::printf(
        "\nData and folder flushed before Add returns (the default; survives a power loss), "
        "%d events:\n",
        syncAdds);
    std::printf("  raw write+fdatasync+rename+fsync(folder) %10.0f files/s  %8.1f us each\n",
                rawSync, 1e6 / rawSync);
    std::printf(
        "  EventBuffer::Add, 1 thread                %10.0f events/s %8.1f us each  "
        "(%.2f of raw)\n",
        addSync, 1e6 / addSync, addSync / rawSync);
    std::printf("  EventBuffer::Add, %d threads               %10.0f events/s\n", threads,
                addSyncMt);
    std::printf("  cost of flushing: %.1f us more per event than without (%.1fx)\n",
                1e6 / addSync - 1e6 / addFast, addFast / addSync);

    // Loading a folder of pending events (page cache warm: the files were just written).
    {
        fs::remove_all(EventBuffer::FolderOf("eventos"));
        fs::create_directories(EventBuffer::FolderOf("eventos"));
        std::string bytes = kLine + "\r\n";
        for (int i = 0; i < files; ++i) {
            std::string path = EventBuffer::FolderOf("eventos") + "/" + std::to_string(i) + ".eve";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0) {
                std::perror("prepare");
                return 1;
            }
            ::close(fd);
        }
        ::sync();
        auto t0 = Clock::now();
        EventBuffer loaded("eventos");
        double loadSeconds = since(t0);
        std::vector<OneEvent> snap;
        loaded.Snapshot(snap);

        t0 = Clock::now();
        int drained = 0;
        while (auto e = loaded.NextPending()) {
            loaded.MarkDelivered(*e);
            ++drained;
        }
        double drainSeconds = since(t0);

        // The reference for the delivery figure: deleting as many files in number order.
        for (int i = 0; i < files; ++i) {
            std::string path = EventBuffer::FolderOf("eventos") + "/" + std::to_string(i) + ".eve";
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) < 0) std::perror("prepare");
            if (fd >= 0) ::close(fd);
        }
        ::sync();
        t0 = Clock::now();
        for (int i = 0; i < files; ++i)
            ::unlink((EventBuffer::FolderOf("eventos") + "/" + std::to_string(i) + ".eve").c_str());
        double unlinkSeconds = since(t0);
        std::printf(
            "\nLoading %d pending event files (page cache warm): %.3f s (%zu entries, "
            "%.1f us per file)\n",
            files, loadSeconds, snap.size(), loadSeconds * 1e6 / files);
        std::printf(
            "Delivering them all (NextPending + MarkDelivered, file deleted): %.3f s for %d "
            "(%.1f us each)\n",
            drainSeconds, drained, drainSeconds * 1e6 / std::max(drained, 1));
        std::printf("  raw unlink of as many files in the same folder: %.3f s (%.1f us each)\n",
                    unlinkSeconds, unlinkSeconds * 1e6 / files);
    }

    // AddToFolder scans the folder each time: a folder near its limit of 1000 files.
    {
        fs::create_directories(EventBuffer::FolderOf("10.0.0.1"));
        for (int i = 0; i < 900; ++i) EventBuffer::AddToFolder("10.0.0.1", kLine, Durability::None);
        const int n = 90;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) EventBuffer::AddToFolder("10.0.0.1", kLine, Durability::None);
        double s = since(t0);
        std::printf("\nAddToFolder into a folder of 900-990 files, no flush: %.1f us each\n",
                    s * 1e6 / n);
    }

    fs::current_path("/");
    if (own)
        fs::remove_all(base);
    else {
        fs::remove_all(fs::path(base) / "Database");
    }
    return 0;
}
