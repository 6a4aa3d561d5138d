#include "tools/cadastro/CadastroLink.h"

#include "common/crypto/Chaves.h"

namespace korvex::cadastro {

using namespace sync;
using Clock = std::chrono::steady_clock;

CadastroLink::CadastroLink() : cipher_(crypto::chaves().sincronismo.data()) {}

bool CadastroLink::send(const Bytes& message) {
    Bytes sealed = seal(cipher_, message);
    if (tcp_.write(sealed)) return true;
    lost_ = true;
    return false;
}

void CadastroLink::close() {
    if (tcp_.isConnected()) send(buildMessage(code::Goodbye));
    tcp_.disconnect();
}

std::optional<Bytes> CadastroLink::collect() {
    std::size_t used = 0;
    auto r = collector_.collect(cipher_, raw_, used);
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(used));
    if (r == Collector::Result::Unreadable && !keysDiffer_) {
        keysDiffer_ = true;
        // Our identification, under our key, lets the receiver tell its operator too; it closes
        // the connection on reading it.
        send(buildMessage(code::Identify | code::Answer, toolIdentification()));
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < until) {
            const auto rr = tcp_.read(std::chrono::milliseconds(10), raw_);
            raw_.clear();
            if (rr == DcTCPClient::Read::Closed || rr == DcTCPClient::Read::Error) break;
        }
        tcp_.disconnect();
        lost_ = true;
    }
    if (r != Collector::Result::Complete) return std::nullopt;
    return Bytes(collector_.message().begin(), collector_.message().end());
}

std::optional<Bytes> CadastroLink::next(std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
        while (auto m = collect()) {
            const std::uint8_t c = codeOf(*m);
            switch (c) {
                case code::Identify:
                    send(buildMessage(code::Identify | code::Answer, toolIdentification()));
                    break;
                case code::Ping:
                    send(buildMessage(code::Ping | code::Answer));
                    break;
                case code::Table:
                    send(buildMessage(code::Table | code::Answer));
                    break;
                case code::ResetPassword:
                case code::Add:
                case code::Delete:
                case code::Change:
                    send(buildMessage(static_cast<std::uint8_t>(c | code::Answer)));
                    break;
                case code::Goodbye:
                    send(buildMessage(code::Goodbye | code::Answer));
                    tcp_.disconnect();
                    lost_ = true;
                    break;
                case code::Goodbye | code::Answer:
                    tcp_.disconnect();
                    lost_ = true;
                    break;
                default:
                    if (c < code::Answer && c != code::Status && c != code::EventControl)
                        send(buildMessage(code::Unhandled));
                    break;
            }
            return m;
        }
        if (lost_ || !tcp_.isConnected()) {
            lost_ = true;
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto r = tcp_.read(std::min(left, std::chrono::milliseconds(200)), raw_);
        if (r == DcTCPClient::Read::Closed || r == DcTCPClient::Read::Error) lost_ = true;
    }
}

std::optional<Bytes> CadastroLink::waitFor(std::uint8_t c, std::chrono::milliseconds wait) {
    const auto end = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || lost_) return std::nullopt;
        auto m = next(left);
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
    collector_.reset();
    raw_.clear();
    if (!tcp_.connect(host, port, wait)) return Outcome::Lost;
    // The service opens with its identification request; the answer to it and the login follow.
    // (next() answers it before handing it out.)
    if (!waitFor(code::Identify, wait)) return keysDiffer_ ? Outcome::KeysDiffer : Outcome::Lost;
    send(loginMessage(password));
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
