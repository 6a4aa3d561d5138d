/*
 * Gathers the receiver's figures once a second and turns them into a Prometheus text exposition
 * for the metrics endpoint and a one-line status for the service manager. The constructor starts
 * the endpoint only when the settings enable it, and keeps the reason for a refusal in
 * metricsProblem_, which StatusLine then repeats on every update. Tick is the per-second path:
 * Collect reads the core, engine, output, buffer and cluster counters once, MetricsText is
 * published only while the endpoint runs, and the same figures feed the status line. The service
 * is marked ready only once the module listener is up, and the watchdog is fed on every tick.
 * Stopping tells the service manager first and then stops the endpoint.
 */
#include "receiver/core/ServiceMonitor.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "common/util/Cp1252.h"
#include "receiver/config/Configuracao.h"
#include "receiver/core/ReceiverCore.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/output/EventLogLine.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/TabelaKorvex.h"
#if __has_include("receiver/sync/SincServ.h")
#include "receiver/sync/SincServ.h"
// Defined only when the sync server's header is present; without it Collect never asks for the
// sync peer count and syncPeers stays 0.
#define KORVEX_HAVE_SINCSERV 1
#endif

namespace korvex {

ServiceMonitor::ServiceMonitor(ReceiverCore& receiver) : rx_(receiver) {
    Configuracao& c = rx_.Settings();
    if (!c.metricas.Enabled.load()) return;
    std::string address = c.metricas.Endereco.get();
    int port = c.metricas.Porta.load();
    std::string why;
    // A port outside 0..65535 is refused before Start is tried, so both kinds of failure share the
    // same log line and problem text below.
    if (port < 0 || port > 65535) {
        why = "porta inv\xE1lida";
    } else if (metrics_.Start(address, port, why)) {
        // The log names the port the endpoint reports after Start, not the configured value; on
        // success the constructor returns here and metricsProblem_ stays empty.
        rx_.AppendLog("M\xE9tricas em http://" + address + ":" + std::to_string(metrics_.Port()) +
                      "/metrics");
        return;
    } else {
        why = utf8ToCp1252(why);  // the endpoint's reasons are UTF-8
    }
    // The texts here are Windows-1252 (\xE9, \xE1), like every log line; StatusLine converts the
    // kept copy to UTF-8 when it appends it.
    metricsProblem_ =
        "M\xE9tricas desativadas: " + address + ":" + std::to_string(port) + ": " + why;
    rx_.AppendLog(metricsProblem_, Severity::Error, Area::Service);
}

ServiceMonitor::~ServiceMonitor() {
    // Stops the endpoint whether or not Stopping already ran.
    metrics_.Stop();
}

namespace {

// Open descriptors of this process, or -1.
long long openDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    long long n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    // The dot entries are skipped and one more is subtracted for the descriptor opendir holds;
    // with 0, 1, 2 and the listing open, 4 entries give 3.
    return n - 1;  // the listing's own descriptor
}

long long residentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return -1;
    long long size = 0, resident = -1;
    if (std::fscanf(f, "%lld %lld", &size, &resident) != 2) resident = -1;
    std::fclose(f);
    // statm's first two fields are total and resident size in pages; 2500 resident pages with
    // 4096-byte pages give 10240000 bytes, and any read failure gives -1.
    return resident < 0 ? -1 : resident * ::sysconf(_SC_PAGESIZE);
}

}  // namespace

