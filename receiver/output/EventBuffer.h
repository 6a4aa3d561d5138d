#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/util/Files.h"

namespace korvex {

// One entry of an event buffer: its sequence number (also its file name), whether the
// monitoring software (or the peer) has taken it, and its text.
struct OneEvent {
    std::int32_t number = 0;
    bool delivered = false;
    std::string text;
};

// An ordered list of events backed by one file per undelivered event in Database/<name>/
// (relative to the working directory): <number>.eve holding the text and CR LF. The folder is
// reloaded at construction, so events pending at the last stop are delivered after a restart
// in arrival order. Every operation may be called from any thread.
//
// Storage: Add writes the file as an unnamed file and links it under its name before it
// returns (createFileExclusive), so a crash leaves either no file or the complete one, and a
// file that is already there is never replaced. With Durability::DataSync (the default) the
// data and the folder entry are also flushed to the disk, so an event the caller acknowledged
// survives a power loss too. The folder stays open: every file is made, flushed and deleted
// relative to it, without looking its path up again.
//
// Memory: an entry is a small record kept by value (number, two flags, its text; the name of
// the file it was loaded from only when that is not "<number>.eve"), so a long outage with a
// million pending events costs little more than their texts.
//
// Loading::Index (the monitoring output's buffer) lists the folder's names at construction and
// leaves the files unread, so a restart with a large backlog takes the time of one directory
// listing. Events added afterwards are numbered above every listed file and so follow the loaded
// ones, now and after a restart. The buffer's own thread then reads the texts a little ahead of
// delivery, so the delivering thread does not wait for the disk (a text not read ahead in time
// is read when its entry is handed out).
//
// Deletion::AtOnce: MarkDelivered deletes the delivered event's file before it returns.
// Deletion::Batched (the monitoring output's buffer): MarkDelivered appends the file's name to a
// delivered-journal in the folder (one write, no flush: a killed process loses nothing the
// kernel took) and a thread of the buffer deletes the files in batches, off the delivering
// thread. Loading skips and deletes the files the journals name and numbers new events above
// every name they hold, so in either mode an event is never delivered again after a kill once
// MarkDelivered returned, and a record never names a newer event. After a power loss an event
// delivered shortly before may come again in either mode, as the deletion of a file is not
// flushed either; an event is never lost that way. The journals are "entregues0.jnl" and
// "entregues1.jnl": new records go to one while the files named in the other are deleted and it
// is emptied. Where the disk deletes more slowly than the line delivers (a fast TCP line, a file
// system that discards every freed block), the files wait in the queue (a number each in memory,
// a record in a journal) and go after the drain; destruction deletes what is left.
//
// Recycling (Deletion::Batched): a new event's file is preferably a delivered file waiting for
// deletion, overwritten with the new text and renamed to the new name (renameat2 with
// RENAME_NOREPLACE, so a file already there is never replaced). That spares the file system an
// inode and a block allocated and freed per event, most of the cost of a file per event. The
// delivered file's journal record stays until the rename is done, so a kill at any point leaves
// either the delivered file (skipped at loading, whatever it holds) or the new one, complete.
// After a power loss before the batch's flush, the new name may hold the delivered event's text
// (its own was never acknowledged): at most that event comes again, as it may after any power
// loss. The deleting thread keeps the newest kRecycleKeep delivered files while new events take
// them, and deletes the rest as before.
class EventBuffer {
  public:
    // Delivered entries are kept up to this many entries in all, for the events window.
    static constexpr std::size_t kKeepEntries = 200;
    // AddToFolder puts no more events into a folder that holds this many event files.
    static constexpr int kFolderLimit = 1000;
    static constexpr Durability kDefaultDurability = Durability::DataSync;

    enum class Loading {
        Full,   // every file is read at construction
        Index,  // only the names are listed; texts are read ahead by the buffer's own thread
    };
    enum class Deletion {
        AtOnce,   // MarkDelivered deletes the file
        Batched,  // MarkDelivered journals the delivery; the buffer's thread deletes the file
    };
    // Batched: delivered files wait kDeleteDelay after the first of a round; if no new event
    // took one of them meanwhile, all are deleted. While new events take them the newest
    // kRecycleKeep stay for them, and the rest go once twice that many wait. A round is deleted
    // while a Commit flushes (an adder that commits on its own thread then creates no file in
    // the folder, whose lock both need); without a Commit for kDeleteDelay it goes anyway.
    static constexpr std::chrono::milliseconds kDeleteDelay{100};
    static constexpr std::size_t kRecycleKeep = 2048;
    // The delivered-journals of a folder.
    static constexpr const char* kJournalNames[2] = {"entregues0.jnl", "entregues1.jnl"};
    // Entries read ahead of the first pending one (Loading::Index).
    static constexpr std::size_t kReadAhead = 512;

