#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/crypto/TRijndael.h"
#include "common/net/CalderProtocol.h"
#include "common/util/Clock.h"
#include "engine/CommandRecord.h"
#include "engine/Controle.h"
#include "engine/ModuleFrame.h"

namespace korvex::engine {

// The module link session: one per connection accepted on the module port. It greets the
// module, takes its cipher request, identification and password, sets its clock, accepts its
// alarm events, pushes queued commands and routes the answers, and supervises the link.
// Every call runs on the module listener's thread inside the engine lock.
class ZEPTProtocol : public korvex::net::CalderProtocol, private EventHolder {
  public:
    // A connection that has not logged in within this many seconds of its acceptance is closed.
    static constexpr int kLoginLimit = 60;
    // Error report kind: a module on line logged in again from another address (text: the old
    // address, a blank, the new address).
    static constexpr int kErrorReplaced = 4;
    // Error report kind: a login refused without its password being looked at, while the
    // address backs off (text: the address). Kind 1 is kept for refusals that were checked.
    static constexpr int kErrorRefusedUnseen = 5;

    // Largest frame that fits in the connection's input bound.
    static constexpr std::size_t kMaxFrame = 8192;
    // The bundle stops taking commands once this much of its frame is used.
    static constexpr std::size_t kBundleFill = 8092;

    ZEPTProtocol(ConnectionId id, Controle& controle, int silenceLimit, const korvex::Clock& clock);
    ~ZEPTProtocol() override;

    // One pass of the session; keeps the connection until its next deadline (the silence,
    // supervision, command and idle limits), or asks to be polled again at once when a queued
    // command waits only behind this pass's own answer.
    korvex::net::PollResult poll() override;
    std::string describe() const override { return idText_; }
    bool established() const override { return loggedIn_; }
    // A login refused unseen whose answer is held back (see onPassword), or a connection not
    // logged in that is only waiting for its last answer to leave (a refused login): either
    // gives its place first when room is needed.
    bool condemned() const override { return refusalHeldSince_ >= 0 || (closing_ && !loggedIn_); }
    void endSession() override;

    // State, for the listener's bookkeeping and for tests.
    int moduleNumber() const;
    int loginState() const { return loginState_; }
    int cipherMode() const { return cipherMode_; }
    int protocolLevel() const { return protocolLevel_; }
    int keepAlive() const { return keepAlive_; }
    int panelModelRow() const { return panelRow_; }
    int moduleTypeRow() const { return typeRow_; }
    int eventCount() const { return eventCount_; }
    bool online() const { return online_; }
    bool closing() const { return closing_; }
    bool bundlePending() const { return bundlePending_; }
    // An event was handed over and its acknowledgement waits for the pass's flush.
    bool eventHeld() const { return held_; }
    int pendingCommandType() const { return pendingType_; }
    const std::string& challenge() const { return challenge_; }
    const std::string& cloudText() const { return cloud_; }
    int issuedPassword() const { return issued_; }

  private:
    int elapsed() const;
    int sinceAccepted() const;
    void touchActivity();
    void send(std::optional<std::string_view> message = std::nullopt);
    void undo();
    void advanceCounter();
    void refuse();
    // Refuses a login whose password was looked at (or that was refused for its mode), reports
    // it as a refused login and closes the connection (a real module reconnects). One refused
    // unseen is held instead (see onPassword).
    void refuseLogin();
    void endOfSession();
    void reportOnline();
    // The end of a module's time on line through this connection: off line at once after two
    // minutes of silence, else when they are up (unless it logs in again meanwhile). Nothing
    // when the module is on line through another connection.
    void releaseModule(int module);

    // Frame assembly: the length of a complete frame at the front of the in-buffer, or none.
    std::optional<std::size_t> assemble();
    void handleFrame(std::span<const std::uint8_t> frame, std::size_t frameLength);
    void dispatch(const ModuleFrame& f, std::span<const std::uint8_t> frame);

    void onCipherRequest(const ModuleFrame& f);
    void onIdentification(const ModuleFrame& f);
    void onPassword(const ModuleFrame& f, std::span<const std::uint8_t> frame);
    void onConfirm(const ModuleFrame& f);
    void onAlarm(const ModuleFrame& f);
    void eventsCommitted(bool stored) override;
    ConnectionId heldConnection() const override { return connectionId(); }

    // The module an answer is routed for: the one the last command was sent to, while its
    // answer is awaited (the session may have identified itself again since), else this one.
    int answeringModule() const;
    // Routes an answer for the pending command and frees the way for the next one.
    void answerPending(const Record& rec);
    // The command stage; false when the connection is to be closed. Sets `again` when a queued
    // command waits behind this pass's own answer.
    bool commandStage(bool outEmptyAtStart, bool& again);
    // True when the connection is to be closed.
    bool timers();
    // Seconds from now until the timers next have something to check.
    int secondsToNextTimer() const;

    Controle& controle_;
    const korvex::Clock& clock_;

    std::string idText_;
    std::string cloud_;
    int cipherMode_ = 0;
    std::unique_ptr<korvex::crypto::TRijndael> aes128_;
    std::unique_ptr<korvex::crypto::Aes256Chain> sendChain_;
    std::unique_ptr<korvex::crypto::Aes256Chain> recvChain_;
    int loginState_ = 0;
    bool acceptedAnything_ = false;
    bool loggedIn_ = false;  // a login was accepted on this connection
    int onlineModule_ = -1;  // the module it logged in as last
    bool online_ = false;
    int counter_ = 0;
    int lastAccepted_ = 99;
    int panelRow_ = 2;
    int typeRow_ = 0;
    int protocolLevel_ = 0;
    int keepAlive_ = 0;
    int eventCount_ = 0;
    std::string challenge_;
    int issued_ = 0;
    std::size_t progress_ = 0;
    std::size_t frameLength_ = 0;
    int pendingType_ = 0;
    ConnectionId requester_ = kNoConnection;
    int commandModule_ = -1;  // the module the command of requester_ went to
    bool waiting_ = true;
    bool bundlePending_ = false;
    bool ackOwed_ = false;
    bool closing_ = false;
    bool fatal_ = false;
    // An event waits for the flush (EventSpool::commitEvents); nothing else is taken from the
    // module until then, so its acknowledgement keeps its place among the answers.
    bool held_ = false;
    bool heldInBundle_ = false;
    std::string lastMessage_;
    int lastActivity_ = 0;
    int acceptedAt_ = 0;  // seconds since midnight at acceptance
    int now_ = 0;         // seconds since midnight, read at the start of each poll
    // Elapsed seconds at the previous supervision check (multiples of 60/120 are never missed).
    int lastSupervised_ = 0;
    // The second of day a login refused unseen was held in; -1 none (see onPassword).
    int refusalHeldSince_ = -1;
};

}  // namespace korvex::engine
