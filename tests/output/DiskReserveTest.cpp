#include <gtest/gtest.h>

#include <optional>

#include "receiver/output/DiskReserve.h"

using namespace korvex;

namespace {
constexpr std::uint64_t MB = 1024 * 1024;
}

TEST(DiskReserveTest, ReserveFromTheSetting) {
    struct Case {
        int setting;
        std::uint64_t total, reserve;
    } cases[] = {
        {-1, 1000 * MB, 10 * MB},      // absent: 1 % ...
        {-1, 500000 * MB, 100 * MB},   // ... at most 100 MB
        {-1, 0, 0},                    // nothing known about the disk
        {0, 500000 * MB, 0},           // no reserve
        {5, 1000 * MB, 5 * MB},        // set by hand, in MB
        {2000, 1000 * MB, 2000 * MB},  // larger than the disk: nothing is taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(DiskReserve::ReserveBytes(c.setting, c.total), c.reserve);
    }
    EXPECT_EQ(DiskReserve::ResumeBytes(100 * MB), 105 * MB);
    EXPECT_EQ(DiskReserve::ResumeBytes(1000 * MB), 1010 * MB);
}

// Low below the reserve; taking resumes above the reserve and its margin, by itself.
TEST(DiskReserveTest, LowBelowTheReserveAndBackAboveItsMargin) {
    std::optional<DiskReserve::Space> space = DiskReserve::Space{1000 * MB, 50 * MB};
    int looks = 0;
    DiskReserve r(
        "x",
        [&](const std::string& folder) {
            EXPECT_EQ(folder, "x");
            ++looks;
            return space;
        },
        std::chrono::milliseconds(0));
    EXPECT_TRUE(r.Allows(20));
    space->free = 19 * MB;
    EXPECT_FALSE(r.Allows(20));
    EXPECT_TRUE(r.Low(20));
    EXPECT_EQ(r.LastFree(), 19 * MB);
    EXPECT_EQ(r.LastReserve(), 20 * MB);
    space->free = 20 * MB + 512 * 1024;  // above the reserve, not above its margin
    EXPECT_FALSE(r.Allows(20));
    space->free = 21 * MB;
    EXPECT_TRUE(r.Allows(20));
    EXPECT_TRUE(r.Allows(0));  // no reserve
    space->free = 0;
    EXPECT_FALSE(r.Allows(0)) << "no reserve, but full: not even one event fits";
    space.reset();  // the disk cannot be asked: the write will tell
    EXPECT_TRUE(r.Allows(20));
    EXPECT_EQ(looks, 8);  // every call looked, with an interval of 0
}

TEST(DiskReserveTest, LooksAtTheDiskAtMostOncePerInterval) {
    int looks = 0;
    DiskReserve r(
        "x",
        [&](const std::string&) {
            ++looks;
            return DiskReserve::Space{1000 * MB, 0};
        },
        std::chrono::hours(1));
    EXPECT_FALSE(r.Allows(-1));
    EXPECT_FALSE(r.Allows(-1));
    EXPECT_EQ(looks, 1);
}

// Many events within one interval: each counts one block, and the disk is asked again before
// the room above the reserve could be used up.
TEST(DiskReserveTest, LooksAgainBeforeEventsReachIntoTheReserve) {
    DiskReserve::Space space{1000 * MB, MB + 10 * 4096, 4096};
    int looks = 0;
    DiskReserve r(
        "x",
        [&](const std::string&) {
            ++looks;
            return space;
        },
        std::chrono::hours(1));
    int taken = 0;
    while (taken < 100 && r.Allows(1)) {
        ++taken;
        space.free -= 4096;  // what each event's file takes
    }
    // Taken while the free space was not below the reserve: the last one while it was exactly at
    // it.
    EXPECT_EQ(taken, 11);
    EXPECT_EQ(space.free, MB - 4096);
    EXPECT_GE(looks, 2);
}
