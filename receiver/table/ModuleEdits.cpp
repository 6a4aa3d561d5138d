/*
 * Parses module-table edits from sync messages, rebuilds them as messages and log text, and
 * applies them to the module table. ModuleEdits::Apply changes the table under its lock. It then
 * reports the edit as record changes to the process-wide table replica, when one is registered,
 * and to the optional notices object, which forwards the edit and, for a password reset, the
 * module's status. Records are never modified in place: each change stores a copy, so holders of
 * the old record keep its values. ReplaceTimeout and StorePassword also report to the replica,
 * while ApplyShared writes a whole record, or deletes one, without telling it.
 */
#include "receiver/table/ModuleEdits.h"

#include <memory>
#include <mutex>
#include <vector>

#include "receiver/table/TabelaKorvex.h"

namespace korvex {

using namespace sync;

namespace {

// Data bytes of each change code: ID field, then a second ID field and the time-out as it has
// them.
std::optional<std::size_t> dataBytesOf(std::uint8_t c) {
    // Counts are data bytes after the header: a 3-byte identifier, plus a 2-byte time-out for Add,
    // plus a second identifier and the time-out for Change, 3 + 3 + 2 = 8.
    switch (c) {
        case code::ResetPassword:
        case code::Delete:
            return 3;
        case code::Add:
            return 5;
        case code::Change:
            return 8;
        default:
            return std::nullopt;
    }
}

// Writes the 24-bit identifier high byte first.
void appendId24(Bytes& out, std::uint32_t id) {
    out.push_back(static_cast<std::uint8_t>(id >> 16));
    out.push_back(static_cast<std::uint8_t>(id >> 8));
    out.push_back(static_cast<std::uint8_t>(id));
}

// A single replica serves every ModuleEdits instance, and the mutex also serializes the calls made
// to it.
std::mutex replicaMu;
TableReplica* replicaOf = nullptr;  // guarded by replicaMu

// The changes a shared copy merges for one edit of the link.
std::vector<RecordChange> changesOf(const ModuleEdit& e) {
    using K = RecordChange::Kind;
    // Narrowed to 16 bits; Apply calls changesOf only for edits that pass ForTable, whose
    // identifiers fit.
    const auto id = static_cast<std::uint16_t>(e.id);
    const auto newId = static_cast<std::uint16_t>(e.newId);
    switch (e.kind) {
        case ModuleEdit::Kind::Add:
            return {{K::Add, id, e.timeout, {}}};
        case ModuleEdit::Kind::Delete:
            return {{K::Delete, id, 0, {}}};
        case ModuleEdit::Kind::Change:
            // A change that keeps the identifier alters only the time-out; a rename becomes a
            // delete of the old record followed by an add of the new one.
            if (e.newId == e.id) return {{K::Timeout, id, e.timeout, {}}};
            return {{K::Delete, id, 0, {}}, {K::Add, newId, e.timeout, {}}};
        case ModuleEdit::Kind::ResetPassword:
            return {{K::Password, id, 0, "0000"}};
    }
    return {};
}

// A new record starts off line with the default password.
KorvexEqtoPtr newRecord(std::uint32_t id, std::uint16_t timeout) {
    auto rec = std::make_shared<KorvexEqto>();
    rec->ID = idText(id);
    rec->STATUS = 0;
    rec->PASSWORD = "0000";
    rec->TIMEOUT = timeout;
    return rec;
}

}  // namespace

std::optional<ModuleEdit> ModuleEdit::FromMessage(std::span<const std::uint8_t> m) {
    // Rejects messages shorter than the header, unknown codes, and data shorter than the code
    // needs, checked against both the declared length and the bytes actually present.
    if (m.size() < kHeader) return std::nullopt;
    const std::uint8_t c = codeOf(m);
    const auto need = dataBytesOf(c);
    if (!need || dataLength(m) < *need || m.size() < kHeader + *need) return std::nullopt;
    ModuleEdit e;
    e.kind = static_cast<Kind>(c);
    // The identifier starts at offset 3; an Add's time-out starts at 6, and a Change carries its
    // new identifier at 6 and its time-out at 9.
    e.id = readId24(m, 3);
    if (e.kind == Kind::Add) e.timeout = readU16(m, 6);
    if (e.kind == Kind::Change) {
        e.newId = readId24(m, 6);
        e.timeout = readU16(m, 9);
    }
    return e;
}

// Rebuilds the message in the layout FromMessage reads, using the Kind value as the message code,
// so the forwarded message has exactly the data its kind needs.
Bytes ModuleEdit::Message() const {
    Bytes d;
    appendId24(d, id);
    if (kind == Kind::Change) appendId24(d, newId);
    if (kind == Kind::Add || kind == Kind::Change) appendU16(d, timeout);
    return buildMessage(static_cast<std::uint8_t>(kind), d);
}

std::string ModuleEdit::LogText() const {
    switch (kind) {
        case Kind::ResetPassword:
            return "Reset de senha no ID_ZEPT " + idText(id);
        case Kind::Add:
            return "Cadastrado ID_ZEPT " + idText(id);
        case Kind::Delete:
            return "Excluido ID_ZEPT " + idText(id);
        case Kind::Change:
            return "Alterado ID_ZEPT " + idText(id) + " para " + idText(newId);
    }
    return {};
}

bool ModuleEdit::ForTable() const {
    // The table holds 16-bit identifiers, so an edit applies only when its identifier, and a
    // Change's new identifier, have no bits above bit 15. For example, 0x010203 is kept out of the
    // table and the replica, but Apply still forwards it.
    return (id >> 16) == 0 && (kind != Kind::Change || (newId >> 16) == 0);
}

void ModuleEdits::SetReplica(TableReplica* replica) {
    std::lock_guard lock(replicaMu);
    // Registering null turns replica reporting off.
    replicaOf = replica;
}

void ModuleEdits::tellReplica(const RecordChange& change, bool wait) {
    std::lock_guard lock(replicaMu);
    if (!replicaOf) return;
    // wait selects LocalChangeNow instead of LocalChange; StorePassword is the caller here that
    // passes true.
    if (wait)
        replicaOf->LocalChangeNow(change);
    else
        replicaOf->LocalChange(change);
}

bool ModuleEdits::Apply(const ModuleEdit& edit) {
    // status stays 0 unless a reset finds its module.
    std::uint8_t status = 0;
    const bool changed = apply(edit, status);
    if (edit.ForTable())
        for (const RecordChange& c : changesOf(edit)) tellReplica(c);
    if (notices_) {
        notices_->ForwardEdit(edit);
        // The reset's notice carries the module's status, or 0 when the module is not in the
        // table.
        if (edit.kind == ModuleEdit::Kind::ResetPassword)
            notices_->StatusNotice(static_cast<std::uint16_t>(edit.id), status);
    }
    return changed;
}

bool ModuleEdits::apply(const ModuleEdit& edit, std::uint8_t& status) {
    if (!edit.ForTable()) return false;
    TabelaKorvex& t = table_;
    // Every lookup and store below runs while this one lock is held.
    auto lock = TabelaKorvex::Lock();
    const std::string id = idText(edit.id);
    // Adding never overwrites: an identifier already present keeps its record, and the add reports
    // no change.
    auto addIfMissing = [&](std::uint32_t newId, std::uint16_t timeout) {
        if (t.FindById(idText(newId))) return false;
        t.StoreItem(newRecord(newId, timeout), 1);
        return true;
    };
    auto deleteIfThere = [&](const std::string& which) {
        const int idx = t.IndexOfId(which);
        if (idx < 0) return false;
        t.DeleteAt(idx);
        return true;
    };
    switch (edit.kind) {
        case ModuleEdit::Kind::Add:
            return addIfMissing(edit.id, edit.timeout);
        case ModuleEdit::Kind::Delete:
            return deleteIfThere(id);
        case ModuleEdit::Kind::Change:
            if (edit.newId == edit.id) {
                KorvexEqtoPtr e = t.FindById(id);
                // A time-out change for an unknown module adds it with that time-out.
                if (!e) return addIfMissing(edit.id, edit.timeout);
                // An unchanged time-out stores nothing and reports false.
                if (e->TIMEOUT == edit.timeout) return false;
                auto copy = std::make_shared<KorvexEqto>(*e);
                copy->TIMEOUT = edit.timeout;
                t.StoreItem(copy, 1);
                return true;
            } else {
                const bool gone = deleteIfThere(id);
                const bool added = addIfMissing(edit.newId, edit.timeout);
                // A rename reports a change if either half did something; an identifier already
                // present keeps its old record and time-out.
                return gone || added;
            }
        case ModuleEdit::Kind::ResetPassword: {
            KorvexEqtoPtr e = t.FindById(id);
            if (!e) return false;
            // The status is captured even when the password is already the default, so the status
            // notice still goes out.
            status = static_cast<std::uint8_t>(e->STATUS & 0xFF);
            if (e->PASSWORD == "0000") return false;
            auto copy = std::make_shared<KorvexEqto>(*e);
            copy->PASSWORD = "0000";
            t.StoreItem(copy, 1);
            return true;
        }
    }
    return false;
}

int ModuleEdits::ReplaceTimeout(std::int32_t oldTimeout, std::uint16_t newTimeout) {
    std::vector<std::uint16_t> changed;
    int count = 0;
    {
        auto lock = TabelaKorvex::Lock();
        const int n = table_.Count();
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr e = table_.ItemAt(i);
            // When oldTimeout equals newTimeout every record is skipped and nothing changes.
            if (!e || e->TIMEOUT != oldTimeout || oldTimeout == newTimeout) continue;
            auto copy = std::make_shared<KorvexEqto>(*e);
            copy->TIMEOUT = newTimeout;
            table_.StoreItem(copy, 0);
            ++count;
            // A record whose identifier the link cannot carry is changed here only.
            if (idText(idNumber(e->ID)) == e->ID) changed.push_back(idNumber(e->ID));
        }
        table_.FlushIfDirty();
    }
    // The replica and the notices are told only after the lock is released, with one time-out
    // change per record, using the same identifier as old and new.
    for (std::uint16_t id : changed) tellReplica({RecordChange::Kind::Timeout, id, newTimeout, {}});
    if (notices_)
        for (std::uint16_t id : changed)
            notices_->ForwardEdit(ModuleEdit::Change(id, id, newTimeout));
    return count;
}

