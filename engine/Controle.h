#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/net/CalderProtocol.h"
#include "common/util/Clock.h"
#include "engine/KorvexDll.h"
#include "engine/LoginBackoff.h"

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

// A command on its way to a module (direction 0) or an answer on its way to a relay session (1).
struct QueuedRecord {
    std::int32_t module = -1;
    ConnectionId requester = kNoConnection;  // relay session, or none for the host
    std::uint8_t direction = 0;
    std::vector<std::uint8_t> data;  // CommandRecord (direction 0) or relay frame (direction 1)
    std::int32_t day = 0;            // day number of the local date when queued
};

// A command taken from the queue by a module's session.
struct TakenCommand {
    ConnectionId requester = kNoConnection;
    std::vector<std::uint8_t> record;  // CommandRecord bytes
};

struct RelaySession {
    ConnectionId connection = kNoConnection;
    bool listenAll = false;
};

struct RelayLink {
    ConnectionId connection = kNoConnection;
    std::int32_t module = -1;
};

// A session whose event acknowledgement waits for the flush at the end of the listener's pass.
class EventHolder {
  public:
    // The flush ended: true when the event is on stable storage and may be acknowledged.
    virtual void eventsCommitted(bool stored) = 0;
    // The connection to serve again once the flush is done.
    virtual ConnectionId heldConnection() const = 0;

  protected:
    ~EventHolder() = default;
};

// Largest CommandRecord kept in the queue, and largest relay answer frame payload.
inline constexpr std::size_t kMaxQueuedData = 8195;
inline constexpr std::size_t kMaxRelayAnswerData = 8186;

// The engine's shared bookkeeping: on-line registry, command and answer queue, relay tables,
// password store, event spool and the host's callbacks.
//
// Every operation except the callback setters and the settings runs inside the engine lock;
// this class takes no lock for them. Callback slots are atomics, the settings are guarded by a
// small lock of their own, so hosts may change both from any thread at any time.
// No exception leaves a call into the host: each is caught where the call is made.
class Controle {
  public:
    explicit Controle(const korvex::Clock& clock);
    ~Controle();
    Controle(const Controle&) = delete;
    Controle& operator=(const Controle&) = delete;

    const korvex::Clock& clock() const { return clock_; }

    // ---- callback slots (empty at start, replaceable at any time) ----
    void setReceptorEventos(ReceptorEventosFn fn) { receptorEventos_.store(fn); }
    void setConferidorSenhas(ConferidorSenhasFn fn) { conferidorSenhas_.store(fn); }
    void setAjustaSenhas(AjustaSenhasFn fn) { ajustaSenhas_.store(fn); }
    void setTrataErros(TrataErrosFn fn) { trataErros_.store(fn); }
    void setTrataErrosEx(TrataErrosExFn fn) { trataErrosEx_.store(fn); }
    void setEstadoOnline(EstadoOnlineFn fn) { estadoOnline_.store(fn); }
    void setRetornoExecute(RetornoExecuteFn fn) { retornoExecute_.store(fn); }
    void setCloudIdZept(CloudIdZeptFn fn) { cloudIdZept_.store(fn); }
    void setConfirmaEventos(ConfirmaEventosFn fn) { confirmaEventos_.store(fn); }
    // Empties every slot (unload).
    void clearCallbacks();

    // ---- settings ----
    // autoServer: password folder, spool folder, create-missing. Empty folder disables.
    void autoServer(const std::string& pastaSenhas, const std::string& pastaEventos, bool criar);
    std::string pastaSenhas() const;
    std::string pastaEventos() const;
    bool criarSenhas() const;
    void setSenhaFarlink(const std::string& senha);
    std::string senhaFarlink() const;
    // corrigeFusoHorario: clamps the hours (above 24 or below -12 -> 0, 13..24 -> 12 - value)
    // and stores them with the half-hour flag.
    void corrigeFusoHorario(int horas, bool meiaHora);
    static int clampFusoHoras(int horas);
    int fusoHoras() const { return fusoHoras_.load(); }
    bool meiaHora() const { return meiaHora_.load(); }

    // ---- wake-ups ----
    // Called (inside the engine lock) with the connection that has something new: a module's
    // session when a command was queued for it or a relay session linked to it, a relay session
    // when an answer was queued for it or its command was taken by the module.
    using WakeHook = std::function<void(ConnectionId)>;
    void setModuleWakeHook(WakeHook hook);
    void setRelayWakeHook(WakeHook hook);

