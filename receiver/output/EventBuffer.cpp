// The event buffer in one file, longer than the others on purpose: the event files, the
// delivered-journals, loading, delivery, batched deletion and the fan-out folders all work under
// the buffer's one lock and share its rules on numbers and names; split apart, each piece would
// have to restate them.
#include "receiver/output/EventBuffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unordered_set>

namespace korvex {

namespace {

// Only the first line of an event file matters; a file is read up to this many bytes.
constexpr std::size_t kMaxRead = 64 * 1024;
// Event files hold alarm contents: created owner-only.
constexpr int kEventFileMode = 0600;
// A name found taken is retried with this many new numbers at most.
constexpr int kNameTries = 64;

bool endsWithEve(std::string_view name) {
    if (name.size() < 4) return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'e' && (ext[2] | 0x20) == 'v' &&
           (ext[3] | 0x20) == 'e';
}

// The number of an event file: its name without the last four characters, as a decimal
// 32-bit integer (an optional sign, then digits only).
std::optional<std::int32_t> numberOf(std::string_view fileName) {
    if (fileName.size() < 4) return std::nullopt;
    std::string_view s = fileName.substr(0, fileName.size() - 4);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (negative) v = -v;
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

enum class ReadResult { Line, NoLine, Failed };

// Reads the first line of a file, without its line end (CR, LF or CR LF).
ReadResult readFirstLine(const std::string& path, std::string& line) {
    line.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadResult::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Failed;
    }
    char buf[4096];
    bool any = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0) break;
        any = true;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        auto end = chunk.find_first_of("\r\n");
        line.append(chunk.substr(0, end));
        if (end != std::string_view::npos || line.size() >= kMaxRead) break;
    }
    ::close(fd);
    if (line.size() > kMaxRead) line.resize(kMaxRead);
    return any ? ReadResult::Line : ReadResult::NoLine;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A temporary file of an event write that another process left behind (it crashed before the
// rename, so the event was never reported as stored).
bool isStaleTemporary(std::string_view name) {
    if (!isTemporaryName(name)) return false;
    auto pos = name.rfind(".tmp");
    if (!endsWithEve(name.substr(0, pos))) return false;
    return name.substr(pos + 4) != std::to_string(::getpid());
}

template <typename F>
void forEachName(const std::string& folder, F&& f) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    while (struct dirent* de = ::readdir(dir)) {
        std::string_view name(de->d_name);
        if (name == "." || name == "..") continue;
        if (!f(name)) break;
    }
    ::closedir(dir);
}

std::string fileText(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 2);
    text.append(line);
    text += "\r\n";
    return text;
}

std::string fileNameOfNumber(std::int32_t n) {
    return std::to_string(n) + ".eve";
}

// The event file names a delivered-journal lists: whole records only (a record cut short by a
// failed write has no line end, and nothing is appended after it), and only event file names.
void readJournal(const std::string& path, std::vector<std::string>& out) {
    std::string all;
    // A journal that cannot be read to its end still names the files of what was read.
    readWholeFile(path, all, false);
    std::size_t start = 0, nl;
    while ((nl = all.find('\n', start)) != std::string::npos) {
        std::string_view record(all.data() + start, nl - start);
        if (endsWithEve(record) && numberOf(record)) out.emplace_back(record);
        start = nl + 1;
    }
}

int openJournal(const std::string& path, bool empty) {
    return ::open(path.c_str(),
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (empty ? O_TRUNC : 0),
                  0600);
}

}  // namespace

std::string EventBuffer::FolderOf(const std::string& name) {
    return "Database/" + name;
}

EventBuffer::EventBuffer(std::string name, Durability durability, Loading loading,
                         Deletion deletion)
    : name_(std::move(name)), folder_(FolderOf(name_)), durability_(durability) {
    load(loading, deletion);
    if (loading == Loading::Index) {
        background_ = true;
        house_ = std::thread([this] { housekeep(); });
    }
    if (batched_) deleter_ = std::thread([this] { deleteDelivered(); });
}

EventBuffer::~EventBuffer() {
    {
        std::lock_guard lk(mu_);
        stopHouse_ = true;
        stopDelete_ = true;
    }
    houseCv_.notify_all();
    deleteCv_.notify_all();
    if (house_.joinable()) house_.join();
    // The deleting thread empties its queue before it ends.
    if (deleter_.joinable()) deleter_.join();
    for (int fd : journalFd_)
        if (fd >= 0) ::close(fd);
    if (dirFd_ >= 0) ::close(dirFd_);
}

