/*
 * Drives one sync connection from poll(). Each call first checks whether the connection should
 * close. It then sends the identification request once, and decrypts and dispatches every complete
 * message from the input buffer while the output stays under its bound. After that it applies the
 * idle and acknowledgement time-outs, and finally lets sendPass add queued status notices, one
 * event and one table change. handle() admits only login traffic until the login is accepted, then
 * splits requests from answers. Every reply goes through send(), which seals it with the sync-key
 * cipher and appends it to the shared output buffer. Times are seconds of the day, so every
 * elapsed time goes through secondsSince() to wrap across midnight.
 */
#include "receiver/sync/SyncConServer.h"

#include "common/crypto/Chaves.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

using namespace sync;

namespace {
// Length of the clock's day; all time-of-day arithmetic here wraps modulo this value.
constexpr int kDaySeconds = 86400;
}  // namespace

SyncConServer::SyncConServer(std::uint64_t id, std::string peer, net::ByteBuffer& in,
                             net::ByteBuffer& out, SyncServerHost& host, const Clock& clock)
    : id_(id),
      peer_(std::move(peer)),
      in_(in),
      out_(out),
      host_(host),
      clock_(clock),
      cipher_(crypto::chaves().sincronismo.data()) {
    // Backdates the last message by kStartSilence, so a new connection that stays silent reaches
    // the 180-second ordinary idle limit after only 60 seconds. Adding kDaySeconds before the
    // modulo keeps the value in range just after midnight: second 50 gives (50 - 120 + 86400) %
    // 86400 = 86330.
    lastMessage_ = (clock_.secondOfDay() - kStartSilence + kDaySeconds) % kDaySeconds;
}

SyncConServer::~SyncConServer() {
    // Withdraws this connection from the event store it subscribed to, if it still holds one.
    if (store_) host_.unsubscribe(std::move(store_));
}

// Elapsed seconds across midnight, assuming less than a day passed: now 10 and then 86390 give
// -86380 + 86400 = 20.
int SyncConServer::secondsSince(int now, int then) const {
    int d = now - then;
    return d < 0 ? d + kDaySeconds : d;
}

// Nothing reaches the socket here; the sealed bytes only join the output buffer that the owner
// writes out.
void SyncConServer::send(std::span<const std::uint8_t> plain) {
    Bytes sealed = seal(cipher_, plain);
    out_.append(sealed.data(), sealed.size());
}

SyncConServer::Result SyncConServer::poll() {
    Result r;
    const int now = clock_.secondOfDay();
    // Makes sure a pending close has a start time before the kClosingLimit test below reads
    // closingSince_.
    if (closeRequested_ && closingSince_ < 0) closingSince_ = now;
    // A peer that does not take its last output is not waited for long.
    if (dropped_ ||
        (closeRequested_ && (out_.empty() || secondsSince(now, closingSince_) >= kClosingLimit))) {
        r.close = true;
        return r;
    }
    // Lets the end of poll tell a close requested during this pass from one already under way.
    const bool wasClosing = closeRequested_;
    // On the first poll both cursors are set to the current ends of the host's queues, so this
    // connection forwards only changes and statuses queued after it started.
    if (!started_) {
        started_ = true;
        changeCursor_ = host_.lastChange();
        statusCursor_ = host_.lastStatus();
        send(buildMessage(code::Identify, receiverIdentification()));
    }

    // Every complete message waiting, while the peer takes our output.
    while (!closeRequested_ && out_.size() < kOutputBound) {
        std::size_t used = 0;
        // Whatever collect reports as used is consumed, whatever the result, so the same bytes are
        // not collected twice.
        auto res = collector_.collect(cipher_, in_.view(), used);
        in_.consume(used);
        if (res == Collector::Result::Unreadable) {
            // Noise from the first block on: the peer's sync key is not ours.
            host_.openingRead(peer_, false);
            in_.clear();
            closeAfterOutput();
            break;
        }
        if (res == Collector::Result::TooLong) {
            // Nothing the receiver's peers send is this long: the stream is not ours. Stop
            // reading it and close.
            host_.oversizedMessage(peer_, collector_.expected());
            in_.clear();
            // The login is dropped as well, so sendPass adds nothing more while the output already
            // written drains.
            loggedIn_ = false;
            closeAfterOutput();
            break;
        }
        // An incomplete message ends the loop until more bytes arrive. Only a complete message
        // resets the idle timer.
        if (res != Collector::Result::Complete) break;
        lastMessage_ = now;
        // openingRead(true) is reported only once, on the first complete message.
        if (!opened_) {
            opened_ = true;
            host_.openingRead(peer_, true);
        }
        handle(collector_.message());
    }

    // An event unacknowledged for more than kEventAckWait seconds ends the wait, so sendPass may
    // offer a pending event again. An event sent at second 100 is still awaited at 105 and
    // released at 106.
    if (ackWaitSince_ >= 0 && secondsSince(now, ackWaitSince_) > kEventAckWait) ackWaitSince_ = -1;
    // Identified special peers may stay silent 1800 seconds instead of 180 before the connection
    // is closed.
    const int limit = special_ ? kSpecialIdleLimit : kOrdinaryIdleLimit;
    if (!closeRequested_ && secondsSince(now, lastMessage_) >= limit) {
        loggedIn_ = false;
        closeAfterOutput();
    }
    // r.again carries sendPass's report that the host holds more changes than this pass sent.
    if (!closeRequested_) r.again = sendPass(now);
    // A close requested during this pass starts the closing clock and asks for another poll. That
    // poll closes once out_ is empty, or after kClosingLimit seconds.
    if (closeRequested_ && !wasClosing) {
        closingSince_ = now;
        r.again = true;  // closes as soon as the output has been written
    }
    return r;
}

