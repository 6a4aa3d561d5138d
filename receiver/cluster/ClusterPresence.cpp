/*
 * Shares the on-line state of modules among receivers through a NATS key-value bucket, and uses
 * claims to decide which receiver raises each off-line event. The public calls come from the
 * control list on any thread and only change the maps under mu_. A single thread, begun by Start,
 * does all the bucket work in rounds: the heartbeat, writing the held records, settling due
 * modules, raising for receivers that stopped beating, and reading the watch. Keys are "r.<name>"
 * for heartbeats, "m.<id>" for the receiver holding a module and "c.<id>.<occurrence>" for claims,
 * which are only ever created, so one receiver wins each. While the link is down, due modules are
 * raised here as a single receiver's, and afterConnect squares this with the bucket on the next
 * connection.
 */
#include "receiver/cluster/ClusterPresence.h"

#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/sync/SyncCodec.h"
#include "common/util/Log.h"
#include "receiver/cluster/NatsWatch.h"

namespace korvex {

// Owns the NATS handles of one connection. Resetting or replacing nats_ tears them all down, and a
// failed connect drops a partly built one the same way.
struct ClusterPresence::Nats {
    explicit Nats(std::atomic<bool>* lost) : watch(lost) {}
    NatsWatch watch;
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;
    kvWatcher* watcher = nullptr;

    // Releases in the reverse order of creation: the watcher, store and JetStream context go
    // before the connection, and the options they were built from go last.
    ~Nats() {
        if (watcher) {
            kvWatcher_Stop(watcher);
            kvWatcher_Destroy(watcher);
        }
        if (kv) kvStore_Destroy(kv);
        if (js) jsCtx_Destroy(js);
        watch.Close(nc);
        if (opts) natsOptions_Destroy(opts);
    }
};

namespace {

// Cuts the module number to 16 bits before sync::idText. onEntry accepts a key only when its
// identifier reads back to the same text.
std::string idText(std::int32_t module) {
    return sync::idText(static_cast<std::uint16_t>(module));
}

// A key's part made of what keys may hold.
std::string keyPart(const std::string& text) {
    // Every other character becomes '_', so a receiver named "rx 1.a" beats under "r.rx_1_a". An
    // empty name still gives a usable key part.
    std::string out;
    for (char c : text)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
    return out.empty() ? "_" : out;
}

// "NAME=value" of a value's line, or empty.
std::string field(const std::string& text, const std::string& name) {
    // Matches the name only at the start of a line: in "RECEIVER=a\nSESSION=b\n", "SESSION" gives
    // "b". A missing name gives empty, which the callers treat as absent.
    const std::string head = name + "=";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, head.size(), head) == 0)
            return text.substr(at + head.size(), end - at - head.size());
        at = end + 1;
    }
    return {};
}

// Writes or claims made in one round of the thread at most.
constexpr std::size_t kPerRound = 256;

// Mixes two random draws with the clock into 16 hex digits. Each construction gets its own
// session, which tells a restarted receiver apart from its earlier run under the same name.
std::string newSession() {
    std::random_device rd;
    const std::uint64_t v =
        (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// Up to ten identifiers of a list, for a line of the message log.
std::string someIds(const std::vector<std::int32_t>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size() && i < 10; ++i) text += (i ? ", " : "") + idText(ids[i]);
    // Twelve ids print the first ten and then ", ...".
    if (ids.size() > 10) text += ", ...";
    return text;
}

}  // namespace

ClusterPresence::ClusterPresence(Options options, Hooks hooks)
    : opt_(std::move(options)), hooks_(std::move(hooks)), session_(newSession()) {
    if (opt_.name.empty()) {
        // Every receiver needs a name of its own: the machine's, when [cluster] Nome has none.
        opt_.name = clusterName(opt_.name);
        Log::warning(Area::Intake, "Cluster: [cluster] Nome vazio; este receptor se chama " +
                                       opt_.name + " no cluster.");
    }
}

ClusterPresence::~ClusterPresence() {
    // Stop also joins the thread, so no round runs on a half-destroyed object.
    Stop();
}

void ClusterPresence::Start() {
    thread_ = std::thread([this] { run(); });
}

void ClusterPresence::Stop() {
    {
        // stop_ is set under mu_, so a waitFor between its check and its sleep cannot miss the
        // wake-up.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The handles are released only after the join, because the thread is the one that uses nats_
    // while it runs.
    nats_.reset();
    connected_ = false;
}

// Sleeps up to d unless Stop wakes it; true means keep running. run calls it with zero as a plain
// check of stop_.
bool ClusterPresence::waitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [this] { return stop_; });
    return !stop_;
}