    // ---- Execute ----
    // Type check and queueing for the host (requester -1): 0 queued, 1 module not on line,
    // 2 type refused by the module's level, 4 type outside 2..127 (or no record).
    // The caller holds the engine lock.
    int execute(const std::uint8_t* comando, std::int32_t modulo);
    // Size in bytes of the CommandRecord starting at `rec` (header included).
    static std::size_t commandRecordSize(const std::uint8_t* rec);
    // Whether a module of protocol level L accepts command type t.
    static bool levelAccepts(int level, int type);
    // Whether a module of protocol level L can be sent the command record: its type is
    // accepted and, below level 3, a class "7" command's payload fits its length field.
    static bool levelCarries(int level, std::span<const std::uint8_t> record);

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

    // ---- passwords ----
    // -1 refused, 0 no password yet, the positive password, or the negated cloud answer.
    std::int32_t passwordCheck(std::int32_t module, std::int32_t password,
                               const std::string& cloud);
    std::int32_t storedPassword(std::int32_t module);
    void storeIssuedPassword(std::int32_t module, std::int32_t password);
    std::int32_t newPassword();
    // Whether the last storedPassword() created a password file for an unknown module (the
    // auto-server's create-missing); reading it clears it.
    bool takeClaimed() { return std::exchange(claimed_, false); }

    // ---- password guessing ----
    // Whether a login from this address for this module must wait: it is then refused without
    // its password being looked at.
    bool loginBlocked(const std::string& address, std::int32_t module) const;
    // A refused login (every one is also reported as error kind 1 by the session).
    void loginRefused(const std::string& address, std::int32_t module);
    // A module identifier claimed by this address through create-missing: counted like a
    // refusal of the address, so one client cannot claim identifiers without limit.
    void identifierClaimed(const std::string& address);
    void loginSucceeded(const std::string& address, std::int32_t module);
    const LoginBackoff& loginBackoff() const { return backoff_; }

    // Refuses logins in clear mode (cipher mode 0); off by default.
    void setRefuseClearLogins(bool refuse) { refuseClear_.store(refuse); }
    bool refuseClearLogins() const { return refuseClear_.load(); }

    // "senha" + at least four upper-case hex digits + ".txt" inside the password folder.
    std::string passwordFilePath(std::int32_t module) const;
    static std::string passwordFilePath(const std::string& folder, std::int32_t module);
    // The module number as at least four upper-case hexadecimal digits.
    static std::string hexId(std::int32_t module);

    // ---- command and answer queue ----
    // 0 queued, 1 module not on line, 2 type refused. The type is record[1].
    int queueCommand(std::int32_t module, ConnectionId requester,
                     std::span<const std::uint8_t> record);
    std::optional<TakenCommand> takeNextCommand(std::int32_t module, ConnectionId connection);
    void routeAnswer(std::int32_t module, ConnectionId requester,
                     std::span<const std::uint8_t> data);
    // The relay frame of the first answer for (module or type 240, relay session), or none.
    std::optional<std::vector<std::uint8_t>> takeAnswerForRelay(std::int32_t module,
                                                                ConnectionId relay);
    const std::vector<QueuedRecord>& queue() const { return queue_; }
    // Whether a command for the module waits in the queue.
    bool hasCommandFor(std::int32_t module) const;

    // ---- relay tables ----
    void addRelaySession(ConnectionId relay, bool listenAll);
    void removeRelaySession(ConnectionId relay);
    bool linkRelay(std::int32_t module, ConnectionId relay);
    ConnectionId relayLinkedToModule(std::int32_t module);
    const std::vector<RelaySession>& relaySessions() const { return relaySessions_; }
    const std::vector<RelayLink>& relayLinks() const { return relayLinks_; }