    // Creates Database/<name> when nothing of that name exists and loads its *.eve files.
    explicit EventBuffer(std::string name, Durability durability = kDefaultDurability,
                         Loading loading = Loading::Full, Deletion deletion = Deletion::AtOnce);
    ~EventBuffer();
    EventBuffer(const EventBuffer&) = delete;
    EventBuffer& operator=(const EventBuffer&) = delete;

    // Appends an entry and writes its file. The entry is kept (and delivered) even when the
    // file cannot be written; the result says whether it was stored on disk.
    bool Add(std::string_view line);

    // Group commit. Appends an entry and writes its file without flushing it; the entry is not
    // handed out until Commit made it durable. When the file cannot be written the entry is
    // dropped at once and the result is false: its sender must keep the event and send it again.
    bool AddUncommitted(std::string_view line);
    // Makes the files of every entry added by AddUncommitted since the last Commit durable with
    // one flush of the folder's file system, and releases those entries for delivery. When the
    // flush fails those entries and their files are dropped and the result is false (their
    // senders were not acknowledged and send them again). True when there was nothing to commit.
    bool Commit();
    // Entries added by AddUncommitted and not committed yet.
    std::size_t Uncommitted() const;
    // How many Commit calls found the flush failing since construction.
    std::uint64_t FailedCommits() const;

    // A copy of the first undelivered entry in list order, or none. An entry whose file is
    // still being written is not handed out yet (nor anything behind it, to keep the order).
    // A loaded entry whose file turns out to hold no line (or cannot be read) when its text is
    // first needed is left out of the list; its file stays.
    std::optional<OneEvent> NextPending() const;

    // Marks the first undelivered entry with the entry's number delivered and deletes its file
    // (Deletion::Batched: journals the delivery and leaves the file to the buffer's thread; when
    // the journal cannot be written the file is deleted at once).
    void MarkDelivered(const OneEvent& entry);

    // True when one of the `newest` last entries not delivered yet has a text for which
    // `match` holds (texts still on disk are read for it). For a sender that may send an event
    // again after a restart: it is not taken twice while the first copy waits.
    bool HoldsPending(const std::function<bool(std::string_view)>& match, std::size_t newest) const;

    // Marks every entry delivered and deletes every *.eve file of the folder, except the files
    // of events added while it runs (they are pending).
    void DeliverAll();

    // Appends a copy of every entry, in list order, to `out`. Texts not read yet are read for
    // the copies (outside the lock); the entries stay as they are.
    void Snapshot(std::vector<OneEvent>& out) const;

    const std::string& Name() const { return name_; }
    const std::string& Folder() const { return folder_; }
    // Undelivered entries (without reading anything).
    std::size_t PendingCount() const;

    // Writes one event file into another buffer's folder without loading it: number one above
    // the largest in the folder (0 when empty). Nothing is written into a folder that already
    // holds kFolderLimit event files, nor into a missing folder. True when the file was written.
    static bool AddToFolder(const std::string& folderName, std::string_view line,
                            Durability durability = kDefaultDurability);

    // What AddToFolder's rule needs of a folder: how many event files it holds (counted up to
    // kFolderLimit) and the largest number among them and in its journals (-1: none).
    struct FolderTally {
        int count = 0;
        std::int64_t largest = -1;
    };
    // Lists a folder for its tally; none when Database/<folderName> is not a folder.
    static std::optional<FolderTally> TallyFolder(const std::string& folderName);
    // AddToFolder for a folder whose tally the caller keeps (and this keeps up to date), so the
    // folder is not listed per event. A name found taken (someone else wrote into the folder)
    // makes it list the folder again. Calls for one folder must not run at the same time.
    static bool AddToTalliedFolder(const std::string& folderName, FolderTally& tally,
                                   std::string_view line,
                                   Durability durability = kDefaultDurability);

    // The folder of a buffer name: "Database/<name>".
    static std::string FolderOf(const std::string& name);

    // How many events could not be written to disk since construction (they stay in memory).
    std::uint64_t FailedWrites() const;
    // The number the next Add will try first.
    std::int32_t NextNumber() const;

  private:
    // Where an entry's file stands.
    enum class State : std::uint8_t {
        Ready,        // on disk (or its write failed and it lives in memory); text known
        Writing,      // Add is writing its file
        Uncommitted,  // written by AddUncommitted, waiting for Commit
        Unread,       // listed at loading; the text is still in the file
    };
    struct Entry {
        std::int32_t number = 0;
        bool delivered = false;
        State state = State::Ready;
        bool ownFile = false;  // added by this run: its file holds the text and CR LF
        // The name the file was loaded from, when it is not "<number>.eve" ("007.eve").
        std::unique_ptr<std::string> oddName;
        std::string text;
    };

