#include "receiver/output/SimReceiver.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "common/sync/SyncCodec.h"
#include "common/util/Contained.h"
#include "common/util/Cp1252.h"
#include "receiver/config/Configuracao.h"
#include "receiver/output/EventLogLine.h"
#include "receiver/output/TcpLine.h"

namespace korvex {
namespace {

constexpr const char* kReady = "Serial pronta e ativada.";
constexpr const char* kOpenFailed = "Erro ao abrir porta serial.";
constexpr const char* kNoResponse = "Erro: Serial sem resposta.";
constexpr const char* kFinishing = "Finalizando Receiver...";

std::string typeNameOf(const std::type_info& t) {
    int status = 0;
    char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && d) ? d : t.name();
    std::free(d);
    return name;
}

// The type name of the exception being handled, " <sep> " and its message.
std::string describeCurrent(const char* sep) {
    try {
        throw;
    } catch (const std::exception& e) {
        return typeNameOf(typeid(e)) + sep + e.what();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return "Erro (...)";
    }
}

bool twoDigits(std::string_view s, std::size_t pos, int& out) {
    if (pos + 2 > s.size()) return false;
    char a = s[pos], b = s[pos + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    out = (a - '0') * 10 + (b - '0');
    return true;
}

// Minutes since the start of the year, February always 28 days.
long minutesOfYear(int month, int day, int hour, int minute) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    long before = 0;
    for (int m = 1; m < month; ++m) before += days[m - 1];
    return (before + day) * 1440L + hour * 60L + minute;
}

}  // namespace

SimReceiver::SimReceiver(Configuracao& settings, MonitoringSync* sync, Clock& clock)
    : cfg_(settings),
      sync_(sync),
      clock_(clock),
      buffer_("eventos", EventBuffer::kDefaultDurability, EventBuffer::Loading::Index,
              EventBuffer::Deletion::Batched),
      reserve_(buffer_.Folder()),
      port_(std::make_unique<Serial>()),
      frames_(settings, clock,
              FrameDelivery::Hooks{[this] { return running_.load(); },
                                   [this](int ms, bool onCommand) { pause(ms, onCommand); },
                                   {}}) {
    if (sync_) {
        containedSaying(Area::Sync, "Registro no sincronismo", [&] { sync_->SetEventSink(this); });
    }
    alive_ = true;
    thread_ = std::thread([this] { run(); });
}

SimReceiver::~SimReceiver() {
    DetachSync();
    running_ = false;
    wake();
    if (thread_.joinable()) thread_.join();
}

void SimReceiver::DetachSync() {
    MonitoringSync* sync = nullptr;
    {
        std::shared_lock lk(syncMu_);
        sync = sync_;
    }
    if (!sync) return;
    // Outside the lock: withdrawing the sink waits for a forwarded event being taken in, and
    // taking it in passes it on to the sync service under the shared lock.
    containedSaying(Area::Sync,
                    "Sa\xED"
                    "da do sincronismo",
                    [&] { sync->SetEventSink(nullptr); });
    std::unique_lock lk(syncMu_);
    sync_ = nullptr;
}

// ---- event intake -------------------------------------------------------------------------

bool SimReceiver::AddEvent(std::string_view record, std::int32_t source) {
    return take(record, source, false);
}

bool SimReceiver::AddEventRemembered(std::string_view record, std::int32_t source,
                                     const std::function<void(bool taken)>& remember) {
    if (!AddEventUncommitted(record, source)) return false;
    remember(true);
    if (CommitEvents()) return true;
    remember(false);
    return false;
}

bool SimReceiver::HoldsPending(std::string_view record, std::int32_t source) const {
    // A sender's resend follows its restart at once: its first copy is among the newest.
    constexpr std::size_t kNewest = 1024;
    return buffer_.HoldsPending(
        [&](std::string_view line) {
            auto ev = sync::eventFromLogLine(line);
            return ev && ev->record == record && ev->source == source;
        },
        kNewest);
}

bool SimReceiver::AddEventUncommitted(std::string_view record, std::int32_t source) {
    return take(record, source, true);
}