// ---- what the control list tells and asks (any thread) ---------------------------------

bool ClusterPresence::OnLineHere(std::int32_t module, std::int32_t timeout) {
    std::lock_guard lk(mu_);
    // A login starts a new stay. The record is replaced whole, and version and login both take a
    // new number, so the snapshots in writeHeld and afterConnect taken for the old stay no longer
    // match.
    Held& h = held_[module];
    h = Held{};
    h.timeout = static_cast<std::uint32_t>(std::max(timeout, 0));
    h.version = h.login = ++versions_;
    // Held by another run, its off-line event not raised: the module moved during its
    // countdown there, or it is on line there; no on-line event, as for a short drop.
    if (connected_.load() && watchBegun_.load() && seen_.count(module)) return false;
    return true;
}

void ClusterPresence::OffLineHere(std::int32_t module, std::int32_t timeout) {
    std::lock_guard lk(mu_);
    auto [it, fresh] = held_.try_emplace(module);
    Held& h = it->second;
    // A module that another receiver has taken is no longer this receiver's to count down.
    if (h.taken) return;
    h.online = false;
    h.timeout = static_cast<std::uint32_t>(std::max(timeout, 0));
    // writeHeld turns countdownEnd into the seconds left in the off-line record: a timeout of 30
    // written 10 s later gives 20 left.
    h.countdownEnd = Steady::now() + std::chrono::seconds(h.timeout);
    h.dirty = true;
    h.version = ++versions_;
    // A drop with no login seen in this run still gets a login number, so writeHeld's same-login
    // checks have one to compare.
    if (fresh) h.login = h.version;
}

bool ClusterPresence::OfflineDue(std::int32_t module) {
    std::lock_guard lk(mu_);
    // With the link up, the thread settles the module by claim; false tells the caller not to
    // raise it now.
    if (connected_.load()) {
        due_.push_back(module);
        return false;
    }
    // As a single receiver: raised here; claimed when NATS is back.
    auto h = held_.find(module);
    if (h != held_.end()) {
        if (h->second.taken) {
            held_.erase(h);
            return false;
        }
        // A stay the cluster knew of (written, with since set) is kept as raisedHere, so
        // afterConnect stores a raised claim for it and no survivor raises it again. A stay never
        // written is simply forgotten.
        if (h->second.since != 0 && !h->second.fresh)
            h->second.raisedHere = true;
        else
            held_.erase(h);
    }
    return true;
}

bool ClusterPresence::OnLineElsewhere(std::int32_t module) {
    std::lock_guard lk(mu_);
    auto s = seen_.find(module);
    // On line elsewhere means the last record seen says on line and its holder's session still
    // beats within the stale span.
    return s != seen_.end() && s->second.record.online &&
           aliveLocked(s->second.record.receiver, s->second.record.session, Steady::now());
}

std::vector<std::string> ClusterPresence::Receivers() const {
    std::vector<std::string> out;
    const auto now = Steady::now();
    std::lock_guard lk(mu_);
    for (const auto& [name, beat] : beats_)
        if (now - beat.at < opt_.stale) out.push_back(name);
    return out;
}

std::size_t ClusterPresence::OfflinePending() const {
    const auto now = Steady::now();
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& [module, s] : seen_)
        if (!aliveLocked(s.record.receiver, s.record.session, now)) ++n;
    // Claims whose claimer is gone before it said the event was raised.
    for (const auto& [key, c] : openClaims_)
        if (!aliveLocked(c.receiver, c.session, now)) ++n;
    return n;
}

bool ClusterPresence::aliveLocked(const std::string& receiver, const std::string& session,
                                  Steady::time_point now) const {
    auto b = beats_.find(receiver);
    // A beat from a newer session under the same name means the asked session is dead, even if
    // that name beat just now.
    return b != beats_.end() && b->second.session == session && now - b->second.at < opt_.stale;
}

// ---- the thread ---------------------------------------------------------------------------

void ClusterPresence::sayDown(const std::string& reason) {
    connected_ = false;
    watchBegun_ = false;
    // Only the first drop of an outage is logged; sayUp clears downSaid_.
    if (downSaid_) return;
    downSaid_ = true;
    Log::error(Area::Intake,
               "Cluster: presen\xE7"
               "a sem NATS (" +
                   reason +
                   "); este receptor gera os eventos de off-line dos seus m\xF3"
                   "dulos como se estivesse sozinho.");
}

