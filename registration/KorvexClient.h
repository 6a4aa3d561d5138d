#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvex::relay {
class RelayClient;
}

namespace korvex::cadastro {

// The tool's client of the engine's download relay, kept logged in from the tool's start to
// its end: it connects, answers the greeting with the login, and hands every frame of the
// session to the frame handler on its own thread. When the session ends (lost, refused) the
// handler gets a frame made here, control code 0x30, and the client connects again.
class KorvexClient {
  public:
    using FrameHandler = std::function<void(const std::vector<std::uint8_t>& frame)>;

    // `password` is read at every login (the stored protection password).
    KorvexClient(std::function<std::string()> host, std::function<int()> port,
                 std::function<std::string()> password, FrameHandler onFrame);
    ~KorvexClient();
    KorvexClient(const KorvexClient&) = delete;
    KorvexClient& operator=(const KorvexClient&) = delete;

    // A session is logged in.
    bool connected() const { return loggedIn_.load(); }
    // Pads, encrypts and writes a frame; nothing (false) when not logged in.
    bool sendFrame(std::span<const std::uint8_t> frame);
    // Ends the session and the thread.
    void stop();

    // Pause between connection attempts (a receiver that refuses at once is not hammered).
    static constexpr std::chrono::milliseconds kRetry{1000};

  private:
    void run();
    void onFrame(relay::RelayClient& rc, const std::vector<std::uint8_t>& frame);

    std::function<std::string()> host_;
    std::function<int()> port_;
    std::function<std::string()> password_;
    FrameHandler handler_;

    std::atomic<bool> running_{true};
    std::atomic<bool> loggedIn_{false};
    std::mutex mu_;  // current_ and the wake-up below
    std::condition_variable cv_;
    relay::RelayClient* current_ = nullptr;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace korvex::cadastro
