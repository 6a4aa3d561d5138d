/*
 * Turns the tool session into a blocking request and answer client. open() connects, waits for the
 * service's identification message, logs in and waits for the login answer. table() and request()
 * then send one message and wait for the answer code, which is the request code with the Answer
 * bit. next() polls the session, reading in slices of at most 200 ms until a message, the deadline
 * or a loss, and waitFor() repeats next() until the wanted code arrives, passing every other
 * message to the listener. lost_ and keysDiffer_ stay set until the next open(), and wait_ comes
 * from open(), so open() must be called first.
 */
#include "tools/cadastro/CadastroLink.h"

namespace korvex::cadastro {

using namespace sync;
using Clock = std::chrono::steady_clock;

bool CadastroLink::send(const Bytes& message) {
    if (session_.send(message)) return true;
    lost_ = true;
    return false;
}

void CadastroLink::close() {
    // A goodbye goes out only while connected; disconnect runs either way.
    if (session_.isConnected()) send(buildMessage(code::Goodbye));
    session_.disconnect();
}

std::optional<Bytes> CadastroLink::next(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
        switch (session_.take()) {
            case ToolSession::Take::Message:
                // A goodbye (either way) has closed the session.
                if (!session_.isConnected()) lost_ = true;
                return session_.message();
            case ToolSession::Take::KeysDiffer:
                keysDiffer_ = true;
                lost_ = true;
                return std::nullopt;
            case ToolSession::Take::None:
                break;
        }
        if (lost_ || !session_.isConnected()) {
            lost_ = true;
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Slices of at most 200 ms bring the loop back to take() and the deadline check often.
        auto r = session_.read(std::min(left, std::chrono::milliseconds(200)));
        if (r == DcTCPClient::Read::Closed || r == DcTCPClient::Read::Error) lost_ = true;
    }
}

std::optional<Bytes> CadastroLink::waitFor(std::uint8_t c, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || lost_) return std::nullopt;
        auto m = next(left);
        // A plain time-out of next() comes back here, where the deadline or lost_ ends the wait.
        if (!m) continue;
        if (codeOf(*m) == c) return m;
        if (listener_) listener_(*m);
    }
}

CadastroLink::Outcome CadastroLink::open(const std::string& host, int port,
                                         const std::string& password,
                                         std::chrono::milliseconds wait) {
    wait_ = wait;
    lost_ = false;
    keysDiffer_ = false;
    if (!session_.connect(host, port, wait)) return Outcome::Lost;
    // The service opens with its identification request; the answer to it and the login follow.
    // (The session answers it before handing it out.)
    if (!waitFor(code::Identify, wait)) return keysDiffer_ ? Outcome::KeysDiffer : Outcome::Lost;
    session_.login(password);
    auto answer = waitFor(code::Login | code::Answer, wait);
    if (!answer) return Outcome::Lost;
    return resultOf(*answer) == kAccepted ? Outcome::Ok : Outcome::LoginRefused;
}

std::optional<std::vector<TableRecord>> CadastroLink::table() {
    if (!send(buildMessage(code::Table))) return std::nullopt;
    std::vector<TableRecord> all;
    for (;;) {
        auto m = waitFor(code::Table | code::Answer, wait_);
        if (!m) return std::nullopt;
        auto part = tableRecordsOf(*m);
        all.insert(all.end(), part.begin(), part.end());
        // A table answer may come in parts; they are joined until one says no part follows.
        if (!tableAnswerContinues(*m)) return all;
    }
}

std::optional<std::uint8_t> CadastroLink::request(const Bytes& message) {
    if (!send(message)) return std::nullopt;
    auto m = waitFor(static_cast<std::uint8_t>(codeOf(message) | code::Answer), wait_);
    if (!m) return std::nullopt;
    return resultOf(*m);
}

}  // namespace korvex::cadastro
