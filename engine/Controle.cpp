#include "engine/Controle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <random>

#include "common/util/Files.h"
#include "engine/CommandRecord.h"
#include "engine/EventLine.h"
#include "engine/HostCall.h"

namespace korvex::engine {

namespace {

// The first line of a password file read as a decimal number; -1 when it does not read.
std::int32_t parsePasswordLine(const std::string& text) {
    std::size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return -1;
    std::size_t b = line.find_last_not_of(" \t");
    line = line.substr(a, b - a + 1);
    std::size_t i = 0;
    bool negative = false;
    if (line[0] == '+' || line[0] == '-') {
        negative = line[0] == '-';
        i = 1;
    }
    if (i >= line.size()) return -1;
    long long v = 0;
    for (; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        v = v * 10 + (line[i] - '0');
        if (v > INT_MAX) return -1;
    }
    return static_cast<std::int32_t>(negative ? -v : v);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::mt19937& passwordGenerator() {
    static std::mt19937 gen{std::random_device{}()};
    return gen;
}

}  // namespace

Controle::Controle(const korvex::Clock& clock) : clock_(clock) {}

Controle::~Controle() = default;

void Controle::clearCallbacks() {
    receptorEventos_.store(nullptr);
    conferidorSenhas_.store(nullptr);
    ajustaSenhas_.store(nullptr);
    trataErros_.store(nullptr);
    trataErrosEx_.store(nullptr);
    estadoOnline_.store(nullptr);
    retornoExecute_.store(nullptr);
    cloudIdZept_.store(nullptr);
    confirmaEventos_.store(nullptr);
}

// ---- settings ----

void Controle::autoServer(const std::string& pastaSenhas, const std::string& pastaEventos,
                          bool criar) {
    std::lock_guard lk(settingsMu_);
    pastaSenhas_ = korvex::withSlashes(pastaSenhas);
    pastaEventos_ = korvex::withSlashes(pastaEventos);
    criarSenhas_ = criar;
}

std::string Controle::pastaSenhas() const {
    std::lock_guard lk(settingsMu_);
    return pastaSenhas_;
}

std::string Controle::pastaEventos() const {
    std::lock_guard lk(settingsMu_);
    return pastaEventos_;
}

bool Controle::criarSenhas() const {
    std::lock_guard lk(settingsMu_);
    return criarSenhas_;
}

void Controle::setSenhaFarlink(const std::string& senha) {
    std::lock_guard lk(settingsMu_);
    senhaFarlink_ = senha;
}

std::string Controle::senhaFarlink() const {
    std::lock_guard lk(settingsMu_);
    return senhaFarlink_;
}

int Controle::clampFusoHoras(int horas) {
    if (horas > 24 || horas < -12) return 0;
    if (horas >= 13) return 12 - horas;
    return horas;
}

void Controle::corrigeFusoHorario(int horas, bool meiaHora) {
    fusoHoras_.store(clampFusoHoras(horas));
    meiaHora_.store(meiaHora);
}

// ---- hooks ----

void Controle::setModuleWakeHook(WakeHook hook) {
    std::lock_guard lk(hooksMu_);
    moduleWake_ = std::move(hook);
}

void Controle::setRelayWakeHook(WakeHook hook) {
    std::lock_guard lk(hooksMu_);
    relayWake_ = std::move(hook);
}

void Controle::wakeModule(ConnectionId connection) {
    if (connection == kNoConnection) return;
    std::lock_guard lk(hooksMu_);
    if (moduleWake_) moduleWake_(connection);
}

void Controle::wakeRelay(ConnectionId relay) {
    if (relay == kNoConnection) return;
    std::lock_guard lk(hooksMu_);
    if (relayWake_) relayWake_(relay);
}

// ---- Execute ----

std::size_t Controle::commandRecordSize(const std::uint8_t* rec) {
    if (!rec) return 0;
    if (recordHasShortLength(rec[1])) return 2 + static_cast<std::size_t>(rec[0]);
    return 3 + static_cast<std::size_t>(rec[2]) * 256 + rec[0];
}

bool Controle::levelAccepts(int level, int type) {
    return (level >= 1 && type <= 6) || (level >= 2 && type <= 10) || level >= 3;
}

bool Controle::levelCarries(int level, std::span<const std::uint8_t> record) {
    if (record.size() < 2) return false;
    const int type = record[1];
    if (!levelAccepts(level, type)) return false;
    // Level 3 and above take every command inside a bundle, whatever its length.
    if (level < 3 && type >= kTypeExecute && type <= kTypeReadHigh)
        return record[0] <= kMaxClass7Payload;
    return true;
}

int Controle::execute(const std::uint8_t* comando, std::int32_t modulo) {
    if (!comando) return 4;
    const auto type = static_cast<std::int8_t>(comando[1]);
    if (type < 2 || comando[1] >= 240) return 4;
    std::size_t n = std::min(commandRecordSize(comando), kMaxQueuedData);
    return queueCommand(modulo, kNoConnection, std::span<const std::uint8_t>(comando, n));
}

// ---- registry ----

std::map<std::int32_t, RegistryEntry>::iterator Controle::findEntry(std::int32_t module) {
    return registry_.find(module);
}

std::map<std::int32_t, RegistryEntry>::const_iterator Controle::findEntry(
    std::int32_t module) const {
    return registry_.find(module);
}

void Controle::registerOnline(std::int32_t module, ConnectionId connection, std::int32_t level,
                              const std::string& address) {
    auto [it, added] = registry_.try_emplace(module);
    RegistryEntry& e = it->second;
    if (!added) {
        e.address = address;
        // The session that had the module looks at once and finds that it no longer has it.
        if (e.connection != connection) wakeModule(e.connection);
        e.connection = connection;
        stopCountdown(e);
        return;
    }
    e.module = module;
    e.connection = connection;
    e.protocolLevel = level;
    e.address = address;
}

bool Controle::isCurrentConnection(std::int32_t module, ConnectionId connection) const {
    auto it = findEntry(module);
    return it != registry_.end() && it->second.connection == connection;
}

void Controle::removeOnline(std::int32_t module, ConnectionId connection) {
    auto it = findEntry(module);
    if (it == registry_.end() || it->second.connection != connection) return;
    stopCountdown(it->second);
    registry_.erase(it);
}

void Controle::stopCountdown(RegistryEntry& e) {
    if (e.endsAtTick != 0) ending_.erase({e.endsAtTick, e.module});
    e.endsAtTick = 0;
}

void Controle::setCountdown(std::int32_t module, std::int32_t ticks) {
    auto it = findEntry(module);
    if (it == registry_.end()) return;
    RegistryEntry& e = it->second;
    stopCountdown(e);
    e.endsAtTick = ticks_ + static_cast<std::uint64_t>(ticks < 1 ? 1 : ticks);
    ending_.insert({e.endsAtTick, module});
    // The session has ended: the entry keeps no connection until the module logs in again.
    e.connection = kNoConnection;
}

void Controle::tick(int secondField) {
    if (secondField == lastSecond_) return;
    lastSecond_ = secondField;
    ++ticks_;
    std::vector<std::int32_t> expired;
    while (!ending_.empty() && ending_.begin()->first <= ticks_) {
        const std::int32_t module = ending_.begin()->second;
        ending_.erase(ending_.begin());
        registry_.erase(module);
        expired.push_back(module);
    }
    for (std::int32_t m : expired) reportOnlineState(m, 0);
}

std::optional<RegistryEntry> Controle::entry(std::int32_t module) const {
    auto it = findEntry(module);
    if (it == registry_.end()) return std::nullopt;
    RegistryEntry e = it->second;
    e.countdown = e.endsAtTick != 0 ? static_cast<std::int32_t>(e.endsAtTick - ticks_) : 0;
    return e;
}

// ---- passwords ----

std::string Controle::hexId(std::int32_t module) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(module));
    return buf;
}

