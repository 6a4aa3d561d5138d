#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receiver/cluster/PresenceRecord.h"
#include "receiver/intake/ModulePresence.h"

namespace korvex {

// Which receiver of the cluster holds which module, and who raises a module's off-line event,
// through a NATS JetStream key-value bucket whose values live `maxAge` (KORVEX_ONLINE):
//
// - "m.<ID>": the module's holder (PresenceRecord), written when the module comes on line here
//   (a plain put: the newest login wins), when it goes off line here (its countdown), and again
//   every third of maxAge while held; every write but the first is compare-and-set on this
//   receiver's last revision, so a holder never overwrites a newer holder.
// - "r.<name>": every receiver's heartbeat (its name and this run's session), every `beat`.
// - "c.<ID>.<since>": the claim of one off-line event: made with a create, which only one
//   receiver wins; only the winner raises the event.
//
// When a module's countdown runs out here, its event is raised here unless another receiver
// wrote its key since (it moved: no event), after winning its claim. When a holder's heartbeat
// has not been seen for `stale` (or a new run of the same name replaced it), each of its modules
// not on line anywhere since is claimed by the survivors once its countdown would have run out:
// TIMEOUT after the holder was last seen alive (on line there), or what was left of its
// countdown (off line there); for a holder started again, not before `startupGrace` after the
// new run was first seen. While NATS cannot be reached this receiver raises its own
// events as a single receiver does; back, it claims them (so nobody raises them again), and a
// module still on line here whose event the others raised meanwhile gets its on-line event.
//
// One thread of its own; the ModulePresence calls only note and look (any thread).
class ClusterPresence final : public ModulePresence {
  public:
    using Steady = std::chrono::steady_clock;

    struct Options {
        std::vector<std::string> servers;  // NATS URLs
        std::string name;                  // this receiver's name
        std::string credentials;           // a NATS credentials file; empty: none
        int replicas = 3;
        std::string bucket = "KORVEX_ONLINE";
        std::chrono::seconds maxAge{120};
        std::chrono::milliseconds beat{1000};
        std::chrono::milliseconds stale{6000};
        // What a receiver started again gives its previous run's modules to come back (the
        // start-up delay, DelayOffLine).
        std::chrono::seconds startupGrace{360};
    };
    struct Hooks {
        // A module's off-line event, raised here for the cluster (not flushed: see flush).
        std::function<void(std::int32_t module)> raiseOffline;
        // The on-line event of a module on line here whose off-line event the cluster raised
        // while this receiver was out of it.
        std::function<void(std::int32_t module)> raiseOnline;
        // A module on line here logged in at that receiver.
        std::function<void(std::int32_t module, const std::string& receiver)> takenOver;
        // After the events of one round were raised: makes them durable (one flush for all).
        std::function<void()> flush;
    };

    ClusterPresence(Options options, Hooks hooks);
    ~ClusterPresence() override;
    ClusterPresence(const ClusterPresence&) = delete;
    ClusterPresence& operator=(const ClusterPresence&) = delete;

    void Start();
    void Stop();

    bool OnLineHere(std::int32_t module, std::int32_t timeout) override;
    void OffLineHere(std::int32_t module, std::int32_t timeout) override;
    bool OfflineDue(std::int32_t module) override;
    bool OnLineElsewhere(std::int32_t module) override;

    // Whether the presence bucket is reachable now.
    bool Connected() const { return connected_.load(); }
    // The receivers whose heartbeat is fresh (this one included), by name.
    std::vector<std::string> Receivers() const;
    const std::string& Session() const { return session_; }
    // Modules of receivers gone whose off-line event is still to be settled (also claims whose
    // claimer is gone before it said the event was raised).
    std::size_t OfflinePending() const;
    // Off-line events raised here for modules held by other receivers' runs.
    std::uint64_t RaisedForOthers() const { return raisedForOthers_.load(); }

