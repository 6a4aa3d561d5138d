/*
 * Keeps the tool's module list synchronised with the receiver from a worker thread. run repeats
 * attempt, which connects the ToolSession, reads in one-second ticks, sends the login at the first
 * idle moment and passes each message to handle. handle turns table, add, delete, change and
 * status messages into tasks given to hooks_.post, which apply them to the ListaKorvex and call
 * refresh. Register, Delete and Change send only while synced and logged in. reloadDue_ asks for
 * the whole table at the next accepted login unless the request's answer clears it first.
 */
#include "registration/SincClient.h"

#include <chrono>

#include "common/util/Log.h"
#include "registration/Configuracao.h"

namespace korvex::cadastro {

using namespace sync;
using namespace std::chrono_literals;

namespace {
constexpr int kIdleTicks = 180;      // seconds without a message before the link is dropped
// Starting at -120, the first connection is dropped only after 300 silent ticks: 120 plus 180.
constexpr int kFirstTick = -120;     // a new connection gets 120 s more
constexpr int kFallbackPort = 1753;  // when the port setting is not a number
constexpr auto kConnectTimeout = 30000ms;
constexpr auto kReadTimeout = 1000ms;  // one tick
constexpr auto kPause = 100ms;         // between attempts
// The pause after a receiver whose first message did not read.
constexpr auto kKeysDifferPause = 2000ms;

// Only decimal digits count. An empty text, a non-digit, or a value already above 65535 before
// another digit gives 1753. For example, "4000" gives 4000 and "40a0" gives 1753.
int portOf(const std::string& text) {
    if (text.empty()) return kFallbackPort;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > 65535) return kFallbackPort;
        v = v * 10 + (c - '0');
    }
    return v;
}
}  // namespace

SincClient::SincClient(const Configuracao& settings, ListaKorvex& lista, Hooks hooks)
    : settings_(settings), lista_(lista), hooks_(std::move(hooks)) {
    thread_ = std::thread([this] { run(); });
}

SincClient::~SincClient() {
    stop();
}

void SincClient::stop() {
    // The order is: clear running_, interrupt the session, join the worker, then disconnect once
    // the worker no longer uses session_.
    running_ = false;
    session_.interrupt();
    if (thread_.joinable()) thread_.join();
    session_.disconnect();
}

std::string SincClient::lastError() const {
    // error_ is written by the worker and read through lastError, hence the lock.
    std::lock_guard lk(errorMu_);
    return error_;
}

void SincClient::setError(std::string e) {
    std::lock_guard lk(errorMu_);
    error_ = std::move(e);
}

void SincClient::post(Task t) {
    if (hooks_.post) hooks_.post(std::move(t));
}

int SincClient::request(const Bytes& message) {
    // Returns 1 without sending unless synced and logged in; 0 means sent, not answered.
    if (state_ != Synced || !loggedIn_) return 1;
    if (!session_.send(message)) return 1;
    reloadDue_ = true;
    return 0;
}

int SincClient::Register(std::int32_t id, std::int32_t timeout) {
    // Identifiers and time-outs are cut to 16 bits, so 0x10005 goes out as 5.
    return request(addMessage(static_cast<std::uint16_t>(id), static_cast<std::uint16_t>(timeout)));
}

int SincClient::Delete(std::int32_t id) {
    return request(deleteMessage(static_cast<std::uint16_t>(id)));
}

int SincClient::Change(std::int32_t oldId, std::int32_t newId, std::int32_t timeout) {
    return request(changeMessage(static_cast<std::uint16_t>(oldId),
                                 static_cast<std::uint16_t>(newId),
                                 static_cast<std::uint16_t>(timeout)));
}

