#pragma once

#include <cstdint>
#include <string>

namespace korvex {

// One change of one record made at this receiver, in terms a shared copy of the table can merge
// with changes made elsewhere: each kind touches only its own field.
struct RecordChange {
    enum class Kind : std::uint8_t {
        Add,       // a new record (TIMEOUT timeout); nothing when the record is there
        Timeout,   // TIMEOUT becomes timeout (a record that is absent is added)
        Password,  // PASSWORD becomes password (nothing when the record is absent)
        Delete,    // the record goes
    };
    Kind kind = Kind::Add;
    std::uint16_t id = 0;
    std::uint16_t timeout = 0;
    std::string password;

    bool operator==(const RecordChange&) const = default;
};

// A shared copy of the module table (the cluster's bucket): told every change made at this
// receiver through the one editing rule (ModuleEdits), after the local table holds it. Called on
// the thread that edited, possibly under the table lock or the engine lock: it must only note
// the change and return.
class TableReplica {
  public:
    virtual ~TableReplica() = default;
    virtual void LocalChange(const RecordChange& change) = 0;
    // A change the other receivers must hold before this one goes on (a password issued to a
    // module, before the module is told "OK"): as LocalChange, then waits, for a short bound,
    // until the shared copy holds it; returns at once when the shared copy cannot be reached.
    // Called on the thread that edited, not under the table lock.
    virtual void LocalChangeNow(const RecordChange& change) { LocalChange(change); }
};

}  // namespace korvex