void ClusterPresence::sayUp() {
    connected_ = true;
    // Stays silent on a reconnect that followed no reported drop; logs the first connection and
    // each return after sayDown.
    if (everUp_ && !downSaid_) return;
    Log::notice(Area::Intake, std::string(everUp_ ? "Cluster: presen\xE7"
                                                    "a de volta"
                                                  : "Cluster: presen\xE7"
                                                    "a ligada") +
                                  " ao balde " + opt_.bucket + " (receptor " + opt_.name +
                                  ", sess\xE3o " + session_ + ").");
    downSaid_ = false;
    everUp_ = true;
}

bool ClusterPresence::connect(std::string& reason) {
    auto n = std::make_unique<Nats>(&lost_);
    natsStatus s = natsBaseOptions(&n->opts, opt_.servers,
                                   opt_.name +
                                       " (presen\xE7"
                                       "a)",
                                   opt_.credentials);
    // No automatic reconnect: the thread reconnects by itself, so afterConnect runs again and
    // rechecks what happened while the link was away.
    if (s == NATS_OK) s = natsOptions_SetAllowReconnect(n->opts, false);
    if (s == NATS_OK) s = n->watch.Install(n->opts);
    if (s == NATS_OK) {
        // Cleared just before connecting, so a loss flagged on the previous connection does not
        // end the new one's first round.
        lost_ = false;
        s = natsConnection_Connect(&n->nc, n->opts);
    }
    if (s == NATS_OK) {
        // Requests wait less than a heartbeat is allowed to be late.
        jsOptions jo;
        jsOptions_Init(&jo);
        // A third of the stale span, never under 500: a stale count of 3000 gives 1000.
        jo.Wait = std::max<std::int64_t>(500, opt_.stale.count() / 3);
        s = natsConnection_JetStream(&n->js, n->nc, &jo);
    }
    if (s == NATS_OK) {
        s = natsBucket(&n->kv, n->js, opt_.bucket, opt_.replicas,
                       std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.maxAge).count());
    }
    // On any failure n goes out of scope and releases what it built; nats_ stays empty, so run
    // retries.
    if (s != NATS_OK) {
        reason = natsErrorText(s);
        return false;
    }
    nats_ = std::move(n);
    return true;
}

void ClusterPresence::disconnect() {
    nats_.reset();
}

bool ClusterPresence::putBeat() {
    // This key and value are what onEntry reads as a heartbeat. keyPart makes the key usable,
    // while the value keeps the name as it is.
    const std::string key = "r." + keyPart(opt_.name);
    const std::string value = "RECEIVER=" + opt_.name + "\nSESSION=" + session_ + "\n";
    return kvStore_Put(nullptr, nats_->kv, key.c_str(), value.data(),
                       static_cast<int>(value.size())) == NATS_OK;
}

std::string ClusterPresence::claimValue(bool raised) const {
    return "RECEIVER=" + opt_.name + "\nSESSION=" + session_ + "\n" + (raised ? "RAISED=1\n" : "");
}

int ClusterPresence::claim(std::int32_t module, std::uint64_t occurrence, bool raised,
                           std::vector<Won>* won) {
    // Creation succeeds only when the key is absent, so among receivers settling one occurrence
    // only one gets 1. NATS_ERR counts as another receiver's win (0), and any other status as a
    // broken link (-1).
    const std::string key = "c." + idText(module) + "." + std::to_string(occurrence);
    const std::string value = claimValue(raised);
    std::uint64_t revision = 0;
    const natsStatus s = kvStore_Create(&revision, nats_->kv, key.c_str(), value.data(),
                                        static_cast<int>(value.size()));
    if (s == NATS_OK) {
        // Wins made with raised false are kept with their revision, so markRaised can later update
        // exactly that version.
        if (won && !raised) won->push_back({key, revision});
        return 1;
    }
    return s == NATS_ERR ? 0 : -1;
}

void ClusterPresence::storeRaised(const std::vector<Won>& won) {
    // Flushes first. A claim marked RAISED tells survivors to leave it alone, so it must say so
    // only after the events raised for it have gone through the flush hook.
    flush();
    markRaised(won);
}

