/*
 * A client of another receiver's sync service that keeps one connection on its own thread:
 * connect, read enciphered bytes into raw_, let the collector assemble and decipher messages, and
 * pass each to handle, which answers requests and records answers. On passes where nothing
 * arrived, the thread logs in, sends a handed-over event line or pings, and drops a connection
 * that has been silent too long. SendEvent, on the caller's thread, hands a line over through
 * pendingText_ under mu_ and waits on cv_ until the counters offered_, sent_, confirmed_ and lost_
 * show its fate. In sync mode, table answers and forwarded changes are written into the module
 * table.
 */
#include "receiver/sync/SincClient.h"

#include <charconv>

#include "common/crypto/Chaves.h"
#include "common/util/Log.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

using namespace sync;

namespace {
// Only a text that is wholly a decimal number from 1 to 65535 is a port: "80x", "0", "" and
// "70000" all give the fallback.
int portOf(const std::string& text, int fallback) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v <= 0 || v > 65535) return fallback;
    return v;
}
}  // namespace

// The thread starts in the body, after every member is initialised. A table request is due from
// the start only in sync mode.
SincClient::SincClient(Options options)
    : opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : Clock::system()),
      cipher_(crypto::chaves().sincronismo.data()),
      tableRequestDue_(opt_.mode == Mode::Sync) {
    thread_ = std::thread([this] { run(); });
}

// running_ is cleared under mu_ so that a waiter in SendEvent or pauseFor, which checks it under
// the same lock, cannot miss the notify; the TCP client is interrupted before the join because the
// thread may be inside a connect or read.
SincClient::~SincClient() {
    {
        std::lock_guard lk(mu_);
        running_ = false;
    }
    cv_.notify_all();
    tcp_.interrupt();
    if (thread_.joinable()) thread_.join();
}

// Synchronised holds only while alive_: the thread clears it after kAliveLimit seconds without a
// message, and keysDiffer clears it too.
int SincClient::StatusState() const {
    int s = state_.load();
    if (s != Synchronised) return s;
    return alive_.load() ? Synchronised : Failure;
}

// Each call takes the next number and waits until that line is confirmed, lost with its
// connection, superseded by a later call, or the client stops. For example, the first call makes
// offered_ 1; the thread sends it and sets sent_ to 1; the server's confirmation sets confirmed_
// to 1 and the call returns true. If the connection ends first, lost_ becomes 1 and the call
// returns false at once.
bool SincClient::SendEvent(std::string_view line) {
    std::unique_lock lk(mu_);
    const std::uint64_t mine = ++offered_;
    // repeatNext_ starts true, so the first line of a client is marked as a repeat as well.
    pendingText_ = repeatNext_ ? markRepeat(line) : std::string(line);
    bool ok = cv_.wait_for(lk, std::chrono::milliseconds(kConfirmWaitMs), [&] {
        return confirmed_ >= mine || lost_ >= mine || offered_ != mine || !running_.load();
    });
    ok = ok && confirmed_ >= mine;
    // Not sent yet: withdrawn, so a line the caller gave up on does not go out later.
    if (!ok && offered_ == mine && sent_ < mine) pendingText_.clear();
    // The next line is this one again: mark it, since the other side may have it already.
    repeatNext_ = !ok;
    return ok;
}

// Every outgoing message is sealed with the sync key's cipher before it is written.
void SincClient::send(std::span<const std::uint8_t> plain) {
    Bytes sealed = seal(cipher_, plain);
    tcp_.write(sealed);
}

// Whole seconds since the last message. Since a connection starts with lastMessage_ 120 s ahead,
// the value is negative until then: 5 s after connecting it is -115, and the login waits for 0
// unless a message arrives first.
int SincClient::tick() const {
    return static_cast<int>(
        std::chrono::floor<std::chrono::seconds>(clock_.monotonic() - lastMessage_).count());
}

void SincClient::pauseFor(int ms) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return !running_.load(); });
}

// Setting lost_ to sent_ releases a SendEvent waiting on a line that went out unconfirmed: with
// sent_ 3 and confirmed_ 2, lost_ becomes 3 and that call returns false.
void SincClient::disconnect() {
    tcp_.disconnect();
    loggedIn_ = false;
    disconnectRequested_ = true;
    {
        // A line that went out on this connection and was not confirmed is offered again.
        std::lock_guard lk(mu_);
        if (sent_ > confirmed_) lost_ = sent_;
    }
    cv_.notify_all();
}

// failedAttempts_ rises after every attempt; a connected attempt resets it to 0 on each pass, so a
// connection that was up leaves it at 1.
void SincClient::run() {
    while (running_.load()) {
        attempt();
        if (failedAttempts_ < 255) ++failedAttempts_;
        if (running_.load())
            pauseFor(state_.load() == KeysDiffer ? kKeysDifferPauseMs : kRetryPauseMs);
    }
    disconnect();
}

