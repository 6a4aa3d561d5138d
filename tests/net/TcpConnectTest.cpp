// Client connects in steps: a listening port, a closed one, a name that does not resolve.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/net/TcpConnect.h"
#include "tests/support/Loopback.h"

using namespace std::chrono_literals;

namespace {

// The socket starts non-blocking; the first test later checks that makeBlockingNoDelay clears
// O_NONBLOCK on it.
int openNonBlocking() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// The port is put in network byte order and the address comes from resolving "localhost"; a failed
// lookup only fails an expectation, with its error text.
sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string error;
    EXPECT_TRUE(korvex::net::resolveIpv4("localhost", a.sin_addr, error)) << error;
    return a;
}

TEST(TcpConnect, ConnectsToAListenerAndLeavesTheSocketBlockingWithoutDelay) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Binding to port 0 lets the kernel choose a free port, and getsockname below reads that port
    // back into any for the client to connect to.
    sockaddr_in any = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof any;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&any), &len);

    int fd = openNonBlocking();
    // connectWithin returns 0 on success, while the failure test expects it to return an errno
    // value.
    ASSERT_EQ(korvex::net::connectWithin(fd, any, 2000ms), 0);
    korvex::net::makeBlockingNoDelay(fd);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    int nodelay = 0;
    len = sizeof nodelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
    EXPECT_EQ(nodelay, 1);
    ::close(fd);
    ::close(listener);
}

// freeListenPort gives a port with no listener, so the connection is refused; a .invalid name
// never resolves, and the error text must not be empty.
TEST(TcpConnect, GivesTheReasonOfAFailure) {
    int fd = openNonBlocking();
    EXPECT_EQ(korvex::net::connectWithin(fd, loopback(korvex::test::freeListenPort()), 2000ms),
              ECONNREFUSED);
    ::close(fd);

    in_addr out{};
    std::string error;
    EXPECT_FALSE(korvex::net::resolveIpv4("no-such-host.invalid", out, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