bool ModuleEdits::StorePassword(std::uint16_t id, const std::string& password) {
    // changed reports only whether the table changed. The replica is told for any module found,
    // even when its password was already equal.
    bool changed = false;
    {
        auto lock = TabelaKorvex::Lock();
        KorvexEqtoPtr e = table_.FindById(idText(id));
        if (!e) return false;
        if (e->PASSWORD != password) {
            auto copy = std::make_shared<KorvexEqto>(*e);
            copy->PASSWORD = password;
            table_.StoreItem(copy, 1);
            changed = true;
        }
    }
    // The module is told "OK" once this returns: any receiver it moves to must know it by then.
    tellReplica({RecordChange::Kind::Password, id, 0, password}, true);
    return changed;
}

bool ModuleEdits::ApplyShared(std::uint16_t id, const std::optional<Shared>& record) {
    auto lock = TabelaKorvex::Lock();
    const std::string key = idText(id);
    const int idx = table_.IndexOfId(key);
    // No record means delete; an identifier not in the table reports false.
    if (!record) {
        if (idx < 0) return false;
        table_.DeleteAt(idx);
        return true;
    }
    KorvexEqtoPtr e = idx < 0 ? nullptr : table_.ItemAt(idx);
    // An absent module is created with the given password and time-out; a present one is replaced
    // only when either value differs.
    if (!e) {
        auto rec = newRecord(id, record->timeout);
        rec->PASSWORD = record->password;
        table_.StoreItem(rec, 1);
        return true;
    }
    if (e->PASSWORD == record->password && e->TIMEOUT == record->timeout) return false;
    auto copy = std::make_shared<KorvexEqto>(*e);
    copy->PASSWORD = record->password;
    copy->TIMEOUT = record->timeout;
    table_.StoreItem(copy, 1);
    return true;
}

}  // namespace korvex
