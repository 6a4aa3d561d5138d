#include "receiver/saida/StreamOutput.h"

#include <nats/nats.h>

#include "common/util/Log.h"
#include "receiver/cluster/NatsWatch.h"
#include "receiver/config/Configuracao.h"
#include "receiver/output/Serial.h"
#include "receiver/output/TcpLine.h"

namespace korvex {
namespace {

constexpr const char* kOpenFailed = "Erro ao abrir porta serial.";
constexpr const char* kNoResponse = "Erro: Serial sem resposta.";
// A line that cannot be opened is tried again this often.
constexpr std::chrono::seconds kReopenEvery{2};
// How long one request for a message waits.
constexpr std::int64_t kFetchMs = 1000;
// How often the messages in hand are said to be in progress.
constexpr std::chrono::milliseconds kProgressEvery{1000};
// Messages asked for at once by the delivering output.
constexpr int kBatch = 64;
// The delivering output's lease: renewed this often, gone this long after its last renewal.
constexpr std::chrono::milliseconds kRenewEvery{1000};
constexpr std::int64_t kLeaseTtlMs = 3000;
// Stream sequences delivered here that are remembered, to acknowledge again and not deliver
// again a message whose acknowledgement was lost.
constexpr std::size_t kRemembered = 65536;
// The lease's key in its bucket.
constexpr const char* kLeaseKey = "ativa";

}  // namespace

struct StreamOutput::Nats {
    NatsWatch watch;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    natsSubscription* sub = nullptr;
    kvStore* lease = nullptr;  // the bucket of the delivering output's lease

    ~Nats() {
        if (sub) natsSubscription_Destroy(sub);
        if (lease) kvStore_Destroy(lease);
        if (js) jsCtx_Destroy(js);
        watch.Close(nc);
        if (opts) natsOptions_Destroy(opts);
    }
};

// The message in hand: handed out by the consumer, not yet acknowledged.
struct StreamOutput::Held {
    natsMsg* msg = nullptr;
    std::uint64_t sequence = 0;  // its place in the stream
    std::string text;            // the event log line

    ~Held() { natsMsg_Destroy(msg); }
};

StreamOutput::StreamOutput(Configuracao& settings, Options options)
    : cfg_(settings),
      opt_(std::move(options)),
      frames_(settings, Clock::system(),
              FrameDelivery::Hooks{[this] {
                                       std::lock_guard lk(mu_);
                                       return !stop_;
                                   },
                                   [this](int ms, bool onCommand) { pause(ms, onCommand); },
                                   [this] {
                                       progress(false);
                                       if (leader_) lease();
                                   }}) {}

StreamOutput::~StreamOutput() {
    held_.clear();
    nats_.reset();
    if (line_) line_->Close();
}

void StreamOutput::Stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
}

void StreamOutput::pause(int ms, bool onCommand) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stop_ || (onCommand && woken_); });
    woken_ = false;
}

void StreamOutput::onLineState(const std::string&, bool connected) {
    if (!connected) return;
    {
        std::lock_guard lk(mu_);
        woken_ = true;
    }
    cv_.notify_all();
}

int StreamOutput::Run() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (stop_) break;
        }
        contained([&] { round(); },
                  [&] {
                      Log::failed(Area::Output,
                                  "Uma volta da sa\xED"
                                  "da");
                      pause(FrameDelivery::kRetryPauseMs, false);
                  });
    }
    // The messages in hand go back to the stream at once, and the lease, for another output.
    if (nats_) {
        releaseAll(true);
        resign();
    }
    Log::notice(Area::Output,
                "Sa\xED"
                "da encerrada: " +
                    std::to_string(delivered_.load()) + " evento(s) entregue(s).");
    return 0;
}

