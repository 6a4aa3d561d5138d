#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvex {

// Something that takes event records: the monitoring output. The sync service hands it the
// events that other receivers forward.
class EventSink {
  public:
    virtual ~EventSink() = default;
    // An event record ("!ZEPT..."), and the engine's numeric module identifier (0: the
    // receiver's own event). False when the record is refused.
    virtual bool AddEvent(std::string_view record, std::int32_t source) = 0;
};

// The link that forwards event log lines to another receiver instead of the serial line
// (setting sersync): the sync client in output mode.
class ForwardingLink {
  public:
    virtual ~ForwardingLink() = default;
    // Sends one event log line; true once the other receiver confirmed it (the call waits at
    // most 8000 ms for that).
    virtual bool SendEvent(std::string_view line) = 0;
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

}  // namespace korvex
