/*
 * Passes the receiver's state to the service manager through sd_notify when built with systemd
 * support, and sends nothing otherwise. Ready sends once, Status drops a line equal to the last
 * one sent, and the watchdog interval read at construction decides whether Watchdog sends
 * anything.
 */
#include "receiver/core/SystemdNotifier.h"

#if KORVEX_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace korvex {

SystemdNotifier::SystemdNotifier() {
#if KORVEX_HAVE_SYSTEMD
    std::uint64_t usec = 0;
    // Greater than 0 only when a watchdog is set for this process; otherwise watchdogUsec_ stays 0
    // and Watchdog sends nothing.
    if (sd_watchdog_enabled(0, &usec) > 0) watchdogUsec_ = usec;
#endif
}

void SystemdNotifier::send(const std::string& state) {
#if KORVEX_HAVE_SYSTEMD
    (void)sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

void SystemdNotifier::Ready(const std::string& statusUtf8) {
    if (ready_) return;
    ready_ = true;
    // Kept so a following Status with the same text is not sent again.
    lastStatus_ = statusUtf8;
    send("READY=1\nSTATUS=" + statusUtf8);
}

void SystemdNotifier::Status(const std::string& statusUtf8) {
    if (statusUtf8 == lastStatus_) return;
    lastStatus_ = statusUtf8;
    send("STATUS=" + statusUtf8);
}

void SystemdNotifier::Watchdog() {
    if (watchdogUsec_ != 0) send("WATCHDOG=1");
}

void SystemdNotifier::Stopping() {
    send("STOPPING=1\nSTATUS=Parar Servidor");
}

}  // namespace korvex
