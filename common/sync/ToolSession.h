#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/crypto/TRijndael.h"
#include "common/sync/DcTCPClient.h"
#include "common/sync/SyncCodec.h"

namespace korvex::sync {

// The registration side of the sync link, as the registration tool's window and korvex-cadastro
// speak it: one connection to a receiver's sync service, identified as the registration tool.
//
// take() hands out the service's messages one at a time, after answering those that the link
// asks every peer to answer: the identification request (the tool's identification), pings,
// table requests (an empty table: a tool keeps none), forwarded changes (answered without data),
// goodbyes (answered, then the connection is closed), and other requests (the unhandled-code
// answer); status notices, event control and answers are the caller's. A first message that does
// not read (the receiver enciphers under another sync key) is answered with the tool's
// identification all the same, so that the receiver can tell its operator, and the connection
// is closed once the receiver has closed it (or after a short wait).
//
// One thread reads (connect, take, read, disconnect); any thread may send or interrupt.
class ToolSession {
  public:
    enum class Take {
        Message,     // message() holds it
        None,        // no complete message has arrived
        KeysDiffer,  // the first message did not read; the connection is closed
    };

    // How long a receiver that cannot be read gets to close the connection after the tool's
    // identification.
    static constexpr std::chrono::milliseconds kKeysDifferLinger{2000};

    ToolSession();
    ~ToolSession();
    ToolSession(const ToolSession&) = delete;
    ToolSession& operator=(const ToolSession&) = delete;

    // A new connection (the last one closed first), waiting at most `timeout`.
    bool connect(const std::string& host, int port, std::chrono::milliseconds timeout);
    bool isConnected() const { return tcp_.isConnected(); }
    void disconnect();
    // Makes a read blocked in the reading thread return at once. Any thread.
    void interrupt() { tcp_.interrupt(); }

    // The next complete message of what has been read, answered as above.
    Take take();
    const Bytes& message() const { return message_; }
    // Waits at most `wait` for input and keeps what arrives for take().
    DcTCPClient::Read read(std::chrono::milliseconds wait);

    // Seals and sends a message. False when the write failed. Any thread.
    bool send(const Bytes& message);
    bool login(std::string_view password) { return send(loginMessage(password)); }

    // Why the last connection attempt failed or the connection ended (reading thread).
    std::string lastError() const { return tcp_.lastError(); }

  private:
    void answer(std::uint8_t code) { send(buildMessage(code)); }
    void keysDiffer();

    DcTCPClient tcp_;
    std::mutex writeMu_;        // every write, the write cipher, and closing the connection
    crypto::TRijndael cipher_;  // for writes, under writeMu_
    crypto::TRijndael readCipher_;
    Collector collector_;
    Bytes raw_;
    Bytes message_;
};

}  // namespace korvex::sync
