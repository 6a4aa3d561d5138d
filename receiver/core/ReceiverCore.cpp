/*
 * Builds the receiver's parts in dependency order (settings, module table, optional cluster, sync
 * service, event output, engine binding, presence) and then drives them from Tick on the thread
 * that constructed the object. Log entries from any thread are queued under logMu_, and Tick moves
 * them into the memo. The texts and labels shown in the windows are fields that Tick and FirstShow
 * refresh. FirstShow starts the line, the sync service and the engine. Stop tears the parts down
 * in a fixed order, and the destructor also runs it.
 */
#include "receiver/core/ReceiverCore.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/util/Files.h"
#include "engine/loader/EngineLibrary.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/SegCfg.h"
#include "receiver/intake/ReceiverEvent.h"
#include "receiver/intake/TControle.h"
#include "receiver/intake/TSepServer.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/TabelaKorvex.h"
#ifdef KORVEX_HAVE_NATS
#include "receiver/cluster/ClusterPresence.h"
#include "receiver/cluster/ClusterStream.h"
#include "receiver/cluster/ClusterTable.h"
#endif

namespace korvex {

namespace {

constexpr const char* kTableFile = "Database/modulos.xml";
// Prefix of the output's status text that marks a failure to open the monitoring line; a reason
// may follow it.
constexpr const char* kOpenFailed = "Erro ao abrir porta serial.";

// Parses an unsigned decimal number. Empty text, any non-digit, or a running value above 65535000
// gives fallback: "1800" gives 1800, while "18a0" or "" gives fallback. Checking inside the loop
// stops the value from growing past the cap before the int cast.
int decimalOr(const std::string& text, int fallback) {
    if (text.empty()) return fallback;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        v = v * 10 + (c - '0');
        if (v > 65535 * 1000L) return fallback;
    }
    return static_cast<int>(v);
}

// A size in the unit that fits it: "512 B", "40 KB", "2.5 MB", "12 GB".
std::string sizeText(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    std::uint64_t scale = 1;
    // The loop stops at TB, so any larger size is shown as a count of TB.
    while (unit + 1 < std::size(kUnits) && bytes >= scale * 1024) {
        scale *= 1024;
        ++unit;
    }
    char text[32];
    const std::uint64_t whole = bytes / scale;
    // A tenth is shown only in units above bytes when the whole part is below 10, and it is
    // truncated. For 2621440 bytes the scale is 1048576, whole is 2 and the tenth is
    // 524288*10/1048576 = 5, giving "2.5 MB". 40960 bytes gives "40 KB".
    if (unit > 0 && whole < 10)
        std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(whole),
                      static_cast<unsigned long long>((bytes % scale) * 10 / scale), kUnits[unit]);
    else
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(whole),
                      kUnits[unit]);
    return text;
}

std::string twoDigits(int v) {
    char b[8];
    // Keeps the last two digits, zero-padded: 7 gives "07" and 2024 gives "24".
    std::snprintf(b, sizeof b, "%02d", v % 100);
    return b;
}

}  // namespace

