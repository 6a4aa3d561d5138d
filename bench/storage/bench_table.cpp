// Module table with many modules: opening the file, StoreItem with save-now, FlushIfDirty,
// lookups. Prints figures and conditions; never fails on a figure.
//
// Usage: bench_table [modules] [folder]   (defaults: 30000, a new folder under /tmp)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/util/Files.h"
#include "receiver/table/TabelaKorvex.h"

namespace fs = std::filesystem;
using korvex::KorvexEqto;
using korvex::TabelaKorvex;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed wall time since start in milliseconds, as a fraction, taken from the steady clock so
// that changes to the system clock do not skew the figures.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Collects timings in milliseconds; median and p90 sort the samples in place and pick by index,
// returning 0 when nothing was added.
struct Stats {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double median() {
        std::sort(ms.begin(), ms.end());
        // Upper median for even counts: 40 samples give index 20, the 21st smallest.
        return ms.empty() ? 0 : ms[ms.size() / 2];
    }
    double p90() {
        std::sort(ms.begin(), ms.end());
        // The index is size*9/10 rounded down: 20 samples give index 18, and 7 samples give index
        // 6, the largest.
        return ms.empty() ? 0 : ms[ms.size() * 9 / 10];
    }
};

// Module ID as four uppercase hex digits from the low 16 bits: 30000 becomes "7530", and 65536
// masks to "0000".
std::string idOf(int i) {
    char id[16];
    std::snprintf(id, sizeof id, "%04X", i & 0xFFFF);
    return id;
}

}  // namespace

