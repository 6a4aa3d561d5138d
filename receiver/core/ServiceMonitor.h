#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/core/MetricsServer.h"
#include "receiver/core/SystemdNotifier.h"

namespace korvex {

class ReceiverCore;

// What a monitoring centre's operators watch from outside the receiver: the service manager's
// state (sd_notify) and the optional metrics endpoint ([metricas] of the settings). Runs on the
// thread that owns the receiver object, after each one-second duty.
class ServiceMonitor {
  public:
    // The figures of one second.
    struct Figures {
        int modulesRegistered = 0;
        int modulesOnline = 0;
        std::uint64_t logins = 0;
        std::uint64_t refusedLogins = 0;
        std::uint64_t eventsReceived = 0;  // every event stored, the receiver's own included
        std::uint64_t moduleEvents = 0;
        std::uint64_t eventsAcknowledged = 0;
        std::uint64_t eventsDelivered = 0;
        std::uint64_t eventsPending = 0;
        int portState = 0;
        bool lineUp = false;
        std::uint64_t ackFailures = 0;
        int unacked = 0;
        double secondsSinceAck = 0;
        long long oldestPendingSeconds = 0;  // age of the oldest event waiting (0: none)
        int syncPeers = 0;
        int syncLevel = 0;
        bool engineListening = false;
        std::uint64_t enginePasses = 0;
        double enginePassFlushSeconds = 0;
        int tableRecoveries = 0;  // damaged table files found at this start
        bool diskReserveLow = false;
        std::uint64_t diskFreeBytes = 0;
        int engineVersion = 0;
        // The process: open descriptors and their limit, resident memory, CPU time (user and
        // system); -1 where the system does not say.
        long long openFds = -1;
        long long maxFds = -1;
        long long residentBytes = -1;
        double cpuSeconds = 0;
        bool tableAlarm = false;  // the table's alarm waits to be acknowledged
        // The cluster mode (shown only when it runs).
        bool clusterOn = false;
        bool clusterConnected = false;
        std::uint64_t clusterRevision = 0;
        std::uint64_t clusterPending = 0;
        bool streamConnected = false;
        std::uint64_t streamUnconfirmed = 0;
        std::uint64_t streamUnconfirmablePasses = 0;
        bool presenceConnected = false;
        std::vector<std::string> receivers;
        std::uint64_t offlinePending = 0;
        std::uint64_t offlineRaised = 0;
    };

    // Starts the metrics endpoint when the settings ask for it; a failure is written to the
    // receiver's message log and kept in MetricsProblem(), and the receiver goes on.
    explicit ServiceMonitor(ReceiverCore& receiver);
    ~ServiceMonitor();

    void Tick();
    void Stopping();

    Figures Collect() const;
    static std::string MetricsText(const Figures& f);
    // The service manager's status line (UTF-8).
    std::string StatusLine(const Figures& f) const;
    const std::string& MetricsProblem() const { return metricsProblem_; }
    int MetricsPort() const { return metrics_.Port(); }

  private:
    ReceiverCore& rx_;
    SystemdNotifier notifier_;
    MetricsServer metrics_;
    std::string metricsProblem_;
};

}  // namespace korvex
