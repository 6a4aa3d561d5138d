/*
 * Provides a monitoring line over TCP: it listens on a port, and a background acceptor thread
 * takes each incoming connection, so that only the newest one is kept. The acceptor parks a new
 * connection in pending_ and shuts down the older one. The writing side moves it into conn_
 * through Settle, which Write and PurgeInput call first, and each Settle or Open raises the
 * session number. mu_ guards the connection descriptors and flags shared by both threads. Every
 * change of line state goes through report to the owner's callback, where an empty trouble text
 * means a program is connected or waiting.
 */
#include "receiver/output/TcpLine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvex {
namespace {

// Always leaves the descriptor at -1, so a second call on the same variable does nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Formats the peer as "host:port"; an address family other than IPv4 or IPv6 gives "?:0".
std::string peerText(const sockaddr_storage& a) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        port = ntohs(v6->sin6_port);
    }
    return std::string(host) + ":" + std::to_string(port);
}

// A silent or vanished monitoring program is noticed within about half a minute, even when
// nothing is being written to it.
void tuneConnection(int fd) {
    // Keepalive probes start after 10 s idle and repeat every 5 s, three times: 10 + 3 × 5 = 25 s
    // to a dead peer. Unacknowledged written data is given up after 30 000 ms.
    int one = 1, idle = 10, interval = 5, count = 3;
    unsigned int userTimeout = 30000;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Returns a non-blocking listening descriptor, or -1 with `why` holding the last resolver or
// socket error. The first resolved address that both binds and listens is used.
int listenOn(const TcpLine::Endpoint& ep, std::string& why) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // An empty address asks for the IPv6 wildcard first and retries with IPv4 only when resolution
    // fails.
    hints.ai_family = ep.address.empty() ? AF_INET6 : AF_UNSPEC;
    std::string port = std::to_string(ep.port);
    addrinfo* list = nullptr;
    int rc =
        getaddrinfo(ep.address.empty() ? nullptr : ep.address.c_str(), port.c_str(), &hints, &list);
    if (rc != 0 && ep.address.empty()) {
        hints.ai_family = AF_INET;  // a machine without IPv6
        rc = getaddrinfo(nullptr, port.c_str(), &hints, &list);
    }
    if (rc != 0) {
        why = gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        int one = 1, zero = 0;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // "tcp:PORT" takes IPv4 clients on the IPv6 socket too.
        if (a->ai_family == AF_INET6 && ep.address.empty())
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        // A backlog of 4 is enough, since only the newest connection is kept anyway.
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 4) == 0) break;
        why = std::strerror(errno);
        closeFd(fd);
    }
    freeaddrinfo(list);
    return fd;
}

}  // namespace

TcpLine::TcpLine(StateFn onState) : onState_(std::move(onState)) {}

TcpLine::~TcpLine() {
    Close();
}

// Only an all-lowercase or all-uppercase prefix matches; "Tcp:" does not.
bool TcpLine::IsTcpName(std::string_view name) {
    return name.size() >= 4 && (name.substr(0, 4) == "tcp:" || name.substr(0, 4) == "TCP:");
}

