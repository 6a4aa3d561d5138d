/*
 * Keeps the module table and the delay counter in step with what the engine reports about each
 * module, and turns those changes into receiver events. SetOnlineState is the hub: it updates
 * STATUS in the table, starts or clears the module's off-line countdown, and consults the cluster
 * presence. Both an expired countdown and TIMEOUT 0 end in offlineDue, which lets the presence
 * decide before ReportState emits the event. Events go out uncommitted through report and are made
 * durable by later flushes. Where both locks are held, the counter's guard is always taken before
 * presenceMu_.
 */
#include "receiver/intake/TControle.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdio>

#include "common/util/Log.h"
#include "receiver/config/Configuracao.h"
#include "receiver/intake/ModulePresence.h"
#include "receiver/intake/ReceiverEvent.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/output/SimReceiver.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

namespace {

// Accepts only a whole, non-empty hexadecimal string that fits 32 bits. "00AF" gives 175, while
// "0x1" or "12 " fail. Values above 0x7FFFFFFF turn negative through the cast.
bool readHex(const std::string& text, std::int32_t& out) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

}  // namespace

TControle::TControle(Configuracao& settings, SimReceiver& output, SyncService* sync,
                     const std::string& tableFile, Clock& clock)
    : cfg_(settings), output_(output), sync_(sync), clock_(clock) {
    // The handle is open first, so the table stays loaded while the counter attaches and
    // detaches; the counter reads the STATUS values of the last run before they are reset.
    table_ = std::make_unique<TabelaKorvex>(tableFile, clock_);
    // The counter calls this on its own thread when a countdown ends; going through offlineDue
    // lets the presence still take the decision.
    delays_ = std::make_unique<DelayCounter>(
        cfg_.avancado.DelayOffLine.load(), tableFile,
        [this](std::int32_t module) { offlineDue(module); }, clock_);
    // The events the counter's pass reported through ReportState are flushed together once the
    // pass ends.
    delays_->SetAfterPass([this] { output_.FlushEvents(); });
    // Every module starts off line, so the on-line count starts at zero to match.
    table_->ResetAllStatus();
    onlineCount_ = 0;
}

TControle::~TControle() {
    // The counter's thread reports through this object: it ends first.
    delays_.reset();
    table_.reset();
}

std::string TControle::PasswordOf(std::int32_t module) {
    auto failed = [] { Log::failed(Area::Intake, "TControle::PasswordOf"); };
    return containedOr<std::string>(
        "",
        [&]() -> std::string {
            const std::string key = moduleKey(module);
            std::string pw = table_->FieldText(table_->IndexOfId(key), "PASSWORD");
            if (pw != "????") {
                // An empty password, a module below 100 under that application name, and module 0
                // all answer "0".
                if (pw.empty()) return "0";
                if (module < 100 && cfg_.avancado.application_name.get() == "MONTAGEM & LINHA")
                    return "0";
                if (module == 0) return "0";
                return pw;
            }
            if (cfg_.autoRecuperacao.load()) {
                contained(
                    [&] {
                        // The FindById check keeps a second record from being stored for a key
                        // that is already present.
                        if (!table_->FindById(key)) {
                            auto r = std::make_shared<KorvexEqto>();
                            r->ID = key;
                            table_->StoreItem(r, 0);
                        }
                    },
                    failed);
                // changed_ is raised so that TakeChanged tells the caller the table was touched,
                // and "0" lets the login go on to get a password.
                changed_ = true;
                return "0";
            }
            // Without auto-recovery, "" makes the engine refuse the login.
            return "";
        },
        failed);
}

void TControle::StorePassword(std::int32_t module, std::int32_t password) {
    containedSaying(Area::Intake, "TControle::StorePassword", [&] {
        char buf[16];
        // The password is zero-padded to four digits, so 42 becomes "0042"; larger values keep all
        // their digits.
        std::snprintf(buf, sizeof buf, "%04d", password);
        // Module numbers within 16 bits go through ModuleEdits. Any other number is edited here
        // under the table lock, and only when a record already exists.
        if (module >= 0 && module <= 0xFFFF) {
            // Through the one editing rule, so that a shared copy of the table hears of it.
            ModuleEdits(*table_).StorePassword(static_cast<std::uint16_t>(module), buf);
            return;
        }
        auto lk = TabelaKorvex::Lock();
        KorvexEqtoPtr r = table_->FindById(moduleKey(module));
        if (!r) return;
        // The record is changed on a copy and stored back, not edited through the shared pointer.
        auto copy = std::make_shared<KorvexEqto>(*r);
        copy->PASSWORD = buf;
        table_->StoreItem(copy, 1);
    });
}

