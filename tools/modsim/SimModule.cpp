/*
 * Plays one module's side of a session. Received bytes go into a ModuleLink, each engine message
 * is answered in handle, and every reply frame is appended to the caller's out buffer rather than
 * written to a socket. Once the greeting arrives, the module opens with "CR" and switches on its
 * cipher, or with "ID" in clear. After that the engine's messages drive password, login,
 * acknowledgements and commands. seq_ numbers each sent frame modulo 100, except that resendEvent
 * reuses the stored event sequence. stats_ accumulates across restartSession, which only resets
 * the link and the session flags.
 */
#include "tools/modsim/SimModule.h"

#include <cstdio>
#include <ctime>

namespace korvex::modsim {

namespace {

std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The module's answer record to one record of a bundle.
void answerRecord(const std::uint8_t* r, Bytes& out, char result) {
    // A record of type 10 or lower gets a three-byte answer (length 1, type, result); a larger
    // type gets a four-byte answer with a zero high length byte. The result digit '0'..'9' becomes
    // the number 0..9.
    const std::uint8_t type = r[1];
    if (type <= 10) {
        out.insert(out.end(), {1, type, static_cast<std::uint8_t>(result - '0')});
    } else {
        out.insert(out.end(), {1, type, 0, static_cast<std::uint8_t>(result - '0')});
    }
}

}  // namespace

SimModule::SimModule(SimConfig config) : config_(std::move(config)) {
    link_.expectGreeting();
}

// Fields are derived from counter: counter 13 gives month 2, day 14, hour 13, minute 13, partition
// 6 and zone 013. The account is the module's low 16 bits in hex.
std::string SimModule::eventPayload(int module, int counter) {
    char buf[40];
    // Positions 6-13 month, day, hour, minute; 14-17 account; 18-21 event; 22-23 partition;
    // 24-26 zone.
    std::snprintf(buf, sizeof buf, "00000%02d%02d%02d%02d%04X1130%02d%03d", 1 + counter % 12,
                  1 + counter % 28, counter % 24, counter % 60, module & 0xFFFF, 1 + counter % 8,
                  counter % 1000);
    return buf;
}

// Same layout, but month, day, hour and minute come from local time; partition and zone still
// follow counter.
std::string SimModule::eventPayloadNow(int module, int counter) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000%02d%02d%02d%02d%04X1130%02d%03d", tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, module & 0xFFFF, 1 + counter % 8,
                  counter % 1000);
    return buf;
}

std::string SimModule::nextEventPayload() const {
    // Uses the count of events sent so far as the counter, so successive events differ.
    return config_.currentTime ? eventPayloadNow(config_.module, stats_.eventsSent)
                               : eventPayload(config_.module, stats_.eventsSent);
}

void SimModule::restartSession() {
    // A fresh link drops buffered bytes, the cipher and the greeting, so the next session starts
    // in clear. config_ keeps any password adopted from "NPW", and lastEventPayload_ is kept.
    link_ = ModuleLink();
    link_.expectGreeting();
    seq_ = 0;
    greeted_ = false;
    loggedIn_ = false;
    eventOutstanding_ = false;
    lastEventSeq_ = -1;
}

void SimModule::send(Bytes& out, std::string_view code, std::string_view payload) {
    sendFrame(out, code, asBytes(payload));
}

void SimModule::sendFrame(Bytes& out, std::string_view code,
                          std::span<const std::uint8_t> payload) {
    Bytes f = link_.encode(seq_, code, payload);
    seq_ = (seq_ + 1) % 100;
    out.insert(out.end(), f.begin(), f.end());
}

void SimModule::sendEvent(Bytes& out, const std::string& payload) {
    // Stored before send advances seq_, so resendEvent can repeat the same sequence number.
    lastEventSeq_ = seq_;
    lastEventPayload_ = payload.empty() ? nextEventPayload() : payload;
    send(out, "AM", lastEventPayload_);
    ++stats_.eventsSent;
    eventOutstanding_ = true;
}

void SimModule::resendEvent(Bytes& out) {
    if (lastEventSeq_ < 0) return;
    // Does not advance seq_ or count another event sent.
    Bytes f = link_.encode(lastEventSeq_, "AM", asBytes(lastEventPayload_));
    out.insert(out.end(), f.begin(), f.end());
    eventOutstanding_ = true;
}

void SimModule::sendKeepAlive(Bytes& out) {
    send(out, "PG", std::to_string(config_.keepAlive));
    ++stats_.keepAlivesSent;
}

void SimModule::sendEnd(Bytes& out) {
    send(out, "CC", "");
}