ClusterPresence::Steady::time_point ClusterPresence::lastAliveLocked(const std::string& receiver,
                                                                     const std::string& session,
                                                                     Steady::time_point fallback,
                                                                     bool& replaced) const {
    auto b = beats_.find(receiver);
    // replaced: the receiver now beats under another session, so it restarted and the asked
    // session is dead.
    replaced = b != beats_.end() && b->second.session != session;
    auto last = sessions_.find(session);
    return last != sessions_.end() ? last->second : fallback;
}

void ClusterPresence::markRaised(const std::vector<Won>& won) {
    const std::string value = claimValue(true);
    // Each update names the revision that was won. If a survivor took the claim over meanwhile,
    // the update fails and is ignored.
    for (const Won& w : won)
        (void)kvStore_Update(nullptr, nats_->kv, w.key.c_str(), value.data(),
                             static_cast<int>(value.size()), w.revision);
}

bool ClusterPresence::takeOverClaims(Steady::time_point now) {
    std::vector<std::pair<std::string, OpenClaim>> due;
    {
        std::lock_guard lk(mu_);
        for (auto it = openClaims_.begin(); it != openClaims_.end();) {
            const OpenClaim& c = it->second;
            bool replaced = false;
            // The claim time stands in when the claimer's session never beat in this run.
            const Steady::time_point lastAlive =
                std::max(lastAliveLocked(c.receiver, c.session, c.at, replaced), c.at);
            // With stale at 10 s and a claim at 0: a last beat at 4 and now at 15 make the claim
            // due, while a last beat at 12 drops it below as stored.
            if (!replaced && now - lastAlive < opt_.stale) {
                ++it;  // the claimer is alive: it raises the event
                continue;
            }
            if (lastAlive - c.at >= opt_.stale) {
                // It lived on long after its claim: the event was stored (a receiver that does
                // not mark its claims).
                it = openClaims_.erase(it);
                continue;
            }
            due.emplace_back(it->first, c);
            ++it;
        }
    }
    if (due.empty()) return true;
    const std::string value = claimValue(false);
    std::vector<Won> won;
    std::map<std::string, std::vector<std::int32_t>> raised;
    for (const auto& [key, c] : due) {
        std::uint64_t revision = 0;
        // Only one survivor's update of that revision succeeds.
        const natsStatus s = kvStore_Update(&revision, nats_->kv, key.c_str(), value.data(),
                                            static_cast<int>(value.size()), c.revision);
        // A broken link ends the round, but the claims won so far are marked raised first.
        if (s != NATS_OK && s != NATS_ERR) {
            if (!won.empty()) storeRaised(won);
            return false;
        }
        {
            std::lock_guard lk(mu_);
            auto it = openClaims_.find(key);
            // Removed whether won or lost, unless the watch brought a newer revision of the claim
            // meanwhile.
            if (it != openClaims_.end() && it->second.revision == c.revision) openClaims_.erase(it);
        }
        if (s != NATS_OK) continue;  // another survivor took it over
        won.push_back({key, revision});
        ++raisedForOthers_;
        raised[c.receiver].push_back(c.module);
        if (hooks_.raiseOffline) hooks_.raiseOffline(c.module);
    }
    if (won.empty()) return true;
    storeRaised(won);
    for (const auto& [receiver, ids] : raised)
        Log::notice(Area::Intake,
                    "Cluster: off-line de " + std::to_string(ids.size()) +
                        " m\xF3"
                        "dulo(s) reclamado(s) pelo receptor " +
                        receiver + ", que parou antes de ger\xE1-lo, gerado aqui: " + someIds(ids));
    return true;
}