ReceiverCore::ReceiverCore(Operator& op, Options options)
    : logScope_(this, [this](const LogEntry& e) { queueLog(e); }),
      op_(op),
      opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : Clock::system()) {
    // Binds the thread that Tick and Stop assert they run on.
    main_.bindToCurrent();
    settings_ = std::make_unique<Configuracao>();
    // Said once, at the start: values the reader did not understand and what runs instead.
    for (const std::string& what : settings_->NotUnderstood())
        AppendLog("Configura\xE7\xE3o n\xE3o entendida: " + what, Severity::Warning,
                  Area::Settings);

    // Without a writable Database folder nothing can be stored: say so; module events are then
    // not acknowledged (the modules keep them) until the folder is repaired.
    std::string why;
    struct stat st {};
    // If a non-folder already has the name, that is the reason given; otherwise the reason is the
    // current errno.
    if (!makeFolders("Database")) {
        why = ::stat("Database", &st) == 0 && !S_ISDIR(st.st_mode) ? "n\xE3o \xE9 uma pasta"
                                                                   : std::strerror(errno);
    } else if (::access("Database", W_OK) != 0) {
        why = std::strerror(errno);
    }
    if (!why.empty())
        AppendLog("Pasta Database inacess\xEDvel (" + why +
                      "): os eventos dos m\xF3"
                      "dulos n\xE3o ser\xE3o confirmados.",
                  Severity::Error, Area::Output);
    // The logs' folder (the event log, maxnack.log, cadastro.log); a folder that cannot be made
    // is said by the first write that fails.
    if (settings_->arquivolog.Enabled.load()) makeFolders(folderOf(logFolderPath()));
    // The statics are set up before the first table is made.
    TabelaKorvex::InitStatics();
    table_ = std::make_unique<TabelaKorvex>(kTableFile, clock_, settings_->avancado.path.get());
    // The cluster takes *table_, so it starts after the table and before any part that produces
    // events.
    startCluster();

    // An injected factory may give null. NoSyncService then stands in, so sync_ is set from here
    // until Stop.
    if (opt_.syncFactory) sync_ = opt_.syncFactory(*settings_, clock_);
    if (!sync_) sync_ = std::make_unique<NoSyncService>();
    // SimReceiver takes the sync service, so sync_ must exist first. startStream attaches the
    // stream to output_ and therefore comes after it.
    output_ = std::make_unique<SimReceiver>(*settings_, sync_.get(), clock_);
    startStream();
    // Runs after output_ exists, because a damaged table sends a receiver event through it.
    reportTableLoad();

    TSepServer::Hooks hooks;
    // What the engine binding says: refused logins, takeovers, protections the engine lacks.
    hooks.appendLog = [this](const std::string& l) {
        AppendLog(l, Severity::Warning, Area::Engine);
    };
    hooks.errorBox = [this](const std::string& t, const std::string& c) { op_.MessageBox(t, c); };
    std::string engine =
        opt_.enginePath.empty() ? EngineLibrary::BesideExecutable() : opt_.enginePath;
    binding_ = std::make_unique<TSepServer>(*settings_, *output_, sync_.get(), engine, kTableFile,
                                            std::move(hooks), clock_);
    // Presence comes last: its hooks use binding_->Control() and output_, and it is skipped
    // without a cluster table.
    startPresence();
}

ReceiverCore::~ReceiverCore() {
    Stop();
    // The table is released right after Stop has made its last flush.
    table_.reset();
}

std::string ReceiverCore::Caption() const {
    return "KORVEX - Receiver Vers\xE3o " + std::to_string(kMajor) + "." + std::to_string(kMinor);
}

std::string ReceiverCore::VersionPanel() const {
    int v = binding_ ? binding_->Version() : 0;
    // The engine version is an integer with two decimal places: 312 shows "3.12", 5 shows "0.05",
    // and no binding shows "0.00".
    return "Servidor DLL Vers\xE3o " + std::to_string(v / 100) + "." + twoDigits(v % 100);
}

std::string ReceiverCore::TotalPanel() const {
    return "Total: " + std::to_string(table_ ? table_->Count() : 0);
}

std::string ReceiverCore::OnlinePanel() const {
    return "On line: " + std::to_string(binding_ ? binding_->OnlineCount() : 0);
}

std::string ReceiverCore::logFolderPath() const {
    std::string path = settings_->arquivolog.path.get();
    std::size_t cut = path.find_last_of("/\\");
    // Keeps the folder part of the configured log path, including its last '/' or '\\'; a bare
    // file name gives "".
    return withSlashes(cut == std::string::npos ? "" : path.substr(0, cut + 1));
}

std::string ReceiverCore::MaxNackFile() const {
    // A day stamp in the name gives one count file per day.
    return logFolderPath() + dayStamp(clock_.local()) + "maxnack.log";
}

std::string ReceiverCore::BackupFolder() const {
    LocalTime t = clock_.local();
    // On day 5 at 14:07 in 2024, for example, this appends "05_", the short month name, "_24_" and
    // "1407" directly to avancado.path.
    return withSlashes(settings_->avancado.path.get() + twoDigits(t.day) + "_" +
                       shortMonthName(t.month) + "_" + twoDigits(t.year) + "_" + twoDigits(t.hour) +
                       twoDigits(t.minute));
}

void ReceiverCore::AppendLog(const std::string& line, Severity severity, Area area) {
    // Only entries made through AppendLog are tallied; entries that reach queueLog through
    // logScope_ are not.
    Log::tally(severity, area);
    queueLog(LogEntry{severity, area, line});
}

void ReceiverCore::queueLog(LogEntry entry) {
    // Any thread may queue an entry; Tick drains the queue on the main thread.
    std::lock_guard lk(logMu_);
    pendingLog_.push_back(std::move(entry));
}

