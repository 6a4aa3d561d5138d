/*
 * The receiver's sync service. A net::Servidor listener hands each accepted connection to a
 * Connection, which builds a SyncConServer on its first poll; the SincServ acts as that protocol's
 * host, checking logins with a wait after wrong passwords, throttling reports, and keeping a
 * change queue and a status list, each numbered by a sequence that every connection follows with
 * its own cursor. Events from this receiver go to subscribed peers' buffers or, for peers away, to
 * their folders under Database; events forwarded by a peer are taken into the sink at most once.
 * In backup mode Start also runs a SincClient to the main receiver, and StatusLine sums up
 * listener, password and client state. Each lock guards its own group of fields.
 */
#include "receiver/sync/SincServ.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/net/CalderProtocol.h"
#include "common/net/Servidor.h"
#include "common/sync/SyncCodec.h"
#include "common/util/Files.h"
#include "receiver/config/Configuracao.h"
#include "receiver/config/ProtectionPassword.h"
#include "receiver/output/EventBuffer.h"
#include "receiver/sync/SincClient.h"
#include "receiver/sync/SyncConServer.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

using namespace sync;

namespace {

constexpr const char* kNoPasswordLine =
    "Sinc.: sem senha de prote\xE7\xE3o, logins recusados (korvex --set-password).";

// Keys of report's throttle: each kind is limited on its own.
enum ReportKind {
    kReportNoPassword,
    kReportWrongPassword,
    kReportOversized,
    kReportForwarded,
    kReportWaiting
};

// Unlike the client's port reading, 0 is accepted here; text that is not wholly a number from 0 to
// 65535 gives the fallback.
int portOf(const std::string& text, int fallback) {
    int v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 65535) return fallback;
    return v;
}

// Four decimal numbers, none above 255, joined by dots.
bool isIPv4Name(std::string_view name) {
    int parts = 0;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t j = i;
        int v = 0;
        while (j < name.size() && name[j] >= '0' && name[j] <= '9' && j - i < 3)
            v = v * 10 + (name[j++] - '0');
        if (j == i || v > 255) return false;
        ++parts;
        if (j == name.size()) return parts == 4;
        if (name[j] != '.' || parts == 4) return false;
        i = j + 1;
    }
    return false;
}

std::string trimLineEnd(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

// The file that remembers the last event line taken in from a peer that forwards events.
std::string forwardedMemoryFile(const std::string& peer) {
    // The peer's address is part of the file name, one file per peer.
    return "Database/encaminhado-" + peer + ".txt";
}

}  // namespace

// ---- the listener's view of one connection ---------------------------------------------------

// Adapts a SyncConServer to the listener framework: the framework moves the bytes, the
// SyncConServer does the protocol.
class SincServ::Connection final : public net::CalderProtocol {
  public:
    Connection(net::ConnectionId connection, SincServ& owner, std::uint64_t id)
        : CalderProtocol(connection), owner_(owner), id_(id) {}

    // The connection's timers count whole seconds: it is polled every second, and at once when
    // it has more queued work than one pass sends.
    net::PollResult poll() override {
        // The SyncConServer is made on the first poll; a drop that came before it is passed on to
        // it at once.
        if (!server_) {
            server_ = owner_.MakeConnection(id_, peerAddress(), in(), out());
            if (dropped_) server_->drop();
        }
        const SyncConServer::Result r = server_->poll();
        if (r.close) return net::PollResult::close();
        // again asks to be polled at once, when more work is queued than one pass sends; otherwise
        // the next poll comes in one second.
        if (r.again) return net::PollResult::again();
        return net::PollResult::keep(1);
    }

    // It may run before the SyncConServer exists; waking the connection makes the listener poll it
    // soon, so the drop takes effect without waiting for its timer.
    void drop() {
        dropped_ = true;
        if (server_) server_->drop();
        owner_.wakeConnection(connectionId());
    }
    bool loggedIn() const { return server_ && server_->loggedIn(); }
    // A peer not logged in may be closed to make room for others (see net::Servidor).
    bool established() const override { return loggedIn(); }
    bool closing() const { return dropped_ || (server_ && server_->closing()); }
    bool special() const { return server_ && server_->special(); }
    void release() { server_.reset(); }

