#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "receiver/table/ModuleEdits.h"

namespace korvex {

// Something that takes event records: the monitoring output. The sync service hands it the
// events that other receivers forward.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // An event record ("!ZEPT..."), and the engine's numeric module identifier (0: the
    // receiver's own event). False when the record is refused.
    virtual bool AddEvent(std::string_view record, std::int32_t source) = 0;
    // Takes an event in for a sender that sends it again when it does not know it was taken:
    // remember(true) runs once the event is stored and before it can be delivered (the caller
    // notes it as taken there), remember(false) when it could not be made durable after all.
    // False when the event was not taken in (the sender keeps it). The default takes it in
    // with AddEvent.
    virtual bool AddEventRemembered(std::string_view record, std::int32_t source,
                                    const std::function<void(bool taken)>& remember) {
        if (!AddEvent(record, source)) return false;
        remember(true);
        return true;
    }
    // True when this event is among the newest ones still waiting for delivery: a sender that
    // may have been killed before it knew the event was taken sends it again after its
    // restart, and the copy that waits is enough.
    virtual bool HoldsPending(std::string_view record, std::int32_t source) const {
        (void)record;
        (void)source;
        return false;
    }
};

// The link that forwards event log lines to another receiver instead of the serial line
// (setting sersync): the sync client in output mode.
class ForwardingLink {
  public:
    virtual ~ForwardingLink() = default;
    // Sends one event log line; true once the other receiver confirmed it (the call waits at
    // most 8000 ms for that).
    virtual bool SendEvent(std::string_view line) = 0;
    // What keeps the link from working that the operator must fix (empty when nothing). Any
    // thread.
    virtual std::string Trouble() const { return {}; }
};

// What the monitoring output needs from the sync service. Every operation may be called from
// any thread; none may throw out (the monitoring output guards the calls anyway).
class MonitoringSync {
  public:
    virtual ~MonitoringSync() = default;
    // Registers (or, with nullptr, withdraws) the sink of forwarded events.
    virtual void SetEventSink(EventSink* sink) = 0;
    // Copies an event into the event stores of the subscribed registration tools.
    virtual void FanOutEvent(std::string_view record, std::int32_t source) = 0;
    // A new forwarding link towards host:port, or nullptr when none can be made.
    virtual std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string& host,
                                                                 const std::string& port) = 0;
};

// The receiver's view of its sync and registration service: what the receiver object creates,
// starts, polls each second and destroys at stop. Every operation may be called from any thread
// and none throws out. Module-table edits made in the receiver's own windows reach it as notices
// (ModuleEdits): each is forwarded to every peer.
class SyncService : public MonitoringSync, public ModuleNotices {
  public:
    // Starts the service's listener (and its client on a backup receiver).
    virtual void Start() = 0;
    // The status line shown beside the monitoring status, and its level: 0 normal, 1 failure
    // (the receiver reports the failure and restore events on the changes of level).
    virtual std::string StatusLine() const = 0;
    virtual int StatusLevel() const = 0;
    // Reads and clears the flag a peer sets by changing the module table.
    virtual bool TakeTableChange() = 0;
    // A module's on-line state changed: queued for the peers that follow status changes
    // (the service keeps a bounded list).
    virtual void NoteStatusChange(std::int32_t module, std::int32_t state) = 0;
};

// The stand-in used while a receiver runs without a sync service: an empty status line at
// level 0, nothing forwarded. Tests derive from it for the one operation they watch.
class NoSyncService : public SyncService {
  public:
    void SetEventSink(EventSink*) override {}
    void FanOutEvent(std::string_view, std::int32_t) override {}
    std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string&,
                                                         const std::string&) override {
        return nullptr;
    }
    void Start() override {}
    std::string StatusLine() const override { return {}; }
    int StatusLevel() const override { return 0; }
    bool TakeTableChange() override { return false; }
    void NoteStatusChange(std::int32_t, std::int32_t) override {}
    void ForwardEdit(const ModuleEdit&) override {}
    void StatusNotice(std::uint16_t, std::uint8_t) override {}
};

}  // namespace korvex
