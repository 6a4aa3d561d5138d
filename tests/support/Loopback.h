#pragma once
// Helpers of the tests that talk TCP on loopback.

#include <chrono>
#include <functional>
#include <vector>

namespace korvex::test {

// Polls the predicate every 5 ms until it holds or the limit passes; its last answer.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(15));

// Rings a listener (anything with wake() and a pass counter, passes(), that counts a pass as
// it begins) and waits until it has finished a whole pass begun after this call: whatever was
// changed before the call (a clock moved on, a peer gone) has then been seen and acted on.
template <class Listener>
bool waitForWholePass(Listener& listener,
                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto before = listener.passes();
    listener.wake();
    if (!waitUntil([&] { return listener.passes() > before; }, limit)) return false;
    // The next pass begins only once that one has ended.
    listener.wake();
    return waitUntil([&] { return listener.passes() > before + 1; }, limit);
}

// A TCP port for a listener under test. Taken below the kernel's ephemeral range, so that no
// outgoing connection of this or another process can take it between the check and the bind.
int freeListenPort();
// Several such ports, all different.
std::vector<int> freeListenPorts(int count);

// A blocking client socket connected to 127.0.0.1:port with a 10 s receive time-out; -1 on failure.
int connectTo(int port);

// The local port of a socket.
int localPort(int fd);

// Reads until the peer closes (true) or the receive time-out passes (false).
bool closedByPeer(int fd);

// Descriptors open in this process.
int openFds();

// Raises the soft limit of open files to the hard limit.
void raiseFileLimit();

}  // namespace korvex::test
