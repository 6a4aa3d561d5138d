/*
 * Publishes each event line to a JetStream subject without waiting, and keeps it under a running
 * number until the client's answer reaches Answered through onAck. A thread of its own, started by
 * Start, connects, watches the connection and sends again whatever has no acknowledgement.
 * Publishers use the connection under a shared lock, while that thread replaces it under the
 * unique one. Confirm waits on the condition variable that Answered signals, until every number
 * taken before the call has left the kept map. mu_ guards the kept lines and the stop flag; sayMu_
 * guards the once-only log flags.
 */
#include "receiver/cluster/ClusterStream.h"

#include <nats/nats.h>

#include <cstdlib>
#include <cstring>

#include "common/util/Log.h"
#include "receiver/cluster/NatsWatch.h"

namespace korvex {

struct ClusterStream::Nats {
    NatsWatch watch;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;

    ~Nats() {
        if (js) jsCtx_Destroy(js);
        watch.Close(nc);
        if (opts) natsOptions_Destroy(opts);
    }
    bool up() const { return nc && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }
};

namespace {

// Runs on the client's thread for each answer. The number comes back from the message's id header,
// and a missing error means acknowledged. A message without that header is passed over, and the
// handler destroys the message it is given.
void onAck(jsCtx*, natsMsg* msg, jsPubAck*, jsPubAckErr* pae, void* closure) {
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, "Nats-Msg-Id", &id) == NATS_OK && id) {
        static_cast<ClusterStream*>(closure)->Answered(ClusterStream::NumberOfId(id),
                                                       pae == nullptr);
    }
    natsMsg_Destroy(msg);
}

// Wall-clock milliseconds go into each id so that a new run, whose numbers start again at 1, does
// not reuse ids the stream's duplicate window may still hold.
std::int64_t startStamp() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The receiver's name as one subject token: the machine's when [cluster] Nome has none, blanks,
// dots and wildcards as '_'.
std::string subjectToken(const std::string& receiver) {
    std::string name = clusterName(receiver);
    for (char& c : name)
        if (c == ' ' || c == '.' || c == '*' || c == '>' || c == '\t') c = '_';
    return name;
}

}  // namespace

std::uint64_t ClusterStream::NumberOfId(const char* id) {
    // The last dash is used because the receiver's name may itself hold dashes: "a-b-17-42" gives
    // 42. Text with no digits there gives 0, which no kept line has because next_ starts at 1.
    const char* dash = std::strrchr(id, '-');
    return std::strtoull(dash ? dash + 1 : id, nullptr, 10);
}

ClusterStream::ClusterStream(Options options)
    : opt_(std::move(options)),
      idPrefix_(subjectToken(opt_.name) + "-" + std::to_string(startStamp()) + "-"),
      subject_(opt_.setup.subjectPrefix + subjectToken(opt_.name)) {}

ClusterStream::~ClusterStream() {
    Stop();
}

void ClusterStream::Start() {
    thread_ = std::thread([this] { run(); });
}

// Setting stop_ under mu_ wakes waitFor and Confirm and ends the thread's loop. Only after the
// join is the connection taken under the unique lock.
void ClusterStream::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::unique_lock conn(connMu_);
    if (nats_ && nats_->js) {
        // The answers to what is in flight come on the client's threads: let them come (or give
        // up) before the connection and this object go.
        jsPubOptions po;
        jsPubOptions_Init(&po);
        po.MaxWait = 500;
        js_PublishAsyncComplete(nats_->js, &po);
    }
    nats_.reset();
    connected_ = false;
}

std::size_t ClusterStream::Unconfirmed() const {
    std::lock_guard lock(mu_);
    return kept_.size();
}

bool ClusterStream::waitFor(int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
}