bool SimReceiver::CommitEvents() {
    std::lock_guard lk(commitMu_);
    bool durable = buffer_.Commit();
    // The stream's acknowledgements arrived while the files were flushed; both must hold.
    if (EventStream* stream = stream_.load(); stream && !stream->Confirm()) durable = false;
    // A flush that failed for another caller since the last call dropped events of this
    // caller's senders too: they must not be acknowledged either.
    std::uint64_t failed = buffer_.FailedCommits();
    if (failed != seenFailedCommits_) durable = false;
    seenFailedCommits_ = failed;
    wakeForEvents();
    return durable;
}

void SimReceiver::FlushEvents() {
    buffer_.Commit();
    wakeForEvents();
}

bool SimReceiver::take(std::string_view record, std::int32_t source, bool uncommitted) {
    if (record.substr(0, 5) != "!ZEPT") return false;
    LocalTime now = clock_.local();
    std::string line = buildEventLogLine(record, source, now);

    bool discard = cfg_.avisos.ChkEventosAntigos.load() &&
                   IsOldEvent(record, now, cfg_.avisos.TempEventosAntigos.load());
    if (!discard) {
        if (uncommitted) {
            // Not stored: the sender is not acknowledged and sends the event again, so it is
            // neither logged nor passed on now. The same while the disk is below its reserve.
            if (!reserve_.Allows(cfg_.avancado.ReservaDisco.load())) return false;
            if (!buffer_.AddUncommitted(line)) return false;
        } else {
            buffer_.Add(line);
        }
        ++stored_;
        if (EventStream* stream = stream_.load()) stream->Publish(line);
    }

    if (cfg_.arquivolog.Enabled.load()) appendDailyLog(line);

    {
        std::shared_lock lk(syncMu_);
        if (sync_) {
            containedSaying(Area::Sync, "C\xF3pia do evento aos assinantes",
                            [&] { sync_->FanOutEvent(record, source); });
        }
    }

    if (!uncommitted) wakeForEvents();
    return true;
}

void SimReceiver::wakeForEvents() {
    int expected = None;
    command_.compare_exchange_strong(expected, EventsWaiting);
    if (portState_.load() == Ready) wake();
    changed_ = true;
}

bool SimReceiver::StorageLow() {
    return reserve_.Low(cfg_.avancado.ReservaDisco.load());
}

bool SimReceiver::IsOldEvent(std::string_view record, const LocalTime& now, int hours) {
    int month, day, hour, minute;
    if (!twoDigits(record, 5, month) || !twoDigits(record, 7, day) || !twoDigits(record, 9, hour) ||
        !twoDigits(record, 11, minute)) {
        return false;
    }
    if (month < 1 || month > 12 || now.month < 1 || now.month > 12) return false;
    long event = minutesOfYear(month, day, hour, minute);
    long current = minutesOfYear(now.month, now.day, now.hour, now.minute);
    long limit = static_cast<long>(hours) * 60;
    return current - event > limit || event - current > limit;
}

std::string SimReceiver::DailyLogName(const std::string& path, const LocalTime& day) {
    std::size_t cut = path.find_last_of("/\\");
    std::string folder = cut == std::string::npos ? "" : path.substr(0, cut + 1);
    std::string rest = cut == std::string::npos ? path : path.substr(cut + 1);
    return withSlashes(folder + dayStamp(day) + "_" + rest);
}

void SimReceiver::appendDailyLog(const std::string& line) {
    std::string name = DailyLogName(cfg_.arquivolog.path.get(), clock_.local());
    // The threads of this receiver take turns (a line is one short write); a file that
    // another process keeps locked is skipped like one that cannot be opened, since this runs
    // on the engine's callback thread and must not stall event intake. Either is said once.
    std::lock_guard lk(logMu_);
    int error = 0;
    const bool written = appendToFile(name, line, 0600, false, error);
    dailyLogWatch_.Result(written, name, error);
}

// ---- commands from other threads ----------------------------------------------------------

void SimReceiver::wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
}

bool SimReceiver::Idle() const {
    std::lock_guard lk(mu_);
    return idle_;
}

bool SimReceiver::OpenPort() {
    cfg_.ler(true);
    command_ = Open;
    wake();
    return true;
}

