#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "receiver/cluster/EventStreamSetup.h"
#include "receiver/output/FrameDelivery.h"
#include "receiver/output/MonitorLine.h"

namespace korvex {

class Configuracao;

// korvex-saida: a monitoring output that delivers the cluster's event stream. It takes the
// events through the stream's one durable consumer, shared by every korvex-saida, and delivers
// each to the monitoring software on its line (`[serial]` `Porta`: a serial port, or "tcp:PORT")
// as the receiver's own monitoring output does (FrameDelivery: the same frames, acknowledgement
// and retries, heartbeats every `TempHeartBeat` seconds while idle).
//
// - A message is acknowledged to the stream only after the monitoring software acknowledged
//   its frame; while it waits, the message is said to be in progress (at least every second),
//   so the stream does not hand it to another output.
// - One output delivers at a time: the one that holds the lease, a key with a time to live in a
//   bucket of its own (KORVEX_SAIDA), renewed every second. It asks for up to 64 messages at
//   once and delivers them one by one in the stream's order. The others stand by; when the
//   lease lapses (the output died) one of them takes it and, when messages were out, waits for
//   the consumer's acknowledgement wait so that they come back to it first.
// - An output whose line cannot take events (not open, no monitoring program connected) gives
//   the lease up and hands back what it holds.
// - Said once, with their recovery: NATS unreachable, the line that cannot be opened, the
//   monitoring software that does not answer.
//
// Runs on the thread that calls Run.
class StreamOutput {
  public:
    struct Options {
        std::vector<std::string> servers;   // NATS URLs
        std::string credentials;            // a NATS credentials file; empty: none
        std::string name = "korvex-saida";  // the connection's name
        EventStreamSetup setup;
    };

    StreamOutput(Configuracao& settings, Options options);
    ~StreamOutput();
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    // Delivers until Stop; the exit code of the program.
    int Run();
    // Any thread (a signal's waiter).
    void Stop();

    // Messages acknowledged to the stream so far.
    std::uint64_t Delivered() const { return delivered_.load(); }

  private:
    struct Nats;
    struct Held;

    bool connect(std::string& reason);
    bool openLine();
    bool lineReady();
    // One round: take a message when there is none in hand, deliver it once.
    void round();
    void deliverHeld();
    void releaseAll(bool nak);
    // The stream sequences delivered here lately.
    bool delivered(std::uint64_t sequence) const;
    void remember(std::uint64_t sequence);
    // Takes or renews the delivering output's lease.
    void lease();
    // Gives the lease up (this output cannot deliver).
    void resign();
    void progress(bool force);
    void heartbeatIfDue();
    void pause(int ms, bool onCommand);
    void sayNats(bool up, const std::string& reason = {});
    void sayLine(const std::string& failure);
    void sayResponse();
    void onLineState(const std::string& trouble, bool connected);

    Configuracao& cfg_;
    Options opt_;
    std::unique_ptr<Nats> nats_;
    // The messages in hand, in the stream's order: the first is being delivered.
    std::deque<std::unique_ptr<Held>> held_;
    std::unique_ptr<MonitorLine> line_;
    FrameDelivery frames_;
    bool lineOpen_ = false;
    std::chrono::steady_clock::time_point nextOpen_{};
    std::chrono::steady_clock::time_point lastBeat_{};
    std::chrono::steady_clock::time_point lastProgress_{};
    std::unordered_set<std::uint64_t> doneSet_;
    std::deque<std::uint64_t> doneOrder_;
    bool leader_ = false;  // this output holds the lease: it delivers
    std::uint64_t leaseRevision_ = 0;
    std::chrono::steady_clock::time_point lastRenew_{};
    std::chrono::steady_clock::time_point takeFrom_{};

    std::string natsFailure_;  // said, until the connection comes back
    bool natsEverUp_ = false;
    std::string lineFailure_;  // said, until the line opens
    bool noResponseSaid_ = false;

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;   // guarded by mu_
    bool woken_ = false;  // guarded by mu_: the line has a new monitoring connection
    std::atomic<std::uint64_t> delivered_{0};
};

}  // namespace korvex
