/*
 * Wraps one IPv4 TCP socket whose descriptor sits in the atomic fd_, -1 when closed. connect
 * resolves the host, connects within a time bound and then switches the socket to blocking with a
 * 10-second send bound. read polls for input and takes at most one chunk per call, while write
 * loops until every byte is sent. disconnect and interrupt share closeMu_, so a shutdown never
 * reaches a descriptor that is being closed; read and write load fd_ once without the lock.
 */
#include "common/sync/DcTCPClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/net/TcpConnect.h"

namespace korvex::sync {

namespace {
constexpr std::size_t kReadChunk = 2048;

std::string errnoText(const char* what, int e) {
    return std::string(what) + ": " + std::strerror(e);
}
}  // namespace

DcTCPClient::~DcTCPClient() {
    disconnect();
}

bool DcTCPClient::connect(const std::string& host, int port, std::chrono::milliseconds timeout) {
    disconnect();
    error_.clear();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string why;
    if (!net::resolveIpv4(host, addr.sin_addr, why)) {
        error_ = "host " + host + ": " + why;
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = errnoText("socket", errno);
        return false;
    }
    // Stored before the wait, so interrupt from another thread can end the connection attempt; the
    // failure path below must then close it through disconnect.
    fd_.store(fd);  // interrupt() can end the wait below
    if (int e = net::connectWithin(fd, addr, timeout); e != 0) {
        error_ = errnoText("connect", e);
        disconnect();
        return false;
    }
    // Blocking from here on, with a bound on every send.
    net::makeBlockingNoDelay(fd);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return true;
}

void DcTCPClient::disconnect() {
    std::lock_guard lk(closeMu_);
    // The exchange makes only one caller close a given descriptor.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

void DcTCPClient::interrupt() {
    std::lock_guard lk(closeMu_);
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

DcTCPClient::Read DcTCPClient::read(std::chrono::milliseconds wait,
                                    std::vector<std::uint8_t>& out) {
    int fd = fd_.load();
    if (fd < 0) return Read::Closed;
    pollfd p{fd, POLLIN, 0};
    // poll takes whole milliseconds as an int; a signal during the wait reads as Nothing.
    int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc == 0) return Read::Nothing;
    if (rc < 0) {
        if (errno == EINTR) return Read::Nothing;
        error_ = errnoText("poll", errno);
        disconnect();
        return Read::Error;
    }
    std::uint8_t buf[kReadChunk];
    // MSG_DONTWAIT keeps recv from blocking even if poll woke only for a hang-up or an error; a
    // peer's orderly close gives 0 and thus Closed.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
        error_ = "Desconectou.";
        disconnect();
        return Read::Closed;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::Nothing;
        error_ = errnoText("recv", errno);
        disconnect();
        return Read::Error;
    }
    out.insert(out.end(), buf, buf + n);
    return Read::Data;
}

bool DcTCPClient::write(std::span<const std::uint8_t> bytes) {
    int fd = fd_.load();
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error result instead of SIGPIPE; a send blocked
        // past the 10-second bound fails, and write returns false.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errnoText("send", errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace korvex::sync
