#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/util/Clock.h"
#include "common/util/ThreadCheck.h"
#include "common/util/WriteWatch.h"
#include "receiver/output/DiskReserve.h"
#include "receiver/output/EventBuffer.h"
#include "receiver/output/EventStream.h"
#include "receiver/output/FrameDelivery.h"
#include "receiver/output/MonitorLine.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/output/ReceiverFrames.h"
#include "receiver/output/Serial.h"

namespace korvex {

class Configuracao;

// The monitoring output: takes every event (AddEvent), stores it in the event buffer
// "eventos" and delivers it, one at a time and in arrival order, to the monitoring software as
// a frame of the emulated receiver on the serial line (or over the forwarding link when
// sersync is set), waiting for the acknowledgement byte before the event is removed. A port
// name "tcp:PORT" or "tcp:ADDRESS:PORT" puts the same frames on a TCP port that the monitoring
// software connects to (TcpLine) instead of a serial port.
//
// One worker thread touches the port; it sleeps on a condition variable whenever there is no
// command and nothing to deliver. Every public operation may be called from any thread.
class SimReceiver final : public EventSink {
  public:
    // portState values.
    enum PortState { Closed = 0, Ready = 1, OpenFailed = 2, Finished = 3 };
    // command values.
    enum Command { None = -1, Open = 0, Close = 1, Heartbeat = 2, EventsWaiting = 3 };

    // Creates the buffer (loading the stored events), registers with the sync service (may be
    // null) and starts the thread, which waits for its first command.
    SimReceiver(Configuracao& settings, MonitoringSync* sync = nullptr,
                Clock& clock = Clock::system());
    ~SimReceiver() override;
    SimReceiver(const SimReceiver&) = delete;
    SimReceiver& operator=(const SimReceiver&) = delete;

    // Takes an event; it is on disk (flushed) before the call returns. True also when the
    // event is discarded as old; false only for a record that is not an event.
    bool AddEvent(std::string_view record, std::int32_t source) override;
    bool HoldsPending(std::string_view record, std::int32_t source) const override;
    // Stored without being handed out, remembered, then made durable and deliverable: an event
    // delivered is always one its sender's memory holds.
    bool AddEventRemembered(std::string_view record, std::int32_t source,
                            const std::function<void(bool taken)>& remember) override;
    // Group commit: takes an event whose file is written but not yet flushed; nothing is
    // delivered before CommitEvents. False when the event could not be stored at all, or when
    // the event folder's disk is below its reserve (`[avancado]` `ReservaDisco`): the sender
    // must not be acknowledged and sends the event again.
    bool AddEventUncommitted(std::string_view record, std::int32_t source);
    // Makes every event taken by AddEventUncommitted since the last call durable with one
    // flush and releases them for delivery; false when the flush failed (those events are
    // dropped: their senders must not be acknowledged). Also false when a FlushEvents since
    // the last call failed. Meant for one caller that acknowledges (the engine's barrier).
    bool CommitEvents();
    // The same flush for events nobody acknowledges (the receiver's own events).
    void FlushEvents();
    // Re-reads the settings (keeping the auto-recovery flag) and asks the thread to open the port.
    bool OpenPort();
    // Asks the thread to close the port and waits up to 5 s for it. False when not ready.
    bool ClosePort();
    // Asks for the model's heartbeat when the thread is idle; dropped during a delivery round.
    bool RequestHeartbeat();
    // Ends the thread, waiting up to 3 s for it.
    void StopThread();
    // Withdraws from the sync service before it is destroyed; waits for calls into it.
    void DetachSync();

    std::string StatusText() const;
    bool TakeChanged() { return changed_.exchange(false); }
    // Frames written without an acknowledgement, when there are more than 2; else 0.
    int UnackedCount() const {
        int u = frames_.Unacked();
        return u > 2 ? u : 0;
    }
    EventBuffer& Buffer() { return buffer_; }
    // Whether the event folder's disk is below its reserve (module events are refused); looks
    // at the disk again when the last look is old enough. Free space and reserve, in bytes, as
    // seen then.
    bool StorageLow();
    std::uint64_t StorageFree() const { return reserve_.LastFree(); }
    std::uint64_t StorageReserve() const { return reserve_.LastReserve(); }

