#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/crypto/TRijndael.h"
#include "common/net/relay/RelayCodec.h"

namespace korvex::relay {

// A client of the engine's download relay port. It connects, then a thread of its own reads
// the encrypted stream, decrypts it block by block and hands every complete frame to the frame
// handler (or keeps it for nextFrame() when there is none). Sending may happen from any thread.
//
// The socket has one owner: the descriptor and the send cipher are touched only under sockMu_
// (connect, send, close). The reader thread is handed the descriptor when it starts and never
// looks at the member; the descriptor is closed only once that thread has ended (or, when the
// connection is closed from one of its handlers, by the thread itself as it ends).
class RelayClient {
  public:
    using FrameHandler = std::function<void(const Bytes& frame)>;
    // Called once on the reader thread when the connection ends; the text says why.
    using ClosedHandler = std::function<void(const std::string& reason)>;

    RelayClient();
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Connects to host:port (name or dotted IPv4 address) within the time-out. On failure the
    // text says why.
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                 std::string& error);
    // Starts the reader thread. Without a frame handler, frames are kept for nextFrame().
    void start(FrameHandler onFrame = nullptr, ClosedHandler onClosed = nullptr);
    // The next kept frame, waiting at most the time-out; none on time-out or when closed and
    // nothing is left.
    std::optional<Bytes> nextFrame(std::chrono::milliseconds timeout);

    bool sendFrame(std::span<const std::uint8_t> frame);
    bool login(const std::string& password) { return sendFrame(plainLoginFrame(password)); }
    bool loginWithOptions(const std::string& password, bool listenAll, int idleLimit) {
        return sendFrame(optionLoginFrame(password, listenAll, idleLimit));
    }
    bool link(std::int32_t module) { return sendFrame(linkFrame(module)); }
    bool echo() { return sendFrame(echoFrame()); }
    // One frame with the records for the module.
    bool sendCommands(std::uint32_t module, std::span<const std::uint8_t> records) {
        return sendFrame(buildFrame(module, records));
    }

    bool connected() const;
    // Ends the connection and waits for the reader thread (from one of the handlers it ends the
    // connection without waiting).
    void close();

  private:
    // The reader thread's body, on its own copy of the descriptor.
    void readLoop(int fd);
    void finish(const std::string& reason);

    std::mutex sockMu_;  // owns fd_ and sendCipher_
    int fd_ = -1;
    korvex::crypto::TRijndael sendCipher_;

    FrameHandler onFrame_;
    ClosedHandler onClosed_;
    std::thread reader_;

    mutable std::mutex mu_;  // the reader's results: frames_ and closed_
    std::condition_variable cv_;
    std::deque<Bytes> frames_;
    bool closed_ = true;
};

}  // namespace korvex::relay
