#pragma once

#include <netinet/in.h>

#include <chrono>
#include <string>

namespace korvex::net {

// The client side of a TCP connection, in steps, so that the caller keeps the socket (and may
// close it from another thread to end a wait).

// An IPv4 literal, or a name looked up. On failure `error` holds the resolver's text.
bool resolveIpv4(const std::string& host, in_addr& out, std::string& error);

// Connects a non-blocking socket, waiting at most `timeout`. Returns 0, or the errno of the
// failure (ETIMEDOUT when the time ran out, ECONNABORTED when the socket was closed meanwhile).
int connectWithin(int fd, const sockaddr_in& to, std::chrono::milliseconds timeout);

// A connected socket made blocking again, with TCP_NODELAY (small frames go out at once).
void makeBlockingNoDelay(int fd);

}  // namespace korvex::net
