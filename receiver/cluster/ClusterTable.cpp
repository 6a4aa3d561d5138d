/*
 * Keeps the local module table and a shared NATS key-value bucket in step. Local changes queue in
 * pending_ and are written by reading, merging and writing on the read revision. The watch applies
 * every key's value that this receiver did not write itself, then seeds the bucket with records
 * only the local table has. One thread connects, drains the queue, steps the watch and reconnects
 * after any failure. LocalChangeNow may also write from its caller's thread under stateMu_,
 * leaving its table updates in toApply_ for the thread. mu_ guards the queue and its counters.
 */
#include "receiver/cluster/ClusterTable.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>

#include "common/sync/SyncCodec.h"
#include "common/util/Log.h"
#include "receiver/cluster/NatsWatch.h"
#include "receiver/table/ModuleEdits.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

struct ClusterTable::Nats {
    // The watch is handed the table's lost_ flag; run treats that flag being set as a lost
    // connection.
    explicit Nats(std::atomic<bool>* lost) : watch(lost) {}
    NatsWatch watch;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    kvWatcher* watcher = nullptr;
    // The same bucket for a waiting writer: its requests wait no longer than it may.
    jsCtx* jsWaiting = nullptr;
    kvStore* kvWaiting = nullptr;

    ~Nats() {
        if (watcher) {
            kvWatcher_Stop(watcher);
            kvWatcher_Destroy(watcher);
        }
        if (kvWaiting) kvStore_Destroy(kvWaiting);
        if (jsWaiting) jsCtx_Destroy(jsWaiting);
        if (kv) kvStore_Destroy(kv);
        if (js) jsCtx_Destroy(js);
        watch.Close(nc);
        if (opts) natsOptions_Destroy(opts);
    }
};

namespace {

// A change merged into a key's latest value (none: the key is absent or deleted).
std::optional<ClusterRecord> merged(const std::optional<ClusterRecord>& now,
                                    const RecordChange& c) {
    using K = RecordChange::Kind;
    // An Add on an absent key makes {0, "0000", timeout}, and on a present key keeps the record as
    // it is. A Timeout creates the record when it is absent. A Password on an absent key stays
    // absent, so write finds nothing changed and writes nothing.
    switch (c.kind) {
        case K::Add:
            if (now) return now;
            return ClusterRecord{0, "0000", c.timeout};
        case K::Timeout: {
            ClusterRecord r = now.value_or(ClusterRecord{0, "0000", c.timeout});
            r.timeout = c.timeout;
            return r;
        }
        case K::Password: {
            if (!now) return now;
            ClusterRecord r = *now;
            r.password = c.password;
            return r;
        }
        case K::Delete:
            return std::nullopt;
    }
    return now;
}

// The identifier a key names: a key of the table is its identifier as the table writes it.
std::optional<std::uint16_t> idOfKey(const std::string& key) {
    // The key must come back unchanged from number to text. A key that names the same number in
    // another spelling is therefore refused rather than taken as that module.
    const std::uint16_t id = sync::idNumber(key);
    if (sync::idText(id) != key) return std::nullopt;
    return id;
}

}  // namespace

// Blanks, tabs, commas and semicolons all separate, and runs of them give no empty entries. The
// comma added at the end flushes the last name: "a, b;;c" gives a, b and c.
std::vector<std::string> ClusterTable::SplitServers(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t' || c == ';') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

ClusterTable::ClusterTable(TabelaKorvex& table, Options options)
    : table_(table), opt_(std::move(options)) {}

ClusterTable::~ClusterTable() {
    Stop();
}

void ClusterTable::Start() {
    // Registered with ModuleEdits before the thread runs, and cleared first in Stop, before the
    // join and the connection's end.
    ModuleEdits::SetReplica(this);
    thread_ = std::thread([this] { run(); });
}

void ClusterTable::Stop() {
    ModuleEdits::SetReplica(nullptr);
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    nats_.reset();
    connected_ = false;
}

// Tickets count up from 1 in queue order, and done_ counts entries taken off the front. Ticket n
// is therefore handled once done_ reaches n.
std::uint64_t ClusterTable::enqueue(const RecordChange& change) {
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(mu_);
        pending_.push_back(change);
        ticket = ++queued_;
    }
    cv_.notify_all();
    return ticket;
}

void ClusterTable::LocalChange(const RecordChange& change) {
    enqueue(change);
}