  private:
    SincServ& owner_;
    const std::uint64_t id_;
    std::unique_ptr<SyncConServer> server_;
    bool dropped_ = false;
};

// ---- construction -----------------------------------------------------------------------------

SincServ::SincServ(Configuracao& settings, Options options)
    : cfg_(settings),
      opt_(std::move(options)),
      clock_(opt_.clock ? *opt_.clock : Clock::system()),
      table_(std::make_unique<TabelaKorvex>(opt_.tableFile, clock_)),
      password_(std::make_shared<ProtectionPassword>(opt_.passwordFile)) {
    // Folders of peers that are away are found at construction, so fan-out to them works before
    // Start.
    refreshPeerFolders();
}

// Client and listener are taken out under the lock and destroyed outside it; wakeTarget_ is
// cleared before the shutdown so wake calls from other threads no longer reach the listener.
SincServ::~SincServ() {
    std::unique_ptr<SincClient> client;
    std::unique_ptr<net::Servidor> listener;
    {
        std::lock_guard lk(listenerMu_);
        client = std::move(client_);
        listener = std::move(listener_);
    }
    client.reset();
    {
        std::lock_guard lk(wakeMu_);
        wakeTarget_ = nullptr;
    }
    if (listener) listener->shutdown();
}

std::unique_ptr<SyncService> makeSincServ(Configuracao& settings, SincServ::Options options) {
    return std::make_unique<SincServ>(settings, std::move(options));
}

std::unique_ptr<SyncConServer> SincServ::MakeConnection(std::uint64_t id, const std::string& peer,
                                                        net::ByteBuffer& in, net::ByteBuffer& out) {
    return std::make_unique<SyncConServer>(id, peer, in, out, *this, clock_);
}

// Start may run again: the old listener is shut down and destroyed before the new one is created
// on the port.
void SincServ::Start() {
    std::unique_ptr<net::Servidor> old;
    std::unique_ptr<SincClient> oldClient;
    {
        std::lock_guard lk(listenerMu_);
        old = std::move(listener_);
    }
    {
        std::lock_guard lk(wakeMu_);
        wakeTarget_ = nullptr;
    }
    // Its connections end as any others: closed, then handed to the disconnect handler.
    if (old) old->shutdown();
    old.reset();

    // A listenPort of 0 or more in the options overrides the setting; a Porta that is not a port
    // number gives kDefaultPort.
    const int port =
        opt_.listenPort >= 0 ? opt_.listenPort : portOf(cfg_.sincronismo.Porta.get(), kDefaultPort);
    net::Servidor::Config c;
    c.kind = 2;
    c.threadName = "korvex-sinc";
    c.bufferLimit = 2048;
    c.port = port;
    // A negative setting leaves the listener's own default.
    if (const int pending = cfg_.seguranca.MaxPendentesPorEndereco.load(); pending >= 0)
        c.pendingPerAddress = pending;
    // Runs on the listener's thread: live_ keeps connections in the order they were made, and each
    // new connection may shed the oldest one not logged in.
    c.factory = [this](net::ConnectionId id, int) -> std::unique_ptr<net::CalderProtocol> {
        auto conn = std::make_unique<Connection>(id, *this, nextConnectionId_++);
        live_.push_back(conn.get());
        ++connectionCount_;
        shedNotLoggedIn();
        return conn;
    };
    c.onDisconnect = [this](std::unique_ptr<net::CalderProtocol> p) {
        // Only the factory above creates the protocols, so each one is a Connection.
        auto* conn = static_cast<Connection*>(p.get());
        connectionEnded(*conn);
    };
    std::unique_ptr<net::Servidor> listener;
    bool listening = false;
    try {
        listener = std::make_unique<net::Servidor>(std::move(c));
        listener->setMaxConnections(0);
        listening = listener->start();
        // A listener that exists but does not listen makes the status line say "Sincronismo não
        // operante"; one that could not be built is dropped, and the status says "Sem servidor de
        // sincronismo".
        if (!listening && opt_.messageLog)
            opt_.messageLog("Sincronismo: porta " + std::to_string(port) +
                            " n\xE3o pode ser aberta: " + std::strerror(errno));
    } catch (const std::exception& e) {
        if (opt_.messageLog) opt_.messageLog(std::string("Sincronismo: ") + e.what());
        listener.reset();
    }
    {
        std::lock_guard lk(wakeMu_);
        // Wakes reach only a listener that has been started.
        wakeTarget_ = listener.get();
    }
    std::unique_ptr<SincClient> client;
    // Backup mode: Enabled and a nonzero Tipo.
    const bool backup = cfg_.sincronismo.Enabled.load() && cfg_.sincronismo.Tipo.load();
    if (backup) {
        SincClient::Options o;
        o.address = cfg_.sincronismo.Endereco.get();
        o.port = cfg_.sincronismo.Porta.get();
        o.mode = SincClient::Mode::Sync;
        // The password is read at every login through this lambda, so a new protection password is
        // used on the next login.
        o.password = [this] { return protectionPassword(); };
        o.table = table_.get();
        o.clock = &clock_;
        {
            std::lock_guard lk(listenerMu_);
            // The previous client is destroyed, joining its thread, before the new one is made, so
            // the two never connect at once.
            oldClient = std::move(client_);
        }
        oldClient.reset();
        client = std::make_unique<SincClient>(std::move(o));
    }
    std::lock_guard lk(listenerMu_);
    listener_ = std::move(listener);
    if (client) client_ = std::move(client);
}

