/*
 * Connects a modsim::SimModule to a TCP port on loopback and runs it from a background thread.
 * Bytes received go to the simulator's onData, and whatever it produces is sent back. Calls from
 * the test thread (sendFrame, sendEvent and the accessors) reach the same simulator under mu_.
 * Every outgoing byte string passes through write, which sendMu_ serializes so frames from the two
 * threads never interleave. Construction connects and starts the thread, and destruction stops the
 * thread before it closes the socket.
 */
#pragma once
// A simulated module on a socket: the module simulator's state machine driven by a thread
// that moves bytes between it and the engine's module port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tools/modsim/SimModule.h"

namespace korvex::test {

class ModuleDriver {
  public:
    ModuleDriver(int port, modsim::SimConfig config) : sim_(std::move(config)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect leaves connected_ false, so run returns at once and connected() reports
        // the failure. The thread is still started and joined.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Started last, once fd_ and connected_ are set, since run reads both.
        thread_ = std::thread([this] { run(); });
    }
    ~ModuleDriver() {
        stop_ = true;
        // The 20 ms poll timeout bounds how long this join waits after stop_ is set. The socket is
        // closed only after the thread can no longer use it.
        thread_.join();
        ::close(fd_);
    }
    ModuleDriver(const ModuleDriver&) = delete;
    ModuleDriver& operator=(const ModuleDriver&) = delete;

    bool connected() const { return connected_; }
    bool loggedIn() {
        std::lock_guard lk(mu_);
        return sim_.loggedIn();
    }
    int commands() {
        std::lock_guard lk(mu_);
        return sim_.stats().commands;
    }
    // A deaf module keeps its connection but takes nothing in from now on.
    void setDeaf(bool deaf) { deaf_ = deaf; }
    // Sends a frame of the module's own choice.
    void sendFrame(const std::string& code, const modsim::Bytes& payload) {
        modsim::Bytes out;
        {
            std::lock_guard lk(mu_);
            sim_.sendFrame(out, code, payload);
        }
        write(out);
    }
    // Sends an alarm event.
    void sendEvent() {
        modsim::Bytes out;
        {
            std::lock_guard lk(mu_);
            sim_.sendEvent(out);
        }
        write(out);
    }
    modsim::SimStats stats() {
        std::lock_guard lk(mu_);
        return sim_.stats();
    }
    bool closedByEngine() const { return closed_; }

  private:
    // Loops because send may take only part of the buffer. An error or a zero return drops the
    // rest without any report.
    void write(const modsim::Bytes& out) {
        std::lock_guard lk(sendMu_);
        std::size_t off = 0;
        while (off < out.size()) {
            // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE.
            ssize_t n = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }
    void run() {
        std::uint8_t buf[8192];
        while (!stop_ && connected_) {
            pollfd p{fd_, POLLIN, 0};
            // When nothing is readable within 20 ms, the loop only rechecks stop_, so it never
            // blocks in recv.
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero from recv means the engine closed the connection, and an error is treated the
            // same way. closedByEngine then reports true and the thread ends.
            if (n <= 0) {
                closed_ = true;
                return;
            }
            // The bytes are still read so the engine's sends do not back up, but the simulator
            // never sees them.
            if (deaf_) continue;
            modsim::Bytes out;
            {
                std::lock_guard lk(mu_);
                sim_.onData({buf, static_cast<std::size_t>(n)}, out);
            }
            // The reply is sent outside mu_, so accessors on the test thread are not held up by a
            // slow send.
            if (!out.empty()) write(out);
        }
    }

    modsim::SimModule sim_;
    // mu_ guards sim_, which both threads use. sendMu_ only orders writes to fd_.
    std::mutex mu_;
    std::mutex sendMu_;
    int fd_ = -1;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> deaf_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

}  // namespace korvex::test
