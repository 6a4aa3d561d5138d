#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/net/CalderProtocol.h"
#include "common/net/Conexao64.h"
#include "common/net/TimerWheel.h"
#include "common/util/Clock.h"
#include "common/util/ThreadCheck.h"

struct epoll_event;

namespace korvex::net {

// A TCP listener with a thread of its own: a reusable framework for a port whose connections
// each run one protocol object (CalderProtocol) made by a factory the user supplies.
//
// The thread accepts connections, spreads them over groups of at most 64 (Conexao64, at most
// 512 groups; the groups keep the connections' order and bound their number) and moves bytes
// between each socket and its protocol object's buffers. It waits in epoll on the listening
// socket, the connections' sockets and a wake-up descriptor. Every pass holds the lock (the
// user's, or the listener's own) and polls exactly the connections that need it: those with
// input or output, those rung by wakeConnection(), those whose output has just gone, those that
// asked to be polled again at once, and those whose deadline (the seconds their last poll asked
// for) has come. The deadlines sit in a timer wheel, so an idle connection costs nothing until
// its second.
//
// Requests from other threads (start, stop, wake-ups, the connection list, post()) reach the
// thread through one task queue rung by the wake-up descriptor.
class Servidor {
  public:
    // Receives a connection that has ended (its endSession() has run and its socket is closed).
    // Without a handler the listener destroys the protocol object itself.
    using DisconnectHandler = std::function<void(std::unique_ptr<CalderProtocol>)>;
    // Called once per wall-clock second while listening, inside the lock, with the seconds
    // field (0-59) of the local time.
    using SecondHook = std::function<void(int second)>;
    // Called at the end of every pass, inside the lock, on the listener's thread.
    using PassEndHook = std::function<void()>;
    using Task = std::function<void()>;

    struct Config {
        int kind = 0;             // what the owner calls this listener (0 module link, 1 relay)
        std::string threadName;   // shown by the system's thread tools (15 characters)
        ProtocolFactory factory;  // required
        DisconnectHandler onDisconnect;
        SecondHook onSecond;
        PassEndHook onPassEnd;
        OwnedRecursiveMutex* lock = nullptr;  // shared lock; null: the listener has its own
        std::size_t bufferLimit = 8192;       // unconsumed input per connection, output per pass
        // Output waiting for a peer above which its input is no longer read, so that a peer
        // that sends without reading cannot make the output grow without end (0: no bound).
        std::size_t outputLimit = 65536;
        const Clock* clock = nullptr;  // null: the system clock
        int port = 1733;
        int backlog = kBacklog;
        // Beyond this many connections not established (CalderProtocol::established) from one
        // peer address, a new one from it takes the place of the one of them silent longest
        // (0: never). Established ones do not count: many modules may sit behind one NAT
        // address.
        int pendingPerAddress = kPendingPerAddress;  // the start value of setPendingPerAddress
        // A connection not established that has sent bytes is closed to make room only when
        // its last bytes came this long ago.
        std::chrono::milliseconds quietBeforeEviction{1000};
        // A connection not established that was told something (its greeting, an answer) and
        // has not answered yet is in the middle of its login for this long: one address's
        // newcomers never push it out, and others only when no connection outside such a wait
        // is left, the address with the most connections not established losing first.
        std::chrono::milliseconds answerGrace{5000};
    };

    static constexpr std::size_t kMaxGroups = 512;
    static constexpr int kPendingPerAddress = 32;
    // The kernel cuts the listen backlog to net.core.somaxconn (at least SOMAXCONN): a storm of
    // reconnecting peers finds room in the queue.
    static constexpr int kBacklog = 65535;

    // Creates the thread, which waits until the listener is started. Throws std::system_error
    // when the wake-up descriptors or the thread cannot be created.
    explicit Servidor(Config config);
    ~Servidor();
    Servidor(const Servidor&) = delete;
    Servidor& operator=(const Servidor&) = delete;

    // Listens on the port (every local IPv4 address). True when listening, also when it already
    // was (no second socket); false when the socket cannot be created, bound or put to listen,
    // with the reason in lastError() and errno left as the failing call set it.
    bool start();
    // The step and the system's text of the last failed start ("bind: Address already in
    // use"); empty after a successful one.
    std::string lastError() const;
    // Stops listening; the thread then closes every connection of this listener.
    void stop();
    // Stops and ends the thread (waits for it). The listener cannot be started again.
    void shutdown();
    bool isListening() const { return listening_.load(); }

