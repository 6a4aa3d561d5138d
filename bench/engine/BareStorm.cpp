/*
 * Measures the reconnect storm's connections with no engine behind them. It opens n TCP
 * connections between a server thread in this process and a client in a child process, and each
 * connection carries zero-filled messages of the same sizes as a module login. runBareStorm opens
 * the listener, starts the epoll server thread, then runs this program again as /proc/self/exe
 * with "--bare-child", the port, n and the source addresses. bareStormChildMain opens every
 * connection, plays the client side, prints "done <cpu seconds> <finished>" and blocks on stdin.
 * The parent reads that line, waits until the server has counted n finished exchanges, then closes
 * the child's stdin so it can exit. The server thread shares stop, done, doneAt, serverCpu and
 * conns with the caller, which reads the last two only after join.
 */
#include "bench/engine/BareStorm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace korvex::bench {
namespace {

// What the engine sends in a login (greeting, password question, ..., the last answer) and
// what a module sends after each of them but the last.
constexpr int kServerSizes[] = {21, 16, 16, 32, 16};
// Five turns. The server sends kServerSizes[0] on accept and one more message after each client
// message. The client sends kClientSize after every server message but the last, so each
// connection carries 4 client messages and 5 server ones.
constexpr int kTurns = sizeof kServerSizes / sizeof kServerSizes[0];
constexpr int kClientSize = 16;
// Connections per source address before the next address is used. The port range 10000–60999 holds
// 51000 ports, so 20000 fit with room to spare.
constexpr int kPerSource = 20000;
constexpr int kFirstPort = 10000;
constexpr int kLastPort = 60999;

std::int64_t monoNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sends `size` zero bytes from a 64-byte buffer, so size must not exceed 64; the largest used here
// is 32.
void sendSized(int fd, int size) {
    static const char zeros[64] = {};
    ssize_t r = ::send(fd, zeros, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    (void)r;  // a few bytes on a fresh connection always fit
}

// Server state per connection. received carries bytes across reads, since a client message may
// arrive split, or several may arrive in one read.
struct ServerConn {
    int fd = -1;
    int received = 0;  // bytes of the current request
    int turn = 0;      // requests answered
};

}  // namespace

// Listens on an ephemeral port on all addresses with a backlog of 65535, which the kernel cuts to
// its own ceiling. Any failure here returns res with ok false and done 0.
BareStormResult runBareStorm(int n, const std::vector<std::string>& sources, double timeout) {
    BareStormResult res;
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(lfd, 65535) != 0 || ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len)) {
        std::printf("    bare reference: no listening socket (%s)\n", std::strerror(errno));
        if (lfd >= 0) ::close(lfd);
        return res;
    }
    const int port = ntohs(addr.sin_port);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    // A null pointer marks the listener; each connection's event carries its ServerConn.
    lev.data.ptr = nullptr;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);

    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<std::int64_t> doneAt{0};
    double serverCpu = 0;
    // unique_ptr keeps each ServerConn at a fixed address while the vector grows, because epoll
    // holds raw pointers to them.
    std::vector<std::unique_ptr<ServerConn>> conns;
    conns.reserve(static_cast<std::size_t>(n));
    // The 100 ms wait bounds how long the thread takes to notice stop.
    std::thread server([&] {
        const double cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        epoll_event events[1024];
        char buf[4096];
        while (!stop.load()) {
            const int k = ::epoll_wait(ep, events, 1024, 100);
            for (int i = 0; i < k; ++i) {
                auto* c = static_cast<ServerConn*>(events[i].data.ptr);
                if (!c) {
                    // Accepts up to 4096 connections per wake. The listener is level-triggered, so
                    // any still queued raise it again on the next wait.
                    for (int a = 0; a < 4096; ++a) {
                        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                        if (fd < 0) break;
                        conns.push_back(std::make_unique<ServerConn>());
                        ServerConn* nc = conns.back().get();
                        nc->fd = fd;
                        // The greeting goes out right at accept, before the client sends anything.
                        sendSized(fd, kServerSizes[0]);
                        epoll_event ev{};
                        ev.events = EPOLLIN;
                        ev.data.ptr = nc;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                    }
                    continue;
                }
                const ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
                // EAGAIN or EINTR leave the connection registered. A close or any other error
                // removes it from epoll, but its descriptor stays open until the cleanup after
                // join.
                if (r <= 0) {
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
                    }
                    continue;
                }
                c->received += static_cast<int>(r);
                // Handles every whole client message in the buffer. Example: at turn 0, a read of
                // 32 bytes sends kServerSizes[1] and [2] and leaves turn 2, received 0. The loop
                // stops once turn reaches 4, the last server message.
                while (c->received >= kClientSize && c->turn + 1 < kTurns) {
                    c->received -= kClientSize;
                    ++c->turn;
                    sendSized(c->fd, kServerSizes[c->turn]);
                    // fetch_add returns the count before the increment, so only the n-th
                    // connection to finish stores doneAt and serverCpu.
                    if (c->turn + 1 == kTurns && done.fetch_add(1) + 1 == n) {
                        doneAt.store(monoNs());
                        serverCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
                    }
                }
            }
        }
    });

    // argv[0] is only a name; the program itself is found through /proc/self/exe.
    std::vector<std::string> args = {"bench_engine", "--bare-child", std::to_string(port),
                                     std::to_string(n)};
    for (const auto& s : sources) args.push_back(s);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int toChild[2], fromChild[2];
    // dup2 clears O_CLOEXEC on the copy it makes, so the child keeps only the ends put on fds 0
    // and 1; all other copies close at exec. If a pipe fails, the server thread is stopped and res
    // returned with ok false.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        stop.store(true);
        server.join();
        return res;
    }
    // Flushes stdio so buffered output is not duplicated in the forked copy.
    std::fflush(nullptr);
    // Taken before fork, so seconds includes the child's start and its connects.
    const std::int64_t w0 = monoNs();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child says "done <cpu seconds>" after its last exchange, or ends.
    std::string line;
    // One deadline covers both reading the report and waiting for the server.
    const std::int64_t end = w0 + static_cast<std::int64_t>(timeout * 1e9);
    ::fcntl(fromChild[0], F_SETFL, O_NONBLOCK);
    while (monoNs() < end && line.find('\n') == std::string::npos) {
        char c[256];
        // The read is non-blocking and retried every 2 ms until a newline arrives, the child
        // closes its stdout (r == 0), or the deadline passes.
        const ssize_t r = ::read(fromChild[0], c, sizeof c);
        if (r > 0) {
            line.append(c, static_cast<std::size_t>(r));
        } else if (r == 0) {
            break;
        } else {
            ::usleep(2000);
        }
    }
    // The server may still be on its last answers when the child reports.
    while (monoNs() < end && done.load() < n) ::usleep(1000);
    ::close(toChild[1]);  // lets the child go
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fromChild[0]);
    stop.store(true);
    server.join();
    for (auto& c : conns) ::close(c->fd);
    ::close(ep);
    ::close(lfd);

    // ok only when all n connections finished; seconds and serverCpu are set only then, measured
    // from w0 to the last finish. clientCpu is parsed whenever the line starts with "done" and
    // stays 0 otherwise.
    res.done = done.load();
    res.ok = res.done == n;
    if (res.ok) {
        res.seconds = (doneAt.load() - w0) / 1e9;
        res.serverCpu = serverCpu;
    }
    std::sscanf(line.c_str(), "done %lf", &res.clientCpu);
    return res;
}

