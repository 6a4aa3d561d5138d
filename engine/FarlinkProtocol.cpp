#include "FarlinkProtocol.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "Chaves.h"
#include "CommandRecord.h"
#include "RelayCodec.h"

namespace korvex::engine {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// Password bytes as they came: a NUL inside them is part of what is compared, so "pw\0x" is
// not "pw".
std::string passwordBytes(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Commands from relay clients: types below 11 carry a one-byte length, the others two.
std::size_t relayRecordHeader(std::uint8_t type) {
    return type < 11 ? 2 : 3;
}

}  // namespace

std::vector<std::uint8_t> relayFrame(std::uint32_t module, std::span<const std::uint8_t> records) {
    return korvex::relay::buildFrame(module, records);
}

std::vector<std::uint8_t> relayControlFrame(std::uint32_t module, std::uint8_t code) {
    const std::uint8_t rec[3] = {1, kRelayControl, code};
    return relayFrame(module, rec);
}

FarlinkProtocol::FarlinkProtocol(ConnectionId id, Controle& controle, const korvex::Clock& clock)
    : CalderProtocol(id),
      controle_(controle),
      clock_(clock),
      cipher_(korvex::crypto::chaves().farlink.data()),
      lastActivity_(clock.secondOfDay()) {
    const std::uint8_t greeting[5] = {3, kRelayControl, kRelayGreeting,
                                      static_cast<std::uint8_t>(kRelayVersion >> 8),
                                      static_cast<std::uint8_t>(kRelayVersion & 0xFF)};
    sendFrame(relayFrame(0, greeting));
}

void FarlinkProtocol::sendFrame(std::span<const std::uint8_t> frame) {
    if (frame.size() < 2) return;
    std::size_t len = (static_cast<std::size_t>(frame[0]) << 8) | frame[1];
    len = std::min(len, frame.size());
    std::vector<std::uint8_t> block(korvex::crypto::paddedLength(len), 0);
    std::copy(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(len), block.begin());
    cipher_.encryptBlocks(block.data(), block.size());
    out().append(block.data(), block.size());
}

int FarlinkProtocol::elapsed() const {
    int e = clock_.secondOfDay() - lastActivity_;
    if (e < 0) e += 86400;
    return e;
}

korvex::net::PollResult FarlinkProtocol::poll() {
    using korvex::net::PollResult;
    if (closing_) return PollResult::close();
    const int idle = elapsed();
    bool handled = false;
    if (!in().empty()) handled = takeFrames();
    if (closing_) return PollResult::close();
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
    while (!closing_ && buf.size() >= progress_ + 16) {
        std::uint8_t* block = buf.data() + progress_;
        cipher_.decryptBlock(block);
        if (progress_ == 0) {
            frameLength_ = (static_cast<std::size_t>(block[0]) << 8) | block[1];
            // A frame that cannot fit in the input bound would stall the stream for good.
            if (frameLength_ > kMaxFrame) {
                closing_ = true;
                break;
            }
        }
        progress_ += 16;
        if (progress_ >= frameLength_) {
            std::vector<std::uint8_t> frame(buf.data(), buf.data() + frameLength_);
            buf.consume(progress_);
            progress_ = 0;
            frameLength_ = 0;
            lastActivity_ = clock_.secondOfDay();
            handled = true;
            handleFrame(frame);
        }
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
    const std::uint32_t moduleField = be32(frame.data() + 2);
    if (frame.size() > 7 && frame[7] == kRelayControl) {
        handleControl(frame, moduleField);
    } else {
        handleCommands(frame, moduleField);
    }
}

void FarlinkProtocol::handleLogin(std::span<const std::uint8_t> frame) {
    std::vector<std::string> passwords;
    bool listenAll = listenAll_;
    int idleLimit = idleLimit_;
    if (frame.size() > 2 && frame[2] > 3) {
        // The plain form may close its text with one NUL byte.
        std::size_t n = frame.size() - 2;
        if (frame.back() == 0) --n;
        passwords.push_back(passwordBytes(frame.data() + 2, n));
        listenAll = false;
    } else {
        std::size_t off = 2;
        while (off + 2 <= frame.size()) {
            const std::uint8_t tag = frame[off];
            const std::size_t len = frame[off + 1];
            const std::uint8_t* data = frame.data() + off + 2;
            if (tag < 1 || tag > 3) {
                off += 2;  // unknown option: its tag and length byte only
                continue;
            }
            if (off + 2 + len > frame.size()) break;  // option cut off by the frame's end
            if (tag == 1) {
                passwords.push_back(passwordBytes(data, len));
            } else if (tag == 2) {
                if (len >= 1 && data[0] == 1) listenAll = true;
            } else if (len >= 2) {
                // Programming software sends short limits that were never honoured; a limit
                // below the default would cut such a client off while it sits idle.
                const int seconds = (data[0] << 8) | data[1];
                if (seconds >= kDefaultIdleLimit) idleLimit = seconds;
            }
            off += 2 + len;
        }
    }
    const std::string expected = controle_.senhaFarlink();
    if (passwords.empty()) {
        sendFrame(relayControlFrame(0, kRelayLoginRefused));
        return;
    }
    for (const auto& p : passwords) {
        // An engine without a relay password lets nobody in.
        const bool ok = !expected.empty() && p == expected;
        loggedIn_ = ok;
        sendFrame(relayControlFrame(0, ok ? kRelayLoginAccepted : kRelayLoginRefused));
    }
    if (loggedIn_) {
        listenAll_ = listenAll;
        idleLimit_ = idleLimit;
        controle_.addRelaySession(connectionId(), listenAll_);
    }
}

void FarlinkProtocol::handleControl(std::span<const std::uint8_t> frame,
                                    std::uint32_t moduleField) {
    const int code = frame.size() > 8 ? frame[8] : -1;
    if (code == kRelayEcho) {
        sendFrame(relayControlFrame(moduleField, kRelayEcho));
    } else if (code == kRelayLink && frame.size() >= 12) {
        const std::uint32_t m = (static_cast<std::uint32_t>(frame[9]) << 16) |
                                (static_cast<std::uint32_t>(frame[10]) << 8) | frame[11];
        const std::int32_t module = m == 0xFFFFFF ? -1 : static_cast<std::int32_t>(m);
        controle_.linkRelay(module, connectionId());
        address(module);
        const std::uint8_t ack[4] = {1, kRelayControl, kRelayLink, 0};
        sendFrame(relayFrame(moduleField, ack));
    } else {
        sendFrame(relayControlFrame(moduleField, kRelayRefused));
    }
}

void FarlinkProtocol::handleCommands(std::span<const std::uint8_t> frame,
                                     std::uint32_t moduleField) {
    currentModule_ = static_cast<std::int32_t>(moduleField);
    address(currentModule_);
    std::size_t off = 6;
    while (off < frame.size()) {
        int result = kRelayRefused;  // a record that runs past the frame is refused
        if (off + 2 <= frame.size()) {
            const std::uint8_t type = frame[off + 1];
            const std::size_t header = relayRecordHeader(type);
            if (off + header <= frame.size()) {
                std::size_t size = header + frame[off];
                if (header == 3) size += static_cast<std::size_t>(frame[off + 2]) * 256;
                if (off + size <= frame.size()) {
                    result = controle_.queueCommand(currentModule_, connectionId(),
                                                    frame.subspan(off, size));
                    if (result == 0) {
                        off += size;
                        continue;
                    }
                }
            }
        }
        sendFrame(relayControlFrame(moduleField, static_cast<std::uint8_t>(result)));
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
        auto frame = controle_.takeAnswerForRelay(currentModule_, connectionId());
        // Answers of modules this session addressed before still reach it.
        for (std::size_t i = 0; !frame && i < addressed_.size(); ++i) {
            if (addressed_[i] != currentModule_) {
                frame = controle_.takeAnswerForRelay(addressed_[i], connectionId());
            }
        }
        if (!frame) break;
        sendFrame(*frame);
        sent = true;
    }
    return sent;
}

void FarlinkProtocol::endSession() {
    controle_.removeRelaySession(connectionId());
}

}  // namespace korvex::engine
