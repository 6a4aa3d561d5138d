/*
 * Holds the helpers every NATS connection of the receiver starts from, and NatsWatch's close
 * handshake. Install gives the client `this` as the closure for both callbacks, and the client
 * runs them on its own thread. Close waits on closed_ until the closed callback has run, so the
 * watch must stay alive from Install until Close returns.
 */
#include "receiver/cluster/NatsWatch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/util/Log.h"

namespace korvex {

std::string natsErrorText(natsStatus s) {
    natsStatus st = s;
    // The thread's last error text is preferred; when it is null or empty, the status's generic
    // text is used instead.
    const char* text = nats_GetLastError(&st);
    if (text && *text) return text;
    return natsStatus_GetText(s);
}

natsStatus natsBaseOptions(natsOptions** opts, const std::vector<std::string>& servers,
                           const std::string& name, const std::string& credentials) {
    // These are pointers into the strings of `servers`, handed to natsOptions_SetServers. With no
    // servers, no server list is set.
    std::vector<const char*> urls;
    for (const auto& u : servers) urls.push_back(u.c_str());
    // Each step runs only while the steps before it succeeded; the first failing status is
    // returned.
    natsStatus s = natsOptions_Create(opts);
    if (s == NATS_OK && !urls.empty())
        s = natsOptions_SetServers(*opts, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && !name.empty()) s = natsOptions_SetName(*opts, name.c_str());
    if (s == NATS_OK && !credentials.empty())
        s = natsOptions_SetUserCredentialsFromFiles(*opts, credentials.c_str(), nullptr);
    // The connect time-out is in milliseconds: 1 s.
    if (s == NATS_OK) s = natsOptions_SetTimeout(*opts, 1000);
    return s;
}

natsStatus natsBucket(kvStore** kv, jsCtx* js, const std::string& bucket, int replicas,
                      std::int64_t ttlNanos) {
    natsStatus s = js_KeyValue(kv, js, bucket.c_str());
    // Any status but NATS_NOT_FOUND, NATS_OK included, is returned; only a missing bucket is
    // created.
    if (s != NATS_NOT_FOUND) return s;
    kvConfig cfg;
    kvConfig_Init(&cfg);
    cfg.Bucket = bucket.c_str();
    // History 1 keeps only the latest value of each key.
    cfg.History = 1;
    cfg.Replicas = replicas;
    cfg.TTL = ttlNanos;
    s = js_CreateKeyValue(kv, js, &cfg);
    // Another program made it meanwhile.
    if (s != NATS_OK && js_KeyValue(kv, js, bucket.c_str()) == NATS_OK) s = NATS_OK;
    return s;
}

std::string clusterName(const std::string& name) {
    if (!name.empty()) return name;
    char host[256] = {};
    // One byte is held back so the name stays zero-terminated even when it is cut short. A failure
    // or an empty host name falls back to a fixed name.
    if (gethostname(host, sizeof host - 1) != 0 || !*host)
        std::snprintf(host, sizeof host, "receptor");
    return host;
}

natsStatus NatsWatch::Install(natsOptions* opts) {
    {
        std::lock_guard lk(mu_);
        // Resetting the flag makes a watch reused for a new connection wait for that connection's
        // own close.
        closed_ = false;
    }
    natsStatus s = natsOptions_SetDisconnectedCB(opts, onDisconnected, this);
    if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, this);
    return s;
}

void NatsWatch::onDisconnected(natsConnection*, void* closure) {
    auto* w = static_cast<NatsWatch*>(closure);
    // `lost_` is null when the watch was built without one.
    if (w->lost_) w->lost_->store(true);
}

void NatsWatch::onClosed(natsConnection*, void* closure) {
    auto* w = static_cast<NatsWatch*>(closure);
    if (w->lost_) w->lost_->store(true);
    // The last the client does with this watch: the owner may go once it is told.
    std::lock_guard lk(w->mu_);
    w->closed_ = true;
    w->cv_.notify_all();
}

void NatsWatch::Close(natsConnection* nc) {
    if (!nc) return;
    natsConnection_Close(nc);
    std::unique_lock lk(mu_);
    // The predicate covers a closed callback that already ran before the wait began. After
    // kCloseWaitMs (2000 ms) without it, a warning is logged and the connection is destroyed
    // anyway.
    if (!cv_.wait_for(lk, std::chrono::milliseconds(kCloseWaitMs), [&] { return closed_; })) {
        Log::warning(Area::Output,
                     "Cluster: o cliente NATS n\xE3o confirmou o fechamento de uma "
                     "conex\xE3o em 2 s.");
    }
    // The lock is released before the destroy call, so holding mu_ never blocks the client's
    // closed callback, which takes it.
    lk.unlock();
    natsConnection_Destroy(nc);
}

}  // namespace korvex
