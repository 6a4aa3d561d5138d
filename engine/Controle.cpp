/*
 * Joins the on-line registry with the command queue: a command is queued only for a registered
 * module whose protocol level carries it, and only the module's current session may take it.
 * Logins, queued commands and relay links wake the module's session through the hook guarded by
 * hooksMu_. Countdowns run on ticks, one per change of the seconds field, and tick() drops expired
 * entries through ending_ and reports them off line to the host.
 */
#include "engine/Controle.h"

#include <algorithm>

#include "engine/CommandRecord.h"
#include "engine/HostCall.h"

namespace korvex::engine {

Controle::Controle(const korvex::Clock& clock) : clock_(clock) {}

Controle::~Controle() = default;

// ---- hooks ----

void Controle::setModuleWakeHook(WakeHook hook) {
    std::lock_guard lk(hooksMu_);
    moduleWake_ = std::move(hook);
}

void Controle::wakeModule(ConnectionId connection) {
    if (connection == kNoConnection) return;
    std::lock_guard lk(hooksMu_);
    if (moduleWake_) moduleWake_(connection);
}

// ---- Execute ----

int Controle::execute(const std::uint8_t* comando, std::int32_t modulo) {
    requireLock("Controle::execute");
    if (!comando) return 4;
    // Read as signed, a type byte of 128 or more is negative (200 becomes -56), so only types
    // 2..127 pass the first test.
    const auto type = static_cast<std::int8_t>(comando[1]);
    if (type < 2 || comando[1] >= 240) return 4;
    // The length comes from the record's own header, so comando must hold at least that many
    // bytes, up to kMaxQueuedData.
    std::size_t n = std::min(CommandQueue::commandRecordSize(comando), kMaxQueuedData);
    return queueCommand(modulo, kNoConnection, std::span<const std::uint8_t>(comando, n));
}

// ---- registry ----

std::map<std::int32_t, RegistryEntry>::iterator Controle::findEntry(std::int32_t module) {
    requireLock("Controle::findEntry");
    return registry_.find(module);
}

std::map<std::int32_t, RegistryEntry>::const_iterator Controle::findEntry(
    std::int32_t module) const {
    requireLock("Controle::findEntry");
    return registry_.find(module);
}

void Controle::registerOnline(std::int32_t module, ConnectionId connection, std::int32_t level,
                              const std::string& address) {
    requireLock("Controle::registerOnline");
    auto [it, added] = registry_.try_emplace(module);
    RegistryEntry& e = it->second;
    // A repeated login keeps the protocol level and last command type of the first one and only
    // moves the entry to the new session, ending any countdown.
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
    // Only the current session may remove the entry, so a session that lost the module to a newer
    // login leaves it in place.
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
    // Ticks below 1 become 1, so expiry is never earlier than the next tick: at ticks_ 100, a
    // countdown of 30 ends at tick 130.
    e.endsAtTick = ticks_ + static_cast<std::uint64_t>(ticks < 1 ? 1 : ticks);
    ending_.insert({e.endsAtTick, module});
    // The session has ended: the entry keeps no connection until the module logs in again.
    e.connection = kNoConnection;
}

void Controle::tick(int secondField) {
    requireLock("Controle::tick");
    // Every listener calls with the same seconds field, so only its first change in a second
    // advances ticks_.
    if (secondField == lastSecond_) return;
    lastSecond_ = secondField;
    ++ticks_;
    std::vector<std::int32_t> expired;
    // ending_ is ordered by end tick, so the loop stops at the first entry still counting.
    while (!ending_.empty() && ending_.begin()->first <= ticks_) {
        const std::int32_t module = ending_.begin()->second;
        ending_.erase(ending_.begin());
        registry_.erase(module);
        expired.push_back(module);
    }
    // The host hears of expiries only after ending_ and registry_ are settled, so a callback that
    // comes back into the engine finds them consistent.
    for (std::int32_t m : expired) reportOnlineState(m, 0);
}

std::optional<RegistryEntry> Controle::entry(std::int32_t module) const {
    auto it = findEntry(module);
    if (it == registry_.end()) return std::nullopt;
    RegistryEntry e = it->second;
    // With endsAtTick 130 and ticks_ 112 the returned copy reads a countdown of 18.
    e.countdown = e.endsAtTick != 0 ? static_cast<std::int32_t>(e.endsAtTick - ticks_) : 0;
    return e;
}

// ---- commands between the registry and the queue ----

int Controle::queueCommand(std::int32_t module, ConnectionId requester,
                           std::span<const std::uint8_t> record) {
    requireLock("Controle::queueCommand");
    auto it = findEntry(module);
    if (it == registry_.end()) return 1;
    // levelCarries refuses records shorter than two bytes, so record[1] below is in range.
    if (!CommandQueue::levelCarries(it->second.protocolLevel, record)) return 2;
    it->second.lastCommandType = record[1];
    commands_.pushCommand(module, requester, record);
    // The module's own session looks at the queue at once.
    wakeModule(it->second.connection);
    return 0;
}

std::optional<TakenCommand> Controle::takeNextCommand(std::int32_t module,
                                                      ConnectionId connection) {
    if (!isCurrentConnection(module, connection)) return std::nullopt;
    return commands_.takeCommand(module);
}

void Controle::routeAnswer(std::int32_t module, ConnectionId requester,
                           std::span<const std::uint8_t> data) {
    requireLock("Controle::routeAnswer");
    if (commands_.routeAnswer(module, requester, data)) {
        // A one-byte record of type 240 carrying 0xFF goes back to the module as a host command;
        // if it cannot be queued the result is dropped.
        const std::uint8_t back[3] = {1, kTypeBroadcast, 0xFF};
        queueCommand(module, kNoConnection, back);
    }
}

bool Controle::linkRelay(std::int32_t module, ConnectionId relay) {
    requireLock("Controle::linkRelay");
    if (!commands_.linkRelay(module, relay)) return false;
    // Commands waiting for the module may go now that a relay session is linked to it.
    auto it = findEntry(module);
    if (it != registry_.end()) wakeModule(it->second.connection);
    return true;
}

// ---- errors, on-line state ----

void Controle::reportError(int kind, std::int32_t module, const std::string& text) {
    // When both are set only the extended handler is called.
    if (auto ex = callbacks_.trataErrosEx.load()) {
        callHost([&] { ex(kind, module, text.c_str()); });
    } else if (auto fn = callbacks_.trataErros.load()) {
        callHost([&] { fn(kind, module); });
    }
}

void Controle::reportOnlineState(std::int32_t module, int state) {
    if (auto fn = callbacks_.estadoOnline.load()) callHost([&] { fn(module, state); });
}

}  // namespace korvex::engine