void TControle::SetOnlineState(std::int32_t module, std::int32_t state) {
    containedSaying(Area::Intake, "TControle::SetOnlineState", [&] {
        const std::string key = moduleKey(module);
        KorvexEqtoPtr r;
        {
            auto lk = TabelaKorvex::Lock();
            KorvexEqtoPtr found = table_->FindById(key);
            if (found) r = std::make_shared<KorvexEqto>(*found);
        }
        // An unknown module changes nothing, but the on-line count is still recomputed.
        if (r) {
            // Only a real change of state reaches sync, the presence and the counter. The new
            // state is stored in either case.
            if (state != r->STATUS) {
                if (sync_) sync_->NoteStatusChange(module, state);
                // Lock order: the delay counter's, then the presence's.
                if (state == 1) {
                    // Coming on line: the on-line event is reported only when no countdown was
                    // running (DelayOf 0) and the presence allows it. Either way the countdown is
                    // cleared, so a return within TIMEOUT yields neither an off-line nor an
                    // on-line event.
                    auto g = delays_->Guard();
                    std::shared_lock p(presenceMu_);
                    const bool report = !presence_ || presence_->OnLineHere(module, r->TIMEOUT);
                    if (delays_->DelayOf(module) == 0 && report) ReportState(module, true);
                    delays_->SetDelay(module, 0);
                } else if (r->STATUS == 1) {
                    {
                        std::shared_lock p(presenceMu_);
                        if (presence_) presence_->OffLineHere(module, r->TIMEOUT);
                    }
                    // Leaving the on-line state starts the TIMEOUT countdown. With TIMEOUT 0 the
                    // off-line decision is taken at once.
                    if (r->TIMEOUT != 0) {
                        auto g = delays_->Guard();
                        delays_->SetDelay(module, r->TIMEOUT);
                    } else {
                        offlineDue(module);
                    }
                }
            }
            r->STATUS = state;
            table_->StoreItem(r, 0);
        }
        // The count is recomputed on every call, including calls that change nothing.
        onlineCount_ = table_->CountOnline();
    });
}

void TControle::ReportState(std::int32_t module, bool online) {
    containedSaying(Area::Intake, "TControle::ReportState", [&] {
        // Module 0 never gets an on-line or off-line event.
        if (module == 0) return;
        // When sincronismo.Tipo is set, nothing is reported unless emergencia is on.
        if (cfg_.sincronismo.Tipo.load() && !cfg_.emergencia.load()) return;
        std::string code =
            online ? cfg_.licenca.Cod_Cliente_Online.get() : cfg_.licenca.Cod_Cliente_Offline.get();
        // An empty configured code turns that event off.
        if (code.empty()) return;
        report(moduleKey(module), code);
    });
}

void TControle::SetPresence(ModulePresence* presence) {
    std::unique_lock lk(presenceMu_);
    presence_ = presence;
}

void TControle::offlineDue(std::int32_t module) {
    {
        std::shared_lock lk(presenceMu_);
        // A false answer leaves the event to the cluster. With no presence set, it is always
        // reported here. The presence lock is released before ReportState runs.
        if (presence_ && !presence_->OfflineDue(module)) return;
    }
    ReportState(module, false);
}

void TControle::report(const std::string& account, const std::string& code) {
    // The event is added uncommitted and waits for a flush: after the counter's pass, at the end
    // of ResendOffline, or from the engine's barrier.
    output_.AddEventUncommitted(receiverEventRecord(clock_.local(), account, code), 0);
}

void TControle::ResendOffline() {
    containedSaying(Area::Intake, "TControle::ResendOffline", [&] {
        int n = table_->Count();
        // Count is read once, so records stored during the loop are not visited. A null item is
        // skipped.
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr r = table_->ItemAt(i);
            if (!r || r->STATUS != 0) continue;
            // The guard is held for each record, so the countdown cannot change between DelayOf
            // and the report. It is taken before presenceMu_, as lock order requires.
            auto g = delays_->Guard();
            std::int32_t module = 0;
            // Records whose ID is not a whole hexadecimal number are skipped.
            if (!readHex(r->ID, module)) continue;
            {
                // Off line here, on line at another receiver of the cluster: not off line.
                std::shared_lock p(presenceMu_);
                if (presence_ && presence_->OnLineElsewhere(module)) continue;
            }
            // While a countdown runs, its own off-line event is still to come, so none is sent
            // here.
            if (delays_->DelayOf(module) == 0) ReportState(module, false);
        }
    });
    // One flush covers every event of the pass.
    output_.FlushEvents();
}

}  // namespace korvex