    int PortStateValue() const { return portState_.load(); }
    // Running totals for the service's metrics: events taken into the buffer, events the
    // monitoring software acknowledged (or that needed no acknowledgement), waits for an
    // acknowledgement that ended without one.
    std::uint64_t EventsStored() const { return stored_.load(); }
    std::uint64_t EventsDelivered() const { return deliveredCount_.load(); }
    std::uint64_t AckFailures() const { return frames_.AckFailures(); }
    // Seconds since the monitoring software last acknowledged a frame (or took one that needs
    // no acknowledgement); since the output was made when it never has.
    double SecondsSinceAck() const;
    // Whether the frame on the line has waited longer than timeouttx for its acknowledgement:
    // the first missed acknowledgement, seen while the wait for it still runs.
    bool AckOverdue() const;
    bool Idle() const;

    // The day's event log file: `path` with "ddmmmyy_" (the locale's short month name)
    // inserted after its last / or \; backslashes become slashes.
    static std::string DailyLogName(const std::string& path, const LocalTime& day);
    // Whether an event stamped (month, day, hour, minute of the record) lies more than
    // `hours` hours before or after `now`, counted in minutes since the start of the year
    // with February always 28 days (the year is not considered). A record whose date is not
    // a valid date is never taken as old.
    static bool IsOldEvent(std::string_view record, const LocalTime& now, int hours);
    // The frame settings held by a settings record.
    static FrameSettings FrameSettingsOf(const Configuracao& settings) {
        return FrameDelivery::SettingsOf(settings);
    }

    // The cluster's event stream ([cluster] Enabled; null: none): every event stored is
    // published there too, and CommitEvents holds its senders' acknowledgement until the stream
    // has acknowledged the pass's events as well. Set before events flow, or to null after.
    void SetStream(EventStream* stream) { stream_.store(stream); }

    // Pause after a failed write or forward, so a dead line is not hammered.
    static constexpr int kRetryPauseMs = FrameDelivery::kRetryPauseMs;

  private:
    void run();
    void pass();
    void carryOut(int cmd);
    void deliveryRound();
    bool deliverSerial(const OneEvent& ev);
    bool openSerial();
    bool recoverLostPort();
    void sendHeartbeat();
    void appendDailyLog(const std::string& line);
    // Sleeps up to `ms`, ending early on stop (and on a new command when `onCommand`).
    void pause(int ms, bool onCommand);
    void wake();
    bool take(std::string_view record, std::int32_t source, bool uncommitted);
    void wakeForEvents();
    void clearCommand(int expected);
    void setStatus(std::string s);
    void setLink(std::shared_ptr<ForwardingLink> link);
    void onLineState(const std::string& trouble, bool connected);

    Configuracao& cfg_;
    std::shared_mutex syncMu_;  // guards sync_ against DetachSync
    MonitoringSync* sync_;
    Clock& clock_;
    EventBuffer buffer_;
    DiskReserve reserve_;
    std::unique_ptr<MonitorLine> port_;
    // The forwarding link (sersync): replaced by the delivery thread under statusMu_, so that the
    // status can ask it what troubles it.
    std::shared_ptr<ForwardingLink> link_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> running_{true};
    std::atomic<bool> alive_{false};
    bool idle_ = false;  // guarded by mu_
    std::atomic<int> command_{None};
    std::atomic<int> portState_{Closed};
    std::atomic<bool> changed_{false};
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> deliveredCount_{0};
    std::atomic<EventStream*> stream_{nullptr};
    std::mutex commitMu_;
    std::uint64_t seenFailedCommits_ = 0;  // guarded by commitMu_
    // Frames, acknowledgements and retries on the line (the delivery thread).
    FrameDelivery frames_;
    std::mutex logMu_;  // writers of the daily log in this process
    WriteWatch dailyLogWatch_{Area::Output, "Log de eventos"};
    mutable std::mutex statusMu_;
    std::string statusText_;
    std::string lineTrouble_;  // the TCP line's state while no monitoring program is connected
    std::string openError_;    // why the last open failed, when the line says
    // The delivery thread owns the monitoring line, the event awaiting its acknowledgement and
    // the daily log's writes.
    ThreadOwner delivery_{"a thread de entrega do monitoramento"};
    std::thread thread_;
};

}  // namespace korvex
