#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/util/Clock.h"
#include "receiver/output/MonitorLine.h"
#include "receiver/output/ReceiverFrames.h"

namespace korvex {

class Configuracao;

// The monitoring software's side of delivery on one line: each event goes out as the frame of
// the emulated receiver model and waits for the acknowledgement byte (`[servidor]` `ACK`, up to
// `[serial]` `timeouttx`), heartbeats go out between events, and the rules of a retry hold: a
// new event purges what the line holds, a retry of the same event on the same far end takes an
// answer that came after the last wait, `seguraeventos` separates frames. The receiver's
// monitoring output and korvex-saida both deliver through it, whatever holds their events.
//
// Used by one thread (the one that delivers); the figures may be read from any thread.
class FrameDelivery {
  public:
    struct Hooks {
        // False when the delivering thread is to stop: a wait ends at once.
        std::function<bool()> running;
        // Sleeps up to `ms`, ending early on stop (and on a command, when `onCommand`).
        std::function<void(int ms, bool onCommand)> pause;
        // Called at each poll of an acknowledgement wait (may be empty): whoever holds the event
        // can tell its store that it is still being worked on.
        std::function<void()> waiting;
    };

    FrameDelivery(Configuracao& settings, Clock& clock, Hooks hooks);

    // One attempt at one event (its number in its store and its event log line); true when it
    // is done with: acknowledged, or written when no acknowledgement is awaited. A line without
    // a reader (a TCP line without its monitoring program) waits a second and takes nothing.
    bool Deliver(MonitorLine& line, std::uint64_t number, const std::string& text);
    // The model's heartbeat, with its acknowledgement where the model waits for one.
    void Heartbeat(MonitorLine& line);
    // A new line, or a line opened again: no answer on it belongs to an earlier frame.
    void Forget();
    // Another way delivered an event (the forwarding link confirmed it).
    void Acknowledged();

    // The last acknowledgement wait ended without the byte (until an acknowledgement or a
    // heartbeat that awaits none clears it).
    bool NoResponse() const { return noResponse_.load(); }
    void ClearNoResponse() { noResponse_ = false; }
    // Frames written without an acknowledgement so far (less those acknowledged late).
    int Unacked() const { return unacked_.load(); }
    std::uint64_t AckFailures() const { return ackFailures_.load(); }
    // Seconds since the last acknowledgement (or since this object was made).
    double SecondsSinceAck() const;
    // A frame on the line has waited longer than timeouttx for its acknowledgement.
    bool AckOverdue() const;

    // The frame settings held by a settings record.
    static FrameSettings SettingsOf(const Configuracao& settings);

    // Pause after a failed write, so a dead line is not hammered.
    static constexpr int kRetryPauseMs = 1000;
    // One poll of the acknowledgement wait: a read that waits up to kAckReadMs (the line's read
    // time-out for one byte), then kAckPollSleepMs of sleep when no byte came.
    static constexpr int kAckReadMs = 110;
    static constexpr int kAckPollSleepMs = 10;

  private:
    bool waitForAck(MonitorLine& line, int ackByte);
    bool awaitAcknowledgement(MonitorLine& line, int ackByte);
    bool ackWaiting(MonitorLine& line, int ackByte);
    void delivered();

    Configuracao& cfg_;
    Clock& clock_;
    Hooks hooks_;
    // The event whose last frame went out without its acknowledgement: the next attempt at it
    // is a retry, which neither purges the line nor ignores an answer that came late.
    struct Awaited {
        std::uint64_t number = 0;
        std::string text;
        std::uint64_t session = 0;
    };
    std::optional<Awaited> awaited_;

    std::atomic<bool> noResponse_{false};
    std::atomic<int> unacked_{0};
    std::atomic<std::uint64_t> ackFailures_{0};
    // Steady-clock milliseconds: the last acknowledgement, and the write of the frame whose
    // acknowledgement is being waited for (0: none).
    std::atomic<std::int64_t> lastAckMs_;
    std::atomic<std::int64_t> ackAwaitedSinceMs_{0};
};

}  // namespace korvex
