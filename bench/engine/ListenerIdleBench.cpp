// The module listener with many idle connections: what the engine's thread costs per second
// when nothing happens (it polls only the connections whose deadline came), against one pass that
// polls every connection.
//
// A child process holds the client sockets (spread over several loopback source addresses),
// so this process holds only the engine's side. Usage: bench_listener_idle [connections]
// [seconds]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/Engine.h"

using namespace std::chrono;

namespace {

rlim_t raiseFileLimit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

// CPU seconds (user + system) of this process.
double processCpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// Opens `n` connections to the port and holds them until the pipe closes.
[[noreturn]] void holdClients(int port, int n, int readyFd, int quitFd) {
    raiseFileLimit();
    int opened = 0;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(0x7F000002u + static_cast<unsigned>(i / 20000));
        ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            break;
        }
        ++opened;
    }
    (void)!::write(readyFd, &opened, sizeof opened);
    char c;
    (void)!::read(quitFd, &c, 1);
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const rlim_t limit = raiseFileLimit();
    int wanted = argc > 1 ? std::atoi(argv[1]) : static_cast<int>(limit) - 200;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
    if (wanted > static_cast<int>(limit) - 200) wanted = static_cast<int>(limit) - 200;

    korvex::engine::Engine engine;
    engine.setPort(0);
    if (engine.startModules() != 0) {
        std::fprintf(stderr, "could not listen\n");
        return 1;
    }
    const int port = engine.moduleListener().boundPort();

    int ready[2], quit[2];
    if (::pipe(ready) != 0 || ::pipe(quit) != 0) return 1;
    const auto t0 = steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(quit[1]);
        holdClients(port, wanted, ready[1], quit[0]);
    }
    ::close(ready[1]);
    ::close(quit[0]);
    int opened = 0;
    (void)!::read(ready[0], &opened, sizeof opened);
    while (engine.moduleListener().currentConnections() < opened &&
           steady_clock::now() - t0 < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    const double acceptSeconds = duration<double>(steady_clock::now() - t0).count();
    const int placed = engine.moduleListener().currentConnections();

    // Idle: the thread wakes once per wall-clock second and polls the connections whose deadline
    // came.
    std::this_thread::sleep_for(milliseconds(1500));
    const auto passes0 = engine.moduleListener().passes();
    const double cpu0 = processCpu();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double idleCpu = processCpu() - cpu0;
    const auto idlePasses = engine.moduleListener().passes() - passes0;

    // One pass over every connection, rung by hand, measured over many rings.
    const int rings = 50;
    const double cpu1 = processCpu();
    for (int i = 0; i < rings; ++i) {
        const auto before = engine.moduleListener().passes();
        engine.moduleListener().wake();
        while (engine.moduleListener().passes() == before) std::this_thread::yield();
    }
    const double passCpu = (processCpu() - cpu1) / rings;

    std::printf("module listener, idle connections that never log in\n");
    std::printf("  connections placed        %d (asked %d, file limit %llu)\n", placed, wanted,
                static_cast<unsigned long long>(limit));
    std::printf("  accept and place          %.2f s (%.0f connections/s)\n", acceptSeconds,
                placed / acceptSeconds);
    std::printf("  idle for                  %d s: %llu passes, CPU %.3f s (%.2f%% of one core)\n",
                seconds, static_cast<unsigned long long>(idlePasses), idleCpu,
                100.0 * idleCpu / seconds);
    std::printf("  one pass polling all      %.3f ms CPU (measured over %d rung passes)\n",
                passCpu * 1e3, rings);
    std::printf(
        "  a 10 ms polling loop      would spend about %.1f%% of one core (100 such "
        "passes a second): %.0fx the idle figure\n",
        100.0 * passCpu * 100, idleCpu > 0 ? passCpu * 100 * seconds / idleCpu : 0.0);

    ::close(quit[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    engine.stopModules();
    return 0;
}