bool EventBuffer::deleteDueLocked() const {
    // Files beyond those kept go a kRecycleKeep at a time, so rewriting the records of the kept
    // ones costs at most one record per file deleted.
    return stopDelete_ || toDelete_.size() + oddToDelete_.size() >= 2 * kRecycleKeep;
}

void EventBuffer::deleteDelivered() {
    std::unique_lock lk(mu_);
    std::vector<std::string> odd;
    std::string kept;
    for (;;) {
        deleteCv_.wait(lk,
                       [&] { return stopDelete_ || !toDelete_.empty() || !oddToDelete_.empty(); });
        if (toDelete_.empty() && oddToDelete_.empty()) return;  // stopping, nothing left
        const std::uint64_t taken = recycled_;
        deleteCv_.wait_for(lk, kDeleteDelay, [&] { return deleteDueLocked(); });
        // While new events take delivered files, the newest kRecycleKeep stay for them; once
        // none was taken for kDeleteDelay (or at the stop) every file goes.
        std::size_t keep = stopDelete_ || recycled_ == taken ? 0 : kRecycleKeep;
        if (toDelete_.size() <= keep && oddToDelete_.empty()) continue;
        // The round goes while a Commit flushes (when the adder commits on its own thread it
        // then makes no file in the folder, whose lock both need), or after kDeleteDelay.
        if (!stopDelete_ && pendingCount_ != 0)
            deleteCv_.wait_for(lk, kDeleteDelay, [&] { return stopDelete_ || flushing_.load(); });
        if (stopDelete_) keep = 0;
        keep = std::min(keep, toDelete_.size());
        const auto firstKept = toDelete_.end() - static_cast<std::ptrdiff_t>(keep);
        deleting_.clear();
        for (auto it = toDelete_.begin(); it != firstKept; ++it) deleting_.push_back(it->number);
        toDelete_.erase(toDelete_.begin(), firstKept);
        odd.swap(oddToDelete_);
        // New records go to the other journal (emptied by the last round) while the files named
        // in this one are deleted; then this one is emptied. The files kept are named again in
        // the new one first.
        const int done = journal_;
        journal_ ^= 1;
        kept.clear();
        for (const Delivered& d : toDelete_) {
            kept += fileNameOfNumber(d.number);
            kept += '\n';
        }
        if (!kept.empty() && !writeAll(journalFd_[journal_], kept)) {
            // Without their records they must not outlive this round either.
            batched_ = false;
            for (const Delivered& d : toDelete_) deleting_.push_back(d.number);
            toDelete_.clear();
        }
        lk.unlock();
        for (std::int32_t n : deleting_) removeFile(fileNameOfNumber(n));
        for (const auto& name : odd) removeFile(name);
        lk.lock();
        // A file taken for a new event keeps its record until it has its new name.
        deleterWaits_ = true;
        deleteCv_.wait(lk, [&] { return recyclingIn_[done] == 0; });
        deleterWaits_ = false;
        // When emptying fails the journal names files that are gone: loading skips such names
        // and numbers new events above them, so that costs nothing.
        (void)!::ftruncate(journalFd_[done], 0);
        deleting_.clear();
        odd.clear();
    }
}

std::optional<EventBuffer::Recycle> EventBuffer::takeRecyclableLocked() {
    // After the numbers wrapped a taken number's record could name a new event: no recycling.
    if (!batched_ || !recycling_ || wrapped_ || toDelete_.empty() || toDelete_.back().size == 0)
        return std::nullopt;
    Recycle r{toDelete_.back(), journal_};
    toDelete_.pop_back();
    ++recyclingIn_[journal_];
    ++recycled_;
    return r;
}