  private:
    // A module held here.
    struct Held {
        bool online = true;
        std::uint32_t timeout = 0;
        Steady::time_point countdownEnd{};  // off line: when its countdown runs out
        std::uint64_t since = 0;            // its occurrence: revision of the login write
        std::uint64_t rev = 0;              // revision of this receiver's last write of the key
        bool fresh = true;                  // the login write is still to be made
        bool dirty = true;                  // a write is due
        std::uint64_t version = 0;          // local changes
        std::uint64_t login = 0;            // the version of its last login here
        Steady::time_point written{};
        bool taken = false;       // another receiver wrote the key since: no writes, no event
        bool raisedHere = false;  // its event raised here while NATS was unreachable
    };
    // Another run's latest record of a module, its occurrence not concluded.
    struct Seen {
        PresenceRecord record;
        std::uint64_t occurrence = 0;
        Steady::time_point at{};
    };
    struct Beat {
        std::string session;
        Steady::time_point at{};
    };
    // Another run's claim, seen live, that does not say its event was raised yet.
    struct OpenClaim {
        std::int32_t module = 0;
        std::uint64_t occurrence = 0;
        std::string receiver;
        std::string session;
        std::uint64_t revision = 0;
        Steady::time_point at{};  // when this claimer's claim was seen
    };
    // A claim this run won, to be marked raised once its event is stored.
    struct Won {
        std::string key;
        std::uint64_t revision = 0;
    };
    struct Nats;

    void run();
    bool connect(std::string& reason);
    void disconnect();
    bool afterConnect();
    bool putBeat();
    bool writeHeld(Steady::time_point now);
    bool settleDue();
    bool survivorDuty(Steady::time_point now);
    bool watch();
    void flush();
    void onEntry(const std::string& key, int op, const std::string& value, std::uint64_t revision,
                 std::vector<std::function<void()>>& after);
    // Creates the claim of one occurrence: 1 won, 0 another receiver holds it, -1 unreachable.
    // `raised`: its event is stored already (the claim says so at once); otherwise a won claim
    // is added to `won`, to be marked once the event is stored.
    int claim(std::int32_t module, std::uint64_t occurrence, bool raised = false,
              std::vector<Won>* won = nullptr);
    // Marks won claims raised (after the flush that stored their events). A mark that cannot be
    // written leaves the claim as it is: the others take over only a claimer that died soon
    // after its claim.
    void markRaised(const std::vector<Won>& won);
    // Stores the events raised in a round (the flush), then marks the claims won for them.
    void storeRaised(const std::vector<Won>& won);
    // When run `session` of `receiver` was last seen alive (`fallback` when its heartbeat never
    // was), and whether a newer run of that receiver replaced it.
    Steady::time_point lastAliveLocked(const std::string& receiver, const std::string& session,
                                       Steady::time_point fallback, bool& replaced) const;
    // Takes over the claims of claimers that died before they said their event was raised.
    bool takeOverClaims(Steady::time_point now);
    std::string claimValue(bool raised) const;
    bool aliveLocked(const std::string& receiver, const std::string& session,
                     Steady::time_point now) const;
    void sayDown(const std::string& reason);
    void sayUp();
    bool waitFor(std::chrono::milliseconds d);

    Options opt_;
    Hooks hooks_;
    std::string session_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::uint64_t versions_ = 0;
    std::map<std::int32_t, Held> held_;
    std::map<std::int32_t, Seen> seen_;
    std::set<std::int32_t> known_;  // modules another run held since this start
    std::map<std::string, Beat> beats_;
    std::map<std::string, Steady::time_point> sessions_;       // a run's heartbeat, last seen
    std::map<std::string, Steady::time_point> sessionsFirst_;  // ... and first seen
    std::deque<std::int32_t> due_;
    std::map<std::string, OpenClaim> openClaims_;  // by key

    // The cluster thread's.
    std::unique_ptr<Nats> nats_;
    Steady::time_point nextBeat_{};
    Steady::time_point nextDuty_{};
    bool downSaid_ = false;
    bool everUp_ = false;
    bool sameNameSaid_ = false;  // guarded by mu_

    std::atomic<bool> connected_{false};
    std::atomic<bool> watchBegun_{false};
    std::atomic<bool> lost_{false};
    std::atomic<std::uint64_t> raisedForOthers_{0};
    std::thread thread_;
};

}  // namespace korvex