bool SimReceiver::ClosePort() {
    if (portState_.load() != Ready) return false;
    command_ = Close;
    wake();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(5000), [&] { return command_.load() != Close; });
    return true;
}

bool SimReceiver::RequestHeartbeat() {
    if (cfg_.serial.Protocolo.load() == frames::CMPLUS || cfg_.servidor.HeartBeat.load() == 0) {
        return true;
    }
    if (portState_.load() != Ready) return false;
    {
        std::lock_guard lk(mu_);
        if (idle_) command_ = Heartbeat;
    }
    cv_.notify_all();
    return true;
}

void SimReceiver::StopThread() {
    running_ = false;
    wake();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(3000), [&] { return !alive_.load(); });
}

double SimReceiver::SecondsSinceAck() const {
    return frames_.SecondsSinceAck();
}

bool SimReceiver::AckOverdue() const {
    return frames_.AckOverdue();
}

std::string SimReceiver::StatusText() const {
    std::string trouble, openError;
    std::shared_ptr<ForwardingLink> link;
    {
        std::lock_guard lk(statusMu_);
        if (!statusText_.empty()) return statusText_;
        trouble = lineTrouble_;
        openError = openError_;
        link = link_;
    }
    if (trouble.empty() && link) trouble = link->Trouble();
    int state = portState_.load();
    if (state == Ready && !trouble.empty()) return trouble;
    if (frames_.NoResponse() || (state == Ready && AckOverdue())) return kNoResponse;
    switch (state) {
        case Ready:
            return kReady;
        case OpenFailed:
            return openError.empty() ? std::string(kOpenFailed)
                                     : std::string(kOpenFailed) + " (" + openError + ")";
        default:
            return "";
    }
}

void SimReceiver::onLineState(const std::string& trouble, bool connected) {
    {
        std::lock_guard lk(statusMu_);
        lineTrouble_ = trouble;
    }
    changed_ = true;
    if (connected) {
        // A monitoring program has connected: what waits goes out now, not at the next retry.
        int expected = None;
        command_.compare_exchange_strong(expected, EventsWaiting);
        wake();
    }
}

void SimReceiver::setStatus(std::string s) {
    std::lock_guard lk(statusMu_);
    statusText_ = std::move(s);
}

void SimReceiver::setLink(std::shared_ptr<ForwardingLink> link) {
    {
        std::lock_guard lk(statusMu_);
        link_.swap(link);
    }
    // The old link ends here, outside the lock (unless the status holds it a moment longer).
}

// ---- the worker thread --------------------------------------------------------------------

void SimReceiver::pause(int ms, bool onCommand) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms),
                 [&] { return !running_.load() || (onCommand && command_.load() != None); });
}

void SimReceiver::clearCommand(int expected) {
    command_.compare_exchange_strong(expected, None);
    wake();
}

void SimReceiver::run() {
    delivery_.bindToCurrent();
    contained(
        [&] {
            while (running_.load()) {
                contained([&] { pass(); },
                          [&] {
                              setStatus(describeCurrent(" # "));
                              command_ = EventsWaiting;
                              // The same fault would come back at once: not a busy loop.
                              pause(kRetryPauseMs, false);
                          });
            }
            setStatus(kFinishing);
            portState_ = Finished;
        },
        [&] {
            setStatus(describeCurrent(" $ "));
            portState_ = Finished;
        });
    setLink(nullptr);
    if (port_) {
        port_->Close();
        port_.reset();
    }
    delivery_.release();
    {
        std::lock_guard lk(mu_);
        alive_ = false;
    }
    cv_.notify_all();
}

void SimReceiver::pass() {
    if (command_.load() == None) {
        std::unique_lock lk(mu_);
        idle_ = true;
        cv_.wait(lk, [&] { return !running_.load() || command_.load() != None; });
        idle_ = false;
    }
    if (!running_.load()) return;

    carryOut(command_.load());

    if (portState_.load() == Ready && command_.load() == None) deliveryRound();

    clearCommand(Heartbeat);  // a heartbeat asked for during the round is dropped
}