    // Every connection is polled in the next pass.
    void wake();
    // The connection with that number (if it is still there) is polled in the next pass.
    void wakeConnection(ConnectionId id);
    // Runs the task on the listener's thread, inside the lock, at the start of the next pass.
    void post(Task task);

    // Asks for the connection list file at that path, written in the next pass.
    void requestConnectionList(const std::string& path);

    void setPort(int port) { port_.store(port); }
    int port() const { return port_.load(); }
    // At the limit a new connection takes the place of the one not established
    // (CalderProtocol::established) that has been silent longest, never of one that sent bytes
    // within Config::quietBeforeEviction; one waiting for its answer within Config::answerGrace
    // (or not greeted yet) only when nothing else is left, from the address with the most
    // connections not established. When there is none, the new one is refused. The same holds
    // when the process runs out of descriptors (a spare descriptor lets the listener take the
    // newcomer first and then close another in its place), and first within one address's
    // connections not established (Config::pendingPerAddress), where a connection waiting for
    // its answer is never closed. So an idle flood cannot keep out a peer that speaks promptly,
    // nor push out one in the middle of its login.
    void setMaxConnections(int limit) { maxConnections_.store(limit); }
    int maxConnections() const { return maxConnections_.load(); }
    // Connections from one peer address beyond this many are refused (0: no bound). Many
    // modules may sit behind one NAT address: the bound is meant to be generous.
    void setMaxPerAddress(int limit) { maxPerAddress_.store(limit); }
    int maxPerAddress() const { return maxPerAddress_.load(); }
    // Connections not established from one address beyond which its own make room first
    // (Config::pendingPerAddress; 0: no such step).
    void setPendingPerAddress(int limit) { pendingPerAddress_.store(limit); }
    int pendingPerAddress() const { return pendingPerAddress_.load(); }
    // Handed to groups created afterwards.
    void setMaxSilence(int seconds) { maxSilence_.store(seconds); }
    int maxSilence() const { return maxSilence_.load(); }

    int kind() const { return config_.kind; }
    // The local port of the listening socket (useful with port 0); 0 when not listening.
    int boundPort() const { return boundPort_.load(); }
    // Connections over all groups and the number of groups, as at the end of the last pass.
    int currentConnections() const { return currentConnections_.load(); }
    std::size_t groupCount() const { return groupCount_.load(); }
    // The size of every group in list order (takes the lock).
    std::vector<std::size_t> groupSizes();
    // The silence limit of every group in list order (takes the lock).
    std::vector<int> groupSilenceLimits();
    // Passes made so far by the thread, and polls of connections (for tests and benchmarks).
    std::uint64_t passes() const { return passes_.load(); }
    std::uint64_t polls() const { return polls_.load(); }
    // Steps that raised and were isolated (a task, a pass, a hook, a connection's protocol);
    // the first of each kind is said as an error with its reason.
    std::uint64_t faults() const { return faults_.load(); }

    OwnedRecursiveMutex& lock() { return *lock_; }

    // The connection list file's contents for the given groups (header, then one line per
    // connection: description, peer address, peer port; lines end with CR LF).
    static std::string connectionList(const std::list<std::unique_ptr<Conexao64>>& groups);

