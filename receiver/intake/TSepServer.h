#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/util/Clock.h"
#include "engine/loader/EngineLibrary.h"
#include "receiver/intake/LoginRefusals.h"

namespace korvex {

class Configuracao;
class SimReceiver;
class SyncService;
class TControle;

// The engine could not be bound: the receiver shows `text` (with `caption`, when there is one)
// and ends with `exitCode`.
struct EngineBindingError : std::runtime_error {
    EngineBindingError(std::string message, std::string title, int code)
        : std::runtime_error(message),
          text(std::move(message)),
          caption(std::move(title)),
          exitCode(code) {}
    std::string text;
    std::string caption;  // empty: no message at all
    int exitCode;
};

// The receiver's binding of the module link engine: loads libKorvexDll.so, binds its exports,
// checks its version, hands it the settings that concern it and registers the receiver's
// callbacks, through which events, password questions, issued passwords, refused logins and
// on-line states become actions of the receiver. One instance per process (the engine's
// callbacks carry no context).
//
// Events from modules are taken without a flush each; the engine's barrier at the end of each
// of its passes makes them durable with one flush before it acknowledges them. An event that
// cannot be stored raises inside the callback, so the engine does not acknowledge it.
class TSepServer {
  public:
    static constexpr int kMinimumVersion = 750;
    static constexpr const char* kVersionText =
        "Vers\xE3o da DLL inferior a 7.50, atualize seu software.";
    static constexpr const char* kVersionCaption = "Erro de vers\xE3o.";
    static constexpr const char* kSystemErrorCaption = "GetLastError";
    // The engine's error report of a module on line that logged in from another address.
    static constexpr int kErrorReplaced = 4;
    // The engine's error report of a login refused unseen while its address backs off.
    static constexpr int kErrorRefusedUnseen = 5;

    struct Hooks {
        // A line for the message log (any thread).
        std::function<void(const std::string&)> appendLog;
        // The system error box (unloading failed).
        std::function<void(const std::string& text, const std::string& caption)> errorBox;
    };

    // Throws EngineBindingError when the engine cannot be loaded or bound, is too old, or a
    // callback setter fails. `sync` may be null.
    TSepServer(Configuracao& settings, SimReceiver& output, SyncService* sync,
               const std::string& libraryPath, const std::string& tableFile, Hooks hooks,
               Clock& clock = Clock::system());
    ~TSepServer();
    TSepServer(const TSepServer&) = delete;
    TSepServer& operator=(const TSepServer&) = delete;

    // Starts the module listener; true on failure.
    bool Start();
    // Stops the module listener; true.
    bool Stop();
    bool IsRunning() const { return running_.load(); }
    int Version() const { return version_; }
    bool TakeChanged();
    int OnlineCount() const;
    // Execute of the engine; -1 when it is not bound.
    int ExecuteCommand(const std::uint8_t* command, std::int32_t module);
    void SetCommandAnswerHandler(RetornoExecuteFn handler);
    // Returns the engine's answer (0 listening), or -1 when the export is missing.
    int StartFarlink(int port, const std::string& password);
    void StopFarlink();
    void GenerateIpList(const std::string& path);
    // Whether the engine has the group-commit barrier.
    bool HasBarrier() const { return barrierBound_; }
    // Why the last Start failed ("" when it did not).
    std::string StartError() const;

    TControle& Control() { return *control_; }
    // The refused logins not reported one by one, once a minute at most: a message-log line
    // and one event naming their count; a line for identifiers that are not registered. Called
    // by the one-second duty.
    void ReportRefusals();

    // A module on line here logged in at another receiver of the cluster: said as a module
    // that logged in from another address is (message log; the [seguranca] event once per
    // module and minute). Any thread.
    void ReportTakenElsewhere(std::int32_t module, const std::string& receiver);

    // Running totals for the service's metrics.
    struct Counts {
        std::uint64_t logins = 0;         // modules that came on line
        std::uint64_t refusedLogins = 0;  // logins refused (unknown module, wrong password)
        std::uint64_t moduleEvents = 0;   // events the modules sent that were stored
        std::uint64_t acknowledged = 0;   // of those, made durable, so the engine acknowledged them
        std::uint64_t barriers = 0;       // engine passes that ended with stored events
        double barrierSeconds = 0;        // time those passes spent making their events durable
    };
    Counts Totals() const;

  private:
    static void onEvent(const char* text, std::int32_t module);
    static std::int32_t onPasswordLookup(std::int32_t module);
    static std::int32_t onPasswordStore(std::int32_t module, std::int32_t password);
    static void onError(std::int32_t kind, std::int32_t module, const char* text);
    static void onOnlineState(std::int32_t module, std::int32_t state);
    static std::int32_t onConfirm();

    void report(const std::string& account, const std::string& code, bool durableNow);
    // Whether the takeover event of this module is to be sent now (once a minute at most).
    bool takeoverDue(const std::string& key);
    // Hands the engine the settings of [seguranca] that the file sets.
    void applyProtections();

    Configuracao& cfg_;
    SimReceiver& output_;
    Hooks hooks_;
    Clock& clock_;
    EngineLibrary library_;
    EngineApi api_;
    bool barrierBound_ = false;
    int version_ = 0;
    std::atomic<bool> running_{false};
    std::string startError_;
    std::unique_ptr<TControle> control_;

    std::atomic<std::uint64_t> logins_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> moduleEvents_{0};
    std::atomic<std::uint64_t> sinceBarrier_{0};  // the engine's threads, under its lock
    std::atomic<std::uint64_t> acknowledged_{0};
    std::atomic<std::uint64_t> barriers_{0};
    std::atomic<std::uint64_t> barrierNanos_{0};
    LoginRefusals refusals_;
    static constexpr std::chrono::seconds kTakeoverEvery{60};
    static constexpr std::size_t kTakeoversKept = 4096;
    std::mutex takeoverMu_;
    std::unordered_map<std::string, Clock::Monotonic> takeovers_;
};

}  // namespace korvex