void SincClient::run() {
    while (running_) {
        attempt();
        if (!running_) break;
        // After a key mismatch the wait is 2000 ms instead of 100 ms. It is slept in 100 ms steps,
        // so stop is seen within one step.
        const auto pause = state_ == KeysDiffer ? kKeysDifferPause : kPause;
        for (auto slept = 0ms; running_ && slept < pause; slept += kPause)
            std::this_thread::sleep_for(kPause);
        // Capped at 255. attempt resets it to 0 on every pass while connected, and fail reports
        // NoConnection only after more than three in a row.
        if (failedAttempts_ <= 254) ++failedAttempts_;
    }
}

void SincClient::keysDiffer(const std::string& target) {
    state_ = KeysDiffer;
    loggedIn_ = false;
    // Ends the read loop; attempt also returns right after this call.
    disconnectRequested_ = true;
    const std::string why = "A primeira mensagem de " + target +
                            " n\xE3o p\xF4"
                            "de ser lida, a chave de sincronismo de l\xE1 deve ser outra; " +
                            std::string(kSameKeyAdvice) + ".";
    setError(why);
    // keysSaid_ logs the warning once per run of mismatches, and a readable message clears it.
    if (!keysSaid_) {
        keysSaid_ = true;
        Log::warning(Area::Sync, "Cadastro: " + why);
    }
}

void SincClient::attempt() {
    // The settings are read afresh on each attempt, so a changed address or port takes effect at
    // the next connection.
    const std::string host = settings_.sincronismo.Endereco.get();
    const int port = portOf(settings_.sincronismo.Porta.get());
    loggedIn_ = false;
    disconnectRequested_ = false;
    // A login sent on an earlier connection that ended before its answer is not waited for.
    loginSent_ = false;
    tableContinues_ = false;
    tick_ = kFirstTick;

    // Does nothing once stop has cleared running_, so stopping does not show as an error.
    auto fail = [&](std::string why) {
        if (!running_) return;
        setError(std::move(why));
        if (failedAttempts_ > 3) state_ = NoConnection;
        session_.disconnect();
        loggedIn_ = false;
        disconnectRequested_ = true;
    };

    if (!session_.connect(host, port, kConnectTimeout)) {
        fail(session_.lastError());
        return;
    }
    // A successful connect clears the previous error.
    setError({});
    bool waited = false;
    while (running_ && session_.isConnected() && !disconnectRequested_) {
        failedAttempts_ = 0;
        const ToolSession::Take t = session_.take();
        if (t == ToolSession::Take::KeysDiffer) {
            keysDiffer(host + ":" + std::to_string(port));
            return;
        }
        if (t == ToolSession::Take::Message) {
            // Setting tick_ to 0 also ends the first connection's extra 120 ticks.
            tick_ = 0;
            keysSaid_ = false;
            // A readable message shows the keys match, so KeysDiffer gives way to Synchronising.
            if (state_ == KeysDiffer) state_ = Synchronising;
            handle(session_.message());
            continue;
        }
        if (tick_ >= kIdleTicks) {
            // Silence: drop the link and start again.
            session_.disconnect();
            state_ = Synchronising;
            loggedIn_ = false;
            disconnectRequested_ = true;
            setError("Sem mensagens do receptor.");
            return;
        }
        // The login goes at the first idle moment after the first wait for input, so that the
        // service's identification request, which comes first, is answered first.
        if (!loggedIn_ && !loginSent_ && waited) {
            session_.login(hooks_.password ? hooks_.password() : std::string());
            loginSent_ = true;
        }
        waited = true;
        // Data goes round the loop to take; Nothing counts one tick of silence; a closed link or
        // an error fails the attempt.
        switch (session_.read(kReadTimeout)) {
            case DcTCPClient::Read::Data:
                break;
            case DcTCPClient::Read::Nothing:
                ++tick_;
                break;
            case DcTCPClient::Read::Closed:
            case DcTCPClient::Read::Error:
                fail(session_.lastError());
                return;
        }
    }
    session_.disconnect();
}