void ReceiverCore::startFarlink() {
    // Uses the configured port, or 1800 when the setting is empty or not a valid number.
    int port = decimalOr(settings_->servidor.FarlinkPort.get(), 1800);
    // Reads the file again. A None or Unreadable password has empty text.
    StoredPassword pw = SegCfg().protectionPassword();
    // A result of 1 is reported as the port being in use; any other result logs nothing.
    if (binding_->StartFarlink(port, pw.text) == 1)
        AppendLog("Farlink: porta " + std::to_string(port) + " em uso.", Severity::Error,
                  Area::Engine);
}

void ReceiverCore::FirstShow() {
    // Runs only once, and not at all after Stop.
    if (shown_ || stopped_) return;
    shown_ = true;

    std::string count;
    // The count in today's file restores unackedTag_. At most four leading digits are read:
    // "123\n" gives 123, "12345" gives 1234, and a file with no leading digit gives 0.
    if (readWholeFile(MaxNackFile(), count)) {
        int v = 0;
        for (std::size_t i = 0; i < count.size() && i < 4; ++i) {
            if (count[i] < '0' || count[i] > '9') break;
            v = v * 10 + (count[i] - '0');
        }
        unackedTag_ = v;
    }

    SegCfg seg;
    // isSet counts an Unreadable password as set, so this warning comes only for a missing, empty
    // or unopenable file, or for one that deciphers to the empty password.
    if (!seg.protectionPassword().isSet())
        AppendLog(
            "Sem senha de prote\xE7\xE3o (SEG.CFG): sincronismo, cadastro e Farlink recusam "
            "todo login. Defina-a com \"korvex --set-password --dir PASTA\" ou pelo menu "
            "\"Proteger Servidor\"; o Farlink inicia no pr\xF3ximo in\xED"
            "cio do receptor.",
            Severity::Warning, Area::Settings);
    // canOpen needs a regular file with a write bit that opens read-write. Without one, the
    // receiver counts as unprotected and Farlink is stopped.
    if (!seg.canOpen()) {
        binding_->StopFarlink();
        farlinkCaption_ = "Habilitar Farlink";
        farlinkLabel_ = "Farlink Desabilitado";
        protected_ = false;
    } else {
        protected_ = true;
        StoredPassword pw = seg.protectionPassword();
        // Farlink starts only with a deciphered, non-empty password. An Unreadable one leaves
        // Farlink disabled while protected_ stays true.
        if (pw.state == StoredPassword::State::Present && !pw.text.empty()) {
            farlinkLabel_ = "Farlink Habilitado";
            farlinkCaption_ = "Desabilitar Farlink";
            startFarlink();
        } else {
            farlinkCaption_ = "Habilitar Farlink";
            farlinkLabel_ = "Farlink Desabilitado";
        }
    }

    output_->OpenPort();
    containedSaying(Area::Sync,
                    "In\xED"
                    "cio do servi\xE7o de sincronismo",
                    [&] { sync_->Start(); });
    // A true result from Start is taken as a failure and logged together with StartError.
    if (binding_->Start()) {
        AppendLog("Servidor Parado: porta " + settings_->servidor.Porta.get() + ": " +
                      binding_->StartError(),
                  Severity::Error, Area::Engine);
    }
    engineStatus_ = binding_->IsRunning() ? "Servidor Ativado." : "Servidor Parado.";
}

void ReceiverCore::reportReceiverEvent(const std::string& code) {
    // An empty configured code means no event is sent.
    if (code.empty()) return;
    output_->AddEvent(receiverEventRecord(clock_.local(), settings_->servidor.Cliente.get(), code),
                      0);
}

