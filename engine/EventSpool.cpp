#include "engine/EventSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "common/util/Contained.h"
#include "common/util/Files.h"
#include "engine/EventLine.h"
#include "engine/HostCall.h"
#include "engine/PasswordStore.h"

namespace korvex::engine {

namespace {

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

namespace {

// Writes the bytes to a new file readable by its owner only, without flushing. A file or link
// already under that name (left by an earlier run, or planted) is removed, never written through.
bool writeNewFile(const std::string& path, const std::string& bytes) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), flags, 0600);
    }
    if (fd < 0) return false;
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

}  // namespace

bool EventSpool::writeSpool(const std::string& line, std::int32_t module, bool deferred) {
    const std::string folder = settings_.pastaEventos();
    if (folder.empty()) return false;
    std::int64_t millis = clock_.nowMillis();
    // Two events of one module in the same millisecond must not share a file name, also when
    // the first one is still waiting for the flush under its temporary name.
    for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
        korvex::LocalTime t = korvex::toLocalTime(millis);
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second, t.millisecond);
        const std::string path =
            korvex::joinPath(folder, std::string(stamp) + PasswordStore::hexId(module) + ".eve");
        if (fileExists(path)) continue;
        if (std::any_of(held_.begin(), held_.end(),
                        [&](const HeldEvent& h) { return h.spoolPath == path; }))
            continue;
        std::string body = line + "\r\n" + std::to_string(line.size()) + "\r\n" + stamp + "\r\n";
        if (!deferred)
            return korvex::writeFileAtomic(path, body, korvex::Durability::DataSync,
                                           korvex::FileAccess::Owner);
        const std::string temporary = path + ".tmp" + std::to_string(::getpid());
        if (!writeNewFile(temporary, body)) return false;
        spoolWritten_ = {temporary, path};
        return true;
    }
    return false;
}

bool EventSpool::flushSpool(std::vector<HeldEvent>& events) {
    // One flush of the file system for the data of every file (one call, whatever their
    // number), then the names, then each folder once: a crash leaves either no file or a whole
    // one, as with a flush per file.
    std::vector<std::pair<std::string, int>> folders;
    bool ok = true;
    for (const auto& e : events) {
        if (!e.spooled) continue;
        std::string folder = korvex::folderOf(e.spoolPath);
        if (folder.empty()) folder = ".";
        if (std::any_of(folders.begin(), folders.end(), [&](auto& f) { return f.first == folder; }))
            continue;
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) ok = false;
        folders.emplace_back(folder, fd);
    }
    for (auto& e : events) {
        if (!e.spooled || !ok) continue;
        if (::rename(e.spoolTemporary.c_str(), e.spoolPath.c_str()) != 0) {
            ok = false;
            break;
        }
        e.spoolTemporary.clear();
    }
    for (const auto& [folder, fd] : folders) {
        if (ok && ::fsync(fd) != 0) ok = false;
        if (fd >= 0) ::close(fd);
    }
    if (!ok) {
        // Nothing of an event that is not acknowledged stays: the module sends it again.
        for (const auto& e : events) {
            if (!e.spooled) continue;
            if (!e.spoolTemporary.empty()) {
                ::unlink(e.spoolTemporary.c_str());
            } else {
                ::unlink(e.spoolPath.c_str());
            }
        }
    }
    return ok;
}

bool EventSpool::callBarrier() {
    ConfirmaEventosFn fn = callbacks_.confirmaEventos.load();
    // A barrier taken away while events were held: each was handed to the host's callback,
    // which then said nothing against it.
    if (!fn) return true;
    std::int32_t r = 1;
    if (!callHost([&] { r = fn(); })) return false;
    return r == 0;
}

