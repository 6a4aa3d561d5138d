#pragma once

#include <string>
#include <string_view>

#include "receiver/output/MonitorLine.h"

namespace korvex {

// The serial line to the monitoring software, on termios.
// "COMn" names /dev/ttyS(n-1); any other name is a device path (a pty works).
// Used by one thread at a time.
class Serial final : public MonitorLine {
  public:
    Serial() = default;
    ~Serial() override;
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    // Opens and configures the line. `fluxo`: 0 Xon/Xoff, 1 hardware, anything else none.
    // `parada`: 0 one stop bit, 2 two (1, one and a half, cannot be set here).
    // `dados`: data bits minus 4 (index 1..4 gives 5..8 bits; 4 bits cannot be set here).
    // False when the device cannot be opened or a setting cannot be applied; Error() then
    // names the device, the step that failed and the reason.
    bool Open(const std::string& name, int taxa, int fluxo, int parada, int dados) override;
    // Writes every byte; false when the line does not take them within 2000 ms per call.
    bool Write(std::string_view text) override;
    // One byte within `waitMs` (at most 2000 ms); false when none arrived.
    bool ReadByte(unsigned char& byte, int waitMs = 2000) override;
    // Discards bytes received and not yet read.
    void PurgeInput() override;
    // Waits (at most 2000 ms) for queued output to leave, drops DTR, purges, closes.
    void Close() override;

    bool IsOpen() const override { return fd_ >= 0; }
    // The device went away (the line hung up or the driver reported an I/O error).
    bool Lost() const override { return lost_; }
    std::uint64_t Session() const override { return opens_; }
    std::string Error() const override { return error_; }

    // The device path a port name stands for ("COM3" -> "/dev/ttyS2").
    static std::string DevicePath(const std::string& name);

    static constexpr int kWaitMs = 2000;
    static constexpr int kQueueSize = 8192;

  private:
    void noteError(int err);
    bool fail(const std::string& path, const std::string& why);

    int fd_ = -1;
    bool lost_ = false;
    std::uint64_t opens_ = 0;
    std::string error_;  // why the last Open failed
};

}  // namespace korvex