bool ClusterPresence::afterConnect() {
    // A failed heartbeat fails the whole connection; nextBeat_ counts from this first beat.
    if (!putBeat()) return false;
    nextBeat_ = Steady::now() + opt_.beat;
    // What happened here while NATS was away.
    std::vector<std::pair<std::int32_t, Held>> held;
    {
        std::lock_guard lk(mu_);
        // Copied under the lock and worked on outside it, because each bucket call can wait on the
        // network.
        held.assign(held_.begin(), held_.end());
    }
    std::vector<std::int32_t> claimed, backOnLine;
    for (const auto& [module, h] : held) {
        if (h.raisedHere) {
            // Raised here as a single receiver: nobody raises it again.
            if (claim(module, h.since, true) < 0) return false;
            claimed.push_back(module);
        } else if (h.online && !h.fresh && !h.taken && h.since != 0) {
            // A claim for this stay's occurrence means the cluster raised its off-line event while
            // the module was still on line here.
            kvEntry* e = nullptr;
            const std::string key = "c." + idText(module) + "." + std::to_string(h.since);
            const natsStatus s = kvStore_Get(&e, nats_->kv, key.c_str());
            if (s == NATS_OK) {
                kvEntry_Destroy(e);
                backOnLine.push_back(module);
            } else if (s != NATS_NOT_FOUND) {
                return false;
            }
        }
    }
    {
        std::lock_guard lk(mu_);
        for (std::int32_t m : claimed) {
            auto it = held_.find(m);
            // Erased only if still raisedHere: a login since the snapshot replaced the record, and
            // that record must stay.
            if (it != held_.end() && it->second.raisedHere) held_.erase(it);
        }
        for (auto& [module, h] : held_) {
            if (h.taken) continue;
            // Everything kept is written again, since records may have aged out or been
            // overwritten while the link was away.
            h.dirty = true;
            if (std::find(backOnLine.begin(), backOnLine.end(), module) != backOnLine.end()) {
                // Made fresh so that writeHeld puts a new stay with its own occurrence instead of
                // updating the claimed one.
                h.fresh = true;
                h.login = h.version = ++versions_;
            }
        }
    }
    for (std::int32_t m : backOnLine)
        if (hooks_.raiseOnline) hooks_.raiseOnline(m);
    if (!backOnLine.empty()) flush();
    if (!backOnLine.empty())
        Log::notice(Area::Intake, "Cluster: " + std::to_string(backOnLine.size()) +
                                      " m\xF3"
                                      "dulo(s) on line aqui tiveram o off-line gerado por outro "
                                      "receptor enquanto o NATS faltava; on-line gerado aqui: " +
                                      someIds(backOnLine));
    // The watch starts only now. survivorDuty waits for watchBegun_, which watch sets once the
    // initial values have been read.
    const natsStatus s = kvStore_WatchAll(&nats_->watcher, nats_->kv, nullptr);
    return s == NATS_OK;
}

bool ClusterPresence::writeHeld(Steady::time_point now) {
    struct Job {
        std::int32_t module;
        Held h;
    };
    std::vector<Job> jobs;
    // A record is written again a third of maxAge after its last write, so it is renewed well
    // before the bucket's maxAge runs out.
    const auto refresh = std::chrono::duration_cast<Steady::duration>(opt_.maxAge) / 3;
    {
        std::lock_guard lk(mu_);
        for (const auto& [module, h] : held_) {
            if (h.taken || h.raisedHere) continue;
            if (h.dirty || now - h.written >= refresh) jobs.push_back({module, h});
            // The rest next round: the heartbeat must not wait behind a crowd of logins.
            if (jobs.size() >= kPerRound) break;
        }
    }
    for (const Job& j : jobs) {
        PresenceRecord r;
        r.receiver = opt_.name;
        r.session = session_;
        r.online = j.h.online;
        r.timeout = j.h.timeout;
        r.left =
            j.h.online
                ? j.h.timeout
                : static_cast<std::uint32_t>(std::max<long long>(
                      0, std::chrono::duration_cast<std::chrono::seconds>(j.h.countdownEnd - now)
                             .count()));
        // A fresh stay is written with since 0. Readers then take the write's revision as its
        // occurrence, which is the same number writeHeld keeps as since.
        r.since = j.h.fresh ? 0 : j.h.since;
        const std::string key = "m." + idText(j.module);
        const std::string text = r.Text();
        std::uint64_t rev = 0;
        // A first write puts; later writes update against the last revision, so a write by another
        // receiver in between makes this one fail with NATS_ERR.
        const natsStatus s = j.h.fresh || j.h.rev == 0
                                 ? kvStore_Put(&rev, nats_->kv, key.c_str(), text.data(),
                                               static_cast<int>(text.size()))
                                 : kvStore_Update(&rev, nats_->kv, key.c_str(), text.data(),
                                                  static_cast<int>(text.size()), j.h.rev);
        // Anything but success or NATS_ERR is a broken link and ends the round.
        if (s != NATS_OK && s != NATS_ERR) return false;
        std::lock_guard lk(mu_);
        auto it = held_.find(j.module);
        if (it == held_.end()) continue;
        Held& h = it->second;
        if (s == NATS_ERR) {
            // Another receiver wrote the key since this one's last write: the module is there.
            if (h.login == j.h.login) h.taken = true;
            continue;
        }
        h.rev = rev;
        h.written = now;
        if (j.h.fresh && h.login == j.h.login) {
            h.fresh = false;
            h.since = rev;
        }
        // dirty stays set if the record changed during the write, so the next round writes it
        // again.
        if (h.version == j.h.version) h.dirty = false;
    }
    return true;
}

