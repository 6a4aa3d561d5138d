#include "engine/FarlinkProtocol.h"

#include <algorithm>
#include <string>

#include "common/crypto/Chaves.h"
#include "common/net/relay/RelayCodec.h"
#include "engine/CommandRecord.h"

namespace korvex::engine {

namespace relay = korvex::relay;

FarlinkProtocol::FarlinkProtocol(ConnectionId id, Controle& controle, const korvex::Clock& clock)
    : CalderProtocol(id),
      controle_(controle),
      clock_(clock),
      cipher_(korvex::crypto::chaves().farlink.data()),
      reader_(korvex::crypto::chaves().farlink.data(), 0),
      lastActivity_(clock.secondOfDay()),
      acceptedAt_(lastActivity_) {
    sendFrame(relay::greetingFrame());
}

void FarlinkProtocol::sendFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return;
    std::size_t len = (static_cast<std::size_t>(frame[0]) << 8) | frame[1];
    out().append(relay::encryptFrame(cipher_, frame.first(std::min(len, frame.size()))));
}

int FarlinkProtocol::elapsed() const {
    int e = clock_.secondOfDay() - lastActivity_;
    if (e < 0) e += 86400;
    return e;
}

int FarlinkProtocol::sinceAccepted() const {
    int e = clock_.secondOfDay() - acceptedAt_;
    if (e < 0) e += 86400;
    return e;
}

korvex::net::PollResult FarlinkProtocol::poll() {
    using korvex::net::PollResult;
    if (closing_) return PollResult::close();
    const int idle = elapsed();
    bool handled = false;
    if (!in().empty() && !refused_) handled = takeFrames();
    if (closing_) return PollResult::close();
    // After a refused login nothing more is read; the listener polls again once the answer
    // has gone.
    if (refused_) return out().empty() ? PollResult::close() : PollResult::keep(1);
    if (!loggedIn_) {
        const int left = kLoginLimit - sinceAccepted();
        if (left <= 0) return PollResult::close();
        return PollResult::keep(std::min(left, std::max(1, idleLimit_ + 1 - elapsed())));
    }
    const bool sent = loggedIn_ && deliverAnswers();
    // A session that neither sent a complete frame nor has anything coming ends after its idle
    // limit, also when it left a partial frame behind.
    if (!handled && !sent && idle > idleLimit_) return PollResult::close();
    // Answers held back while the output was full go on once it has drained (the listener
    // polls a connection whose output has just gone).
    return PollResult::keep(std::max(1, idleLimit_ + 1 - elapsed()));
}

bool FarlinkProtocol::takeFrames() {
    bool handled = false;
    auto& buf = in();
    while (!closing_ && !refused_) {
        const auto next = reader_.next(std::span<std::uint8_t>(buf.data(), buf.size()));
        // A frame that cannot fit in the input bound would stall the stream for good.
        if (next.state == relay::FrameReader::State::Broken) closing_ = true;
        if (next.state != relay::FrameReader::State::Complete) break;
        std::vector<std::uint8_t> frame(buf.data(), buf.data() + next.length);
        buf.consume(next.consumed);
        lastActivity_ = clock_.secondOfDay();
        handled = true;
        handleFrame(frame);
    }
    return handled;
}

void FarlinkProtocol::handleFrame(std::span<const std::uint8_t> frame) {
    if (!loggedIn_) {
        handleLogin(frame);
        return;
    }
    // Too short for a module field: nothing to act on.
    if (frame.size() < 6) return;
    const std::uint32_t moduleField = relay::frameModule(frame);
    if (frame.size() > 7 && frame[7] == relay::kControl) {
        handleControl(frame, moduleField);
    } else {
        handleCommands(frame, moduleField);
    }
}

void FarlinkProtocol::handleLogin(std::span<const std::uint8_t> frame) {
    const relay::Login login = relay::parseLogin(frame);
    // A plain login clears listen-all; the option form only sets it.
    const bool listenAll = !login.plain && (listenAll_ || login.listenAll);
    // Programming software sends short limits that were never honoured; a limit below the
    // default would cut such a client off while it sits idle.
    const int idleLimit =
        login.idleLimit && *login.idleLimit >= kDefaultIdleLimit ? *login.idleLimit : idleLimit_;
    // One password per connection: the first of the frame, answered once. A refusal closes the
    // connection, so guesses cost a connection each.
    const std::string expected = controle_.settings().senhaFarlink();
    // Compared whole: a NUL inside is part of the password. An engine without a relay password
    // lets nobody in.
    loggedIn_ =
        !login.passwords.empty() && !expected.empty() && login.passwords.front() == expected;
    sendFrame(relay::controlFrame(0, loggedIn_ ? relay::kLoginAccepted : relay::kLoginRefused));
    if (!loggedIn_) {
        refused_ = true;
        return;
    }
    listenAll_ = listenAll;
    idleLimit_ = idleLimit;
    controle_.commands().addRelaySession(connectionId(), listenAll_);
}

void FarlinkProtocol::handleControl(std::span<const std::uint8_t> frame,
                                    std::uint32_t moduleField) {
    const int code = frame.size() > 8 ? frame[8] : -1;
    if (code == relay::kEcho) {
        sendFrame(relay::controlFrame(moduleField, relay::kEcho));
    } else if (code == relay::kLink && frame.size() >= 12) {
        const std::uint32_t m = (static_cast<std::uint32_t>(frame[9]) << 16) |
                                (static_cast<std::uint32_t>(frame[10]) << 8) | frame[11];
        const std::int32_t module = m == 0xFFFFFF ? -1 : static_cast<std::int32_t>(m);
        controle_.linkRelay(module, connectionId());
        address(module);
        sendFrame(relay::linkAcknowledgement(moduleField));
    } else {
        sendFrame(relay::controlFrame(moduleField, relay::kRefused));
    }
}

void FarlinkProtocol::handleCommands(std::span<const std::uint8_t> frame,
                                     std::uint32_t moduleField) {
    currentModule_ = static_cast<std::int32_t>(moduleField);
    address(currentModule_);
    std::size_t off = 6;
    while (off < frame.size()) {
        // A record that runs past the frame is refused.
        const auto size = relay::commandRecordSize(frame.subspan(off));
        const int result =
            size ? controle_.queueCommand(currentModule_, connectionId(), frame.subspan(off, *size))
                 : relay::kRefused;
        if (result == 0) {
            off += *size;
            continue;
        }
        sendFrame(relay::controlFrame(moduleField, static_cast<std::uint8_t>(result)));
        break;
    }
}

void FarlinkProtocol::address(std::int32_t module) {
    auto it = std::find(addressed_.begin(), addressed_.end(), module);
    if (it != addressed_.end()) addressed_.erase(it);
    addressed_.insert(addressed_.begin(), module);
    if (addressed_.size() > kMaxAddressedModules) addressed_.pop_back();
}

bool FarlinkProtocol::deliverAnswers() {
    bool sent = false;
    while (out().size() < kOutputHighWater) {
        auto frame = controle_.commands().takeAnswerForRelay(currentModule_, connectionId());
        // Answers of modules this session addressed before still reach it.
        for (std::size_t i = 0; !frame && i < addressed_.size(); ++i) {
            if (addressed_[i] != currentModule_) {
                frame = controle_.commands().takeAnswerForRelay(addressed_[i], connectionId());
            }
        }
        if (!frame) break;
        sendFrame(*frame);
        sent = true;
    }
    return sent;
}

void FarlinkProtocol::endSession() {
    controle_.commands().removeRelaySession(connectionId());
}

}  // namespace korvex::engine
