// korvex --set-password as a real process: from standard input and from a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "receiver/config/SegCfg.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace korvex {
namespace {

namespace fs = std::filesystem;
// This is the build directory of the binaries; each use appends /korvex to it.
const std::string kBin = KORVEX_BIN_DIR;

// Runs `korvex --set-password --dir DIR` with `input` on a pipe as its standard input; the exit
// code and standard error.
int setPassword(const fs::path& dir, const std::string& input, std::string* err = nullptr) {
    // Standard error goes to a directory of its own, so the folder under test holds only what
    // korvex writes there.
    test::TempDir tmp;
    test::ChildProcess child;
    child.options().argv = {kBin + "/korvex", "--set-password", "--dir", dir.string()};
    child.options().stderrFile = tmp / "err";
    child.options().stdinPipe = true;
    EXPECT_TRUE(child.start());
    EXPECT_TRUE(child.send(input));
    // Closing the pipe gives korvex end of input, which the "no input" and "without a line end"
    // cases rely on.
    child.closeInput();
    const int code = child.wait();
    if (err) *err = test::readFile(tmp / "err");
    return code;
}

// One standard-input run holds its input, the expected exit code and stored password, and a piece
// of the expected message.
struct Case {
    const char* name;
    std::string input;
    int exit;
    std::string stored;  // the password in SEG.CFG afterwards; empty: no file
    const char* said;    // part of standard error
};

TEST(SetPassword, FromStandardInput) {
    const std::vector<Case> cases = {
        {"plain", "segredo\n", 0, "segredo", "written"},
        {"without a line end", "segredo", 0, "segredo", "written"},
        {"CR LF", "segredo\r\nother\n", 0, "segredo", "written"},
        {"fifteen characters", "123456789012345\n", 0, "123456789012345", "written"},
        {"accented, kept in Windows-1252", "s\xC3\xA9nha\n", 0, "s\xE9nha", "written"},
        {"empty line", "\n", 1, "", "empty"},
        {"no input", "", 1, "", "empty"},
        {"sixteen characters", "1234567890123456\n", 1, "", "at most 15"},
        {"not in Windows-1252", "senha\xE2\x82\xAC\xE2\x9C\x93\n", 1, "", "Windows-1252"},
    };
    // Each case gets a new folder, so a file left by an earlier case cannot make a later one pass.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        std::string err;
        EXPECT_EQ(setPassword(dir.path(), c.input, &err), c.exit);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        // Every refused input must leave no SEG.CFG behind.
        if (c.stored.empty()) {
            EXPECT_FALSE(fs::exists(dir / "SEG.CFG"));
            continue;
        }
        StoredPassword p = SegCfg((dir / "SEG.CFG").string()).protectionPassword();
        EXPECT_EQ(p.state, StoredPassword::State::Present);
        EXPECT_EQ(p.text, c.stored);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "SEG.CFG").c_str(), &st), 0);
        // Only the owner may read or write the file.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The size does not follow the password: "segredo" (7 characters) and the 15-character
        // case both give 16 bytes.
        EXPECT_EQ(fs::file_size(dir / "SEG.CFG"), 16u);
    }
}

// The file holds both passwords before the child runs, and only the protection password may
// change.
TEST(SetPassword, KeepsTheOperatorPasswordAndReplacesTheProtectionOne) {
    test::TempDir dir;
    SegCfg seg((dir / "SEG.CFG").string());
    ASSERT_TRUE(seg.createProtectionPassword("antiga"));
    ASSERT_TRUE(seg.setOperatorPassword("operador"));
    EXPECT_EQ(setPassword(dir.path(), "nova\n"), 0);
    EXPECT_EQ(seg.protectionPassword().text, "nova");
    EXPECT_EQ(seg.operatorPassword(), "operador");
    // A refused password leaves the file as it was.
    EXPECT_EQ(setPassword(dir.path(), "\n"), 1);
    // The "\n" run exited 1, and the protection password is still the one the first run stored.
    EXPECT_EQ(seg.protectionPassword().text, "nova");
}

// From a terminal: typed twice, never echoed; two different typings write nothing.
TEST(SetPassword, FromATerminalWithoutEcho) {
    struct Typed {
        const char* first;
        const char* second;
        int exit;
    };
    // Matching typings must exit 0 and write the file; differing ones must exit 1 and write
    // nothing.
    for (const Typed& t : {Typed{"segredo1", "segredo1", 0}, Typed{"segredo1", "segredo2", 1}}) {
        test::TempDir dir;
        int master = -1;
        // The child gets a pseudo-terminal as its standard input, output and error, so korvex
        // prompts on a terminal instead of reading a pipe.
        pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::execl((kBin + "/korvex").c_str(), "korvex", "--set-password", "--dir",
                    dir.str().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        // This lambda appends everything read to seen until seen holds the text. It returns false
        // when nothing comes within 30 s, or when the terminal reports end or an error.
        auto readUntil = [&](const std::string& what) {
            char buf[256];
            while (seen.find(what) == std::string::npos) {
                pollfd p{master, POLLIN, 0};
                if (::poll(&p, 1, 30000) != 1) return false;  // bounded: a stuck child fails
                ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) return false;
                seen.append(buf, static_cast<std::size_t>(n));
            }
            return true;
        };
        ASSERT_TRUE(readUntil("password: ")) << seen;
        std::string line = std::string(t.first) + "\n";
        ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ASSERT_TRUE(readUntil("again: ")) << seen;
        line = std::string(t.second) + "\n";
        ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        readUntil("\x01");     // everything until the child closes the terminal
        ::kill(pid, SIGKILL);  // a no-op for a child that ended, as it should have
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        // A child ended by a signal counts as -1, which matches neither expected code.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, t.exit) << seen;
        // Both typings start with "segredo", so an echo of either one would show up here.
        EXPECT_EQ(seen.find("segredo"), std::string::npos) << seen;
        EXPECT_EQ(fs::exists(dir / "SEG.CFG"), t.exit == 0);
    }
}

}  // namespace
}  // namespace korvex