bool ClusterPresence::settleDue() {
    std::deque<std::int32_t> due;
    {
        std::lock_guard lk(mu_);
        // At most kPerRound modules per round; the rest wait for later rounds.
        while (!due_.empty() && due.size() < kPerRound) {
            due.push_back(due_.front());
            due_.pop_front();
        }
    }
    std::vector<std::int32_t> raised, moved;
    std::vector<Won> wonClaims;
    for (std::int32_t module : due) {
        std::uint64_t occurrence = 0;
        bool raise = false;
        {
            std::lock_guard lk(mu_);
            auto it = held_.find(module);
            if (it == held_.end()) {
                // Not held in this run (its start-up delay): another run's, if any, is the
                // cluster's to settle.
                raise = !known_.count(module);
            } else if (it->second.taken) {
                held_.erase(it);
                moved.push_back(module);
                continue;
            } else if (it->second.fresh || it->second.since == 0) {
                // Nobody else knows of this stay: nobody else raises it.
                held_.erase(it);
                raise = true;
            } else {
                occurrence = it->second.since;
            }
        }
        if (occurrence != 0) {
            const int won = claim(module, occurrence, false, &wonClaims);
            if (won < 0) {
                // Back to the queue: raised as a single receiver's once the link is known down.
                {
                    std::lock_guard lk(mu_);
                    due_.push_front(module);
                }
                if (!raised.empty()) storeRaised(wonClaims);
                return false;
            }
            {
                std::lock_guard lk(mu_);
                // Settled either way: a win (1) is raised here, and a loss (0) was another
                // receiver's to raise.
                held_.erase(module);
            }
            raise = won == 1;
        }
        if (raise) {
            raised.push_back(module);
            if (hooks_.raiseOffline) hooks_.raiseOffline(module);
        }
    }
    if (!raised.empty()) storeRaised(wonClaims);
    if (!moved.empty())
        Log::info(Area::Intake, "Cluster: off-line n\xE3o gerado aqui para " +
                                    std::to_string(moved.size()) +
                                    " m\xF3"
                                    "dulo(s) que foram para outro receptor: " +
                                    someIds(moved));
    return true;
}

bool ClusterPresence::survivorDuty(Steady::time_point now) {
    // Every module held elsewhere is looked at: four times a second is enough.
    if (!watchBegun_.load() || now < nextDuty_) return true;
    nextDuty_ = now + std::chrono::milliseconds(250);
    struct Job {
        std::int32_t module;
        std::uint64_t occurrence;
        std::string receiver;
    };
    std::vector<Job> jobs;
    {
        std::lock_guard lk(mu_);
        for (const auto& [module, s] : seen_) {
            // Back here already: its login's write is on its way.
            if (auto h = held_.find(module); h != held_.end() && h->second.online) continue;
            const PresenceRecord& r = s.record;
            bool replaced = false;
            const Steady::time_point lastAlive =
                lastAliveLocked(r.receiver, r.session, s.at, replaced);
            if (!replaced && now - lastAlive < opt_.stale) continue;  // alive
            // An on-line module is due its timeout after the holder's last beat; an off-line one
            // is due its seconds left after the record was first seen. A last beat at 100 s with a
            // timeout of 30 gives 130; a record seen at 200 with 12 left gives 212.
            Steady::time_point dueAt = r.online ? lastAlive + std::chrono::seconds(r.timeout)
                                                : s.at + std::chrono::seconds(r.left);
            if (replaced) {
                // The holder started again: its modules get the start-up delay to come back,
                // as after any restart.
                auto first = sessionsFirst_.find(beats_.at(r.receiver).session);
                if (first != sessionsFirst_.end())
                    dueAt = std::max(dueAt, first->second + opt_.startupGrace);
            }
            if (now < dueAt) continue;
            jobs.push_back({module, s.occurrence, r.receiver});
            if (jobs.size() >= kPerRound) break;
        }
    }
    std::map<std::string, std::vector<std::int32_t>> raised;
    std::vector<Won> wonClaims;
    for (const Job& j : jobs) {
        const int won = claim(j.module, j.occurrence, false, &wonClaims);
        if (won < 0) {
            if (!raised.empty()) storeRaised(wonClaims);
            return false;
        }
        {
            std::lock_guard lk(mu_);
            auto it = seen_.find(j.module);
            // Forgotten whether won or lost, unless a newer stay was seen meanwhile.
            if (it != seen_.end() && it->second.occurrence == j.occurrence) seen_.erase(it);
        }
        if (won == 1) {
            ++raisedForOthers_;
            raised[j.receiver].push_back(j.module);
            if (hooks_.raiseOffline) hooks_.raiseOffline(j.module);
        }
    }
    if (!raised.empty()) storeRaised(wonClaims);
    for (const auto& [receiver, ids] : raised)
        Log::notice(Area::Intake, "Cluster: off-line de " + std::to_string(ids.size()) +
                                      " m\xF3"
                                      "dulo(s) do receptor " +
                                      receiver +
                                      ", que parou de responder, gerado aqui: " + someIds(ids));
    // Claims left open by dead claimers are taken over in the same round.
    return takeOverClaims(now);
}

