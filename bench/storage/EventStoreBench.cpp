// The pending events' store under the receiver's workload, measured side by side on one disk:
// batches of events made durable by one commit each (as the engine's pass acknowledges them),
// delivered one by one by another thread and forgotten. Prints events per second and CPU per
// event of:
//   - the ways of storing one file per event, step by step: a temporary name renamed into place
//     after looking the name up (with a flush of the whole file system per batch), an unnamed
//     file linked under its name (same flush), the same with each file's data and the folder
//     flushed instead, and the event buffer itself (that last way, delivered files deleted in
//     batches by its own thread);
//   - a prototype of an append-only segmented log: one write per event, one fdatasync per
//     batch, the delivered position written into the log, a segment deleted once delivered.
// Figures only; it never fails on them.
//
//   bench_event_store [--dir DIR] [--events N] [--batch B]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/util/Files.h"
#include "receiver/output/EventBuffer.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace korvex;

namespace {

const std::string kLine =
    "5011 1234 1812341130010005 13/12/2026 11:40:07 13/12 11:40";  // 57 characters

double processCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Result {
    double rate = 0;         // events per second
    double cpuPerEvent = 0;  // seconds
};

// Hands numbers from the adding thread to the delivering one.
class Handover {
  public:
    void put(const std::vector<std::int64_t>& batch) {
        {
            std::lock_guard lk(mu_);
            q_.insert(q_.end(), batch.begin(), batch.end());
        }
        cv_.notify_one();
    }
    void close() {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_one();
    }
    // False once closed and empty.
    bool take(std::int64_t& n) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
        if (q_.empty()) return false;
        n = q_.front();
        q_.pop_front();
        return true;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::int64_t> q_;
    bool closed_ = false;
};

// Runs `add` for batches of `batch` numbers (it must make them durable) while a second thread
// runs `deliver` for every number handed over; `finish` after the last delivery.
Result run(int events, int batch, const std::function<void(const std::vector<std::int64_t>&)>& add,
           const std::function<void(std::int64_t)>& deliver, const std::function<void()>& finish) {
    Handover h;
    double c0 = processCpu();
    auto t0 = Steady::now();
    std::thread consumer([&] {
        std::int64_t n;
        while (h.take(n)) deliver(n);
    });
    std::vector<std::int64_t> b;
    for (int i = 0; i < events; i += batch) {
        b.clear();
        for (int k = i; k < std::min(events, i + batch); ++k) b.push_back(k);
        add(b);
        h.put(b);
    }
    h.close();
    consumer.join();
    finish();
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    Result r;
    r.rate = events / secs;
    r.cpuPerEvent = (processCpu() - c0) / events;
    return r;
}

std::string eventText() {
    return kLine + "\r\n\r\n";
}

// A deleting thread as the monitoring output's buffer has one: delivered files go in batches.
class Deleter {
  public:
    explicit Deleter(int dirFd) : dirFd_(dirFd), t_([this] { loop(); }) {}
    ~Deleter() { stop(); }
    void add(std::int64_t n) {
        std::lock_guard lk(mu_);
        q_.push_back(n);
        if (q_.size() >= 64) cv_.notify_one();
    }
    void stop() {
        {
            std::lock_guard lk(mu_);
            if (stop_) return;
            stop_ = true;
        }
        cv_.notify_one();
        t_.join();
    }

  private:
    void loop() {
        std::vector<std::int64_t> batch;
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait_for(lk, std::chrono::milliseconds(100),
                         [&] { return stop_ || q_.size() >= 64; });
            batch.swap(q_);
            bool last = stop_;
            lk.unlock();
            for (auto n : batch) ::unlinkat(dirFd_, (std::to_string(n) + ".eve").c_str(), 0);
            batch.clear();
            lk.lock();
            if (last && q_.empty()) return;
        }
    }
    int dirFd_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::int64_t> q_;
    bool stop_ = false;
    std::thread t_;
};

enum class Way { RenameLookedUp, Unnamed, UnnamedPerFileFlush, UnnamedWriteOutThenFlush };