// Enqueues the change, then tries to take stateMu_ within kShareWait so that the thread is not
// writing or watching at the same time. With the lock but no connection, the change stays queued
// and a warning is logged once per outage. Otherwise drain writes the queue up to this ticket
// through the waiting bucket. Reaching the lock but not the ticket logs a warning once until a
// later write succeeds. Not getting the lock in time logs nothing and leaves the change queued.
void ClusterTable::LocalChangeNow(const RecordChange& change) {
    const std::uint64_t ticket = enqueue(change);
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    std::unique_lock state(stateMu_, std::defer_lock);
    std::string reason = "conex\xE3o perdida";
    const bool locked = state.try_lock_until(deadline);
    if (locked && (!nats_ || !connected_.load())) {
        // The local table serves; the change waits for NATS with the others.
        if (!issuedDownSaid_) {
            issuedDownSaid_ = true;
            Log::warning(Area::Table,
                         "Cluster: senha nova do m\xF3"
                         "dulo " +
                             sync::idText(change.id) +
                             " emitida com o NATS inacess\xEDvel: s\xF3 este "
                             "receptor a conhece at\xE9 a volta do NATS.");
        }
        return;
    }
    if (!locked) reason = "o balde demorou";
    bool written = false;
    if (locked) {
        drain(true, ticket, deadline, reason);
        std::lock_guard lock(mu_);
        written = done_ >= ticket;
    }
    if (written) {
        lateSaid_ = false;
        return;
    }
    if (locked && !lateSaid_) {
        lateSaid_ = true;
        Log::warning(Area::Table,
                     "Cluster: a senha nova do m\xF3"
                     "dulo " +
                         sync::idText(change.id) + " n\xE3o chegou ao balde em " +
                         std::to_string(kShareWait.count()) + " ms (" + reason +
                         "); outro receptor pode recus\xE1-lo at\xE9 que chegue.");
    }
}

// Removes an entry only after its write, so an unreachable bucket leaves the entry at the front
// and drain returns false. A write that gives up after its retries is logged and removed. Drain
// returns true on stop, on an empty queue, when upTo is reached (0 means no limit) or at the
// deadline.
bool ClusterTable::drain(bool waiting, std::uint64_t upTo,
                         std::chrono::steady_clock::time_point deadline, std::string& reason) {
    for (;;) {
        RecordChange c;
        {
            std::lock_guard lock(mu_);
            if (stop_ || pending_.empty() || (upTo != 0 && done_ >= upTo)) return true;
            c = pending_.front();
        }
        if (std::chrono::steady_clock::now() >= deadline) return true;
        const Outcome o = write(c, waiting, reason);
        if (o == Outcome::Unreachable) return false;
        if (o == Outcome::Failed)
            Log::error(Area::Table, "Cluster: a altera\xE7\xE3o do ID_ZEPT " + sync::idText(c.id) +
                                        " n\xE3o foi gravada no balde (" + reason + ").");
        std::lock_guard lock(mu_);
        pending_.pop_front();
        ++done_;
    }
}

// Applies, in merge order, the records a waiting writer merged. Both callers hold stateMu_.
void ClusterTable::applyLater() {
    for (const auto& [key, record] : toApply_) applyShared(key, record, 0);
    toApply_.clear();
}

std::size_t ClusterTable::Pending() const {
    std::lock_guard lock(mu_);
    return pending_.size();
}

bool ClusterTable::waitFor(int ms) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
    return !stop_;
}

void ClusterTable::sayDown(const std::string& reason) {
    connected_ = false;
    if (downSaid_) return;
    downSaid_ = true;
    Log::error(Area::Table, "Cluster: NATS inacess\xEDvel (" + reason +
                                "); a tabela local (modulos.xml) continua servindo e as "
                                "altera\xE7\xF5"
                                "es daqui aguardam a volta.");
}

void ClusterTable::sayUp() {
    connected_ = true;
    if (everUp_ && !downSaid_) return;
    Log::notice(Area::Table, std::string(everUp_ ? "Cluster: NATS de volta" : "Cluster: ligado") +
                                 " ao balde " + opt_.bucket + " (" + std::to_string(Pending()) +
                                 " altera\xE7\xF5"
                                 "es daqui a gravar).");
    downSaid_ = false;
    issuedDownSaid_ = false;
    everUp_ = true;
}

// Client reconnects are off, so a dropped connection closes and run builds everything again,
// watcher included. lost_ is cleared just before connecting. The second JetStream context waits at
// most half of kShareWait and opens the same bucket for LocalChangeNow.
bool ClusterTable::connect(std::string& reason) {
    auto n = std::make_unique<Nats>(&lost_);
    natsStatus s = natsBaseOptions(&n->opts, opt_.servers, opt_.name, opt_.credentials);
    // The thread reconnects itself, watcher and all: the client does not.
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(n->opts, false);
    if (s == NATS_OK) s = n->watch.Install(n->opts);
    if (s == NATS_OK) {
        lost_ = false;
        s = natsConnection_Connect(&n->nc, n->opts);
    }
    if (s == NATS_OK) s = natsConnection_JetStream(&n->js, n->nc, nullptr);
    if (s == NATS_OK) {
        jsOptions jo;
        jsOptions_Init(&jo);
        jo.Wait = kShareWait.count() / 2;
        s = natsConnection_JetStream(&n->jsWaiting, n->nc, &jo);
    }
    if (s == NATS_OK) {
        s = natsBucket(&n->kv, n->js, opt_.bucket, opt_.replicas);
    }
    if (s == NATS_OK) s = js_KeyValue(&n->kvWaiting, n->jsWaiting, opt_.bucket.c_str());
    if (s != NATS_OK) {
        reason = natsErrorText(s);
        return false;
    }
    std::lock_guard state(stateMu_);
    nats_ = std::move(n);
    return true;
}