std::optional<TcpLine::Endpoint> TcpLine::Parse(std::string_view name) {
    if (!IsTcpName(name)) return std::nullopt;
    std::string_view rest = name.substr(4);
    Endpoint ep;
    std::string_view portText = rest;
    if (!rest.empty() && rest[0] == '[') {
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            return std::nullopt;
        ep.address = std::string(rest.substr(1, close - 1));
        portText = rest.substr(close + 2);
    } else if (std::size_t colon = rest.find(':'); colon != std::string_view::npos) {
        if (rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
        ep.address = std::string(rest.substr(0, colon));
        portText = rest.substr(colon + 1);
    }
    // An address part that is present but empty is refused, e.g. "tcp::5000" or "tcp:[]:5000".
    if (ep.address.empty() && portText.size() != rest.size()) return std::nullopt;
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    ep.port = port;
    return ep;
}

// The serial settings are ignored. The listener and the wake descriptor must both exist before the
// acceptor starts, and each failure leaves a reason in error_.
bool TcpLine::Open(const std::string& name, int, int, int, int) {
    Close();
    error_.clear();
    std::optional<Endpoint> ep = Parse(name);
    if (!ep) {
        error_ = name + ": use tcp:PORTA ou tcp:ENDERECO:PORTA";
        return false;
    }
    std::string why;
    int fd = listenOn(*ep, why);
    if (fd < 0) {
        error_ = name + ": " + why;
        return false;
    }
    // The acceptor's stop signal: Close writes to it to end the acceptor's poll.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error_ = name + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    name_ = name;
    listenFd_ = fd;
    {
        std::lock_guard lk(mu_);
        ++session_;
    }
    // Reports the initial state: no connection yet, so the owner sees the trouble text.
    report(false);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TcpLine::Close() {
    // The acceptor is joined before any descriptor it polls is closed. When the line was never
    // opened, every descriptor is -1 and only the flags are reset.
    if (acceptor_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        acceptor_.join();
    }
    closeFd(listenFd_);
    closeFd(wakeFd_);
    std::lock_guard lk(mu_);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    closeFd(conn_);
    closeFd(pending_);
    connShut_ = false;
    newestGone_ = false;
    peer_.clear();
}

bool TcpLine::IsOpen() const {
    return listenFd_ >= 0;
}

bool TcpLine::Connected() const {
    std::lock_guard lk(mu_);
    // False once a newer accept has shut this connection down. It is also false once the acceptor
    // has seen the newest connection hang up, until another one arrives.
    return conn_ >= 0 && !connShut_ && !(newestGone_ && pending_ < 0);
}

std::uint64_t TcpLine::Session() const {
    std::lock_guard lk(mu_);
    return session_;
}

// 0 when closed or when the address cannot be read.
int TcpLine::BoundPort() const {
    if (listenFd_ < 0) return 0;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// `connected` is true only right after an accept. "Up" also counts a connection still waiting in
// pending_ for Settle.
void TcpLine::report(bool connected) {
    if (!onState_) return;
    bool up;
    {
        std::lock_guard lk(mu_);
        up = !newestGone_ && ((conn_ >= 0 && !connShut_) || pending_ >= 0);
    }
    onState_(up ? std::string() : "Erro: automa\xE7\xE3o TCP sem conex\xE3o (" + name_ + ").",
             connected);
}

void TcpLine::acceptLoop() {
    // The acceptor also watches the newest connection (through its own descriptor of it), so
    // that a monitoring program that goes away is reported at once, not at the next frame.
    int watch = -1;
    for (;;) {
        // A watch of -1 makes poll ignore the third slot.
        pollfd p[3] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {watch, POLLRDHUP, 0}};
        int r = ::poll(p, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A stop request is checked before anything else, so Close never waits behind an accept.
        if (p[1].revents) break;
        if (watch >= 0 && (p[2].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
            closeFd(watch);
            {
                std::lock_guard lk(mu_);
                newestGone_ = true;
            }
            report(false);
        }
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: do not spin on a connection that stays queued.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) ::poll(p + 1, 1, 100);
            continue;
        }
        tuneConnection(fd);
        closeFd(watch);
        // A duplicate lets the acceptor see a hangup even after the writing side closes its own
        // descriptor. If the duplicate fails, watch is -1 and hangups are not watched.
        watch = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        {
            std::lock_guard lk(mu_);
            // A connection accepted but never settled is replaced, so only the newest one
            // survives.
            closeFd(pending_);
            pending_ = fd;
            newestGone_ = false;
            peer_ = peerText(from);
            // The older connection ends now; its descriptor is closed by the line's user.
            if (conn_ >= 0 && !connShut_) {
                ::shutdown(conn_, SHUT_RDWR);
                connShut_ = true;
            }
        }
        report(true);
    }
    closeFd(watch);
}

// Does nothing when no connection waits. Otherwise the old connection is closed and the new one
// gets a new session number.
void TcpLine::Settle() {
    std::lock_guard lk(mu_);
    if (pending_ < 0) return;
    closeFd(conn_);
    conn_ = pending_;
    pending_ = -1;
    connShut_ = false;
    ++session_;
}

// Forgets the current connection after a hangup or error and tells the owner the line is down.
void TcpLine::drop() {
    {
        std::lock_guard lk(mu_);
        // Shut down first: the acceptor's watching descriptor must not keep the connection.
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        closeFd(conn_);
        connShut_ = false;
    }
    report(false);
}

// True only when every byte was sent. A timeout after a partial send returns false with part of
// the frame already on the wire.
bool TcpLine::Write(std::string_view text) {
    Settle();
    int fd;
    {
        std::lock_guard lk(mu_);
        if (conn_ < 0 || connShut_) return false;
        fd = conn_;
    }
    // A monitoring program that has gone away is noticed before the frame is given to it.
    pollfd check{fd, POLLRDHUP, 0};
    if (::poll(&check, 1, 0) > 0 && (check.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        drop();
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            drop();
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, kWaitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;  // the program does not read: the frame counts as not sent
        if (p.revents & (POLLHUP | POLLERR)) {
            drop();
            return false;
        }
    }
    return true;
}

// Waits at most kWaitMs, whatever is asked, and a negative wait counts as none. A recv of 0 means
// the peer closed, so the connection is dropped.
bool TcpLine::ReadByte(unsigned char& byte, int waitMs) {
    int fd;
    {
        std::lock_guard lk(mu_);
        if (conn_ < 0) return false;
        fd = conn_;
    }
    if (waitMs > kWaitMs) waitMs = kWaitMs;
    if (waitMs < 0) waitMs = 0;
    for (;;) {
        ssize_t n = ::recv(fd, &byte, 1, 0);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            drop();
            return false;
        }
        if (waitMs == 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, waitMs);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        // After poll reports data, a second empty read returns false instead of waiting again.
        waitMs = 0;  // something is there: the read says what
    }
}

// Settles first so that a newly connected program's input is the one discarded. The 65536-byte cap
// stops a peer that keeps sending from holding the loop forever.
void TcpLine::PurgeInput() {
    Settle();
    unsigned char b;
    for (int i = 0; i < 65536 && ReadByte(b, 0); ++i) {
    }
}

}  // namespace korvex
