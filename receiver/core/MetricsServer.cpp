#include "receiver/core/MetricsServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvex {

MetricsServer::MetricsServer() = default;

MetricsServer::~MetricsServer() {
    Stop();
}

bool MetricsServer::Start(const std::string& address, int port, std::string& why) {
    Stop();
    server_ = std::make_unique<httplib::Server>();
    // A scraper needs one or two connections; a few more workers and short waits, so that
    // connections that send nothing cannot hold a scrape up for long.
    server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_->set_read_timeout(1, 0);
    server_->set_write_timeout(5, 0);
    server_->set_keep_alive_max_count(20);
    server_->set_keep_alive_timeout(1);
    // SO_REUSEADDR only: a port that another program holds must be reported as taken.
    server_->set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        std::string body;
        {
            std::lock_guard lk(mu_);
            body = text_;
        }
        res.set_content(body, kContentType);
    });
    errno = 0;
    bool bound = port == 0 ? (port_ = server_->bind_to_any_port(address)) > 0
                           : server_->bind_to_port(address, port);
    if (!bound) {
        int e = errno;
        why = e != 0 ? std::strerror(e) : "cannot listen";
        server_.reset();
        port_ = 0;
        return false;
    }
    if (port != 0) port_ = port;
    thread_ = std::thread([s = server_.get()] { s->listen_after_bind(); });
    return true;
}

void MetricsServer::Stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
    port_ = 0;
}

void MetricsServer::Publish(std::string text) {
    std::lock_guard lk(mu_);
    text_ = std::move(text);
}

}  // namespace korvex
