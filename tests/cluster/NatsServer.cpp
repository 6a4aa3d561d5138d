/*
 * Runs a NATS server with JetStream as a child process for tests, on a free loopback client port
 * with its store and its stderr log under a given folder. The cluster constructor first builds the
 * plain argument list through the other constructor, then appends a node name, a fixed cluster
 * name, its own route listener and the other nodes' route URLs. start launches the process, then
 * probes the client port until a TCP connection opens, so a true result means clients can connect.
 */
#include "tests/cluster/NatsServer.h"

#include <unistd.h>

#include "tests/support/Loopback.h"

namespace korvex::test {

// Tries three fixed paths in order and returns the first one this process may execute; an empty
// string means none was found.
std::string natsServerBinary() {
    for (const char* p :
         {"/usr/sbin/nats-server", "/usr/bin/nats-server", "/usr/local/bin/nats-server"})
        if (access(p, X_OK) == 0) return p;
    return {};
}

// The port is picked once here, so a start after kill9 listens on the same port and uses the same
// store folder.
NatsServer::NatsServer(const std::string& binary, const std::filesystem::path& dir)
    : port_(freeListenPort()) {
    std::filesystem::create_directories(dir / "store");
    proc_.options().argv = {binary, "-js",
                            "-a",   "127.0.0.1",
                            "-p",   std::to_string(port_),
                            "-sd",  (dir / "store").string()};
    proc_.options().stderrFile = dir / "nats.log";
}

NatsServer::NatsServer(const std::string& binary, const std::filesystem::path& dir,
                       const std::string& name, int routePort, const std::vector<int>& otherRoutes)
    : NatsServer(binary, dir) {
    std::string routes;
    for (int p : otherRoutes)
        routes +=
            (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(p);
    auto& argv = proc_.options().argv;
    argv.insert(argv.end(), {"-n", name, "--cluster_name", "korvex", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(routePort), "--routes", routes});
}

bool NatsServer::start() {
    if (!proc_.start()) return false;
    // Each probe closes its socket right away so it keeps no connection open on the server.
    return waitUntil([&] {
        const int fd = connectTo(port_);
        if (fd < 0) return false;
        close(fd);
        return true;
    });
}

}  // namespace korvex::test