void SincServ::wakeListener() {
    std::lock_guard lk(wakeMu_);
    if (wakeTarget_) wakeTarget_->wake();
}

void SincServ::wakeConnection(net::ConnectionId id) {
    std::lock_guard lk(wakeMu_);
    if (wakeTarget_) wakeTarget_->wakeConnection(id);
}

// On the listener's thread: too many connections that have not logged in; the oldest goes.
void SincServ::shedNotLoggedIn() {
    std::size_t waiting = 0;
    for (Connection* c : live_)
        if (!c->loggedIn() && !c->closing()) ++waiting;
    if (waiting <= kMaxNotLoggedIn) return;
    // Only one connection goes per new connection; as live_ is in creation order, the first match
    // is the oldest.
    for (Connection* c : live_) {
        if (!c->loggedIn() && !c->closing()) {
            c->drop();
            return;
        }
    }
}

// The connection leaves live_ before its SyncConServer is released; a failure while releasing is
// logged rather than passed back to the listener.
void SincServ::connectionEnded(Connection& c) {
    if (c.special()) --specialCount_;
    live_.erase(std::remove(live_.begin(), live_.end(), &c), live_.end());
    try {
        c.release();
        --connectionCount_;
    } catch (...) {
        Log::failed(Area::Sync, "SincServ::connectionEnded");
    }
}

bool SincServ::Listening() const {
    std::lock_guard lk(listenerMu_);
    return listener_ && listener_->isListening();
}

int SincServ::BoundPort() const {
    std::lock_guard lk(listenerMu_);
    return listener_ ? listener_->boundPort() : 0;
}

// ---- status line ------------------------------------------------------------------------------

std::string SincServ::StatusLine() const {
    // The peer folders are listed again on each call; with no special connection left, the status
    // list is emptied, since only those connections follow it.
    refreshPeerFolders();
    if (specialCount_.load() < 1) {
        std::lock_guard lk(statusMu_);
        status_.clear();
    }
    std::string text;
    int level = Fail;
    bool hasListener, listening;
    int clientState = -1;
    {
        std::lock_guard lk(listenerMu_);
        hasListener = listener_ != nullptr;
        listening = hasListener && listener_->isListening();
        if (client_) clientState = client_->StatusState();
    }
    // The first case that holds picks the text: no listener, not listening, no password, sync off,
    // then the backup's client state, then the main receiver's count of connections.
    const bool enabled = cfg_.sincronismo.Enabled.load();
    const int n = connectionCount_.load();
    if (!hasListener) {
        text = "Sem servidor de sincronismo";
    } else if (!listening) {
        text = "Sincronismo n\xE3o operante";
    } else if (!hasProtectionPassword()) {
        text = kNoPasswordLine;
        level = enabled ? Fail : NotInUse;
    } else if (!enabled) {
        text =
            "Conex\xF5"
            "es de Sinc.: " +
            std::to_string(n);
        level = NotInUse;
    } else if (cfg_.sincronismo.Tipo.load()) {
        switch (clientState) {
            case -1:
                text = "Falha de sincronismo.";
                break;
            case SincClient::Synchronised:
                text = "Sincronizado ao Principal";
                level = Good;
                break;
            case SincClient::PasswordRefused:
                text = "Sinc.: Senha errada.";
                break;
            case SincClient::NoConnection:
                text = "Sinc.: Sem Conex\xE3o.";
                break;
            case SincClient::Synchronising:
                text = "Sincronizando...";
                level = Synchronising;
                break;
            case SincClient::KeysDiffer:
                text = "Sinc.: chave de sincronismo diferente da do Principal?";
                break;
            default:
                text = "Falha de sincronismo.";
                break;
        }
    } else if (waitCount_.load() < kWaitPolls) {
        ++waitCount_;
        text = n != 0 ? "Sincronizado Backup: " + std::to_string(n) : "Aguardando Sincronismo...";
        level = Good;
    } else {
        text = "Falha de sincronismo.";
    }
    {
        std::lock_guard lk(keysMu_);
        // The keys warning is added for kKeyMismatchShown seconds after the last unreadable first
        // message.
        if (!keysDifferLast_.empty() &&
            clock_.nowMillis() / 1000 - keysDifferSince_ < kKeyMismatchShown)
            text += " - chave de sincronismo diferente em " + keysDifferLast_ + "?";
    }
    level_ = level;
    return text;
}

bool SincServ::TakeTableChange() {
    // The service's own flag is read first; only when it is clear is the client asked, so one call
    // never clears both.
    if (tableChanged_.exchange(false)) return true;
    std::lock_guard lk(listenerMu_);
    return client_ && client_->TakeTableChange();
}

// ---- passwords and reports ----------------------------------------------------------------------

bool SincServ::hasProtectionPassword() const {
    return password_->current().isSet();
}

std::string SincServ::protectionPassword() const {
    return password_->current().text;
}

// A peer still in its wait is refused without the password being checked; a right password clears
// its refusal record. The record map stays below kLoginAddressesKept: stale entries are pruned
// first, and then any that no longer wait.
SyncServerHost::Login SincServ::checkLogin(const std::string& peer, std::string_view password) {
    const auto now = clock_.monotonic();
    {
        std::lock_guard lk(loginMu_);
        auto it = loginRefusals_.find(peer);
        if (it != loginRefusals_.end() && it->second.waiting(now)) return Login::Waiting;
    }
    const StoredPassword p = password_->current();
    if (!p.isSet()) return Login::NoPassword;
    const bool right = p.matches(password);
    std::lock_guard lk(loginMu_);
    if (right) {
        loginRefusals_.erase(peer);
        return Login::Accepted;
    }
    if (loginRefusals_.size() >= kLoginAddressesKept) {
        std::erase_if(loginRefusals_, [&](const auto& e) { return e.second.stale(now); });
        // Still full (a flood of fresh addresses): forget the ones that wait no longer.
        if (loginRefusals_.size() >= kLoginAddressesKept)
            std::erase_if(loginRefusals_, [&](const auto& e) { return !e.second.waiting(now); });
    }
    loginRefusals_[peer].refuse(now);
    return Login::Wrong;
}

void SincServ::loginRefused(const std::string& peer, Login why) {
    if (why == Login::NoPassword)
        report(kReportNoPassword, "Sincronismo: login de " + peer +
                                      " recusado: o receptor n\xE3o tem senha de prote\xE7\xE3o "
                                      "(SEG.CFG); crie a senha aqui e no outro lado com korvex "
                                      "--set-password ou \"Proteger Servidor\".");
    else if (why == Login::Waiting)
        report(kReportWaiting, "Sincronismo: login de " + peer +
                                   " recusado sem conferir a senha: senhas erradas demais "
                                   "desse endere\xE7o, espera em curso.");
    else
        report(kReportWrongPassword, "Sincronismo: senha errada no login de " + peer + ".");
}

void SincServ::oversizedMessage(const std::string& peer, std::size_t length) {
    report(kReportOversized, "Sincronismo: mensagem de " + std::to_string(length) + " bytes de " +
                                 peer + " recusada; conex\xE3o encerrada.");
}

// A readable first message clears the peer from the list and from the status suffix. An unreadable
// one always updates the suffix and its time but is logged once per peer in the list, which keeps
// the last kKeyMismatchPeers peers, dropping the oldest.
void SincServ::openingRead(const std::string& peer, bool readable) {
    {
        std::lock_guard lk(keysMu_);
        auto told = std::find(keysDiffer_.begin(), keysDiffer_.end(), peer);
        if (readable) {
            if (told != keysDiffer_.end()) keysDiffer_.erase(told);
            if (keysDifferLast_ == peer) keysDifferLast_.clear();
            return;
        }
        keysDifferLast_ = peer;
        keysDifferSince_ = clock_.nowMillis() / 1000;
        if (told != keysDiffer_.end()) return;
        keysDiffer_.push_back(peer);
        if (keysDiffer_.size() > kKeyMismatchPeers) keysDiffer_.pop_front();
    }
    if (opt_.messageLog)
        opt_.messageLog("Sincronismo: a primeira mensagem de " + peer +
                        " n\xE3o p\xF4"
                        "de ser lida, a chave de sincronismo de l\xE1 deve ser outra; " +
                        std::string(kSameKeyAdvice) + ". Conex\xE3o encerrada.");
}

// One line per kind and minute at most; the lines held back are counted in the next one.
void SincServ::report(int kind, const std::string& text) {
    // Traced: a wrong-password line at second 100 is written; two more within kReportEvery are
    // held; the first one after that is written with " (+2)" and starts the count again. A kind's
    // first line is always written, since last starts at 0.
    if (!opt_.messageLog) return;
    const std::int64_t now = clock_.nowMillis() / 1000;
    std::string line;
    {
        std::lock_guard lk(reportMu_);
        auto& [last, held] = reports_[kind];
        if (last != 0 && now - last < kReportEvery) {
            ++held;
            return;
        }
        line = text;
        if (held > 0) line += " (+" + std::to_string(held) + ")";
        last = now;
        held = 0;
    }
    opt_.messageLog(line);
}

bool SincServ::othersMayChange() {
    return cfg_.sincronismo.Farlink_Acess.load();
}

// ---- registration log -------------------------------------------------------------------------

std::string SincServ::RegistrationLogName(const std::string& logPath, const LocalTime& day) {
    // The day's file goes in the folder of the configured log path: "/var/log/x.log" gives
    // "/var/log/" plus the day stamp and "_cadastro.log"; a path with no separator gives a bare
    // file name.
    const std::size_t cut = logPath.find_last_of("/\\");
    const std::string folder = cut == std::string::npos ? "" : logPath.substr(0, cut + 1);
    return withSlashes(folder + dayStamp(day) + "_cadastro.log");
}

void SincServ::logRegistration(const std::string& peer, const std::string& text) {
    if (!cfg_.arquivolog.Enabled.load()) return;
    const LocalTime t = clock_.local();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%04d %02d:%02d:%02d ", t.day, t.month, t.year,
                  t.hour, t.minute, t.second);
    // The stamp ends in a space, so the line reads "dd/mm/yyyy hh:mm:ss  - peer - text" with CR
    // LF; appending under logMu_ keeps lines of different threads whole.
    const std::string line = std::string(stamp) + " - " + peer + " - " + text + "\r\n";
    const std::string name = RegistrationLogName(cfg_.arquivolog.path.get(), t);
    std::lock_guard lk(logMu_);
    int error = 0;
    const bool written = appendToFile(name, line, 0600, true, error);
    registrationLogWatch_.Result(written, name, error);
}

// ---- change queue -----------------------------------------------------------------------------

std::uint64_t SincServ::lastChange() {
    std::lock_guard lk(sendMu_);
    return changeSeq_;
}

void SincServ::queueChange(std::uint64_t source, std::span<const std::uint8_t> message) {
    {
        std::lock_guard lk(sendMu_);
        // Each change takes the next sequence number; past kChangeQueueLimit the oldest are
        // dropped, and a cursor behind them goes on from the oldest left.
        changes_.push_back({++changeSeq_, source, {message.begin(), message.end()}});
        while (changes_.size() > kChangeQueueLimit) changes_.pop_front();
    }
    wakeListener();
}

