/*
 * Runs the registration tool's end of one sync connection. read gathers enciphered bytes into
 * raw_, and take deciphers at most one message from them with the read cipher, answers what the
 * link requires and keeps the message for the caller. send seals under the write cipher while
 * holding writeMu_, the same lock disconnect takes, so a send from another thread never
 * interleaves with another write or with closing.
 */
#include "common/sync/ToolSession.h"

#include "common/crypto/Chaves.h"

namespace korvex::sync {

// Both ciphers use the sync key; the write one is used only under writeMu_, and the read one only
// by the reading thread in take.
ToolSession::ToolSession()
    : cipher_(crypto::chaves().sincronismo.data()),
      readCipher_(crypto::chaves().sincronismo.data()) {}

ToolSession::~ToolSession() {
    disconnect();
}

bool ToolSession::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    disconnect();
    // Reset so the new connection's first message is checked again and no bytes of the old stream
    // are deciphered as part of it.
    collector_.reset();
    raw_.clear();
    message_.clear();
    return tcp_.connect(host, port, timeout);
}

void ToolSession::disconnect() {
    std::lock_guard lk(writeMu_);
    tcp_.disconnect();
}

bool ToolSession::send(const Bytes& message) {
    std::lock_guard lk(writeMu_);
    return tcp_.write(seal(cipher_, message));
}

DcTCPClient::Read ToolSession::read(std::chrono::milliseconds wait) {
    return tcp_.read(wait, raw_);
}

ToolSession::Take ToolSession::take() {
    std::size_t used = 0;
    const auto r = collector_.collect(readCipher_, raw_, used);
    // Only whole blocks the collector used are dropped. With 40 bytes held and a first block
    // announcing T = 20, used is 32 and 8 bytes wait for the next read.
    raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(used));
    if (r == Collector::Result::Unreadable) {
        keysDiffer();
        return Take::KeysDiffer;
    }
    // TooLong cannot happen: the collector takes the whole 16-bit length.
    if (r != Collector::Result::Complete) return Take::None;
    // Copied so that message() stays valid after the collector starts the next message.
    message_.assign(collector_.message().begin(), collector_.message().end());
    const std::uint8_t c = codeOf(message_);
    switch (c) {
        case code::Identify:
            send(buildMessage(code::Identify | code::Answer, toolIdentification()));
            break;
        case code::Ping:
        case code::Table:
        case code::ResetPassword:
        case code::Add:
        case code::Delete:
        case code::Change:
            answer(static_cast<std::uint8_t>(c | code::Answer));
            break;
        case code::Goodbye:
            // Answered before closing, since a send after disconnect has no connection to write
            // to.
            answer(code::Goodbye | code::Answer);
            disconnect();
            break;
        case code::Goodbye | code::Answer:
            disconnect();
            break;
        default:
            // Notices that want no answer; answers are the caller's.
            if (c < code::Answer && c != code::Login && c != code::Status &&
                c != code::EventControl)
                answer(code::Unhandled);
            break;
    }
    return Take::Message;
}

void ToolSession::keysDiffer() {
    send(buildMessage(code::Identify | code::Answer, toolIdentification()));
    const auto until = std::chrono::steady_clock::now() + kKeysDifferLinger;
    Bytes ignored;
    // Waits in 10 ms reads, throwing the bytes away, until the receiver closes, the read fails, or
    // the linger ends.
    while (std::chrono::steady_clock::now() < until) {
        ignored.clear();
        const auto r = tcp_.read(std::chrono::milliseconds(10), ignored);
        if (r == DcTCPClient::Read::Closed || r == DcTCPClient::Read::Error) break;
    }
    raw_.clear();
    disconnect();
}

}  // namespace korvex::sync
