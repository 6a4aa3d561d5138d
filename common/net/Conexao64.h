#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/net/CalderProtocol.h"

namespace korvex::net {

// Makes the protocol object of a newly accepted connection, given the number the listener gave
// it. Returns null (or throws) when it cannot; the listener then closes the socket.
using ProtocolFactory =
    std::function<std::unique_ptr<CalderProtocol>(ConnectionId id, int silenceLimit)>;

class Conexao64;

// One connection of a group: the protocol object and the listener's bookkeeping for it.
struct Conexao {
    static constexpr std::int64_t kNoDeadline = INT64_MAX;

    std::unique_ptr<CalderProtocol> protocol;
    ConnectionId id = kNoConnection;
    int fd = -1;
    Conexao64* group = nullptr;
    std::uint32_t interest = 0;  // events registered with the listener's epoll (0: not registered)
    bool dead = false;           // found dead during this pass
    bool touched = false;        // to be polled in this pass
    bool wrote = false;          // already sent once in this pass
    std::int64_t due = kNoDeadline;     // second of the listener's clock of its next timed poll
    std::int64_t wanted = kNoDeadline;  // the second its last poll asked for (`due` may be sooner)
    std::chrono::steady_clock::time_point heard{};  // accepted, or its last bytes read
    std::chrono::steady_clock::time_point told{};   // its last bytes written
    bool spoke = false;                             // bytes have been read from it
    bool polled = false;   // its protocol has been polled (and has greeted its peer)
    bool pending = false;  // counted among its address's connections not established
};

// A group of at most 64 connections. The listener keeps its groups in a list and places every
// new connection in the first group with room; the group hands its silence limit, fixed when
// the group is created, to every protocol object it creates.
class Conexao64 {
  public:
    static constexpr std::size_t kCapacity = 64;

    explicit Conexao64(int silenceLimit) : silenceLimit_(silenceLimit) {}
    Conexao64(const Conexao64&) = delete;
    Conexao64& operator=(const Conexao64&) = delete;

    int silenceLimit() const { return silenceLimit_; }
    std::size_t size() const { return connections_.size(); }
    bool empty() const { return connections_.empty(); }
    bool hasRoom() const { return connections_.size() < kCapacity; }

    // Creates the protocol object for the socket and appends the connection. Null when the group
    // is full or the factory gave nothing or threw; the socket is then not taken.
    Conexao* place(int fd, ConnectionId id, std::uint32_t peerIp, std::uint16_t peerPort,
                   const ProtocolFactory& factory);

    // Takes the connection out of the group (order of the others kept).
    std::unique_ptr<Conexao> remove(Conexao* c);

    const std::vector<std::unique_ptr<Conexao>>& connections() const { return connections_; }

  private:
    int silenceLimit_;
    std::vector<std::unique_ptr<Conexao>> connections_;
};

}  // namespace korvex::net
