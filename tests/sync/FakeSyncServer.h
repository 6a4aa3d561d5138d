#pragma once
// A sync service stand-in for client tests: accepts one connection at a time on loopback and
// exchanges sealed messages with it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/sync/SyncTestPeer.h"

namespace korvex::test {

class FakeSyncServer {
  public:
    FakeSyncServer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 8);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~FakeSyncServer() {
        drop();
        ::close(listen_);
    }
    int port() const { return port_; }

    // Waits for the next connection (the current one is dropped first).
    bool accept(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        drop();
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        peer_ = SyncTestPeer();
        in_.clear();
        return fd_ >= 0;
    }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Bytes as they are, unsealed.
    void sendRaw(const sync::Bytes& b) { (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
    void send(const sync::Bytes& m) {
        net::ByteBuffer b;
        peer_.put(b, m);
        (void)!::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    }
    // The next message from the client, waiting at most `wait`; empty on time-out or close.
    sync::Bytes next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto got = peer_.take(in_);
            for (auto& m : got) pending_.push_back(m);
            if (!pending_.empty()) {
                sync::Bytes m = pending_.front();
                pending_.erase(pending_.begin());
                return m;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || fd_ < 0) return {};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) == 1) {
                std::uint8_t buf[4096];
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    drop();
                    return {};
                }
                in_.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // The next message whose code is not a ping.
    sync::Bytes nextNotPing(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        for (;;) {
            sync::Bytes m = next(wait);
            if (m.empty() || sync::codeOf(m) != sync::code::Ping) return m;
        }
    }

  private:
    int listen_ = -1;
    int fd_ = -1;
    int port_ = 0;
    SyncTestPeer peer_;
    net::ByteBuffer in_;
    std::vector<sync::Bytes> pending_;
};

}  // namespace korvex::test