std::string Controle::passwordFilePath(const std::string& folder, std::int32_t module) {
    return korvex::joinPath(folder, "senha" + hexId(module) + ".txt");
}

std::string Controle::passwordFilePath(std::int32_t module) const {
    return passwordFilePath(pastaSenhas(), module);
}

std::int32_t Controle::storedPassword(std::int32_t module) {
    if (auto fn = conferidorSenhas_.load()) {
        std::int32_t r = -1;
        // A lookup that raises counts as an unknown module.
        if (!callHost([&] { r = fn(module); })) return -1;
        return r;
    }
    std::string folder;
    bool criar;
    {
        std::lock_guard lk(settingsMu_);
        folder = pastaSenhas_;
        criar = criarSenhas_;
    }
    if (folder.empty()) return -1;
    const std::string path = passwordFilePath(folder, module);
    std::string text;
    if (readWholeFile(path, text)) return parsePasswordLine(text);
    if (!criar || fileExists(path)) return -1;
    if (!korvex::writeFileAtomic(path, "0\r\n", korvex::Durability::DataSync,
                                 korvex::FileAccess::Private))
        return -1;
    claimed_ = true;
    return 0;
}

bool Controle::loginBlocked(const std::string& address, std::int32_t module) const {
    const auto now = clock_.monotonic();
    return backoff_.blocked(LoginBackoff::addressKey(address), now) ||
           (module != -1 && backoff_.blocked(LoginBackoff::moduleKey(module), now));
}

