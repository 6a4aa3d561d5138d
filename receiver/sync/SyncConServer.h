#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/crypto/TRijndael.h"
#include "common/net/ByteBuffer.h"
#include "common/sync/SyncCodec.h"
#include "common/util/Clock.h"
#include "receiver/output/EventBuffer.h"
#include "receiver/sync/SyncServerHost.h"

namespace korvex {

// The server side of the sync link for one accepted connection, as a state machine over the
// connection's two byte buffers: poll() takes the enciphered input, answers every complete
// message, and then sends what the rest of the receiver produced for this peer (status notices,
// one event awaiting its acknowledgement, one queued module-table change).
//
// States: new (identification request not yet sent), connected, logged in, closing (closes once
// the output has gone out). Until the login is accepted only the identification answer and the
// login are taken; anything else closes the connection. A message longer than the 80-byte
// message buffer closes the connection at its first block, unread; so does a first message
// that does not read as one of the link (a peer under another sync key).
class SyncConServer {
  public:
    struct Result {
        bool close = false;  // end the connection now
        bool again = false;  // poll again soon: more queued work than one pass sends
    };

    static constexpr int kOrdinaryIdleLimit = 180;  // seconds without a complete message
    static constexpr int kSpecialIdleLimit = 1800;  // registration tools, programming software
    static constexpr int kStartSilence = 120;       // a new connection last spoke this long ago
    static constexpr int kEventAckWait = 5;         // an event is re-sent after more than this
    // Output above which nothing but answers is added, and input is left waiting.
    static constexpr std::size_t kOutputBound = 64 * 1024;
    // Seconds a closing connection waits for its output to go out.
    static constexpr int kClosingLimit = 10;

    // `id` identifies the connection in the change queue; `peer` is its dotted IPv4 address.
    SyncConServer(std::uint64_t id, std::string peer, net::ByteBuffer& in, net::ByteBuffer& out,
                  SyncServerHost& host, const Clock& clock);
    ~SyncConServer();
    SyncConServer(const SyncConServer&) = delete;
    SyncConServer& operator=(const SyncConServer&) = delete;

    Result poll();

    // Closes at the next poll without waiting for the output (the service sheds it).
    void drop() { dropped_ = true; }

    std::uint64_t id() const { return id_; }
    const std::string& peer() const { return peer_; }
    bool special() const { return special_; }
    bool loggedIn() const { return loggedIn_; }
    bool closing() const { return closeRequested_ || dropped_; }
    bool subscribed() const { return store_ != nullptr; }

  private:
    void handle(std::span<const std::uint8_t> m);
    void handleRequest(std::uint8_t c, std::span<const std::uint8_t> m);
    void handleAnswer(std::uint8_t c, std::span<const std::uint8_t> m);
    void tableRequest();
    void tableChange(std::uint8_t c, std::span<const std::uint8_t> m);
    void eventControl(std::span<const std::uint8_t> m);
    bool sendPass(int now);
    void send(std::span<const std::uint8_t> plain);
    void send(std::uint8_t c) { send(sync::buildMessage(c)); }
    void closeAfterOutput() { closeRequested_ = true; }
    int secondsSince(int now, int then) const;

    const std::uint64_t id_;
    const std::string peer_;
    net::ByteBuffer& in_;
    net::ByteBuffer& out_;
    SyncServerHost& host_;
    const Clock& clock_;
    crypto::TRijndael cipher_;
    sync::Collector collector_{sync::kServerMessageLimit};

    bool started_ = false;
    bool opened_ = false;  // the first message was read
    bool loggedIn_ = false;
    bool special_ = false;
    bool mayChange_ = false;
    bool closeRequested_ = false;
    bool dropped_ = false;
    int lastMessage_ = 0;
    int closingSince_ = -1;
    int ackWaitSince_ = -1;  // time of day the awaited event went out; -1 none
    std::shared_ptr<EventBuffer> store_;
    std::optional<OneEvent> currentEvent_;
    std::uint64_t changeCursor_ = 0;
    std::uint64_t statusCursor_ = 0;
};

}  // namespace korvex