// The number is taken and the line kept before sending, so an answer that comes at once finds its
// entry. Past kMaxKept the lowest number, the oldest line, is dropped. Only the first drop is
// logged, because droppedSaid_ is never cleared.
void ClusterStream::Publish(const std::string& line) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mu_);
        number = next_++;
        Kept& k = kept_[number];
        k.line = line;
        k.inFlight = true;
        k.sentAt = std::chrono::steady_clock::now();
        if (kept_.size() > kMaxKept) {
            kept_.erase(kept_.begin());
            if (!droppedSaid_) {
                droppedSaid_ = true;
                Log::error(Area::Output, "Cluster: mais de " + std::to_string(kMaxKept) +
                                             " eventos sem confirma\xE7\xE3o do fluxo " +
                                             opt_.setup.stream +
                                             "; os mais antigos ficam s\xF3 nos arquivos "
                                             "deste receptor.");
            }
        }
    }
    // When the send fails, clearing inFlight makes the next resend pass send the line without
    // waiting kResendMs.
    if (!send(number, line)) {
        std::lock_guard lock(mu_);
        auto it = kept_.find(number);
        if (it != kept_.end()) it->second.inFlight = false;
    }
}

bool ClusterStream::send(std::uint64_t number, const std::string& line) {
    // The shared lock keeps the connection in place for the whole publish, so run cannot replace
    // it midway. With no connected client the call fails and the line waits for resend.
    std::shared_lock conn(connMu_);
    if (!nats_ || !nats_->up()) return false;
    natsMsg* msg = nullptr;
    const std::string id = idPrefix_ + std::to_string(number);
    natsStatus s =
        natsMsg_Create(&msg, subject_.c_str(), nullptr, line.data(), static_cast<int>(line.size()));
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Nats-Msg-Id", id.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Korvex-Receptor", opt_.name.c_str());
    jsPubOptions po;
    jsPubOptions_Init(&po);
    po.MaxWait = kResendMs;
    if (s == NATS_OK) s = js_PublishMsgAsync(nats_->js, &msg, &po);
    natsMsg_Destroy(msg);  // nothing when the client took it
    return s == NATS_OK;
}

// A number no longer kept, whether dropped past kMaxKept or already acknowledged through another
// copy, is ignored. A refusal only clears inFlight, so resend sends the line again on its next
// pass.
void ClusterStream::Answered(std::uint64_t number, bool ok) {
    {
        std::lock_guard lock(mu_);
        auto it = kept_.find(number);
        if (it == kept_.end()) return;
        if (ok) {
            kept_.erase(it);
        } else {
            it->second.inFlight = false;
        }
    }
    if (ok) ++acked_;
    cv_.notify_all();
}

// With the client not connected, this fails at once without waiting. Otherwise it waits at most
// kConfirmMs until no kept number is below the next_ read at the call. For example, with next_ at
// 10 and kept numbers 7 and 12 it waits; once 7 is acknowledged the lowest kept is 12 and it
// passes. Each failure counts in unconfirmed_. The first failure logs an error, and the first
// success after it logs a notice.
bool ClusterStream::Confirm() {
    bool ok = false;
    if (connected_.load()) {
        std::unique_lock lock(mu_);
        const std::uint64_t upTo = next_;  // every number below was published before the call
        ok = cv_.wait_for(lock, std::chrono::milliseconds(kConfirmMs),
                          [&] { return stop_ || kept_.empty() || kept_.begin()->first >= upTo; });
        ok = ok && !stop_;
    }
    std::lock_guard say(sayMu_);
    if (!ok) {
        ++unconfirmed_;
        if (!unconfirmedSaid_) {
            unconfirmedSaid_ = true;
            Log::error(Area::Output,
                       "Cluster: o fluxo de eventos " + opt_.setup.stream +
                           (connected_.load()
                                ? " n\xE3o confirmou em " + std::to_string(kConfirmMs / 1000) + " s"
                                : std::string(" est\xE1 inacess\xEDvel")) +
                           "; os eventos dos m\xF3"
                           "dulos n\xE3o s\xE3o confirmados (eles enviam de novo).");
        }
    } else if (unconfirmedSaid_) {
        unconfirmedSaid_ = false;
        Log::notice(Area::Output, "Cluster: o fluxo de eventos " + opt_.setup.stream +
                                      " confirma de novo; os m\xF3"
                                      "dulos voltam a ser confirmados.");
    }
    return ok;
}

// connected_ is cleared on every call, so Confirm fails fast, but the error is logged only once
// until sayUp clears downSaid_.
void ClusterStream::sayDown(const std::string& reason) {
    connected_ = false;
    std::lock_guard say(sayMu_);
    if (downSaid_) return;
    downSaid_ = true;
    Log::error(Area::Output, "Cluster: NATS inacess\xEDvel para o fluxo de eventos " +
                                 opt_.setup.stream + " (" + reason +
                                 "); os eventos ficam nos arquivos deste receptor e os dos "
                                 "m\xF3"
                                 "dulos n\xE3o s\xE3o confirmados.");
}