// One file per event, written the given way, deleted by a deleting thread.
Result filesPerEvent(const fs::path& dir, int events, int batch, Way way) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string folder = dir.string();
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Deleter deleter(dfd);
    const std::string text = eventText();
    std::vector<int> fds;
    auto add = [&](const std::vector<std::int64_t>& b) {
        for (auto n : b) {
            const std::string name = std::to_string(n) + ".eve";
            if (way == Way::RenameLookedUp) {
                // As it was: the new name looked up, then a temporary file renamed into place.
                struct stat st {};
                const std::string path = folder + "/" + name;
                (void)::lstat(path.c_str(), &st);
                writeFileAtomic(path, text, Durability::None);
            } else {
                int fd = -1;
                createFileExclusive(dfd, name, text, 0644,
                                    way >= Way::UnnamedPerFileFlush ? &fd : nullptr);
                if (fd >= 0) fds.push_back(fd);
            }
        }
        if (way == Way::UnnamedWriteOutThenFlush) {
            // Every file's data goes out first (their blocks are placed in one journal
            // transaction), so the first flush below commits the lot and the others wait only.
            for (int fd : fds) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
        if (way >= Way::UnnamedPerFileFlush) {
            for (int fd : fds) {
                ::fdatasync(fd);
                ::close(fd);
            }
            fds.clear();
            ::fsync(dfd);
        } else {
            ::syncfs(dfd);
        }
    };
    Result r = run(
        events, batch, add, [&](std::int64_t n) { deleter.add(n); }, [&] { deleter.stop(); });
    ::close(dfd);
    fs::remove_all(dir);
    return r;
}

// The event buffer as the monitoring output uses it.
Result eventBuffer(const fs::path& dir, int events, int batch) {
    fs::remove_all(dir);
    fs::create_directories(dir / "Database");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir);
    Result r;
    {
        EventBuffer buf("eventos", Durability::DataSync, EventBuffer::Loading::Index,
                        EventBuffer::Deletion::Batched);
        auto add = [&](const std::vector<std::int64_t>& b) {
            for (std::size_t k = 0; k < b.size(); ++k) buf.AddUncommitted(kLine + "\r\n");
            buf.Commit();
        };
        auto deliver = [&](std::int64_t) {
            if (auto e = buf.NextPending()) buf.MarkDelivered(*e);
        };
        r = run(events, batch, add, deliver, [] {});
    }  // the buffer's thread deletes what is left before it ends
    fs::current_path(cwd);
    fs::remove_all(dir);
    return r;
}

// The prototype: an append-only log in segments. A record is a line: "E <number> <text>" for
// an event, "D <number>" once the event of that number is delivered (not flushed, as the
// delivered-journal of the file store). A segment takes kSegmentEvents events; it is deleted
// when its last event is delivered. Loading would read the segments left, skip the events at
// or below the last delivered number and go on above it.
class SegmentedLog {
  public:
    static constexpr int kSegmentEvents = 16384;

    explicit SegmentedLog(fs::path dir) : dir_(std::move(dir)) {}
    ~SegmentedLog() {
        if (fd_ >= 0) ::close(fd_);
    }

    // One write per event; one fdatasync for the batch.
    void addBatch(const std::vector<std::int64_t>& b) {
        std::lock_guard lk(mu_);
        for (auto n : b) {
            if (fd_ < 0 || n / kSegmentEvents != segment_) roll(n / kSegmentEvents);
            std::string rec = "E " + std::to_string(n) + " " + kLine + "\r\n";
            (void)!::write(fd_, rec.data(), rec.size());
        }
        ::fdatasync(fd_);
    }
    // One write per delivery; the segment goes once its last event is delivered.
    void delivered(std::int64_t n) {
        std::lock_guard lk(mu_);
        std::string rec = "D " + std::to_string(n) + "\n";
        (void)!::write(fd_, rec.data(), rec.size());
        if ((n + 1) % kSegmentEvents == 0) ::unlink(segmentPath(n / kSegmentEvents).c_str());
    }
    void clear() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        fs::remove_all(dir_);
    }

  private:
    std::string segmentPath(std::int64_t s) const {
        return (dir_ / ("segmento" + std::to_string(s) + ".log")).string();
    }
    void roll(std::int64_t s) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(segmentPath(s).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        segment_ = s;
        // The new segment's name must survive a power loss with its first events.
        int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dfd);
        ::close(dfd);
    }
    fs::path dir_;
    std::mutex mu_;
    int fd_ = -1;
    std::int64_t segment_ = -1;
};