ServiceMonitor::Figures ServiceMonitor::Collect() const {
    Figures f;
    f.openFds = openDescriptors();
    rlimit files{};
    // An unlimited limit leaves maxFds at -1, so MetricsText leaves process_max_fds out.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        f.maxFds = static_cast<long long>(files.rlim_cur);
    f.residentBytes = residentBytes();
    rusage use{};
    // User and system seconds plus their microseconds: 1 s 500000 us user and 0 s 700000 us system
    // give 1 + 1.2 = 2.2.
    if (::getrusage(RUSAGE_SELF, &use) == 0)
        f.cpuSeconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                       static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    // The reserve is low while the receiver's storage status text is non-empty.
    f.diskReserveLow = !rx_.StorageStatus().empty();
    f.diskFreeBytes = rx_.Output().StorageFree();
    f.engineVersion = rx_.Binding().Version();
    f.modulesRegistered = rx_.Table().Count();
    TSepServer& b = rx_.Binding();
    f.modulesOnline = b.OnlineCount();
    f.engineListening = b.IsRunning();
    TSepServer::Counts t = b.Totals();
    f.logins = t.logins;
    f.refusedLogins = t.refusedLogins;
    f.moduleEvents = t.moduleEvents;
    f.eventsAcknowledged = t.acknowledged;
    f.enginePasses = t.barriers;
    f.enginePassFlushSeconds = t.barrierSeconds;
    SimReceiver& out = rx_.Output();
    f.eventsReceived = out.EventsStored();
    f.eventsDelivered = out.EventsDelivered();
    f.ackFailures = out.AckFailures();
    f.unacked = out.UnackedCount();
    f.portState = out.PortStateValue();
    f.lineUp = rx_.LineUp();
    f.secondsSinceAck = out.SecondsSinceAck();
    std::vector<OneEvent> all;
    // The buffer is walked through a snapshot, so counting does not work on the live buffer.
    out.Buffer().Snapshot(all);
    const LocalTime now = rx_.TheClock().local();
    for (const auto& e : all) {
        if (e.delivered) continue;
        // The post-increment is 0 only for the first undelivered event, so the age comes from the
        // first undelivered event in snapshot order; a negative age reads as 0, and with none
        // pending the age stays 0.
        if (f.eventsPending++ == 0)
            f.oldestPendingSeconds = std::max(0LL, secondsSinceReception(e.text, now));
    }
    f.syncLevel = rx_.Sync().StatusLevel();
    f.tableRecoveries = rx_.TableRecoveries();
    f.tableAlarm = !rx_.TableAlarm().empty();
    // All cluster figures come from one call, so they describe the same moment.
    const ReceiverCore::ClusterFigures cluster = rx_.Cluster();
    f.clusterOn = cluster.enabled;
    f.clusterConnected = cluster.connected;
    f.clusterRevision = cluster.revision;
    f.clusterPending = cluster.pending;
    f.streamConnected = cluster.streamConnected;
    f.streamUnconfirmed = cluster.streamUnconfirmed;
    f.streamUnconfirmablePasses = cluster.streamUnconfirmablePasses;
    f.presenceConnected = cluster.presenceConnected;
    f.receivers = cluster.receivers;
    f.offlinePending = cluster.offlinePending;
    f.offlineRaised = cluster.offlineRaised;
#if KORVEX_HAVE_SINCSERV
    // The peer count is read only when the sync object is a SincServ; for any other kind syncPeers
    // stays 0.
    if (auto* s = dynamic_cast<SincServ*>(&rx_.Sync())) f.syncPeers = s->ConnectionCount();
#endif
    return f;
}