void SimReceiver::carryOut(int cmd) {
    delivery_.assertCurrent("SimReceiver::carryOut");
    switch (cmd) {
        case Open:
            if (cfg_.serial.sersync.load()) {
                setLink(nullptr);
                std::shared_lock lk(syncMu_);
                if (sync_) {
                    setLink(sync_->CreateForwardingLink(cfg_.serial.serialIP.get(),
                                                        cfg_.serial.serialTCPPort.get()));
                }
                portState_ = Ready;
            } else {
                portState_ = openSerial() ? Ready : OpenFailed;
            }
            // The new line holds no answer to an earlier frame, and starts without the old
            // no-response state; otherwise it would hide "Erro ao abrir porta serial.", on
            // which the main window retries the open.
            frames_.Forget();
            clearCommand(Open);
            break;
        case Close:
            port_->Close();
            {
                std::lock_guard lk(statusMu_);
                lineTrouble_.clear();
            }
            portState_ = Closed;
            setLink(nullptr);
            clearCommand(Close);
            break;
        case Heartbeat:
            if (portState_.load() == Ready && !cfg_.serial.sersync.load()) sendHeartbeat();
            clearCommand(Heartbeat);
            break;
        case None:
            break;
        default:
            clearCommand(cmd);
            break;
    }
}

bool SimReceiver::openSerial() {
    delivery_.assertCurrent("SimReceiver::openSerial");
    std::string name = cfg_.serial.Porta.get();
    bool tcp = TcpLine::IsTcpName(name);
    port_->Close();
    {
        std::lock_guard lk(statusMu_);
        lineTrouble_.clear();
        openError_.clear();
    }
    if (tcp != (dynamic_cast<TcpLine*>(port_.get()) != nullptr)) {
        if (tcp) {
            port_ = std::make_unique<TcpLine>([this](const std::string& trouble, bool connected) {
                onLineState(trouble, connected);
            });
        } else {
            port_ = std::make_unique<Serial>();
        }
    }
    bool ok = port_->Open(name, cfg_.serial.Taxa.load(), cfg_.serial.Fluxo.load(),
                          cfg_.serial.Parada.load(), cfg_.serial.Dados.load());
    if (!ok) {
        std::lock_guard lk(statusMu_);
        openError_ = port_->Error();
    }
    return ok;
}

// The device went away under us (a USB adapter unplugged, the far end of a pty closed): close
// it and try once to open it again. When that fails the port is reported as not openable and
// the events wait in the buffer until a later OpenPort succeeds.
bool SimReceiver::recoverLostPort() {
    port_->Close();
    if (openSerial()) return true;
    portState_ = OpenFailed;
    frames_.ClearNoResponse();
    return false;
}

void SimReceiver::sendHeartbeat() {
    if (!frames::buildHeartbeat(FrameSettingsOf(cfg_))) return;
    if (port_->Lost() && !recoverLostPort()) return;
    frames_.Heartbeat(*port_);
}

void SimReceiver::deliveryRound() {
    delivery_.assertCurrent("SimReceiver::deliveryRound");
    for (;;) {
        if (!running_.load()) break;
        std::optional<OneEvent> ev = buffer_.NextPending();
        if (!ev) break;

        if (cfg_.serial.sersync.load()) {
            if (!link_) {
                portState_ = Closed;
                command_ = None;
                break;
            }
            if (link_->SendEvent(ev->text)) {
                frames_.Acknowledged();  // the other receiver confirmed it
                buffer_.MarkDelivered(*ev);
                ++deliveredCount_;
            } else {
                pause(kRetryPauseMs, true);
                if (command_.load() != None) break;
            }
            continue;
        }

        if (port_->Lost() && !recoverLostPort()) break;
        bool delivered = deliverSerial(*ev);
        if (!delivered && command_.load() != None) break;  // let a waiting command through
        if (portState_.load() != Ready) break;
    }
    changed_ = true;
    setStatus("");
}

// One attempt at one event; true when it is done with (delivered).
bool SimReceiver::deliverSerial(const OneEvent& ev) {
    if (!frames_.Deliver(*port_, static_cast<std::uint64_t>(ev.number), ev.text)) return false;
    buffer_.MarkDelivered(ev);
    ++deliveredCount_;
    return true;
}

}  // namespace korvex