void SyncConServer::handle(std::span<const std::uint8_t> m) {
    const std::uint8_t c = codeOf(m);
    // Before login, only the login request and the identification answer are taken; any other
    // message closes the connection once the output drains.
    if (!loggedIn_ && c != code::Login && c != (code::Identify | code::Answer)) {
        closeAfterOutput();
        return;
    }
    // Codes below code::Answer are the peer's requests; codes with the answer bit reply to
    // messages this side sent.
    if (c < code::Answer)
        handleRequest(c, m);
    else
        handleAnswer(c, m);
}

void SyncConServer::handleRequest(std::uint8_t c, std::span<const std::uint8_t> m) {
    switch (c) {
        // The peer's own identification request is accepted and left unanswered.
        case code::Identify:
            break;
        case code::Login: {
            auto d = dataOf(m);
            // The login's data bytes are passed as the password text exactly as received.
            std::string_view text(reinterpret_cast<const char*>(d.data()), d.size());
            auto verdict = host_.checkLogin(peer_, text);
            if (verdict == SyncServerHost::Login::Accepted) {
                loggedIn_ = true;
                send(resultAnswer(code::Login, kAccepted));
            } else {
                loggedIn_ = false;
                send(resultAnswer(code::Login, kRefused));
                closeAfterOutput();
                // Reported only after the refusal has been queued, with the host's verdict as the
                // reason.
                host_.loginRefused(peer_, verdict);
            }
            break;
        }
        case code::Ping:
            // A ping counts as life for the host and is answered with the answer bit set.
            host_.peerAlive();
            send(code::Ping | code::Answer);
            break;
        case code::Table:
            tableRequest();
            break;
        case code::ResetPassword:
        case code::Add:
        case code::Delete:
        case code::Change:
            tableChange(c, m);
            break;
        case code::EventControl:
            eventControl(m);
            break;
        case code::Goodbye:
            send(code::Goodbye | code::Answer);
            loggedIn_ = false;
            closeAfterOutput();
            break;
        // An unknown request is answered with code::Unhandled; the connection stays open.
        default:
            send(code::Unhandled);
            break;
    }
}

void SyncConServer::handleAnswer(std::uint8_t c, std::span<const std::uint8_t> m) {
    // Masking off the top bit leaves the code of the request being answered.
    switch (c & 0x7F) {
        case code::Identify: {
            // Change permission is settled at identification: the host's setting for other peers,
            // always granted to a registration tool. Until an identification answer arrives
            // mayChange_ stays false, so every table edit is refused.
            mayChange_ = host_.othersMayChange();
            const PeerKind kind = peerKindOf(m);
            const bool wasSpecial = special_;
            special_ = kind != PeerKind::Ordinary;
            if (kind == PeerKind::RegistrationTool) mayChange_ = true;
            // Counted once per connection, however often it identifies itself.
            if (special_ && !wasSpecial) host_.specialPeerJoined();
            // Once special, a connection stays special even if a later identification says
            // ordinary, so it keeps the longer idle limit and the status and event streams.
            special_ = special_ || wasSpecial;
            break;
        }
        case code::ResetPassword:
        case code::Add:
        case code::Delete:
        case code::Change:
            // Answers to forwarded table changes only count as life.
            host_.peerAlive();
            break;
        case code::EventControl:
            // Confirmed only when taken in (or when it can never be): the sender keeps it and
            // offers it again otherwise.
            if (host_.forwardedEvent(peer_, eventTextOf(m)))
                send(eventControlMessage(kEventReceived));
            break;
        case code::Goodbye:
            loggedIn_ = false;
            closeAfterOutput();
            break;
        default:
            break;
    }
}

