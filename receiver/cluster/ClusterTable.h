#pragma once

#include <atomic>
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
//
// One thread of its own; LocalChange may be called from any thread.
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
    Outcome write(const RecordChange& change, std::string& reason);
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
    bool stop_ = false;                 // guarded by mu_

    // The cluster thread's own state.
    struct Nats;  // the client's handles
    std::unique_ptr<Nats> nats_;
    std::map<std::string, std::uint64_t> written_;  // key: revision of this receiver's last write
    std::map<std::string, bool> unreadKeys_;        // keys whose value did not read, said once
    std::set<std::string> seen_;  // keys among the values the current watch began with
    bool watchBegun_ = false;     // the watch has given all the values it began with
    bool downSaid_ = false;
    bool everUp_ = false;

    std::atomic<bool> connected_{false};
    std::atomic<bool> lost_{false};  // set by the client's disconnection handler
    std::atomic<std::uint64_t> revision_{0};
    std::thread thread_;
};

}  // namespace korvex
