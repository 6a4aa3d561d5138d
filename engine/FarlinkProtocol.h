#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/crypto/TRijndael.h"
#include "common/net/CalderProtocol.h"
#include "common/net/relay/RelayCodec.h"
#include "common/util/Clock.h"
#include "engine/Controle.h"

namespace korvex::engine {

// The session of one connection of the download relay port. The client logs in with the relay
// password, may link itself to one module, and sends command records for modules; the engine
// queues them like the host's commands and hands the modules' answers back to it. Every frame
// is encrypted with AES-128 under the relay key, each 16-byte block on its own.
// Runs on the relay listener's thread inside the engine lock.
class FarlinkProtocol : public korvex::net::CalderProtocol {
  public:
    // Idle limit when the client gives none; a client may only lengthen it (login option 3).
    static constexpr int kDefaultIdleLimit = 600;
    // A connection that has not logged in within this many seconds of its acceptance is closed.
    static constexpr int kLoginLimit = 60;
    // Answers are moved to the out-buffer while it holds less than this.
    static constexpr std::size_t kOutputHighWater = 32768;
    // Modules addressed earlier whose answers are still handed over.
    static constexpr std::size_t kMaxAddressedModules = 64;

    FarlinkProtocol(ConnectionId id, Controle& controle, const korvex::Clock& clock);
    ~FarlinkProtocol() override = default;

    // Keeps the connection until its idle limit, then closes it; answers queued for it wake it.
    korvex::net::PollResult poll() override;
    void endSession() override;
    bool established() const override { return loggedIn_; }

    bool loggedIn() const { return loggedIn_; }
    bool listenAll() const { return listenAll_; }
    int idleLimit() const { return idleLimit_; }
    std::int32_t currentModule() const { return currentModule_; }
    // The number the registry knows this session by (requester of its commands).
    ConnectionId sessionNumber() const { return connectionId(); }

  private:
    int elapsed() const;
    int sinceAccepted() const;
    // Decrypts and handles every complete frame in the in-buffer. True when one was handled;
    // sets closing_ when the stream cannot go on.
    bool takeFrames();
    void handleFrame(std::span<const std::uint8_t> frame);
    void handleLogin(std::span<const std::uint8_t> frame);
    void handleControl(std::span<const std::uint8_t> frame, std::uint32_t moduleField);
    void handleCommands(std::span<const std::uint8_t> frame, std::uint32_t moduleField);
    // Moves queued answers for this session to the out-buffer. True when one was sent.
    bool deliverAnswers();
    void address(std::int32_t module);
    void sendFrame(std::span<const std::uint8_t> frame);

    Controle& controle_;
    const korvex::Clock& clock_;
    korvex::crypto::TRijndael cipher_;   // the sending side
    korvex::relay::FrameReader reader_;  // the receiving side, over the in-buffer
    bool loggedIn_ = false;
    bool listenAll_ = false;
    int idleLimit_ = kDefaultIdleLimit;
    std::int32_t currentModule_ = -1;
    std::vector<std::int32_t> addressed_;  // modules this session sent commands to or linked
    int lastActivity_;
    int acceptedAt_;
    bool closing_ = false;
    bool refused_ = false;  // a login was refused: closed once the answer is out
};

}  // namespace korvex::engine