std::string SincClient::Trouble() const {
    if (state_.load() != KeysDiffer) return {};
    return "Encaminhamento: chave de sincronismo diferente em " + opt_.address + ":" + opt_.port +
           "?";
}

// State and alive_ change first so the status shows the mismatch at once; the log line is said
// once until a connection's first message reads again, which clears keysSaid_.
void SincClient::keysDiffer() {
    state_ = KeysDiffer;
    alive_ = false;
    if (!keysSaid_) {
        keysSaid_ = true;
        Log::warning(Area::Sync,
                     std::string(opt_.mode == Mode::Sync ? "Sincronismo" : "Encaminhamento") +
                         ": a primeira mensagem de " + opt_.address + ":" + opt_.port +
                         " n\xE3o p\xF4"
                         "de ser lida, a chave de sincronismo de l\xE1 "
                         "deve ser outra; " +
                         std::string(kSameKeyAdvice) + ".");
    }
    // Our identification, under our key, lets the other side say the same to its operator; it
    // closes the connection on reading it.
    send(buildMessage(code::Identify | code::Answer, receiverIdentification()));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kKeysDifferLingerMs);
    std::vector<std::uint8_t> ignored;
    // Whatever arrives is read and thrown away, for at most kKeysDifferLingerMs, until the server
    // closes the connection or the client stops.
    while (running_.load() && std::chrono::steady_clock::now() < until) {
        ignored.clear();
        auto r = tcp_.read(std::chrono::milliseconds(10), ignored);
        if (r == DcTCPClient::Read::Closed || r == DcTCPClient::Read::Error) break;
    }
    disconnect();
}

// Everything kept per connection is reset first, so nothing of the last connection carries over.
void SincClient::attempt() {
    collector_.reset();
    raw_.clear();
    loggedIn_ = false;
    disconnectRequested_ = false;
    loginSent_ = false;
    opened_ = false;
    lastPingTick_ = 0;
    if (!tcp_.connect(opt_.address, portOf(opt_.port, kDefaultPort),
                      std::chrono::milliseconds(kConnectTimeoutMs))) {
        // Refused, unreachable or unknown: after more than 3 such attempts in a row the
        // status line says there is no connection.
        if (failedAttempts_ > 3) state_ = NoConnection;
        return;
    }
    // The server's first message is awaited 120 s before the login goes out regardless.
    lastMessage_ = clock_.monotonic() + std::chrono::seconds(kLoginSilence);
    ++connections_;
    while (running_.load() && tcp_.isConnected() && !disconnectRequested_) {
        // Any pass while connected counts as success.
        failedAttempts_ = 0;
        auto r = tcp_.read(std::chrono::milliseconds(10), raw_);
        if (r == DcTCPClient::Read::Closed || r == DcTCPClient::Read::Error) {
            disconnect();
            return;
        }
        bool any = false;
        std::size_t offset = 0;
        // Each collect call consumes the bytes it used from offset; Unreadable means the bytes do
        // not decipher as a message under our key, and any result other than Complete means more
        // bytes are needed.
        while (!disconnectRequested_) {
            std::size_t used = 0;
            auto res = collector_.collect(
                cipher_, std::span<const std::uint8_t>(raw_).subspan(offset), used);
            offset += used;
            if (res == Collector::Result::Unreadable) {
                keysDiffer();
                return;
            }
            if (res != Collector::Result::Complete) break;
            any = true;
            lastMessage_ = clock_.monotonic();
            lastPingTick_ = 0;
            if (!opened_) {
                opened_ = true;
                keysSaid_ = false;
                if (state_.load() == KeysDiffer) state_ = Synchronising;
            }
            handle(collector_.message());
        }
        // Only the bytes used are removed; a partly received message stays in raw_ for the next
        // read.
        raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(offset));
        // While messages keep arriving the thread reads again at once; the timers and sends below
        // run only on quiet passes.
        if (any || disconnectRequested_) continue;

        const int t = tick();
        if (t >= kSilenceLimit) {
            disconnect();
            return;
        }
        if (loggedIn_) {
            std::string text;
            {
                // Swapping under mu_ takes the line out of SendEvent's reach, so a caller that
                // gives up afterwards cannot withdraw a line already on its way.
                std::lock_guard lk(mu_);
                text.swap(pendingText_);
                if (!text.empty()) sent_ = offered_;
            }
            if (!text.empty()) {
                send(eventTextMessage(text));
            } else if (t > 0 && t % kPingEvery == 0 && t != lastPingTick_) {
                lastPingTick_ = t;
                send(code::Ping);
            }
            // Only a ping answer or an accepted login sets alive_ again.
            if (t >= kAliveLimit) alive_ = false;
        } else if (!loginSent_ && t >= 0) {
            send(loginMessage(opt_.password ? opt_.password() : std::string()));
            loginSent_ = true;
        }
    }
    if (!running_.load()) disconnect();
}

