#pragma once

#include <nats/nats.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvex {

// The client's words for the last failure of this thread (the status's own text without them).
std::string natsErrorText(natsStatus s);

// Makes the options every connection of the receiver starts from: the servers (URLs), the
// connection's name and a credentials file (each left out when empty), a 1 s connect time-out.
natsStatus natsBaseOptions(natsOptions** opts, const std::vector<std::string>& servers,
                           const std::string& name, const std::string& credentials);

// Finds a key-value bucket, or makes it (one value a key, `replicas` copies, values gone after
// `ttlNanos` when not 0); another program making it meanwhile is as good.
natsStatus natsBucket(kvStore** kv, jsCtx* js, const std::string& bucket, int replicas,
                      std::int64_t ttlNanos = 0);

// A receiver's name in the cluster: `name`, or the machine's when it is empty.
std::string clusterName(const std::string& name);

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