    void load(Loading loading, Deletion deletion);
    // The buffer's own thread (Loading::Index): reads texts ahead of delivery.
    void housekeep();
    bool readAheadDueLocked() const;
    // The deleting thread (Deletion::Batched): deletes journaled files in batches and empties
    // the journal that named them.
    void deleteDelivered();
    bool deleteDueLocked() const;
    // Appends the record of a delivered file to the current journal and queues the file; false
    // when it was not journaled (the caller deletes the file itself).
    bool journalLocked(const std::string& fileName, std::int32_t number, bool canonical,
                       std::uint32_t size);
    // The file of `n` is queued or being deleted: its record may still be in a journal.
    bool deletingLocked(std::int32_t n) const;
    std::string pathOf(const std::string& fileName) const;
    std::string fileNameOf(const Entry& e) const;
    std::int32_t takeNumberLocked();
    // A delivered file waiting for deletion that a new event's file may take.
    struct Delivered {
        std::int32_t number = 0;
        std::uint32_t size = 0;  // its length; 0 when not known (it is then only deleted)
    };
    struct Recycle {
        Delivered file;
        int journal = 0;  // the journal holding its record
    };
    // Takes the newest delivered file for a new event, when recycling is possible.
    std::optional<Recycle> takeRecyclableLocked();
    // Writes the new event's text into the taken file and renames it to the event's name; false
    // (the taken file deleted) when that did not work out, and the caller creates the file anew.
    bool recycleFile(const Recycle& r, std::int32_t number, std::string_view line);
    // Whether a file of that number is in the folder.
    bool fileExists(std::int32_t number) const;
    // Creates the file of the entry added with `number` in State::Writing; a name found taken
    // gives the entry a new number (returned in `number`). `keepFd` as createFileExclusive.
    bool writeEntryFile(std::int32_t& number, std::string_view line, int* keepFd);
    // Deletes a file of the folder.
    void removeFile(const std::string& fileName) const;
    // Flushes the folder's entries (names made or removed).
    bool flushFolder() const;
    void trimLocked();
    // Appends a new pending entry for `line` in the given state; returns its number.
    std::int32_t appendLocked(std::string_view line, State state);
    // The index of the entry added with `number` and still in `state`, searched from the back
    // (new entries are near it); kNone when it was dropped meanwhile (only delivered entries
    // are).
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t findNewLocked(std::int32_t number, State state) const;
    // Removes entries_[i], keeping the counters and the hint in step.
    void eraseLocked(std::size_t i) const;

    const std::string name_;
    const std::string folder_;
    const Durability durability_;

    mutable std::mutex mu_;
    // Unread entries become Ready (or go) when first handed out: that happens under the lock
    // in const operations too.
    mutable std::deque<Entry> entries_;
    mutable std::size_t deliveredCount_ = 0;  // delivered entries in entries_
    mutable std::size_t pendingCount_ = 0;    // undelivered entries in entries_
    // Every entry before this index is delivered (a hint for NextPending and MarkDelivered).
    mutable std::size_t firstPending_ = 0;
    std::int32_t next_ = 0;
    // The numbers went past the largest value since loading: a new number may meet an entry
    // still in the list whose file is gone, so numbers are checked against the list too.
    bool wrapped_ = false;
    bool hasDelivered_ = false;
    std::uint64_t failedWrites_ = 0;
    // The folder, open for the life of the buffer (-1 when it could not be opened: every write
    // then fails and is counted).
    int dirFd_ = -1;
    // The largest number of an event file in the folder at loading (also unreadable ones and
    // journaled names): a new number above it needs no look at the folder.
    std::int64_t loadedLargest_ = -1;
    std::vector<std::int32_t> uncommitted_;  // written, not yet flushed (AddUncommitted)
    std::atomic<bool> flushing_{false};      // a Commit is flushing
    std::mutex commitMu_;                    // one Commit at a time

    bool background_ = false;  // Loading::Index: the thread below runs
    std::condition_variable houseCv_;
    bool stopHouse_ = false;               // guarded by mu_
    std::size_t marks_ = 0;                // MarkDelivered calls; guarded by mu_
    mutable std::size_t unreadCount_ = 0;  // Unread entries in entries_; guarded by mu_
    std::thread house_;
    std::uint64_t failedCommits_ = 0;

    // Deletion::Batched; all guarded by mu_ except the descriptors, fixed after loading.
    bool batched_ = false;  // cleared for good when a record cannot be written
    int journalFd_[2] = {-1, -1};
    int journal_ = 0;                       // the journal new records go to
    std::vector<Delivered> toDelete_;       // journaled "<number>.eve" files not deleted yet
    std::vector<std::string> oddToDelete_;  // the same for other names ("007.eve")
    std::vector<std::int32_t> deleting_;    // the batch being deleted
    std::condition_variable deleteCv_;
    bool stopDelete_ = false;
    // Recycling: off for good when the file system cannot rename without replacing.
    bool recycling_ = true;
    std::uint64_t recycled_ = 0;   // files taken by new events
    int recyclingIn_[2] = {0, 0};  // taken files of each journal still being renamed
    bool deleterWaits_ = false;    // the deleting thread waits for recyclingIn_ to drop
    std::thread deleter_;
};

}  // namespace korvex