void ReceiverCore::reportTableLoad() {
    std::string kept;
    // An alarm file left by an earlier start is loaded first, so an unacknowledged alarm is shown
    // again even when this load is clean.
    readWholeFile(kTableAlarmFile, kept);  // an alarm of an earlier start not yet acknowledged
    tableAlarm_ = kept;
    const TabelaKorvex::LoadReport r = TabelaKorvex::LastLoad();
    // An undamaged load only reports the records skipped for missing fields.
    if (!r.Damaged()) {
        if (r.unreadable > 0)
            AppendLog(std::to_string(r.unreadable) + " registro(s) de " + kTableFile +
                          " sem algum campo: ignorado(s); esses m\xF3"
                          "dulos ser\xE3o recusados at\xE9 serem cadastrados de novo.",
                      Severity::Error, Area::Table);
        return;
    }
    using Outcome = TabelaKorvex::LoadReport::Outcome;
    std::string what =
        "Tabela de m\xF3"
        "dulos danificada (" +
        std::string(kTableFile) + ": " + r.reason + "); ";
    what += r.corruptCopy.empty() ? "c\xF3pia do arquivo danificado n\xE3o gravada; "
                                  : "c\xF3pia em " + r.corruptCopy + "; ";
    const std::string n = std::to_string(r.records);
    // The outcome chooses the middle of the message. Every other outcome is worded by its record
    // count, and zero records means the table is empty.
    switch (r.outcome) {
        case Outcome::Salvaged:
            what += n +
                    " m\xF3"
                    "dulo(s) recuperado(s) do arquivo";
            if (r.unreadable > 0)
                what +=
                    ", " + std::to_string(r.unreadable) + " registro(s) ileg\xEDvel(is) perdido(s)";
            break;
        case Outcome::FromBackup:
            what +=
                "nenhum m\xF3"
                "dulo leg\xEDvel no arquivo; " +
                n +
                " m\xF3"
                "dulo(s) restaurado(s) do backup " +
                r.backupCopy;
            break;
        default:
            what += r.records > 0 ? n + " m\xF3"
                                        "dulo(s) importado(s) da tabela antiga"
                                  : "nenhum m\xF3"
                                    "dulo recuperado: tabela vazia, todo m\xF3"
                                    "dulo ser\xE1 recusado";
            break;
    }
    what +=
        ". Confira a tabela e reconhe\xE7"
        "a o aviso (menu \"Reconhecer aviso da tabela\" ou korvex --acknowledge-table).";
    ++tableRecoveries_;
    tableAlarm_ = what;
    // The alarm is kept in a file so that it outlasts a restart. If the write fails, only that
    // failure is logged and the alarm still stands in memory.
    if (!writeFileAtomic(kTableAlarmFile, what))
        AppendLog(std::string("Aviso da tabela n\xE3o gravado em ") + kTableAlarmFile,
                  Severity::Warning, Area::Table);
    AppendLog(what, Severity::Error, Area::Table);
    // The centre learns of it on the monitoring line: the receiver-failure event.
    reportReceiverEvent(settings_->servidor.Codigo_Falha.get());
}

void ReceiverCore::AcknowledgeTableAlarm() {
    if (tableAlarm_.empty()) return;
    // A file that is already gone counts as removed; any other unlink failure keeps the alarm.
    if (::unlink(kTableAlarmFile) != 0 && errno != ENOENT) {
        AppendLog(std::string("Aviso da tabela n\xE3o removido: ") + kTableAlarmFile + ": " +
                      std::strerror(errno),
                  Severity::Error, Area::Table);
        return;
    }
    tableAlarm_.clear();
    AppendLog(
        "Aviso da tabela de m\xF3"
        "dulos reconhecido.",
        Severity::Notice, Area::Table);
}

void ReceiverCore::checkStorage() {
    bool low = output_->StorageLow();
    // Acts only when the state changes, so each transition is logged once.
    if (low == storageLow_) return;
    storageLow_ = low;
    if (low) {
        storageStatus_ =
            "Disco cheio: eventos dos m\xF3"
            "dulos n\xE3o confirmados.";
        const std::uint64_t reserve = output_->StorageReserve();
        const std::string free = sizeText(output_->StorageFree());
        // A reserve of 0 chooses the disk-full wording; otherwise the message names both the free
        // space and the reserve.
        AppendLog((reserve == 0 ? "Disco cheio (" + free + " livres"
                                : "Espa\xE7o em disco abaixo da reserva (" + free +
                                      " livres, reserva de " + sizeText(reserve)) +
                      "): os eventos dos m\xF3"
                      "dulos n\xE3o ser\xE3o confirmados at\xE9 haver espa\xE7o.",
                  Severity::Error, Area::Output);
    } else {
        storageStatus_.clear();
        AppendLog(
            "Espa\xE7o em disco recuperado: os eventos dos m\xF3"
            "dulos voltam a ser confirmados.",
            Severity::Notice, Area::Output);
    }
}

