/*
 * Sends every logged line to the installed sink, or to standard error when none is installed, and
 * counts it in a table by severity and area. The sink and its owner share one slot guarded by
 * sinkMutex. setSink, removeSink and write all take that mutex, so a sink is never called while it
 * is being replaced or removed. The counters are atomic and are updated outside the lock.
 */
#include "common/util/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "common/util/Clock.h"
#include "common/util/Cp1252.h"

namespace korvex {

namespace {

std::mutex& sinkMutex() {
    static std::mutex mu;
    return mu;
}

struct Installed {
    const void* owner = nullptr;
    Log::Sink sink;
};

Installed& sinkSlot() {
    static Installed slot;
    return slot;
}

// Maps the syslog values 3..6 to 0..3 and clamps anything outside: Error gives 0, Info gives 3.
int levelIndex(Severity s) {
    int i = static_cast<int>(s) - static_cast<int>(Severity::Error);
    return i < 0 ? 0 : (i > 3 ? 3 : i);
}

int areaIndex(Area a) {
    int i = static_cast<int>(a);
    return i < 0 || i >= kAreaCount ? 0 : i;
}

// One row per severity index and one column per area index: Warning in Sync is 1 * 8 + 6 = 14.
std::array<std::atomic<std::uint64_t>, 4 * kAreaCount>& counters() {
    static std::array<std::atomic<std::uint64_t>, 4 * kAreaCount> c{};
    return c;
}

}  // namespace

const char* areaName(Area area) {
    static constexpr const char* kNames[kAreaCount] = {"receiver", "engine",   "intake", "output",
                                                       "table",    "settings", "sync",   "service"};
    return kNames[areaIndex(area)];
}

const char* severityName(Severity level) {
    static constexpr const char* kNames[4] = {"err", "warning", "notice", "info"};
    return kNames[levelIndex(level)];
}

// The increments are relaxed because each counter is only a running total, with no order relative
// to other memory.
void Log::tally(Severity severity, Area area) {
    counters()[static_cast<std::size_t>(levelIndex(severity) * kAreaCount + areaIndex(area))]
        .fetch_add(1, std::memory_order_relaxed);
}

// The sink runs while sinkMutex is held, which lets removeSink promise that no call follows its
// return. The mutex is not recursive, so a sink must not call Log::write itself.
void Log::write(Severity severity, Area area, std::string text) {
    tally(severity, area);
    std::lock_guard lk(sinkMutex());
    if (sinkSlot().sink) {
        sinkSlot().sink(LogEntry{severity, area, std::move(text)});
    } else {
        toStderr(severity, text);
    }
}

// Rethrows the exception in flight to test its type, so it must be called inside a handler;
// outside one, "throw;" calls std::terminate.
std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "erro desconhecido";
    }
}

void Log::failed(Area area, const std::string& what) {
    error(area, what + " interrompido: " + currentExceptionText());
}

void Log::setSink(const void* owner, Sink sink) {
    std::lock_guard lk(sinkMutex());
    sinkSlot() = Installed{owner, std::move(sink)};
}

// Compares the owner, so a scope that ends after another owner installed its sink leaves the newer
// sink in place.
void Log::removeSink(const void* owner) {
    std::lock_guard lk(sinkMutex());
    if (sinkSlot().owner == owner) sinkSlot() = Installed{};
}

std::uint64_t Log::count(Severity severity, Area area) {
    return counters()[static_cast<std::size_t>(levelIndex(severity) * kAreaCount + areaIndex(area))]
        .load(std::memory_order_relaxed);
}

bool Log::stderrIsJournal() {
    // Computed once, at the first call, by a function-local static. Later changes to the
    // environment or to standard error are not seen.
    static const bool journal = [] {
        // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected.
        const char* env = std::getenv("JOURNAL_STREAM");
        if (!env || !*env) return false;
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
        struct stat st {};
        if (::fstat(STDERR_FILENO, &st) != 0) return false;
        // Standard error counts as the journal only when its device and inode match the pair in
        // JOURNAL_STREAM. A redirected standard error with the variable still set is therefore not
        // taken for the journal.
        return static_cast<unsigned long long>(st.st_dev) == dev &&
               static_cast<unsigned long long>(st.st_ino) == ino;
    }();
    return journal;
}

void Log::toStderr(Severity severity, const std::string& cp1252) {
    std::string flat;
    flat.reserve(cp1252.size());
    for (char c : cp1252) {
        // Carriage returns are dropped and newlines become blanks, so each entry stays on one
        // output line: "a\r\nb" becomes "a b".
        if (c == '\r') continue;
        flat += c == '\n' ? ' ' : c;
    }
    char head[40];
    if (stderrIsJournal()) {
        // The syslog priority prefix: a Warning line starts with "<4>".
        std::snprintf(head, sizeof head, "<%d>", static_cast<int>(severity));
    } else {
        LocalTime t = Clock::system().local();
        std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
    }
    std::string out = head + cp1252ToUtf8(flat) + "\n";
    // One write per line, so lines of several threads never mix.
    (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace korvex