void SyncConServer::tableRequest() {
    std::vector<TableRecord> recs;
    {
        // Records are copied under the table lock, and the answers are built and sent after the
        // lock is released. Only the low byte of STATUS and the low 16 bits of TIMEOUT travel.
        TabelaKorvex& t = host_.table();
        auto lock = TabelaKorvex::Lock();
        const int n = t.Count();
        recs.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr e = t.ItemAt(i);
            // Empty slots are skipped.
            if (!e) continue;
            recs.push_back({idNumber(e->ID), static_cast<std::uint8_t>(e->STATUS & 0xFF),
                            static_cast<std::uint16_t>(e->TIMEOUT & 0xFFFF)});
        }
    }
    for (const Bytes& a : tableAnswers(recs)) send(a);
}

void SyncConServer::tableChange(std::uint8_t c, std::span<const std::uint8_t> m) {
    const auto edit = ModuleEdit::FromMessage(m);
    // A message that does not parse as an edit, or a peer not allowed to change the table, gets a
    // refusal under the same code, and the table is left unchanged.
    if (!mayChange_ || !edit) {
        send(resultAnswer(c, kRefused));
        return;
    }
    // Forwarded to the other connections as rebuilt from its fields, with its true length.
    struct Notices final : ModuleNotices {
        SyncConServer& self;
        explicit Notices(SyncConServer& s) : self(s) {}
        // Queued with this connection's id, so nextChange passes over the edit for the connection
        // that made it.
        void ForwardEdit(const ModuleEdit& e) override {
            self.host_.queueChange(self.id_, e.Message());
        }
        // Puts the status into the shared list that sendPass streams to special peers.
        void StatusNotice(std::uint16_t id, std::uint8_t status) override {
            self.host_.addStatus(id, status);
        }
    } notices(*this);
    ModuleEdits(host_.table(), &notices).Apply(*edit);
    host_.logRegistration(peer_, edit->LogText());
    host_.tableChanged();
    send(resultAnswer(c, kAccepted));
}

void SyncConServer::eventControl(std::span<const std::uint8_t> m) {
    // Any event-control message ends the acknowledgement wait, so the next pass may send an event.
    ackWaitSince_ = -1;
    auto d = dataOf(m);
    if (d.empty()) return;
    switch (d[0]) {
        case kSubscribeEvents:
            // A second subscribe keeps the store already held.
            if (!store_) store_ = host_.subscribe(peer_);
            break;
        case kCancelEvents:
            if (store_) host_.unsubscribe(std::move(store_));
            // currentEvent_ is dropped as well, so a later receipt marks nothing.
            store_.reset();
            currentEvent_.reset();
            break;
        case kEventReceived:
            // Only the event last sent is marked delivered; a receipt with no store or no sent
            // event changes nothing.
            if (store_ && currentEvent_) store_->MarkDelivered(*currentEvent_);
            currentEvent_.reset();
            break;
        default:
            break;
    }
}

bool SyncConServer::sendPass(int now) {
    bool more = false;
    // With the output at its bound nothing is added and no further pass is requested; a later poll
    // continues.
    if (out_.size() >= kOutputBound) return false;
    // Nothing of the table, its status or its events reaches a peer that has not logged in.
    if (!loggedIn_) return false;
    // Status notices and events go only to special peers; ordinary peers receive table changes
    // only.
    if (special_) {
        std::array<std::uint8_t, 3> e{};
        while (out_.size() < kOutputBound && host_.nextStatus(statusCursor_, e)) {
            // Each status entry travels as four data bytes: a leading zero, then the entry's three
            // bytes.
            const std::uint8_t d[4] = {0, e[0], e[1], e[2]};
            send(buildMessage(code::Status, d));
        }
        // At most one event is outstanding. A new one goes out only while no acknowledgement is
        // awaited, and its send time starts that wait.
        if (store_ && ackWaitSince_ < 0) {
            if (auto ev = store_->NextPending()) {
                currentEvent_ = ev;
                send(eventTextMessage(subscriberText(ev->text)));
                ackWaitSince_ = now;
            }
        }
    }
    Bytes change;
    // At most one change goes out per pass; more tells poll to ask for another pass soon.
    if (host_.nextChange(changeCursor_, id_, change, more)) send(change);
    return more;
}

}  // namespace korvex