void ReceiverCore::Tick() {
    main_.assertCurrent("ReceiverCore::Tick");
    if (stopped_) return;
    // 0. The event folder's disk and the table's alarm, acknowledged by removing its file (their
    // messages go to the log below in this same pass).
    checkStorage();
    // If another process removes the alarm file, the alarm is cleared here. Only ENOENT counts, so
    // access failing for any other reason keeps the alarm.
    if (!tableAlarm_.empty() && ::access(kTableAlarmFile, F_OK) != 0 && errno == ENOENT) {
        tableAlarm_.clear();
        AppendLog(
            "Aviso da tabela de m\xF3"
            "dulos reconhecido.",
            Severity::Notice, Area::Table);
    }
    // 1. The message log.
    std::vector<LogEntry> pending;
    {
        std::lock_guard lk(logMu_);
        // The lock is held only for the swap. The callbacks below run unlocked and may queue more
        // entries, which wait for the next Tick.
        pending.swap(pendingLog_);
    }
    if (!pending.empty()) {
        std::string joined;
        for (LogEntry& entry : pending) {
            std::size_t start = 0;
            // "a\r\nb", for example, adds the memo lines "a" and "b" and calls onLogLine twice and
            // onLogEntry once.
            for (;;) {  // a text with line breaks is several memo lines
                std::size_t end = entry.text.find("\r\n", start);
                std::string line = entry.text.substr(
                    start, end == std::string::npos ? std::string::npos : end - start);
                while (memo_.size() >= kMemoLines) memo_.pop_front();
                memo_.push_back(line);
                if (opt_.onLogLine) opt_.onLogLine(line);
                if (end == std::string::npos) break;
                start = end + 2;
            }
            if (opt_.onLogEntry) opt_.onLogEntry(entry);
            if (!joined.empty()) joined += "\r\n";
            joined += entry.text;
        }
        // lastMessage_ joins every entry of this pass with "\r\n" and changes only when something
        // was queued.
        lastMessage_ = std::move(joined);
    }

    // Refused logins not reported one by one.
    if (binding_) binding_->ReportRefusals();
    // Receiver events taken on the engine's threads outside its acknowledged passes.
    output_->FlushEvents();

    // 2. The monitoring line.
    std::string status = output_->StatusText();
    if (status.empty()) {
        receiverStatus_ = "Serial pronta e em repouso.";
        reopenCountdown_ = 0;
    } else {
        receiverStatus_ = status;
        // rfind at position 0 tests whether status starts with the prefix.
        if (status.rfind(kOpenFailed, 0) == 0) {  // with the reason, where the line gives one
            // Said once per reason, and once more when the line opens again.
            if (status != lineFailure_) {
                lineFailure_ = status;
                AppendLog(status);
            }
            // The first failing tick sets the countdown to 10, the next ten ticks count down, and
            // the tenth of them calls OpenPort. The tick after that sets 10 again, so a failing
            // line is retried every eleven ticks.
            if (reopenCountdown_ == 0) {
                reopenCountdown_ = 10;
            } else if (--reopenCountdown_ == 0) {
                output_->OpenPort();
            }
        } else {
            reopenCountdown_ = 0;
        }
    }
    // An empty status also ends a recorded failure; the line is logged as open once.
    if (!lineFailure_.empty() && status.rfind(kOpenFailed, 0) != 0) {
        lineFailure_.clear();
        AppendLog("Linha de monitoramento aberta: " + settings_->serial.Porta.get());
    }
    // Without a sync service the rest of the pass is skipped, including the table flush, the
    // heartbeat and the count file.
    if (!sync_) return;

    // 3. Synchronisation.
    syncStatus_ = sync_->StatusLine();
    // Level 1 raises the failure event and level 0 the restoration event, each only on a
    // transition. Any other level changes nothing.
    int level = sync_->StatusLevel();
    if (level == 1 && !syncFailed_) {
        syncFailed_ = true;
        reportReceiverEvent(settings_->sincronismo.Codigo.get());
    } else if (level == 0 && syncFailed_) {
        syncFailed_ = false;
        reportReceiverEvent(settings_->sincronismo.Restauro.get());
    }

    // 4. The engine.
    engineStatus_ = binding_->IsRunning() ? "Servidor Ativado." : "Servidor Parado.";

    // 5. The table, and the minute.
    if (seconds_ == 0 || seconds_ == 30) table_->FlushIfDirty();
    // seconds_ runs from 0 to 59. The table is flushed at 0 and 30, twice in every 60 ticks, and
    // minuteDuties runs on every 60th tick.
    if (++seconds_ > 59) {
        seconds_ = 0;
        minuteDuties();
    }

    // 6. Counts and the on-line warning.
    if (binding_->TakeChanged() || sync_->TakeTableChange()) refreshCounts();

    // 7. Heartbeat.
    if (++heartbeatTicks_ >= settings_->servidor.TempHeartBeat.load()) {
        // A heartbeat is requested every TempHeartBeat ticks; a setting of 1 or less requests one
        // on every tick.
        heartbeatTicks_ = 0;
        output_->RequestHeartbeat();
    }

    // 9. Acknowledgement failures.
    unackedLabel_ = output_->UnackedCount();
    // The count file is written only when the count exceeds the last one written, or read at
    // FirstShow, by more than 5. From 10, a count of 16 writes and 15 does not; a falling count
    // never writes.
    if (settings_->arquivolog.Enabled.load() && unackedLabel_ > unackedTag_ + 5) {
        unackedTag_ = unackedLabel_;
        const std::string file = MaxNackFile();
        bool written = writeFileAtomic(file, std::to_string(unackedLabel_));
        // A missing folder is created and the write tried once more; the outcome and its errno go
        // to maxNackWatch_.
        if (!written && errno == ENOENT && makeFolders(folderOf(file)))
            written = writeFileAtomic(file, std::to_string(unackedLabel_));
        const int error = written ? 0 : errno;
        maxNackWatch_.Result(written, file, error);
    }
}