int main(int argc, char** argv) {
    // A non-numeric or non-positive count makes atoi give 0 or less, which max raises to 1.
    const int modules = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30000;
    fs::path folder =
        argc > 2 ? fs::path(argv[2])
                 : fs::temp_directory_path() / ("korvex-bench-table-" + std::to_string(::getpid()));
    // Only a folder this program created is removed at the end; a folder given on the command line
    // is kept.
    const bool ownFolder = argc <= 2;
    fs::create_directories(folder / "Database");
    const std::string file = (folder / "Database" / "modulos.xml").string();
    // Deleting any earlier file makes the build start from an empty table.
    fs::remove(file);

    std::printf("module table benchmark: %d modules, file %s\n", modules, file.c_str());
    std::printf(
        "writes: temporary file + fdatasync + rename + folder fsync (as the table writes)\n");

    // Build the table once through the table itself (deferred saves, one flush).
    TabelaKorvex::InitStatics();
    {
        TabelaKorvex t(file);
        auto start = Clock::now();
        for (int i = 0; i < modules; ++i) {
            auto r = std::make_shared<KorvexEqto>();
            r->ID = idOf(i);
            // Every third module (i divisible by 3) starts with STATUS true.
            r->STATUS = i % 3 == 0;
            r->TIMEOUT = 3600;
            // Save-now 0 defers the write, so this loop times in-memory stores only; the single
            // flush below writes the file.
            t.StoreItem(r, 0);
        }
        double fill = msSince(start);
        start = Clock::now();
        t.FlushIfDirty();
        double flush = msSince(start);
        std::printf(
            "build: %d x StoreItem(save-now 0) %.1f ms (%.2f us each), first flush %.1f ms\n",
            modules, fill, fill * 1000 / modules, flush);
    }
    // Measured after the block has closed and its table handle has been destroyed.
    const auto fileSize = fs::file_size(file);
    std::printf("file size: %.2f MB\n", static_cast<double>(fileSize) / (1 << 20));

    // Opening: the first handle loads, fills and sorts; later handles only attach.
    Stats open;
    // Each of the seven rounds calls InitStatics before constructing, so each timed handle is the
    // first one. A wrong Count is printed without stopping the run.
    for (int round = 0; round < 7; ++round) {
        TabelaKorvex::InitStatics();
        auto start = Clock::now();
        TabelaKorvex t(file);
        open.add(msSince(start));
        if (t.Count() != modules) std::printf("unexpected count %d\n", t.Count());
    }
    std::printf("open (first handle, load + list + sort): median %.1f ms, p90 %.1f ms (7 runs)\n",
                open.median(), open.p90());

    TabelaKorvex::InitStatics();
    // This handle stays open for the rest of the run, so the handle constructed in the block below
    // opens while it exists and takes the attach path.
    TabelaKorvex t(file);
    {
        auto start = Clock::now();
        TabelaKorvex second(file);
        std::printf("open (later handle, attach): %.3f ms\n", msSince(start));
    }

    std::mt19937 rng(42);
    // Draws indexes in 0..modules-1, which are the IDs stored during the build.
    std::uniform_int_distribution<int> pick(0, modules - 1);

    // Lookups.
    {
        const int n = 200000;
        auto start = Clock::now();
        int found = 0;
        // The bool from the null comparison adds 1 for each module found.
        for (int i = 0; i < n; ++i) found += t.FindById(idOf(pick(rng))) != nullptr;
        double ms = msSince(start);
        std::printf("FindById: %d lookups %.1f ms (%.2f us each, %d found)\n", n, ms, ms * 1000 / n,
                    found);
    }

    // StoreItem with save-now 1: an existing module changes (the password the engine issues).
    Stats saveNow;
    for (int i = 0; i < 40; ++i) {
        // The module is changed in place through the pointer the table returns, then stored again
        // with save-now 1, so each timing includes a write of the whole file.
        auto r = t.FindById(idOf(pick(rng)));
        r->PASSWORD = std::to_string(1000 + i);
        auto start = Clock::now();
        t.StoreItem(r, 1);
        saveNow.add(msSince(start));
    }
    std::printf(
        "StoreItem(save-now 1), update: median %.2f ms, p90 %.2f ms (40 ops) -> %.0f ops/s\n",
        saveNow.median(), saveNow.p90(), 1000 / saveNow.median());

    Stats append;
    for (int i = 0; i < 20; ++i) {
        auto r = std::make_shared<KorvexEqto>();
        // IDs "N0" to "N19" start with a letter that is not a hex digit, so they never match a
        // built ID and each store adds a module.
        r->ID = "N" + std::to_string(i);
        auto start = Clock::now();
        t.StoreItem(r, 1);
        append.add(msSince(start));
    }
    std::printf("StoreItem(save-now 1), new module: median %.2f ms (20 ops)\n", append.median());

    // The same bytes written raw, as the reference for the ratio.
    std::string bytes;
    // Read after the updates and appends, so the raw writes use the table's current size.
    korvex::readWholeFile(file, bytes);
    const std::string raw = (folder / "Database" / "raw.xml").string();
    Stats rawSync, rawPlain;
    for (int i = 0; i < 20; ++i) {
        auto start = Clock::now();
        // Each round times one durable atomic write and one without sync, both to the same
        // separate file.
        korvex::writeFileAtomic(raw, bytes, korvex::Durability::DataSync);
        rawSync.add(msSince(start));
        start = Clock::now();
        korvex::writeFileAtomic(raw, bytes, korvex::Durability::None);
        rawPlain.add(msSince(start));
    }
    fs::remove(raw);
    std::printf("reference, same %.2f MB written raw: durable %.2f ms, without sync %.2f ms\n",
                static_cast<double>(bytes.size()) / (1 << 20), rawSync.median(), rawPlain.median());
    std::printf("ratio StoreItem(save-now 1) / durable raw write: %.2f\n",
                saveNow.median() / std::max(rawSync.median(), 1e-6));

    // Deferred saves and the periodic flush: a burst of status changes, then one flush.
    {
        const int burst = 5000;
        auto start = Clock::now();
        for (int i = 0; i < burst; ++i) {
            auto r = t.FindById(idOf(pick(rng)));
            // Toggles STATUS between 0 and 1.
            r->STATUS = (r->STATUS + 1) % 2;
            t.StoreItem(r, 0);
        }
        double ms = msSince(start);
        std::printf("StoreItem(save-now 0): %d status changes %.1f ms (%.2f us each)\n", burst, ms,
                    ms * 1000 / burst);
    }
    Stats flush;
    for (int i = 0; i < 20; ++i) {
        auto r = t.FindById(idOf(pick(rng)));
        r->STATUS = (r->STATUS + 1) % 2;
        // Each round leaves exactly one change pending, so every timed flush has something to
        // write.
        t.StoreItem(r, 0);
        auto start = Clock::now();
        t.FlushIfDirty();
        flush.add(msSince(start));
    }
    std::printf("FlushIfDirty with a change waiting: median %.2f ms, p90 %.2f ms (20 runs)\n",
                flush.median(), flush.p90());
    {
        const int n = 100000;
        auto start = Clock::now();
        // The last change was flushed by the loop above, so these calls find nothing pending and
        // time only the check.
        for (int i = 0; i < n; ++i) t.FlushIfDirty();
        std::printf("FlushIfDirty with nothing waiting: %.3f us each\n", msSince(start) * 1000 / n);
    }
    {
        auto start = Clock::now();
        t.SortBy(129);
        double a = msSince(start);
        start = Clock::now();
        int online = t.CountOnline();
        double b = msSince(start);
        std::printf("SortBy(129): %.1f ms; CountOnline: %.3f ms (%d on line)\n", a, b, online);
    }

    if (ownFolder) {
        std::error_code ec;
        // The error_code overload reports failures into ec instead of throwing, so cleanup never
        // ends the run with an exception.
        fs::remove_all(folder, ec);
    }
    return 0;
}
