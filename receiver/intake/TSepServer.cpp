/*
 * Binds the receiver to the engine's shared library. It loads the library, resolves its exports by
 * name, registers static callbacks and owns the TControle that answers them. The callbacks find
 * this object through the process-wide g_binding, so only one instance can be bound at a time, and
 * each callback returns early while the slot is empty. Engine events reach the monitoring output
 * uncommitted and become durable either one by one or at the engine's barrier (onConfirm).
 * Refusals and takeovers are rate-limited before they become events, and atomic counters updated
 * on the engine threads feed Totals.
 */
#include "receiver/intake/TSepServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/util/Files.h"
#include "receiver/config/Configuracao.h"
#include "receiver/intake/ReceiverEvent.h"
#include "receiver/intake/TControle.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

namespace {

// The callbacks carry no context: the one binding of the process.
std::atomic<TSepServer*> g_binding{nullptr};

// On false, out may already hold a partial value ("12x" leaves 12), so each caller applies its own
// fallback.
bool readDecimal(const std::string& text, int& out) {
    const char* b = text.data();
    const char* e = b + text.size();
    auto [p, ec] = std::from_chars(b, e, out, 10);
    return !text.empty() && ec == std::errc() && p == e;
}

using SetConfirmaEventosFn = decltype(&::setConfirmaEventos);

}  // namespace

TSepServer::TSepServer(Configuracao& settings, SimReceiver& output, SyncService* sync,
                       const std::string& libraryPath, const std::string& tableFile, Hooks hooks,
                       Clock& clock)
    : cfg_(settings), output_(output), hooks_(std::move(hooks)), clock_(clock) {
    // Bind failures are reported with the loader's last error text.
    auto systemError = [&] { return EngineBindingError(library_.Error(), kSystemErrorCaption, 1); };
    if (!library_.Load(libraryPath)) {
        // The loader's reason, then the file and the folder it was looked for in.
        const std::string folder = folderOf(libraryPath);
        throw EngineBindingError(library_.Error() + " (arquivo " + fileNameOf(libraryPath) +
                                     " procurado na pasta " + (folder.empty() ? "." : folder) +
                                     ", a do programa)",
                                 kSystemErrorCaption, 1);
    }
    EngineApi& a = api_;
    // Any one of these exports missing aborts construction.
    if (!library_.Bind("setPort", a.setPort) ||
        !library_.Bind("startKorvexServer", a.startKorvexServer) ||
        !library_.Bind("stopKorvexServer", a.stopKorvexServer) ||
        !library_.Bind("setReceptorEventos", a.setReceptorEventos) ||
        !library_.Bind("setConferidorSenhas", a.setConferidorSenhas) ||
        !library_.Bind("setAjustaSenhas", a.setAjustaSenhas) ||
        !library_.Bind("setEstadoOnline", a.setEstadoOnline) ||
        !library_.Bind("Versao", a.Versao) || !library_.Bind("setMaxSilence", a.setMaxSilence))
        throw systemError();
    // The version is read first because it decides which exports are further required:
    // setMaxConnections above 300, and GerarListaIPs from 740.
    const int version = a.Versao();
    if (version > 300 && !library_.Bind("setMaxConnections", a.setMaxConnections))
        throw systemError();
    // An engine below kMinimumVersion is refused even though its basic exports bound.
    if (version < kMinimumVersion) throw EngineBindingError(kVersionText, kVersionCaption, 1);
    if (!library_.Bind("setTrataErrosEx", a.setTrataErrosEx) ||
        !library_.Bind("setRetornoExecute", a.setRetornoExecute) ||
        !library_.Bind("Execute", a.Execute) ||
        !library_.Bind("startFarlinkServer", a.startFarlinkServer) ||
        !library_.Bind("stopFarlinkServer", a.stopFarlinkServer))
        throw systemError();
    if (version >= 740 && !library_.Bind("GerarListaIPs", a.GerarListaIPs)) throw systemError();

    // The compare-exchange claims the single binding slot. A second instance throws here, before
    // any callback is registered, so the first instance's callbacks stay in place.
    TSepServer* expected = nullptr;
    if (!g_binding.compare_exchange_strong(expected, this))
        throw EngineBindingError("the engine is bound already", "", 1);
    auto fail = [&] {
        // Clearing the slot on failure lets a later instance bind.
        g_binding = nullptr;
        return EngineBindingError("", "", 1);
    };
    if (a.setReceptorEventos(&onEvent) != 0 || a.setConferidorSenhas(&onPasswordLookup) != 0 ||
        a.setAjustaSenhas(&onPasswordStore) != 0 || a.setTrataErrosEx(&onError) != 0 ||
        a.setEstadoOnline(&onOnlineState) != 0)
        throw fail();
    // Engines with the group-commit barrier acknowledge the events of a pass after one flush.
    if (auto set = reinterpret_cast<SetConfirmaEventosFn>(library_.Symbol("setConfirmaEventos"))) {
        if (set(&onConfirm) != 0) throw fail();
        // barrierBound_ decides in onEvent whether each event is committed on its own.
        barrierBound_ = true;
    }
    version_ = version;
    // Nothing calls back before the listener starts: the control list comes last.
    try {
        control_ = std::make_unique<TControle>(cfg_, output_, sync, tableFile, clock_);
    } catch (...) {
        // A failed table load frees the slot again before the exception goes on.
        g_binding = nullptr;
        throw;
    }
    int silence = cfg_.licenca.Tempo_Silencio.load();
    // The setting is multiplied by 60 (5 gives 300). Where that product would overflow int32,
    // INT32_MAX is passed instead.
    a.setMaxSilence(silence > INT32_MAX / 60 ? INT32_MAX : silence * 60);
    // The pointer is set only on engines above version 300.
    if (a.setMaxConnections) a.setMaxConnections(cfg_.servidor.Max_Connections.load());
    applyProtections();
}

