// Crash consistency of the event buffer: a child process adds events from two threads (one
// through Add, one through AddUncommitted and Commit) and delivers them from a third while the
// parent kills it with SIGKILL at random moments. The child reports on a pipe every event whose
// Add (or Commit) returned, every event it took for delivery and every event whose MarkDelivered
// returned. Over all cycles:
//   - every event whose Add returned is delivered at some point (a last, clean run drains the
//     buffer), with the exact text it was added with;
//   - no event is handed out again once its MarkDelivered returned;
//   - nothing is handed out that was never added.
//
// It runs for a buffer that deletes delivered files at once and for the monitoring output's
// (names listed at loading, deliveries journaled, files deleted in batches by its own thread).
//
// KORVEX_CRASH_CYCLES sets the number of cycles (scripts/crash-test.sh runs a long series).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receiver/output/EventBuffer.h"
#include "tests/support/TempDir.h"

using namespace korvex;

namespace {

// The text of event `id`: the id and a check value, so a damaged or mixed-up file shows.
std::string textOf(long long id) {
    return "crash " + std::to_string(id) + " " + std::to_string(id * 7919 % 100003);
}

// The id of a text made by textOf (with its line end while in memory, without it once reloaded),
// or -1 when the text is not one.
long long idOf(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.resize(text.size() - 2);
    char* end = nullptr;
    if (text.rfind("crash ", 0) != 0) return -1;
    long long id = std::strtoll(text.c_str() + 6, &end, 10);
    if (end == text.c_str() + 6 || textOf(id) != text) return -1;
    return id;
}

void report(int fd, char kind, long long id) {
    const std::string rec = std::string(1, kind) + std::to_string(id) + "\n";
    // A record shorter than PIPE_BUF reaches the pipe whole, whatever the other threads write.
    while (::write(fd, rec.data(), rec.size()) < 0 && errno == EINTR) {
    }
}

struct Mode {
    const char* name;
    EventBuffer::Loading loading;
    EventBuffer::Deletion deletion;
};

void PrintTo(const Mode& mode, std::ostream* os) {
    *os << mode.name;
}

// The child: ids from `first` on; drains and returns when `drainOnly`.
[[noreturn]] void child(int fd, long long first, bool drainOnly, const Mode& mode) {
    EventBuffer buffer("eventos", EventBuffer::kDefaultDurability, mode.loading, mode.deletion);
    std::atomic<bool> stop{drainOnly};
    std::vector<std::thread> adders;
    if (!drainOnly) {
        // Even ids through Add, odd ones through AddUncommitted and Commit.
        adders.emplace_back([&] {
            for (long long id = first;; id += 2) {
                buffer.Add(textOf(id) + "\r\n");
                report(fd, 'A', id);
            }
        });
        adders.emplace_back([&] {
            for (long long id = first + 1;; id += 8) {
                std::vector<long long> group;
                for (long long k = id; k < id + 8; k += 2)
                    if (buffer.AddUncommitted(textOf(k) + "\r\n")) group.push_back(k);
                if (buffer.Commit())
                    for (long long k : group) report(fd, 'A', k);
            }
        });
    }
    for (;;) {
        auto e = buffer.NextPending();
        if (!e) {
            if (stop) break;
            std::this_thread::yield();
            continue;
        }
        report(fd, 'T', idOf(e->text));
        buffer.MarkDelivered(*e);
        report(fd, 'M', idOf(e->text));
    }
    report(fd, 'E', 0);
    std::_Exit(0);
}

struct Record {
    char kind;
    long long id;
};

// Runs one child and reads its reports; kills it after `killAfter` records (never when < 0).
std::vector<Record> runChild(long long first, long killAfter, const Mode& mode) {
    int p[2];
    if (::pipe(p) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(p[0]);
        child(p[1], first, killAfter < 0, mode);
    }
    ::close(p[1]);
    std::vector<Record> out;
    std::string pending;
    char buf[4096];
    bool killed = false;
    for (;;) {
        if (!killed && killAfter >= 0 && static_cast<long>(out.size()) >= killAfter) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0, nl;
        while ((nl = pending.find('\n', start)) != std::string::npos) {
            out.push_back({pending[start], std::atoll(pending.c_str() + start + 1)});
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

long cyclesToRun() {
    const char* env = std::getenv("KORVEX_CRASH_CYCLES");
    return env ? std::max(1L, std::atol(env)) : 40L;
}

class EventBufferCrash : public ::testing::TestWithParam<Mode> {};

TEST_P(EventBufferCrash, EveryAcknowledgedEventSurvivesAndNoneReturnsAfterDelivery) {
    test::TempDir dir;
    test::ScopedCwd cwd(dir.path());
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<long> when(0, 400);

    std::set<long long> added;   // Add or Commit returned
    std::set<long long> marked;  // MarkDelivered returned
    std::set<long long> taken;   // handed out at least once
    long long handedOut = 0;
    const long cycles = cyclesToRun();
    for (long c = 0; c <= cycles; ++c) {
        const bool last = c == cycles;  // a clean run that drains what is left
        const auto records = runChild(c * 1'000'000, last ? -1 : when(rng), GetParam());
        for (const Record& r : records) {
            switch (r.kind) {
                case 'A':
                    added.insert(r.id);
                    break;
                case 'T':
                    ASSERT_GE(r.id, 0) << "a damaged event was handed out in cycle " << c;
                    ASSERT_EQ(marked.count(r.id), 0u)
                        << "event " << r.id << " handed out again after its delivery, cycle " << c;
                    ASSERT_LT(r.id, (c + 1) * 1'000'000) << "an event never added, cycle " << c;
                    taken.insert(r.id);
                    ++handedOut;
                    break;
                case 'M':
                    marked.insert(r.id);
                    break;
                default:
                    break;
            }
        }
        if (last) {
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back().kind, 'E') << "the draining run did not end cleanly";
        }
    }
    for (long long id : added) EXPECT_EQ(taken.count(id), 1u) << "event " << id << " was lost";
    std::printf("crash cycles: %ld, events acknowledged: %zu, handed out: %lld\n", cycles,
                added.size(), handedOut);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, EventBufferCrash,
    ::testing::Values(Mode{"AtOnce", EventBuffer::Loading::Full, EventBuffer::Deletion::AtOnce},
                      Mode{"Journaled", EventBuffer::Loading::Index,
                           EventBuffer::Deletion::Batched}),
    [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
