#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/util/Clock.h"
#include "receiver/intake/DelayCounter.h"

namespace korvex {

class Configuracao;
class ModulePresence;
class SimReceiver;
class SyncService;
class TabelaKorvex;

// The receiver's side of module supervision: answers the engine's password questions from the
// module table, stores the passwords the engine issues, registers unknown modules when
// auto-recovery is on, keeps each module's STATUS, and turns changes of on-line state into
// events: an off-line event only once the module's TIMEOUT ran out without its return, an
// on-line event only when no such countdown runs.
//
// Events it reports are taken by the monitoring output without a flush of their own; they are
// made durable by the engine's barrier at the end of its pass, by the delay counter after its
// pass, and by the receiver's one-second duty.
class TControle {
  public:
    // `sync` may be null. Seeds the delay counter from the table as the last run left it, then
    // stores every module as off line.
    TControle(Configuracao& settings, SimReceiver& output, SyncService* sync,
              const std::string& tableFile, Clock& clock = Clock::system());
    ~TControle();
    TControle(const TControle&) = delete;
    TControle& operator=(const TControle&) = delete;

    // The stored password of a module as text: "0" for a module that must get a new password,
    // "" for a module that is not registered (the login is refused).
    std::string PasswordOf(std::int32_t module);
    void StorePassword(std::int32_t module, std::int32_t password);
    void SetOnlineState(std::int32_t module, std::int32_t state);
    void ReportState(std::int32_t module, bool online);
    // Reports off line again every module stored off line whose countdown is not running.
    void ResendOffline();

    bool TakeChanged() { return changed_.exchange(false); }
    void SetChanged() { changed_ = true; }
    int OnlineCount() const { return onlineCount_.load(); }

    // The cluster's presence (none: a single receiver). Once SetPresence returns, the one it
    // replaced is not called any more.
    void SetPresence(ModulePresence* presence);

    DelayCounter& Delays() { return *delays_; }
    TabelaKorvex& Table() { return *table_; }

  private:
    // A receiver-generated event with the module's key as account.
    void report(const std::string& account, const std::string& code);
    // The module's countdown ran out (or it went off line with TIMEOUT 0): its off-line event,
    // here unless the cluster's presence takes the decision.
    void offlineDue(std::int32_t module);

    Configuracao& cfg_;
    SimReceiver& output_;
    SyncService* sync_;
    Clock& clock_;
    std::unique_ptr<DelayCounter> delays_;
    std::unique_ptr<TabelaKorvex> table_;
    std::atomic<bool> changed_{false};
    std::atomic<int> onlineCount_{0};
    std::shared_mutex presenceMu_;
    ModulePresence* presence_ = nullptr;  // guarded by presenceMu_
};

}  // namespace korvex
