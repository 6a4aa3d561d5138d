#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/sync/SyncCodec.h"
#include "common/sync/ToolSession.h"
#include "registration/ListaKorvex.h"

namespace korvex::cadastro {

class Configuracao;

// The registration tool's client of a receiver's sync service, on a thread of its own. It keeps
// a connection to the receiver, identifies itself as the registration tool, logs in with the
// stored protection password, loads the receiver's module table into the tool's list, follows
// the changes and status notices the receiver sends, and carries the operator's register,
// change and delete requests.
//
// The list belongs to the user-interface thread: every change to it (and the refresh and
// request-answered hooks) is handed to that thread through `post`, in the order the messages
// arrived, and never waited for, so stopping the client from that thread cannot deadlock.
class SincClient {
  public:
    // States.
    // KeysDiffer: the receiver's first message did not read (its sync key is not the tool's).
    enum : int {
        Synced = 0,
        WrongPassword = 2,
        NoConnection = 3,
        Synchronising = 4,
        KeysDiffer = 5
    };
    // Kinds of the last answer to one of the tool's own requests.
    enum : int { AnswerDelete = 0, AnswerChange = 1, AnswerRegister = 2, AnswerNone = -1 };

    using Task = std::function<void()>;
    struct Hooks {
        // Runs a task on the user-interface thread (later, in order).
        std::function<void(Task)> post;
        // On the user-interface thread: repaint the grid.
        std::function<void()> refresh;
        // On the user-interface thread: the receiver answered one of the tool's requests.
        std::function<void(int answerKind)> requestAnswered;
        // The password to log in with, read at every login (the stored protection password).
        std::function<std::string()> password;
    };

    // Starts the thread at once. `settings` and `lista` must outlive the client; the list is
    // touched only by the posted tasks.
    SincClient(const Configuracao& settings, ListaKorvex& lista, Hooks hooks);
    ~SincClient();
    SincClient(const SincClient&) = delete;
    SincClient& operator=(const SincClient&) = delete;

    int state() const { return state_.load(); }
    int failedAttempts() const { return failedAttempts_.load(); }
    bool tableLoaded() const { return tableLoaded_.load(); }
    // Why the last connection attempt failed or the connection ended (empty while it works).
    std::string lastError() const;

    // 0 sent, 1 refused (not connected and logged in, or the write failed). Identifiers and
    // time-outs travel as 16-bit numbers.
    int Register(std::int32_t id, std::int32_t timeout);
    int Delete(std::int32_t id);
    int Change(std::int32_t oldId, std::int32_t newId, std::int32_t timeout);

    // Clears running, ends the connection and waits for the thread.
    void stop();

  private:
    void run();
    void attempt();
    void handle(std::span<const std::uint8_t> m);
    void keysDiffer(const std::string& target);
    int request(const sync::Bytes& message);
    void post(Task t);
    void setError(std::string e);

    const Configuracao& settings_;
    ListaKorvex& lista_;
    Hooks hooks_;

    // The connection; written to from any thread, read by the client's thread.
    sync::ToolSession session_;

    std::atomic<bool> running_{true};
    std::atomic<int> state_{Synchronising};
    std::atomic<int> failedAttempts_{0};
    std::atomic<bool> reloadDue_{true};
    std::atomic<int> answerKind_{AnswerNone};
    std::atomic<bool> tableLoaded_{false};
    std::atomic<bool> loggedIn_{false};
    mutable std::mutex errorMu_;
    std::string error_;

    // The thread's own, per connection.
    bool disconnectRequested_ = false;
    bool loginSent_ = false;
    bool tableContinues_ = false;  // the last table answer was full: another part follows
    bool keysSaid_ = false;        // the message log was told that the keys differ
    int tick_ = 0;

    std::thread thread_;
};

}  // namespace korvex::cadastro