// The connection is moved out under stateMu_ and destroyed only when gone leaves scope, after the
// lock is released, so its teardown does not hold up LocalChangeNow's try-lock.
void ClusterTable::disconnect() {
    std::unique_ptr<Nats> gone;
    {
        std::lock_guard state(stateMu_);
        gone = std::move(nats_);
    }
}

// Writes only when the merge changed something. It uses Create for a key never written, and
// otherwise Update on the read revision, including a key whose last entry is a delete. NATS_ERR is
// taken as another writer's newer revision, so the method reads and merges again, up to 50 times.
// Revisions of successful puts go to written_ so the watch skips their echoes.
ClusterTable::Outcome ClusterTable::write(const RecordChange& change, bool waiting,
                                          std::string& reason) {
    const std::string key = sync::idText(change.id);
    kvStore* kv = waiting ? nats_->kvWaiting : nats_->kv;
    // A waiting writer runs on its caller's thread, so its table updates go to toApply_ for the
    // thread to apply before the next watch entry. Only the revision mark moves at once.
    auto apply = [&](const std::optional<ClusterRecord>& record, std::uint64_t revision) {
        if (waiting) {
            toApply_.emplace_back(key, record);
            if (revision > revision_.load()) revision_ = revision;
        } else {
            applyShared(key, record, revision);
        }
    };
    for (int attempt = 0; attempt < 50; ++attempt) {
        kvEntry* e = nullptr;
        natsStatus s = kvStore_Get(&e, kv, key.c_str());
        std::optional<ClusterRecord> now;
        std::uint64_t revision = 0;
        if (s == NATS_OK) {
            revision = kvEntry_Revision(e);
            if (kvEntry_Operation(e) == kvOp_Put) {
                now = ClusterRecord::Parse(
                    std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                     static_cast<std::size_t>(kvEntry_ValueLen(e))));
            }
            kvEntry_Destroy(e);
        } else if (s != NATS_NOT_FOUND) {
            reason = natsErrorText(s);
            return Outcome::Unreachable;
        }
        const std::optional<ClusterRecord> next = merged(now, change);
        if (next == now) {
            // Nothing to write: the table follows the bucket.
            apply(now, revision);
            return Outcome::Written;
        }
        std::uint64_t written = 0;
        if (!next) {
            s = kvStore_Delete(kv, key.c_str());
        } else {
            const std::string text = next->Text();
            const int len = static_cast<int>(text.size());
            s = now || revision != 0
                    ? kvStore_Update(&written, kv, key.c_str(), text.data(), len, revision)
                    : kvStore_Create(&written, kv, key.c_str(), text.data(), len);
        }
        if (s == NATS_OK) {
            if (written != 0) {
                written_[key] = written;
                if (written > revision_.load()) revision_ = written;
            }
            apply(next, 0);
            return Outcome::Written;
        }
        reason = natsErrorText(s);
        // Another receiver wrote the key since it was read: read it again and merge again.
        if (s != NATS_ERR) return Outcome::Unreachable;
    }
    return Outcome::Failed;
}

void ClusterTable::applyShared(const std::string& key, const std::optional<ClusterRecord>& record,
                               std::uint64_t revision) {
    // A key that is not a module ID is warned about once and left out. Otherwise the bucket's
    // record, or its absence, goes to ModuleEdits for that module.
    const auto id = idOfKey(key);
    if (!id) {
        if (!unreadKeys_[key]) {
            unreadKeys_[key] = true;
            Log::warning(Area::Table, "Cluster: chave " + key.substr(0, 40) +
                                          " do balde n\xE3o \xE9 um ID de m\xF3"
                                          "dulo; ignorada.");
        }
        return;
    }
    if (revision > revision_.load()) revision_ = revision;
    std::optional<ModuleEdits::Shared> shared;
    if (record) shared = ModuleEdits::Shared{record->password, record->timeout};
    ModuleEdits(table_).ApplyShared(*id, shared);
}

