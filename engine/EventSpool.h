#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/net/CalderProtocol.h"
#include "common/util/Clock.h"
#include "engine/EngineSettings.h"
#include "engine/HostCallbacks.h"

namespace korvex::engine {

using korvex::net::ConnectionId;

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

// Where an event goes once a module sent it: to the host's callback, or to a file of its own in
// the spool folder. Events handed over during one pass of the module listener are held and made
// durable together at its end (commitEvents): the host's barrier for those handed to the host,
// one flush of the spool folder's file system for the spooled ones.
//
// Used inside the engine lock; takes no lock of its own. No exception leaves a call into the host.
class EventSpool {
  public:
    EventSpool(const korvex::Clock& clock, const HostCallbacks& callbacks,
               const EngineSettings& settings)
        : clock_(clock), callbacks_(callbacks), settings_(settings) {}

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

    // From now on the host's barrier runs on a thread of its own, so that the listener goes on
    // reading and handing over events while the host flushes: the events held at the end of a
    // pass go to the barrier when none is running, else they wait for the next one (a group
    // commit whose size follows the flush's time). The barrier's outcome is told to its holders
    // on the listener's thread, inside the engine lock, through `post`; `wake` serves their
    // connections again. Spooled events are still flushed at the end of their pass.
    using Post = std::function<void(std::function<void()>)>;
    using Wake = std::function<void(ConnectionId)>;
    void startCommitting(Post post, Wake wake);
    // Waits for a barrier that runs and ends the thread (before the listener goes). Outside the
    // engine lock.
    void stopCommitting();
    ~EventSpool() { stopCommitting(); }
    bool hasHeldEvents() const { return !held_.empty(); }

  private:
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

    // The committing thread's loop, and the outcome told on the listener's thread.
    void commitLoop();
    void finishCommit(bool stored);
    // Tells the holders the outcome and appends their connections.
    static void tellHolders(const std::vector<HeldEvent>& events, bool stored,
                            std::vector<ConnectionId>& connections);

    const korvex::Clock& clock_;
    const HostCallbacks& callbacks_;
    const EngineSettings& settings_;
    std::vector<HeldEvent> held_;
    // With the committing thread: the events whose barrier runs (a holder that went away
    // meanwhile is null), and whether one runs. Inside the engine lock.
    std::vector<HeldEvent> inFlight_;
    bool barrierRunning_ = false;
    Post post_;
    Wake wake_;
    std::thread committer_;
    std::mutex commitMu_;
    std::condition_variable commitCv_;
    bool commitAsked_ = false;                          // guarded by commitMu_
    bool commitStop_ = false;                           // guarded by commitMu_
    std::pair<std::string, std::string> spoolWritten_;  // temporary name and name
};

}  // namespace korvex::engine
