#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "receiver/cluster/ClusterRecord.h"
#include "receiver/table/TableReplica.h"

namespace korvex {

class TabelaKorvex;

// The module table shared by the receivers of a cluster: a NATS JetStream key-value bucket
// (key: the identifier; value: ClusterRecord's text). modulos.xml stays this receiver's copy and
// serves while NATS cannot be reached.
//
// - Changes made here (every edit through ModuleEdits, a password issued to a module) are queued
//   by LocalChange and written by the cluster's thread, each merged into the key's latest value
//   and written with compare-and-set on that value's revision: when another receiver wrote the
//   key in between, the value is read again and the change merged again, so no change is lost.
//   The merged value is then what the local table holds for the record.
// - The bucket is watched: another receiver's change is applied to the local table through
//   ModuleEdits::ApplyShared, which does not come back here.
// - Records that only the local table holds when the watch has given the bucket's values (a
//   receiver joining with its own file) are written to the bucket when the key is still absent
//   there (kvStore_Create); a key that has a value or a deletion in the bucket keeps it.
// - While NATS cannot be reached, changes wait in order and the connection is tried again every
//   half second; the failure is said once in the message log (area table), and the recovery
//   again.
// - A password issued to a module (LocalChangeNow) is written on the caller's thread, after the
//   changes waiting before it, before the module is told "OK": for at most kShareWait, and not
//   at all while NATS cannot be reached (the change then waits like any other; said once).
//
// One thread of its own; LocalChange and LocalChangeNow may be called from any thread.
class ClusterTable final : public TableReplica {
  public:
    struct Options {
        std::vector<std::string> servers;  // NATS URLs
        std::string name;                  // the connection's name (this receiver)
        std::string credentials;           // a NATS credentials file; empty: none
        int replicas = 3;                  // replicas of the bucket when this receiver makes it
        std::string bucket = "KORVEX_MODULOS";
    };
    // The servers of a settings value: URLs separated by commas or blanks.
    static std::vector<std::string> SplitServers(const std::string& text);

    ClusterTable(TabelaKorvex& table, Options options);
    ~ClusterTable() override;
    ClusterTable(const ClusterTable&) = delete;
    ClusterTable& operator=(const ClusterTable&) = delete;

    // Becomes the table's replica (ModuleEdits::SetReplica) and starts the thread.
    void Start();
    // Stops hearing of changes and ends the thread; changes not written yet stay unwritten
    // (the local table holds them).
    void Stop();

    void LocalChange(const RecordChange& change) override;
    void LocalChangeNow(const RecordChange& change) override;

    // How long LocalChangeNow waits for the bucket at most.
    static constexpr std::chrono::milliseconds kShareWait{1000};

    // Whether the bucket is reachable now.
    bool Connected() const { return connected_.load(); }
    // The newest bucket revision this receiver has seen or written.
    std::uint64_t Revision() const { return revision_.load(); }
    // Changes made here and not yet in the bucket.
    std::size_t Pending() const;

  private:
    enum class Outcome { Written, Unreachable, Failed };

    void run();
    bool connect(std::string& reason);
    void disconnect();
    // Writes one change into the bucket; the merged value goes to the local table at once, or,
    // for a waiting writer (`waiting`: requests bounded by kShareWait, and the caller must not
    // take the table lock), by the cluster thread. Needs stateMu_.
    Outcome write(const RecordChange& change, bool waiting, std::string& reason);
    // Writes the waiting changes in order, up to the one numbered `upTo` (0: all), until
    // `deadline`. Needs stateMu_. False when the bucket could not be reached.
    bool drain(bool waiting, std::uint64_t upTo, std::chrono::steady_clock::time_point deadline,
               std::string& reason);
    void applyLater();  // needs stateMu_
    std::uint64_t enqueue(const RecordChange& change);
    bool watchOnce();
    bool seed();
    void applyShared(const std::string& key, const std::optional<ClusterRecord>& record,
                     std::uint64_t revision);
    void sayDown(const std::string& reason);
    void sayUp();
    bool waitFor(int ms);  // false when stopping

    TabelaKorvex& table_;
    Options opt_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<RecordChange> pending_;  // guarded by mu_
    std::uint64_t queued_ = 0;          // changes numbered so far (guarded by mu_)
    std::uint64_t done_ = 0;            // of those, taken off pending_ (guarded by mu_)
    bool stop_ = false;                 // guarded by mu_

    // The connection and what the writes keep: the cluster thread's, and a waiting writer's
    // (LocalChangeNow) while it holds stateMu_. The cluster thread blocks on the watch without
    // it (only that thread replaces nats_, under the lock).
    std::timed_mutex stateMu_;
    struct Nats;  // the client's handles
    std::unique_ptr<Nats> nats_;
    std::map<std::string, std::uint64_t> written_;  // key: revision of this receiver's last write
    std::map<std::string, bool> unreadKeys_;        // keys whose value did not read, said once
    // Merged values a waiting writer left for the cluster thread to apply, in order.
    std::vector<std::pair<std::string, std::optional<ClusterRecord>>> toApply_;
    bool issuedDownSaid_ = false;  // a password issued while NATS is unreachable, said once
    bool lateSaid_ = false;        // a password not in the bucket in time, said once
    std::set<std::string> seen_;   // keys among the values the current watch began with
    bool watchBegun_ = false;      // the watch has given all the values it began with
    bool downSaid_ = false;
    bool everUp_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<bool> lost_{false};  // set by the client's disconnection handler
    std::atomic<std::uint64_t> revision_{0};
    std::thread thread_;
};

}  // namespace korvex
