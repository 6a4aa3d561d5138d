/*
 * Checks what module-table edits do to a TabelaKorvex and to its file. Each edit kind is applied
 * to a fresh two-record table, and the result is compared in memory and again after the file is
 * reopened. Recording subclasses of ModuleNotices and TableReplica capture what the edits pass on,
 * so the tests can check every forwarded edit, status notice and local change. The message tests
 * pin the byte form of each edit, and check that parsing accepts longer requests but refuses
 * shorter ones. The replica is installed through a static setter, so it has to be cleared before
 * the recording object goes out of scope.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace korvex;
using korvex::test::readFile;
using korvex::test::TempDir;

namespace {

// One table record in a form that can be compared; the defaulted equality compares all four
// fields, so a whole table can be checked with one EXPECT_EQ.
struct Row {
    std::string id;
    int status;
    std::string password;
    int timeout;
    bool operator==(const Row&) const = default;
};

// Lets gtest print a Row when a comparison fails, e.g. 00A1/1/4321/60.
std::ostream& operator<<(std::ostream& o, const Row& r) {
    return o << r.id << "/" << r.status << "/" << r.password << "/" << r.timeout;
}

// Keeps, in call order, every edit passed on for forwarding and every (identifier, status) notice,
// for the tests to compare.
class RecordingNotices : public ModuleNotices {
  public:
    void ForwardEdit(const ModuleEdit& e) override { forwarded.push_back(e); }
    void StatusNotice(std::uint16_t id, std::uint8_t status) override {
        statuses.emplace_back(id, status);
    }
    std::vector<ModuleEdit> forwarded;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> statuses;
};

class ModuleEditsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "Database");
        file_ = (dir_.path() / "Database" / "modulos.xml").string();
        fresh();
    }
    // A new table of two records.
    void fresh() {
        // The previous instance is dropped before its file is deleted, so the new table is opened
        // on the same path with no older instance left alive.
        table_.reset();
        fs::remove(file_);
        TabelaKorvex::InitStatics();
        table_ = std::make_unique<TabelaKorvex>(file_);
        // 00A1 on line with its own password, 00B2 off line.
        for (const Row& r : std::vector<Row>{{"00A1", 1, "4321", 60}, {"00B2", 0, "1111", 90}}) {
            auto e = std::make_shared<KorvexEqto>();
            e->ID = r.id;
            e->STATUS = r.status;
            e->PASSWORD = r.password;
            e->TIMEOUT = r.timeout;
            table_->StoreItem(e, 1);
        }
    }
    // Reads the records in table order; order matters because the cases check where added and
    // changed records end up.
    std::vector<Row> rows() {
        std::vector<Row> out;
        for (int i = 0; i < table_->Count(); ++i) {
            auto e = table_->ItemAt(i);
            out.push_back({e->ID, e->STATUS, e->PASSWORD, e->TIMEOUT});
        }
        return out;
    }
    // The table as the file holds it, reopened.
    std::vector<Row> rowsOnDisk() {
        // Reopening from the file shows that the edit was written out, not only held in memory.
        table_.reset();
        TabelaKorvex::InitStatics();
        table_ = std::make_unique<TabelaKorvex>(file_);
        return rows();
    }

    TempDir dir_;
    std::string file_;
    std::unique_ptr<TabelaKorvex> table_;
};

// Each case pairs an edit with whether Apply reports a change and with the table expected after
// it. For example, Change(0x00A1, 0x00C3, 120) removes 00A1 and appends 00C3 with status 0 and
// password 0000, so b2 comes first. Change(0x00A1, 0x00B2, 120) only deletes 00A1, because 00B2
// already exists, and b2 keeps its timeout of 90.
TEST_F(ModuleEditsTest, EachEditLeavesTheTableAsTheRuleSays) {
    const Row a1{"00A1", 1, "4321", 60}, b2{"00B2", 0, "1111", 90};
    struct Case {
        const char* what;
        ModuleEdit edit;
        bool changes;
        std::vector<Row> after;
    } cases[] = {
        {"add of a new identifier goes to the end",
         ModuleEdit::Add(0x00C3, 30),
         true,
         {a1, b2, {"00C3", 0, "0000", 30}}},
        {"add of a known identifier leaves it", ModuleEdit::Add(0x00A1, 30), false, {a1, b2}},
        {"delete", ModuleEdit::Delete(0x00A1), true, {b2}},
        {"delete of an absent identifier", ModuleEdit::Delete(0x00C3), false, {a1, b2}},
        {"change keeping the identifier: time-out only, in place",
         ModuleEdit::Change(0x00A1, 0x00A1, 3600),
         true,
         {{"00A1", 1, "4321", 3600}, b2}},
        {"change keeping identifier and time-out",
         ModuleEdit::Change(0x00A1, 0x00A1, 60),
         false,
         {a1, b2}},
        {"change keeping an absent identifier adds it",
         ModuleEdit::Change(0x00C3, 0x00C3, 5),
         true,
         {a1, b2, {"00C3", 0, "0000", 5}}},
        {"change to another identifier is another module",
         ModuleEdit::Change(0x00A1, 0x00C3, 120),
         true,
         {b2, {"00C3", 0, "0000", 120}}},
        {"change to an identifier already there deletes the old one only",
         ModuleEdit::Change(0x00A1, 0x00B2, 120),
         true,
         {b2}},
        {"password reset keeps STATUS and place",
         ModuleEdit::ResetPassword(0x00A1),
         true,
         {{"00A1", 1, "0000", 60}, b2}},
        {"password reset of an absent identifier",
         ModuleEdit::ResetPassword(0x00C3),
         false,
         {a1, b2}},
        {"an ID field not starting with a zero byte leaves the table alone",
         ModuleEdit{ModuleEdit::Kind::Delete, 0x0100A1, 0, 0},
         false,
         {a1, b2}},
        {"nor a change whose new ID field does not",
         ModuleEdit{ModuleEdit::Kind::Change, 0x00A1, 0x0100C3, 5},
         false,
         {a1, b2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts again from the two original records, so the cases do not affect one
        // another.
        fresh();
        RecordingNotices notices;
        // Apply's return value says whether the table changed; Add of the existing 00A1 returns
        // false and the 30 is not used.
        EXPECT_EQ(ModuleEdits(*table_, &notices).Apply(c.edit), c.changes);
        EXPECT_EQ(rows(), c.after);
        EXPECT_EQ(rowsOnDisk(), c.after);
        // Every edit is forwarded, changed or not.
        EXPECT_EQ(notices.forwarded, std::vector<ModuleEdit>{c.edit});
    }
}

TEST_F(ModuleEditsTest, PasswordResetTellsTheStatusItKept) {
    RecordingNotices notices;
    // 00A1 has STATUS 1, so the reset reports StatusNotice(0xA1, 1): the status is kept, not
    // cleared.
    ModuleEdits(*table_, &notices).ResetPassword(0x00A1);
    EXPECT_EQ(notices.statuses, (std::vector<std::pair<std::uint16_t, std::uint8_t>>{{0xA1, 1}}));
}

TEST_F(ModuleEditsTest, ReplaceTimeoutChangesAndForwardsEveryRecordOfThatTimeout) {
    // A third record with timeout 90 makes two records (00B2 and 00C3) share the timeout being
    // replaced, while 00A1 at 60 must stay as it is.
    auto extra = std::make_shared<KorvexEqto>();
    extra->ID = "00C3";
    extra->TIMEOUT = 90;
    extra->STATUS = 1;
    table_->StoreItem(extra, 1);
    RecordingNotices notices;
    // Returns how many records were changed: 2 here.
    EXPECT_EQ(ModuleEdits(*table_, &notices).ReplaceTimeout(90, 100), 2);
    EXPECT_EQ(rowsOnDisk(),
              (std::vector<Row>{
                  {"00A1", 1, "4321", 60}, {"00B2", 0, "1111", 100}, {"00C3", 1, "0000", 100}}));
    // Each record changed is forwarded as a Change that keeps its identifier, in table order.
    EXPECT_EQ(notices.forwarded, (std::vector<ModuleEdit>{ModuleEdit::Change(0xB2, 0xB2, 100),
                                                          ModuleEdit::Change(0xC3, 0xC3, 100)}));
}

// A message is a two-byte length, a code byte, then the fields, and the length counts only the
// bytes after the code. For Add 00A1 with 3600, the code 05 is followed by 00 00 A1 0E 10: five
// bytes, so the length is 00 05, and 0x0E10 is 3600. Identifiers take three bytes with a leading
// zero byte.
TEST(ModuleEditMessage, RebuiltWithItsTrueLength) {
    struct Case {
        ModuleEdit edit;
        std::string hex;
        std::string log;
    } cases[] = {
        {ModuleEdit::ResetPassword(0x00A1), "00 03 04 00 00 A1", "Reset de senha no ID_ZEPT 00A1"},
        {ModuleEdit::Add(0x00A1, 3600), "00 05 05 00 00 A1 0E 10", "Cadastrado ID_ZEPT 00A1"},
        {ModuleEdit::Delete(0x1A2B), "00 03 06 00 1A 2B", "Excluido ID_ZEPT 1A2B"},
        {ModuleEdit::Change(0x00A1, 0x00B2, 60), "00 08 07 00 00 A1 00 00 B2 00 3C",
         "Alterado ID_ZEPT 00A1 para 00B2"},
    };
    for (const Case& c : cases) {
        const sync::Bytes m = c.edit.Message();
        EXPECT_EQ(sync::hex(m), c.hex);
        EXPECT_EQ(c.edit.LogText(), c.log);
        EXPECT_EQ(ModuleEdit::FromMessage(m), c.edit);
        // A longer request (a registration tool's add with L = 20) is the same edit, and goes on
        // with the length of its fields.
        sync::Bytes longer(m.begin() + 3, m.end());
        // Pads the fields to 20 bytes with 0xEE; buildMessage then writes the length as 20.
        longer.resize(20, 0xEE);
        const sync::Bytes padded = sync::buildMessage(m[2], longer);
        ASSERT_EQ(ModuleEdit::FromMessage(padded), c.edit);
        // Encoding the parsed edit again gives the original short message, so the filler is never
        // passed on.
        EXPECT_EQ(ModuleEdit::FromMessage(padded)->Message(), m);
        // One byte short is no edit.
        const sync::Bytes shorter =
            sync::buildMessage(m[2], std::span<const std::uint8_t>(m).subspan(3, m.size() - 4));
        EXPECT_FALSE(ModuleEdit::FromMessage(shorter));
    }
    // A Ping carries no fields and is not an edit.
    EXPECT_FALSE(ModuleEdit::FromMessage(sync::buildMessage(sync::code::Ping)));
}

}  // namespace

namespace {
// Keeps every local change that the shared copy is told of.
class RecordingReplica : public TableReplica {
  public:
    void LocalChange(const RecordChange& c) override { changes.push_back(c); }
    std::vector<RecordChange> changes;
};
}  // namespace

// The shared copy of the table hears of each edit made here as changes of single fields, and of
// a password issued here; a record that comes from the shared copy is not told back to it.
TEST_F(ModuleEditsTest, TheReplicaHearsLocalChangesAndNotSharedOnes) {
    using K = RecordChange::Kind;
    RecordingReplica replica;
    // The replica is held statically for all ModuleEdits, so it is set back to null further down,
    // before this local object is destroyed.
    ModuleEdits::SetReplica(&replica);
    ModuleEdits edits(*table_);
    edits.Add(0x00C3, 30);
    edits.Change(0x00A1, 0x00A1, 90);
    // A change to another identifier reaches the replica as a Delete of 00B2 followed by an Add of
    // 00D4 with the new timeout.
    edits.Change(0x00B2, 0x00D4, 15);
    edits.ResetPassword(0x00A1);
    // A stored password reaches the replica as a Password change carrying the given text.
    EXPECT_TRUE(edits.StorePassword(0x00C3, "5678"));
    edits.Delete(0x00C3);
    const std::vector<RecordChange> expected{
        {K::Add, 0x00C3, 30, ""},         {K::Timeout, 0x00A1, 90, ""},
        {K::Delete, 0x00B2, 0, ""},       {K::Add, 0x00D4, 15, ""},
        {K::Password, 0x00A1, 0, "0000"}, {K::Password, 0x00C3, 0, "5678"},
        {K::Delete, 0x00C3, 0, ""}};
    EXPECT_EQ(replica.changes, expected);

    replica.changes.clear();
    // Shared records arrive as a password and a timeout; this one updates 00A1, and the next one
    // creates 00E5.
    EXPECT_TRUE(edits.ApplyShared(0x00A1, ModuleEdits::Shared{"9999", 45}));
    EXPECT_TRUE(edits.ApplyShared(0x00E5, ModuleEdits::Shared{"1212", 5}));
    // Applying the identical shared record again returns false, because nothing changed.
    EXPECT_FALSE(edits.ApplyShared(0x00E5, ModuleEdits::Shared{"1212", 5}));
    // A missing shared record (nullopt) deletes 00D4.
    EXPECT_TRUE(edits.ApplyShared(0x00D4, std::nullopt));
    ModuleEdits::SetReplica(nullptr);
    // None of the shared records were sent back to the replica.
    EXPECT_TRUE(replica.changes.empty());
    // STATUS follows the module's link here: the shared record leaves it.
    EXPECT_EQ(rowsOnDisk(), (std::vector<Row>{{"00A1", 1, "9999", 45}, {"00E5", 0, "1212", 5}}));
}
