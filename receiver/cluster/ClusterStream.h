#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "receiver/cluster/EventStreamSetup.h"
#include "receiver/output/EventStream.h"

namespace korvex {

// The cluster's event stream: every event this receiver stores is published to a JetStream
// stream (KORVEX_EVENTOS, subject korvex.eventos.<Nome>, one subject per receiver; made by the
// first receiver that does not find it), from which korvex-saida delivers.
//
// - Publish sends at once, without waiting (an asynchronous publish). Each message carries
//   the event log line and a Nats-Msg-Id of the receiver's name, this run's start and a running
//   number: a message sent again is dropped by the stream's duplicate window.
// - Confirm, the engine's barrier, waits until every message published before it is
//   acknowledged, at most kConfirmMs; at once false while NATS is not connected. A pass that is
//   not confirmed is said once (error, area output), and the confirmations that follow once.
// - A message not acknowledged (NATS away, an error, no answer within kResendMs) stays and is
//   sent again by the stream's thread, which also connects, and reconnects, to NATS. At most
//   kMaxKept messages wait; beyond that the oldest are dropped, said once.
//
// One thread of its own; Publish and Confirm may be called from any thread.
class ClusterStream final : public EventStream {
  public:
    struct Options {
        std::vector<std::string> servers;  // NATS URLs
        std::string name;                  // this receiver's name: its subject, its messages' ids
        std::string credentials;           // a NATS credentials file; empty: none
        EventStreamSetup setup;            // the stream (its replicas when this receiver makes it)
    };
    static constexpr int kConfirmMs = 3000;
    static constexpr int kResendMs = 5000;
    static constexpr std::size_t kMaxKept = 200000;

    explicit ClusterStream(Options options);
    ~ClusterStream() override;
    ClusterStream(const ClusterStream&) = delete;
    ClusterStream& operator=(const ClusterStream&) = delete;

    void Start();
    // Ends the thread and the connection; messages not yet acknowledged stay unsent.
    void Stop();

    void Publish(const std::string& line) override;
    bool Confirm() override;

    // Whether the stream is reachable now.
    bool Connected() const { return connected_.load(); }
    // Messages published and not yet acknowledged.
    std::size_t Unconfirmed() const;
    // Passes of the barrier that the stream did not confirm.
    std::uint64_t Unconfirmable() const { return unconfirmed_.load(); }
    // Messages acknowledged by the stream.
    std::uint64_t Acknowledged() const { return acked_.load(); }

    // Where a message's id ends its running number: the text after the last '-'.
    static std::uint64_t NumberOfId(const char* id);
    // The client's word on one message (its thread): acknowledged, or to be sent again.
    void Answered(std::uint64_t number, bool ok);

  private:
    struct Nats;
    struct Kept {
        std::string line;
        bool inFlight = false;
        std::chrono::steady_clock::time_point sentAt{};
    };

    void run();
    bool connect(std::string& reason);
    bool send(std::uint64_t number, const std::string& line);
    void resend();
    void sayDown(const std::string& reason);
    void sayUp();
    bool waitFor(int ms);  // false when stopping

    Options opt_;
    std::string idPrefix_;  // "<name>-<start>-"
    std::string subject_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Kept> kept_;  // guarded by mu_
    std::uint64_t next_ = 1;              // guarded by mu_
    bool stop_ = false;                   // guarded by mu_
    bool droppedSaid_ = false;            // guarded by mu_

    // The connection: replaced by the thread under the unique lock, used by publishers under
    // the shared one.
    mutable std::shared_mutex connMu_;
    std::unique_ptr<Nats> nats_;

    std::mutex sayMu_;
    bool downSaid_ = false;         // guarded by sayMu_
    bool unconfirmedSaid_ = false;  // guarded by sayMu_
    bool everUp_ = false;           // the thread's own

    std::atomic<bool> connected_{false};
    std::atomic<std::uint64_t> unconfirmed_{0};
    std::atomic<std::uint64_t> acked_{0};
    std::thread thread_;
};

}  // namespace korvex