bool EventBuffer::recycleFile(const Recycle& r, std::int32_t number, std::string_view line) {
    const std::string text = fileText(line);
    const std::string from = fileNameOfNumber(r.file.number);
    // Opened without O_APPEND or O_TRUNC: the new text goes over the old from the start.
    int fd = ::openat(dirFd_, from.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    bool ok = fd >= 0 && writeAll(fd, text);
    if (ok && text.size() < r.file.size) ok = ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
    if (fd >= 0) ::close(fd);
    bool unsupported = false;
    if (ok) {
        const std::string to = fileNameOfNumber(number);
        ok = ::renameat2(dirFd_, from.c_str(), dirFd_, to.c_str(), RENAME_NOREPLACE) == 0;
        unsupported = !ok && (errno == EINVAL || errno == ENOSYS);
    }
    // A file that did not get its new name holds a part of the new text or a delivered event:
    // either way it is journaled as delivered and goes.
    if (!ok && fd >= 0) removeFile(from);
    bool wakeDeleter;
    {
        std::lock_guard lk(mu_);
        --recyclingIn_[r.journal];
        if (unsupported) recycling_ = false;
        wakeDeleter = deleterWaits_ && recyclingIn_[r.journal] == 0;
    }
    if (wakeDeleter) deleteCv_.notify_all();
    return ok;
}

bool EventBuffer::journalLocked(const std::string& fileName, std::int32_t number, bool canonical,
                                std::uint32_t size) {
    if (!batched_) return false;
    std::string record;
    record.reserve(fileName.size() + 1);
    record += fileName;
    record += '\n';
    if (!writeAll(journalFd_[journal_], record)) {
        // A record may be cut short: nothing more is appended behind it, and the files of later
        // deliveries are deleted at once.
        batched_ = false;
        return false;
    }
    if (canonical)
        toDelete_.push_back(Delivered{number, size});
    else
        oddToDelete_.push_back(fileName);
    return true;
}

bool EventBuffer::deletingLocked(std::int32_t n) const {
    return std::any_of(toDelete_.begin(), toDelete_.end(),
                       [n](const Delivered& d) { return d.number == n; }) ||
           std::find(deleting_.begin(), deleting_.end(), n) != deleting_.end();
}

bool EventBuffer::readAheadDueLocked() const {
    if (unreadCount_ == 0) return false;
    std::size_t end = std::min(entries_.size(), firstPending_ + kReadAhead / 2);
    for (std::size_t i = firstPending_; i < end; ++i)
        if (entries_[i].state == State::Unread) return true;
    return false;
}

void EventBuffer::housekeep() {
    std::unique_lock lk(mu_);
    std::vector<std::pair<std::int32_t, std::string>> batch;
    std::vector<std::optional<std::string>> texts;
    std::string line;
    for (;;) {
        houseCv_.wait(lk, [&] { return stopHouse_ || readAheadDueLocked(); });
        if (stopHouse_) return;
        batch.clear();
        if (unreadCount_ > 0) {
            std::size_t end = std::min(entries_.size(), firstPending_ + kReadAhead);
            for (std::size_t i = firstPending_; i < end && batch.size() < 64; ++i) {
                const Entry& e = entries_[i];
                if (e.state == State::Unread) batch.emplace_back(e.number, fileNameOf(e));
            }
        }
        lk.unlock();

        texts.clear();
        for (const auto& [number, name] : batch) {
            if (readFirstLine(pathOf(name), line) == ReadResult::Line)
                texts.emplace_back(line);
            else
                texts.emplace_back(std::nullopt);
        }

        lk.lock();
        // The entries read stay near the front of the list: nothing is inserted before them,
        // and removals before them move the first pending index along.
        std::size_t from = firstPending_;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            std::size_t end = std::min(entries_.size(), firstPending_ + 2 * kReadAhead);
            for (std::size_t i = std::min(from, firstPending_); i < end; ++i) {
                Entry& e = entries_[i];
                if (e.state != State::Unread || e.number != batch[k].first ||
                    fileNameOf(e) != batch[k].second)
                    continue;
                if (texts[k]) {
                    e.text = std::move(*texts[k]);
                    e.state = State::Ready;
                    --unreadCount_;
                    from = i + 1;
                } else {
                    eraseLocked(i);  // no line: left on disk, out of the list
                    from = i;
                }
                break;
            }
        }
    }
}

std::string EventBuffer::pathOf(const std::string& fileName) const {
    return folder_ + "/" + fileName;
}

std::string EventBuffer::fileNameOf(const Entry& e) const {
    return e.oddName ? *e.oddName : fileNameOfNumber(e.number);
}

void EventBuffer::removeFile(const std::string& fileName) const {
    if (dirFd_ >= 0)
        ::unlinkat(dirFd_, fileName.c_str(), 0);
    else
        ::unlink(pathOf(fileName).c_str());
}

