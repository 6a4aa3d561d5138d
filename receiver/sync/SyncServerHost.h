#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class EventBuffer;
class TabelaKorvex;

// What one server connection of the sync service needs from the service: the module table,
// the password check, the shared change queue and status list, the subscribers' event stores,
// the sink of forwarded events, the registration log and the counters behind the status line.
// Every operation is called on the listener's thread and swallows its own errors.
class SyncServerHost {
  public:
    virtual ~SyncServerHost() = default;

    // Waiting: the address refused too often lately; the password was not looked at.
    enum class Login { Accepted, Wrong, NoPassword, Waiting };

    virtual TabelaKorvex& table() = 0;
    // May this peer kind change the table (the settings' Farlink_Acess for others than the
    // registration tool)?
    virtual bool othersMayChange() = 0;

    // Compares the password with the receiver's protection password, unless the peer's address
    // backs off after repeated wrong passwords.
    virtual Login checkLogin(const std::string& peer, std::string_view password) = 0;
    // A login was refused (the service reports it).
    virtual void loginRefused(const std::string& peer, Login why) = 0;
    // A message above the connection's buffer arrived; the connection is closed.
    virtual void oversizedMessage(const std::string& peer, std::size_t length) = 0;
    // The first message of a connection was read (readable), or did not read as a message of
    // the link (the peer probably enciphers under another sync key; the connection is closed).
    virtual void openingRead(const std::string& peer, bool readable) = 0;

    // A peer showed life (ping, answer to a forwarded change).
    virtual void peerAlive() = 0;
    // A connection identified itself as registration tool or programming software.
    virtual void specialPeerJoined() = 0;
    // A connection changed the module table.
    virtual void tableChanged() = 0;
    virtual void logRegistration(const std::string& peer, const std::string& text) = 0;

    // The change queue: every entry has a sequence number one above the one before it. The
    // cursor of a connection is the number of the last entry it forwarded or passed over.
    virtual std::uint64_t lastChange() = 0;
    // Queues the first 16 bytes of the message; `source` is the connection's id.
    virtual void queueChange(std::uint64_t source, std::span<const std::uint8_t> message) = 0;
    // The first entry after the cursor that did not come from `self`; the cursor moves past the
    // entries looked at. False when there is none. `more` tells whether others follow.
    virtual bool nextChange(std::uint64_t& cursor, std::uint64_t self,
                            std::vector<std::uint8_t>& message, bool& more) = 0;

    // The status list, with cursors as for changes.
    virtual std::uint64_t lastStatus() = 0;
    virtual bool nextStatus(std::uint64_t& cursor, std::array<std::uint8_t, 3>& entry) = 0;
    virtual void addStatus(std::uint16_t id, std::uint8_t status) = 0;

    // The event store of a peer address (shared by the connections of that address), now one
    // of the subscribers; and its withdrawal.
    virtual std::shared_ptr<EventBuffer> subscribe(const std::string& peer) = 0;
    virtual void unsubscribe(std::shared_ptr<EventBuffer> store) = 0;

    // An event log line forwarded by another receiver (repeat mark included): taken into the
    // monitoring output unless the monitoring output itself forwards (sersync), there is no
    // sink, or it is a repeat of the last line taken from that peer. True when the sender is to
    // be told it arrived (taken in, a repeat, or a line that can never be taken in); false
    // leaves the sender offering it again.
    virtual bool forwardedEvent(const std::string& peer, std::string_view text) = 0;
};

}  // namespace korvex
