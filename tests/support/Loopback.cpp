/*
 * Socket and process helpers for tests that talk TCP on loopback. freeListenPort probes random
 * ports by binding them, connectTo opens client sockets whose receive time-out bounds
 * closedByPeer, and openFds and raiseFileLimit read and raise this process's descriptor use.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <thread>

namespace korvex::test {

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the limit, so a predicate that turned true during the final sleep still
    // counts; a zero limit means exactly this one check.
    return pred();
}

int freeListenPort() {
    static std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int i = 0; i < 500; ++i) {
        const int port = pick(rng);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // Binding to INADDR_ANY fails when anything already holds the port on any address; the
        // probe socket is closed at once, so the port is only known free, not reserved.
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (free) return port;
    }
    // Zero after 500 picks that were all taken.
    return 0;
}

std::vector<int> freeListenPorts(int count) {
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < count) {
        const int p = freeListenPort();
        if (p == 0) break;
        // A port drawn twice is skipped, so the result stays all different.
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    // When probing gave up, the tail is padded with zeros, so the vector always has `count`
    // entries.
    ports.resize(static_cast<std::size_t>(count), 0);
    return ports;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

bool closedByPeer(int fd) {
    char buf[256];
    for (;;) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0) return true;
        // A receive time-out ends in EAGAIN and so gives false; a reset connection counts as
        // closed by the peer.
        if (r < 0) return errno == ECONNRESET;
    }
}

int openFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (::readdir(d)) ++n;
    ::closedir(d);
    return n;
}

void raiseFileLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        // Only raised when below the hard limit; a failing setrlimit is ignored.
        rl.rlim_cur = rl.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace korvex::test
