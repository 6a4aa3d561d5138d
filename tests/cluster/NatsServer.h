#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace korvex::test {

// The NATS server program, or empty when it is not installed.
std::string natsServerBinary();

// One NATS server with JetStream on a loopback port of its own, its store in a folder of its
// own; it can be killed and started again on the same port with the same store.
class NatsServer {
  public:
    NatsServer(const std::string& binary, const std::filesystem::path& dir);
    // One node of a NATS cluster: its name, its route port and the other nodes' route ports.
    NatsServer(const std::string& binary, const std::filesystem::path& dir, const std::string& name,
               int routePort, const std::vector<int>& otherRoutes);
    // Starts it and waits until it takes connections.
    bool start();
    void kill9() { proc_.kill9(); }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  private:
    int port_;
    ChildProcess proc_;
};

}  // namespace korvex::test
