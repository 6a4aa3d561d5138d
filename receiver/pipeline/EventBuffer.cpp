#include "EventBuffer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace korvex {

namespace {

// Only the first line of an event file matters; a file is read up to this many bytes.
constexpr std::size_t kMaxRead = 64 * 1024;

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

}  // namespace

std::string EventBuffer::FolderOf(const std::string& name) {
    return "Database/" + name;
}

EventBuffer::EventBuffer(std::string name, Durability durability)
    : name_(std::move(name)), folder_(FolderOf(name_)), durability_(durability) {
    load();
}

EventBuffer::~EventBuffer() = default;

std::string EventBuffer::pathOf(const std::string& fileName) const {
    return folder_ + "/" + fileName;
}

void EventBuffer::load() {
    if (!pathExists(folder_)) makeFolders(folder_);

    std::vector<EntryPtr> loaded;
    std::vector<std::string> stale;
    std::string line;
    forEachName(folder_, [&](std::string_view name) {
        if (!endsWithEve(name)) {
            if (isStaleTemporary(name)) stale.emplace_back(name);
            return true;
        }
        auto number = numberOf(name);
        if (!number) return true;
        std::string fileName(name);
        if (readFirstLine(pathOf(fileName), line) != ReadResult::Line) return true;
        auto e = std::make_shared<Entry>();
        e->event.number = *number;
        e->event.text = line;
        e->fileName = std::move(fileName);
        loaded.push_back(std::move(e));
        return true;
    });
    for (const auto& s : stale) ::unlink(pathOf(s).c_str());

    std::stable_sort(loaded.begin(), loaded.end(), [](const EntryPtr& a, const EntryPtr& b) {
        return a->event.number < b->event.number;
    });
    std::int64_t next = 0;
    if (!loaded.empty())
        next = std::max<std::int64_t>(0, std::int64_t{loaded.back()->event.number} + 1);
    if (next > INT32_MAX) next = 0;

    std::lock_guard lk(mu_);
    entries_.assign(loaded.begin(), loaded.end());
    deliveredCount_ = 0;
    pendingNumbers_.clear();
    for (const auto& e : entries_) pendingNumbers_.insert(e->event.number);
    next_ = static_cast<std::int32_t>(next);
    firstPending_ = 0;
}

std::int32_t EventBuffer::takeNumberLocked() {
    // A number is never given to a new event while an undelivered entry or a file still holds
    // it (after the numbers wrap, or when an empty or unreadable file was left in the folder).
    for (;;) {
        std::int32_t n = next_;
        next_ = n == INT32_MAX ? 0 : n + 1;
        if (pendingNumbers_.count(n) != 0) continue;
        if (pathExists(pathOf(fileNameOfNumber(n)))) continue;
        return n;
    }
}

void EventBuffer::trimLocked() {
    if (entries_.size() <= kKeepEntries || !hasDelivered_) return;
    // Delivered entries go from the front until the list is down to kKeepEntries; pending ones
    // always stay.
    auto it = entries_.begin();
    while (it != entries_.end() && entries_.size() > kKeepEntries && deliveredCount_ > 0) {
        if ((*it)->event.delivered) {
            it = entries_.erase(it);
            --deliveredCount_;
        } else {
            ++it;
        }
    }
    firstPending_ = 0;
    if (entries_.size() > kKeepEntries) hasDelivered_ = false;
}

bool EventBuffer::Add(std::string_view line) {
    auto e = std::make_shared<Entry>();
    e->event.text.assign(line);
    e->writing = true;
    {
        std::lock_guard lk(mu_);
        trimLocked();
        e->event.number = takeNumberLocked();
        e->fileName = fileNameOfNumber(e->event.number);
        entries_.push_back(e);
        pendingNumbers_.insert(e->event.number);
    }

    const std::string path = pathOf(e->fileName);
    bool stored = writeFileAtomic(path, fileText(line), durability_);

    bool removeNow = false;
    {
        std::lock_guard lk(mu_);
        e->writing = false;
        if (!stored) ++failedWrites_;
        // Delivered while its file was being written ("Limpar"): the file must not outlive it.
        removeNow = stored && e->event.delivered;
    }
    if (removeNow) ::unlink(path.c_str());
    return stored;
}

bool EventBuffer::AddUncommitted(std::string_view line) {
    auto e = std::make_shared<Entry>();
    e->event.text.assign(line);
    e->writing = true;
    {
        std::lock_guard lk(mu_);
        trimLocked();
        e->event.number = takeNumberLocked();
        e->fileName = fileNameOfNumber(e->event.number);
        entries_.push_back(e);
        pendingNumbers_.insert(e->event.number);
    }
    const std::string path = pathOf(e->fileName);
    bool stored = writeFileAtomic(path, fileText(line), Durability::None);

    std::lock_guard lk(mu_);
    if (stored) {
        uncommitted_.push_back(std::move(e));
        return true;
    }
    ++failedWrites_;
    dropLocked(e);
    return false;
}

