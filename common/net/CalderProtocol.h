#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "common/net/ByteBuffer.h"

namespace korvex::net {

// Every connection a listener accepts gets a number of its own, never reused while the process
// runs (socket numbers are reused at once). Registries, relay tables and wake-ups know a
// connection by it. Numbers start at 1; -1 stands for none.
using ConnectionId = std::int64_t;
inline constexpr ConnectionId kNoConnection = -1;

// What a connection asks of its listener after a poll.
struct PollResult {
    enum class Action : std::uint8_t {
        Keep,   // keep the connection; poll it on input, a wake-up, or when `dueIn` comes
        Close,  // close it now
        Again,  // poll it again at once (in the next pass, which comes without waiting)
    };
    // With Keep: poll at the latest at the start of the wall-clock second `dueIn` seconds from
    // now (1: the next second). kNoDeadline: only on input, output or a wake-up.
    static constexpr int kNoDeadline = INT_MAX;

    Action action = Action::Keep;
    int dueIn = 1;

    static PollResult keep(int dueIn = 1) { return {Action::Keep, dueIn}; }
    static PollResult close() { return {Action::Close, 0}; }
    static PollResult again() { return {Action::Again, 0}; }
    bool closes() const { return action == Action::Close; }
};

// The per-connection protocol object of the listener framework. The framework moves bytes
// between the socket and the two buffers; poll() turns buffered bytes into protocol work and
// says what the connection needs next.
class CalderProtocol {
  public:
    explicit CalderProtocol(ConnectionId id) : id_(id) {}
    virtual ~CalderProtocol() = default;
    CalderProtocol(const CalderProtocol&) = delete;
    CalderProtocol& operator=(const CalderProtocol&) = delete;

    // Consumes input, appends output, runs timers. The default keeps the connection and asks
    // for a poll every second.
    virtual PollResult poll() { return PollResult::keep(); }
    // The text that stands for the connection in the connection list file.
    // Whether the peer has shown who it is (a module that logged in). At the connection limit
    // the listener makes room by closing the oldest connection that has not.
    virtual bool established() const { return true; }
    // Whether the connection is only waiting to be refused and closed (a login refused unseen,
    // its answer held back): when room is needed it goes first, whatever its silence.
    virtual bool condemned() const { return false; }
    virtual std::string describe() const { return "----"; }
    // End-of-session work, run by the framework once, inside the listener's lock, just before
    // the object is destroyed (whatever ended the connection).
    virtual void endSession() {}

    ByteBuffer& in() { return in_; }
    ByteBuffer& out() { return out_; }
    const ByteBuffer& in() const { return in_; }
    const ByteBuffer& out() const { return out_; }
    // The number the listener gave this connection.
    ConnectionId connectionId() const { return id_; }

    // The peer's IPv4 address (host byte order) and TCP port, set by the framework on placement.
    void setPeer(std::uint32_t ipv4, std::uint16_t port) {
        peerIp_ = ipv4;
        peerPort_ = port;
    }
    std::uint32_t peerIp() const { return peerIp_; }
    std::uint16_t peerPort() const { return peerPort_; }
    // Dotted form of the peer's address ("127.0.0.1").
    std::string peerAddress() const {
        return std::to_string(peerIp_ >> 24) + "." + std::to_string((peerIp_ >> 16) & 255) + "." +
               std::to_string((peerIp_ >> 8) & 255) + "." + std::to_string(peerIp_ & 255);
    }

  private:
    ConnectionId id_;
    std::uint32_t peerIp_ = 0;
    std::uint16_t peerPort_ = 0;
    ByteBuffer in_;
    ByteBuffer out_;
};

}  // namespace korvex::net