  private:
    void run();
    std::vector<Task> takeTasks();
    void pass(const ::epoll_event* events, int n);
    void watch(int listenFd);
    void unwatch(int listenFd);
    // Takes what waits in the listen queue. Between the connections of a pass (`mayEvict`
    // false) it stops at the connection limit instead of closing one that may be in the pass.
    void acceptConnections(bool mayEvict = true);
    // `outOfDescriptors`: the connection holds the spare descriptor's place; another must go
    // for it to stay.
    bool placeConnection(int fd, std::uint32_t ip, std::uint16_t port, bool mayEvict,
                         bool outOfDescriptors = false);
    // Closes a connection not established (of that address, when given) to make room: the one
    // silent longest, never one that sent bytes within quietBeforeEviction; one waiting for its
    // answer within answerGrace only without an address (see setMaxConnections). False when
    // there is none. Between the connections of a pass (`mayEvict` false) it is only marked
    // dead and ended later in the pass.
    // `newcomer`: the address of the connection room is made for; when nobody may go by the
    // rules above, the address with the most connections not established gives up its oldest
    // one to an address that has fewer (so one address's logins in progress cannot hold every
    // place against another's).
    bool makeRoom(bool mayEvict, const std::uint32_t* ip = nullptr,
                  const std::uint32_t* newcomer = nullptr);
    // The oldest connection not established of the address with the most of them, when that
    // address has more than `than` (fair share for a newcomer's address); null otherwise.
    Conexao* busiestAddressOldest(int than) const;
    // Told something and not answered yet, within answerGrace, or not greeted yet.
    bool awaitingAnswer(const Conexao& c, std::chrono::steady_clock::time_point now) const;
    // Keeps the count of the address's connections not established in step with the protocol.
    void notePending(Conexao& c);
    Conexao* find(ConnectionId id) const;
    bool wantsInput(const Conexao& c) const;
    void readFrom(Conexao& c);
    bool writeTo(Conexao& c);
    void touch(Conexao* c);
    void touchAll();
    void serve(Conexao* c);
    void pollOnce(Conexao* c);
    void updateInterest(Conexao& c);
    void endConnection(Conexao* c);
    void closeAll();
    void removeEmptyGroups();
    std::int64_t epochSecond() const;
    int timeoutMillis() const;
    void ring();
    // Counts a step that raised and says the first of its kind; called inside the handler.
    void noteFault(std::string_view step) noexcept;

    Config config_;
    const Clock* clock_;
    OwnedRecursiveMutex ownLock_{"a trava do ouvinte"};
    OwnedRecursiveMutex* lock_;
    // The listener's thread: every connection, the groups, the wheel and the counts below that
    // are not atomics belong to it (and are touched only with the lock held).
    ThreadOwner loop_{"a thread do ouvinte"};

    int epollFd_ = -1;
    int eventFd_ = -1;
    int spareFd_ = -1;  // kept open so that a full descriptor table can still shed a connection

    std::atomic<int> port_;
    std::atomic<int> maxConnections_{0};
    std::atomic<int> maxPerAddress_{0};
    std::atomic<int> pendingPerAddress_;
    std::atomic<int> maxSilence_{0};
    std::atomic<bool> listening_{false};
    std::atomic<int> boundPort_{0};
    std::atomic<int> currentConnections_{0};
    std::atomic<std::size_t> groupCount_{0};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<std::uint64_t> polls_{0};
    std::atomic<std::uint64_t> faults_{0};
    std::mutex faultsSaidMu_;
    std::set<std::string_view> faultsSaid_;  // the steps whose first fault was said

    // The task queue, shared with other threads.
    mutable std::mutex taskMu_;
    std::vector<Task> tasks_;
    bool alive_ = true;
    int listenFd_ = -1;  // the socket start() created, -1 when stopped
    std::string lastError_;

    // The thread's own state.
    int watchedListenFd_ = -1;
    bool ending_ = false;
    std::list<std::unique_ptr<Conexao64>> groups_;
    std::list<std::unique_ptr<Conexao64>>::iterator roomHint_;
    bool roomHintValid_ = false;
    std::unordered_map<ConnectionId, Conexao*> byId_;
    std::vector<Conexao*> touched_;
    std::vector<ConnectionId> again_;   // asked to be polled again at once, and new ones
    std::vector<ConnectionId> dueNow_;  // deadline come, not polled yet
    bool acceptPending_ = false;        // the listen queue may hold more connections
    TimerWheel wheel_;
    std::int64_t lastEpochSecond_ = -1;
    std::int64_t passSecond_ = 0;
    int liveConnections_ = 0;
    std::unordered_map<std::uint32_t, int> perAddress_;        // live connections by peer address
    std::unordered_map<std::uint32_t, int> pendingByAddress_;  // of those, not established
    bool groupsChanged_ = false;
    std::vector<std::uint8_t> readBuffer_;

    std::thread thread_;
};

}  // namespace korvex::net
