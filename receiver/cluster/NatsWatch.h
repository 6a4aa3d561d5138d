#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace korvex {

// The client's callbacks for one NATS connection of an owner: `lost` is set when the
// connection is lost or closed, and Close does not return before the client's last callback
// for the connection has run. The client calls them on a thread of its own, after
// natsConnection_Close has returned too, so an owner that went at once could be written to
// after it was gone.
class NatsWatch {
  public:
    // How long Close waits for the client to say the connection closed.
    static constexpr int kCloseWaitMs = 2000;

    // Without `lost`: nobody is told of a loss.
    explicit NatsWatch(std::atomic<bool>* lost = nullptr) : lost_(lost) {}
    NatsWatch(const NatsWatch&) = delete;
    NatsWatch& operator=(const NatsWatch&) = delete;

    // Registers the callbacks on the options of the connection about to be made.
    natsStatus Install(natsOptions* opts);
    // Closes and destroys the connection, once the client has said it closed (a connection
    // that was never made has nothing to say). Said when the client does not answer in time.
    void Close(natsConnection* nc);

  private:
    static void onDisconnected(natsConnection*, void* closure);
    static void onClosed(natsConnection*, void* closure);

    std::atomic<bool>* lost_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;  // guarded by mu_
};

}  // namespace korvex