void ClusterPresence::onEntry(const std::string& key, int op, const std::string& value,
                              std::uint64_t revision, std::vector<std::function<void()>>& after) {
    const auto now = Steady::now();
    const bool put = op == kvOp_Put;
    if (key.rfind("r.", 0) == 0) {
        if (!put) return;
        const std::string name = field(value, "RECEIVER");
        const std::string session = field(value, "SESSION");
        if (name.empty() || session.empty()) return;
        if (name == opt_.name && session != session_ && !sameNameSaid_) {
            // Two receivers with one name take each other for a receiver restarted: each one's
            // modules would be reported off line by the other.
            sameNameSaid_ = true;
            Log::error(Area::Intake, "Cluster: outro receptor (sess\xE3o " + session +
                                         ") usa o mesmo nome " + name +
                                         " ([cluster] Nome): d\xEA a cada receptor um nome "
                                         "seu, ou os m\xF3"
                                         "dulos de um ser\xE3o dados como off line pelo outro.");
        }
        // beats_ keeps each name's latest session, sessions_ each session's last beat and
        // sessionsFirst_ its first beat, which the start-up grace counts from.
        beats_[name] = {session, now};
        sessions_[session] = now;
        sessionsFirst_.try_emplace(session, now);
        return;
    }
    const bool isModule = key.rfind("m.", 0) == 0;
    const bool isClaim = key.rfind("c.", 0) == 0;
    if ((!isModule && !isClaim) || key.size() < 6) return;
    const std::string id = key.substr(2, 4);
    const std::int32_t module = sync::idNumber(id);
    // Keys whose identifier does not read back to the same text are skipped.
    if (sync::idText(static_cast<std::uint16_t>(module)) != id) return;
    if (isClaim) {
        // A claim key needs a dot after the identifier and an occurrence after the dot.
        if (key.size() < 8 || key[6] != '.') return;
        if (!put) {
            openClaims_.erase(key);
            return;
        }
        const std::uint64_t occurrence = std::strtoull(key.c_str() + 7, nullptr, 10);
        const std::string session = field(value, "SESSION");
        // Dropped from the open claims when already raised, lacking a session, or this session's
        // own; otherwise kept for takeOverClaims.
        if (field(value, "RAISED") == "1" || session.empty() || session == session_) {
            openClaims_.erase(key);
        } else if (watchBegun_.load()) {
            // Claimed, not yet raised: should its claimer die before it says so, a survivor
            // takes the claim over (claims from before this run's watch began are left alone).
            OpenClaim& c = openClaims_[key];
            // The clock restarts only for a new claimer, so a takeover gives the new claimer a
            // full stale span.
            if (c.session != session) c.at = now;
            c.module = module;
            c.occurrence = occurrence;
            c.receiver = field(value, "RECEIVER");
            c.session = session;
            c.revision = revision;
        }
        auto s = seen_.find(module);
        // A claimed occurrence needs no survivor, so survivorDuty stops watching it.
        if (s != seen_.end() && s->second.occurrence == occurrence) seen_.erase(s);
        auto h = held_.find(module);
        if (h != held_.end() && h->second.online && !h->second.fresh && !h->second.taken &&
            h->second.since == occurrence && session != session_) {
            // The cluster raised its off-line event, yet it is on line here: announce it again.
            h->second.fresh = true;
            h->second.dirty = true;
            h->second.login = h->second.version = ++versions_;
            if (hooks_.raiseOnline) after.push_back([this, module] { hooks_.raiseOnline(module); });
        }
        return;
    }
    if (!put) {
        seen_.erase(module);
        return;
    }
    auto record = PresenceRecord::Parse(value);
    if (!record) return;
    // A record written by this session is not another receiver's hold.
    if (record->session == session_) {
        seen_.erase(module);
        return;
    }
    known_.insert(module);
    auto h = held_.find(module);
    // A revision newer than this receiver's last write means another receiver wrote the key, so
    // the module logged in there. A fresh stay is skipped because its next write puts over the key
    // anyway.
    if (h != held_.end() && !h->second.taken && !h->second.fresh && revision > h->second.rev) {
        h->second.taken = true;
        if (h->second.online && hooks_.takenOver) {
            const std::string receiver = record->receiver;
            after.push_back([this, module, receiver] { hooks_.takenOver(module, receiver); });
        }
    }
    // Same rule as in writeHeld: since 0 means this write's revision names the stay.
    const std::uint64_t occurrence = record->since != 0 ? record->since : revision;
    Seen& s = seen_[module];
    const bool same = s.occurrence == occurrence && s.record.online == record->online;
    s.occurrence = occurrence;
    s.record = *record;
    // at moves only when the stay or its on-line state changes, so periodic rewrites do not push
    // back an off-line module's due time.
    if (!same) s.at = now;
}

