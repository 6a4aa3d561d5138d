#pragma once

#include <string>

namespace korvex {

// Where the monitoring output also sends every event it stores, beside its own files: the
// cluster's event stream, from which an output of its own delivers (korvex-saida).
class EventStream {
  public:
    virtual ~EventStream() = default;
    // Sends one event (its event log line) without waiting. Any thread; must not block for long.
    virtual void Publish(const std::string& line) = 0;
    // Waits, within a bound, until every event published before the call is acknowledged by the
    // stream; false when that did not happen (the senders of the pass must not be acknowledged).
    virtual bool Confirm() = 0;
};

}  // namespace korvex