int EventSpool::deliverEvent(std::span<const std::uint8_t> payload, std::int32_t module,
                             EventHolder* holder) {
    const std::optional<std::string> line = buildEventLine(payload);
    if (!line) return kEventRefused;
    if (auto fn = callbacks_.receptorEventos.load()) {
        // A callback that raises did not take the event.
        if (!callHost([&] { fn(line->c_str(), module); })) return kEventNotStored;
        if (!holder || !callbacks_.confirmaEventos.load()) return kEventAccepted;
        held_.push_back({holder, false, {}, {}});
        return kEventHeld;
    }
    if (settings_.pastaEventos().empty()) return kEventAccepted;  // neither host nor spool: dropped
    spoolWritten_ = {};
    if (!writeSpool(*line, module, holder != nullptr)) return kEventNotStored;
    if (!holder) return kEventAccepted;
    held_.push_back({holder, true, spoolWritten_.first, spoolWritten_.second});
    return kEventHeld;
}

std::vector<ConnectionId> EventSpool::commitEvents() {
    std::vector<ConnectionId> connections;
    if (held_.empty()) return connections;
    std::vector<HeldEvent> spooled, host;
    for (auto& h : held_) (h.spooled ? spooled : host).push_back(std::move(h));
    held_.clear();
    if (!spooled.empty()) tellHolders(spooled, flushSpool(spooled), connections);
    if (host.empty()) return connections;
    if (!committer_.joinable()) {
        // No committing thread (started by the engine): the barrier runs here.
        tellHolders(host, callBarrier(), connections);
        return connections;
    }
    if (barrierRunning_) {
        held_ = std::move(host);  // for the next barrier, once the running one has ended
        return connections;
    }
    inFlight_ = std::move(host);
    barrierRunning_ = true;
    {
        std::lock_guard lk(commitMu_);
        commitAsked_ = true;
    }
    commitCv_.notify_one();
    return connections;
}

void EventSpool::tellHolders(const std::vector<HeldEvent>& events, bool stored,
                             std::vector<ConnectionId>& connections) {
    for (const auto& h : events) {
        connections.push_back(h.holder->heldConnection());
        h.holder->eventsCommitted(stored);
    }
}

void EventSpool::startCommitting(Post post, Wake wake) {
    if (committer_.joinable()) return;
    post_ = std::move(post);
    wake_ = std::move(wake);
    {
        std::lock_guard lk(commitMu_);
        commitStop_ = false;
    }
    committer_ = std::thread([this] { commitLoop(); });
}

void EventSpool::stopCommitting() {
    if (!committer_.joinable()) return;
    {
        std::lock_guard lk(commitMu_);
        commitStop_ = true;
    }
    commitCv_.notify_one();
    committer_.join();
}

void EventSpool::commitLoop() {
    std::unique_lock lk(commitMu_);
    for (;;) {
        commitCv_.wait(lk, [&] { return commitAsked_ || commitStop_; });
        if (!commitAsked_) return;
        commitAsked_ = false;
        lk.unlock();
        const bool stored = callBarrier();
        // Raises only when the listener cannot take a task (out of memory): its holders then
        // stay unanswered, as for a flush that failed, and their modules send again.
        contained([&] { post_([this, stored] { finishCommit(stored); }); });
        lk.lock();
    }
}

void EventSpool::finishCommit(bool stored) {
    std::vector<HeldEvent> done = std::move(inFlight_);
    inFlight_.clear();
    barrierRunning_ = false;
    for (const auto& h : done) {
        if (!h.holder) continue;  // its session ended meanwhile
        h.holder->eventsCommitted(stored);
        if (wake_) wake_(h.holder->heldConnection());
    }
    // Events held while this barrier ran go to the next one at once.
    if (!held_.empty()) {
        for (ConnectionId c : commitEvents())
            if (wake_) wake_(c);
    }
}

void EventSpool::forgetHolder(EventHolder* holder) {
    for (auto& h : inFlight_)
        if (h.holder == holder) h.holder = nullptr;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->holder != holder) {
            ++it;
            continue;
        }
        if (it->spooled) ::unlink(it->spoolTemporary.c_str());
        it = held_.erase(it);
    }
}

}  // namespace korvex::engine