void Controle::loginRefused(const std::string& address, std::int32_t module) {
    const auto now = clock_.monotonic();
    backoff_.refused(LoginBackoff::addressKey(address), now);
    if (module != -1) backoff_.refused(LoginBackoff::moduleKey(module), now);
}

void Controle::identifierClaimed(const std::string& address) {
    backoff_.refused(LoginBackoff::addressKey(address), clock_.monotonic());
}

void Controle::loginSucceeded(const std::string& address, std::int32_t module) {
    backoff_.succeeded(LoginBackoff::addressKey(address));
    backoff_.succeeded(LoginBackoff::moduleKey(module));
}

std::int32_t Controle::passwordCheck(std::int32_t module, std::int32_t password,
                                     const std::string& cloud) {
    claimed_ = false;
    if (module == -1) return -1;
    std::int32_t stored = storedPassword(module);
    if (auto fn = cloudIdZept_.load()) {
        if (cloud == "0" || cloud.size() < 8) return -1;
        std::int32_t answer = INT_MIN;
        if (!callHost([&] { answer = fn(cloud.c_str()); })) return -1;
        if (answer == INT_MIN) return -1;
        return -answer;
    }
    if (stored < 0) return -1;
    if (stored == 0) return 0;
    return password == stored ? stored : -1;
}

void Controle::storeIssuedPassword(std::int32_t module, std::int32_t password) {
    if (auto fn = ajustaSenhas_.load()) {
        std::int32_t r = 1;
        if (!callHost([&] { r = fn(module, password); })) r = 1;
        if (r != 0) callHost([&] { fn(module, 0); });
        return;
    }
    std::string folder = pastaSenhas();
    if (folder.empty()) return;
    korvex::writeFileAtomic(passwordFilePath(folder, module), std::to_string(password) + "\r\n",
                            korvex::Durability::DataSync, korvex::FileAccess::Private);
}

std::int32_t Controle::newPassword() {
    return static_cast<std::int32_t>(
        std::uniform_int_distribution<int>(0, 9999)(passwordGenerator()));
}

// ---- queue ----

int Controle::dayNumber() const {
    using namespace std::chrono;
    korvex::LocalTime t = clock_.local();
    sys_days d =
        year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)};
    // Days counted from 1899-12-30, the classic date origin of the host programs.
    return static_cast<int>(d.time_since_epoch().count()) + 25569;
}

int Controle::queueCommand(std::int32_t module, ConnectionId requester,
                           std::span<const std::uint8_t> record) {
    auto it = findEntry(module);
    if (it == registry_.end()) return 1;
    if (!levelCarries(it->second.protocolLevel, record)) return 2;
    const int type = record[1];
    it->second.lastCommandType = type;
    QueuedRecord q;
    q.module = module;
    q.requester = requester;
    q.direction = 0;
    q.data.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(record.size(), kMaxQueuedData)));
    q.day = dayNumber();
    queue_.push_back(std::move(q));
    // The module's own session looks at the queue at once.
    wakeModule(it->second.connection);
    return 0;
}

std::optional<TakenCommand> Controle::takeNextCommand(std::int32_t module,
                                                      ConnectionId connection) {
    if (!isCurrentConnection(module, connection)) return std::nullopt;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->direction == 0 && it->module == module) {
            TakenCommand t{it->requester, std::move(it->data)};
            queue_.erase(it);
            // A relay session's answers may have waited behind this command: look again.
            wakeRelay(t.requester);
            return t;
        }
    }
    return std::nullopt;
}