void ReceiverCore::refreshCounts() {
    // gridChanged_ is set on every change, even when the warning is off.
    gridChanged_ = true;
    if (!settings_->avisos.warning_online.load()) return;
    int online = binding_->OnlineCount();
    // Below the limit the countdown is reset, so dropping under the limit and rising again shows
    // the warning at once. At or above the limit, it shows only when no countdown is running;
    // minuteDuties may show it again after repete_online minutes.
    if (online < settings_->avisos.qtdmax_online.load()) {
        warningCountdown_ = 0;
    } else if (warningCountdown_ == 0) {
        warningCountdown_ = settings_->avisos.repete_online.load();
        op_.ShowOnlineWarning(online);
    }
}

void ReceiverCore::minuteDuties() {
    Configuracao& c = *settings_;
    // 1. The on-line warning again.
    if (warningCountdown_ != 0 && --warningCountdown_ == 0 && c.avisos.warning_online.load()) {
        int online = binding_->OnlineCount();
        if (online >= c.avisos.qtdmax_online.load()) {
            warningCountdown_ = c.avisos.repete_online.load();
            op_.ShowOnlineWarning(online);
        }
    }
    // 2. Off-line events again.
    if (c.avisos.ChkAvisoOff.load()) {
        // Counts minutes and fires when the count divided by 60 reaches AvisoOffLine: a setting of
        // 2 resends every 120 minutes, and 0 resends every minute.
        if (++offlineMinutes_ / 60 >= c.avisos.AvisoOffLine.load()) {
            offlineMinutes_ = 0;
            containedSaying(Area::Intake, "Reenvio dos eventos Off Line",
                            [&] { binding_->Control().ResendOffline(); });
        }
    } else {
        offlineMinutes_ = 0;
    }
    // 3. Periodic backup of the module table.
    if (c.avancado.backup_periodico.load()) {
        // Uses the same arithmetic as the off-line resend, with backup_interval as the number of
        // hours.
        if (++backupMinutes_ / 60 >= c.avancado.backup_interval.load()) {
            backupMinutes_ = 0;
            bool ok = false;
            std::string folder;
            containedSaying(Area::Table,
                            "Backup peri\xF3"
                            "dico",
                            [&] {
                                folder = BackupFolder();
                                // The folder name changes every minute. The message reports
                                // whatever errno the failed step left.
                                ok = makeFolders(folder) && table_->CopyToFolder(folder);
                                if (!ok)
                                    AppendLog(
                                        "Falha no Backup peri\xF3"
                                        "dico da tabela de m\xF3"
                                        "dulos em " +
                                            folder + ": " + std::strerror(errno),
                                        Severity::Error, Area::Table);
                            });
            // A successful backup clears the label.
            backupLabel_ = ok ? ""
                              : "Falha no Backup peri\xF3"
                                "dico.";
        }
    } else {
        backupMinutes_ = 0;
        backupLabel_.clear();
    }
}