bool EventBuffer::fileExists(std::int32_t number) const {
    struct stat st {};
    const std::string name = fileNameOfNumber(number);
    if (dirFd_ >= 0) return ::fstatat(dirFd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return pathExists(pathOf(name));
}

bool EventBuffer::flushFolder() const {
    return dirFd_ >= 0 && ::fsync(dirFd_) == 0;
}

bool EventBuffer::writeEntryFile(std::int32_t& number, std::string_view line, int* keepFd) {
    if (dirFd_ < 0) {
        errno = ENOENT;
        return false;
    }
    const std::string text = fileText(line);
    for (int tries = 0;; ++tries) {
        if (createFileExclusive(dirFd_, fileNameOfNumber(number), text, kEventFileMode, keepFd))
            return true;
        if (errno != EEXIST || tries == kNameTries) return false;
        // A file nobody announced holds the number (left in the folder, or written by another
        // program): the entry takes the next free one.
        std::lock_guard lk(mu_);
        std::size_t i = findNewLocked(number, State::Writing);
        if (i == kNone) return false;
        number = takeNumberLocked();
        entries_[i].number = number;
    }
}

void EventBuffer::load(Loading loading, Deletion deletion) {
    if (!pathExists(folder_)) makeFolders(folder_);
    dirFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    // Delivered events whose files a kill may have left: skipped here, their files deleted.
    std::vector<std::string> journaled[2];
    for (int j = 0; j < 2; ++j) readJournal(pathOf(kJournalNames[j]), journaled[j]);
    std::vector<std::int32_t> skipNumbers;
    std::vector<std::string> skipOdd;
    std::int64_t largestJournaled = -1;
    for (const auto& names : journaled)
        for (const auto& n : names) {
            std::int32_t number = *numberOf(n);
            largestJournaled = std::max<std::int64_t>(largestJournaled, number);
            if (n == fileNameOfNumber(number))
                skipNumbers.push_back(number);
            else
                skipOdd.push_back(n);
        }
    std::sort(skipNumbers.begin(), skipNumbers.end());
    skipNumbers.erase(std::unique(skipNumbers.begin(), skipNumbers.end()), skipNumbers.end());
    auto journaledName = [&](std::string_view name, std::int32_t number) {
        if (name == fileNameOfNumber(number))
            return std::binary_search(skipNumbers.begin(), skipNumbers.end(), number);
        return std::find(skipOdd.begin(), skipOdd.end(), name) != skipOdd.end();
    };

    // One listing of the folder. Names that are not "<number>.eve" are rare: they are kept
    // aside and the list holds an index into them.
    struct Found {
        std::int32_t number;
        std::uint32_t odd;  // index into oddNames + 1; 0: the canonical name
    };
    std::vector<Found> found;
    std::vector<std::string> oddNames;
    std::vector<std::string> stale;
    forEachName(folder_, [&](std::string_view name) {
        if (!endsWithEve(name)) {
            if (isStaleTemporary(name)) stale.emplace_back(name);
            return true;
        }
        auto number = numberOf(name);
        if (!number) return true;
        loadedLargest_ = std::max<std::int64_t>(loadedLargest_, *number);
        if (largestJournaled >= 0 && journaledName(name, *number)) return true;
        std::uint32_t odd = 0;
        if (name != fileNameOfNumber(*number)) {
            oddNames.emplace_back(name);
            odd = static_cast<std::uint32_t>(oddNames.size());
        }
        found.push_back(Found{*number, odd});
        return true;
    });
    for (const auto& s : stale) removeFile(s);
    loadedLargest_ = std::max(loadedLargest_, largestJournaled);

    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.number < b.number; });

    // Batched deletion carries the journals over: the first is rewritten with the whole records
    // of both (a record cut short by a failed write must not run into the next one appended),
    // then the second is emptied; the deleting thread's first round empties the first once the
    // files it names are gone. A kill in between leaves records in both, which is as good.
    if (deletion == Deletion::Batched) {
        std::string records;
        for (const auto& names : journaled)
            for (const auto& n : names) {
                records += n;
                records += '\n';
            }
        const std::string first = pathOf(kJournalNames[0]);
        struct stat st {};
        bool clean = records.empty() && (::lstat(first.c_str(), &st) != 0 || st.st_size == 0);
        if (clean || writeFileAtomic(first, records, Durability::None, FileAccess::Owner))
            journalFd_[0] = openJournal(first, false);
        if (journalFd_[0] >= 0) journalFd_[1] = openJournal(pathOf(kJournalNames[1]), true);
        batched_ = journalFd_[0] >= 0 && journalFd_[1] >= 0;
        if (batched_) {
            journal_ = 0;
            for (std::int32_t n : skipNumbers) toDelete_.push_back(Delivered{n, 0});
            oddToDelete_ = skipOdd;
        }
    }
    if (!batched_ && largestJournaled >= 0) {
        for (std::int32_t n : skipNumbers) removeFile(fileNameOfNumber(n));
        for (const auto& n : skipOdd) removeFile(n);
        for (const char* j : kJournalNames) removeFile(j);
    }

    std::deque<Entry> loaded;
    // New events are numbered above journaled names as well, so a record that outlives its
    // file never names a new event.
    std::int64_t largest = largestJournaled;
    std::string line;
    for (const Found& f : found) {
        Entry e;
        e.number = f.number;
        if (f.odd != 0) e.oddName = std::make_unique<std::string>(std::move(oddNames[f.odd - 1]));
        if (loading == Loading::Full) {
            // Only files that hold a line count, also for the next number.
            if (readFirstLine(pathOf(fileNameOf(e)), line) != ReadResult::Line) continue;
            e.text = line;
        } else {
            e.state = State::Unread;
        }
        largest = std::max<std::int64_t>(largest, e.number);
        loaded.push_back(std::move(e));
    }
    std::int64_t next = largest + 1;
    if (next < 0) next = 0;

    std::lock_guard lk(mu_);
    entries_ = std::move(loaded);
    deliveredCount_ = 0;
    pendingCount_ = entries_.size();
    unreadCount_ = loading == Loading::Index ? entries_.size() : 0;
    wrapped_ = next > INT32_MAX;
    next_ = wrapped_ ? 0 : static_cast<std::int32_t>(next);
    firstPending_ = 0;
}