void StreamOutput::sayNats(bool up, const std::string& reason) {
    if (up) {
        if (!natsFailure_.empty() || !natsEverUp_)
            Log::notice(Area::Output,
                        std::string(natsEverUp_ ? "Cluster: NATS de volta" : "Cluster: ligado") +
                            " ao fluxo de eventos " + opt_.setup.stream + " (consumidor " +
                            opt_.setup.consumer + ").");
        natsFailure_.clear();
        natsEverUp_ = true;
        return;
    }
    if (!natsFailure_.empty()) return;
    natsFailure_ = reason.empty() ? "?" : reason;
    Log::error(Area::Output,
               "Cluster: NATS inacess\xEDvel para a sa\xED"
               "da (" +
                   natsFailure_ + "); os eventos aguardam no fluxo " + opt_.setup.stream + ".");
}

void StreamOutput::sayLine(const std::string& failure) {
    if (failure.empty()) {
        if (!lineFailure_.empty())
            Log::notice(Area::Output, "Linha de monitoramento aberta: " + cfg_.serial.Porta.get());
        lineFailure_.clear();
        return;
    }
    if (failure == lineFailure_) return;
    lineFailure_ = failure;
    Log::error(Area::Output, failure);
}

void StreamOutput::sayResponse() {
    const bool none = frames_.NoResponse();
    if (none && !noResponseSaid_) {
        noResponseSaid_ = true;
        Log::warning(Area::Output, std::string(kNoResponse) + " Linha " + cfg_.serial.Porta.get() +
                                       "; o evento \xE9 enviado de novo.");
    } else if (!none && noResponseSaid_) {
        noResponseSaid_ = false;
        Log::notice(Area::Output,
                    "Linha de monitoramento respondendo de novo: " + cfg_.serial.Porta.get());
    }
}

bool StreamOutput::connect(std::string& reason) {
    auto n = std::make_unique<Nats>();
    natsStatus s = natsBaseOptions(&n->opts, opt_.servers, opt_.name, opt_.credentials);
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(n->opts, 20);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(n->opts, 250);
    // An acknowledgement goes to the socket before the next frame goes to the line: an output
    // killed after the monitoring software's ACK does not take the acknowledgement with it.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(n->opts, true);
    if (s == NATS_OK) s = n->watch.Install(n->opts);
    if (s == NATS_OK) s = natsConnection_Connect(&n->nc, n->opts);
    if (s == NATS_OK) s = natsConnection_JetStream(&n->js, n->nc, nullptr);
    std::string why;
    int replicas = opt_.setup.replicas;
    if (s == NATS_OK) s = opt_.setup.EnsureStream(n->js, why, &replicas);
    if (s == NATS_OK) s = opt_.setup.EnsureConsumer(n->js, why);
    if (s == NATS_OK) {
        jsSubOptions so;
        jsSubOptions_Init(&so);
        so.Stream = opt_.setup.stream.c_str();
        so.Consumer = opt_.setup.consumer.c_str();
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const std::string all = opt_.setup.AllSubjects();
        s = js_PullSubscribe(&n->sub, n->js, all.c_str(), opt_.setup.consumer.c_str(), nullptr, &so,
                             &jerr);
    }
    if (s == NATS_OK) {
        // As many copies as the stream's; the time to live in nanoseconds.
        s = natsBucket(&n->lease, n->js, opt_.setup.leaseBucket, replicas, kLeaseTtlMs * 1000000);
    }
    if (s != NATS_OK) {
        reason = why.empty() ? natsErrorText(s) : why;
        return false;
    }
    nats_ = std::move(n);
    leader_ = false;
    return true;
}

