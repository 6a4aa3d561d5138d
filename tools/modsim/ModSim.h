#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/modsim/SimModule.h"

namespace korvex::modsim {

// A run of many simulated modules against one engine.
struct RunConfig {
    std::string host = "127.0.0.1";
    int port = 1733;
    int modules = 1;
    int firstModule = 1;         // ID ZEPT of the first module; the others follow
    SimConfig module;            // behaviour of every module (its `module` field is replaced)
    double eventsPerSecond = 0;  // alarm events per second over all logged-in modules
    bool keepAlives = false;     // send "PG" every keep-alive period once logged in
    int connectBurst = 256;      // connections started at most per loop round
    int maxConnecting = 2048;    // connections in progress at most
    // Source addresses for the client sockets (one per 20,000 connections, in turn). Empty:
    // 127.0.0.2, 127.0.0.3, ... when the host is a loopback address and more than 20,000
    // modules run; otherwise the system's choice.
    std::vector<std::string> sourceAddresses;
    // Connect again after the receiver closed a connection or could not be reached, waiting
    // reconnectFirst, then twice as long after every attempt that failed, up to reconnectMax.
    bool reconnect = false;
    // Further receivers on the same host, as a module given several addresses: each connection
    // attempt after one that failed or ended goes to the next port in turn (port, then these).
    std::vector<int> otherPorts;
    std::chrono::milliseconds reconnectFirst{1000};
    std::chrono::milliseconds reconnectMax{60000};
};

// Totals over all modules.
struct RunStats {
    int connected = 0;
    int connectFailures = 0;
    int greetings = 0;
    int loggedIn = 0;  // modules logged in now
    int logins = 0;    // logins so far
    int refusals = 0;
    int newPasswords = 0;
    long long eventsSent = 0;
    long long eventsAcked = 0;
    long long keepAlivesSent = 0;
    long long pongs = 0;
    long long commands = 0;
    long long errors = 0;
    int closed = 0;  // connections the engine closed
    int endOfSession = 0;
};

// Runs the modules on one thread with epoll. Thread-safe public operations.
class ModSim {
  public:
    explicit ModSim(RunConfig config);
    ~ModSim();
    ModSim(const ModSim&) = delete;
    ModSim& operator=(const ModSim&) = delete;

    // Starts the thread (connections begin at once). Throws when epoll cannot be set up.
    void start();
    void stop();

    RunStats stats() const;
    // One module's own view. Not to be called from onMessage or onEventSent.
    SimStats moduleStats(int index);
    // Waits until at least n modules are logged in; false on time-out.
    bool waitLoggedIn(int n, std::chrono::milliseconds timeout);
    // Waits until the predicate over the totals holds; false on time-out.
    bool waitFor(const std::function<bool(const RunStats&)>& pred,
                 std::chrono::milliseconds timeout);

    // Asks module `index` to send one alarm event (payload empty: a generated one), to end its
    // session with "CC", or to send a frame of its own choice.
    void sendEvent(int index, const std::string& payload = {});
    void sendEnd(int index);
    // Asks module `index` to send its last event again (same sequence number).
    void resendEvent(int index);
    void sendFrame(int index, const std::string& code, const std::vector<std::uint8_t>& payload);

    // Called on the simulator's thread: every message a module receives, and every event sent
    // (with its payload), for tests and benchmarks. Set them before start(); whatever they
    // touch must outlive the simulator (or its stop()).
    std::function<void(int index, const EngineMessage&)> onMessage;
    std::function<void(int index, const std::string& payload)> onEventSent;

    // Raises the soft limit of open files towards `wanted` (up to the hard limit). Returns the
    // limit in force afterwards.
    static long raiseFileLimit(long wanted);

  private:
    struct Conn;
    struct Request {
        int kind;  // 0 event, 1 end, 2 frame, 3 the last event again
        int index;
        std::string code;
        std::vector<std::uint8_t> payload;
    };

    void run();
    void startConnections();
    void connectOne(Conn& c);
    void scheduleReconnect(Conn& c);
    // Connects again the modules whose wait is over; how long until the next one (or `cap`).
    std::chrono::milliseconds reconnectDue(std::chrono::milliseconds cap);
    void onReadable(Conn& c);
    void flush(Conn& c);
    void closeConn(Conn& c, bool byPeer);
    // Binds the socket to that source address and the next free port of its own.
    bool bindSource(int fd, std::size_t which);
    void updateStats();
    void serveRequests();
    void sendEvents(double seconds);
    // Sends the keep-alives that are due; returns how long until the next one (or `cap`).
    std::chrono::milliseconds sendKeepAlives(std::chrono::milliseconds cap);
    // Notes a connection whose counts may have changed since the last updateStats().
    void touch(Conn& c);
    void ring();

    RunConfig config_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int epollFd_ = -1;
    int eventFd_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    int nextToConnect_ = 0;
    std::vector<int> nextSourcePort_;
    int connecting_ = 0;
    int awaitingGreeting_ = 0;
    double eventCredit_ = 0;
    std::size_t eventCursor_ = 0;
    // Keep-alives by when they are due: (due, connection index), the earliest on top.
    using KeepAliveDue = std::pair<std::chrono::steady_clock::time_point, int>;
    std::priority_queue<KeepAliveDue, std::vector<KeepAliveDue>, std::greater<>> keepAliveDue_;
    // Reconnections by when they are due, the earliest on top.
    std::priority_queue<KeepAliveDue, std::vector<KeepAliveDue>, std::greater<>> reconnectDue_;
    std::minstd_rand random_{std::random_device{}()};
    in_addr dest_{};
    bool destResolved_ = false;
    // Connections touched since the last updateStats(), and the totals it keeps from them.
    std::vector<Conn*> touched_;
    RunStats totals_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    RunStats stats_;
    std::vector<Request> requests_;
    // Held by the simulator's thread while it works on the modules.
    std::mutex modMu_;
};

}  // namespace korvex::modsim
