#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace korvex::sync {

// A small blocking TCP client: connect to a host name or dotted IPv4 address, wait for input
// with a time-out, write whole buffers. Failures are results with the system's reason kept in
// lastError(); nothing throws.
class DcTCPClient {
  public:
    enum class Read { Data, Nothing, Closed, Error };

    DcTCPClient() = default;
    ~DcTCPClient();
    DcTCPClient(const DcTCPClient&) = delete;
    DcTCPClient& operator=(const DcTCPClient&) = delete;

    // Connects (IPv4), waiting at most `timeout` for the connection to be made. False when the
    // name is unknown, the connection is refused or the time passes.
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout);
    void disconnect();
    bool isConnected() const { return fd_.load() >= 0; }

    // Waits at most `wait` for input and appends what arrives (at most 2048 bytes) to `out`.
    // Closed when the peer closed the connection, Error on a socket error (the connection is
    // then closed too).
    Read read(std::chrono::milliseconds wait, std::vector<std::uint8_t>& out);
    // Sends every byte (blocking, at most 10 s). False on failure (the connection stays until
    // disconnect or the next read).
    bool write(std::span<const std::uint8_t> bytes);

    // Makes a read or write blocked in another thread return at once (the connection is shut
    // down; disconnect still has to close it). Safe from any thread.
    void interrupt();

    const std::string& lastError() const { return error_; }

  private:
    std::atomic<int> fd_{-1};
    std::mutex closeMu_;  // closing and interrupting do not cross
    std::string error_;
};

}  // namespace korvex::sync
