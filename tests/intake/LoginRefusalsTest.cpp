#include <gtest/gtest.h>

#include "receiver/intake/LoginRefusals.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// A flood of refused logins for one identifier gives one report a minute, with the count.
TEST(LoginRefusals, OneReportPerIdentifierPerMinuteWithTheCount) {
    LoginRefusals r;
    const LoginRefusals::Time t0{};
    auto v = r.refused("0001", t0);
    EXPECT_TRUE(v.report);
    EXPECT_EQ(v.count, 1);
    int reports = 0;
    for (int i = 1; i <= 4611; ++i) reports += r.refused("0001", t0 + i * 10ms).report;
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(r.refused("0002", t0 + 1s).report) << "each identifier on its own";
    v = r.refused("0001", t0 + 60s);
    EXPECT_TRUE(v.report);
    EXPECT_EQ(v.count, 4612);
    v = r.refused("0001", t0 + 121s);
    EXPECT_TRUE(v.report);
    EXPECT_EQ(v.count, 1);
}

TEST(LoginRefusals, ManyIdentifiersStayBounded) {
    LoginRefusals r;
    const LoginRefusals::Time t0{};
    int reports = 0;
    for (std::size_t i = 0; i < 3 * LoginRefusals::kMaxKept; ++i)
        reports += r.refused(std::to_string(i), t0).report;
    EXPECT_EQ(reports, static_cast<int>(LoginRefusals::kMaxKept));
    // A minute on, room is made again.
    EXPECT_TRUE(r.refused("new", t0 + 61s).report);
}

}  // namespace
}  // namespace korvex
