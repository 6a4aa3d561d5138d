#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "common/net/CalderProtocol.h"
#include "common/util/Clock.h"
#include "common/util/ThreadCheck.h"
#include "engine/CommandQueue.h"
#include "engine/EngineSettings.h"
#include "engine/EventSpool.h"
#include "engine/HostCallbacks.h"
#include "engine/KorvexDll.h"
#include "engine/PasswordStore.h"

namespace korvex::engine {

using korvex::net::ConnectionId;
using korvex::net::kNoConnection;

// One module on line.
struct RegistryEntry {
    std::int32_t module = -1;                 // the ID ZEPT
    ConnectionId connection = kNoConnection;  // the module's current session
    std::int32_t lastCommandType = 0;         // type of the last command queued for it
    std::int32_t protocolLevel = 0;  // from the cipher request of the login that created it
    std::int32_t countdown = 0;      // 0, or ticks left before the module is reported off line
    std::string address;             // the peer address of the session that logged it in
    // The tick that ends the countdown (0: none); entry() works the countdown out from it.
    std::uint64_t endsAtTick = 0;
};

// The engine's shared bookkeeping. It keeps the host's callback slots and the on-line registry
// (with the off-line countdowns) itself, and owns the parts:
//   settings()  - what the host set (folders, relay password, time zone, clear logins);
//   passwords() - password lookup, issue and store, and the back-off against guessing;
//   commands()  - the command and answer queue and the relay sessions and links;
//   events()    - the event spool, the held events and the barrier.
// The operations that join the registry and the queue (queueing or taking a command, routing
// an answer, linking a relay session) are Controle's.
//
// Every operation except the callback setters, the settings and the wake hooks runs inside the
// engine lock; Controle and its parts take no lock for them. Callback slots are atomics, the
// settings and the wake hooks have small locks of their own, so hosts may change them from any
// thread at any time. No exception leaves a call into the host: each is caught where the call
// is made.
class Controle {
  public:
    explicit Controle(const korvex::Clock& clock);
    ~Controle();
    Controle(const Controle&) = delete;
    Controle& operator=(const Controle&) = delete;

    const korvex::Clock& clock() const { return clock_; }
    // The engine lock that every operation below (but the callback setters, the settings and
    // the wake hooks) runs inside; each checks it. Unset (a Controle on its own, in tests of
    // its rules), nothing is checked.
    void guardedBy(const korvex::OwnedRecursiveMutex* lock) { lock_ = lock; }

    EngineSettings& settings() { return settings_; }
    const EngineSettings& settings() const { return settings_; }
    PasswordStore& passwords() { return passwords_; }
    CommandQueue& commands() { return commands_; }
    const CommandQueue& commands() const { return commands_; }
    EventSpool& events() { return events_; }

    // ---- callback slots (empty at start, replaceable at any time) ----
    void setReceptorEventos(ReceptorEventosFn fn) { callbacks_.receptorEventos.store(fn); }
    void setConferidorSenhas(ConferidorSenhasFn fn) { callbacks_.conferidorSenhas.store(fn); }
    void setAjustaSenhas(AjustaSenhasFn fn) { callbacks_.ajustaSenhas.store(fn); }
    void setTrataErros(TrataErrosFn fn) { callbacks_.trataErros.store(fn); }
    void setTrataErrosEx(TrataErrosExFn fn) { callbacks_.trataErrosEx.store(fn); }
    void setEstadoOnline(EstadoOnlineFn fn) { callbacks_.estadoOnline.store(fn); }
    void setRetornoExecute(RetornoExecuteFn fn) { callbacks_.retornoExecute.store(fn); }
    void setCloudIdZept(CloudIdZeptFn fn) { callbacks_.cloudIdZept.store(fn); }
    void setConfirmaEventos(ConfirmaEventosFn fn) { callbacks_.confirmaEventos.store(fn); }
    // Empties every slot (unload).
    void clearCallbacks() { callbacks_.clear(); }

    // ---- wake-ups ----
    // Called (inside the engine lock) with a module's session when a command was queued for it
    // or a relay session linked to it. The relay sessions' hook is commands().setRelayWakeHook.
    void setModuleWakeHook(WakeHook hook);

    // ---- Execute ----
    // Type check and queueing for the host (requester -1): 0 queued, 1 module not on line,
    // 2 type refused by the module's level, 4 type outside 2..127 (or no record).
    // The caller holds the engine lock.
    int execute(const std::uint8_t* comando, std::int32_t modulo);

    // ---- on-line registry ----
    void registerOnline(std::int32_t module, ConnectionId connection, std::int32_t level,
                        const std::string& address = {});
    bool isCurrentConnection(std::int32_t module, ConnectionId connection) const;
    void removeOnline(std::int32_t module, ConnectionId connection);
    // Starts the off-line countdown of a module whose session has ended; the entry is left
    // without a connection until the module logs in again.
    void setCountdown(std::int32_t module, std::int32_t ticks);
    // Called by each running listener whenever the wall clock's seconds field changes.
    void tick(int secondField);
    std::optional<RegistryEntry> entry(std::int32_t module) const;
    const std::map<std::int32_t, RegistryEntry>& registry() const { return registry_; }

    // ---- commands between the registry and the queue ----
    // 0 queued, 1 module not on line, 2 type refused. The type is record[1].
    int queueCommand(std::int32_t module, ConnectionId requester,
                     std::span<const std::uint8_t> record);
    // The next command for the module, only for its current session.
    std::optional<TakenCommand> takeNextCommand(std::int32_t module, ConnectionId connection);
    // A module's answer to its relay session, to the listening ones, or to the host; a broadcast
    // nobody listens to is answered back to the module.
    void routeAnswer(std::int32_t module, ConnectionId requester,
                     std::span<const std::uint8_t> data);
    // Links the relay session to the module; the module's session looks at its commands again.
    bool linkRelay(std::int32_t module, ConnectionId relay);

    // ---- errors, on-line state ----
    void reportError(int kind, std::int32_t module, const std::string& text);
    void reportOnlineState(std::int32_t module, int state);

  private:
    void requireLock(const char* what) const {
        if (lock_) lock_->assertHeld(what);
    }
    void wakeModule(ConnectionId connection);
    void stopCountdown(RegistryEntry& e);
    std::map<std::int32_t, RegistryEntry>::iterator findEntry(std::int32_t module);
    std::map<std::int32_t, RegistryEntry>::const_iterator findEntry(std::int32_t module) const;

    const korvex::Clock& clock_;
    const korvex::OwnedRecursiveMutex* lock_ = nullptr;
    HostCallbacks callbacks_;
    EngineSettings settings_;
    PasswordStore passwords_{clock_, callbacks_, settings_};
    CommandQueue commands_{clock_, callbacks_};
    EventSpool events_{clock_, callbacks_, settings_};

    mutable std::mutex hooksMu_;
    WakeHook moduleWake_;

    // By module. Tens of thousands of modules come and go in any order (a storm of logins, a
    // network that drops them all): each entry is added and removed without moving the others.
    std::map<std::int32_t, RegistryEntry> registry_;
    int lastSecond_ = -1;
    std::uint64_t ticks_ = 0;  // seconds fields seen change
    // The entries counting down, by the tick that ends them: a second looks only at those that
    // end, however many modules are on line or counting down.
    std::set<std::pair<std::uint64_t, std::int32_t>> ending_;
};

}  // namespace korvex::engine
