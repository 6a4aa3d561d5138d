#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/util/Clock.h"
#include "common/util/Log.h"
#include "common/util/ThreadCheck.h"
#include "common/util/WriteWatch.h"
#include "receiver/core/Operator.h"
#include "receiver/table/TableReplica.h"

namespace korvex {

class Configuracao;
class EventStream;
class ModulePresence;
class SimReceiver;
class SyncService;
class TSepServer;
class TabelaKorvex;

// The receiver without its windows. It creates the settings record, the module table handle,
// the sync service, the monitoring output and the engine binding in that order (construction),
// starts them (FirstShow), runs the one-second duties (Tick) and stops them as "Parar
// Servidor" does (Stop). The windows show what it exposes; headless mode runs the same object
// with a plain one-second loop. Everything here runs on the owner's thread except AppendLog.
class ReceiverCore {
  public:
    using SyncFactory = std::function<std::unique_ptr<SyncService>(Configuracao&, Clock&)>;

    struct Options {
        // The engine library; empty: libKorvexDll.so beside the running executable.
        std::string enginePath;
        // Creates the sync service; empty: a receiver without one (empty status line).
        SyncFactory syncFactory;
        Clock* clock = nullptr;  // null: the system clock
        // Each line moved out of the message log by Tick (the window's memo shows them).
        std::function<void(const std::string&)> onLogLine;
        // The same with its severity and area (headless prints them).
        std::function<void(const LogEntry&)> onLogEntry;
    };

    static constexpr int kMajor = 4;
    static constexpr int kMinor = 22;
    static constexpr int kMemoLines = 1000;

    // Runs in the working directory, which is the receiver's folder. Throws EngineBindingError
    // when the engine cannot be bound (the caller shows it and ends with its exit code), and
    // std::system_error when the settings file cannot be written.
    ReceiverCore(Operator& op, Options options);
    ~ReceiverCore();
    ReceiverCore(const ReceiverCore&) = delete;
    ReceiverCore& operator=(const ReceiverCore&) = delete;

    // The first showing: reads the day's acknowledgement-failure count, decides the protected
    // state and the download relay from SEG.CFG, opens the monitoring line, starts the sync
    // service and the module listener. Runs once; later calls do nothing.
    void FirstShow();
    // The one-second duties.
    void Tick();
    // The orderly stop: relay, module listener (stop event), sync service, engine, monitoring
    // line and its thread, each step whatever happened to the one before. Runs once.
    void Stop();
    bool Stopped() const { return stopped_; }

    // Puts a line in the message log. Any thread. Parts without the receiver object at hand say
    // things through Log, which lands here while this receiver exists.
    void AppendLog(const std::string& line, Severity severity = Severity::Info,
                   Area area = Area::Receiver);

    // What the windows show (Windows-1252 texts).
    std::string Caption() const;
    std::string VersionPanel() const;                                // status panel 0
    std::string TotalPanel() const;                                  // "Total: n"
    std::string OnlinePanel() const;                                 // "On line: n"
    const std::string& LastMessage() const { return lastMessage_; }  // status panel 3
    // The backlog: "Pendentes: n", how long the oldest has waited when the buffer says, and
    // the monitoring line's state ("Linha: ativa" or "Linha: inativa").
    std::string BacklogPanel() const;
    // Whether the monitoring line is up: the port open and its status the ready one.
    bool LineUp() const;
    const std::deque<std::string>& Memo() const { return memo_; }
    const std::string& ReceiverStatus() const { return receiverStatus_; }
    const std::string& EngineStatus() const { return engineStatus_; }
    const std::string& SyncStatus() const { return syncStatus_; }
    // Empty, or why module events are not being acknowledged (the event folder's disk is
    // below its reserve).
    const std::string& StorageStatus() const { return storageStatus_; }
    // Empty, or what happened to a damaged module table file and what was kept of it. It stays,
    // across restarts, until the operator acknowledges it (AcknowledgeTableAlarm, or removing
    // the file kTableAlarmFile).
    const std::string& TableAlarm() const { return tableAlarm_; }
    void AcknowledgeTableAlarm();
    // Damaged table files found at this start (0 or 1).
    int TableRecoveries() const { return tableRecoveries_; }
    static constexpr const char* kTableAlarmFile = "Database/modulos_alerta.txt";
    const std::string& FarlinkLabel() const { return farlinkLabel_; }
    const std::string& FarlinkCaption() const { return farlinkCaption_; }
    const std::string& BackupLabel() const { return backupLabel_; }
    bool Protected() const { return protected_; }
    void SetProtected(bool on) { protected_ = on; }
    int UnackedLabel() const { return unackedLabel_; }
    int UnackedTag() const { return unackedTag_; }
    // Reads and clears: the module counts changed (the grid is repainted).
    bool TakeGridChanged() { return std::exchange(gridChanged_, false); }

    // The download relay menu entry: starts it when off, stops it when on.
    void ToggleFarlink();
    // "ATIVAR EMERGÊNCIA": toggles the emergency flag of a backup receiver.
    void ToggleEmergency();