std::int32_t EventBuffer::takeNumberLocked() {
    // A number is never given to a new event while a file still holds it (after the numbers
    // wrap, or when an empty or unreadable file was left in the folder), nor, after a wrap,
    // while an undelivered entry has it.
    for (;;) {
        std::int32_t n = next_;
        if (n == INT32_MAX) wrapped_ = true;
        next_ = n == INT32_MAX ? 0 : n + 1;
        // Above every file listed at loading nothing needs a look (a file that appeared since
        // is found when the new one is linked under its name).
        if ((wrapped_ || n <= loadedLargest_) && fileExists(n)) continue;
        if (wrapped_ && deletingLocked(n)) continue;  // its journal record may still be there
        if (wrapped_ && std::any_of(entries_.begin() + static_cast<std::ptrdiff_t>(firstPending_),
                                    entries_.end(),
                                    [n](const Entry& e) { return !e.delivered && e.number == n; }))
            continue;
        return n;
    }
}

void EventBuffer::eraseLocked(std::size_t i) const {
    const Entry& e = entries_[i];
    if (e.delivered)
        --deliveredCount_;
    else
        --pendingCount_;
    if (e.state == State::Unread) --unreadCount_;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    if (firstPending_ > i) --firstPending_;
}

void EventBuffer::trimLocked() {
    if (entries_.size() <= kKeepEntries || !hasDelivered_) return;
    // Delivered entries go from the front until the list is down to kKeepEntries; pending ones
    // always stay. Delivered entries are nearly always a prefix of the list (delivery goes in
    // order): those leave from the front at no cost.
    std::size_t drop = std::min(deliveredCount_, entries_.size() - kKeepEntries);
    while (drop > 0 && !entries_.empty() && entries_.front().delivered) {
        entries_.pop_front();
        --deliveredCount_;
        --drop;
        if (firstPending_ > 0) --firstPending_;
    }
    if (drop > 0) {
        // Delivered entries behind a pending one: one pass that keeps the order.
        std::size_t out = 0;
        for (std::size_t in = 0; in < entries_.size(); ++in) {
            if (drop > 0 && entries_[in].delivered) {
                --drop;
                --deliveredCount_;
                continue;
            }
            if (out != in) entries_[out] = std::move(entries_[in]);
            ++out;
        }
        entries_.resize(out);
        firstPending_ = 0;
    }
    if (entries_.size() > kKeepEntries) hasDelivered_ = false;
}

std::int32_t EventBuffer::appendLocked(std::string_view line, State state) {
    trimLocked();
    Entry e;
    e.number = takeNumberLocked();
    e.state = state;
    e.ownFile = true;
    e.text.assign(line);
    entries_.push_back(std::move(e));
    ++pendingCount_;
    return entries_.back().number;
}