void TSepServer::applyProtections() {
    // Engines before these protections lack their exports: the receiver runs without them and
    // says so when the settings ask for them.
    EngineApi& a = api_;
    auto unsupported = [&](const std::string& what) {
        if (hooks_.appendLog)
            hooks_.appendLog("DLL sem suporte a " + what + ": configuracao [seguranca] ignorada.");
    };
    const int perAddress = cfg_.seguranca.MaxPorEndereco.load();
    // A negative setting skips the call altogether. Zero or more is passed on when the export
    // exists; otherwise the message log says it was ignored.
    if (perAddress >= 0) {
        if (library_.Bind("setMaxPorEndereco", a.setMaxPorEndereco))
            a.setMaxPorEndereco(perAddress);
        else
            unsupported("MaxPorEndereco");
    }
    const int pending = cfg_.seguranca.MaxPendentesPorEndereco.load();
    if (pending >= 0) {
        if (library_.Bind("setMaxPendentesPorEndereco", a.setMaxPendentesPorEndereco))
            a.setMaxPendentesPorEndereco(pending);
        else
            unsupported("MaxPendentesPorEndereco");
    }
    if (cfg_.seguranca.RecusarModoAberto.load()) {
        if (library_.Bind("setRecusarModoAberto", a.setRecusarModoAberto))
            a.setRecusarModoAberto(1);
        else
            unsupported("RecusarModoAberto");
    }
}

TSepServer::~TSepServer() {
    // Calls into this object end with the engine: unload it first.
    if (!library_.Unload() && hooks_.errorBox)
        hooks_.errorBox(library_.Error(), kSystemErrorCaption);
    // With the pointers cleared, Stop, ExecuteCommand and the Farlink calls return -1 or do
    // nothing after the unload.
    api_ = EngineApi{};
    // The slot is freed after the unload, and the control list is destroyed last.
    g_binding = nullptr;
    control_.reset();
}

bool TSepServer::Start() {
    int port = 1733;
    // Port 1733 is used when Porta is not a whole decimal number.
    if (!readDecimal(cfg_.servidor.Porta.get(), port)) port = 1733;
    api_.setPort(port);
    // errno is cleared so that a value left by earlier calls is not reported as the reason this
    // start failed.
    errno = 0;
    int r = api_.startKorvexServer();
    if (r == 0) {
        startError_.clear();
        running_ = true;
        std::string code = cfg_.servidor.Codigo_Inicio.get();
        // The start event is committed at once.
        if (!code.empty()) report(cfg_.servidor.Cliente.get(), code, true);
    } else {
        startError_ = errno != 0 ? std::strerror(errno) : "the module port could not be opened";
    }
    // True means the server did not start; StartError then gives the reason.
    return r != 0;
}

std::string TSepServer::StartError() const {
    return startError_;
}

bool TSepServer::Stop() {
    // Without a bound stop export, r is -1 and no stop event is reported. The result is true in
    // every case.
    int r = api_.stopKorvexServer ? api_.stopKorvexServer() : -1;
    running_ = false;
    std::string code = cfg_.servidor.Codigo_Parar.get();
    if (r == 0 && !code.empty()) report(cfg_.servidor.Cliente.get(), code, true);
    return true;
}

bool TSepServer::TakeChanged() {
    return control_->TakeChanged();
}

int TSepServer::OnlineCount() const {
    return control_->OnlineCount();
}

int TSepServer::ExecuteCommand(const std::uint8_t* command, std::int32_t module) {
    // Returns -1 when the engine has no Execute export.
    if (!api_.Execute) return -1;
    return api_.Execute(command, module);
}

void TSepServer::SetCommandAnswerHandler(RetornoExecuteFn handler) {
    if (api_.setRetornoExecute) api_.setRetornoExecute(handler);
}