    // The settings the receiver runs with. Read by every worker, so nothing changes them
    // after the start but the run-time flags.
    Configuracao& Settings() { return *settings_; }
    // The settings as the dialog edits and saves them: a record of their own over the same
    // file, read at the first call. A save writes the file and leaves the running settings as
    // they are: what was saved takes effect at the next start, as the dialog says.
    Configuracao& SavedSettings();
    // Writes the saved settings; throws std::system_error as Configuracao::salvar does.
    void SaveSettings();
    // Whether saved settings wait for a restart.
    bool RestartPending() const { return restartPending_; }
    // "Ativar Auto Recuperação": acts on the running receiver at once, never stored.
    void SetAutoRecovery(bool on);
    TabelaKorvex& Table() { return *table_; }
    // The cluster mode's state ([cluster] Enabled), for the metrics. Any thread.
    struct ClusterFigures {
        bool enabled = false;                         // the shared table runs
        bool connected = false;                       // its NATS bucket is reachable now
        std::uint64_t revision = 0;                   // the newest bucket revision seen or written
        std::uint64_t pending = 0;                    // changes made here and not yet in the bucket
        bool streamConnected = false;                 // the event stream is reachable now
        std::uint64_t streamUnconfirmed = 0;          // events published and not yet acknowledged
        std::uint64_t streamUnconfirmablePasses = 0;  // engine passes the stream did not confirm
        bool presenceConnected = false;               // the presence bucket is reachable now
        std::vector<std::string> receivers;           // receivers seen (fresh heartbeats), by name
        std::uint64_t offlinePending = 0;  // modules of receivers gone, their off-line unsettled
        std::uint64_t offlineRaised = 0;   // off-line events raised here for other receivers
    };
    ClusterFigures Cluster() const;
    // The main window's cluster panel: NATS reachable or what is not ("Cluster: NATS ligado",
    // "Cluster: sem NATS (tabela, presenca, fluxo)"), the events the stream has not acknowledged,
    // the table bucket's revision, the receivers seen. Empty alone.
    std::string ClusterPanel() const;
    // Whether every part of the cluster reaches NATS (true alone).
    bool ClusterUp() const;
    SyncService& Sync() { return *sync_; }
    SimReceiver& Output() { return *output_; }
    TSepServer& Binding() { return *binding_; }
    Clock& TheClock() { return clock_; }

    // The day's acknowledgement-failure file: folder of the log path, "ddMmmyy", "maxnack.log".
    std::string MaxNackFile() const;
    // The folder of a periodic backup made now.
    std::string BackupFolder() const;

  private:
    void queueLog(LogEntry entry);
    void reportReceiverEvent(const std::string& code);
    void minuteDuties();
    void refreshCounts();
    void checkStorage();
    void reportTableLoad();
    void startCluster();
    void startStream();
    void startPresence();
    std::string logFolderPath() const;  // the logs' folder, ending with '/' (or empty)
    void startFarlink();

    // The message log first: every part made below may say something while being made.
    std::mutex logMu_;
    std::vector<LogEntry> pendingLog_;  // guarded by logMu_
    LogSinkScope logScope_;

    // The thread that made the core (the windows' event loop, or the headless loop) runs its
    // duties and owns what they touch.
    ThreadOwner main_{"a thread principal"};
    Operator& op_;
    Options opt_;
    Clock& clock_;
    std::unique_ptr<Configuracao> settings_;
    std::unique_ptr<Configuracao> saved_;
    bool restartPending_ = false;
    std::unique_ptr<TabelaKorvex> table_;
    // The module table shared with a cluster's other receivers ([cluster] Enabled); none alone.
    std::unique_ptr<TableReplica> cluster_;
    std::unique_ptr<SyncService> sync_;
    std::unique_ptr<SimReceiver> output_;
    // The cluster's event stream ([cluster] Enabled), fed by the output; none alone.
    std::unique_ptr<EventStream> stream_;
    std::unique_ptr<TSepServer> binding_;
    // Which receiver of the cluster holds which module ([cluster] Enabled); none alone.
    std::unique_ptr<ModulePresence> presence_;

    std::deque<std::string> memo_;
    std::string lastMessage_;

    std::string receiverStatus_;
    std::string engineStatus_;
    std::string syncStatus_;
    std::string storageStatus_;
    bool storageLow_ = false;
    std::string tableAlarm_;
    int tableRecoveries_ = 0;
    std::string farlinkLabel_;
    std::string farlinkCaption_ = "Habilitar download";
    std::string backupLabel_;
    bool protected_ = false;
    bool shown_ = false;
    bool stopped_ = false;
    bool gridChanged_ = false;
    bool syncFailed_ = false;
    bool startLogged_ = false;

    int heartbeatTicks_ = 0;
    int offlineMinutes_ = 0;
    int backupMinutes_ = 0;
    int seconds_ = 0;
    int warningCountdown_ = 0;
    int reopenCountdown_ = 0;
    std::string lineFailure_;  // the open failure last said in the message log
    int unackedLabel_ = 0;
    int unackedTag_ = 0;
    WriteWatch maxNackWatch_{Area::Receiver, "Contador de falhas de ACK (maxnack.log)"};
};

}  // namespace korvex
