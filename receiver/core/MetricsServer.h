#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace korvex {

// The optional HTTP endpoint of the receiver's metrics: GET /metrics answers the last text
// published (Prometheus text format); every other path is 404. Serving runs on the HTTP
// library's own threads (kWorkers); a connection that sends nothing for a second is closed.
// Publish is called once a second by the receiver's owner.
class MetricsServer {
  public:
    MetricsServer();
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on address:port (port 0: any free one). False, with the reason, when it cannot.
    bool Start(const std::string& address, int port, std::string& why);
    void Stop();
    bool Running() const { return thread_.joinable(); }
    int Port() const { return port_; }

    void Publish(std::string text);

    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
    static constexpr std::size_t kWorkers = 8;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    std::string text_;
};

}  // namespace korvex