std::string ServiceMonitor::MetricsText(const Figures& f) {
    std::string out;
    char versions[96];
    // The engine version splits by hundreds: 312 gives "3.12" and 305 gives "3.05" through %02d;
    // build_info is a gauge of 1 that carries the versions as labels.
    std::snprintf(versions, sizeof versions, "{version=\"%d.%02d\",engine=\"%d.%02d\"}",
                  ReceiverCore::kMajor, ReceiverCore::kMinor, f.engineVersion / 100,
                  f.engineVersion % 100);
    out +=
        "# HELP korvex_build_info The receiver's and the engine's versions.\n"
        "# TYPE korvex_build_info gauge\nkorvex_build_info" +
        std::string(versions) + " 1\n";
    // Each metric gets its HELP line, TYPE line and one sample; every figure goes through double,
    // so integer counts above 2^53 are rounded in the text.
    auto add = [&](const char* name, const char* type, const char* help, auto figure) {
        const double value = static_cast<double>(figure);
        // The shortest text that reads back as the same value (0.1, not 0.10000000000000001).
        char number[64];
        auto [end, ec] = std::to_chars(number, number + sizeof number, value);
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
               name + " " + std::string(number, ec == std::errc() ? end : number) + "\n";
    };
    add("korvex_modules_registered", "gauge", "Modules in the module table.", f.modulesRegistered);
    add("korvex_modules_online", "gauge", "Modules on line.", f.modulesOnline);
    add("korvex_logins_total", "counter", "Module logins (a module came on line).", f.logins);
    add("korvex_logins_refused_total", "counter", "Module logins refused.", f.refusedLogins);
    add("korvex_events_received_total", "counter",
        "Events stored in the event buffer, the receiver's own included.", f.eventsReceived);
    add("korvex_module_events_total", "counter", "Events sent by modules and stored.",
        f.moduleEvents);
    add("korvex_events_acknowledged_total", "counter",
        "Module events made durable and so acknowledged to their modules.", f.eventsAcknowledged);
    add("korvex_events_delivered_total", "counter", "Events delivered to the monitoring software.",
        f.eventsDelivered);
    add("korvex_events_pending", "gauge", "Events on disk waiting for delivery.", f.eventsPending);
    add("korvex_events_oldest_pending_age_seconds", "gauge",
        "How long the oldest event waiting for delivery has waited since its reception (0: none "
        "waits).",
        f.oldestPendingSeconds);
    add("korvex_monitoring_port_state", "gauge",
        "Monitoring line: 0 closed, 1 ready, 2 opening failed, 3 finished.", f.portState);
    add("korvex_monitoring_line_up", "gauge",
        "1 while the monitoring line is ready and answering (a TCP line: connected); 0 from the "
        "first acknowledgement overdue.",
        f.lineUp ? 1 : 0);
    add("korvex_monitoring_seconds_since_ack", "gauge",
        "Seconds since the monitoring software last acknowledged a frame (or since the start).",
        f.secondsSinceAck);
    add("korvex_ack_failures_total", "counter",
        "Waits for the monitoring software's acknowledgement that ended without one.",
        f.ackFailures);
    add("korvex_frames_unacknowledged", "gauge",
        "Frames written without an acknowledgement, when more than 2.", f.unacked);
    add("korvex_sync_peers", "gauge", "Connections on the sync port.", f.syncPeers);
    add("korvex_sync_status_level", "gauge",
        "Sync status: 0 normal, 1 failure, 2 sync not in use, 4 synchronising.", f.syncLevel);
    add("korvex_engine_listening", "gauge", "1 while the module listener is up.",
        f.engineListening ? 1 : 0);
    add("korvex_engine_pass_flush_seconds_total", "counter",
        "Time the engine's passes spent making their events durable.", f.enginePassFlushSeconds);
    add("korvex_engine_passes_with_events_total", "counter",
        "Engine passes that ended with events to make durable.", f.enginePasses);
    add("korvex_table_recovered_total", "counter",
        "Damaged module table files found at start (a copy kept, what could be read kept).",
        f.tableRecoveries);
    add("korvex_table_alarm", "gauge",
        "1 while the module table's damage waits to be acknowledged by the operator.",
        f.tableAlarm ? 1 : 0);
    // The cluster metrics appear in the exposition only while cluster mode runs.
    if (f.clusterOn) {
        add("korvex_cluster_connected", "gauge",
            "1 while the cluster's module table (NATS bucket) is reachable.",
            f.clusterConnected ? 1 : 0);
        add("korvex_cluster_bucket_revision", "gauge",
            "The newest revision of the cluster's module table this receiver has seen or written.",
            f.clusterRevision);
        add("korvex_cluster_changes_pending", "gauge",
            "Module table changes made here and not yet in the cluster's table.", f.clusterPending);
        add("korvex_cluster_stream_connected", "gauge",
            "1 while the cluster's event stream (NATS) is reachable.", f.streamConnected ? 1 : 0);
        add("korvex_cluster_stream_unconfirmed", "gauge",
            "Events published to the cluster's event stream and not yet acknowledged by it.",
            f.streamUnconfirmed);
        add("korvex_cluster_stream_unconfirmed_passes_total", "counter",
            "Engine passes whose events the stream did not acknowledge in time (their modules "
            "were not acknowledged).",
            f.streamUnconfirmablePasses);
        add("korvex_cluster_presence_connected", "gauge",
            "1 while the cluster's presence bucket (which receiver holds which module) is "
            "reachable.",
            f.presenceConnected ? 1 : 0);
        add("korvex_cluster_receivers_seen", "gauge",
            "Receivers of the cluster whose heartbeat is fresh, this one included.",
            f.receivers.size());
        out +=
            "# HELP korvex_cluster_receiver A receiver of the cluster seen, by name.\n"
            "# TYPE korvex_cluster_receiver gauge\n";
        for (const std::string& name : f.receivers) {
            std::string label;
            // Names are converted from Windows-1252 to UTF-8 and escaped for a label value:
            // backslash and quote get a backslash, a newline becomes a space, so Sala"1 is written
            // as Sala\"1.
            for (char ch : cp1252ToUtf8(name)) {
                if (ch == '\\' || ch == '"') label += '\\';
                label += ch == '\n' ? ' ' : ch;
            }
            out += "korvex_cluster_receiver{name=\"" + label + "\"} 1\n";
        }
        add("korvex_cluster_offline_pending", "gauge",
            "Modules held by receivers that stopped answering whose off-line event is not settled "
            "yet (each waits for its TIMEOUT).",
            f.offlinePending);
        add("korvex_cluster_offline_raised_total", "counter",
            "Off-line events this receiver raised for modules held by receivers that stopped "
            "answering (claimed here, so raised by no other).",
            f.offlineRaised);
    }
    add("korvex_disk_reserve_low", "gauge",
        "1 while the event folder's disk is below its reserve (module events are not "
        "acknowledged).",
        f.diskReserveLow ? 1 : 0);
    add("korvex_disk_free_bytes", "gauge", "Free space of the event folder's disk.",
        f.diskFreeBytes);
    // Process figures the system did not give (-1) are left out rather than shown as -1; CPU time
    // is always written.
    if (f.openFds >= 0) add("process_open_fds", "gauge", "Open file descriptors.", f.openFds);
    if (f.maxFds >= 0) add("process_max_fds", "gauge", "Limit of open file descriptors.", f.maxFds);
    if (f.residentBytes >= 0)
        add("process_resident_memory_bytes", "gauge", "Resident memory.", f.residentBytes);
    add("process_cpu_seconds_total", "counter", "CPU time, user and system.", f.cpuSeconds);
    out +=
        "# HELP korvex_log_lines_total Lines said in the message log, by severity and area.\n"
        "# TYPE korvex_log_lines_total counter\n";
    // One sample for every severity and area, zeros included, so each series exists from the first
    // scrape: four severities times kAreaCount areas.
    for (Severity level : {Severity::Error, Severity::Warning, Severity::Notice, Severity::Info}) {
        for (int a = 0; a < kAreaCount; ++a) {
            const auto area = static_cast<Area>(a);
            out += std::string("korvex_log_lines_total{severity=\"") + severityName(level) +
                   "\",area=\"" + areaName(area) + "\"} " +
                   std::to_string(Log::count(level, area)) + "\n";
        }
    }
    return out;
}