bool Controle::hasCommandFor(std::int32_t module) const {
    return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedRecord& q) {
        return q.direction == 0 && q.module == module;
    });
}

bool Controle::isRelaySession(ConnectionId relay) const {
    return std::any_of(relaySessions_.begin(), relaySessions_.end(),
                       [&](const RelaySession& s) { return s.connection == relay; });
}

void Controle::appendAnswer(std::int32_t module, ConnectionId relay, const std::uint8_t* data,
                            std::size_t n) {
    n = std::min(n, kMaxRelayAnswerData);
    QueuedRecord q;
    q.module = module;
    q.requester = relay;
    q.direction = 1;
    const std::size_t len = n + 6;
    q.data.reserve(len);
    q.data.push_back(static_cast<std::uint8_t>(len >> 8));
    q.data.push_back(static_cast<std::uint8_t>(len & 0xFF));
    const auto m = static_cast<std::uint32_t>(module);
    q.data.push_back(static_cast<std::uint8_t>(m >> 24));
    q.data.push_back(static_cast<std::uint8_t>(m >> 16));
    q.data.push_back(static_cast<std::uint8_t>(m >> 8));
    q.data.push_back(static_cast<std::uint8_t>(m));
    q.data.insert(q.data.end(), data, data + n);
    q.day = dayNumber();
    queue_.push_back(std::move(q));
    wakeRelay(relay);
}

void Controle::callRetornoExecute(const std::uint8_t* rec, std::int32_t module) {
    if (auto fn = retornoExecute_.load()) callHost([&] { fn(rec, module); });
}

void Controle::routeAnswer(std::int32_t module, ConnectionId requester,
                           std::span<const std::uint8_t> data) {
    // The host may call Execute from inside a callback; work on a copy of the data.
    const std::vector<std::uint8_t> d(data.begin(), data.end());
    const std::size_t n = d.size();
    if (requester == kNoConnection) requester = relayLinkedToModule(module);
    if (requester != kNoConnection) {
        // An answer for a relay session that has gone would stay queued for ever.
        if (isRelaySession(requester)) appendAnswer(module, requester, d.data(), n);
    } else if (n >= 2 && d[1] == kTypeBroadcast) {
        std::size_t first = n >= 3 ? std::min(recordSize(d), n) : n;
        std::vector<ConnectionId> listeners;
        for (const auto& s : relaySessions_)
            if (s.listenAll) listeners.push_back(s.connection);
        for (ConnectionId s : listeners) appendAnswer(module, s, d.data(), first);
        if (listeners.empty()) {
            const std::uint8_t back[3] = {1, kTypeBroadcast, 0xFF};
            queueCommand(module, kNoConnection, back);
        }
    } else if (retornoExecute_.load() && n > 1) {
        std::size_t off = 0;
        while (n >= 3 && off <= n - 3) {
            const std::uint8_t* r = d.data() + off;
            std::size_t size = recordHasShortLength(r[1])
                                   ? static_cast<std::size_t>(r[0]) + 2
                                   : static_cast<std::size_t>(r[0]) + r[2] * 256u + 3;
            // A record that claims more bytes than arrived is not handed to the host.
            if (off + size > n) break;
            callRetornoExecute(r, module);
            off += size;
        }
    }
}

std::optional<std::vector<std::uint8_t>> Controle::takeAnswerForRelay(std::int32_t module,
                                                                      ConnectionId relay) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->requester != relay) continue;
        const bool broadcast = it->data.size() > 7 && it->data[7] == kTypeBroadcast;
        if (it->module != module && !broadcast) continue;
        if (it->direction != 1) return std::nullopt;
        std::vector<std::uint8_t> frame = std::move(it->data);
        queue_.erase(it);
        return frame;
    }
    return std::nullopt;
}

// ---- relay tables ----

void Controle::addRelaySession(ConnectionId relay, bool listenAll) {
    if (!isRelaySession(relay)) relaySessions_.push_back({relay, listenAll});
}

void Controle::removeRelaySession(ConnectionId relay) {
    auto it = std::find_if(relaySessions_.begin(), relaySessions_.end(),
                           [&](const RelaySession& s) { return s.connection == relay; });
    if (it == relaySessions_.end()) return;
    relaySessions_.erase(it);
    if (isRelaySession(relay)) return;
    std::erase_if(relayLinks_, [&](const RelayLink& l) { return l.connection == relay; });
    std::erase_if(queue_,
                  [&](const QueuedRecord& q) { return q.direction == 1 && q.requester == relay; });
}