void ReceiverCore::ToggleFarlink() {
    // The toggle is keyed on the exact label text set in FirstShow and here.
    if (farlinkLabel_ == "Farlink Desabilitado") {
        farlinkLabel_ = "Farlink Habilitado";
        farlinkCaption_ = "Desabilitar Farlink";
        startFarlink();
    } else {
        farlinkCaption_ = "Habilitar Farlink";
        binding_->StopFarlink();
        farlinkLabel_ = "Farlink Desabilitado";
    }
}

bool ReceiverCore::LineUp() const {
    // The line counts as up only when the port state is Ready and the status text matches exactly.
    return output_->PortStateValue() == SimReceiver::Ready &&
           output_->StatusText() == "Serial pronta e ativada.";
}

std::string ReceiverCore::BacklogPanel() const {
    return "Pendentes: " + std::to_string(output_->Buffer().PendingCount()) +
           (LineUp() ? "  |  Linha: ativa" : "  |  Linha: inativa");
}

Configuracao& ReceiverCore::SavedSettings() {
    // Made once from the running settings' file. Edits go to this copy and not to settings_.
    if (!saved_) saved_ = std::make_unique<Configuracao>(settings_->arquivo());
    return *saved_;
}

void ReceiverCore::SaveSettings() {
    // Saving leaves the running settings unchanged; restartPending_ records that a restart is
    // needed.
    SavedSettings().salvar();
    restartPending_ = true;
    AppendLog(
        "Configura\xE7\xF5"
        "es salvas em " +
            settings_->arquivo() + ": t\xEAm efeito ao reiniciar o programa.",
        Severity::Notice, Area::Settings);
}

void ReceiverCore::SetAutoRecovery(bool on) {
    // Changes the running settings directly rather than the saved copy.
    settings_->autoRecuperacao = on;
}

void ReceiverCore::ToggleEmergency() {
    settings_->emergencia = !settings_->emergencia.load();
}

ReceiverCore::ClusterFigures ReceiverCore::Cluster() const {
    ClusterFigures f;
#ifdef KORVEX_HAVE_NATS
    // All figures keep their defaults, with enabled false, when no cluster table runs or the build
    // lacks NATS.
    if (const auto* c = static_cast<const ClusterTable*>(cluster_.get())) {
        f.enabled = true;
        f.connected = c->Connected();
        f.revision = c->Revision();
        f.pending = c->Pending();
    }
    if (const auto* st = static_cast<const ClusterStream*>(stream_.get())) {
        f.streamConnected = st->Connected();
        f.streamUnconfirmed = st->Unconfirmed();
        f.streamUnconfirmablePasses = st->Unconfirmable();
    }
    if (const auto* p = static_cast<const ClusterPresence*>(presence_.get())) {
        f.presenceConnected = p->Connected();
        f.receivers = p->Receivers();
        f.offlinePending = p->OfflinePending();
        f.offlineRaised = p->RaisedForOthers();
    }
#endif
    return f;
}

std::string ReceiverCore::ClusterPanel() const {
    const ClusterFigures f = Cluster();
    if (!f.enabled) return {};
    std::string down;
    auto part = [&](bool up, const char* name) {
        // Collects the names of the parts that are down. With the table down, presence up and no
        // stream, the panel reads "Cluster: sem NATS (tabela) | rev. N | receptores: -".
        if (!up) down += (down.empty() ? "" : ", ") + std::string(name);
    };
    part(f.connected, "tabela");
    part(f.presenceConnected,
         "presen\xE7"
         "a");
    if (stream_) part(f.streamConnected, "fluxo");
    std::string text = down.empty() ? "Cluster: NATS ligado" : "Cluster: sem NATS (" + down + ")";
    if (stream_) text += " | a confirmar: " + std::to_string(f.streamUnconfirmed);
    text += " | rev. " + std::to_string(f.revision) + " | receptores:";
    if (f.receivers.empty()) text += " -";
    for (std::size_t i = 0; i < f.receivers.size(); ++i) text += (i ? ", " : " ") + f.receivers[i];
    return text;
}

bool ReceiverCore::ClusterUp() const {
    const ClusterFigures f = Cluster();
    // A disabled cluster counts as up; the stream is required only when one exists.
    return !f.enabled || (f.connected && f.presenceConnected && (!stream_ || f.streamConnected));
}