int TSepServer::StartFarlink(int port, const std::string& password) {
    if (!api_.startFarlinkServer) return -1;
    return api_.startFarlinkServer(port, password.c_str());
}

void TSepServer::StopFarlink() {
    if (api_.stopFarlinkServer) api_.stopFarlinkServer();
}

void TSepServer::GenerateIpList(const std::string& path) {
    if (api_.GerarListaIPs) api_.GerarListaIPs(path.c_str());
}

void TSepServer::report(const std::string& account, const std::string& code, bool durableNow) {
    // durableNow picks a committed add over one that waits for the next flush.
    std::string record = receiverEventRecord(clock_.local(), account, code);
    if (durableNow)
        output_.AddEvent(record, 0);
    else
        output_.AddEventUncommitted(record, 0);
}

// ---- callbacks, on the engine's threads (the barrier outside its lock) ---------------------

void TSepServer::onEvent(const char* text, std::int32_t module) {
    TSepServer* self = g_binding.load();
    // Module 0, a null text, or a line under 30 characters is dropped with a normal return.
    if (!self || module == 0 || !text) return;
    auto record = eventRecordOfLine(text);
    if (!record) return;
    // Raising tells the engine not to acknowledge: the module keeps the event.
    if (!self->output_.AddEventUncommitted(*record, module))
        throw std::runtime_error("event not stored");
    // moduleEvents_ counts every stored event, while acknowledged_ counts only those whose commit
    // succeeded.
    ++self->moduleEvents_;
    // Without the barrier, each event is committed here. With it, sinceBarrier_ counts the events
    // that wait for onConfirm's single flush.
    if (!self->barrierBound_) {
        if (!self->output_.CommitEvents()) throw std::runtime_error("event not flushed");
        ++self->acknowledged_;
    } else {
        ++self->sinceBarrier_;
    }
}

std::int32_t TSepServer::onConfirm() {
    TSepServer* self = g_binding.load();
    // Returns 1, the failure answer, when no object is bound.
    if (!self) return 1;
    // The events handed over before this call are this barrier's; the next pass's may arrive
    // while it flushes.
    std::uint64_t events = self->sinceBarrier_.exchange(0);
    auto start = std::chrono::steady_clock::now();
    bool ok = self->output_.CommitEvents();
    auto took = std::chrono::steady_clock::now() - start;
    // On a failed commit, the count already taken from sinceBarrier_ is not added to
    // acknowledged_, so those events are counted in neither.
    if (ok) self->acknowledged_ += events;
    ++self->barriers_;
    self->barrierNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    return ok ? 0 : 1;
}

TSepServer::Counts TSepServer::Totals() const {
    // Each counter is read on its own, so the totals need not come from one instant.
    Counts c;
    c.logins = logins_.load();
    c.refusedLogins = refused_.load();
    c.moduleEvents = moduleEvents_.load();
    c.acknowledged = acknowledged_.load();
    c.barriers = barriers_.load();
    // Converts the accumulated nanoseconds into seconds.
    c.barrierSeconds = static_cast<double>(barrierNanos_.load()) / 1e9;
    return c;
}

std::int32_t TSepServer::onPasswordLookup(std::int32_t module) {
    TSepServer* self = g_binding.load();
    if (!self) return -1;
    int value = -1;
    // "" (not registered) and any non-numeric text give -1; "0" gives 0.
    if (!readDecimal(self->control_->PasswordOf(module), value)) return -1;
    return value;
}

std::int32_t TSepServer::onPasswordStore(std::int32_t module, std::int32_t password) {
    TSepServer* self = g_binding.load();
    if (self) self->control_->StorePassword(module, password);
    // Returns 0 in every case, even when no object is bound.
    return 0;
}

void TSepServer::onError(std::int32_t kind, std::int32_t module, const char* text) {
    TSepServer* self = g_binding.load();
    if (!self) return;
    // Kind 1 and kErrorRefusedUnseen both count as refusals, but only kind 1 goes on to be
    // reported below.
    if (kind == 1 || kind == kErrorRefusedUnseen) ++self->refused_;
    const std::string key = moduleKey(module);
    const std::string detail = text ? text : "";
    if (kind == kErrorReplaced) {
        // A module on line logged in again from another address: "<old> <new>".
        const auto blank = detail.find(' ');
        if (self->hooks_.appendLog)
            self->hooks_.appendLog("Modulo conectado de outro endereco. ID_ZEPT:" + key +
                                   " IP anterior:" + detail.substr(0, blank) + " IP novo:" +
                                   (blank == std::string::npos ? "" : detail.substr(blank + 1)));
        // The event, when the settings ask for it: once per module and minute, so that two
        // addresses taking a module from each other cannot flood the monitoring line.
        const std::string code = self->cfg_.seguranca.Cod_Outro_Endereco.get();
        // This runs on an engine thread, so the event is added uncommitted and made durable by a
        // later flush.
        if (!code.empty() && self->takeoverDue(key)) self->report(key, code, false);
        return;
    }
    if (kind != 1) return;
    // Bounded whatever their number: a flood of wrong logins must neither flood the monitoring
    // output nor hold up real alarms behind made-up events. Only a registered module's refusals
    // become events: an attacker chooses the identifier.
    const bool registered = self->control_->Table().FindById(key) != nullptr;
    // The monotonic clock keeps the spacing unaffected by changes to wall time.
    if (!self->refusals_.refused(key, detail, registered, self->clock_.monotonic())) return;
    std::string code = self->cfg_.licenca.Cod_Cliente_Perdido.get();
    if (!code.empty()) self->report(key, code, false);
    if (self->hooks_.appendLog)
        self->hooks_.appendLog("Falha ao autenticar. ID_ZEPT:" + key + " IP:" + detail);
}

