#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CalderProtocol.h"
#include "Clock.h"
#include "Conexao64.h"

struct epoll_event;

namespace korvex::net {

// A TCP listener with a thread of its own. It accepts connections, spreads them over groups of
// at most 64 (Conexao64, at most 512 groups) and moves bytes between each socket and its
// protocol object's buffers. The thread waits in epoll on the listening socket, the connections'
// sockets and a wake-up descriptor, with a time-out that ends at the next wall-clock second.
// Every pass holds the listener's lock; in it the thread serves the ready sockets and calls
// poll() on every connection that had input or output or was rung, and on every connection
// once each wall-clock second.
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

    struct Config {
        int kind = 0;             // what the owner calls this listener (0 module link, 1 relay)
        std::string threadName;   // shown by the system's thread tools (15 characters)
        ProtocolFactory factory;  // required
        DisconnectHandler onDisconnect;
        SecondHook onSecond;
        PassEndHook onPassEnd;
        std::recursive_mutex* lock = nullptr;  // shared lock; null: the listener has its own
        std::size_t bufferLimit = 8192;        // unconsumed input per connection, output per pass
        // Output waiting for a peer above which its input is no longer read, so that a peer
        // that sends without reading cannot make the output grow without end (0: no bound).
        std::size_t outputLimit = 65536;
        const Clock* clock = nullptr;  // null: the system clock
        int port = 1733;
    };

    static constexpr std::size_t kMaxGroups = 512;
    static constexpr int kBacklog = 1500;

    // Creates the thread, which waits until the listener is started. Throws std::system_error
    // when the wake-up descriptors or the thread cannot be created.
    explicit Servidor(Config config);
    ~Servidor();
    Servidor(const Servidor&) = delete;
    Servidor& operator=(const Servidor&) = delete;

    // Listens on the port (every local IPv4 address). True when listening, also when it already
    // was (no second socket); false when the socket cannot be created, bound or put to listen.
    bool start();
    // Stops listening; the thread then closes every connection of this listener.
    void stop();
    // Stops and ends the thread (waits for it). The listener cannot be started again.
    void shutdown();
    bool isListening() const { return listening_.load(); }

    // Rings the thread: every connection is polled in its next pass.
    void wake();
    // Rings the thread for one connection (by its socket): it is polled in the next pass.
    void wakeConnection(int socket);

    // Asks for the connection list file at that path, written in the next pass.
    void requestConnectionList(const std::string& path);

    void setPort(int port) { port_.store(port); }
    int port() const { return port_.load(); }
    void setMaxConnections(int limit) { maxConnections_.store(limit); }
    int maxConnections() const { return maxConnections_.load(); }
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
    // Passes made so far by the thread (for tests and benchmarks).
    std::uint64_t passes() const { return passes_.load(); }

    std::recursive_mutex& lock() { return *lock_; }

    // The connection list file's contents for the given groups (header, then one line per
    // connection: description, peer address, peer port; lines end with CR LF).
    static std::string connectionList(const std::list<std::unique_ptr<Conexao64>>& groups);

  private:
    void run();
    void pass(const ::epoll_event* events, int n);
    bool syncControl();
    void acceptConnections();
    bool wantsInput(const Conexao& c) const;
    void readFrom(Conexao& c);
    void writeTo(Conexao& c);
    void touch(Conexao* c);
    void serve(Conexao* c);
    void updateInterest(Conexao& c);
    void endConnection(Conexao* c);
    void closeAll();
    void removeEmptyGroups();
    int timeoutMillis() const;
    void ring();

    Config config_;
    const Clock* clock_;
    std::recursive_mutex ownLock_;
    std::recursive_mutex* lock_;

    int epollFd_ = -1;
    int eventFd_ = -1;
    int spareFd_ = -1;  // kept open so that a full descriptor table can still shed a connection

    std::atomic<int> port_;
    std::atomic<int> maxConnections_{0};
    std::atomic<int> maxSilence_{0};
    std::atomic<bool> listening_{false};
    std::atomic<int> boundPort_{0};
    std::atomic<int> currentConnections_{0};
    std::atomic<std::size_t> groupCount_{0};
    std::atomic<std::uint64_t> passes_{0};
    std::atomic<bool> pollAll_{false};

    // Shared with the host's threads under controlMutex_.
    std::mutex controlMutex_;
    int listenFd_ = -1;            // the socket start() created, -1 when stopped
    std::vector<int> retiredFds_;  // sockets stop() shut down; the thread closes them
    std::uint64_t stopCount_ = 0;  // stops so far
    bool alive_ = true;
    bool listRequested_ = false;
    std::string listPath_;
    std::vector<int> rungSockets_;

    // The thread's own state.
    int watchedListenFd_ = -1;
    std::uint64_t seenStopCount_ = 0;
    std::list<std::unique_ptr<Conexao64>> groups_;
    std::vector<Conexao*> byFd_;
    std::vector<Conexao*> touched_;
    std::int64_t lastEpochSecond_ = -1;
    int liveConnections_ = 0;
    bool groupsChanged_ = false;
    std::vector<std::uint8_t> readBuffer_;

    std::thread thread_;
    std::thread::id threadId_;
};

}  // namespace korvex::net