std::size_t EventBuffer::findNewLocked(std::int32_t number, State state) const {
    for (std::size_t i = entries_.size(); i-- > 0;) {
        const Entry& e = entries_[i];
        if (e.number == number && e.state == state) return i;
    }
    return kNone;
}

bool EventBuffer::Add(std::string_view line) {
    std::int32_t number;
    {
        std::lock_guard lk(mu_);
        number = appendLocked(line, State::Writing);
    }

    int fd = -1;
    bool stored = writeEntryFile(number, line, &fd);
    if (stored) {
        if (durability_ == Durability::DataSync) stored = ::fdatasync(fd) == 0 && flushFolder();
        ::close(fd);
        if (!stored) removeFile(fileNameOfNumber(number));
    }

    bool removeNow = false;
    {
        std::lock_guard lk(mu_);
        std::size_t i = findNewLocked(number, State::Writing);
        if (i != kNone) entries_[i].state = State::Ready;
        if (!stored) ++failedWrites_;
        // Delivered while its file was being written ("Limpar"), and maybe dropped from the
        // list since: the file must not outlive it.
        removeNow = stored && (i == kNone || entries_[i].delivered);
    }
    if (removeNow) removeFile(fileNameOfNumber(number));
    return stored;
}

bool EventBuffer::AddUncommitted(std::string_view line) {
    std::int32_t number;
    std::optional<Recycle> recycle;
    {
        std::lock_guard lk(mu_);
        number = appendLocked(line, State::Writing);
        recycle = takeRecyclableLocked();
    }
    bool stored = recycle && recycleFile(*recycle, number, line);
    if (!stored) stored = writeEntryFile(number, line, nullptr);

    {
        std::lock_guard lk(mu_);
        std::size_t i = findNewLocked(number, State::Writing);
        if (stored && i != kNone) {
            entries_[i].state = State::Uncommitted;
            uncommitted_.push_back(number);
            return true;
        }
        if (!stored) {
            // Never stored: its sender keeps it and sends it again.
            ++failedWrites_;
            if (i != kNone) eraseLocked(i);
            return false;
        }
    }
    // Cleared ("Limpar") and dropped while it was written: the file must not outlive it.
    removeFile(fileNameOfNumber(number));
    return true;
}

bool EventBuffer::Commit() {
    std::lock_guard commitLock(commitMu_);
    std::vector<std::int32_t> batch;
    {
        std::lock_guard lk(mu_);
        batch.swap(uncommitted_);
        // The deleting thread removes delivered files meanwhile.
        if (!batch.empty()) flushing_ = true;
    }
    if (batch.empty()) return true;
    deleteCv_.notify_one();
    // One flush of the file system carries the data and the names of the whole batch. (A
    // flush of each file and then the folder, which would not wait for other programs' writes,
    // costs a journal commit per file on ext4: each file's blocks are placed by its own flush.)
    const bool durable = dirFd_ >= 0 && ::syncfs(dirFd_) == 0;
    flushing_ = false;

    std::vector<std::string> unlinkNames;
    {
        std::lock_guard lk(mu_);
        // The batch's entries are among the newest (behind them only events added since the
        // swap): walk back from the end until all are found.
        std::sort(batch.begin(), batch.end());
        std::vector<bool> seen(batch.size(), false);
        std::size_t left = batch.size();
        for (std::size_t i = entries_.size(); i-- > 0 && left > 0;) {
            Entry& e = entries_[i];
            if (e.state != State::Uncommitted) continue;
            auto it = std::lower_bound(batch.begin(), batch.end(), e.number);
            if (it == batch.end() || *it != e.number) continue;  // added after the swap
            seen[static_cast<std::size_t>(it - batch.begin())] = true;
            --left;
            if (!durable) {
                unlinkNames.push_back(fileNameOfNumber(e.number));
                eraseLocked(i);
            } else {
                e.state = State::Ready;
                // Cleared ("Limpar") while it waited for the flush.
                if (e.delivered) unlinkNames.push_back(fileNameOfNumber(e.number));
            }
        }
        // Not in the list any more: cleared and dropped while it waited.
        for (std::size_t k = 0; k < batch.size(); ++k)
            if (!seen[k]) unlinkNames.push_back(fileNameOfNumber(batch[k]));
        if (!durable) {
            failedWrites_ += batch.size();
            ++failedCommits_;
        }
    }
    for (const auto& n : unlinkNames) removeFile(n);
    return durable;
}

std::uint64_t EventBuffer::FailedCommits() const {
    std::lock_guard lk(mu_);
    return failedCommits_;
}

