#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/crypto/TRijndael.h"
#include "common/sync/DcTCPClient.h"
#include "common/sync/SyncCodec.h"
#include "common/util/Clock.h"
#include "receiver/output/MonitoringSinks.h"

namespace korvex {

class TabelaKorvex;

// The receiver's client of another receiver's sync service, on a thread of its own that keeps
// one connection and makes a new one whenever it is lost.
//
// Sync mode (a backup receiver): merges the main receiver's module table once (the modules it
// lacks; asked for at every login until it has arrived whole), then applies every table change the
// main receiver forwards; pings every 10 s; its state feeds the backup's status line. Output mode
// (the monitoring output's sersync path): sends one event log line at a time and reports whether
// the other receiver confirmed it within 8000 ms.
//
// The login goes out once per connection, at the first message from the server (or after
// 120 s of silence): every new connection logs in again, whatever became of the last one.
//
// A server whose first message does not read as one of the link enciphers under another sync
// key: the client answers with its identification all the same (so that the server can tell its
// operator), leaves, says so once in the message log, shows it in its state, and tries again
// after a pause.
class SincClient final : public ForwardingLink {
  public:
    enum class Mode { Sync = 0, Output = 1 };
    // Values of state().
    enum State {
        Synchronised = 0,
        Failure = 1,
        PasswordRefused = 2,
        NoConnection = 3,
        Synchronising = 4,
        // The server's first message did not read: its sync key is not ours.
        KeysDiffer = 5
    };

    struct Options {
        std::string address;
        std::string port;  // text; 4000 when it is not a number
        Mode mode = Mode::Sync;
        // The password the client logs in with (read at every login).
        std::function<std::string()> password;
        TabelaKorvex* table = nullptr;  // sync mode
        const Clock* clock = nullptr;   // null: the system clock
    };

    static constexpr int kDefaultPort = 4000;
    static constexpr int kLoginSilence = 120;  // seconds to wait for the server's first message
    static constexpr int kPingEvery = 10;
    static constexpr int kAliveLimit = 30;
    static constexpr int kSilenceLimit = 180;
    static constexpr int kConfirmWaitMs = 8000;
    static constexpr int kConnectTimeoutMs = 3000;
    // Pause after a connection attempt that failed or ended, so a dead server is not hammered.
    static constexpr int kRetryPauseMs = 500;
    // After a server whose first message did not read: how long it is given to close the
    // connection after our identification (so that it can tell its operator too), and the
    // pause before the next attempt.
    static constexpr int kKeysDifferLingerMs = 2000;
    static constexpr int kKeysDifferPauseMs = 5000;

    explicit SincClient(Options options);
    ~SincClient() override;
    SincClient(const SincClient&) = delete;
    SincClient& operator=(const SincClient&) = delete;

    // Output mode: hands one event log line to the thread and waits at most 8000 ms for the
    // other receiver's confirmation. A line offered again after a failure (or the first line
    // of this client) carries the repeat mark.
    bool SendEvent(std::string_view line) override;
    // What keeps the link from working, for the monitoring status: the keys that differ.
    std::string Trouble() const override;

    // The state for the status line: the state when it is not Synchronised; otherwise Failure
    // when the server has not answered lately.
    int StatusState() const;
    int RawState() const { return state_.load(); }
    bool LoggedIn() const { return loggedIn_.load(); }
    // Reads and clears the flag set when this client changed the module table.
    bool TakeTableChange() { return tableChanged_.exchange(false); }
    // Connections made so far (for tests).
    int Connections() const { return connections_.load(); }

  private:
    void run();
    void attempt();
    void handle(std::span<const std::uint8_t> m);
    void merge(std::span<const std::uint8_t> m);
    void applyChange(std::span<const std::uint8_t> m);
    void send(std::span<const std::uint8_t> plain);
    void send(std::uint8_t c) { send(sync::buildMessage(c)); }
    void disconnect();
    void keysDiffer();
    int tick() const;
    void pauseFor(int ms);

    Options opt_;
    const Clock& clock_;
    sync::DcTCPClient tcp_;
    crypto::TRijndael cipher_;
    sync::Collector collector_;
    std::vector<std::uint8_t> raw_;

    std::atomic<bool> running_{true};
    std::atomic<int> state_{Synchronising};
    std::atomic<bool> alive_{true};
    std::atomic<bool> loggedIn_{false};
    std::atomic<bool> tableChanged_{false};
    std::atomic<int> connections_{0};
    int failedAttempts_ = 0;
    bool tableRequestDue_;
    bool loginSent_ = false;
    bool disconnectRequested_ = false;
    bool opened_ = false;    // the server's first message on this connection was read
    bool keysSaid_ = false;  // the message log was told that the keys differ
    Clock::Monotonic lastMessage_{};
    int lastPingTick_ = 0;

    // Hand-over of event log lines (output mode).
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string pendingText_;
    std::uint64_t offered_ = 0;    // lines handed over
    std::uint64_t sent_ = 0;       // the last one the thread sent
    std::uint64_t confirmed_ = 0;  // the last one confirmed
    std::uint64_t lost_ = 0;       // the last one sent on a connection that then ended
    bool repeatNext_ = true;

    std::thread thread_;
};

}  // namespace korvex
