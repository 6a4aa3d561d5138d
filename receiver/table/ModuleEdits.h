#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/sync/SyncCodec.h"
#include "receiver/table/TableReplica.h"

namespace korvex {

class TabelaKorvex;

// One edit of the module table, in the terms the sync link carries it (codes 0x04 to 0x07).
// Identifiers are the 24-bit numbers of the link's ID fields: an identifier of the table has a
// zero high byte; an edit naming any other leaves the table alone.
struct ModuleEdit {
    enum class Kind : std::uint8_t {
        ResetPassword = sync::code::ResetPassword,
        Add = sync::code::Add,
        Delete = sync::code::Delete,
        Change = sync::code::Change,
    };
    Kind kind = Kind::Add;
    std::uint32_t id = 0;       // the module (the old identifier of a change)
    std::uint32_t newId = 0;    // a change's new identifier
    std::uint16_t timeout = 0;  // an add's or a change's time-out, seconds

    static ModuleEdit Add(std::uint16_t id, std::uint16_t timeout) {
        return {Kind::Add, id, 0, timeout};
    }
    static ModuleEdit Delete(std::uint16_t id) { return {Kind::Delete, id, 0, 0}; }
    static ModuleEdit Change(std::uint16_t oldId, std::uint16_t newId, std::uint16_t timeout) {
        return {Kind::Change, oldId, newId, timeout};
    }
    static ModuleEdit ResetPassword(std::uint16_t id) { return {Kind::ResetPassword, id, 0, 0}; }

    // The edit a change request carries; none for another code or data shorter than the
    // fields of its code (bytes beyond them are not part of the edit).
    static std::optional<ModuleEdit> FromMessage(std::span<const std::uint8_t> message);
    // The request, rebuilt from the fields with its true length.
    sync::Bytes Message() const;
    // Its line in the registration log ("Cadastrado ID_ZEPT 00A1", ...).
    std::string LogText() const;
    // Whether its identifiers are identifiers of the table.
    bool ForTable() const;

    bool operator==(const ModuleEdit&) const = default;
};

// What the sync service does with an edit of the table: forwards the request to its peers and,
// after a password reset, tells the registration tools the module's status. Called after the
// table holds the edit.
class ModuleNotices {
  public:
    virtual ~ModuleNotices() = default;
    virtual void ForwardEdit(const ModuleEdit& edit) = 0;
    virtual void StatusNotice(std::uint16_t id, std::uint8_t status) = 0;
};

// The one rule for editing the module table, used by the main window, the sync service's
// connections and the sync client:
//
// - add: a new record with STATUS 0 and PASSWORD "0000"; nothing when the identifier is there.
// - delete: the record goes; nothing when it is absent.
// - change keeping the identifier: only the TIMEOUT changes; STATUS, PASSWORD and the record's
//   place in the table stay (a record that is absent is added as for add).
// - change to another identifier: another module. The old record is deleted and the new one
//   added as for add (nothing is added when the new identifier is there already).
// - reset password: PASSWORD becomes "0000"; STATUS stays, since it follows the module's link,
//   and the status notice carries it.
//
// Each edit runs under the table lock as one step, writes the file, and then hands the edit to
// the notices (when there are any) whether or not it changed the table: a peer that lacks the
// record gets the chance to follow.
class ModuleEdits {
  public:
    explicit ModuleEdits(TabelaKorvex& table, ModuleNotices* notices = nullptr)
        : table_(table), notices_(notices) {}

    // Carries the edit out; true when the table changed.
    bool Apply(const ModuleEdit& edit);

    bool Add(std::uint16_t id, std::uint16_t timeout) {
        return Apply(ModuleEdit::Add(id, timeout));
    }
    bool Delete(std::uint16_t id) { return Apply(ModuleEdit::Delete(id)); }
    bool Change(std::uint16_t oldId, std::uint16_t newId, std::uint16_t timeout) {
        return Apply(ModuleEdit::Change(oldId, newId, timeout));
    }
    bool ResetPassword(std::uint16_t id) { return Apply(ModuleEdit::ResetPassword(id)); }
    // Every record whose TIMEOUT is oldTimeout gets newTimeout, each as a change keeping its
    // identifier (and notified as one). Returns the number of records changed.
    int ReplaceTimeout(std::int32_t oldTimeout, std::uint16_t newTimeout);
    // A password issued to a module by this receiver: PASSWORD becomes `password`; nothing when
    // the record is absent. Not a change the sync link carries: only the replica hears of it,
    // and this returns once the replica holds it (TableReplica::LocalChangeNow). Not to be
    // called under the table lock.
    bool StorePassword(std::uint16_t id, const std::string& password);

    // The record as the shared copy of the table holds it, made by another receiver: present,
    // the record is added (STATUS 0) or gets its PASSWORD and TIMEOUT, its STATUS staying (it
    // follows the module's link here); absent, the record goes. Neither the notices nor the
    // replica hear of it (it came from there). True when the table changed.
    struct Shared {
        std::string password;
        std::uint16_t timeout = 0;
    };
    bool ApplyShared(std::uint16_t id, const std::optional<Shared>& record);

    // The shared copy that hears of every change made here (none: nullptr). Process-wide, like
    // the table; once SetReplica returns, the replica it replaced is not called any more.
    static void SetReplica(TableReplica* replica);

  private:
    static void tellReplica(const RecordChange& change, bool wait = false);

    bool apply(const ModuleEdit& edit, std::uint8_t& status);

    TabelaKorvex& table_;
    ModuleNotices* notices_;
};

}  // namespace korvex