std::size_t EventBuffer::Uncommitted() const {
    std::lock_guard lk(mu_);
    return uncommitted_.size();
}

std::size_t EventBuffer::PendingCount() const {
    std::lock_guard lk(mu_);
    return pendingCount_;
}

std::optional<OneEvent> EventBuffer::NextPending() const {
    std::lock_guard lk(mu_);
    std::string line;
    for (;;) {
        while (firstPending_ < entries_.size() && entries_[firstPending_].delivered)
            ++firstPending_;
        if (firstPending_ >= entries_.size()) return std::nullopt;
        Entry& e = entries_[firstPending_];
        if (e.state == State::Writing || e.state == State::Uncommitted) return std::nullopt;
        if (e.state == State::Unread) {
            // Its turn has come: read it now. A file without a line is left alone.
            if (readFirstLine(pathOf(fileNameOf(e)), line) != ReadResult::Line) {
                eraseLocked(firstPending_);
                continue;
            }
            e.text = line;
            e.state = State::Ready;
            --unreadCount_;
        }
        return OneEvent{e.number, e.delivered, e.text};
    }
}

bool EventBuffer::HoldsPending(const std::function<bool(std::string_view)>& match,
                               std::size_t newest) const {
    std::lock_guard lk(mu_);
    std::string line;
    std::size_t looked = 0;
    for (std::size_t i = entries_.size(); i-- > 0 && looked < newest;) {
        const Entry& e = entries_[i];
        if (e.delivered) continue;
        ++looked;
        if (e.state == State::Unread) {
            if (readFirstLine(pathOf(fileNameOf(e)), line) == ReadResult::Line && match(line))
                return true;
        } else if (match(e.text)) {
            return true;
        }
    }
    return false;
}

void EventBuffer::MarkDelivered(const OneEvent& entry) {
    std::string fileName;
    bool wake = false, wakeDeleter = false;
    {
        std::lock_guard lk(mu_);
        wake = background_ && unreadCount_ > 0 && ++marks_ % 32 == 0;
        if (firstPending_ > entries_.size()) firstPending_ = 0;
        for (std::size_t i = firstPending_; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            if (e.delivered || e.number != entry.number) continue;
            e.delivered = true;
            ++deliveredCount_;
            --pendingCount_;
            hasDelivered_ = true;
            // A file still being written is removed by its writer once it is complete.
            if (e.state != State::Writing && e.state != State::Uncommitted)
                fileName = fileNameOf(e);
            // Its text is not needed any more when it was never read.
            if (e.state == State::Unread) {
                e.state = State::Ready;
                --unreadCount_;
            }
            // A file written by this run has the text's length (a loaded one may not).
            const bool known = e.ownFile && e.text.size() < UINT32_MAX - 2;
            const auto size = known ? static_cast<std::uint32_t>(e.text.size() + 2) : 0;
            if (!fileName.empty() && journalLocked(fileName, e.number, !e.oddName, size)) {
                fileName.clear();
                // The deleting thread starts its wait at the first file of a round and is woken
                // early when more than the files kept for new events wait.
                std::size_t queued = toDelete_.size() + oddToDelete_.size();
                wakeDeleter = queued == 1 || queued == 2 * kRecycleKeep;
            }
            break;
        }
    }
    // The read-ahead moves along with delivery, a batch at a time.
    if (wake) houseCv_.notify_one();
    if (wakeDeleter) deleteCv_.notify_one();
    if (!fileName.empty()) removeFile(fileName);
}

void EventBuffer::DeliverAll() {
    {
        std::lock_guard lk(mu_);
        for (auto& e : entries_) {
            e.delivered = true;
            if (e.state == State::Unread) e.state = State::Ready;
        }
        unreadCount_ = 0;
        deliveredCount_ = entries_.size();
        pendingCount_ = 0;
        hasDelivered_ = true;
        firstPending_ = entries_.size();
    }
    std::vector<std::string> names;
    forEachName(folder_, [&](std::string_view name) {
        if (endsWithEve(name)) names.emplace_back(name);
        return true;
    });
    {
        // Events added since the entries were marked are pending: their files stay. A listed
        // name cannot be taken by a new event while its file is still there.
        std::lock_guard lk(mu_);
        if (pendingCount_ != 0) {
            std::unordered_set<std::string> keep;
            for (const auto& e : entries_)
                if (!e.delivered) keep.insert(fileNameOf(e));
            std::erase_if(names, [&](const std::string& n) { return keep.count(n) != 0; });
        }
    }
    for (const auto& n : names) removeFile(n);
}

