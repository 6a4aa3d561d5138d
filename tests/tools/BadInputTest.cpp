// The programs' command lines: a bad option or value is named, with the reason, in the
// program's one language, and ends with the program's usage code; no help is dumped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"

namespace korvex {
namespace {

const std::string kBin = KORVEX_BIN_DIR;
const int kLocaleSet = (setenv("LC_ALL", "C", 1), 0);
const std::string kPt =
    "Use --help para ver as op\xC3\xA7\xC3\xB5"
    "es.";

struct Outcome {
    int exit = -1;  // -1: still running when it had said what was awaited, then stopped
    std::string err;
};

// Runs a program with standard input empty until it ends, or until its standard error holds
// `until` (then it is stopped).
Outcome run(const std::vector<std::string>& argv, const std::string& until = {}) {
    test::TempDir tmp;
    std::vector<std::string> full = argv;
    full[0] = kBin + "/" + full[0];
    test::ChildProcess child;
    child.options().argv = full;
    child.options().stderrFile = tmp / "err";
    EXPECT_TRUE(child.start());
    Outcome r;
    const bool ended = test::waitUntil(
        [&] {
            if (child.ended()) return true;
            return !until.empty() && test::readFile(tmp / "err").find(until) != std::string::npos;
        },
        std::chrono::seconds(30));
    if (ended && !child.running() && child.lastExit() < 128) r.exit = child.lastExit();
    child.kill9();
    r.err = test::readFile(tmp / "err");
    return r;
}

struct Case {
    std::vector<std::string> argv;
    int exit;
    std::string said;     // the reason, naming the bad value
    std::string pointer;  // the pointer to --help, in the program's language; empty: none
};

TEST(BadInput, IsNamedWithItsReasonInTheProgramsLanguage) {
    const std::string closed = std::to_string(test::freeListenPort());
    const std::vector<Case> cases = {
        // korvex-cadastro: usage 1, no connection 2.
        {{"korvex-cadastro", "add", "XYZ12"}, 1, "add: \"XYZ12\" n\xC3\xA3o \xC3\xA9 um ID", kPt},
        {{"korvex-cadastro", "add", "00A1", "70000"}, 1, "TIMEOUT \"70000\"", kPt},
        {{"korvex-cadastro", "change", "00A1"}, 1, "faltam argumentos: use change ID TIMEOUT", kPt},
        {{"korvex-cadastro", "delete", "00A1", "00B2"}, 1, "argumentos a mais: use delete ID", kPt},
        {{"korvex-cadastro", "frobnicate"}, 1, "comando desconhecido \"frobnicate\"", kPt},
        {{"korvex-cadastro"}, 1, "falta o comando", kPt},
        {{"korvex-cadastro", "--porta", "99999", "list"}, 1, "--port: \"99999\"", kPt},
        {{"korvex-cadastro", "--port", "x1", "list"}, 1, "--port: \"x1\"", kPt},
        {{"korvex-cadastro", "--format", "xml", "list"}, 1, "--format: \"xml\"", kPt},
        {{"korvex-cadastro", "--foo", "list"}, 1, "argumento inesperado: --foo", kPt},
        {{"korvex-cadastro", "--port"}, 1, "falta o valor de --port", kPt},
        {{"korvex-cadastro", "--port", closed, "--password", "x", "list"},
         2,
         "sem conex\xC3\xA3o com 127.0.0.1:" + closed + ":",
         ""},
        // korvex-modsim and korvex-monsim: usage 2.
        {{"korvex-modsim", "--port", "abc"}, 2, "--port: \"abc\"", kPt},
        {{"korvex-modsim", "--first", "GGGG"},
         2,
         "--first: \"GGGG\" n\xC3\xA3o \xC3\xA9 um ID",
         kPt},
        {{"korvex-modsim", "--cipher", "3"}, 2, "--cipher: \"3\" n\xC3\xA3o \xC3\xA9 um n", kPt},
        {{"korvex-modsim", "--rate", "fast"}, 2, "--rate: \"fast\"", kPt},
        {{"korvex-monsim", "--answer", "maybe"}, 2, "--answer: \"maybe\"", kPt},
        {{"korvex-monsim", "--tcp", "semporta"},
         2,
         "--tcp: \"semporta\" n\xC3\xA3o \xC3\xA9 HOST:PORTA",
         kPt},
        {{"korvex-monsim", "--device", "/dev/ttyS0", "--tcp", "h:1"},
         2,
         "n\xC3\xA3o v\xC3\xA3o juntos",
         kPt},
        {{"korvex-monsim", "--pty", "--link", "/missing/dir/x"},
         1,
         "/missing/dir/x: No such file or directory",
         ""},
        {{"korvex-monsim", "--device", "/missing/tty"},
         1,
         "/missing/tty: No such file or directory",
         ""},
        // korvex-relay: usage 1.
        {{"korvex-relay", "--password", "x", "--module", "12345", "--type", "3"},
         1,
         "--module: \"12345\"",
         kPt},
        {{"korvex-relay", "--module", "00A1", "--type", "3"}, 1, "falta --password", kPt},
        {{"korvex-relay", "--password", "x", "--module", "00A1", "--type", "300"},
         1,
         "--type: \"300\"",
         kPt},
        {{"korvex-relay", "--password", "x", "--module", "00A1", "--type", "2", "--data", "zz"},
         1,
         "--data: \"zz\"",
         kPt},
        // korvex: its command line is in English; usage 2.
        {{"korvex", "--bogus"}, 2, "--bogus", "Use --help to see the options."},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.argv) line += a + " ";
        SCOPED_TRACE(line);
        Outcome r = run(c.argv);
        EXPECT_EQ(r.exit, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        if (!c.pointer.empty()) {
            EXPECT_NE(r.err.find(c.pointer), std::string::npos) << r.err;
        }
        // The reason and the pointer, not the whole help; one language.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        if (c.argv[0] != "korvex") {
            for (const char* english : {"The following", "Expected", "is required", "excludes",
                                        "cannot open", "Could not"})
                EXPECT_EQ(r.err.find(english), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("perdida"), std::string::npos) << r.err;
    }
}

// A monitoring simulator sent to a port where nothing listens says so, and keeps trying.
TEST(BadInput, MonitoringSimulatorSaysItHasNoConnection) {
    const std::string port = std::to_string(test::freeListenPort());
    const std::string said = "sem conex\xC3\xA3o com 127.0.0.1:" + port + ": Connection refused";
    Outcome r = run({"korvex-monsim", "--tcp", "127.0.0.1:" + port}, said);
    EXPECT_EQ(r.exit, -1) << r.err;  // still trying
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvex
