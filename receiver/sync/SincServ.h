#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/ByteBuffer.h"
#include "common/util/Clock.h"
#include "common/util/RefusalCount.h"
#include "common/util/WriteWatch.h"
#include "receiver/output/EventBuffer.h"
#include "receiver/output/MonitoringSinks.h"
#include "receiver/sync/SyncServerHost.h"

namespace korvex {

class Configuracao;
class ProtectionPassword;
class SincClient;
class SyncConServer;
class TabelaKorvex;
namespace net {
class Servidor;
}

// The receiver's sync and registration service: the listener of the sync port (one
// SyncConServer per connection), the state the connections share (change queue, status list,
// subscribers' event stores), the status line, the registration log cadastro.log, the fan-out
// of every event to the subscribers, and on a backup receiver the client that follows the main
// receiver.
//
// While the receiver has no protection password (SEG.CFG missing or holding the empty text)
// every login is refused: the status line and the message log say so. The password is held in
// memory (ProtectionPassword): a login needs no descriptor to be checked.
class SincServ final : public SyncService, public SyncServerHost {
  public:
    using MessageLog = std::function<void(const std::string&)>;

    struct Options {
        MessageLog messageLog;         // lines for the receiver's message log (may be empty)
        const Clock* clock = nullptr;  // null: the system clock
        std::string passwordFile = "SEG.CFG";
        std::string tableFile = "Database/modulos.xml";
        // The port the listener takes instead of [sincronismo] Porta (-1: the setting); lets a
        // main receiver and its backup share one machine, where they cannot share one port.
        int listenPort = -1;
    };

    static constexpr std::size_t kChangeQueueLimit = 49;
    static constexpr std::size_t kStatusListLimit = 101;
    static constexpr int kWaitPolls = 21;
    static constexpr int kDefaultPort = 4000;
    // Connections that have not logged in: above this many, the oldest of them is dropped.
    static constexpr std::size_t kMaxNotLoggedIn = 64;
    // Seconds between two message-log lines about the same kind of refusal.
    static constexpr int kReportEvery = 60;
    // Seconds the status line names a peer whose sync key differs, after its last connection.
    static constexpr int kKeyMismatchShown = 60;
    // Peers remembered as told that their sync key differs (the oldest are forgotten).
    static constexpr std::size_t kKeyMismatchPeers = 256;

    // Status levels.
    enum Level { Good = 0, Fail = 1, NotInUse = 2, Synchronising = 4 };

    // The module table's statics must be initialised (the service opens a handle).
    SincServ(Configuracao& settings, Options options);
    ~SincServ() override;
    SincServ(const SincServ&) = delete;
    SincServ& operator=(const SincServ&) = delete;

    // ---- SyncService ----
    void Start() override;
    // Computes the status line and its level; call once a second, then StatusLevel(). Also
    // looks at Database/ again for folders that collect events for absent peers.
    std::string StatusLine() const override;
    int StatusLevel() const override { return level_.load(); }
    bool TakeTableChange() override;
    void NoteStatusChange(std::int32_t module, std::int32_t state) override;
    void SetEventSink(EventSink* sink) override;
    void FanOutEvent(std::string_view record, std::int32_t source) override;
    std::unique_ptr<ForwardingLink> CreateForwardingLink(const std::string& host,
                                                         const std::string& port) override;
    // ---- ModuleNotices: edits made in the receiver's own windows, forwarded to every peer ----
    void ForwardEdit(const ModuleEdit& edit) override;
    void StatusNotice(std::uint16_t id, std::uint8_t status) override { addStatus(id, status); }

    // For tests and the status line.
    bool Listening() const;
    int BoundPort() const;
    int ConnectionCount() const { return connectionCount_.load(); }
    int SpecialCount() const { return specialCount_.load(); }
    std::size_t QueuedChanges() const;
    std::size_t StatusEntries() const;
    SincClient* Client() const { return client_.get(); }
    // The registration log's file name for a day.
    static std::string RegistrationLogName(const std::string& logPath, const LocalTime& day);

    // The server side of one connection, made without a socket (tests drive it directly).
    std::unique_ptr<SyncConServer> MakeConnection(std::uint64_t id, const std::string& peer,
                                                  net::ByteBuffer& in, net::ByteBuffer& out);
    // The host interface its connections use (tests).
    SyncServerHost& Host() { return *this; }

  private:
    class Connection;

    // ---- SyncServerHost ----
    TabelaKorvex& table() override { return *table_; }
    bool othersMayChange() override;
    Login checkLogin(const std::string& peer, std::string_view password) override;
    void loginRefused(const std::string& peer, Login why) override;
    void oversizedMessage(const std::string& peer, std::size_t length) override;
    void openingRead(const std::string& peer, bool readable) override;
    void peerAlive() override { waitCount_ = 0; }
    void specialPeerJoined() override { ++specialCount_; }
    void tableChanged() override { tableChanged_ = true; }
    void logRegistration(const std::string& peer, const std::string& text) override;
    std::uint64_t lastChange() override;
    void queueChange(std::uint64_t source, std::span<const std::uint8_t> message) override;
    bool nextChange(std::uint64_t& cursor, std::uint64_t self, std::vector<std::uint8_t>& message,
                    bool& more) override;
    std::uint64_t lastStatus() override;
    bool nextStatus(std::uint64_t& cursor, std::array<std::uint8_t, 3>& entry) override;
    void addStatus(std::uint16_t id, std::uint8_t status) override;
    std::shared_ptr<EventBuffer> subscribe(const std::string& peer) override;
    void unsubscribe(std::shared_ptr<EventBuffer> store) override;
    bool forwardedEvent(const std::string& peer, std::string_view text) override;

    bool hasProtectionPassword() const;
    std::string protectionPassword() const;
    void report(int kind, const std::string& text);
    void wakeListener();
    void wakeConnection(std::int64_t connection);
    void connectionEnded(Connection& c);
    void shedNotLoggedIn();

    Configuracao& cfg_;
    Options opt_;
    const Clock& clock_;
    std::unique_ptr<TabelaKorvex> table_;
    // Shared with the forwarding links, which may outlive the service.
    std::shared_ptr<ProtectionPassword> password_;

    // The listener and the connections it serves (the latter on the listener's thread only).
    mutable std::mutex listenerMu_;
    std::unique_ptr<net::Servidor> listener_;
    std::vector<Connection*> live_;
    std::uint64_t nextConnectionId_ = 1;
    std::unique_ptr<SincClient> client_;
    // The listener that wake-ups go to (none while it is replaced); apart from listenerMu_ so
    // that the listener's own thread can ring it while Start waits for that thread.
    std::mutex wakeMu_;
    net::Servidor* wakeTarget_ = nullptr;

    std::atomic<int> connectionCount_{0};
    mutable std::atomic<int> waitCount_{0};
    std::atomic<int> specialCount_{0};
    std::atomic<bool> tableChanged_{false};
    mutable std::atomic<int> level_{Fail};

    struct Change {
        std::uint64_t seq;
        std::uint64_t source;  // connection id; 0 for the receiver's own changes
        std::vector<std::uint8_t> message;
    };
    mutable std::mutex sendMu_;
    std::deque<Change> changes_;
    std::uint64_t changeSeq_ = 0;

    struct StatusEntry {
        std::uint64_t seq;
        std::array<std::uint8_t, 3> bytes;
    };
    mutable std::mutex statusMu_;
    mutable std::deque<StatusEntry> status_;
    std::uint64_t statusSeq_ = 0;

    // Subscribers' stores by peer address, shared by the connections of one address.
    struct Subscription {
        std::shared_ptr<EventBuffer> store;
        int users = 0;
    };
    std::mutex subMu_;
    std::map<std::string, Subscription> subscribers_;

    // The sink of forwarded events; held while an event is handed to it.
    std::mutex sinkMu_;
    EventSink* sink_ = nullptr;
    std::unordered_map<std::string, std::string> lastForwarded_;  // under sinkMu_

    // What the fan-out knows of Database/: the folders named as IPv4 addresses, each with what
    // the rule of AddToFolder needs, so that an event lists, looks up and asks nothing. The
    // list is made again once a second (StatusLine) and when a peer stops following the events.
    struct PeerFolder {
        std::string name;
        EventBuffer::FolderTally tally;
        std::uint64_t written = 0;  // files the fan-out wrote into it
    };
    void refreshPeerFolders() const;
    mutable std::mutex foldersMu_;  // held while events are written into the folders
    mutable std::vector<PeerFolder> folders_;

    // Peers whose first message did not read: each is told once, until one of its connections
    // reads again; the last of them is named on the status line for a while.
    mutable std::mutex keysMu_;
    std::deque<std::string> keysDiffer_;
    std::string keysDifferLast_;
    std::int64_t keysDifferSince_ = 0;

    std::mutex reportMu_;
    std::map<int, std::pair<std::int64_t, int>> reports_;  // kind -> (last time, suppressed)
    // Wrong sync passwords per peer address: the back-off of the module port.
    static constexpr std::size_t kLoginAddressesKept = 4096;
    std::mutex loginMu_;
    std::unordered_map<std::string, RefusalCount> loginRefusals_;
    std::mutex logMu_;
    WriteWatch registrationLogWatch_{Area::Sync, "Log de cadastro"};
};

// Makes the receiver's sync service (see SincServ::Options).
std::unique_ptr<SyncService> makeSincServ(Configuracao& settings, SincServ::Options options = {});

}  // namespace korvex
