#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/SyncCodec.h"
#include "common/sync/ToolSession.h"

namespace korvex::cadastro {

// A registration client of a receiver's sync service for the command line, over the
// registration side's session: identifies itself as the registration tool, logs in with the
// protection password, and then makes one request at a time (the session answers the service's
// pings, identification requests and forwarded changes in passing).
class CadastroLink {
  public:
    // KeysDiffer: the service's first message did not read (its sync key is not ours).
    enum class Outcome { Ok, LoginRefused, Lost, KeysDiffer };

    // Connects and logs in. Lost when the connection cannot be made or ends, or the service
    // does not answer within the wait.
    Outcome open(const std::string& host, int port, const std::string& password,
                 std::chrono::milliseconds wait = std::chrono::seconds(10));

    // The whole module table (every part of it). None when the connection was lost.
    std::optional<std::vector<sync::TableRecord>> table();
    // Sends a change request and waits for its answer's result byte. None when lost.
    std::optional<std::uint8_t> request(const sync::Bytes& message);
    bool send(const sync::Bytes& message);

    // Everything else the service sends while waiting: status notices, events, forwarded
    // changes (already answered), goodbyes.
    using Listener = std::function<void(const sync::Bytes& message)>;
    void setListener(Listener l) { listener_ = std::move(l); }

    // The next message from the service, waiting at most `wait` (pings, identification
    // requests and forwarded changes are answered first). None on time-out or loss; lost()
    // tells which.
    std::optional<sync::Bytes> next(std::chrono::milliseconds wait);
    bool lost() const { return lost_; }
    bool keysDiffer() const { return keysDiffer_; }
    std::string lastError() const { return session_.lastError(); }
    void close();

  private:
    std::optional<sync::Bytes> waitFor(std::uint8_t code, std::chrono::milliseconds wait);

    sync::ToolSession session_;
    Listener listener_;
    bool lost_ = false;
    bool keysDiffer_ = false;
    std::chrono::milliseconds wait_{10000};
};

}  // namespace korvex::cadastro