// Codes below code::Answer are requests from the server and are answered here; the others are
// answers to what this client sent.
void SincClient::handle(std::span<const std::uint8_t> m) {
    const std::uint8_t c = codeOf(m);
    auto d = dataOf(m);
    switch (c) {
        case code::Identify:
            send(buildMessage(code::Identify | code::Answer, receiverIdentification()));
            return;
        case code::Login:
            return;
        case code::Ping:
            send(code::Ping | code::Answer);
            return;
        case code::Table:
            // The table is read under its lock into a snapshot, then sent as however many answer
            // messages tableAnswers makes of it; in output mode the answer is empty.
            if (opt_.mode == Mode::Sync && opt_.table) {
                std::vector<TableRecord> recs;
                auto lock = TabelaKorvex::Lock();
                const int n = opt_.table->Count();
                for (int i = 0; i < n; ++i) {
                    if (KorvexEqtoPtr e = opt_.table->ItemAt(i))
                        recs.push_back({idNumber(e->ID), static_cast<std::uint8_t>(e->STATUS),
                                        static_cast<std::uint16_t>(e->TIMEOUT)});
                }
                for (const Bytes& a : tableAnswers(recs)) send(a);
            } else {
                send(code::Table | code::Answer);
            }
            return;
        case code::ResetPassword:
        case code::Add:
        case code::Delete:
        case code::Change:
            // The change is applied only in sync mode with a table, but it is acknowledged in
            // every case.
            if (opt_.mode == Mode::Sync && opt_.table) applyChange(m);
            send(static_cast<std::uint8_t>(c | code::Answer));
            return;
        case code::EventControl:
            // The confirmation covers the last line sent, so confirmed_ takes sent_ and the
            // waiting SendEvent wakes.
            if (!d.empty() && d[0] == kEventReceived) {
                {
                    std::lock_guard lk(mu_);
                    confirmed_ = sent_;
                }
                cv_.notify_all();
            }
            return;
        case code::Goodbye:
            send(code::Goodbye | code::Answer);
            disconnect();
            return;
        case code::Login | code::Answer:
            if (resultOf(m) != kAccepted) {
                state_ = PasswordRefused;
                loggedIn_ = false;
                if (failedAttempts_ < 255) ++failedAttempts_;
            } else {
                state_ = Synchronised;
                loggedIn_ = true;
                alive_ = true;
                // Asked for again at the next login until the whole table has arrived.
                if (tableRequestDue_) send(code::Table);
            }
            loginSent_ = false;
            return;
        case code::Ping | code::Answer:
            alive_ = true;
            return;
        case code::Table | code::Answer:
            if (opt_.mode == Mode::Sync && opt_.table) merge(m);
            return;
        case code::Goodbye | code::Answer:
            disconnect();
            return;
        default:
            // Unknown requests get code::Unhandled; unknown answers are ignored.
            if (c < code::Answer) send(code::Unhandled);
            return;
    }
}

// Only modules the table lacks are added, with status 0, password "0000" and the sender's timeout;
// existing ones are left as they are. tableChanged_ is set even when nothing was added.
void SincClient::merge(std::span<const std::uint8_t> m) {
    TabelaKorvex& t = *opt_.table;
    const auto recs = tableRecordsOf(m);
    for (std::size_t k = 0; k < recs.size(); ++k) {
        const std::string id = idText(recs[k].id);
        if (t.FindById(id)) continue;
        auto rec = std::make_shared<KorvexEqto>();
        rec->ID = id;
        rec->STATUS = 0;
        rec->PASSWORD = "0000";
        rec->TIMEOUT = recs[k].timeout;
        t.StoreItem(rec, k == 0 ? 1 : 0);
    }
    // The last part of the table: the file holds the merge at once.
    if (!tableAnswerContinues(m)) {
        t.FlushIfDirty();
        tableRequestDue_ = false;
    }
    tableChanged_ = true;
}

// A message that does not read as an edit is ignored; only edits for which ForTable is true raise
// the table-change flag.
void SincClient::applyChange(std::span<const std::uint8_t> m) {
    const auto edit = ModuleEdit::FromMessage(m);
    if (!edit) return;
    ModuleEdits(*opt_.table).Apply(*edit);
    if (edit->ForTable()) tableChanged_ = true;
}

}  // namespace korvex