// argv: [1] "--bare-child", [2] port, [3] n, [4..] source addresses; addresses that do not parse
// are skipped. Returns 2 with fewer than five arguments or no valid address, else 0 once the
// parent closes stdin.
int bareStormChildMain(int argc, char** argv) {
    if (argc < 5) return 2;
    const int port = std::atoi(argv[2]);
    const int n = std::atoi(argv[3]);
    std::vector<in_addr> sources;
    for (int i = 4; i < argc; ++i) {
        in_addr a{};
        if (::inet_pton(AF_INET, argv[i], &a) == 1) sources.push_back(a);
    }
    if (sources.empty()) return 2;
    struct Conn {
        int fd = -1;
        int received = 0;
        int turn = 0;
    };
    // Sized once and never resized, so the &c pointers handed to epoll stay valid.
    std::vector<Conn> conns(static_cast<std::size_t>(n));
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    // One port cursor per source, each starting at 10000.
    std::vector<int> nextPort(sources.size(), kFirstPort);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(static_cast<std::uint16_t>(port));
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int open = 0;
    for (int i = 0; i < n; ++i) {
        Conn& c = conns[static_cast<std::size_t>(i)];
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) break;
        // Sources are used in blocks of kPerSource and wrap around. With two sources, connection
        // 45000 has 45000/20000 = 2, and 2 % 2 = 0, which is the first source again.
        const std::size_t which = static_cast<std::size_t>(i / kPerSource) % sources.size();
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr = sources[which];
        bool bound = false;
        // Tries up to 64 successive ports, skipping any still in use; the cursor wraps from 60999
        // back to 10000.
        for (int attempt = 0; attempt < 64 && !bound; ++attempt) {
            int& p = nextPort[which];
            src.sin_port = htons(static_cast<std::uint16_t>(p));
            p = p >= kLastPort ? kFirstPort : p + 1;
            bound = ::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0;
        }
        int one = 1;
        ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The non-blocking connect normally returns EINPROGRESS, which is taken as started. A
        // connection that could not bind or connect is dropped and not counted in open.
        if (!bound || (::connect(c.fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0 &&
                       errno != EINPROGRESS)) {
            ::close(c.fd);
            c.fd = -1;
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        ++open;
    }
    int finished = 0;
    epoll_event events[1024];
    char buf[4096];
    // Ends when every opened connection has finished, or after one whole second with no events.
    while (finished < open) {
        const int k = ::epoll_wait(ep, events, 1024, 1000);
        if (k == 0) break;  // a second without anything: give up
        for (int i = 0; i < k; ++i) {
            Conn& c = *static_cast<Conn*>(events[i].data.ptr);
            const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
            if (r <= 0) {
                if (r == 0 || (errno != EAGAIN && errno != EINTR))
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            c.received += static_cast<int>(r);
            // Mirror of the server: each whole server message advances turn. After the fifth,
            // nothing is sent and the connection counts as finished.
            while (c.turn < kTurns && c.received >= kServerSizes[c.turn]) {
                c.received -= kServerSizes[c.turn];
                ++c.turn;
                if (c.turn < kTurns)
                    sendSized(c.fd, kClientSize);
                else
                    ++finished;
            }
        }
    }
    // The CPU time covers the whole child so far; the parent reads only this first number.
    std::printf("done %.6f %d\n", cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), finished);
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes its end, keeping every connection open, since exiting would
    // close them all.
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace korvex::bench