bool Controle::linkRelay(std::int32_t module, ConnectionId relay) {
    if (!isRelaySession(relay)) return false;
    std::erase_if(relayLinks_,
                  [&](const RelayLink& l) { return l.connection == relay || l.module == module; });
    relayLinks_.push_back({relay, module});
    // Commands waiting for the module may go now that a relay session is linked to it.
    auto it = findEntry(module);
    if (it != registry_.end()) wakeModule(it->second.connection);
    return true;
}

ConnectionId Controle::relayLinkedToModule(std::int32_t module) {
    auto it = std::find_if(relayLinks_.begin(), relayLinks_.end(),
                           [&](const RelayLink& l) { return l.module == module; });
    if (it == relayLinks_.end()) return kNoConnection;
    if (isRelaySession(it->connection)) return it->connection;
    relayLinks_.erase(it);
    return kNoConnection;
}

// ---- events, errors, on-line state ----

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

bool Controle::writeSpool(const std::string& line, std::int32_t module, bool deferred) {
    const std::string folder = pastaEventos();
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
            korvex::joinPath(folder, std::string(stamp) + hexId(module) + ".eve");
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

bool Controle::flushSpool(std::vector<HeldEvent>& events) {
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

bool Controle::callBarrier() {
    ConfirmaEventosFn fn = confirmaEventos_.load();
    // A barrier taken away while events were held: each was handed to the host's callback,
    // which then said nothing against it.
    if (!fn) return true;
    std::int32_t r = 1;
    if (!callHost([&] { r = fn(); })) return false;
    return r == 0;
}

int Controle::deliverEvent(std::span<const std::uint8_t> payload, std::int32_t module,
                           EventHolder* holder) {
    const std::optional<std::string> line = buildEventLine(payload);
    if (!line) return kEventRefused;
    if (auto fn = receptorEventos_.load()) {
        // A callback that raises did not take the event.
        if (!callHost([&] { fn(line->c_str(), module); })) return kEventNotStored;
        if (!holder || !confirmaEventos_.load()) return kEventAccepted;
        held_.push_back({holder, false, {}, {}});
        return kEventHeld;
    }
    if (pastaEventos().empty()) return kEventAccepted;  // neither host nor spool: dropped
    spoolWritten_ = {};
    if (!writeSpool(*line, module, holder != nullptr)) return kEventNotStored;
    if (!holder) return kEventAccepted;
    held_.push_back({holder, true, spoolWritten_.first, spoolWritten_.second});
    return kEventHeld;
}

std::vector<ConnectionId> Controle::commitEvents() {
    std::vector<ConnectionId> connections;
    if (held_.empty()) return connections;
    std::vector<HeldEvent> held = std::move(held_);
    held_.clear();
    const bool anyHost = std::any_of(held.begin(), held.end(), [](auto& h) { return !h.spooled; });
    const bool anySpool = std::any_of(held.begin(), held.end(), [](auto& h) { return h.spooled; });
    const bool hostStored = !anyHost || callBarrier();
    const bool spoolStored = !anySpool || flushSpool(held);
    connections.reserve(held.size());
    for (const auto& h : held) {
        connections.push_back(h.holder->heldConnection());
        h.holder->eventsCommitted(h.spooled ? spoolStored : hostStored);
    }
    return connections;
}

void Controle::forgetHolder(EventHolder* holder) {
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->holder != holder) {
            ++it;
            continue;
        }
        if (it->spooled) ::unlink(it->spoolTemporary.c_str());
        it = held_.erase(it);
    }
}

void Controle::reportError(int kind, std::int32_t module, const std::string& text) {
    if (auto ex = trataErrosEx_.load()) {
        callHost([&] { ex(kind, module, text.c_str()); });
    } else if (auto fn = trataErros_.load()) {
        callHost([&] { fn(kind, module); });
    }
}

void Controle::reportOnlineState(std::int32_t module, int state) {
    if (auto fn = estadoOnline_.load()) callHost([&] { fn(module, state); });
}

}  // namespace korvex::engine