    // ---- events, errors, on-line state ----
    // Validates the "AM" payload and hands the event line to the host or the spool.
    // kEventAccepted (also when dropped for want of both), kEventRefused (invalid payload),
    // kEventNotStored when the host's callback raised or the spool file could not be written
    // (the module must not be answered), kEventHeld when the event was handed over and its
    // acknowledgement waits for commitEvents(): the host registered a barrier, or the event
    // went to the spool. Events are held only for a holder; without one the spool is flushed
    // at once.
    static constexpr int kEventRefused = 0;
    static constexpr int kEventAccepted = 1;
    static constexpr int kEventNotStored = 2;
    static constexpr int kEventHeld = 3;
    int deliverEvent(std::span<const std::uint8_t> payload, std::int32_t module,
                     EventHolder* holder = nullptr);
    // Makes every event held since the last call durable with one flush: the host's barrier for
    // events handed to the host, one flush of the spool folder for spooled events. Tells each
    // holder the outcome and returns the connections of the holders told. Nothing happens (no
    // barrier call) when no event is held. Called at the end of every module listener pass.
    std::vector<ConnectionId> commitEvents();
    // A holder that goes away before the flush (its session ended).
    void forgetHolder(EventHolder* holder);
    bool hasHeldEvents() const { return !held_.empty(); }
    void reportError(int kind, std::int32_t module, const std::string& text);
    void reportOnlineState(std::int32_t module, int state);

  private:
    void wakeModule(ConnectionId connection);
    void stopCountdown(RegistryEntry& e);
    void wakeRelay(ConnectionId relay);
    int dayNumber() const;
    std::map<std::int32_t, RegistryEntry>::iterator findEntry(std::int32_t module);
    std::map<std::int32_t, RegistryEntry>::const_iterator findEntry(std::int32_t module) const;
    bool isRelaySession(ConnectionId relay) const;
    void appendAnswer(std::int32_t module, ConnectionId relay, const std::uint8_t* data,
                      std::size_t n);
    struct HeldEvent {
        EventHolder* holder;
        bool spooled;
        // A spooled event's file: written under the temporary name, renamed by the flush.
        std::string spoolTemporary;
        std::string spoolPath;
    };
    // Writes the spool file; flushed and renamed at once when `deferred` is false, else left
    // under its temporary name (spoolWritten_) for flushSpool().
    bool writeSpool(const std::string& line, std::int32_t module, bool deferred);
    // The spooled files of these events on stable storage under their names; on failure none
    // of them is left.
    bool flushSpool(std::vector<HeldEvent>& events);
    bool callBarrier();
    void callRetornoExecute(const std::uint8_t* rec, std::int32_t module);

    const korvex::Clock& clock_;

    std::atomic<ReceptorEventosFn> receptorEventos_{nullptr};
    std::atomic<ConferidorSenhasFn> conferidorSenhas_{nullptr};
    std::atomic<AjustaSenhasFn> ajustaSenhas_{nullptr};
    std::atomic<TrataErrosFn> trataErros_{nullptr};
    std::atomic<TrataErrosExFn> trataErrosEx_{nullptr};
    std::atomic<EstadoOnlineFn> estadoOnline_{nullptr};
    std::atomic<RetornoExecuteFn> retornoExecute_{nullptr};
    std::atomic<CloudIdZeptFn> cloudIdZept_{nullptr};
    std::atomic<ConfirmaEventosFn> confirmaEventos_{nullptr};

    mutable std::mutex settingsMu_;
    std::string pastaSenhas_;
    std::string pastaEventos_;
    bool criarSenhas_ = false;
    std::string senhaFarlink_;
    std::atomic<int> fusoHoras_{0};
    std::atomic<bool> meiaHora_{false};

    mutable std::mutex hooksMu_;
    WakeHook moduleWake_;
    WakeHook relayWake_;

    // By module. Tens of thousands of modules come and go in any order (a storm of logins, a
    // network that drops them all): each entry is added and removed without moving the others.
    std::map<std::int32_t, RegistryEntry> registry_;
    std::vector<QueuedRecord> queue_;  // arrival order
    std::vector<RelaySession> relaySessions_;
    std::vector<RelayLink> relayLinks_;
    int lastSecond_ = -1;
    std::uint64_t ticks_ = 0;  // seconds fields seen change
    // The entries counting down, by the tick that ends them: a second looks only at those that
    // end, however many modules are on line or counting down.
    std::set<std::pair<std::uint64_t, std::int32_t>> ending_;
    std::vector<HeldEvent> held_;
    std::pair<std::string, std::string> spoolWritten_;  // temporary name and name
    LoginBackoff backoff_;
    bool claimed_ = false;
    std::atomic<bool> refuseClear_{false};
};

}  // namespace korvex::engine