void StreamOutput::lease() {
    const auto now = std::chrono::steady_clock::now();
    if (leader_) {
        if (now - lastRenew_ < kRenewEvery) return;
        std::uint64_t rev = 0;
        const natsStatus s = kvStore_Update(&rev, nats_->lease, kLeaseKey, opt_.name.data(),
                                            static_cast<int>(opt_.name.size()), leaseRevision_);
        if (s == NATS_OK) {
            leaseRevision_ = rev;
            lastRenew_ = now;
            return;
        }
        // Another output holds it now (this one was too slow to renew): stand by; what it holds
        // goes back once the delivery under way has ended.
        leader_ = false;
        Log::warning(Area::Output,
                     "Sa\xED"
                     "da em espera: outra sa\xED"
                     "da entrega agora (" +
                         natsErrorText(s) + ").");
        return;
    }
    if (now - lastRenew_ < kRenewEvery) return;
    lastRenew_ = now;
    std::uint64_t rev = 0;
    if (kvStore_Create(&rev, nats_->lease, kLeaseKey, opt_.name.data(),
                       static_cast<int>(opt_.name.size())) != NATS_OK)
        return;  // another output delivers
    leader_ = true;
    leaseRevision_ = rev;
    // What an output that died held comes back to the consumer once its acknowledgement wait
    // is over, before anything newer: deliver only from then on, unless nothing is out.
    takeFrom_ = now;
    jsConsumerInfo* ci = nullptr;
    if (js_GetConsumerInfo(&ci, nats_->js, opt_.setup.stream.c_str(), opt_.setup.consumer.c_str(),
                           nullptr, nullptr) == NATS_OK) {
        if (ci->NumAckPending > 0)
            takeFrom_ = now + std::chrono::milliseconds(opt_.setup.ackWaitMs);
        jsConsumerInfo_Destroy(ci);
    } else {
        takeFrom_ = now + std::chrono::milliseconds(opt_.setup.ackWaitMs);
    }
    Log::notice(Area::Output,
                "Sa\xED"
                "da ativa: esta sa\xED"
                "da entrega os eventos do fluxo " +
                    opt_.setup.stream + ".");
}

void StreamOutput::resign() {
    if (!leader_) return;
    leader_ = false;
    kvStore_Delete(nats_->lease, kLeaseKey);
}

bool StreamOutput::openLine() {
    const std::string name = cfg_.serial.Porta.get();
    const bool tcp = TcpLine::IsTcpName(name);
    if (line_) line_->Close();
    if (!line_ || tcp != (dynamic_cast<TcpLine*>(line_.get()) != nullptr)) {
        if (tcp) {
            line_ = std::make_unique<TcpLine>([this](const std::string& trouble, bool connected) {
                onLineState(trouble, connected);
            });
        } else {
            line_ = std::make_unique<Serial>();
        }
    }
    lineOpen_ = line_->Open(name, cfg_.serial.Taxa.load(), cfg_.serial.Fluxo.load(),
                            cfg_.serial.Parada.load(), cfg_.serial.Dados.load());
    frames_.Forget();
    if (!lineOpen_) {
        const std::string err = line_->Error();
        sayLine(std::string(kOpenFailed) + " (" + name + (err.empty() ? "" : ": " + err) + ")");
        nextOpen_ = std::chrono::steady_clock::now() + kReopenEvery;
        return false;
    }
    sayLine("");
    return true;
}

bool StreamOutput::lineReady() {
    if (lineOpen_ && line_->Lost()) {
        line_->Close();
        lineOpen_ = false;
    }
    if (!lineOpen_ && std::chrono::steady_clock::now() >= nextOpen_) openLine();
    if (!lineOpen_) return false;
    line_->Settle();
    return line_->Connected();
}

void StreamOutput::progress(bool force) {
    if (held_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastProgress_ < kProgressEvery) return;
    lastProgress_ = now;
    for (const auto& h : held_) natsMsg_InProgress(h->msg, nullptr);
}

bool StreamOutput::delivered(std::uint64_t sequence) const {
    return doneSet_.count(sequence) != 0;
}

void StreamOutput::remember(std::uint64_t sequence) {
    if (sequence == 0 || !doneSet_.insert(sequence).second) return;
    doneOrder_.push_back(sequence);
    if (doneOrder_.size() > kRemembered) {
        doneSet_.erase(doneOrder_.front());
        doneOrder_.pop_front();
    }
}

void StreamOutput::releaseAll(bool nak) {
    // The oldest last: the consumer hands them out again from the oldest.
    if (nak)
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) natsMsg_Nak((*it)->msg, nullptr);
    held_.clear();
}

void StreamOutput::heartbeatIfDue() {
    const auto now = std::chrono::steady_clock::now();
    const int every = std::max(1, cfg_.servidor.TempHeartBeat.load());
    if (now - lastBeat_ < std::chrono::seconds(every)) return;
    lastBeat_ = now;
    frames_.Heartbeat(*line_);
    sayResponse();
}