// Waits at most 50 ms for the next watch entry; a timeout is a quiet pass, and any other error
// ends the connection. Keys seen before the null end-of-initial-values entry are noted in seen_,
// and seed runs at that marker once per watch. An entry at or below the revision this receiver
// wrote for its key is skipped.
bool ClusterTable::watchOnce() {
    kvEntry* e = nullptr;
    const natsStatus s = kvWatcher_Next(&e, nats_->watcher, 50);
    if (s == NATS_TIMEOUT) return true;
    if (s != NATS_OK) return false;
    std::lock_guard state(stateMu_);
    // What a waiting writer merged comes before anything newer.
    applyLater();
    if (!e) {
        // The end of the values the watch began with.
        if (watchBegun_) return true;
        watchBegun_ = true;
        return seed();
    }
    const std::string key = kvEntry_Key(e);
    if (!watchBegun_) seen_.insert(key);
    const std::uint64_t revision = kvEntry_Revision(e);
    const kvOperation op = kvEntry_Operation(e);
    std::optional<ClusterRecord> record;
    bool readable = true;
    if (op == kvOp_Put) {
        record =
            ClusterRecord::Parse(std::string_view(static_cast<const char*>(kvEntry_Value(e)),
                                                  static_cast<std::size_t>(kvEntry_ValueLen(e))));
        readable = record.has_value();
    }
    kvEntry_Destroy(e);
    // This receiver's own writes, and anything older, are in the table already.
    auto w = written_.find(key);
    if (w != written_.end() && revision <= w->second) return true;
    if (!readable) {
        if (!unreadKeys_[key]) {
            unreadKeys_[key] = true;
            Log::warning(Area::Table, "Cluster: o valor da chave " + key.substr(0, 40) +
                                          " no balde n\xE3o se l\xEA; o registro local fica.");
        }
        return true;
    }
    applyShared(key, record, revision);
    return true;
}

// Copies, under the table lock, the records with a valid ID that the bucket's initial values
// lacked. The timeout is clamped into 0 to 65535, so 70000 gives 65535 and -5 gives 0. The keys
// are then created with the lock released; a failure other than NATS_ERR returns false and run
// reconnects.
bool ClusterTable::seed() {
    std::vector<std::pair<std::string, ClusterRecord>> local;
    {
        auto lock = TabelaKorvex::Lock();
        const int n = table_.Count();
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr e = table_.ItemAt(i);
            if (!e || !idOfKey(e->ID) || seen_.count(e->ID)) continue;
            const auto timeout = static_cast<std::uint16_t>(std::clamp(e->TIMEOUT, 0, 65535));
            local.emplace_back(e->ID, ClusterRecord{0, e->PASSWORD, timeout});
        }
    }
    int sent = 0;
    for (const auto& [key, record] : local) {
        const std::string text = record.Text();
        std::uint64_t written = 0;
        const natsStatus s = kvStore_Create(&written, nats_->kv, key.c_str(), text.data(),
                                            static_cast<int>(text.size()));
        if (s == NATS_OK) {
            written_[key] = written;
            if (written > revision_.load()) revision_ = written;
            ++sent;
        } else if (s != NATS_ERR) {
            return false;
        }
        // NATS_ERR: another receiver wrote the key meanwhile; the watch brings its value.
    }
    if (sent > 0)
        Log::notice(Area::Table, "Cluster: " + std::to_string(sent) +
                                     " registro(s) que s\xF3 a tabela local tinha gravado(s) no "
                                     "balde.");
    return true;
}

// Each pass connects if needed. Then, under stateMu_, it applies deferred records, writes the
// whole queue and starts a fresh watch after a reconnect. The watch step waits outside the lock
// until it has an entry. Any failure, or lost_ being set, drops the connection, logs once and
// retries after 500 ms.
void ClusterTable::run() {
    while (waitFor(0)) {
        if (!nats_) {
            std::string reason;
            if (!connect(reason)) {
                sayDown(reason);
                waitFor(500);
                continue;
            }
        }
        // What was changed here first, then the watch: its first values hold these changes.
        std::string reason;
        bool down = false;
        {
            std::lock_guard state(stateMu_);
            applyLater();
            down = !drain(false, 0, std::chrono::steady_clock::time_point::max(), reason);
            if (!down && !nats_->watcher) {
                // A new watch starts over, so its initial values decide again what seed sends.
                seen_.clear();
                watchBegun_ = false;
                const natsStatus s = kvStore_WatchAll(&nats_->watcher, nats_->kv, nullptr);
                if (s != NATS_OK) {
                    reason = natsErrorText(s);
                    down = true;
                }
            }
            if (!down) sayUp();
        }
        if (!down) {
            down = !watchOnce() || lost_.load();
            if (down) reason = "conex\xE3o perdida";
        }
        if (down) {
            disconnect();
            {
                std::lock_guard state(stateMu_);
                sayDown(reason);
            }
            waitFor(500);
        }
    }
}

}  // namespace korvex
