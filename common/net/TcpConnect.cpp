/*
 * Opens the client side of an IPv4 TCP connection in separate steps. resolveIpv4 turns a literal
 * or a host name into an address. connectWithin runs a non-blocking connect and bounds the wait
 * with poll. makeBlockingNoDelay then turns the connected socket back to blocking mode with
 * Nagle's delay off. The caller owns the descriptor the whole time.
 */
#include "common/net/TcpConnect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace korvex::net {

bool resolveIpv4(const std::string& host, in_addr& out, std::string& error) {
    // A dotted literal needs no lookup. Only names go to getaddrinfo, limited to IPv4, and the
    // first result is used.
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
        error = rc != 0 ? ::gai_strerror(rc) : "no address";
        if (res) ::freeaddrinfo(res);
        return false;
    }
    out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return true;
}

int connectWithin(int fd, const sockaddr_in& to, std::chrono::milliseconds timeout) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return 0;
    // Any failure other than EINPROGRESS is returned exactly as connect reported it.
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    // Closed under the wait is not a connection.
    if (p.revents & POLLNVAL) return ECONNABORTED;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    // The socket can wake the poll with only POLLHUP or POLLERR set and no pending error; that is
    // not counted as a connection.
    if (err == 0 && (p.revents & POLLOUT) == 0) return ECONNABORTED;
    return err;
}

void makeBlockingNoDelay(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace korvex::net
