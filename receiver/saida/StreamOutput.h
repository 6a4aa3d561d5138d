#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
// - The consumer hands out one message at a time: two outputs on it deliver one by one, in the
//   stream's order. When one dies, the message it held comes to the other after the consumer's
//   acknowledgement wait.
// - An output whose line cannot take events (not open, no monitoring program connected) takes
//   none; one it holds then goes back to the stream at once.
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
    void release(bool nak);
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
    std::unique_ptr<Held> held_;
    std::unique_ptr<MonitorLine> line_;
    FrameDelivery frames_;
    bool lineOpen_ = false;
    std::chrono::steady_clock::time_point nextOpen_{};
    std::chrono::steady_clock::time_point lastBeat_{};
    std::chrono::steady_clock::time_point lastProgress_{};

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