std::string ServiceMonitor::StatusLine(const Figures& f) const {
    // Built in Windows-1252 and converted once at the end; the literal is split after \xF3 because
    // a hex escape would otherwise swallow the "d". Example: "On line: 3/5 módulos; 1 evento
    // pendente; " followed by the receiver status, with the plural for any other count.
    std::string line = "On line: " + std::to_string(f.modulesOnline) + "/" +
                       std::to_string(f.modulesRegistered) +
                       " m\xF3"
                       "dulos; " +
                       std::to_string(f.eventsPending) +
                       (f.eventsPending == 1 ? " evento pendente; " : " eventos pendentes; ") +
                       rx_.ReceiverStatus();
    // The engine's own status is added only while the module listener is down.
    if (!f.engineListening) line += "; " + rx_.EngineStatus();
    if (!metricsProblem_.empty()) line += "; " + metricsProblem_;
    if (!rx_.TableAlarm().empty()) line += "; " + rx_.TableAlarm();
    return cp1252ToUtf8(line);
}

void ServiceMonitor::Tick() {
    // One Collect serves both the exposition and the status line, so they agree.
    Figures f = Collect();
    if (metrics_.Running()) metrics_.Publish(MetricsText(f));
    std::string status = StatusLine(f);
    // Ready once modules can connect; until then the service manager keeps the start pending
    // (and gives up on it after its start time-out).
    if (!notifier_.IsReady()) {
        // Until the listener is up no status is sent at all; the first one goes out with READY.
        if (f.engineListening) notifier_.Ready(status);
    } else {
        // Status sends only when the text differs from the last one sent.
        notifier_.Status(status);
    }
    // Fed on every tick, also while the start is still pending.
    notifier_.Watchdog();
}

void ServiceMonitor::Stopping() {
    // The service manager hears of the stop before the endpoint goes away.
    notifier_.Stopping();
    metrics_.Stop();
}

}  // namespace korvex