void SincClient::handle(std::span<const std::uint8_t> m) {
    // What the link asks every peer to answer has been answered by the session.
    const std::uint8_t c = codeOf(m);
    auto refresh = [this] {
        if (hooks_.refresh) hooks_.refresh();
    };
    switch (c) {
        case code::Add: {
            // An ID field that does not begin with a zero byte (or is cut short) changes nothing;
            // the change is answered all the same.
            if (auto id = readIdField(m, 3)) {
                const std::int32_t timeout = readU16(m, 6);
                // List changes are posted rather than applied here, so the list is touched only
                // where hooks_.post runs them.
                post([this, id = std::int32_t{*id}, timeout, refresh] {
                    lista_.AddEntry({id, timeout, false});
                    refresh();
                });
            }
            return;
        }
        case code::Delete: {
            if (auto id = readIdField(m, 3)) {
                post([this, id = std::int32_t{*id}, refresh] {
                    lista_.RemoveId(id);
                    refresh();
                });
            }
            return;
        }
        case code::Change: {
            auto oldId = readIdField(m, 3);
            auto newId = readIdField(m, 6);
            if (oldId && newId) {
                const std::int32_t timeout = readU16(m, 9);
                post([this, o = std::int32_t{*oldId}, n = std::int32_t{*newId}, timeout, refresh] {
                    lista_.ChangeId(o, n, timeout);
                    refresh();
                });
            }
            return;
        }
        case code::Status: {
            auto id = readIdField(m, 3);
            if (id && m.size() > 6) {
                // A nonzero byte 6 means online; SetOnline adds an unknown identifier with
                // time-out 0.
                const bool online = m[6] != 0;
                post([this, id = std::int32_t{*id}, online, refresh] {
                    lista_.SetOnline(id, online);
                    refresh();
                });
            }
            return;
        }
        case code::Goodbye:
        case code::Goodbye | code::Answer:
            // A goodbye in either direction ends the read loop; attempt then disconnects and run
            // reconnects.
            loggedIn_ = false;
            disconnectRequested_ = true;
            return;
        case code::Login | code::Answer:
            // Clearing loginSent_ lets attempt send the login again at its next idle pass,
            // including after a refusal.
            loginSent_ = false;
            if (resultOf(m) != kAccepted) {
                // A refused login leaves the link up but not logged in, so requests return 1.
                state_ = WrongPassword;
                loggedIn_ = false;
                if (failedAttempts_ < 255) ++failedAttempts_;
                setError("Senha recusada pelo receptor.");
                return;
            }
            state_ = Synced;
            loggedIn_ = true;
            // exchange reads and clears the flag in one step, so one pending reload asks for the
            // table once.
            if (reloadDue_.exchange(false)) {
                tableContinues_ = false;
                session_.send(buildMessage(code::Table));
            }
            return;
        case code::Table | code::Answer: {
            // A large table comes in several answers; only the first one empties the list.
            const bool first = !tableContinues_;
            // For a table sent in three answers, the first clears the list and the others only
            // add. tableContinues_ goes false on the third, which sets tableLoaded_.
            tableContinues_ = tableAnswerContinues(m);
            auto records = tableRecordsOf(m);
            // The records are moved into the task, since it may run after handle returns.
            post([this, first, records = std::move(records), refresh] {
                if (first) lista_.ClearAll();
                for (const auto& r : records) lista_.AddEntry({r.id, r.timeout, r.status != 0});
                refresh();
            });
            if (!tableContinues_) tableLoaded_ = true;
            return;
        }
        case code::Add | code::Answer:
        case code::Delete | code::Answer:
        case code::Change | code::Answer: {
            // Maps the answer code to the kind reported through requestAnswered.
            const int kind = c == (code::Add | code::Answer)      ? AnswerRegister
                             : c == (code::Delete | code::Answer) ? AnswerDelete
                                                                  : AnswerChange;
            answerKind_ = kind;
            post([this, kind] {
                // An answered request cancels the table reload that request had scheduled for the
                // next login.
                reloadDue_ = false;
                if (hooks_.requestAnswered) hooks_.requestAnswered(kind);
            });
            return;
        }
        default:
            return;
    }
}

}  // namespace korvex::cadastro