void ReceiverCore::startStream() {
#ifdef KORVEX_HAVE_NATS
    // The stream runs only with the cluster enabled and is handed to output_ as a pointer, while
    // stream_ keeps ownership.
    if (!settings_->cluster.Enabled.load()) return;
    ClusterStream::Options o;
    o.servers = ClusterTable::SplitServers(settings_->cluster.Servidores.get());
    o.name = settings_->cluster.Nome.get();
    o.credentials = settings_->cluster.Credenciais.get();
    o.setup.replicas = settings_->cluster.Replicas.load();
    auto stream = std::make_unique<ClusterStream>(std::move(o));
    stream->Start();
    output_->SetStream(stream.get());
    stream_ = std::move(stream);
#endif
}

void ReceiverCore::startCluster() {
    // The check comes before the NATS condition, so a build without NATS logs its error only when
    // the cluster is enabled.
    if (!settings_->cluster.Enabled.load()) return;
#ifdef KORVEX_HAVE_NATS
    ClusterTable::Options o;
    o.servers = ClusterTable::SplitServers(settings_->cluster.Servidores.get());
    o.name = settings_->cluster.Nome.get();
    o.credentials = settings_->cluster.Credenciais.get();
    o.replicas = settings_->cluster.Replicas.load();
    auto cluster = std::make_unique<ClusterTable>(*table_, std::move(o));
    cluster->Start();
    cluster_ = std::move(cluster);
#else
    AppendLog(
        "Cluster: este programa foi construído sem o cliente NATS; [cluster] Enabled "
        "não tem efeito e a tabela fica só local.",
        Severity::Error, Area::Table);
#endif
}

void ReceiverCore::startPresence() {
#ifdef KORVEX_HAVE_NATS
    if (!cluster_) return;
    ClusterPresence::Options o;
    o.servers = ClusterTable::SplitServers(settings_->cluster.Servidores.get());
    o.name = settings_->cluster.Nome.get();
    o.credentials = settings_->cluster.Credenciais.get();
    o.replicas = settings_->cluster.Replicas.load();
    o.startupGrace =
        std::chrono::minutes(DelayCounter::StartupMinutes(settings_->avancado.DelayOffLine.load()));
    ClusterPresence::Hooks h;
    // Presence reports module state through the engine's control and flushes the output through
    // its hooks.
    h.raiseOffline = [this](std::int32_t m) { binding_->Control().ReportState(m, false); };
    h.raiseOnline = [this](std::int32_t m) { binding_->Control().ReportState(m, true); };
    h.flush = [this] { output_->FlushEvents(); };
    h.takenOver = [this](std::int32_t m, const std::string& receiver) {
        binding_->ReportTakenElsewhere(m, receiver);
    };
    auto presence = std::make_unique<ClusterPresence>(std::move(o), std::move(h));
    presence->Start();
    // The control keeps a pointer to presence; Stop clears it before presence is destroyed.
    binding_->Control().SetPresence(presence.get());
    presence_ = std::move(presence);
#endif
}

void ReceiverCore::Stop() {
    main_.assertCurrent("ReceiverCore::Stop");
    // A second call does nothing, so the destructor may follow an explicit Stop.
    if (stopped_) return;
    stopped_ = true;
    // Each step goes through containedSaying on its own, under the same description.
    auto step = [](auto&& f) {
        containedSaying(Area::Receiver, "Um passo da parada do servidor", [&] { f(); });
    };
    // The cluster first: nothing edits the table after this, and the cluster raises no event.
    step([&] {
        if (binding_) binding_->Control().SetPresence(nullptr);
        presence_.reset();
    });
    step([&] { cluster_.reset(); });
    step([&] {
        if (binding_) binding_->StopFarlink();
    });
    step([&] {
        if (binding_) binding_->Stop();
    });
    step([&] {
        // output_ holds the sync pointer it was given at construction, so it is detached before
        // sync_ is destroyed.
        if (output_) output_->DetachSync();
        sync_.reset();
    });
    // The binding is destroyed after the sync service stops and before the final flush of events.
    step([&] { binding_.reset(); });
    step([&] {
        // This flush follows the engine's teardown, so events the engine took on its threads are
        // written out.
        if (output_) output_->FlushEvents();
    });
    // The event stream after the engine: its barrier waits on it.
    step([&] {
        if (output_) output_->SetStream(nullptr);
        stream_.reset();
    });
    step([&] {
        // The table is flushed after the cluster and the engine are gone, so no later change can
        // follow this flush.
        if (table_) table_->FlushIfDirty();
    });
    step([&] {
        // The port is closed before the output thread stops.
        if (output_) output_->ClosePort();
    });
    step([&] {
        if (output_) output_->StopThread();
    });
}

}  // namespace korvex
