#pragma once

#include <cstdint>
#include <string>

namespace korvex {

// Tells the service manager how the receiver is doing (sd_notify): READY once the module
// listener is up, a STATUS line, WATCHDOG from the one-second duty, STOPPING at the orderly
// stop. Outside a service (no NOTIFY_SOCKET) every call does nothing.
class SystemdNotifier {
  public:
    SystemdNotifier();

    // Sends READY=1 with the status, once.
    void Ready(const std::string& statusUtf8);
    // Sends the status line when it changed since the last one.
    void Status(const std::string& statusUtf8);
    // Keeps the watchdog fed when the unit has one.
    void Watchdog();
    void Stopping();

    bool IsReady() const { return ready_; }
    bool WatchdogEnabled() const { return watchdogUsec_ != 0; }

  private:
    void send(const std::string& state);

    bool ready_ = false;
    std::uint64_t watchdogUsec_ = 0;
    std::string lastStatus_;
};

}  // namespace korvex
