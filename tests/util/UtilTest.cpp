#include <gtest/gtest.h>

#include "Clock.h"
#include "Cp1252.h"
#include "Files.h"
#include "TempDir.h"

using namespace korvex;

TEST(Cp1252Test, RoundTripsTheCodePage) {
    const std::string cp = "Inv\xE1lidos \x80 \x93ok\x94 \xC7";
    EXPECT_EQ(std::string("Inv\xE1lidos").size(), 9u);
    std::string utf8 = cp1252ToUtf8(cp);
    EXPECT_EQ(utf8, "Inválidos € “ok” Ç");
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
    EXPECT_FALSE(writeFileAtomic((dir / "missing" / "a.txt").string(), "x"));
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(isTemporaryName("13.eve.tmp4711"));
    EXPECT_FALSE(isTemporaryName("13.eve"));
    EXPECT_FALSE(isTemporaryName("x.tmp"));
    EXPECT_EQ(folderOf("c:\\KORVEX\\Log\\log.txt"), "c:\\KORVEX\\Log");
    EXPECT_EQ(folderOf("Log/a\\b.log"), "Log/a");
    EXPECT_EQ(fileNameOf("Log/x.log"), "x.log");
    EXPECT_EQ(folderOf("x.log"), "");
}

TEST(ClockTest, ManualClockMovesOnlyWhenTold) {
    ManualClock clock;
    clock.setLocal(2026, 12, 31, 23, 59, 59, 500);
    LocalTime t = clock.local();
    EXPECT_EQ(t.year, 2026);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.millisecond, 500);
    auto m = clock.monotonic();
    clock.advance(std::chrono::milliseconds(600));
    t = clock.local();
    EXPECT_EQ(t.year, 2027);
    EXPECT_EQ(t.month, 1);
    EXPECT_EQ(t.day, 1);
    EXPECT_EQ(clock.secondOfDay(), 0);
    EXPECT_EQ(clock.monotonic() - m, std::chrono::milliseconds(600));
}
