#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/net/CalderProtocol.h"
#include "common/util/Clock.h"
#include "engine/HostCallbacks.h"

namespace korvex::engine {

using korvex::net::ConnectionId;
using korvex::net::kNoConnection;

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

// Called with the connection that has something new to look at.
using WakeHook = std::function<void(ConnectionId)>;

// Largest CommandRecord kept in the queue, and largest relay answer frame payload.
inline constexpr std::size_t kMaxQueuedData = 8195;
inline constexpr std::size_t kMaxRelayAnswerData = 8186;

// The command and answer queue (arrival order), the relay sessions and their links to modules.
// It knows nothing of which modules are on line: Controle checks that before it queues a
// command or hands one out.
//
// Used inside the engine lock and takes no lock for its tables; the relay wake hook has a lock
// of its own so it may be replaced from any thread.
class CommandQueue {
  public:
    CommandQueue(const korvex::Clock& clock, const HostCallbacks& callbacks)
        : clock_(clock), callbacks_(callbacks) {}

    // Size in bytes of the CommandRecord starting at `rec` (header included).
    static std::size_t commandRecordSize(const std::uint8_t* rec);
    // Whether a module of protocol level L accepts command type t.
    static bool levelAccepts(int level, int type);
    // Whether a module of protocol level L can be sent the command record: its type is
    // accepted and, below level 3, a class "7" command's payload fits its length field.
    static bool levelCarries(int level, std::span<const std::uint8_t> record);

    // Called (inside the engine lock) with a relay session when an answer was queued for it or
    // its command was taken by the module.
    void setRelayWakeHook(WakeHook hook);

    // Queues a command for a module (cut to kMaxQueuedData).
    void pushCommand(std::int32_t module, ConnectionId requester,
                     std::span<const std::uint8_t> record);
    // The first command queued for the module; its relay session is woken.
    std::optional<TakenCommand> takeCommand(std::int32_t module);
    // Whether a command for the module waits in the queue.
    bool hasCommandFor(std::int32_t module) const;

    // Queues a module's answer for the relay session that asked (or the one linked to the
    // module), for every listening relay session (a broadcast), or hands it to the host record
    // by record. True when a broadcast found no listener: the module must be told so.
    [[nodiscard]] bool routeAnswer(std::int32_t module, ConnectionId requester,
                                   std::span<const std::uint8_t> data);
    // The relay frame of the first answer for (module or type 240, relay session), or none.
    std::optional<std::vector<std::uint8_t>> takeAnswerForRelay(std::int32_t module,
                                                                ConnectionId relay);
    const std::vector<QueuedRecord>& queue() const { return queue_; }

    // ---- relay tables ----
    void addRelaySession(ConnectionId relay, bool listenAll);
    void removeRelaySession(ConnectionId relay);
    // Links the relay session to the module (false when it is no relay session).
    bool linkRelay(std::int32_t module, ConnectionId relay);
    ConnectionId relayLinkedToModule(std::int32_t module);
    const std::vector<RelaySession>& relaySessions() const { return relaySessions_; }
    const std::vector<RelayLink>& relayLinks() const { return relayLinks_; }

  private:
    void wakeRelay(ConnectionId relay);
    int dayNumber() const;
    bool isRelaySession(ConnectionId relay) const;
    void appendAnswer(std::int32_t module, ConnectionId relay, const std::uint8_t* data,
                      std::size_t n);
    void callRetornoExecute(const std::uint8_t* rec, std::int32_t module);

    const korvex::Clock& clock_;
    const HostCallbacks& callbacks_;
    mutable std::mutex hookMu_;
    WakeHook relayWake_;
    std::vector<QueuedRecord> queue_;  // arrival order
    std::vector<RelaySession> relaySessions_;
    std::vector<RelayLink> relayLinks_;
};

}  // namespace korvex::engine