Result segmentedLog(const fs::path& dir, int events, int batch) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    SegmentedLog log(dir);
    Result r = run(
        events, batch, [&](const std::vector<std::int64_t>& b) { log.addBatch(b); },
        [&](std::int64_t n) { log.delivered(n); }, [] {});
    log.clear();
    return r;
}

std::string fsType(const fs::path& p) {
    struct statfs s {};
    if (statfs(p.c_str(), &s) != 0) return "?";
    switch (static_cast<unsigned long>(s.f_type)) {
        case 0x01021994:
            return "tmpfs";
        case 0xEF53:
            return "ext4";
        case 0x9123683E:
            return "btrfs";
        case 0x58465342:
            return "xfs";
        default:
            return "other";
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    fs::path base = fs::temp_directory_path();
    int events = 20000, batch = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--dir") base = argv[i + 1];
        if (a == "--events") events = std::atoi(argv[i + 1]);
        if (a == "--batch") batch = std::max(1, std::atoi(argv[i + 1]));
    }
    const fs::path dir = base / ("korvex-bench-store-" + std::to_string(::getpid()));
    std::printf(
        "Pending-event stores on %s (%s): %d events in batches of %d, one commit per batch, "
        "delivered by a second thread\n",
        base.c_str(), fsType(base).c_str(), events, batch);
    std::printf("%-62s %10s %14s %10s\n", "store", "events/s", "CPU us/event", "x log");

    struct Row {
        const char* name;
        Result r;
    };
    std::vector<Row> rows;
    // Twice over, in turns, so that a change of the machine's load touches every row alike.
    for (int round = 0; round < 2; ++round) {
        Row now[] = {
            {"file per event: lookup + temporary name + rename; syncfs",
             filesPerEvent(dir, events, batch, Way::RenameLookedUp)},
            {"file per event: unnamed file + link; syncfs",
             filesPerEvent(dir, events, batch, Way::Unnamed)},
            {"file per event: unnamed file + link; each file + folder flushed",
             filesPerEvent(dir, events, batch, Way::UnnamedPerFileFlush)},
            {"file per event: unnamed + link; all written out, then each flushed",
             filesPerEvent(dir, events, batch, Way::UnnamedWriteOutThenFlush)},
            {"EventBuffer (AddUncommitted + Commit, batched deletion)",
             eventBuffer(dir, events, batch)},
            {"segmented log prototype (write per event, fdatasync per batch)",
             segmentedLog(dir, events, batch)},
        };
        for (auto& r : now) {
            if (round == 0) {
                rows.push_back(r);
            } else {
                for (auto& o : rows)
                    if (std::strcmp(o.name, r.name) == 0) {
                        o.r.rate = (o.r.rate + r.r.rate) / 2;
                        o.r.cpuPerEvent = (o.r.cpuPerEvent + r.r.cpuPerEvent) / 2;
                    }
            }
        }
    }
    const Result& log = rows.back().r;
    for (const auto& row : rows)
        std::printf("%-62s %10.0f %14.1f %10.3f\n", row.name, row.r.rate, row.r.cpuPerEvent * 1e6,
                    log.rate > 0 ? row.r.rate / log.rate : 0.0);
    std::printf(
        "CPU per event is the whole process's (adding and delivering threads, and the buffer's "
        "own threads); x log = events/s as a ratio to the segmented log's, same run, same disk\n");
    return 0;
}