void TSepServer::ReportTakenElsewhere(std::int32_t module, const std::string& receiver) {
    const std::string key = moduleKey(module);
    if (hooks_.appendLog)
        hooks_.appendLog("Modulo conectado em outro receptor. ID_ZEPT:" + key +
                         " Receptor novo:" + receiver);
    const std::string code = cfg_.seguranca.Cod_Outro_Endereco.get();
    // This shares takeoverDue with the replaced-login case in onError, so a module gets at most
    // one takeover event per kTakeoverEvery from either source. This one is committed at once.
    if (!code.empty() && takeoverDue(key)) report(key, code, true);
}

bool TSepServer::takeoverDue(const std::string& key) {
    const auto now = clock_.monotonic();
    std::lock_guard lk(takeoverMu_);
    if (auto it = takeovers_.find(key); it != takeovers_.end()) {
        // Inside the interval the event is suppressed and the stored time is left alone, so the
        // interval runs from the last event actually reported.
        if (now - it->second < kTakeoverEvery) return false;
        it->second = now;
        return true;
    }
    // Stale entries are pruned only when a new key arrives and the map is full, which keeps the
    // map at or below kTakeoversKept.
    if (takeovers_.size() >= kTakeoversKept)
        std::erase_if(takeovers_, [&](const auto& e) { return now - e.second >= kTakeoverEvery; });
    // Still full: thousands of modules taken within the minute; the message log has each.
    if (takeovers_.size() >= kTakeoversKept) return false;
    takeovers_.emplace(key, now);
    return true;
}

void TSepServer::ReportRefusals() {
    const auto summary = refusals_.takeSummary(clock_.monotonic());
    if (!summary) return;
    // ", ..." is appended when the count exceeds the sample. Example: 7 withheld with ids a to e
    // gives "a, b, c, d, e, ...".
    auto list = [](const std::vector<std::string>& items, int total) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
        if (static_cast<std::size_t>(total) > items.size()) text += ", ...";
        return text;
    };
    if (summary->withheld > 0) {
        if (hooks_.appendLog)
            hooks_.appendLog(
                "Falha ao autenticar: mais " + std::to_string(summary->withheld) +
                " recusas no ultimo minuto. ID_ZEPT:" + list(summary->ids, summary->withheld) +
                " IP:" + list(summary->addresses, summary->withheld));
        // One event that names the count in its zone (999 and more: 999).
        const std::string code = cfg_.licenca.Cod_Cliente_Perdido.get();
        if (!code.empty()) {
            // The account is the receiver's own Cliente, not a module key.
            std::string record =
                receiverEventRecord(clock_.local(), cfg_.servidor.Cliente.get(), code);
            char zone[16];
            std::snprintf(zone, sizeof zone, "%03d", std::min(summary->withheld, 999));
            // The last three characters are replaced by the count: 42 gives "042" and 1500 gives
            // "999". The event is committed at once.
            if (record.size() >= 3) record.replace(record.size() - 3, 3, zone);
            output_.AddEvent(record, 0);
        }
    }
    // Refusals of unregistered identifiers reach only the message log, never an event.
    if (summary->unregistered > 0 && hooks_.appendLog)
        hooks_.appendLog("Modulos nao cadastrados tentaram conectar: " +
                         std::to_string(summary->unregistered) + " recusas no ultimo minuto. " +
                         "ID_ZEPT:" + list(summary->unregisteredIds, summary->unregistered));
}

void TSepServer::onOnlineState(std::int32_t module, std::int32_t state) {
    TSepServer* self = g_binding.load();
    if (!self) return;
    // logins_ counts each on-line report, including repeats of a state already stored.
    if (state == 1) ++self->logins_;
    self->control_->SetOnlineState(module, state);
    // The table is marked changed on every call, whatever SetOnlineState did.
    self->control_->SetChanged();
}

}  // namespace korvex