bool SincServ::nextChange(std::uint64_t& cursor, std::uint64_t self,
                          std::vector<std::uint8_t>& message, bool& more) {
    std::lock_guard lk(sendMu_);
    more = false;
    auto it = std::find_if(changes_.begin(), changes_.end(),
                           [&](const Change& c) { return c.seq > cursor; });
    // A connection's own changes are stepped over with the cursor moved past them. Traced with
    // self 2 and cursor 4 over seqs 5 (source 2), 6 (source 3) and 7 (source 2): seq 5 is skipped,
    // seq 6 is returned with the cursor at 6, and more is false because seq 7 is from self.
    for (; it != changes_.end(); ++it) {
        cursor = it->seq;
        if (it->source == self) continue;
        message = it->message;
        more = std::any_of(std::next(it), changes_.end(),
                           [&](const Change& c) { return c.source != self; });
        return true;
    }
    return false;
}

std::size_t SincServ::QueuedChanges() const {
    std::lock_guard lk(sendMu_);
    return changes_.size();
}

void SincServ::ForwardEdit(const ModuleEdit& edit) {
    // Source 0 marks an edit of this receiver itself.
    queueChange(0, edit.Message());
}

// ---- status list ------------------------------------------------------------------------------

std::uint64_t SincServ::lastStatus() {
    std::lock_guard lk(statusMu_);
    return statusSeq_;
}

// Returns the first entry past the cursor and moves the cursor to it; entries dropped by the limit
// are never seen.
bool SincServ::nextStatus(std::uint64_t& cursor, std::array<std::uint8_t, 3>& entry) {
    std::lock_guard lk(statusMu_);
    for (const StatusEntry& e : status_) {
        if (e.seq > cursor) {
            cursor = e.seq;
            entry = e.bytes;
            return true;
        }
    }
    return false;
}

void SincServ::addStatus(std::uint16_t id, std::uint8_t status) {
    {
        std::lock_guard lk(statusMu_);
        // An entry is the module's id, high byte first, then the status: id 0x0102 with status 5
        // gives {1, 2, 5}.
        status_.push_back(
            {++statusSeq_,
             {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), status}});
        while (status_.size() > kStatusListLimit) status_.pop_front();
    }
    wakeListener();
}

void SincServ::NoteStatusChange(std::int32_t module, std::int32_t state) {
    // Only registration tools and the programming software follow them.
    if (specialCount_.load() < 1) return;
    addStatus(static_cast<std::uint16_t>(module), static_cast<std::uint8_t>(state));
}

std::size_t SincServ::StatusEntries() const {
    std::lock_guard lk(statusMu_);
    return status_.size();
}

// ---- events -----------------------------------------------------------------------------------

std::shared_ptr<EventBuffer> SincServ::subscribe(const std::string& peer) {
    std::lock_guard lk(subMu_);
    Subscription& s = subscribers_[peer];
    if (!s.store) {
        try {
            s.store = std::make_shared<EventBuffer>(peer, Durability::None);
        } catch (...) {
            Log::failed(Area::Sync, "Reserva de eventos de " + peer);
            subscribers_.erase(peer);
            return nullptr;
        }
    }
    ++s.users;
    return s.store;
}

// The subscription is found by its buffer; at zero users it is removed.
void SincServ::unsubscribe(std::shared_ptr<EventBuffer> store) {
    if (!store) return;
    {
        std::lock_guard lk(subMu_);
        for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
            if (it->second.store == store) {
                if (--it->second.users <= 0) subscribers_.erase(it);
                break;
            }
        }
    }
    // Its folder collects events from now on, from what its store left in it.
    refreshPeerFolders();
}

