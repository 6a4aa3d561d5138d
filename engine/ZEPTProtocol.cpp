#include "engine/ZEPTProtocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/EventLine.h"
#include "engine/NameTables.h"

namespace korvex::engine {

namespace {

bool isHexDigit(std::uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool allHex(std::span<const std::uint8_t> s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), isHexDigit);
}

// Decimal digits only; -1 otherwise (also when empty or too long to be a number here).
int readDecimal(std::span<const std::uint8_t> s) {
    if (s.empty() || s.size() > 9) return -1;
    int v = 0;
    for (std::uint8_t c : s) {
        if (c < '0' || c > '9') return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

bool payloadIs(const ModuleFrame& f, std::string_view text) {
    return f.payload.size() == text.size() &&
           std::memcmp(f.payload.data(), text.data(), text.size()) == 0;
}

}  // namespace

ZEPTProtocol::ZEPTProtocol(ConnectionId id, Controle& controle, int silenceLimit,
                           const korvex::Clock& clock)
    : CalderProtocol(id),
      controle_(controle),
      clock_(clock),
      keepAlive_(silenceLimit),
      lastActivity_(clock.secondOfDay()),
      acceptedAt_(clock.secondOfDay()),
      now_(lastActivity_) {
    out().append(kGreeting.data(), kGreeting.size());
}

ZEPTProtocol::~ZEPTProtocol() {
    if (held_) controle_.events().forgetHolder(this);
}

int ZEPTProtocol::moduleNumber() const {
    if (idText_.size() < 3) return -1;
    int v = 0;
    for (std::size_t i = 2; i < idText_.size(); ++i) {
        char c = idText_[i];
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                         : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

int ZEPTProtocol::elapsed() const {
    int e = now_ - lastActivity_;
    if (e < 0) e += 86400;
    return e;
}

void ZEPTProtocol::touchActivity() {
    lastActivity_ = now_;
    lastSupervised_ = 0;
}

void ZEPTProtocol::send(std::optional<std::string_view> message) {
    if (message) {
        lastMessage_.assign(message->data(), message->size());
    } else if (lastMessage_.empty()) {
        return;
    }
    const int seq = counter_ == 0 ? 99 : counter_ - 1;
    std::string bytes = frameMessage(seq, lastMessage_);
    if (cipherMode_ != 0) {
        bytes.resize(korvex::crypto::paddedLength(bytes.size()), '\0');
        auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
        if (cipherMode_ == 2 && sendChain_) {
            sendChain_->encrypt(p, bytes.size());
        } else {
            aes128_->encryptBlocks(p, bytes.size());
        }
    }
    out().append(bytes.data(), bytes.size());
}

void ZEPTProtocol::advanceCounter() {
    counter_ = (counter_ + 1) % 100;
}

void ZEPTProtocol::undo() {
    counter_ = counter_ == 0 ? 99 : counter_ - 1;
}

void ZEPTProtocol::refuse() {
    send(kMsgAuthFailure);
    loginState_ = 0;
}

void ZEPTProtocol::refuseLogin() {
    loginState_ = 0;
    send(kMsgLoginRefused);
    controle_.reportError(1, moduleNumber(), peerAddress());
    closing_ = true;
}

void ZEPTProtocol::endOfSession() {
    send(msgEndOfSession(eventCount_));
    closing_ = true;
}

void ZEPTProtocol::reportOnline() {
    controle_.reportOnlineState(moduleNumber(), typeRow_ == kModuleTypeBackupRow ? 2 : 1);
}

int ZEPTProtocol::answeringModule() const {
    return commandModule_ != -1 ? commandModule_ : moduleNumber();
}

void ZEPTProtocol::answerPending(const Record& rec) {
    controle_.routeAnswer(answeringModule(), requester_, rec);
    waiting_ = false;
    pendingType_ = 0;
    requester_ = kNoConnection;
    commandModule_ = -1;
}

// ---- poll ----

korvex::net::PollResult ZEPTProtocol::poll() {
    using korvex::net::PollResult;
    // One reading of the clock serves the whole pass.
    now_ = clock_.secondOfDay();
    if (closing_ && out().empty()) return PollResult::close();
    if (fatal_) return PollResult::close();
    if (refusalHeldSince_ >= 0) {
        // Nothing else is done for it meanwhile (its input waits unread).
        if (now_ == refusalHeldSince_) return PollResult::keep(1);
        refusalHeldSince_ = -1;
        send(kMsgLoginRefused);
        closing_ = true;
        return PollResult::keep(1);
    }
    const bool outEmptyAtStart = out().empty();

    // Several frames may have arrived together; serve them all in this pass (the input bound
    // holds at most 512 of the shortest).
    for (int n = 0; n < 1024 && !closing_ && !held_ && refusalHeldSince_ < 0; ++n) {
        std::optional<std::size_t> len = assemble();
        if (fatal_) return PollResult::close();
        if (!len) break;
        const std::size_t frameBytes = cipherMode_ == 0 ? in().size() : progress_;
        // Copy: the handlers may switch the cipher mode, which changes how the buffer is read.
        std::vector<std::uint8_t> frame(in().data(), in().data() + frameBytes);
        in().consume(frameBytes);
        progress_ = 0;
        handleFrame(frame, *len);
    }

    bool again = false;
    if (!commandStage(outEmptyAtStart, again)) return PollResult::close();
    const bool wasPending = pendingType_ != 0;
    if (timers()) return PollResult::close();
    if (again) return PollResult::again();
    // A command given up on by the timers frees the way for the next one, which goes at the
    // next second as it always did.
    if (wasPending && pendingType_ == 0 && moduleNumber() != -1 &&
        controle_.commands().hasCommandFor(moduleNumber()))
        return PollResult::keep(1);
    return PollResult::keep(secondsToNextTimer());
}

std::optional<std::size_t> ZEPTProtocol::assemble() {
    auto& buf = in();
    if (buf.empty()) return std::nullopt;
    if (cipherMode_ == 0) {
        const std::size_t n = buf.size();
        if (n > 2 && buf[n - 2] == '\r' && buf[n - 1] == '\n') return n;
        // A clear-text buffer that fills the input bound without a line end can never make
        // a frame.
        if (n >= kMaxFrame) fatal_ = true;
        return std::nullopt;
    }
    while (buf.size() - progress_ >= 16) {
        std::uint8_t* block = buf.data() + progress_;
        if (cipherMode_ == 2 && recvChain_) {
            recvChain_->decrypt(block, 16);
        } else {
            aes128_->decryptBlocks(block, 16);
        }
        if (progress_ == 0) {
            // The line end of a frame whose length filled its last block comes as a block of
            // its own (CR LF, or the LF alone when the CR still fitted), padded with zeros.
            const bool lfAlone =
                block[0] == '\n' &&
                std::all_of(block + 1, block + 16, [](std::uint8_t b) { return b == 0; });
            if ((block[0] == '\r' && block[1] == '\n') || lfAlone) {
                buf.consume(16);
                continue;
            }
            const int n = readModulePayloadLength(std::span<const std::uint8_t>(block, 16));
            frameLength_ = n < 0 ? 16 : static_cast<std::size_t>(n) + kModuleHeaderSize;
            // A frame longer than the input bound could never be completed.
            if (korvex::crypto::paddedLength(frameLength_) > kMaxFrame) {
                fatal_ = true;
                return std::nullopt;
            }
        }
        progress_ += 16;
        if (progress_ >= frameLength_) return frameLength_;
    }
    return std::nullopt;
}

void ZEPTProtocol::handleFrame(std::span<const std::uint8_t> frame, std::size_t frameLength) {
    const int s = readSequence(frame);
    if (pendingType_ != 0 && !waiting_) pendingType_ = 0;

    const int u = counter_;
    const int l = lastAccepted_;
    const bool inWindow = (u > l) ? (s > l && s <= u) : (s > l || s <= u);
    // Junk in the sequence field never matches a number of the window.
    const bool accepted = s >= 0 && s <= 99 && inWindow;
    if (accepted) {
        lastAccepted_ = s;
        const int id = moduleNumber();
        if (keepAlive_ != 0 && !online_ && id != -1 &&
            controle_.isCurrentConnection(id, connectionId())) {
            online_ = true;
            reportOnline();
        }
        touchActivity();
        advanceCounter();
        acceptedAnything_ = true;
        dispatch(parseModuleFrame(frame, frameLength), frame);
        return;
    }
    if (s == (counter_ == 0 ? 99 : counter_ - 1)) {
        send();
        return;
    }
    controle_.reportError(3, moduleNumber(), "Pacote recebido fora de sequencia");
    send(kMsgOutOfSequence);
}

void ZEPTProtocol::dispatch(const ModuleFrame& f, std::span<const std::uint8_t> frame) {
    const std::string& code = f.code;
    if (code == "CR") {
        onCipherRequest(f);
    } else if (code == "ID") {
        onIdentification(f);
    } else if (code == "PW") {
        if (loginState_ != 1) return refuse();
        onPassword(f, frame);
    } else if (code == "CO") {
        if (loginState_ != 2 && loginState_ != 3) return refuse();
        onConfirm(f);
    } else if (code == "AM") {
        if (loginState_ != 3) return refuse();
        onAlarm(f);
    } else if (code == "ST") {
        send(kMsgNop);
        // Answers count only from a logged-in module: anyone else could feed the host answers.
        if (loginState_ == 3) answerPending(answerFromStatus(f.body));
    } else if (code == "EX") {
        if (loginState_ == 3) answerPending(answerFromResult(kTypeExecute, f.payload));
        send(kMsgNop);
    } else if (code == "RP") {
        if (loginState_ != 3) return;
        answerPending(answerFromResult(kTypeProgram, f.payload));
        send(kMsgNop);
    } else if (code == "RL") {
        if (loginState_ != 3) return;
        answerPending(answerFromRead(f.body));
        send(kMsgNop);
    } else if (code == "2L") {
        if (loginState_ != 3) return;
        answerPending(answerFromLongRead(f.payload));
        send(kMsgNop);
    } else if (code == "2D") {
        bundlePending_ = false;
        if (loginState_ != 3) return;
        controle_.routeAnswer(answeringModule(), requester_, f.body);
        waiting_ = false;
        pendingType_ = 0;
        requester_ = kNoConnection;
        commandModule_ = -1;
        send(ackOwed_ ? kMsgReceived : kMsgNop);
        ackOwed_ = false;
    } else if (code == "PG") {
        if (loginState_ != 3) return refuse();
        const int period = readDecimal(f.payload);
        if (period >= 0) keepAlive_ = period;
        send(kMsgPing);
    } else if (code == "CC") {
        loginState_ = 0;
        if (!idText_.empty()) endOfSession();
    } else if (code == "AB") {
        loginState_ = 0;
        endOfSession();
    } else {
        send(kMsgUnknownCode);
        undo();
    }
}

void ZEPTProtocol::onCipherRequest(const ModuleFrame& f) {
    cipherMode_ = 1;
    if (!aes128_) aes128_ = std::make_unique<korvex::crypto::TRijndael>();
    panelRow_ = 0;
    protocolLevel_ = 0;
    const auto p = f.payload;
    if (p.size() >= 8 && p[0] == 'I') {
        if (p[1] == '1') {
            cipherMode_ = 2;
            if (!sendChain_) sendChain_ = std::make_unique<korvex::crypto::Aes256Chain>();
            if (!recvChain_) recvChain_ = std::make_unique<korvex::crypto::Aes256Chain>();
            sendChain_->initModuleLink();
            recvChain_->initModuleLink();
        }
        const int period = readDecimal(p.subspan(2, 3));
        if (period >= 0) keepAlive_ = period;
        switch (p[5]) {
            case 'P':
                typeRow_ = 0;
                break;
            case 'W':
                typeRow_ = 1;
                break;
            case 'E':
                typeRow_ = 2;
                break;
            case 'V':
                typeRow_ = 4;
                panelRow_ = 3;
                break;
            case 'B':
                typeRow_ = 5;
                panelRow_ = 4;
                break;
            default:
                break;
        }
        const int level = readDecimal(p.subspan(6, 2));
        if (level >= 0) protocolLevel_ = level;
    }
    send(kMsgReady);
}

void ZEPTProtocol::onIdentification(const ModuleFrame& f) {
    loginState_ = 1;
    const auto p = f.payload;
    std::uint8_t id[4];
    bool ok = p.size() >= 4;
    if (ok) {
        for (int i = 0; i < 4; ++i) id[i] = normalizeHexDigit(p[static_cast<std::size_t>(i)]);
        ok = allHex(std::span<const std::uint8_t>(id, 4));
    }
    if (!ok) {
        idText_.clear();
        loginState_ = 0;
        send(kMsgBadId);
        undo();
        return;
    }
    idText_ = "0x";
    for (std::uint8_t c : id) idText_ += static_cast<char>(std::toupper(c));
    if (p.size() > 23) {
        const bool groups = allHex(p.subspan(8, 8)) && allHex(p.subspan(16, 4)) &&
                            allHex(p.subspan(20, 2)) && allHex(p.subspan(22, 2));
        cloud_ = groups ? std::string(reinterpret_cast<const char*>(p.data()) + 8, 8) : "";
    }
    if (cipherMode_ != 0) {
        challenge_ = challengeOf(clock_.local());
        send(msgPasswordRequest(challenge_));
    } else {
        send(kMsgPasswordClear);
    }
}

void ZEPTProtocol::onPassword(const ModuleFrame& f, std::span<const std::uint8_t> frame) {
    const auto p = f.payload;
    const std::string address = peerAddress();
    if (cipherMode_ == 0 && controle_.settings().refuseClearLogins()) {
        controle_.passwords().loginRefused(address, -1);
        return refuseLogin();
    }
    // While this address waits after repeated refusals for this module, the password is not
    // even looked at: guessing learns nothing. The refusal is held until the next second, so a
    // guesser that waits for its answers guesses no faster than one try a second per connection
    // and leaves the processors to everyone else.
    if (controle_.passwords().loginBlocked(address, moduleNumber())) {
        // Reported now: the connection may be closed to make room before its answer goes.
        loginState_ = 0;
        controle_.reportError(kErrorRefusedUnseen, moduleNumber(), address);
        refusalHeldSince_ = now_;
        return;
    }
    std::span<const std::uint8_t> text;
    if (cipherMode_ != 0) {
        const bool challengeOk = p.size() >= 8 && !challenge_.empty() &&
                                 std::memcmp(p.data() + 4, challenge_.data(), 4) == 0;
        text = p.first(std::min<std::size_t>(4, p.size()));
        if (!challengeOk) idText_.clear();
    } else {
        std::size_t n = 0;
        if (frame.size() > 5 && frame[5] >= '0' && frame[5] <= '9')
            n = static_cast<std::size_t>(frame[5] - '0');
        text = f.body.first(std::min(n, f.body.size()));
    }
    const int password = readDecimal(text);
    const int claimedId = moduleNumber();
    int r = controle_.passwords().passwordCheck(claimedId, password, cloud_);
    issued_ = r;
    if (r == -1) {
        controle_.passwords().loginRefused(address, claimedId);
        return refuseLogin();
    }
    if (r < -1) {
        if (idText_.empty() || r < -61440) return;
        r = -r;
        idText_ = "0x" + PasswordStore::hexId(r);
    }
    online_ = true;
    loggedIn_ = true;
    const int id = moduleNumber();
    if (r == 0 && controle_.passwords().takeClaimed()) {
        controle_.passwords().identifierClaimed(address);
    } else {
        controle_.passwords().loginSucceeded(address, id);
    }
    // The listener keeps the newer session; the host hears of a module that changed address.
    if (auto before = controle_.entry(id); before && before->connection != kNoConnection &&
                                           before->connection != connectionId() &&
                                           before->address != address)
        controle_.reportError(kErrorReplaced, id, before->address + " " + address);
    // A connection is one module on line: one it logged in as before goes, as at its end.
    if (onlineModule_ != id) releaseModule(onlineModule_);
    onlineModule_ = id;
    controle_.registerOnline(id, connectionId(), protocolLevel_, address);
    reportOnline();
    if (r != 0) {
        send(msgClock(clock_.local(), controle_.settings().fusoHoras(),
                      controle_.settings().meiaHora()));
        loginState_ = 3;
    } else {
        issued_ = controle_.passwords().newPassword();
        send(msgNewPassword(issued_));
        loginState_ = 2;
    }
}

void ZEPTProtocol::onConfirm(const ModuleFrame& f) {
    if (loginState_ == 2) {
        if (f.lengthField == 2 && payloadIs(f, "OK")) {
            controle_.passwords().storeIssuedPassword(moduleNumber(), issued_);
            send(msgClock(clock_.local(), controle_.settings().fusoHoras(),
                          controle_.settings().meiaHora()));
            loginState_ = 3;
        } else {
            loginState_ = 0;
            endOfSession();
        }
        return;
    }
    if (f.lengthField == 5 && payloadIs(f, "!NULL"))
        answerPending(failureRecord(kFailNotSupported));
    waiting_ = false;
    send(kMsgBegin);
}

void ZEPTProtocol::onAlarm(const ModuleFrame& f) {
    const int delivered = controle_.events().deliverEvent(f.payload, moduleNumber(), this);
    if (delivered == EventSpool::kEventNotStored) {
        // Nothing is acknowledged for an event that is not on disk: the module keeps it and
        // sends it again, with the same sequence number.
        undo();
        return;
    }
    if (delivered == EventSpool::kEventHeld) {
        ++eventCount_;
        held_ = true;
        heldInBundle_ = bundlePending_;
        // With a bundle pending the acknowledgement is owed until its answer, as below.
        if (heldInBundle_) undo();
        return;
    }
    if (delivered == EventSpool::kEventAccepted) {
        ++eventCount_;
        if (bundlePending_) {
            ackOwed_ = true;
            undo();
        } else {
            send(kMsgReceived);
        }
    } else {
        send(kMsgBadEvent);
        undo();
    }
}

void ZEPTProtocol::eventsCommitted(bool stored) {
    if (!held_) return;
    held_ = false;
    if (!stored) {
        // As for an event that could not be stored: no acknowledgement, the same sequence
        // number again for the module's repeat.
        --eventCount_;
        if (!heldInBundle_) undo();
        return;
    }
    if (heldInBundle_) {
        ackOwed_ = bundlePending_;
    } else {
        send(kMsgReceived);
    }
}

// ---- command stage ----

bool ZEPTProtocol::commandStage(bool outEmptyAtStart, bool& again) {
    const int id = moduleNumber();
    if (id == -1 || protocolLevel_ == 0 || loginState_ != 3 || held_) return true;
    if (!((pendingType_ == 0 && !waiting_) ||
          controle_.commands().relayLinkedToModule(id) != kNoConnection))
        return true;
    if (!out().empty()) {
        // Only this pass's own answer is in the way: it goes out right after this poll, so ask
        // to be polled again rather than leave a queued command waiting.
        if (outEmptyAtStart && controle_.commands().hasCommandFor(id)) again = true;
        return true;
    }
    if (!controle_.isCurrentConnection(id, connectionId())) return id == 0;

    std::optional<std::string> message;
    if (protocolLevel_ < 3) {
        // Commands that need no message (answered here or not supported) do not hold up the
        // next one.
        while (!message) {
            std::optional<TakenCommand> cmd = controle_.takeNextCommand(id, connectionId());
            if (!cmd) break;
            const std::uint8_t type = cmd->record.size() >= 2 ? cmd->record[1] : 0;
            waiting_ = true;
            pendingType_ = type;
            requester_ = cmd->requester;
            commandModule_ = id;
            if (type == kTypeInfo) {
                answerPending(infoRecord(panelRow_, typeRow_, protocolLevel_));
            } else if (type == kTypeStatus) {
                message = std::string(kMsgStatus);
            } else if (type >= 6 && type <= 10) {
                message = msgClass7(cmd->record);
                if (!message) answerPending(failureRecord(kFailNotSupported));
            } else {
                answerPending(failureRecord(kFailNotSupported));
            }
        }
    } else {
        std::vector<std::uint8_t> records;
        ConnectionId lastRequester = kNoConnection;
        const std::size_t header = 8;  // sequence, "9FCD", length
        while (header + records.size() < kBundleFill) {
            std::optional<TakenCommand> cmd = controle_.takeNextCommand(id, connectionId());
            if (!cmd) break;
            const std::uint8_t type = cmd->record.size() >= 2 ? cmd->record[1] : 0;
            if (type == kTypeInfo) {
                controle_.routeAnswer(id, cmd->requester,
                                      infoRecord(panelRow_, typeRow_, protocolLevel_));
                continue;
            }
            const std::size_t room = kMaxFrame - header - records.size();
            const std::size_t n = std::min(room, cmd->record.size());
            records.insert(records.end(), cmd->record.begin(),
                           cmd->record.begin() + static_cast<std::ptrdiff_t>(n));
            lastRequester = cmd->requester;
        }
        if (!records.empty()) {
            waiting_ = true;
            pendingType_ = 1;
            requester_ = lastRequester;
            commandModule_ = id;
            bundlePending_ = true;
            message = msgBundle(records);
        }
    }
    if (message) {
        advanceCounter();
        touchActivity();
        send(*message);
    }
    return true;
}

// ---- timers ----

int ZEPTProtocol::sinceAccepted() const {
    int e = now_ - acceptedAt_;
    if (e < 0) e += 86400;
    return e;
}

bool ZEPTProtocol::timers() {
    const int e = elapsed();
    if (e >= 1801) return true;
    // A connection that never logged in holds a place other modules may need.
    if (!loggedIn_ && sinceAccepted() >= kLoginLimit) return true;

    const int id = moduleNumber();
    const int period = online_ ? 60 : 120;
    const bool crossed = e > 0 && e / period > lastSupervised_ / period;
    lastSupervised_ = e;
    if (crossed && !controle_.isCurrentConnection(id, connectionId())) {
        if (pendingType_ != 0) answerPending(failureRecord(kFailNoAnswer));
        if (id != 0) return true;
    }

    // The keep-alive bound only shortens the wait when it leaves the module time to answer.
    if (pendingType_ != 0 && (e > 119 || (keepAlive_ > 70 && e >= keepAlive_ - 70))) {
        answerPending(failureRecord(kFailNoAnswer));
        bundlePending_ = false;
        ackOwed_ = false;
    }

    // Counted wide: the largest silence limit the host may set is INT_MAX.
    if (keepAlive_ != 0 && e >= static_cast<long long>(keepAlive_) + 120 && online_ &&
        controle_.isCurrentConnection(id, connectionId())) {
        online_ = false;
        controle_.reportOnlineState(id, 0);
    }
    return false;
}

int ZEPTProtocol::secondsToNextTimer() const {
    // Every check of timers() happens when elapsed reaches some value; the next such value
    // decides when the listener polls this session again (also when nothing comes in).
    if (refusalHeldSince_ >= 0) return 1;
    const long long e = elapsed();
    long long next = 1801 - e;
    if (!loggedIn_) next = std::min<long long>(next, kLoginLimit - sinceAccepted());
    const int period = online_ ? 60 : 120;
    next = std::min(next, (e / period + 1) * period - e);
    if (pendingType_ != 0) {
        long long limit = 120;
        if (keepAlive_ > 70) limit = std::min<long long>(limit, keepAlive_ - 70);
        next = std::min(next, limit - e);
    }
    if (keepAlive_ != 0 && online_) next = std::min(next, keepAlive_ + 120LL - e);
    return static_cast<int>(std::max(1LL, next));
}

// ---- end of session ----

void ZEPTProtocol::releaseModule(int module) {
    if (module == -1 || !controle_.isCurrentConnection(module, connectionId())) return;
    const int e = elapsed();
    if (e >= 120) {
        controle_.reportOnlineState(module, 0);
        controle_.removeOnline(module, connectionId());
    } else {
        controle_.setCountdown(module, 120 - e);
    }
}

void ZEPTProtocol::endSession() {
    now_ = clock_.secondOfDay();
    const int id = moduleNumber();
    // A refused login was reported when it happened.
    if (!acceptedAnything_) controle_.reportError(2, id, "Sem dados");
    // The module this connection logged in as, whatever the connection said later (another
    // identification, a refused login): left on line through a closed connection, it would
    // stay on line for good.
    releaseModule(onlineModule_ != -1 ? onlineModule_ : id);
}

}  // namespace korvex::engine
