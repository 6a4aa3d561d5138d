#include <gtest/gtest.h>

#include "receiver/intake/LoginRefusals.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// A flood of refused logins over many identifiers gives one report per spacing, and a summary
// a minute after the first one withheld, with the count and the first few names.
TEST(LoginRefusals, BoundedReportsThenOneSummaryWithTheCount) {
    LoginRefusals r;
    const LoginRefusals::Time t0{};
    EXPECT_TRUE(r.refused("0001", "10.0.0.5", true, t0));
    int reports = 0;
    for (int i = 1; i <= 5000; ++i)
        reports += r.refused(std::to_string(1000 + i % 1000), "10.0.0." + std::to_string(i % 7),
                             true, t0 + i * 10ms);
    EXPECT_EQ(reports, 2) << "one at 20 s, one at 40 s";
    EXPECT_FALSE(r.takeSummary(t0 + 59s));
    auto s = r.takeSummary(t0 + 70s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->withheld, 4998);
    EXPECT_EQ(s->ids.size(), LoginRefusals::kSample);
    EXPECT_EQ(s->addresses.size(), LoginRefusals::kSample);
    EXPECT_FALSE(r.takeSummary(t0 + 200s)) << "nothing since";
    // The summary's event counts as a report.
    EXPECT_TRUE(r.refused("0001", "10.0.0.5", true, t0 + 200s));
}

TEST(LoginRefusals, UnregisteredIdentifiersOnlyInTheSummary) {
    LoginRefusals r;
    const LoginRefusals::Time t0{};
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(r.refused(std::to_string(i), "10.0.0.9", false, t0));
    EXPECT_TRUE(r.refused("0001", "10.0.0.5", true, t0 + 1s)) << "registered ones not held up";
    auto s = r.takeSummary(t0 + 60s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->withheld, 0);
    EXPECT_EQ(s->unregistered, 100);
    EXPECT_EQ(s->unregisteredIds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

}  // namespace
}  // namespace korvex