void SimModule::onData(std::span<const std::uint8_t> bytes, Bytes& out) {
    // Only a greeting that arrives with these bytes triggers the opening frame. next extracts it,
    // so it is checked after each call.
    const bool greetingBefore = !link_.greeting().empty();
    link_.feed(bytes);
    while (true) {
        std::optional<EngineMessage> m = link_.next();
        if (!greetingBefore && !greeted_ && !link_.greeting().empty()) {
            greeted_ = true;
            ++stats_.greetings;
            if (config_.cipher != 0) {
                char cr[16];
                // For example, cipher 2, keep-alive 30, letter 'A' and level 5 give "I1030A05". CR
                // goes out in clear, and setCipher then encrypts every later frame.
                std::snprintf(cr, sizeof cr, "I%c%03d%c%02d", config_.cipher == 2 ? '1' : '0',
                              config_.keepAlive % 1000, config_.typeLetter, config_.level % 100);
                send(out, "CR", cr);
                link_.setCipher(config_.cipher);
            } else {
                char id[8];
                std::snprintf(id, sizeof id, "%04X", config_.module & 0xFFFF);
                send(out, "ID", id);
            }
        }
        // The greeting check runs before this break, so the opening frame is sent even when no
        // message follows the greeting.
        if (!m) break;
        if (keepLog_) log_.push_back(*m);
        handle(*m, out);
        // Runs after handle, so this message's replies are already in out.
        if (onMessage) onMessage(*m);
    }
}

void SimModule::handle(const EngineMessage& m, Bytes& out) {
    const std::string h = m.head();
    if (h == "1RDY") {
        char id[8];
        std::snprintf(id, sizeof id, "%04X", config_.module & 0xFFFF);
        std::string p = id;
        if (!config_.cloud.empty()) p += "...." + config_.cloud + "0000" + "00" + "00";
        send(out, "ID", p);
    } else if (h == "1PW?") {
        char pw[16];
        std::snprintf(pw, sizeof pw, "%04d", config_.password);
        // With a cipher, the payload of "PW?" is appended to the four-digit password: password 42
        // sends "0042" followed by that payload.
        send(out, "PW", config_.cipher == 0 ? std::string(pw) : pw + m.payloadText());
    } else if (h == "7NPW") {
        ++stats_.newPasswords;
        stats_.lastNewPassword = std::atoi(m.payloadText().c_str());
        if (config_.confirmNewPassword) {
            // Adopting the new password makes later "PW" answers use it.
            config_.password = stats_.lastNewPassword;
            send(out, "CO", "OK");
        } else {
            send(out, "CO", "NO");
        }
    } else if (h == "7TME") {
        ++stats_.logins;
        stats_.lastClock = m.payloadText();
        loggedIn_ = true;
        if (config_.readyForCommands && config_.cipher != 0 && config_.level > 0)
            send(out, "CO", "");
    } else if (h == "1RCV") {
        ++stats_.eventsAcked;
        eventOutstanding_ = false;
    } else if (h == "1PNG") {
        ++stats_.pongs;
    } else if (h == "3LGN") {
        ++stats_.refusals;
        loggedIn_ = false;
    } else if (h == "3ERR") {
        ++stats_.errors;
        eventOutstanding_ = false;
    } else if (h == "1SNT") {
        ++stats_.endOfSession;
        stats_.lastEnd = m.payloadText();
        loggedIn_ = false;
    } else if (h == "5STA") {
        ++stats_.commands;
        send(out, "ST", config_.status);
    } else if (h == "7EXC") {
        ++stats_.commands;
        send(out, "EX", std::string(1, config_.executeResult));
    } else if (h == "7PRG" || h == "7FPR") {
        ++stats_.commands;
        send(out, "RP", std::string(1, config_.executeResult));
    } else if (h == "7LER" || h == "7FLR") {
        ++stats_.commands;
        const std::uint8_t status = h == "7FLR" ? 0x10 : 0x00;
        const std::uint8_t items[] = {status, 1, 1, 0x55, 0, 0};
        sendFrame(out, "RL", items);
    } else if (h == "9FCD") {
        ++stats_.commands;
        ++stats_.bundles;
        answerBundle(m, out);
    } else if (h == "5NOP" || h == "1BGN") {
    } else {
        ++stats_.unknown;
    }
}

void SimModule::answerBundle(const EngineMessage& m, Bytes& out) {
    Bytes answers;
    const Bytes& p = m.payload;
    std::size_t off = 0;
    // Each record holds a low length byte and a type, then for types above 10 a high length byte,
    // followed by its data. [3, 5, ...] spans 5 bytes; [2, 12, 1, ...] spans 2+3+256 = 261. The
    // loop stops when fewer than two bytes remain or a large-type header is cut short.
    while (off + 2 <= p.size()) {
        const std::uint8_t type = p[off + 1];
        std::size_t size = type <= 10 ? p[off] + 2u : p[off] + 3u;
        if (type > 10) {
            if (off + 3 > p.size()) break;
            size += p[off + 2] * 256u;
        }
        // An answer configured for this type replaces the default one, with its length written in
        // the same layout.
        auto own = config_.recordAnswers.find(type);
        if (own != config_.recordAnswers.end()) {
            const Bytes& pl = own->second;
            answers.push_back(static_cast<std::uint8_t>(pl.size() & 0xFF));
            answers.push_back(type);
            if (type > 10) answers.push_back(static_cast<std::uint8_t>(pl.size() >> 8));
            answers.insert(answers.end(), pl.begin(), pl.end());
        } else {
            answerRecord(&p[off], answers, config_.executeResult);
        }
        off += size;
    }
    // All answers travel in one "2D" frame, whose length encode writes in binary.
    sendFrame(out, "2D", answers);
}

}  // namespace korvex::modsim
