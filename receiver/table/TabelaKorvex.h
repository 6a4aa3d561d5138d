#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/util/Clock.h"
#include "receiver/table/KorvexEqto.h"

namespace korvex {

// A handle on the receiver's module table (Database/modulos.xml).
//
// Every handle of the process shares one XML document that mirrors the file, one list of records
// in the current sort order and one lock. The first handle to open loads the file (or rebuilds it
// from the legacy Paradox table, or empty); later handles attach; the last one to close releases
// the shared state. Each handle keeps only its file name, to which it writes, and its sort mode.
//
// Every operation takes the table lock for its whole run and ends at its own errors, which it
// says in the message log (area table): a failed write leaves the in-memory table as changed,
// is said once, retried by the next FlushIfDirty and said again when a write succeeds.
//
// Records handed out by ItemAt and FindById stay shared with the table. A caller that changes a
// record in place while other threads use the table holds the table lock (Lock()) while it does,
// or changes a copy and passes the copy to StoreItem, which puts it in the slot of the old one.
class TabelaKorvex {
  public:
    // Makes the table ready for its first handle. Must run before a handle is opened, and again
    // after the last handle closed.
    static void InitStatics();

    // The process-wide table lock (recursive), for callers that change a record in place.
    static std::unique_lock<std::recursive_mutex> Lock();

    // What the first handle found when it loaded the file.
    struct LoadReport {
        enum class Outcome {
            Loaded,      // the file loaded (a file that was missing was created)
            Salvaged,    // the file was damaged: its complete records were kept
            FromBackup,  // damaged with no record left in it: the newest periodic backup
            Rebuilt,     // damaged with nothing to keep: the legacy table, or empty
        };
        Outcome outcome = Outcome::Loaded;
        std::string reason;       // why the file did not load (the XML reader's words)
        std::string corruptCopy;  // the dated copy of the damaged file, when one was made today
        std::string backupCopy;   // FromBackup: the backup file the table came from
        int records = 0;          // records in the table after the load
        // Records the file holds that could not be taken: a field missing, or cut or broken in
        // a damaged file. Passed over; they stay in the file while it loads.
        int unreadable = 0;
        bool Damaged() const { return outcome != Outcome::Loaded; }
    };

    // Opens a handle on the table file. The first handle loads the file; the clock dates the copy
    // of a corrupt file. A damaged file keeps every complete record it still holds; when none is
    // left, the newest copy under backupRoot (the periodic backups' folder, one sub-folder per
    // backup) is taken when there is one. Throws
    // std::runtime_error("Erro, variáveis estáticas não inicializadas") when InitStatics has not
    // run.
    explicit TabelaKorvex(const std::string& fileName, const Clock& clock = Clock::system(),
                          const std::string& backupRoot = {});
    virtual ~TabelaKorvex();
    TabelaKorvex(const TabelaKorvex&) = delete;
    TabelaKorvex& operator=(const TabelaKorvex&) = delete;

    // Number of records.
    virtual int Count();
    // The record at a list position; null outside 0..Count()-1.
    virtual KorvexEqtoPtr ItemAt(int index);
    // "ID_ZEPT", "STATUS", "PASSWORD", "TIMEOUT" or "SERIAL" of the record at a position as text;
    // "????" for a position outside the list or any other field name.
    virtual std::string FieldText(int index, const std::string& field);
    // The first record, in list order, with exactly this identifier; null when there is none.
    virtual KorvexEqtoPtr FindById(const std::string& id);
    // The list position of that record, or -1.
    virtual int IndexOfId(const std::string& id);
    // Adds the record, or updates the one with the same identifier (in its place). Writes the
    // file when saveNow is 1, else marks the table for the next FlushIfDirty.
    virtual void StoreItem(KorvexEqtoPtr record, std::uint8_t saveNow);
    // Removes the record at a position and writes the file; nothing outside the list.
    virtual void DeleteAt(int index);
    // Every TIMEOUT equal to oldTimeout becomes newTimeout; writes the file.
    virtual void ReplaceTimeout(std::int32_t oldTimeout, std::int32_t newTimeout);
    // Every STATUS becomes 0; writes the file.
    virtual void ResetAllStatus();
    // Number of records with STATUS 1.
    virtual int CountOnline();
    // Writes the file when a change is waiting for it.
    virtual void FlushIfDirty();
    // Copies the table file into a folder (overwriting a copy there); true on success.
    virtual bool CopyToFolder(const std::string& folder);
    // Sorts the shared list (stable): mode % 128 picks the key (0 and 3 identifier, 1 STATUS,
    // 2 TIMEOUT, others leave the order alone), mode / 128 other than 0 sorts descending.
    virtual void SortBy(int mode);
    // This handle's last sort mode (initially 0).
    virtual int SortMode() const { return sortMode_; }

    // What the load of the open table found.
    static LoadReport LastLoad();

    // The name of the file this handle writes.
    const std::string& FileName() const { return fileName_; }

  private:
    bool writeFile();  // under the lock

    std::string fileName_;
    int sortMode_ = 0;
};

}  // namespace korvex
