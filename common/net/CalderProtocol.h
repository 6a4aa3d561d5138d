#pragma once

#include <cstdint>
#include <string>

#include "ByteBuffer.h"

namespace korvex::net {

// The per-connection protocol object of the listener framework. The framework moves bytes
// between the socket and the two buffers; poll() turns buffered bytes into protocol work.
class CalderProtocol {
  public:
    explicit CalderProtocol(int socket) : socket_(socket) {}
    virtual ~CalderProtocol() = default;
    CalderProtocol(const CalderProtocol&) = delete;
    CalderProtocol& operator=(const CalderProtocol&) = delete;

    // Consumes input, appends output, runs timers. True when the connection is to be closed.
    virtual bool poll() { return false; }
    // The text that stands for the connection in the connection list file.
    virtual std::string describe() const { return "----"; }
    // End-of-session work, run by the framework once, inside the listener's lock, just before
    // the object is destroyed (whatever ended the connection).
    virtual void endSession() {}

    ByteBuffer& in() { return in_; }
    ByteBuffer& out() { return out_; }
    const ByteBuffer& in() const { return in_; }
    const ByteBuffer& out() const { return out_; }
    int socket() const { return socket_; }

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
    int socket_;
    std::uint32_t peerIp_ = 0;
    std::uint16_t peerPort_ = 0;
    ByteBuffer in_;
    ByteBuffer out_;
};

}  // namespace korvex::net
