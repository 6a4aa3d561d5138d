// The sync service between a main receiver and its backup on loopback: how long the backup
// takes to merge the main receiver's table, and how long a registration change on the main
// receiver takes to reach the backup's module table file.
//
// The main receiver runs as a child process (korvex-sync-peer, from the tests), the backup in
// this process. References measured in the same run: building and writing the same table
// locally, and one save-now write of the backup's table.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/SyncCodec.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/sync/SincClient.h"
#include "receiver/sync/SincServ.h"
#include "receiver/table/TabelaKorvex.h"
#include "tools/cadastro/CadastroLink.h"

using namespace korvex;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

double msSince(Steady::time_point t) {
    return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

// The port comes from the process ID and falls in 20000..29999: pid 123456 gives 20000 + 3456 =
// 23456.
int freePort() {
    return 20000 + static_cast<int>(::getpid() % 10000);
}

// Writes one receiver's folder: a Database subfolder, a Configuracao.ini with sync enabled and
// file logging off, and SEG.CFG with the protection password "bench", which the logins below use.
// Tipo is true only for the backup. The backup's port is the main receiver's, and the main
// receiver's port is its own.
void prepare(const fs::path& dir, int port, bool backup, int mainPort) {
    fs::create_directories(dir / "Database");
    Configuracao cfg((dir / "Configuracao.ini").string());
    cfg.sincronismo.Enabled = true;
    cfg.sincronismo.Tipo = backup;
    cfg.sincronismo.Endereco = "127.0.0.1";
    cfg.sincronismo.Porta = std::to_string(backup ? mainPort : port);
    cfg.arquivolog.Enabled = false;
    cfg.salvar();
    SegCfg((dir / "SEG.CFG").string()).createProtectionPassword("bench");
}

// Identifies one version of a file by inode and modification time in nanoseconds. A rename-based
// rewrite gives a new inode, so a change is seen even when the time stamp repeats.
struct FileId {
    ino_t ino = 0;
    std::int64_t mtime = 0;
    bool operator==(const FileId&) const = default;
};
FileId fileId(const std::string& p) {
    struct stat st {};
    // A missing file yields all zeros, so two failed stats compare equal.
    if (::stat(p.c_str(), &st) != 0) return {};
    return {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Reads the whole file in 64 KiB chunks and searches it as one string; returns false if the file
// cannot be opened.
bool fileHolds(const std::string& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    std::string s;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s.find(text) != std::string::npos;
}

// Takes the vector by value, so the caller's order is kept, and picks the rounded nearest rank:
// with 10 values, p 0.5 gives index 5 (4.5 rounded up) and p 1.0 gives the last. The min keeps the
// index in range.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
    int modules = 30000;
    int changes = 200;
    // Options come in flag-value pairs; unknown flags, and a flag with no value after it, are
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--modules")) modules = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--changes")) changes = std::atoi(argv[i + 1]);
    }
    // The upper bound keeps built IDs below 0xF000, where the change loop starts its IDs, so each
    // add is a module not already built.
    modules = std::clamp(modules, 1, 0xF000);
    // The peer is looked up in the same folder as argv[0].
    const std::string peer =
        fs::absolute(fs::path(argv[0]).parent_path() / "korvex-sync-peer").string();
    if (!fs::exists(peer)) {
        std::fprintf(stderr, "korvex-sync-peer not found beside this program\n");
        return 1;
    }
    const fs::path root =
        fs::temp_directory_path() / ("korvex-syncbench-" + std::to_string(::getpid()));
    const fs::path mainDir = root / "main", backupDir = root / "backup";
    const int mainPort = freePort();
    prepare(mainDir, mainPort, false, 0);
    prepare(backupDir, 0, true, mainPort);

    // Reference 1: the same table built and written here.
    fs::current_path(mainDir);
    // The working directory is now the main receiver's folder, so the relative table path below
    // lands in its Database.
    TabelaKorvex::InitStatics();
    double buildMs;
    {
        auto t = Steady::now();
        TabelaKorvex table("Database/modulos.xml");
        for (int i = 0; i < modules; ++i) {
            auto r = std::make_shared<KorvexEqto>();
            r->ID = sync::idText(static_cast<std::uint32_t>(i));
            r->TIMEOUT = 60;
            table.StoreItem(r, 0);
        }
        table.FlushIfDirty();
        // The timing covers construction, the deferred stores and the single flush, and ends
        // before the table is destroyed.
        buildMs = msSince(t);
    }

    // The main receiver ends with this program, however this program ends.
    const std::string mainArg = mainDir.string();
    pid_t child = ::fork();
    if (child < 0) return 1;
    // The child asks for SIGKILL when its parent dies, then replaces itself with the peer, passing
    // the main folder. The exit status is 127 if exec fails.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execl(peer.c_str(), peer.c_str(), mainArg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    {
        // Until the main receiver listens.
        cadastro::CadastroLink probe;
        // Retries the login every 20 ms, each attempt with a 500 ms timeout, for up to 20 s. It
        // goes on even if no attempt succeeded; the login further down reports that case.
        auto t = Steady::now();
        while (probe.open("127.0.0.1", mainPort, "bench", std::chrono::milliseconds(500)) !=
                   cadastro::CadastroLink::Outcome::Ok &&
               msSince(t) < 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // From here on, the same relative path names the backup's table in the backup's folder.
    fs::current_path(backupDir);
    TabelaKorvex::InitStatics();
    auto table = std::make_unique<TabelaKorvex>("Database/modulos.xml");
    Configuracao cfg;
    SincServ::Options o;
    o.listenPort = 0;
    auto serv = std::make_unique<SincServ>(cfg, o);
    // t0 is taken before Start and both merge figures are measured from it, so the file time
    // includes the in-memory time.
    auto t0 = Steady::now();
    serv->Start();
    // Polls every 0.5 ms until the backup's table holds as many modules as were built, for at most
    // 120 s. A timeout is not reported; only its time is printed.
    while (table->Count() < modules && msSince(t0) < 120000)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    const double mergeMs = msSince(t0);
    const std::string lastId = "<ID_ZEPT>" + sync::idText(static_cast<std::uint32_t>(modules - 1));
    // Once the file holds the last built ID, the merged table has been written out.
    while (
        !fileHolds("Database/modulos.xml", sync::idText(static_cast<std::uint32_t>(modules - 1))) &&
        msSince(t0) < 120000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double mergeFileMs = msSince(t0);

    // Reference 2: one save-now write of the backup's table.
    std::vector<double> saves;
    for (int i = 0; i < 10; ++i) {
        // A copy of the first item is stored rather than the table's own object. Each of the ten
        // timings is one save-now write.
        auto r = std::make_shared<KorvexEqto>(*table->ItemAt(0));
        auto t = Steady::now();
        table->StoreItem(r, 1);
        saves.push_back(msSince(t));
    }

    // Changes on the main receiver until the backup's file holds them.
    cadastro::CadastroLink link;
    // If the login fails, the program prints the error, the merge progress and any exit of the
    // main receiver (checked without blocking), kills the child and exits with 1.
    if (auto r = link.open("127.0.0.1", mainPort, "bench");
        r != cadastro::CadastroLink::Outcome::Ok) {
        std::fprintf(stderr, "cannot log in to the main receiver (%d, %s); merge %d of %d\n",
                     static_cast<int>(r), link.lastError().c_str(), table->Count(), modules);
        int st = 0;
        if (::waitpid(child, &st, WNOHANG) == child)
            std::fprintf(stderr, "main receiver ended: status %d signal %d\n", WEXITSTATUS(st),
                         WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        ::kill(child, SIGKILL);
        return 1;
    }
    const std::string file = "Database/modulos.xml";
    std::vector<double> delays;
    for (int k = 0; k < changes; ++k) {
        const std::uint16_t id = static_cast<std::uint16_t>(0xF000 + k);
        const bool add = true;
        // The snapshot is taken before the request, so any rewrite after it counts.
        FileId before = fileId(file);
        auto t = Steady::now();
        // A failed request ends the loop early; the printed count then shows how many changes were
        // measured.
        if (!link.request(add ? sync::addMessage(id, 30) : sync::deleteMessage(id))) break;
        const std::string want = sync::idText(id);
        // Re-reads the file only when its inode or time stamp changed since the last look, polling
        // every 200 microseconds. After 20 s it gives up, and the delay is still recorded.
        for (;;) {
            FileId now = fileId(file);
            if (!(now == before)) {
                before = now;
                if (fileHolds(file, want)) break;
            }
            if (msSince(t) > 20000) break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        delays.push_back(msSince(t));
    }
    link.close();

    std::printf(
        "sync benchmark: %d modules, main receiver in a child process, backup here, loopback\n",
        modules);
    std::printf("  reference: build and write the table locally   %9.1f ms\n", buildMs);
    std::printf("  backup merge, table in memory                  %9.1f ms  (%.2f x reference)\n",
                mergeMs, mergeMs / buildMs);
    std::printf("  backup merge, table file written               %9.1f ms  (%.2f x reference)\n",
                mergeFileMs, mergeFileMs / buildMs);
    // Both ratios divide by this median save-now time: a p50 delay of 6 ms against a 2 ms save
    // gives 3.00.
    const double save = percentile(saves, 0.5);
    std::printf("  reference: one save-now of the backup's table  %9.2f ms (median of %zu)\n", save,
                saves.size());
    std::printf("  change on the main -> backup's modulos.xml (%zu adds):\n", delays.size());
    std::printf("    p50 %8.2f ms  (%.2f x save-now)\n", percentile(delays, 0.5),
                percentile(delays, 0.5) / save);
    std::printf("    p99 %8.2f ms  (%.2f x save-now)\n", percentile(delays, 0.99),
                percentile(delays, 0.99) / save);
    std::printf("    max %8.2f ms\n", percentile(delays, 1.0));

    // The service and the table are destroyed before the child is stopped and reaped.
    serv.reset();
    table.reset();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    // The working directory is inside root, so it is moved out before root is removed.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);
    return 0;
}
