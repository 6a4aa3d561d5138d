/*
 * Checks the utility layer with real files in temporary folders: conversion between code page 1252
 * and UTF-8, atomic replacement and exclusive creation of files, the modes, owners and temporary
 * names those writes respect, the path helpers, and the manual clock. File tests count the
 * folder's entries afterwards to prove that no temporary file was left. Mode expectations for new
 * files are taken under the process umask, which is read and restored first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "common/util/Clock.h"
#include "common/util/Cp1252.h"
#include "common/util/Files.h"
#include "tests/support/TempDir.h"

using namespace korvex;

TEST(Cp1252Test, RoundTripsTheCodePage) {
    const std::string cp = "Inv\xE1lidos \x80 \x93ok\x94 \xC7";
    // Hex escapes take every following hex digit; this size of 9 confirms that the escape here
    // ended before the "l" and stands for one byte.
    EXPECT_EQ(std::string("Inv\xE1lidos").size(), 9u);
    std::string utf8 = cp1252ToUtf8(cp);
    EXPECT_EQ(utf8, "Inválidos € “ok” Ç");
    // The round trip returns the exact original bytes.
    EXPECT_EQ(utf8ToCp1252(utf8), cp);
    // Characters outside the code page and broken sequences become '?'.
    EXPECT_EQ(utf8ToCp1252("a\xE2\x82"), "a?");
    EXPECT_EQ(utf8ToCp1252("\xF0\x9F\x98\x80x"), "?x");
    EXPECT_EQ(utf8ToCp1252("\xFFz"), "?z");
}

TEST(FilesTest, AtomicWriteReplacesWholeAndFailsCleanly) {
    test::TempDir dir;
    std::string path = (dir / "a.txt").string();
    ASSERT_TRUE(writeFileAtomic(path, "one"));
    ASSERT_TRUE(writeFileAtomic(path, "two", Durability::DataSync));
    std::string text;
    ASSERT_TRUE(readWholeFile(path, text));
    EXPECT_EQ(text, "two");
    // Writing inside a folder that does not exist fails instead of creating the folder.
    EXPECT_FALSE(writeFileAtomic((dir / "missing" / "a.txt").string(), "x"));
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    // Only a.txt remains, so neither the two writes nor the failed one left a temporary name
    // behind.
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(isTemporaryName("13.eve.tmp4711"));
    EXPECT_FALSE(isTemporaryName("13.eve"));
    // A bare .tmp ending does not count; a number must follow .tmp for the name to count.
    EXPECT_FALSE(isTemporaryName("x.tmp"));
    EXPECT_EQ(folderOf("c:\\KORVEX\\Log\\log.txt"), "c:\\KORVEX\\Log");
    // Backslash and slash both separate folders, and the last one of either kind splits the path.
    EXPECT_EQ(folderOf("Log/a\\b.log"), "Log/a");
    EXPECT_EQ(fileNameOf("Log/x.log"), "x.log");
    // A name without a folder gives an empty folder.
    EXPECT_EQ(folderOf("x.log"), "");
}

TEST(FilesTest, ExclusiveCreateMakesWholeFilesAndNeverReplacesOne) {
    test::TempDir dir;
    // createFileExclusive works relative to an open directory descriptor.
    int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    ASSERT_TRUE(createFileExclusive(dfd, "7.eve", "first\r\n", 0644));
    int fd = -1;
    // The name is taken: the file there keeps its content.
    errno = 0;
    EXPECT_FALSE(createFileExclusive(dfd, "7.eve", "second\r\n", 0644, &fd));
    EXPECT_EQ(errno, EEXIST);
    // A failed create leaves the caller's descriptor untouched at -1.
    EXPECT_EQ(fd, -1);
    // A kept descriptor is the new file's, open for a flush.
    ASSERT_TRUE(createFileExclusive(dfd, "8.eve", "third\r\n", 0600, &fd));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    // One link means the file exists under its name only, with no second name left pointing at it.
    EXPECT_EQ(st.st_nlink, 1u);
    ::close(fd);
    std::string text;
    ASSERT_TRUE(readWholeFile((dir / "7.eve").string(), text));
    EXPECT_EQ(text, "first\r\n");
    ASSERT_TRUE(readWholeFile((dir / "8.eve").string(), text));
    EXPECT_EQ(text, "third\r\n");
    // Nothing else is left in the folder.
    std::set<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"7.eve", "8.eve"}));
    ::close(dfd);
}

namespace {
mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
int entries(const std::filesystem::path& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}
}  // namespace

// A rewrite keeps the file's mode; a read-only file is not replaced; password files are the
// owner's alone from the start.
TEST(FilesTest, AtomicWriteKeepsModesAndRefusesReadOnlyFiles) {
    test::TempDir dir;
    // umask can only be read by setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    // New files get 0644 or 0600 less the umask. Existing files keep their mode under Shared and
    // Owner, while Private narrows 0644 to 0600. Files without owner write permission (0444, 0400)
    // are refused with EACCES and keep their old content.
    const struct {
        mode_t before;  // 0: no file yet
        FileAccess access;
        bool written;
        mode_t after;
    } cases[] = {
        {0, FileAccess::Shared, true, static_cast<mode_t>(0644 & ~mask)},
        {0, FileAccess::Private, true, static_cast<mode_t>(0600 & ~mask)},
        {0640, FileAccess::Shared, true, 0640},
        {0604, FileAccess::Shared, true, 0604},
        {0644, FileAccess::Private, true, 0600},
        {0, FileAccess::Owner, true, static_cast<mode_t>(0600 & ~mask)},
        {0640, FileAccess::Owner, true, 0640},
        {0444, FileAccess::Shared, false, 0444},
        {0400, FileAccess::Private, false, 0400},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string path = (dir / ("f" + std::to_string(n++))).string();
        if (k.before != 0) {
            test::writeFile(path, "old");
            ASSERT_EQ(::chmod(path.c_str(), k.before), 0);
        }
        errno = 0;
        EXPECT_EQ(writeFileAtomic(path, "new", Durability::DataSync, k.access), k.written)
            << std::oct << k.before;
        if (!k.written) {
            EXPECT_EQ(errno, EACCES);
        }
        EXPECT_EQ(modeOf(path), k.after) << std::oct << k.before;
        EXPECT_EQ(test::readFile(path), k.written ? "new" : "old");
    }
    // A temporary file left under this process id by an earlier run does not lend its mode.
    const std::string stale = (dir / "pw").string();
    // The leftover takes the exact temporary name this process would use.
    test::writeFile(stale + ".tmp" + std::to_string(::getpid()), "junk");
    ASSERT_EQ(::chmod((stale + ".tmp" + std::to_string(::getpid())).c_str(), 0666), 0);
    ASSERT_TRUE(writeFileAtomic(stale, "new", Durability::None, FileAccess::Private));
    EXPECT_EQ(modeOf(stale), static_cast<mode_t>(0600 & ~mask));
    // The pw file itself now counts; the leftover temporary is gone.
    ++n;
    // A link planted under the temporary name is not followed: its target stays as it was.
    const std::string target = (dir / "target").string();
    test::writeFile(target, "precious");
    const std::string linked = (dir / "linked").string();
    // Planted under the temporary name this process would use for linked.
    ASSERT_EQ(::symlink(target.c_str(), (linked + ".tmp" + std::to_string(::getpid())).c_str()), 0);
    ASSERT_TRUE(writeFileAtomic(linked, "new", Durability::None, FileAccess::Owner));
    EXPECT_EQ(test::readFile(target), "precious");
    EXPECT_EQ(test::readFile(linked), "new");
    EXPECT_EQ(modeOf(linked), static_cast<mode_t>(0600 & ~mask));
    // target and linked join the count: 9 case files, pw, target and linked make 12, so the
    // planted link is gone too.
    n += 2;
    // Nothing but the files themselves: no temporary file is left behind.
    EXPECT_EQ(entries(dir.path()), n);
    EXPECT_TRUE(canRewrite((dir / "absent").string()));
    // A folder cannot be rewritten; a path with nothing there can.
    EXPECT_FALSE(canRewrite(dir.str()));  // a folder
}

TEST(FilesTest, AtomicWriteKeepsTheOwnerWhereItMay) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a privileged process may give files away";
    }
    test::TempDir dir;
    const std::string path = (dir / "owned").string();
    test::writeFile(path, "old");
    // Arbitrary user and group ids.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    ASSERT_TRUE(writeFileAtomic(path, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    // The new file takes the old file's owner and group.
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock;
    clock.setLocal(2026, 12, 31, 23, 59, 59, 500);
    LocalTime t = clock.local();
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.millisecond, 500);
    auto m = clock.monotonic();
    // 600 ms past 23:59:59.500 crosses midnight into the next year at 00:00:00.100.
    clock.advance(std::chrono::milliseconds(600));
    t = clock.local();
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(clock.secondOfDay(), 0);
    // The monotonic reading moves by exactly the advance, independent of the calendar.
    EXPECT_EQ(clock.monotonic() - m, std::chrono::milliseconds(600));
}
