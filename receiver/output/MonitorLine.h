#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

// The line to the monitoring software as the monitoring output sees it: the serial port, or a
// TCP port that the monitoring software connects to. The same frames, heartbeats and
// acknowledgement bytes travel on either. Used by one thread at a time (the delivery thread).
class MonitorLine {
  public:
    virtual ~MonitorLine() = default;

    // Opens the line named by `name` (the setting [serial] Porta); the line settings matter to
    // a serial port only. False when it cannot be opened (Error() says why, where it can).
    virtual bool Open(const std::string& name, int taxa, int fluxo, int parada, int dados) = 0;
    // Writes every byte; false when the line does not take them.
    virtual bool Write(std::string_view text) = 0;
    // One byte within `waitMs` (at most 2000 ms); false when none arrived.
    virtual bool ReadByte(unsigned char& byte, int waitMs = 2000) = 0;
    // Discards bytes received and not yet read.
    virtual void PurgeInput() = 0;
    virtual void Close() = 0;

    virtual bool IsOpen() const = 0;
    // The line went away and must be closed and opened again.
    virtual bool Lost() const = 0;
    // A reader can be there: false while a TCP line waits for its monitoring connection, so
    // no answer is waited for in vain.
    virtual bool Connected() const { return IsOpen() && !Lost(); }
    // Changes each time the far end may have changed (a new open, a new connection): an answer
    // read after a change cannot belong to a frame written before it.
    virtual std::uint64_t Session() const = 0;
    // Brings the line up to date before a frame is sent (a TCP line takes the newest monitoring
    // connection here), so that Session() tells whether the far end is still the one that got
    // the last frame.
    virtual void Settle() {}
    // Why the last Open failed; empty when there is nothing to add to the plain failure.
    virtual std::string Error() const { return {}; }
};

}  // namespace korvex