void EventBuffer::Snapshot(std::vector<OneEvent>& out) const {
    std::vector<std::pair<std::size_t, std::string>> unread;  // index in out, file name
    {
        std::lock_guard lk(mu_);
        out.reserve(out.size() + entries_.size());
        for (const auto& e : entries_) {
            if (e.state == State::Unread) unread.emplace_back(out.size(), fileNameOf(e));
            out.push_back(OneEvent{e.number, e.delivered, e.text});
        }
    }
    if (unread.empty()) return;
    // Read outside the lock, into the copies only; files without a line are left out.
    std::vector<bool> gone(out.size(), false);
    std::string line;
    for (const auto& [i, name] : unread) {
        if (readFirstLine(pathOf(name), line) == ReadResult::Line)
            out[i].text = line;
        else
            gone[i] = true;
    }
    std::size_t w = unread.front().first;
    for (std::size_t r = w; r < out.size(); ++r) {
        if (gone[r]) continue;
        if (w != r) out[w] = std::move(out[r]);
        ++w;
    }
    out.resize(w);
}

std::uint64_t EventBuffer::FailedWrites() const {
    std::lock_guard lk(mu_);
    return failedWrites_;
}

std::int32_t EventBuffer::NextNumber() const {
    std::lock_guard lk(mu_);
    return next_;
}

std::optional<EventBuffer::FolderTally> EventBuffer::TallyFolder(const std::string& folderName) {
    const std::string folder = FolderOf(folderName);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    FolderTally t;
    // A number named in a delivered-journal is not given to a new file: loading would skip it.
    std::vector<std::string> journaled;
    for (const char* j : kJournalNames) readJournal(folder + "/" + j, journaled);
    for (const auto& n : journaled) t.largest = std::max<std::int64_t>(t.largest, *numberOf(n));
    forEachName(folder, [&](std::string_view name) {
        if (!endsWithEve(name)) return true;
        t.largest = std::max<std::int64_t>(t.largest, numberOf(name).value_or(0));
        return ++t.count < kFolderLimit;
    });
    return t;
}

bool EventBuffer::AddToTalliedFolder(const std::string& folderName, FolderTally& tally,
                                     std::string_view line, Durability durability) {
    if (tally.count >= kFolderLimit) return false;
    const std::string folder = FolderOf(folderName);
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const std::string text = fileText(line);
    bool written = false;
    for (int tries = 0; !written && tries < kNameTries; ++tries) {
        std::int64_t number = tally.largest + 1;
        if (number > INT32_MAX) {
            // Past the largest number: the lowest free one instead of a negative name.
            std::vector<std::string> journaled;
            for (const char* j : kJournalNames) readJournal(folder + "/" + j, journaled);
            number = 0;
            struct stat st {};
            while (number < INT32_MAX) {
                const std::string name = fileNameOfNumber(static_cast<std::int32_t>(number));
                if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                    std::find(journaled.begin(), journaled.end(), name) == journaled.end())
                    break;
                ++number;
            }
        }
        int fd = -1;
        const std::string name = fileNameOfNumber(static_cast<std::int32_t>(number));
        if (createFileExclusive(dfd, name, text, kEventFileMode, &fd)) {
            written = durability != Durability::DataSync || ::fdatasync(fd) == 0;
            ::close(fd);
            if (written && durability == Durability::DataSync) written = ::fsync(dfd) == 0;
            if (!written) {
                ::unlinkat(dfd, name.c_str(), 0);
                break;
            }
            tally.largest = std::max(tally.largest, number);
            ++tally.count;
        } else if (errno == EEXIST) {
            // Someone else wrote into the folder: count it again.
            ::close(dfd);
            auto again = TallyFolder(folderName);
            if (!again) return false;
            tally = *again;
            if (tally.count >= kFolderLimit) return false;
            dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dfd < 0) return false;
        } else {
            break;
        }
    }
    ::close(dfd);
    return written;
}

bool EventBuffer::AddToFolder(const std::string& folderName, std::string_view line,
                              Durability durability) {
    // Writers of this process into one folder take turns, so two never pick the same number.
    static std::mutex folderLock;
    std::lock_guard lk(folderLock);
    auto tally = TallyFolder(folderName);
    return tally && AddToTalliedFolder(folderName, *tally, line, durability);
}

}  // namespace korvex