bool ClusterPresence::watch() {
    for (int i = 0; i < 256; ++i) {
        kvEntry* e = nullptr;
        // Waits 50 ms for the first entry and 1 ms for each later one. This wait is what paces
        // run, which otherwise loops without sleeping.
        const natsStatus s = kvWatcher_Next(&e, nats_->watcher, i == 0 ? 50 : 1);
        if (s == NATS_TIMEOUT) return true;
        if (s != NATS_OK) return false;
        // A successful call with no entry is taken as the end of the initial values; from then on
        // survivorDuty and claim takeovers may act.
        if (!e) {
            watchBegun_ = true;
            continue;
        }
        const std::string key = kvEntry_Key(e);
        // Key and value are copied before the entry is destroyed.
        const std::string value(static_cast<const char*>(kvEntry_Value(e)),
                                static_cast<std::size_t>(kvEntry_ValueLen(e)));
        const int op = kvEntry_Operation(e);
        const std::uint64_t revision = kvEntry_Revision(e);
        kvEntry_Destroy(e);
        std::vector<std::function<void()>> after;
        {
            std::lock_guard lk(mu_);
            onEntry(key, op, value, revision, after);
        }
        // Hooks run outside mu_, so they may call the public methods.
        for (auto& f : after) f();
        if (!after.empty()) flush();
    }
    return true;
}

void ClusterPresence::flush() {
    if (hooks_.flush) hooks_.flush();
}

void ClusterPresence::run() {
    while (waitFor(std::chrono::milliseconds(0))) {
        if (!nats_) {
            std::string reason;
            // afterConnect leaves reason empty, so its failure is reported as a lost connection.
            if (!connect(reason) || !afterConnect()) {
                if (reason.empty()) reason = "conex\xE3o perdida";
                disconnect();
                sayDown(reason);
                waitFor(std::chrono::milliseconds(500));
                continue;
            }
            sayUp();
        }
        bool ok = true;
        containedSaying(Area::Intake,
                        "Presen\xE7"
                        "a do cluster",
                        [&] {
                            const auto now = Steady::now();
                            if (now >= nextBeat_) {
                                // A failed beat skips the rest of the round, as does a failure
                                // anywhere down the chain, because each step stops at its first
                                // broken call.
                                ok = putBeat();
                                nextBeat_ = now + opt_.beat;
                            }
                            // This receiver's records are written and its due modules settled
                            // before others are judged and the watch is read; a lost_ flag from
                            // the connection also fails the round.
                            ok = ok && writeHeld(now) && settleDue() && survivorDuty(now) &&
                                 watch() && !lost_.load();
                        });
        if (!ok) {
            disconnect();
            sayDown("conex\xE3o perdida");
            // What came due meanwhile is raised here, as a single receiver's.
            std::deque<std::int32_t> due;
            {
                std::lock_guard lk(mu_);
                // sayDown has cleared connected_, so OfflineDue takes the single-receiver path and
                // raises each queued module here.
                due.swap(due_);
            }
            for (std::int32_t m : due)
                if (OfflineDue(m) && hooks_.raiseOffline) hooks_.raiseOffline(m);
            if (!due.empty()) flush();
            waitFor(std::chrono::milliseconds(500));
        }
    }
}

}  // namespace korvex
