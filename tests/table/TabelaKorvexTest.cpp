/*
 * Tests TabelaKorvex, the module table that all handles share and that is stored in modulos.xml
 * inside a Database folder. The tests cover loading a missing, empty, damaged or legacy Paradox
 * input, the exact bytes saved, record operations and sort modes, deferred and failed writes, and
 * use from several threads. Every test gets a fresh temporary folder and a ManualClock fixed to
 * one local time. Opening a handle needs the statics set up by InitStatics, and they are removed
 * when the last handle closes, so any test that reopens calls InitStatics again. rec builds
 * records, element builds the exact file text expected, and buildParadoxTable builds the legacy
 * Module_List.DB.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/util/Clock.h"
#include "common/util/Log.h"
#include "receiver/table/ModuleXml.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/TempDir.h"
#include "tests/table/ParadoxWriter.h"

namespace fs = std::filesystem;
using korvex::KorvexEqto;
using korvex::KorvexEqtoPtr;
using korvex::ManualClock;
using korvex::TabelaKorvex;
using korvex::test::buildParadoxTable;
using korvex::test::PxField;
using korvex::test::PxOptions;
using korvex::test::PxValue;
using korvex::test::readFile;
using korvex::test::TempDir;
using korvex::test::writeFile;

namespace {

// With the defaults the record has status 0, password "0000" and timeout 0, which saves as
// element(id, "0", "0000", "0").
KorvexEqtoPtr rec(const std::string& id, int status = 0, const std::string& password = "0000",
                  int timeout = 0) {
    auto r = std::make_shared<KorvexEqto>();
    r->ID = id;
    r->STATUS = status;
    r->PASSWORD = password;
    r->TIMEOUT = timeout;
    return r;
}

// Builds the exact text the table writes for one record: children in ID_ZEPT, STATUS, PASSWORD,
// TIMEOUT order, a four-space indent, and a newline after every line. Arguments go in unescaped,
// so callers pass text that is already escaped.
std::string element(const std::string& id, const std::string& status, const std::string& password,
                    const std::string& timeout) {
    return "<KORVEX>\n    <ID_ZEPT>" + id + "</ID_ZEPT>\n    <STATUS>" + status +
           "</STATUS>\n    <PASSWORD>" + password + "</PASSWORD>\n    <TIMEOUT>" + timeout +
           "</TIMEOUT>\n</KORVEX>\n";
}

// Lists the identifiers in the table's current order, as read through Count and ItemAt.
std::vector<std::string> ids(TabelaKorvex& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.Count(); ++i) out.push_back(t.ItemAt(i)->ID);
    return out;
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> out;
    // Names are sorted so that comparisons do not depend on the order the directory returns them
    // in.
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// True when the process's locale settings name the C locale (English month names).
bool cLocale() {
    // Variables are checked from highest to lowest precedence, and the first one set to a
    // non-empty value decides. When none is set, the process counts as running in C.
    for (const char* var : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v)
            return std::string(v) == "C" || std::string(v) == "POSIX" ||
                   std::string(v).rfind("C.", 0) == 0;
    }
    return true;
}

// These are the legacy columns that the import maps to ID, STATUS, PASSWORD and TIMEOUT. Their
// sizes add up to a 14-byte record.
const std::vector<PxField> kModuleListFields = {
    {"ID_ZEPT", 0x01, 4}, {"ESTADO", 0x03, 2}, {"PW_ZEPT", 0x01, 4}, {"DELAY", 0x04, 4}};

class TableTest : public ::testing::Test {
  protected:
    // InitStatics runs last, so every test starts with statics ready. The clock fixes the day that
    // goes into corrupt-copy names.
    void SetUp() override {
        db_ = dir_.path() / "Database";
        fs::create_directories(db_);
        file_ = (db_ / "modulos.xml").string();
        clock_.setLocal(2026, 12, 12, 10, 0, 0);
        TabelaKorvex::InitStatics();
    }

    std::unique_ptr<TabelaKorvex> open() { return std::make_unique<TabelaKorvex>(file_, clock_); }
    std::string fileText() const { return readFile(file_); }
    // Matches only the _backup_corrupt.xml suffix, so a second copy named _backup_corrupt_2.xml is
    // not counted.
    std::vector<std::string> corruptCopies() const {
        std::vector<std::string> out;
        for (const auto& n : filesIn(db_))
            if (n.find("_backup_corrupt.xml") != std::string::npos) out.push_back(n);
        return out;
    }

    TempDir dir_;
    fs::path db_;
    std::string file_;
    ManualClock clock_;
};

// ---- opening: missing, empty, corrupt and legacy files ----

TEST_F(TableTest, MissingFileGivesEmptyTableAndEmptyFile) {
    auto t = open();
    EXPECT_EQ(t->Count(), 0);
    ASSERT_TRUE(fs::exists(file_));
    EXPECT_EQ(fs::file_size(file_), 0u);
    EXPECT_TRUE(corruptCopies().empty());
    // The table holds the module passwords: only its owner may read it.
    const auto others = fs::perms::group_all | fs::perms::others_all;
    // Masks the group and other permission bits; none may be set.
    EXPECT_EQ(fs::status(file_).permissions() & others, fs::perms::none);
}

TEST_F(TableTest, ZeroByteFileIsAnEmptyTableWithoutCorruptCopy) {
    writeFile(file_, "");
    auto t = open();
    EXPECT_EQ(t->Count(), 0);
    EXPECT_TRUE(corruptCopies().empty());
    t->StoreItem(rec("00A1", 0, "0000", 3600), 1);
    // The first store writes a single element with no XML declaration in front of it.
    EXPECT_EQ(fileText(), element("00A1", "0", "0000", "3600"));
}

TEST_F(TableTest, FileEmptiedByDeletingEveryRecordLoadsAsEmptyTable) {
    const std::string bom = "\xEF\xBB\xBF";
    // The three heads tried are nothing, a byte order mark alone, and a byte order mark plus a
    // declaration. Deleting the only record must leave exactly the head, and that head must load
    // again as an empty table.
    for (const std::string& head : {std::string(), bom, bom + "<?xml version=\"1.0\"?>\n"}) {
        writeFile(file_, head + element("00A1", "0", "0000", "0"));
        {
            auto t = open();
            t->DeleteAt(0);
        }
        EXPECT_EQ(fileText(), head);
        // The handle closed at the block's end was the last one, so the statics must be set up
        // again before the next open.
        TabelaKorvex::InitStatics();
        {
            auto t = open();
            EXPECT_EQ(t->Count(), 0);
            t->StoreItem(rec("00A2"), 1);
        }
        EXPECT_EQ(fileText(), head + element("00A2", "0", "0000", "0"));
        EXPECT_TRUE(corruptCopies().empty());
        TabelaKorvex::InitStatics();
    }
}

TEST_F(TableTest, CorruptFileIsCopiedOncePerDayAndTableRebuilt) {
    const std::string contents[] = {
        "<KORVEX><ID_ZEPT>00A1</ID_ZEPT>",  // cut short
        "   \n\t ",                         // whitespace only
        "<KORVEX></KORVEX2>",               // mismatched tags
        std::string(2000, '<'),             // garbage
        [] {                                // nested deeper than the parser allows
            std::string s;
            for (int i = 0; i < 5000; ++i) s += "<a>";
            return s;
        }(),
    };
    // A copy's name carries the clock's day, a month name in the locale's language, and a
    // two-digit year, so only the digits and the suffix are matched exactly.
    const std::regex dated(R"(^12[^0-9_/]+26_backup_corrupt\.xml$)");
    bool first = true;
    for (const auto& bad : contents) {
        writeFile(file_, bad);
        {
            auto t = open();
            EXPECT_EQ(t->Count(), 0);
        }
        auto copies = corruptCopies();
        // After each of the five corruptions only one first-copy name exists, and it still holds
        // contents[0], the first bad bytes of the day.
        ASSERT_EQ(copies.size(), 1u) << bad.substr(0, 40);
        EXPECT_TRUE(std::regex_match(copies[0], dated)) << copies[0];
        // The first corruption of the day is the one kept.
        EXPECT_EQ(readFile(db_ / copies[0]), contents[0]);
        EXPECT_EQ(fileText(), "") << "rebuilt empty";
        // The exact name is checked only under the C locale, where the month name is English.
        if (first && cLocale()) {
            EXPECT_EQ(copies[0], "12Dec26_backup_corrupt.xml");
        }
        first = false;
        TabelaKorvex::InitStatics();
    }
    // The next day gets its own copy.
    clock_.advanceSeconds(24 * 3600);
    writeFile(file_, "<broken");
    { auto t = open(); }
    auto copies = corruptCopies();
    ASSERT_EQ(copies.size(), 2u);
    // The copy whose name starts with the next day's number holds the newest bad bytes.
    EXPECT_EQ(readFile(db_ / (copies[0].rfind("13", 0) == 0 ? copies[0] : copies[1])), "<broken");
}

// A damaged file keeps its complete records; a second damaged file on the same day keeps its
// bytes in a copy of its own (the day's first copy stays), so the saved table never replaces
// bytes nobody kept.
TEST_F(TableTest, DamagedFileKeepsItsRecordsAndEveryDamagedFileIsKept) {
    const std::string two = element("00A1", "0", "1111", "0") + element("00A2", "1", "2222", "60");
    // Two whole records followed by a cut-off element.
    writeFile(file_, two + "<KORVEX><ID_ZE");
    {
        auto t = open();
        EXPECT_EQ(ids(*t), (std::vector<std::string>{"00A1", "00A2"}));
        TabelaKorvex::LoadReport r = TabelaKorvex::LastLoad();
        EXPECT_EQ(r.outcome, TabelaKorvex::LoadReport::Outcome::Salvaged);
        EXPECT_EQ(r.records, 2);
        EXPECT_EQ(r.unreadable, 1);
        // The copy holds the damaged bytes in full, while the saved file below keeps only the two
        // whole records.
        EXPECT_EQ(readFile(r.corruptCopy), two + "<KORVEX><ID_ZE");
    }
    EXPECT_EQ(fileText(), two);
    TabelaKorvex::InitStatics();
    const std::string second = element("00B1", "0", "3333", "0") + "garbage<";
    writeFile(file_, second);
    {
        auto t = open();
        EXPECT_EQ(ids(*t), std::vector<std::string>{"00B1"});
        const std::string copy = TabelaKorvex::LastLoad().corruptCopy;
        // A second damaged file on the same day gets a numbered copy, so the day's first copy is
        // not overwritten.
        EXPECT_NE(copy.find("_backup_corrupt_2.xml"), std::string::npos) << copy;
        EXPECT_EQ(readFile(copy), second);
    }
    EXPECT_EQ(corruptCopies().size(), 1u);  // the day's first copy, as it was
}

TEST_F(TableTest, LegacyTableIsImportedOnceAndBothFilesDeleted) {
    // The third row has nulls in every column except ID.
    std::vector<std::vector<PxValue>> rows = {
        {PxValue{"00B2"}, PxValue{1LL}, PxValue{"1234"}, PxValue{600LL}},
        {PxValue{"00A1"}, PxValue{0LL}, PxValue{"0000"}, PxValue{3600LL}},
        {PxValue{"FFFF"}, std::nullopt, std::nullopt, std::nullopt},
    };
    // Version 3 uses the old header. Versions 7 and 11 use the new header with the 79-byte name
    // area, and version 12 uses the 261-byte one.
    for (int version : {3, 7, 11, 12}) {
        SCOPED_TRACE(version);
        fs::remove(file_);
        PxOptions o;
        o.version = version;
        writeFile(db_ / "Module_List.DB", buildParadoxTable(kModuleListFields, rows, o));
        writeFile(db_ / "Module_List.PX", std::string(2048, '\0'));
        {
            auto t = open();
            // The list in memory comes out sorted by ID, while the file written below keeps the
            // legacy row order.
            EXPECT_EQ(ids(*t), (std::vector<std::string>{"00A1", "00B2", "FFFF"}));  // sorted by ID
            auto b2 = t->FindById("00B2");
            ASSERT_TRUE(b2);
            EXPECT_EQ(b2->STATUS, 1);
            EXPECT_EQ(b2->PASSWORD, "1234");
            EXPECT_EQ(b2->TIMEOUT, 600);
            auto ff = t->FindById("FFFF");
            ASSERT_TRUE(ff);
            EXPECT_EQ(ff->STATUS, 0);
            // Null columns read as status 0, an empty password and timeout 0, and the file keeps
            // them as empty elements.
            EXPECT_EQ(ff->PASSWORD, "");
            EXPECT_EQ(ff->TIMEOUT, 0);
        }
        // The file keeps the legacy table's order and each field's text.
        EXPECT_EQ(fileText(), element("00B2", "1", "1234", "600") +
                                  element("00A1", "0", "0000", "3600") +
                                  element("FFFF", "", "", ""));
        // After a successful import both the .DB and the .PX files are gone.
        EXPECT_EQ(filesIn(db_), std::vector<std::string>{"modulos.xml"});
        TabelaKorvex::InitStatics();
    }
}

// The columns come in another order with names in mixed case, DELAY is a number (double) column,
// and an extra column is ignored. With 29-byte records and 1 KB blocks, (1024-6)/29 = 35 records
// fit in a block, so the 501 rows fill 15 blocks, which are stored in reverse chain order.
TEST_F(TableTest, LegacyImportTakesAnyCaseAndNumberColumns) {
    std::vector<PxField> fields = {{"Pw_Zept", 0x01, 8},
                                   {"delay", 0x06, 8},
                                   {"Extra", 0x01, 3},
                                   {"estado", 0x04, 4},
                                   {"id_zept", 0x01, 6}};
    std::vector<std::vector<PxValue>> rows;
    for (int i = 0; i < 500; ++i) {
        char id[24];
        // Identifiers run down from 01F3 (499) to 0000.
        std::snprintf(id, sizeof id, "%04X", 499 - i);
        // Passwords hold &, < and a Windows-1252 byte to test escaping and raw bytes. DELAY is
        // i*10.0, and ESTADO cycles through 0, 1, 2.
        rows.push_back({PxValue{std::string("&<\xE9") + std::to_string(i)}, PxValue{i * 10.0},
                        PxValue{"x"}, PxValue{static_cast<long long>(i % 3)},
                        PxValue{std::string(id)}});
    }
    rows.push_back({PxValue{"p"}, PxValue{2.5}, std::nullopt, PxValue{1LL}, PxValue{"ZZZZ"}});
    PxOptions o;
    o.blockKb = 1;
    o.reverseBlocks = true;
    writeFile(db_ / "module_list.db", buildParadoxTable(fields, rows, o));
    writeFile(db_ / "MODULE_LIST.PX", "x");
    {
        auto t = open();
        ASSERT_EQ(t->Count(), 501);
        auto r = t->FindById("0000");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->PASSWORD,
                  "&<\xE9"
                  "499");
        // Row 499 has ID 0000 and DELAY 4990.0, which reads as the integer 4990.
        EXPECT_EQ(r->TIMEOUT, 4990);
        EXPECT_EQ(r->STATUS, 499 % 3);
        // A number that is not an integer keeps its text in the file and reads as 0.
        EXPECT_EQ(t->FindById("ZZZZ")->TIMEOUT, 0);
    }
    EXPECT_EQ(filesIn(db_), std::vector<std::string>{"modulos.xml"});
    const std::string text = fileText();
    // The file starts with row 0: ID 01F3, the password escaped, and the timeout 0.0 written as
    // "0".
    EXPECT_EQ(text.substr(0, element("01F3", "0",
                                     "&amp;&lt;\xE9"
                                     "0",
                                     "0")
                                 .size()),
              element("01F3", "0",
                      "&amp;&lt;\xE9"
                      "0",
                      "0"));
    // A DELAY of 2.5 keeps the text "2.5" in the file, although the record reads 0.
    EXPECT_NE(text.find(element("ZZZZ", "1", "p", "2.5")), std::string::npos);
}

TEST_F(TableTest, UnreadableLegacyTableIsKeptAndTableStartsEmpty) {
    struct Case {
        const char* name;
        std::string db;
    };
    PxOptions encrypted;
    encrypted.encrypted = true;
    std::vector<std::vector<PxValue>> rows = {
        {PxValue{"00A1"}, PxValue{0LL}, PxValue{"0000"}, PxValue{0LL}}};
    // The three cases are bytes that are no table, a header marked encrypted, and a table without
    // the PW_ZEPT column.
    const Case cases[] = {
        {"garbage", std::string(3000, 'x')},
        {"encrypted", buildParadoxTable(kModuleListFields, rows, encrypted)},
        {"missing column",
         buildParadoxTable({{"ID_ZEPT", 0x01, 4}, {"ESTADO", 0x03, 2}, {"DELAY", 0x04, 4}},
                           {{PxValue{"00A1"}, PxValue{0LL}, PxValue{0LL}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_);
        writeFile(db_ / "Module_List.DB", c.db);
        writeFile(db_ / "Module_List.PX", "px");
        {
            auto t = open();
            EXPECT_EQ(t->Count(), 0);
        }
        // An import that fails leaves both legacy files exactly as they were, next to a new, empty
        // modulos.xml.
        EXPECT_EQ(filesIn(db_),
                  (std::vector<std::string>{"Module_List.DB", "Module_List.PX", "modulos.xml"}));
        EXPECT_EQ(readFile(db_ / "Module_List.DB"), c.db);
        TabelaKorvex::InitStatics();
    }
}

TEST_F(TableTest, IndexWithoutTableIsDeletedAndPresentTableNotImportedTwice) {
    // An index file with no .DB beside it is deleted when the table opens.
    writeFile(db_ / "Module_List.PX", "px");
    { auto t = open(); }
    EXPECT_EQ(filesIn(db_), std::vector<std::string>{"modulos.xml"});
    // With modulos.xml present a legacy table is not looked at.
    TabelaKorvex::InitStatics();
    writeFile(db_ / "Module_List.DB",
              buildParadoxTable(kModuleListFields,
                                {{PxValue{"00A1"}, PxValue{0LL}, PxValue{"0000"}, PxValue{0LL}}}));
    {
        auto t = open();
        EXPECT_EQ(t->Count(), 0);
    }
    EXPECT_TRUE(fs::exists(db_ / "Module_List.DB"));
}

TEST_F(TableTest, LegacyFilesStayWhenTheNewFileCannotBeWritten) {
    writeFile(db_ / "Module_List.DB",
              buildParadoxTable(kModuleListFields,
                                {{PxValue{"00A1"}, PxValue{1LL}, PxValue{"4321"}, PxValue{60LL}}}));
    writeFile(db_ / "Module_List.PX", "px");
    // Writes go through a temporary name beside the file; a folder in its place makes them fail.
    const fs::path blocker = file_ + ".tmp" + std::to_string(::getpid());
    fs::create_directory(blocker);
    {
        auto t = open();
        ASSERT_EQ(t->Count(), 1);
        EXPECT_EQ(t->ItemAt(0)->PASSWORD, "4321");
        // The imported record is in memory, but the file was never written, so the legacy files
        // are kept.
        EXPECT_FALSE(fs::exists(file_));
        EXPECT_TRUE(fs::exists(db_ / "Module_List.DB"));
        EXPECT_TRUE(fs::exists(db_ / "Module_List.PX"));
        // Once writing works again the imported rows reach the file.
        fs::remove(blocker);
        t->FlushIfDirty();
        EXPECT_EQ(fileText(), element("00A1", "1", "4321", "60"));
    }
}

// ---- the file's layout ----

TEST_F(TableTest, FileLayoutByteForByte) {
    {
        auto t = open();
        t->StoreItem(rec("00A1", 0, "0000", 3600), 1);
        t->StoreItem(rec("0001", 2, "9876", 0), 1);
        EXPECT_EQ(fileText(),
                  element("00A1", "0", "0000", "3600") + element("0001", "2", "9876", "0"));
        // Text is escaped; Windows-1252 bytes are stored as they are; empty text stays an element.
        t->StoreItem(rec("0002", -5, "<&>\"'\xE1", -1), 1);
        t->StoreItem(rec("0003", 0, "", 0), 1);
    }
    const std::string expected =
        element("00A1", "0", "0000", "3600") + element("0001", "2", "9876", "0") +
        element("0002", "-5", "&lt;&amp;&gt;\"'\xE1", "-1") + element("0003", "0", "", "0");
    EXPECT_EQ(fileText(), expected);
    // A new file gets no XML declaration.
    EXPECT_EQ(fileText().find("<?xml"), std::string::npos);
    // Read back, the texts are the same bytes.
    TabelaKorvex::InitStatics();
    auto t = open();
    EXPECT_EQ(t->FindById("0002")->PASSWORD, "<&>\"'\xE1");
    EXPECT_EQ(t->FindById("0002")->STATUS, -5);
    EXPECT_EQ(t->FindById("0003")->PASSWORD, "");
}

TEST_F(TableTest, DeclarationAndByteOrderMarkOfALoadedFileStay) {
    const std::string decl = "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n";
    const std::string bom = "\xEF\xBB\xBF";
    // An existing declaration, byte order mark, or both stay at the top when the file is saved.
    for (const std::string& head : {decl, bom + decl, bom}) {
        writeFile(file_, head + element("00A1", "1", "0000", "10"));
        {
            auto t = open();
            ASSERT_EQ(t->Count(), 1);
            t->StoreItem(rec("00A2"), 1);
        }
        EXPECT_EQ(fileText(),
                  head + element("00A1", "1", "0000", "10") + element("00A2", "0", "0000", "0"));
        TabelaKorvex::InitStatics();
    }
}

TEST_F(TableTest, ChildrenAreFoundInAnyOrderAndUpdatedInPlace) {
    writeFile(file_,
              "<!-- module table "
              "-->\n<KORVEX><TIMEOUT>5</TIMEOUT><PASSWORD>1</PASSWORD><STATUS>1</STATUS>"
              "<ID_ZEPT>0B00</ID_ZEPT></KORVEX>\n" +
                  element("0A00", "0", "2", "7"));
    {
        auto t = open();
        EXPECT_EQ(ids(*t), (std::vector<std::string>{"0A00", "0B00"}));
        auto r = t->FindById("0B00");
        EXPECT_EQ(r->TIMEOUT, 5);
        r->PASSWORD = "8888";
        t->StoreItem(r, 1);
    }
    // The comment is kept, and the changed record is written with indentation but in its original
    // child order.
    EXPECT_EQ(
        fileText(),
        "<!-- module table -->\n<KORVEX>\n    <TIMEOUT>5</TIMEOUT>\n    <PASSWORD>8888</PASSWORD>\n"
        "    <STATUS>1</STATUS>\n    <ID_ZEPT>0B00</ID_ZEPT>\n</KORVEX>\n" +
            element("0A00", "0", "2", "7"));
}

// ---- operations ----

TEST_F(TableTest, FieldTextAnswersUnknownForBadIndexOrFieldName) {
    auto t = open();
    t->StoreItem(rec("00A1", 1, "1234", 3600), 0);
    // The second StoreItem argument is 0 here, which defers the write; the reads below only look
    // at memory.
    t->StoreItem(rec("00A2", 2, "", -7), 0);
    struct Case {
        int index;
        const char* field;
        const char* text;
    } cases[] = {
        {0, "ID_ZEPT", "00A1"}, {0, "STATUS", "1"},          {0, "PASSWORD", "1234"},
        {0, "TIMEOUT", "3600"}, {0, "SERIAL", ""},           {1, "STATUS", "2"},
        {1, "PASSWORD", ""},    {1, "TIMEOUT", "-7"},        {-1, "ID_ZEPT", "????"},
        {2, "ID_ZEPT", "????"}, {0, "status", "????"},       {0, "ID", "????"},
        {0, "", "????"},        {1000000, "STATUS", "????"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(t->FieldText(c.index, c.field), c.text) << c.index << c.field;
    EXPECT_EQ(t->ItemAt(-1), nullptr);
    EXPECT_EQ(t->ItemAt(2), nullptr);
    EXPECT_EQ(t->FindById("00a1"), nullptr);  // case-sensitive
    EXPECT_EQ(t->IndexOfId("00A2"), 1);
    EXPECT_EQ(t->IndexOfId("0A2"), -1);
}

TEST_F(TableTest, StoreItemAppendsNewRecordsWhateverTheSortOrder) {
    auto t = open();
    for (const char* id : {"0005", "0003", "0009"}) t->StoreItem(rec(id), 1);
    // Mode 128 sorts by ID in descending order, and new records are still appended after it.
    t->SortBy(128);
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0009", "0005", "0003"}));
    t->StoreItem(rec("0001"), 1);
    t->StoreItem(rec("0007"), 1);
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0009", "0005", "0003", "0001", "0007"}));
    // The file keeps the order of storing, whatever the sort order in memory.
    EXPECT_EQ(fileText(), element("0005", "0", "0000", "0") + element("0003", "0", "0000", "0") +
                              element("0009", "0", "0000", "0") +
                              element("0001", "0", "0000", "0") +
                              element("0007", "0", "0000", "0"));
    EXPECT_EQ(t->IndexOfId("0007"), 4);
}

TEST_F(TableTest, StoreItemReplacesInPlaceAndReleasedRecordsStayUsable) {
    auto t = open();
    for (const char* id : {"0001", "0002", "0003"}) t->StoreItem(rec(id), 1);
    KorvexEqtoPtr old = t->FindById("0002");
    // The same object edited and stored back keeps its slot.
    old->TIMEOUT = 60;
    t->StoreItem(old, 1);
    // Storing the same object back keeps its slot: index 1.
    EXPECT_EQ(t->ItemAt(1), old);
    // Another object with the identifier takes the slot; the caller's pointer stays valid.
    KorvexEqtoPtr fresh = rec("0002", 1, "4444", 120);
    t->StoreItem(fresh, 1);
    EXPECT_EQ(t->ItemAt(1), fresh);
    // The record that was replaced is still usable and keeps the timeout set on it.
    EXPECT_EQ(old->TIMEOUT, 60);
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0001", "0002", "0003"}));
    EXPECT_EQ(fileText(), element("0001", "0", "0000", "0") + element("0002", "1", "4444", "120") +
                              element("0003", "0", "0000", "0"));
    // A deleted record too.
    KorvexEqtoPtr gone = t->ItemAt(0);
    t->DeleteAt(0);
    // A deleted record's object stays valid through the pointer the caller holds.
    EXPECT_EQ(gone->ID, "0001");
    // And all of them after the last handle closed.
    t.reset();
    EXPECT_EQ(fresh->PASSWORD, "4444");
    EXPECT_EQ(old->ID, "0002");
}

TEST_F(TableTest, SortIsStableByEveryKeyAndDirection) {
    using V = std::vector<std::string>;
    // (id, status, timeout), stored in this order.
    const struct {
        const char* id;
        int status;
        int timeout;
    } rows[] = {
        {"0004", 1, 30}, {"0002", 0, 10}, {"0003", 1, 10}, {"0001", 2, 30}, {"0005", 0, 20}};
    const V stored = {"0004", "0002", "0003", "0001", "0005"};
    const V byId = {"0001", "0002", "0003", "0004", "0005"};
    const V byIdDown = {"0005", "0004", "0003", "0002", "0001"};
    struct Case {
        int mode;
        V order;
    } cases[] = {
        {0, byId},
        {3, byId},
        {128, byIdDown},
        {131, byIdDown},
        {-128, byIdDown},
        {256, byIdDown},
        {1, {"0002", "0005", "0004", "0003", "0001"}},  // equal keys keep their order
        {129, {"0001", "0004", "0003", "0002", "0005"}},
        {2, {"0002", "0003", "0005", "0004", "0001"}},
        {130, {"0004", "0001", "0005", "0002", "0003"}},
        {4, stored},  // modes that pick no key change nothing
        {127, stored},
        {200, stored},
        {-1, stored},
        {-129, stored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Every case starts from no file and fresh statics; the previous iteration's handle closed
        // at the end of its loop body.
        fs::remove(file_);
        TabelaKorvex::InitStatics();
        auto t = open();
        for (const auto& r : rows) t->StoreItem(rec(r.id, r.status, "0000", r.timeout), 0);
        ASSERT_EQ(ids(*t), stored);
        t->SortBy(c.mode);
        EXPECT_EQ(ids(*t), c.order);
        EXPECT_EQ(t->SortMode(), c.mode);
        // Sorting again by the same mode changes nothing, and every handle sees the order.
        TabelaKorvex other(file_, clock_);
        other.SortBy(c.mode);
        EXPECT_EQ(ids(*t), c.order);
        EXPECT_EQ(t->IndexOfId(c.order[2]), 2);
        EXPECT_EQ(t->FindById(c.order[4]), t->ItemAt(4));
    }
}

TEST_F(TableTest, DeferredSaveReachesTheFileOnFlushOrLastClose) {
    auto t = open();
    t->StoreItem(rec("00A1", 0, "0000", 60), 1);
    const std::string before = fileText();
    auto r = t->FindById("00A1");
    r->STATUS = 1;
    // The 0 argument marks the change as waiting instead of writing it now.
    t->StoreItem(r, 0);
    EXPECT_EQ(fileText(), before);
    // CountOnline counts this record with STATUS 1.
    EXPECT_EQ(t->CountOnline(), 1);
    t->FlushIfDirty();
    EXPECT_EQ(fileText(), element("00A1", "1", "0000", "60"));
    // Nothing waiting: nothing written.
    fs::remove(file_);
    // Nothing is waiting, so the flush does not recreate the removed file.
    t->FlushIfDirty();
    EXPECT_FALSE(fs::exists(file_));
    // A deferred change still waiting when the last handle closes is written then.
    r->STATUS = 2;
    t->StoreItem(r, 0);
    t.reset();
    EXPECT_EQ(fileText(), element("00A1", "2", "0000", "60"));
}

TEST_F(TableTest, DeleteReplaceTimeoutResetAndCountOnline) {
    writeFile(file_, element("0001", "1", "a", "60") + element("0002", "2", "b", "x") +
                         element("0005", "1", "e", "60") + element("0003", "1", "c", "60") +
                         element("0004", "0", "d", "0"));
    auto t = open();
    EXPECT_EQ(t->Count(), 5);
    // Only the three records with STATUS 1 are counted; the 2 and the 0 are not.
    EXPECT_EQ(t->CountOnline(), 3);
    // Indices out of range are ignored.
    t->DeleteAt(-1);
    t->DeleteAt(5);
    EXPECT_EQ(t->Count(), 5);
    t->DeleteAt(t->IndexOfId("0005"));
    t->DeleteAt(t->IndexOfId("0001"));
    // An identifier that is stored again after being deleted goes to the end of the file.
    t->StoreItem(rec("0001", 1, "dup", 60), 1);
    EXPECT_EQ(fileText(), element("0002", "2", "b", "x") + element("0003", "1", "c", "60") +
                              element("0004", "0", "d", "0") + element("0001", "1", "dup", "60"));
    // "x" reads as 0, in the list and in the file.
    t->ReplaceTimeout(0, 90);
    t->ReplaceTimeout(60, 30);
    EXPECT_EQ(fileText(), element("0002", "2", "b", "90") + element("0003", "1", "c", "30") +
                              element("0004", "0", "d", "90") + element("0001", "1", "dup", "30"));
    EXPECT_EQ(t->FindById("0003")->TIMEOUT, 30);
    EXPECT_EQ(t->FindById("0004")->TIMEOUT, 90);
    t->ResetAllStatus();
    EXPECT_EQ(t->CountOnline(), 0);
    EXPECT_EQ(fileText(), element("0002", "0", "b", "90") + element("0003", "0", "c", "30") +
                              element("0004", "0", "d", "90") + element("0001", "0", "dup", "30"));
    while (t->Count() > 0) t->DeleteAt(0);
    // Deleting every record leaves an empty file.
    EXPECT_EQ(fileText(), "");
}

TEST_F(TableTest, HandlesShareOneTableAndStaticsGateOpening) {
    TabelaKorvex::InitStatics();  // running it twice is harmless
    auto a = open();
    a->StoreItem(rec("00A1"), 1);
    // A later handle attaches to the table in memory and does not read the file again.
    writeFile(file_, element("FFFF", "0", "0", "0"));
    auto b = std::make_unique<TabelaKorvex>(file_, clock_);
    EXPECT_EQ(ids(*b), std::vector<std::string>{"00A1"});
    b->StoreItem(rec("00A2"), 0);
    EXPECT_EQ(a->Count(), 2);
    EXPECT_EQ(b->SortMode(), 0);
    a->SortBy(128);
    // SortMode belongs to each handle, while the order of the records is shared by all of them.
    EXPECT_EQ(b->SortMode(), 0);
    EXPECT_EQ(ids(*b), (std::vector<std::string>{"00A2", "00A1"}));
    a.reset();
    EXPECT_EQ(b->Count(), 2);
    b.reset();
    // After the last close the statics are gone until InitStatics runs again.
    try {
        // Once the last handle closes, opening throws std::runtime_error until InitStatics runs
        // again.
        TabelaKorvex t(file_, clock_);
        FAIL() << "opened without statics";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Erro, vari\xE1veis est\xE1ticas n\xE3o inicializadas");
    }
    TabelaKorvex::InitStatics();
    auto c = open();
    EXPECT_EQ(ids(*c), (std::vector<std::string>{"00A1", "00A2"}));
}

TEST_F(TableTest, CopyToFolder) {
    auto t = open();
    t->StoreItem(rec("00A1"), 1);
    const fs::path backup = dir_.path() / "backup";
    fs::create_directory(backup);
    writeFile(backup / "modulos.xml", "old copy");
    // An existing copy in the target folder is overwritten, and a trailing slash on the folder is
    // accepted.
    EXPECT_TRUE(t->CopyToFolder(backup.string()));
    EXPECT_EQ(readFile(backup / "modulos.xml"), fileText());
    EXPECT_TRUE(t->CopyToFolder(backup.string() + "/"));
    EXPECT_FALSE(t->CopyToFolder((dir_.path() / "missing").string()));
    fs::remove(file_);
    // When the source file is gone the copy fails and leaves the earlier copy as it was.
    EXPECT_FALSE(t->CopyToFolder(backup.string()));
    EXPECT_EQ(readFile(backup / "modulos.xml"), element("00A1", "0", "0000", "0"));
}

TEST_F(TableTest, IdentifierChangedInPlaceIsFoundAfterStoring) {
    auto t = open();
    for (const char* id : {"00a1", "00B2"}) t->StoreItem(rec(id), 1);
    KorvexEqtoPtr r = t->FindById("00a1");
    {
        // The identifier is changed while TabelaKorvex::Lock() is held. The next StoreItem of the
        // same object makes the new ID findable and the old one not.
        auto lock = TabelaKorvex::Lock();
        r->ID = "00A1";
    }
    t->StoreItem(r, 1);
    EXPECT_EQ(t->FindById("00A1"), r);
    EXPECT_EQ(t->IndexOfId("00A1"), 0);
    EXPECT_EQ(t->FindById("00a1"), nullptr);
    EXPECT_EQ(t->Count(), 2);
}

// ---- bad input ----

TEST_F(TableTest, NodeLackingAChildIsPassedOverAndNothingIsLostFromTheFile) {
    const std::string broken =
        "<KORVEX>\n    <ID_ZEPT>0002</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
        "    <TIMEOUT>0</TIMEOUT>\n</KORVEX>\n";
    writeFile(file_, element("0001", "1", "a", "1") + broken + element("0003", "0", "c", "3"));
    auto t = open();
    // The 0002 node has no PASSWORD, so it is skipped when loading.
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0001", "0003"}));
    // Changes still work: a record in the file after the broken node is updated where it is; the
    // broken node gets the missing field when stored.
    t->StoreItem(rec("0003", 1, "cc", 30), 1);
    t->StoreItem(rec("0002", 0, "bb", 20), 1);
    t->StoreItem(rec("0004"), 1);
    // 0002 was never loaded, so in memory it is appended after 0003. In the file it updates its
    // own node, and PASSWORD is added after TIMEOUT.
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0001", "0003", "0002", "0004"}));
    EXPECT_EQ(fileText(),
              element("0001", "1", "a", "1") +
                  "<KORVEX>\n    <ID_ZEPT>0002</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
                  "    <TIMEOUT>20</TIMEOUT>\n    <PASSWORD>bb</PASSWORD>\n</KORVEX>\n" +
                  element("0003", "1", "cc", "30") + element("0004", "0", "0000", "0"));
    // What was stored is there after a restart.
    t.reset();
    TabelaKorvex::InitStatics();
    t = open();
    // After a restart the list follows the file order, now with 0002 complete.
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0001", "0002", "0003", "0004"}));
    // A node without even an identifier is passed over by every operation.
    t.reset();
    TabelaKorvex::InitStatics();
    writeFile(file_, element("0001", "1", "a", "1") + "<KORVEX/>\n<!-- note -->\n" +
                         element("0003", "1", "c", "3"));
    t = open();
    EXPECT_EQ(t->Count(), 2);
    t->StoreItem(rec("0003", 0, "c", 3), 1);
    t->ReplaceTimeout(3, 4);
    t->ResetAllStatus();
    t->DeleteAt(0);
    // The empty KORVEX element and the comment are left alone by the store, ReplaceTimeout,
    // ResetAllStatus and the delete.
    EXPECT_EQ(fileText(), "<KORVEX/>\n<!-- note -->\n" + element("0003", "0", "c", "4"));
}

// A repeated identifier: the first node that holds all four fields is the module's record, and
// changes go to the first node with the identifier, so load, save and load again give the same
// records whatever stands before the repeat.
TEST_F(TableTest, RepeatedIdentifierLoadsOnceAndSavesAsItLoads) {
    // The "<!SWORD>" line stands where PASSWORD should be, so this first node of 0001 is
    // incomplete.
    const std::string lacking =  // the first node of 0001 lacks its PASSWORD
        "<KORVEX>\n    <ID_ZEPT>0001</ID_ZEPT>\n    <STATUS>0</STATUS>\n    <!SWORD>\n"
        "    <TIMEOUT>3600</TIMEOUT>\n</KORVEX>\n";
    const struct {
        std::string file;
        std::string password;  // of 0001 as loaded
    } cases[] = {
        {element("0001", "1", "a", "60") + element("0002", "0", "b", "0") +
             element("0001", "0", "dup", "0"),
         "a"},
        {lacking + element("0002", "0", "b", "0") + element("0001", "-5", "&lt;&amp;&gt;", "-1"),
         "<&>"},
    };
    for (const auto& c : cases) {
        TabelaKorvex::InitStatics();
        writeFile(file_, c.file);
        {
            auto t = open();
            ASSERT_EQ(ids(*t), (std::vector<std::string>{"0001", "0002"})) << c.file;
            // The record loaded is the first complete 0001: "a" in the first case, "<&>" in the
            // second.
            EXPECT_EQ(t->FindById("0001")->PASSWORD, c.password);
            t->StoreItem(t->FindById("0001"), 1);
        }
        for (int i = 0; i < 2; ++i) {  // and once more after the next save
            TabelaKorvex::InitStatics();
            auto t = open();
            ASSERT_EQ(ids(*t), (std::vector<std::string>{"0001", "0002"})) << fileText();
            EXPECT_EQ(t->FindById("0001")->PASSWORD, c.password);
            // A separate copy with a new timeout is stored, so the update goes through replacement
            // as well as through the same object.
            auto r = std::make_shared<KorvexEqto>(*t->FindById("0001"));
            r->TIMEOUT = 90 + i;
            t->StoreItem(r, 1);
        }
        // Deleting the module removes every node with its identifier: none comes back.
        {
            TabelaKorvex::InitStatics();
            auto t = open();
            // Two saves after it, the second one wrote timeout 91.
            EXPECT_EQ(t->FindById("0001")->TIMEOUT, 91);
            t->DeleteAt(t->IndexOfId("0001"));
        }
        TabelaKorvex::InitStatics();
        auto t = open();
        EXPECT_EQ(ids(*t), (std::vector<std::string>{"0002"})) << fileText();
        EXPECT_EQ(fileText().find("0001"), std::string::npos) << fileText();
    }
}

// Records are KORVEX elements: another element with the four fields is kept in the file and never
// read, so deleting the record before it changes nothing else at the next start.
TEST_F(TableTest, OnlyKorvexElementsAreRecords) {
    const std::string other =
        "<MODULE>\n    <ID_ZEPT>0005</ID_ZEPT>\n    <STATUS>0</STATUS>\n"
        "    <PASSWORD>e</PASSWORD>\n    <TIMEOUT>0</TIMEOUT>\n</MODULE>\n";
    // The MODULE element holds all four fields, but it is neither loaded nor touched.
    writeFile(file_, element("0001", "0", "a", "0") + other + element("0002", "0", "b", "0"));
    {
        auto t = open();
        EXPECT_EQ(ids(*t), (std::vector<std::string>{"0001", "0002"}));
        t->DeleteAt(t->IndexOfId("0001"));
    }
    EXPECT_EQ(fileText(), other + element("0002", "0", "b", "0"));
    TabelaKorvex::InitStatics();
    auto t = open();
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"0002"}));
}

TEST_F(TableTest, TextWhereNumbersBelongReadsAsZero) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"abc", 0},
                 {"", 0},
                 {"12x", 0},
                 {" 42", 42},
                 {"+7", 7},
                 {"-3", -3},
                 {"0x10", 0},
                 {"99999999999", 0},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"4 ", 0},
                 {"1.5", 0},
                 {"+-1", 0}};
    std::string xml;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        char id[24];
        // Identifiers run from 0000 to 000C, one for each case.
        std::snprintf(id, sizeof id, "%04zX", i);
        xml += element(id, cases[i].text, "p", cases[i].text);
    }
    // Empty elements, and a TIMEOUT holding an element instead of text, read as 0 or "".
    xml += "<KORVEX><ID_ZEPT>FFFF</ID_ZEPT><STATUS/><PASSWORD/><TIMEOUT><x/></TIMEOUT></KORVEX>";
    writeFile(file_, xml);
    auto t = open();
    ASSERT_EQ(t->Count(), static_cast<int>(std::size(cases)) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(t->ItemAt(static_cast<int>(i))->STATUS, cases[i].value) << cases[i].text;
        EXPECT_EQ(t->ItemAt(static_cast<int>(i))->TIMEOUT, cases[i].value) << cases[i].text;
    }
    auto last = t->FindById("FFFF");
    EXPECT_EQ(last->STATUS, 0);
    EXPECT_EQ(last->PASSWORD, "");
    EXPECT_EQ(last->TIMEOUT, 0);
}

TEST_F(TableTest, EntitiesAreDecodedOnceAndNeverExpandedFromADocumentType) {
    // A DOCTYPE defines entities nested ten to a level, nine levels deep. &lol9; would expand to
    // 10^9 copies if entities were expanded.
    std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        laughs += "\">";
    }
    laughs += "]>\n";
    // The predefined and numeric references decode once: &#49; becomes 1, 1&#48; becomes 10, and
    // &#65;&#x42; becomes AB.
    writeFile(file_, laughs +
                         element("00A1", "&#49;", "&amp;&lt;&#65;&#x42;&quot;&apos;", "1&#48;") +
                         element("00A2", "0", "&lol9;", "0"));
    {
        auto t = open();
        ASSERT_EQ(t->Count(), 2);
        auto r = t->ItemAt(0);
        EXPECT_EQ(r->STATUS, 1);
        EXPECT_EQ(r->TIMEOUT, 10);
        EXPECT_EQ(r->PASSWORD, "&<AB\"'");
        EXPECT_EQ(t->ItemAt(1)->PASSWORD, "&lol9;");  // not a known entity: left as it is
        t->StoreItem(r, 1);
        t->StoreItem(t->ItemAt(1), 1);
    }
    const std::string saved = fileText();
    // On saving, the literal &lol9; text is escaped to &amp;lol9;.
    EXPECT_NE(saved.find(element("00A1", "1", "&amp;&lt;AB\"'", "10") +
                         element("00A2", "0", "&amp;lol9;", "0")),
              std::string::npos)
        << saved;
    // What was written loads again to the same records.
    TabelaKorvex::InitStatics();
    auto t = open();
    ASSERT_EQ(t->Count(), 2);
    EXPECT_EQ(t->ItemAt(0)->PASSWORD, "&<AB\"'");
    EXPECT_EQ(t->ItemAt(1)->PASSWORD, "&lol9;");
}

// What a save writes must load again: text after the last element, which the parser took
// at the first load, is not written back (the next start would find the file corrupt and
// rebuild the table empty), and a CR in a value stays a CR.
TEST_F(TableTest, SavedFileAlwaysLoadsAgainWithTheSameRecords) {
    // Text after the last element ("x</a>") must not be written back.
    const std::string tail =
        "<KORVEX><ID_ZEPT>00AB</ID_ZEPT><STATUS>0</STATUS><PASSWORD>1234</PASSWORD>"
        "<TIMEOUT>0</TIMEOUT></KORVEX>x</a>";
    // Gives a value with a CR in it, written as the character reference &#13;.
    const std::string cr = element("00AC", "0", "12&#13;34", "0");
    for (const std::string& xml : {tail, cr}) {
        writeFile(file_, xml);
        std::string id, password;
        {
            auto t = open();
            ASSERT_EQ(t->Count(), 1) << xml;
            id = t->ItemAt(0)->ID;
            password = t->ItemAt(0)->PASSWORD;
            t->StoreItem(rec("00AD", 0, "5\r6"), 1);
        }
        // loadsAsModuleDocument checks that the saved text loads as a module document.
        EXPECT_TRUE(korvex::loadsAsModuleDocument(fileText())) << fileText();
        for (int i = 0; i < 2; ++i) {  // and once more after a second save
            TabelaKorvex::InitStatics();
            auto t = open();
            ASSERT_EQ(ids(*t), (std::vector<std::string>{id, "00AD"})) << fileText();
            EXPECT_EQ(t->ItemAt(0)->PASSWORD, password);
            EXPECT_EQ(t->ItemAt(1)->PASSWORD, "5\r6");
            t->StoreItem(t->ItemAt(0), 1);
        }
        EXPECT_TRUE(corruptCopies().empty());
        TabelaKorvex::InitStatics();
    }
    // Text after the last element fails this check, while an empty document passes.
    EXPECT_FALSE(korvex::loadsAsModuleDocument(element("0001", "0", "0", "0") + "x\n"));
    EXPECT_TRUE(korvex::loadsAsModuleDocument(""));
}

TEST_F(TableTest, HugeFileLoads) {
    std::string xml;
    const int n = 100000;
    xml.reserve(static_cast<std::size_t>(n) * 120);
    for (int i = 0; i < n; ++i) {
        char id[16];
        // Identifiers wrap at 0x10000, so 100000 elements give 65536 distinct IDs. Only the first
        // of each loads, plus BIG0.
        std::snprintf(id, sizeof id, "%04X", i & 0xFFFF);  // identifiers repeat past 65535
        xml += element(id, "0", "0000", std::to_string(i));
    }
    // BIG0's password is 8 MiB long.
    xml += element("BIG0", "0", std::string(8 << 20, 'p'), "1");
    writeFile(file_, xml);
    auto t = open();
    ASSERT_EQ(t->Count(), 0x10000 + 1);          // a repeated identifier loads once
    EXPECT_EQ(t->FindById("0005")->TIMEOUT, 5);  // the first of the repeated identifiers
    EXPECT_EQ(t->FindById("BIG0")->PASSWORD.size(), 8u << 20);
    // Status 0 becomes 1, which has the same length, so the saved file is exactly as long as the
    // one loaded.
    t->StoreItem(rec("0005", 1, "0000", 5), 1);
    EXPECT_EQ(fs::file_size(file_), xml.size());
}

TEST_F(TableTest, UnwritableFileKeepsTheTableWorkingAndWritesWhenPossible) {
    auto t = open();
    t->StoreItem(rec("00A1"), 1);
    const std::string written = fileText();
    const fs::path blocker = file_ + ".tmp" + std::to_string(::getpid());
    fs::create_directory(blocker);
    t->StoreItem(rec("00A2", 1), 1);
    t->StoreItem(rec("00A3"), 0);
    t->FlushIfDirty();
    t->ReplaceTimeout(0, 5);
    t->DeleteAt(0);
    t->ResetAllStatus();
    // While the blocker stands, every change stays in memory only and the file keeps the last text
    // written.
    EXPECT_EQ(fileText(), written);
    EXPECT_EQ(ids(*t), (std::vector<std::string>{"00A2", "00A3"}));
    fs::remove(blocker);
    t->FlushIfDirty();
    // Once writes work again, one flush writes the final state of all the changes.
    EXPECT_EQ(fileText(), element("00A2", "0", "0000", "5") + element("00A3", "0", "0000", "5"));
}

TEST_F(TableTest, FileThatIsAFolderLeavesAWorkingTable) {
    fs::create_directory(file_);
    auto t = open();
    EXPECT_EQ(t->Count(), 0);
    t->StoreItem(rec("00A1", 1), 1);
    t->FlushIfDirty();
    EXPECT_EQ(t->CountOnline(), 1);
    // The table works in memory, but nothing can be written or copied while a folder has the
    // file's name.
    EXPECT_FALSE(t->CopyToFolder(dir_.str()));
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(TableTest, ReadOnlyFolderKeepsTheTableWorking) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root, which writes into read-only folders; the same failure "
                        "is covered by UnwritableFileKeepsTheTableWorkingAndWritesWhenPossible";
    auto t = open();
    t->StoreItem(rec("00A1"), 1);
    // Without write permission on the folder, no temporary file can be made next to the table.
    fs::permissions(db_, fs::perms::owner_read | fs::perms::owner_exec);
    t->StoreItem(rec("00A2"), 1);
    EXPECT_EQ(fileText(), element("00A1", "0", "0000", "0"));
    fs::permissions(db_, fs::perms::owner_all);
    t->FlushIfDirty();
    EXPECT_EQ(fileText(), element("00A1", "0", "0000", "0") + element("00A2", "0", "0000", "0"));
}

// ---- several threads ----

TEST_F(TableTest, HandlesOnSeveralThreads) {
    auto first = open();
    for (int i = 0; i < 200; ++i) {
        char id[24];
        std::snprintf(id, sizeof id, "%04X", i);
        // 200 records are stored with their writes deferred.
        first->StoreItem(rec(id), 0);
    }
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            TabelaKorvex t(file_, clock_);
            for (int i = 0; i < 300; ++i) {
                char id[24];
                // 7 and 250 share no factor and each thread runs 300 times, so every thread alone
                // reaches all 250 identifiers. The 50 not stored yet are created.
                std::snprintf(id, sizeof id, "%04X", (i * 7 + w) % 250);
                if (auto r = t.FindById(id)) {
                    auto copy = std::make_shared<KorvexEqto>(*r);
                    copy->STATUS = (copy->STATUS + 1) % 3;
                    // Every tenth iteration writes at once; the others defer.
                    t.StoreItem(copy, static_cast<std::uint8_t>(i % 10 == 0));
                } else {
                    t.StoreItem(rec(id, 1), 0);
                }
                {
                    // Index and field read under one hold of the lock, so no sort comes between.
                    auto lock = TabelaKorvex::Lock();
                    if (t.FieldText(t.IndexOfId(id), "ID_ZEPT") != id) failed = true;
                }
                // Threads sort by alternating modes while the others keep looking records up.
                if (i % 50 == 0) t.SortBy(w % 2 ? 129 : 0);
                t.CountOnline();
                if (i % 25 == 0) t.FlushIfDirty();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(first->Count(), 250);
    first->FlushIfDirty();
    const std::string text = fileText();
    first.reset();
    TabelaKorvex::InitStatics();
    auto again = open();
    EXPECT_EQ(again->Count(), 250);
    // Opening again loads 250 records and leaves the flushed text as it was.
    EXPECT_EQ(fileText(), text);
}

// A write of the table that fails (its folder gone) is said once in the message log, however
// many changes wait, and once more when a write succeeds; the changes are not lost.
TEST_F(TableTest, FailedWritesAreSaidOnceAndOnRecovery) {
    std::vector<korvex::LogEntry> said;
    std::mutex mu;
    // The log sink may be called from any thread, so entries are collected under mu.
    korvex::LogSinkScope sink(&said, [&](const korvex::LogEntry& e) {
        std::lock_guard lk(mu);
        said.push_back(e);
    });
    auto t = open();
    fs::remove_all(db_);
    t->StoreItem(rec("00A1"), 1);
    t->StoreItem(rec("00A2"), 1);
    t->FlushIfDirty();
    auto lines = [&](const std::string& text) {
        std::lock_guard lk(mu);
        return std::count_if(said.begin(), said.end(), [&](const korvex::LogEntry& e) {
            return e.text.find(text) != std::string::npos;
        });
    };
    // Two waiting changes and a flush produce a single failure line.
    EXPECT_EQ(lines("n\xE3o gravada em"), 1);
    {
        std::lock_guard lk(mu);
        ASSERT_FALSE(said.empty());
        // The first entry is the failure, logged as an error of the table area.
        EXPECT_EQ(said.front().severity, korvex::Severity::Error);
        EXPECT_EQ(said.front().area, korvex::Area::Table);
    }
    fs::create_directories(db_);
    t->FlushIfDirty();
    // After the folder comes back, one flush writes the changes and logs a single recovery line.
    EXPECT_EQ(lines("gravada de novo em"), 1);
    EXPECT_NE(fileText().find("<ID_ZEPT>00A2</ID_ZEPT>"), std::string::npos);
}

}  // namespace
