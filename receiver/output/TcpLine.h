#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "receiver/output/MonitorLine.h"

namespace korvex {

// The monitoring line over TCP, for monitoring software that takes the receiver's frames from
// a socket instead of a serial cable. The port name "tcp:PORT" listens on every address,
// "tcp:ADDRESS:PORT" on one ("tcp:[::1]:PORT" for an IPv6 address). One monitoring connection
// is served at a time: a newer connection replaces the older, which is shut down at once.
//
// While no connection is there the line stays open (listening) but is not Connected(): writes
// fail at once, so the event stays pending exactly as on a serial line that does not take it,
// and a dropped connection ends any wait for an answer. A small thread of the line accepts
// connections; all reads and writes happen on the caller's thread (the delivery thread), which
// takes a newer connection in Settle (called before each frame), PurgeInput and Write.
class TcpLine final : public MonitorLine {
  public:
    struct Endpoint {
        std::string address;  // empty: every address
        int port = 0;
    };
    // Called from the line's threads: `trouble` is the state text while no monitoring
    // connection is there (empty once one is); `connected` is true when one has just come.
    using StateFn = std::function<void(const std::string& trouble, bool connected)>;

    explicit TcpLine(StateFn onState = {});
    ~TcpLine() override;
    TcpLine(const TcpLine&) = delete;
    TcpLine& operator=(const TcpLine&) = delete;

    bool Open(const std::string& name, int taxa, int fluxo, int parada, int dados) override;
    bool Write(std::string_view text) override;
    bool ReadByte(unsigned char& byte, int waitMs = 2000) override;
    void PurgeInput() override;
    void Close() override;
    bool IsOpen() const override;
    bool Lost() const override { return false; }  // the listener stays; connections come and go
    bool Connected() const override;
    std::uint64_t Session() const override;
    std::string Error() const override { return error_; }
    void Settle() override;

    // The bound port (useful when the name asked for port 0); 0 when closed.
    int BoundPort() const;

    // Whether a port name is one of the TCP forms; Parse also checks it.
    static bool IsTcpName(std::string_view name);
    static std::optional<Endpoint> Parse(std::string_view name);

    static constexpr int kWaitMs = 2000;

  private:
    void acceptLoop();
    // The current connection failed or ended: close it.
    void drop();
    void report(bool connected);

    StateFn onState_;
    std::string name_;
    std::string error_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    std::thread acceptor_;

    mutable std::mutex mu_;
    int conn_ = -1;            // the connection in use; closed by the caller's thread only
    int pending_ = -1;         // a newer connection, not yet taken
    bool connShut_ = false;    // conn_ was shut down for a newer one
    bool newestGone_ = false;  // the newest connection has ended (seen by the acceptor)
    std::uint64_t session_ = 0;
    std::string peer_;
};

}  // namespace korvex
