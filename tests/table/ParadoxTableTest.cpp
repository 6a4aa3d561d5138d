/*
 * Checks the ParadoxTable reader against real sample tables, when the fixtures folder has them,
 * and against tables built in memory with buildParadoxTable. The built tables vary the header
 * version, the block size, the records per block and the block order, so row order has to come
 * from the block chain. Single-field tables pin the text given for integer limits and for real
 * numbers. Damaged, truncated, looping, encrypted and zero-width inputs check that parse either
 * fails with an error or keeps only the whole records it could read. Rows are always compared as
 * the texts that text() gives for each field.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "receiver/table/ParadoxTable.h"
#include "tests/table/ParadoxWriter.h"

using korvex::ParadoxTable;
using korvex::test::buildParadoxTable;
using korvex::test::PxField;
using korvex::test::PxOptions;
using korvex::test::PxValue;

namespace {

// The samples live outside the test tree, and the tests that use them skip when they are absent.
const std::filesystem::path kParadoxDir = std::filesystem::path(KORVEX_FIXTURES_DIR) / "paradox";

// A row as the text of each field in order; as the expectations below show, a null field reads as
// an empty string.
std::vector<std::string> rowTexts(const ParadoxTable& t, std::size_t row) {
    std::vector<std::string> out;
    for (std::size_t f = 0; f < t.fields().size(); ++f) out.push_back(t.text(row, f));
    return out;
}

using Row = std::vector<std::string>;

// Real tables written by Paradox itself, read in place from the shared fixtures.
struct FixtureCase {
    const char* file;
    // The header version that version() must report.
    int version;
    // Each field's name, type code and size as the header declares them.
    std::vector<ParadoxTable::Field> fields;
    std::size_t rows;
    std::vector<std::pair<std::size_t, Row>> someRows;  // (row index, texts); SIZE_MAX = last row
};

class ParadoxFixtures : public ::testing::TestWithParam<FixtureCase> {};

// Checks the header field by field, so a mismatch names the field, then checks the row count and
// the listed rows.
TEST_P(ParadoxFixtures, ReadsTheTableAsParadoxWroteIt) {
    const FixtureCase& c = GetParam();
    std::filesystem::path path = kParadoxDir / c.file;
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << "Paradox sample tables not present at " << kParadoxDir
                     << " (shared fixtures folder absent); nothing to check against";
    ParadoxTable t;
    ASSERT_TRUE(t.open(path.string())) << t.error();
    EXPECT_EQ(t.version(), c.version);
    ASSERT_EQ(t.fields().size(), c.fields.size());
    for (std::size_t i = 0; i < c.fields.size(); ++i) {
        EXPECT_EQ(t.fields()[i].name, c.fields[i].name);
        EXPECT_EQ(t.fields()[i].type, c.fields[i].type) << c.fields[i].name;
        EXPECT_EQ(t.fields()[i].size, c.fields[i].size) << c.fields[i].name;
    }
    ASSERT_EQ(t.rowCount(), c.rows);
    for (const auto& [index, texts] : c.someRows) {
        // SIZE_MAX stands for the last row, so a case need not know the row count in its list. The
        // row count is asserted first, so this never computes 0 - 1.
        std::size_t row = index == SIZE_MAX ? t.rowCount() - 1 : index;
        EXPECT_EQ(rowTexts(t, row), texts) << "row " << row;
    }
}

// In long.db the LONG value of row 2 is null and reads as empty. DECIMAL.DB shows reals printed
// without trailing zeros, e.g. 200 and -1.387.
INSTANTIATE_TEST_SUITE_P(
    Samples, ParadoxFixtures,
    ::testing::Values(
        FixtureCase{"STORE.DB",
                    3,
                    {{"Store #", 0x01, 2},
                     {"Store Name", 0x01, 30},
                     {"Store City", 0x01, 20},
                     {"Store State", 0x01, 2}},
                    4,
                    {{0, {"A", "Video Village", "San Mateo", "CA"}},
                     {SIZE_MAX, {"D", "Video West", "Los Angeles", "CA"}}}},
        FixtureCase{
            "TAXRATE.DB",
            3,
            {{"Store State", 0x01, 2}, {"Customer State", 0x01, 2}, {"Sales Tax Rate", 0x06, 8}},
            9,
            {{0, {"CA", "CA", "6.5"}}}},
        FixtureCase{"EMPLOYEE.DB",
                    3,
                    {{"Store #", 0x01, 2}, {"Employee #", 0x03, 2}, {"Employee Name", 0x01, 20}},
                    21,
                    {{0, {"A", "1", "Cynthia Elkins"}}, {SIZE_MAX, {"D", "3", "Sue Bilmes"}}}},
        FixtureCase{"long.db",
                    0x0B,
                    {{"Id", 0x16, 4}, {"LONG", 0x04, 4}},
                    3,
                    {{0, {"1", "1"}}, {1, {"2", "2"}}, {2, {"3", ""}}}},
        FixtureCase{"DECIMAL.DB",
                    0x0C,
                    {{"DECIMAL", 0x06, 8}},
                    9,
                    {{0, {"-200"}},
                     {1, {"-20"}},
                     {2, {"-1"}},
                     {3, {"1"}},
                     {4, {"20"}},
                     {5, {"200"}},
                     {6, {"200.36"}},
                     {7, {"1.37"}},
                     {8, {"-1.387"}}}}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
        // Builds test names from file names, turning each non-alphanumeric character into '_', so
        // STORE.DB becomes STORE_DB and long.db becomes long_db.
        std::string n = info.param.file;
        for (auto& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(ParadoxFixtureRows, RowsInsideTheSamples) {
    if (!std::filesystem::exists(kParadoxDir / "EMPLOYEE.DB"))
        GTEST_SKIP() << "Paradox sample tables not present at " << kParadoxDir;
    auto contains = [](const ParadoxTable& t, const Row& want) {
        for (std::size_t r = 0; r < t.rowCount(); ++r)
            if (rowTexts(t, r) == want) return true;
        return false;
    };
    ParadoxTable employee, tax, store;
    ASSERT_TRUE(employee.open((kParadoxDir / "EMPLOYEE.DB").string()));
    ASSERT_TRUE(tax.open((kParadoxDir / "TAXRATE.DB").string()));
    ASSERT_TRUE(store.open((kParadoxDir / "STORE.DB").string()));
    EXPECT_TRUE(contains(employee, {"C", "3", "Jonathon Fellipelli"}));
    EXPECT_TRUE(contains(tax, {"OR", "OR", "5.5"}));
    // fieldIndex ignores case when it matches names, and gives -1 for a name it does not know.
    EXPECT_EQ(employee.fieldIndex("employee name"), 2);
    EXPECT_EQ(store.fieldIndex("Store Zip"), -1);
    // Row 99 lies beyond EMPLOYEE.DB's 21 rows; isNull reports true there instead of failing.
    EXPECT_TRUE(employee.isNull(99, 0));
}

// Tables built here, in every header version the import may meet.
class ParadoxVersions : public ::testing::TestWithParam<int> {};

// Forty rows with varied signs plus one null row, read in every header version.
TEST_P(ParadoxVersions, ReadsEveryFieldTypeAcrossBlocks) {
    std::vector<PxField> fields = {{"ID", 0x16, 4},
                                   {"NAME", 0x01, 6},
                                   {"SMALL", 0x03, 2},
                                   {"BIG", 0x04, 4},
                                   {"REAL", 0x06, 8}};
    std::vector<std::vector<PxValue>> rows;
    std::vector<Row> want;
    for (int i = 0; i < 40; ++i) {
        // The signs vary with i: for i = 3, SMALL is -300, BIG is 210000 and REAL is 3 * 1.25 - 10
        // = -6.25.
        long long small = (i % 2 ? -1 : 1) * i * 100;
        long long big = (i % 3 ? 1 : -1) * 70000LL * i;
        double real = i * 1.25 - 10;
        rows.push_back({PxValue{static_cast<long long>(i + 1)}, PxValue{"N" + std::to_string(i)},
                        PxValue{small}, PxValue{big}, PxValue{real}});
        char r[32];
        // The expected real text uses %.15g, so the reader's text must match that short form, e.g.
        // -6.25, and 0 for i = 8.
        std::snprintf(r, sizeof r, "%.15g", real);
        want.push_back({std::to_string(i + 1), "N" + std::to_string(i), std::to_string(small),
                        std::to_string(big), r});
    }
    // Row 41 leaves SMALL, BIG and REAL null, while NAME fills all six of its bytes.
    rows.push_back({PxValue{41LL}, PxValue{"SIXSIX"}, std::nullopt, std::nullopt, std::nullopt});
    want.push_back({"41", "SIXSIX", "", "", ""});  // a full alpha field has no terminator

    PxOptions o;
    o.version = GetParam();
    o.blockKb = 1;
    // 41 records at 7 per block need 6 blocks: five full ones and one holding 6 records.
    o.recordsPerBlock = 7;   // six blocks
    o.reverseBlocks = true;  // the chain, not the file order, gives the table order
    ParadoxTable t;
    ASSERT_TRUE(t.parse(buildParadoxTable(fields, rows, o))) << t.error();
    EXPECT_EQ(t.version(), GetParam());
    ASSERT_EQ(t.rowCount(), want.size());
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(rowTexts(t, r), want[r]) << "row " << r;
    // isNull counts from 0: row 40 is the 41st row, and field 2 is SMALL.
    EXPECT_TRUE(t.isNull(40, 2));
    EXPECT_FALSE(t.isNull(40, 1));
}

INSTANTIATE_TEST_SUITE_P(HeaderVersions, ParadoxVersions, ::testing::Values(3, 4, 7, 9, 11, 12));

// Each case builds a table of one field and one row, and checks the text the reader gives for the
// value written.
TEST(ParadoxValues, IntegerLimitsAndSpecialNumbers) {
    struct Case {
        std::uint8_t type;
        std::uint8_t size;
        PxValue value;
        std::string text;
    } cases[] = {
        {0x03, 2, PxValue{32767LL}, "32767"},
        {0x03, 2, PxValue{-32767LL}, "-32767"},
        {0x03, 2, PxValue{0LL}, "0"},
        {0x04, 4, PxValue{2147483647LL}, "2147483647"},
        {0x04, 4, PxValue{-2147483647LL}, "-2147483647"},
        {0x06, 8, PxValue{0.0}, "0"},
        {0x06, 8, PxValue{3600.0}, "3600"},
        {0x06, 8, PxValue{-0.5}, "-0.5"},
        {0x06, 8, PxValue{1e20}, "1e+20"},
        {0x01, 4,
         PxValue{std::string("00\xC1"
                             "1")},
         "00\xC1"
         "1"},
    };
    for (const auto& c : cases) {
        std::string bytes = buildParadoxTable({{"F", c.type, c.size}}, {{c.value}}, {});
        ParadoxTable t;
        ASSERT_TRUE(t.parse(bytes)) << t.error();
        ASSERT_EQ(t.rowCount(), 1u);
        EXPECT_EQ(t.text(0, 0), c.text);
    }
    // Types the import does not need still read, as text or empty, without failing the table.
    EXPECT_EQ(ParadoxTable::fieldText(0x09, std::string("\x81", 1)), "True");
    EXPECT_EQ(ParadoxTable::fieldText(0x09, std::string("\x80", 1)), "False");
    EXPECT_EQ(ParadoxTable::fieldText(0x02, std::string("\x80\x0B\x49\x20", 4)), "31/12/2025");
    EXPECT_EQ(ParadoxTable::fieldText(0x14, std::string("\x80\x00\x0E\x10", 4)), "00:00:03");
    EXPECT_EQ(ParadoxTable::fieldText(0x18, std::string("\x01\x02", 2)), "");
    // Two zero bytes in a short-integer field read as null (nullopt), while a written 0 reads as
    // "0" in the cases above.
    EXPECT_EQ(ParadoxTable::fieldText(0x03, std::string("\0\0", 2)), std::nullopt);
    // An integer field of a damaged header may be eight bytes wide.
    EXPECT_EQ(ParadoxTable::fieldText(0x04, "\x7F" + std::string(7, '\xFF')), "-1");
    EXPECT_EQ(ParadoxTable::fieldText(0x04, std::string("\x80\0\0\0\0\0\0\x05", 8)), "5");
}

// Thirty rows of two 4-byte fields make 8-byte records, and at 10 records per 1 KB block they fill
// three blocks. The offsets below take the blocks to start at 0x800, each with a 6-byte header.
TEST(ParadoxDamage, DamagedFilesFailOrKeepWhatIsReadable) {
    std::vector<PxField> fields = {{"A", 0x01, 4}, {"B", 0x04, 4}};
    std::vector<std::vector<PxValue>> rows;
    for (int i = 0; i < 30; ++i)
        rows.push_back({PxValue{"R" + std::to_string(i)}, PxValue{1LL * i}});
    PxOptions o;
    o.blockKb = 1;
    o.recordsPerBlock = 10;
    const std::string good = buildParadoxTable(fields, rows, o);
    ParadoxTable t;

    // Not a table at all.
    for (std::string bad :
         {std::string(), std::string("hello"), std::string(4096, '\xFF'), std::string(200, '\0')})
        EXPECT_FALSE(t.parse(bad)) << bad.size();

    // Cut inside the fourth record of the second block: the whole records before it stay.
    ASSERT_TRUE(t.parse(good.substr(0, 0x800 + 1024 + 6 + 3 * 8 + 4)));
    // The first block's 10 rows plus the 3 whole rows of the second give 13; the partly cut fourth
    // record is dropped.
    EXPECT_EQ(t.rowCount(), 13u);

    // Cut inside the header.
    EXPECT_FALSE(t.parse(good.substr(0, 0x90)));

    // A chain that loops back on itself ends.
    std::string loop = good;
    // Start of the third block: the header area plus two 1 KB blocks.
    const std::size_t third = 0x800 + 2 * 1024;
    // The third block's first two bytes are overwritten to make the chain loop back, yet reading
    // still gives each of the 30 rows only once.
    loop[third] = 1;
    loop[third + 1] = 0;
    ASSERT_TRUE(t.parse(loop));
    EXPECT_EQ(t.rowCount(), 30u);

    // A block claiming more records than fit, and one pointing far outside the file.
    std::string big = good;
    // Bytes 4 and 5 of the first block claim a large record count, and bytes 0 and 1 point far
    // outside the file.
    big[0x800 + 4] = '\xF0';
    big[0x800 + 5] = 0x7F;
    big[0x800] = '\xFF';
    big[0x801] = '\xFF';
    ASSERT_TRUE(t.parse(big));
    // The claim is cut down to what one block can hold, (1024 - 6) / 8 = 127 rows, and nothing is
    // read through the far pointer.
    EXPECT_EQ(t.rowCount(), (1024u - 6) / 8);

    // Field count, header size and record size out of range.
    for (std::size_t at : {0x21u, 0x02u, 0x00u}) {
        std::string b = good;
        // Two 0xFF bytes at each of these offsets make the value too large for the reader to
        // accept.
        b[at] = '\xFF';
        b[at + 1] = '\xFF';
        EXPECT_FALSE(t.parse(b)) << at;
    }

    // A password-protected table is refused.
    o.encrypted = true;
    // The table is refused both with the builder's default version and with version 3, and error()
    // then holds a reason.
    EXPECT_FALSE(t.parse(buildParadoxTable(fields, rows, o)));
    o.version = 3;
    EXPECT_FALSE(t.parse(buildParadoxTable(fields, rows, o)));
    EXPECT_FALSE(t.error().empty());

    // A missing file.
    EXPECT_FALSE(t.open("/nonexistent/Module_List.DB"));
}

TEST(ParadoxDamage, FieldsOfNoWidthAreRefused) {
    // One byte of record for 255 fields: without a limit, every byte of the blocks would read
    // as a row of 255 values.
    std::vector<PxField> fields = {{"A", 0x01, 1}};
    // The other 254 fields have size 0, so the whole record is the single byte of A.
    for (int i = 1; i < 255; ++i) fields.push_back({"F" + std::to_string(i), 0x01, 0});
    // 20000 rows in 32 KB blocks give a large file for the reader to refuse.
    std::vector<std::vector<PxValue>> rows(20000, std::vector<PxValue>(255));
    for (auto& r : rows) r[0] = PxValue{std::string("x")};
    PxOptions o;
    o.blockKb = 32;
    const std::string crafted = buildParadoxTable(fields, rows, o);
    ParadoxTable t;
    EXPECT_FALSE(t.parse(crafted));
    EXPECT_EQ(t.rowCount(), 0u);
    // The refusal keeps no rows and reports an error that names the zero size.
    EXPECT_NE(t.error().find("size 0"), std::string::npos) << t.error();
}

}  // namespace