void ClusterStream::sayUp() {
    connected_ = true;
    std::lock_guard say(sayMu_);
    if (everUp_ && !downSaid_) return;
    Log::notice(Area::Output, std::string(everUp_ ? "Cluster: NATS de volta" : "Cluster: ligado") +
                                  " ao fluxo de eventos " + opt_.setup.stream + " (" + subject_ +
                                  ").");
    downSaid_ = false;
    everUp_ = true;
}

// Builds a whole connection aside and installs it under the unique lock only once the stream is
// ensured. On any failure the partial connection is destroyed with n, and reason says why.
bool ClusterStream::connect(std::string& reason) {
    auto n = std::make_unique<Nats>();
    natsStatus s = natsBaseOptions(
        &n->opts, opt_.servers, opt_.name.empty() ? "" : opt_.name + " eventos", opt_.credentials);
    // The client moves to another server of the list by itself; the thread starts over only
    // when it gives up.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(n->opts, 20);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(n->opts, 250);
    if (s == NATS_OK) s = n->watch.Install(n->opts);
    if (s == NATS_OK) s = natsConnection_Connect(&n->nc, n->opts);
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = kConfirmMs;
    // Acknowledgements come to onAck with this object as closure, which is why Stop waits for
    // pending answers before the connection and the object go.
    jo.PublishAsync.AckHandler = onAck;
    jo.PublishAsync.AckHandlerClosure = this;
    jo.PublishAsync.MaxPending = 65536;
    if (s == NATS_OK) s = natsConnection_JetStream(&n->js, n->nc, &jo);
    if (s == NATS_OK) {
        std::string why;
        s = opt_.setup.EnsureStream(n->js, why);
        if (s != NATS_OK) {
            reason = why;
            return false;
        }
    }
    if (s != NATS_OK) {
        reason = natsErrorText(s);
        return false;
    }
    std::unique_lock conn(connMu_);
    nats_ = std::move(n);
    return true;
}

// Messages not acknowledged go again, oldest first: those whose publish failed, and those
// without an answer for kResendMs (their first copy may be in the stream: the id drops it).
void ClusterStream::resend() {
    // Lines are taken oldest first because the map is ordered by number, at most 4096 a pass. Each
    // is marked in flight with a fresh time under mu_ before the lock is released, so only a
    // failed send or kResendMs without an answer makes it due again.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::uint64_t, std::string>> due;
    {
        std::lock_guard lock(mu_);
        for (auto& [number, k] : kept_) {
            if (k.inFlight && now - k.sentAt < std::chrono::milliseconds(kResendMs)) continue;
            k.inFlight = true;
            k.sentAt = now;
            due.emplace_back(number, k.line);
            if (due.size() >= 4096) break;
        }
    }
    for (const auto& [number, line] : due) {
        if (send(number, line)) continue;
        std::lock_guard lock(mu_);
        auto it = kept_.find(number);
        if (it != kept_.end()) it->second.inFlight = false;
    }
}

void ClusterStream::run() {
    // Each pass does one of three things. When connected, it sends what is due and sleeps 200 ms.
    // When the client is reconnecting by itself, it waits 100 ms. When the connection is absent or
    // closed, it builds a new one and retries every 500 ms.
    while (waitFor(0)) {
        bool up = false;
        {
            std::shared_lock conn(connMu_);
            up = nats_ && nats_->up();
        }
        if (!up) {
            bool gone = false;
            {
                std::shared_lock conn(connMu_);
                gone = !nats_ || natsConnection_IsClosed(nats_->nc);
            }
            if (gone) {
                {
                    std::unique_lock conn(connMu_);
                    nats_.reset();
                }
                std::string reason;
                if (!connect(reason)) {
                    sayDown(reason);
                    waitFor(500);
                    continue;
                }
            } else {
                // The client is reconnecting by itself.
                sayDown("reconectando");
                waitFor(100);
                continue;
            }
        }
        sayUp();
        resend();
        waitFor(200);
    }
}

}  // namespace korvex