void EventBuffer::dropLocked(const EntryPtr& e) {
    auto it = std::find(entries_.begin(), entries_.end(), e);
    if (it == entries_.end()) return;
    if ((*it)->event.delivered) {
        --deliveredCount_;
    } else {
        auto n = pendingNumbers_.find(e->event.number);
        if (n != pendingNumbers_.end()) pendingNumbers_.erase(n);
    }
    entries_.erase(it);
    firstPending_ = 0;
}

bool EventBuffer::Commit() {
    std::lock_guard commitLock(commitMu_);
    std::vector<EntryPtr> batch;
    {
        std::lock_guard lk(mu_);
        batch.swap(uncommitted_);
    }
    if (batch.empty()) return true;

    bool durable = false;
    int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // One flush of the file system carries the data and the names of the whole batch.
        durable = ::syncfs(dfd) == 0;
        ::close(dfd);
    }

    std::vector<std::string> unlinkNames;
    {
        std::lock_guard lk(mu_);
        for (const auto& e : batch) {
            e->writing = false;
            if (!durable) {
                unlinkNames.push_back(e->fileName);
                dropLocked(e);
            } else if (e->event.delivered) {
                // Cleared ("Limpar") while it waited for the flush.
                unlinkNames.push_back(e->fileName);
            }
        }
        if (!durable) {
            failedWrites_ += batch.size();
            ++failedCommits_;
        }
    }
    for (const auto& n : unlinkNames) ::unlink(pathOf(n).c_str());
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

std::optional<OneEvent> EventBuffer::NextPending() const {
    std::lock_guard lk(mu_);
    while (firstPending_ < entries_.size() && entries_[firstPending_]->event.delivered)
        ++firstPending_;
    if (firstPending_ >= entries_.size()) return std::nullopt;
    const Entry& e = *entries_[firstPending_];
    if (e.writing) return std::nullopt;
    return e.event;
}

void EventBuffer::MarkDelivered(const OneEvent& entry) {
    std::string fileName;
    {
        std::lock_guard lk(mu_);
        if (firstPending_ > entries_.size()) firstPending_ = 0;
        for (std::size_t i = firstPending_; i < entries_.size(); ++i) {
            Entry& e = *entries_[i];
            if (e.event.delivered || e.event.number != entry.number) continue;
            e.event.delivered = true;
            ++deliveredCount_;
            hasDelivered_ = true;
            auto it = pendingNumbers_.find(e.event.number);
            if (it != pendingNumbers_.end()) pendingNumbers_.erase(it);
            // A file still being written is removed by its writer once it is complete.
            if (!e.writing) fileName = e.fileName;
            break;
        }
    }
    if (!fileName.empty()) ::unlink(pathOf(fileName).c_str());
}

void EventBuffer::DeliverAll() {
    {
        std::lock_guard lk(mu_);
        for (auto& e : entries_) e->event.delivered = true;
        deliveredCount_ = entries_.size();
        hasDelivered_ = true;
        pendingNumbers_.clear();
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
        if (!pendingNumbers_.empty()) {
            std::unordered_set<std::string> keep;
            for (const auto& e : entries_)
                if (!e->event.delivered) keep.insert(e->fileName);
            std::erase_if(names, [&](const std::string& n) { return keep.count(n) != 0; });
        }
    }
    for (const auto& n : names) ::unlink(pathOf(n).c_str());
}

void EventBuffer::Snapshot(std::vector<OneEvent>& out) const {
    std::lock_guard lk(mu_);
    out.reserve(out.size() + entries_.size());
    for (const auto& e : entries_) out.push_back(e->event);
}

std::uint64_t EventBuffer::FailedWrites() const {
    std::lock_guard lk(mu_);
    return failedWrites_;
}

std::int32_t EventBuffer::NextNumber() const {
    std::lock_guard lk(mu_);
    return next_;
}

bool EventBuffer::AddToFolder(const std::string& folderName, std::string_view line,
                              Durability durability) {
    // Writers of this process into one folder take turns, so two never pick the same number.
    static std::mutex folderLock;
    std::lock_guard lk(folderLock);

    const std::string folder = FolderOf(folderName);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;

    int count = 0;
    std::int64_t largest = -1;
    forEachName(folder, [&](std::string_view name) {
        if (!endsWithEve(name)) return true;
        largest = std::max<std::int64_t>(largest, numberOf(name).value_or(0));
        return ++count < kFolderLimit;
    });
    if (count >= kFolderLimit) return false;

    std::int64_t number = largest + 1;
    if (number > INT32_MAX) {
        // Past the largest number: the lowest free one instead of a negative name.
        number = 0;
        while (number < INT32_MAX &&
               pathExists(folder + "/" + fileNameOfNumber(static_cast<std::int32_t>(number))))
            ++number;
    }
    return writeFileAtomic(folder + "/" + fileNameOfNumber(static_cast<std::int32_t>(number)),
                           fileText(line), durability);
}

}  // namespace korvex