void StreamOutput::round() {
    if (nats_ && natsConnection_IsClosed(nats_->nc)) {
        // Their acknowledgements cannot go any more: the stream hands them out again.
        held_.clear();
        nats_.reset();
        leader_ = false;
    }
    if (!nats_) {
        std::string reason;
        if (!connect(reason)) {
            sayNats(false, reason);
            pause(500, false);
            return;
        }
    }
    if (natsConnection_Status(nats_->nc) != NATS_CONN_STATUS_CONNECTED) {
        sayNats(false, "reconectando");
        progress(false);
        pause(100, false);
        return;
    }
    sayNats(true);
    if (!lineReady()) {
        // Nothing can go out here: what this output holds goes to another one.
        releaseAll(true);
        resign();
        pause(500, true);
        return;
    }
    lease();
    if (!leader_) {
        releaseAll(true);
        heartbeatIfDue();
        pause(static_cast<int>(kRenewEvery.count()) / 4, false);
        return;
    }
    if (held_.empty()) {
        heartbeatIfDue();
        if (std::chrono::steady_clock::now() < takeFrom_) {
            pause(100, false);
            return;
        }
        natsMsgList list{};
        jsErrCode jerr = static_cast<jsErrCode>(0);
        const natsStatus s = natsSubscription_Fetch(&list, nats_->sub, kBatch, kFetchMs, &jerr);
        if (s == NATS_TIMEOUT) return;
        if (s != NATS_OK || list.Count < 1) {
            natsMsgList_Destroy(&list);
            if (s != NATS_OK && natsConnection_Status(nats_->nc) == NATS_CONN_STATUS_CONNECTED) {
                Log::warning(Area::Output, "Cluster: pedido de eventos ao fluxo falhou (" +
                                               natsErrorText(s) + ").");
                pause(500, false);
            }
            return;
        }
        for (int k = 0; k < list.Count; ++k) {
            auto h = std::make_unique<Held>();
            h->msg = list.Msgs[k];
            list.Msgs[k] = nullptr;
            jsMsgMetaData* meta = nullptr;
            if (natsMsg_GetMetaData(&meta, h->msg) == NATS_OK && meta) {
                h->sequence = meta->Sequence.Stream;
                jsMsgMetaData_Destroy(meta);
            }
            if (h->sequence != 0 && delivered(h->sequence)) {
                // Delivered here already: its acknowledgement was lost (the consumer's
                // server changed, say). Acknowledged again, not delivered again.
                natsMsg_Ack(h->msg, nullptr);
                continue;
            }
            const char* data = natsMsg_GetData(h->msg);
            h->text.assign(data ? data : "",
                           static_cast<std::size_t>(natsMsg_GetDataLength(h->msg)));
            held_.push_back(std::move(h));
        }
        natsMsgList_Destroy(&list);
        // In the stream's order, whatever order they came back in.
        std::stable_sort(held_.begin(), held_.end(),
                         [](const auto& a, const auto& b) { return a->sequence < b->sequence; });
        lastProgress_ = std::chrono::steady_clock::now();
    }
    deliverHeld();
}

void StreamOutput::deliverHeld() {
    progress(false);
    Held& head = *held_.front();
    const bool done = frames_.Deliver(*line_, head.sequence, head.text);
    sayResponse();
    if (!done) {
        progress(false);
        return;
    }
    // Not waited for: an acknowledgement lost with the connection only brings the event again.
    remember(head.sequence);
    const natsStatus s = natsMsg_Ack(head.msg, nullptr);
    if (s == NATS_OK) {
        ++delivered_;
    } else {
        Log::warning(Area::Output,
                     "Cluster: a confirma\xE7\xE3o de um evento entregue n\xE3o foi ao "
                     "fluxo (" +
                         natsErrorText(s) + "); ele pode ser entregue de novo.");
    }
    held_.pop_front();
    lastBeat_ = std::chrono::steady_clock::now();
}

}  // namespace korvex
