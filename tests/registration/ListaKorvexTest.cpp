/*
 * Tests the ordered entry list through a table of scripted cases and one direct lookup test. Each
 * Case is replayed step by step on a fresh ListaKorvex by the parameterized test. The list is then
 * rendered by show() and compared with an expected string, and the sort column and direction are
 * checked too. The last test covers index and identifier lookups on an empty and a filled list,
 * their out-of-range answers, and the on-line count.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration/ListaKorvex.h"

using korvex::cadastro::EntradaKorvex;
using korvex::cadastro::ListaKorvex;

namespace {

// "00A1:60:1" per entry, in list order.
std::string show(const ListaKorvex& l) {
    // Entries are joined with a single space, which is added only once the string already holds
    // text, so an empty list gives "". The identifier is printed as at least four upper-case hex
    // digits.
    std::string s;
    for (int i = 0; i < l.Count(); ++i) {
        const EntradaKorvex* e = l.EntryAt(i);
        char b[32];
        std::snprintf(b, sizeof b, "%s%04X:%d:%d", s.empty() ? "" : " ", e->id, e->timeout,
                      e->online ? 1 : 0);
        s += b;
    }
    return s;
}

// The meaning of a, b and c depends on op. For add they are identifier and time-out; remove uses
// a; change takes old identifier, new identifier and time-out; online takes identifier and b != 0
// for on line; sort takes a column. Steps that leave the later fields out use their defaults.
struct Step {
    std::string op;  // add, remove, change, online, clear, sort
    int a = 0, b = 0, c = 0;
    // Only add, remove and change are checked against this, and the default of true means only
    // refusals need to spell it out.
    bool result = true;  // of add, remove, change
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;
    // -1 expects no sort column. ascending is compared only when a column is expected.
    int sortColumn = -1;
    bool ascending = true;
};

// Trace of the third case: the adds of 1, 3 and 2 give identifier order 1, 2, 3 with time-outs 9,
// 5, 1. Sorting on column 2 reorders them 3, 2, 1. Adding 0 puts it before 3, the first greater
// identifier in list order, so it goes first. Adding 4 finds no greater identifier and goes last.
// The sort-by-status cases show that equal keys keep their relative order, 1 before 3, in both
// directions.
const Case kCases[] = {
    {"AddKeepsIdentifierOrder",
     {{"add", 0xB2, 120}, {"add", 0xA1, 60}, {"add", 0xC3, 30}},
     "00A1:60:0 00B2:120:0 00C3:30:0"},
    {"AddOfAKnownIdentifierAddsNothing",
     {{"add", 0xA1, 60}, {"add", 0xA1, 5, 0, false}},
     "00A1:60:0"},
    {"AddInAnotherOrderGoesBeforeTheFirstGreater",
     {{"add", 1, 9},
      {"add", 3, 1},
      {"add", 2, 5},
      {"sort", 2},
      {"add", 2, 7, 0, false},  // refused although a greater identifier comes first
      {"add", 0, 0},
      {"add", 4, 0}},
     "0000:0:0 0003:1:0 0002:5:0 0001:9:0 0004:0:0",
     2},
    {"RemoveIdFindsOrNot",
     {{"add", 1}, {"add", 2}, {"remove", 1}, {"remove", 7, 0, 0, false}},
     "0002:0:0"},
    {"ChangeSetsIdentifierAndTimeout",
     {{"add", 1, 10}, {"add", 2, 20}, {"change", 1, 5, 99}},
     "0005:99:0 0002:20:0"},
    {"ChangeToTheSameIdentifierChangesTheTimeout",
     {{"add", 1, 10}, {"change", 1, 1, 11}},
     "0001:11:0"},
    {"ChangeToAnotherEntrysIdentifierFails",
     {{"add", 1, 10}, {"add", 2, 20}, {"change", 1, 2, 5, false}},
     "0001:10:0 0002:20:0"},
    {"ChangeOfAMissingIdentifierFails", {{"add", 1}, {"change", 9, 3, 5, false}}, "0001:0:0"},
    {"SetOnlineMarksOrAddsWithTimeoutZero",
     {{"add", 2, 30}, {"online", 2, 1}, {"online", 1, 1}, {"online", 2, 0}},
     "0001:0:1 0002:30:0"},
    {"ClearAllEmpties", {{"add", 1}, {"add", 2}, {"clear"}}, ""},
    {"SortByStatusTwiceOfflineFirstThenOnlineFirst",
     {{"add", 1, 0}, {"add", 2, 0}, {"add", 3, 0}, {"online", 2, 1}, {"sort", 1}},
     "0001:0:0 0003:0:0 0002:0:1",
     1,
     true},
    {"SortSameColumnAgainReversesAndKeepsEqualKeysInOrder",
     {{"add", 1, 0}, {"add", 2, 0}, {"add", 3, 0}, {"online", 2, 1}, {"sort", 1}, {"sort", 1}},
     "0002:0:1 0001:0:0 0003:0:0",
     1,
     false},
    {"SortByTimeoutAscendingAndAnotherColumnStartsAscending",
     {{"add", 1, 50}, {"add", 2, 10}, {"add", 3, 30}, {"sort", 0}, {"sort", 0}, {"sort", 2}},
     "0002:10:0 0003:30:0 0001:50:0",
     2,
     true},
    {"SortByIdentifierDescending",
     {{"add", 1}, {"add", 3}, {"add", 2}, {"sort", 0}, {"sort", 0}},
     "0003:0:0 0002:0:0 0001:0:0",
     0,
     false},
};

// gtest prints a failing parameter with this, so reports show the case name instead of the
// struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ListaKorvexCases : public ::testing::TestWithParam<Case> {};

TEST_P(ListaKorvexCases, Run) {
    const Case& c = GetParam();
    ListaKorvex l;
    // Steps run in order on the one list. An op outside the listed names is skipped without a
    // check.
    for (const Step& s : c.steps) {
        if (s.op == "add") {
            // Every added entry starts off line; on-line state comes only from SetOnline. The
            // streamed op and identifier say which step failed.
            EXPECT_EQ(l.AddEntry({s.a, s.b, false}), s.result) << s.op << " " << s.a;
        } else if (s.op == "remove") {
            EXPECT_EQ(l.RemoveId(s.a), s.result) << s.op << " " << s.a;
        } else if (s.op == "change") {
            EXPECT_EQ(l.ChangeId(s.a, s.b, s.c), s.result) << s.op << " " << s.a;
        } else if (s.op == "online") {
            // No result is checked here, because the call is expected to add a missing identifier
            // rather than fail.
            l.SetOnline(s.a, s.b != 0);
        } else if (s.op == "clear") {
            l.ClearAll();
        } else if (s.op == "sort") {
            l.SortByColumn(s.a);
        }
    }
    EXPECT_EQ(show(l), c.expected);
    EXPECT_EQ(l.SortColumn(), c.sortColumn);
    if (c.sortColumn >= 0) {
        EXPECT_EQ(l.Ascending(), c.ascending);
    }
}

// The generator turns each Case name into the test name, so names must be unique and valid gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(ListaKorvex, ListaKorvexCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The identifier 0xB2 lies at index 1 because entries are kept in identifier order, whatever their
// on-line flag. EntryAt answers nullptr both past the end and for a negative index.
TEST(ListaKorvex, LookupsAndCounts) {
    ListaKorvex l;
    EXPECT_EQ(l.EntryAt(0), nullptr);
    EXPECT_EQ(l.IndexOfId(1), -1);
    l.AddEntry({0xA1, 60, true});
    l.AddEntry({0xB2, 0, false});
    l.AddEntry({0xC3, 0, true});
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.CountOnline(), 2);
    EXPECT_EQ(l.IndexOfId(0xB2), 1);
    ASSERT_NE(l.EntryAt(2), nullptr);
    EXPECT_EQ(l.EntryAt(2)->id, 0xC3);
    EXPECT_EQ(l.EntryAt(3), nullptr);
    EXPECT_EQ(l.EntryAt(-1), nullptr);
}

}  // namespace