// The folders under Database named like IPv4 addresses are tallied again. For a folder already
// known, the largest size is kept and the count gains what fan-out wrote meanwhile: written 10
// before listing and 12 after adds 2. Folders no longer found, or without a tally, are dropped.
void SincServ::refreshPeerFolders() const {
    std::map<std::string, std::uint64_t> writtenBefore;
    {
        std::lock_guard lk(foldersMu_);
        for (const PeerFolder& f : folders_) writtenBefore[f.name] = f.written;
    }
    std::vector<PeerFolder> found;
    if (DIR* dir = ::opendir("Database")) {
        while (struct dirent* de = ::readdir(dir)) {
            std::string name(de->d_name);
            if (!isIPv4Name(name)) continue;
            if (auto tally = EventBuffer::TallyFolder(name)) found.push_back({name, *tally, 0});
        }
        ::closedir(dir);
    }
    std::lock_guard lk(foldersMu_);
    // Files the fan-out wrote while the folders were listed may be missing from the tallies.
    for (PeerFolder& f : found) {
        auto old = std::find_if(folders_.begin(), folders_.end(),
                                [&](const PeerFolder& o) { return o.name == f.name; });
        if (old == folders_.end()) continue;
        f.tally.largest = std::max(f.tally.largest, old->tally.largest);
        auto before = writtenBefore.find(f.name);
        if (before != writtenBefore.end())
            f.tally.count += static_cast<int>(old->written - before->second);
        f.written = old->written;
    }
    folders_ = std::move(found);
}

// Subscribed peers get the line in their buffers; every other known folder gets it on disk. The
// listener is woken only when a subscriber is open.
void SincServ::FanOutEvent(std::string_view record, std::int32_t source) {
    const std::string line = subscriberLine(record, source);
    std::set<std::string> open;
    {
        std::lock_guard lk(subMu_);
        for (auto& [peer, s] : subscribers_) {
            s.store->Add(line);
            open.insert(peer);
        }
    }
    // Peers that subscribed once and are away now keep collecting in their folders.
    {
        std::lock_guard lk(foldersMu_);
        for (PeerFolder& f : folders_) {
            if (open.count(f.name)) continue;
            if (EventBuffer::AddToTalliedFolder(f.name, f.tally, line, Durability::None))
                ++f.written;
        }
    }
    if (!open.empty()) wakeListener();
}

void SincServ::SetEventSink(EventSink* sink) {
    // Waits for an event being handed to the old sink.
    std::lock_guard lk(sinkMu_);
    sink_ = sink;
}

// true means the sender may forget the line: taken in, a repeat already taken, or a line that can
// never be read; false leaves it with the sender. The last line from each peer is read from its
// file on first use, and it is written back by the sink's callback, restored to the previous line
// when the event was not taken.
bool SincServ::forwardedEvent(const std::string& peer, std::string_view text) {
    if (cfg_.serial.sersync.load()) {
        // This receiver forwards its own events: taking others' in could send them round in a
        // circle. They stay with the sender.
        report(kReportForwarded, "Sincronismo: eventos encaminhados por " + peer +
                                     " recusados: este receptor tamb\xE9m encaminha (sersync).");
        return false;
    }
    bool repeated = false;
    const std::string line = trimLineEnd(stripRepeat(text, repeated));
    auto ev = eventFromLogLine(line);
    if (!ev) return true;  // can never be taken in: not held against the sender
    std::lock_guard lk(sinkMu_);
    if (!sink_) return false;
    auto last = lastForwarded_.find(peer);
    if (last == lastForwarded_.end()) {
        std::string remembered;
        readWholeFile(forwardedMemoryFile(peer), remembered);
        last = lastForwarded_.emplace(peer, trimLineEnd(remembered)).first;
    }
    // Taken in before the sender knew it: the last line taken from it, or (killed after
    // storing it and before remembering it) an event still waiting here. The line is
    // remembered before the event can be delivered, so a delivered event is always one of
    // the two.
    if (repeated && (last->second == line || sink_->HoldsPending(ev->record, ev->source)))
        return true;
    const std::string previous = last->second;
    return sink_->AddEventRemembered(ev->record, ev->source, [&](bool taken) {
        last->second = taken ? line : previous;
        writeFileAtomic(forwardedMemoryFile(peer), last->second);
    });
}

std::unique_ptr<ForwardingLink> SincServ::CreateForwardingLink(const std::string& host,
                                                               const std::string& port) {
    SincClient::Options o;
    o.address = host;
    o.port = port;
    o.mode = SincClient::Mode::Output;
    // The monitoring output keeps its link after this service is gone: nothing of it here.
    o.password = [password = password_] { return password->current().text; };
    o.clock = &clock_;
    return std::make_unique<SincClient>(std::move(o));
}

}  // namespace korvex
