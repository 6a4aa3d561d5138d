// Event buffer figures: loading a folder of pending event files, Add throughput with and
// without flushing to the disk, beside the raw rate of writing and renaming small files on
// the same disk; a long outage (a million pending events): memory per pending event against
// a plain list of the same texts, and start-up with that backlog against a bare listing of the
// folder. Prints figures and conditions; never fails on a figure.
//
// Usage: bench_event_buffer [--dir <folder on the disk to measure>] [--files N] [--adds N]
//                           [--sync-adds N] [--threads N] [--outage N (0 skips)]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "receiver/output/EventBuffer.h"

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

// Bytes the heap hands out now.
std::size_t heapInUse() {
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
}

// The reference for start-up: listing the folder's names and nothing else.
double listFolderSeconds(const std::string& folder, std::size_t& names) {
    auto t0 = Clock::now();
    names = 0;
    DIR* d = ::opendir(folder.c_str());
    while (d && ::readdir(d)) ++names;
    if (d) ::closedir(d);
    return since(t0);
}

void writeRawFiles(const std::string& folder, int from, int count) {
    fs::create_directories(folder);
    std::string bytes = kLine + "\r\n";
    for (int i = from; i < from + count; ++i) {
        std::string path = folder + "/" + std::to_string(i) + ".eve";
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) < 0) {
            std::perror("prepare");
            std::exit(1);
        }
        ::close(fd);
    }
}

// A long outage: `n` events pending on disk. Memory per pending event (heap in use, divided by
// the events) against a plain list of the same texts; loading against a bare listing.
void outage(int n) {
    const std::string folder = EventBuffer::FolderOf("eventos");
    fs::remove_all(folder);
    auto t0 = Clock::now();
    writeRawFiles(folder, 0, n);
    ::sync();
    std::printf("\nLong outage: %d pending event files written in %.1f s (page cache warm)\n", n,
                since(t0));

    std::size_t listed = 0;
    double listSeconds = listFolderSeconds(folder, listed);

    // Reference: the texts alone in a plain list of strings.
    double perText = 0;
    {
        std::size_t h0 = heapInUse();
        std::deque<std::string> texts;
        for (int i = 0; i < n; ++i) texts.emplace_back(kLine);
        perText = double(heapInUse() - h0) / n;
    }

    std::size_t h0 = heapInUse();
    t0 = Clock::now();
    auto buffer =
        std::make_unique<EventBuffer>("eventos", Durability::None, EventBuffer::Loading::Index);
    double indexSeconds = since(t0);
    double perListed = double(heapInUse() - h0) / n;

    // New events while the backlog waits: their texts are in memory until delivered.
    const int fresh = std::min(n / 10, 100000);
    std::size_t h1 = heapInUse();
    for (int i = 0; i < fresh; ++i) {
        buffer->AddUncommitted(kLine);
        if (i % 256 == 255) buffer->Commit();
    }
    buffer->Commit();
    double perNew = double(heapInUse() - h1) / fresh;
    std::size_t pending = buffer->PendingCount();
    buffer.reset();

    h0 = heapInUse();
    t0 = Clock::now();
    buffer = std::make_unique<EventBuffer>("eventos", Durability::None, EventBuffer::Loading::Full);
    double fullSeconds = since(t0);
    double perFull = double(heapInUse() - h0) / (n + fresh);

    // Delivering the first events of the backlog (each file read and deleted).
    buffer.reset();
    buffer =
        std::make_unique<EventBuffer>("eventos", Durability::None, EventBuffer::Loading::Index);
    const int take = std::min(n, 20000);
    t0 = Clock::now();
    for (int i = 0; i < take; ++i) {
        auto e = buffer->NextPending();
        if (!e) break;
        buffer->MarkDelivered(*e);
    }
    double takeSeconds = since(t0);
    buffer.reset();

    std::printf("  text of one event: %zu bytes\n", kLine.size());
    std::printf("  reference, a plain list of the texts (deque<string>): %.1f bytes per event\n",
                perText);
    std::printf(
        "  pending events added during the outage (text in memory): %.1f bytes per event = "
        "text + %.1f (%.2f of the plain list)\n",
        perNew, perNew - double(kLine.size()), perNew / perText);
    std::printf(
        "  pending events listed at start-up (text still on disk): %.1f bytes per event "
        "(%.2f of the plain list)\n",
        perListed, perListed / perText);
    std::printf(
        "  pending events loaded whole (every text read): %.1f bytes per event = text + "
        "%.1f (%.2f of the plain list)\n",
        perFull, perFull - double(kLine.size()), perFull / perText);
    std::printf(
        "  start-up with %d pending: listing %.3f s (%.1f x a bare listing of the folder, %.3f s "
        "for %zu names); reading every file as well %.3f s (%.1f x)\n",
        n, indexSeconds, indexSeconds / listSeconds, listSeconds, listed, fullSeconds,
        fullSeconds / listSeconds);
    std::printf(
        "  %zu pending after the new ones; delivering the first %d from the listing: %.1f "
        "us each (file read and deleted)\n",
        pending, take, takeSeconds * 1e6 / take);

    t0 = Clock::now();
    fs::remove_all(folder);
    std::printf("  (removing the folder took %.1f s)\n", since(t0));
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
    const int outageEvents = intArg(argc, argv, "--outage", 1000000);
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

    if (outageEvents > 0) outage(outageEvents);

    fs::current_path("/");
    if (own)
        fs::remove_all(base);
    else {
        fs::remove_all(fs::path(base) / "Database");
    }
    return 0;
}
