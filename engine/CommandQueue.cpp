/*
 * Keeps one arrival-ordered vector holding commands waiting for modules (direction 0) and answer
 * frames waiting for relay sessions (direction 1), beside the relay session and link tables.
 * routeAnswer sends a module's answer to one relay session, to every listening session, or record
 * by record to the host's retornoExecute callback. Relay sessions pull frames with
 * takeAnswerForRelay, and wakeRelay prompts a session when a frame is queued for it or its command
 * is taken.
 */
#include "engine/CommandQueue.h"

#include <algorithm>
#include <chrono>

#include "engine/CommandRecord.h"
#include "engine/HostCall.h"

namespace korvex::engine {

std::size_t CommandQueue::commandRecordSize(const std::uint8_t* rec) {
    if (!rec) return 0;
    // Short types add a two-byte header to rec[0], so {5, 3, ...} is 7 bytes; long types add
    // rec[2] as high byte, so {0x10, 12, 0x01, ...} is 3 + 256 + 16 = 275.
    if (recordHasShortLength(rec[1])) return 2 + static_cast<std::size_t>(rec[0]);
    return 3 + static_cast<std::size_t>(rec[2]) * 256 + rec[0];
}

bool CommandQueue::levelAccepts(int level, int type) {
    // Each level widens the one below: level 1 takes types up to 6, level 2 up to 10, level 3 and
    // above every type, and a level of 0 or less none.
    return (level >= 1 && type <= 6) || (level >= 2 && type <= 10) || level >= 3;
}

bool CommandQueue::levelCarries(int level, std::span<const std::uint8_t> record) {
    if (record.size() < 2) return false;
    const int type = record[1];
    // Types 6..10 use the short form, so record[0] below is their whole payload length: at level 2
    // a type 9 record of 120 payload bytes is refused.
    if (!levelAccepts(level, type)) return false;
    // Level 3 and above take every command inside a bundle, whatever its length.
    if (level < 3 && type >= kTypeExecute && type <= kTypeReadHigh)
        return record[0] <= kMaxClass7Payload;
    return true;
}

void CommandQueue::setRelayWakeHook(WakeHook hook) {
    std::lock_guard lk(hookMu_);
    relayWake_ = std::move(hook);
}

void CommandQueue::wakeRelay(ConnectionId relay) {
    if (relay == kNoConnection) return;
    std::lock_guard lk(hookMu_);
    if (relayWake_) relayWake_(relay);
}

int CommandQueue::dayNumber() const {
    using namespace std::chrono;
    korvex::LocalTime t = clock_.local();
    // The sys_days epoch is 1970-01-01, which is day 25569 on the host's count, so 1970-01-02
    // gives 25570.
    sys_days d =
        year{t.year} / month{static_cast<unsigned>(t.month)} / day{static_cast<unsigned>(t.day)};
    // Days counted from 1899-12-30, the classic date origin of the host programs.
    return static_cast<int>(d.time_since_epoch().count()) + 25569;
}

void CommandQueue::pushCommand(std::int32_t module, ConnectionId requester,
                               std::span<const std::uint8_t> record) {
    QueuedRecord q;
    q.module = module;
    q.requester = requester;
    q.direction = 0;
    q.data.assign(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(record.size(), kMaxQueuedData)));
    q.day = dayNumber();
    queue_.push_back(std::move(q));
}

std::optional<TakenCommand> CommandQueue::takeCommand(std::int32_t module) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->direction == 0 && it->module == module) {
            TakenCommand t{it->requester, std::move(it->data)};
            queue_.erase(it);
            // A relay session's answers may have waited behind this command: look again.
            wakeRelay(t.requester);
            return t;
        }
    }
    return std::nullopt;
}

bool CommandQueue::hasCommandFor(std::int32_t module) const {
    return std::any_of(queue_.begin(), queue_.end(), [&](const QueuedRecord& q) {
        return q.direction == 0 && q.module == module;
    });
}

bool CommandQueue::isRelaySession(ConnectionId relay) const {
    return std::any_of(relaySessions_.begin(), relaySessions_.end(),
                       [&](const RelaySession& s) { return s.connection == relay; });
}

void CommandQueue::appendAnswer(std::int32_t module, ConnectionId relay, const std::uint8_t* data,
                                std::size_t n) {
    n = std::min(n, kMaxRelayAnswerData);
    QueuedRecord q;
    q.module = module;
    q.requester = relay;
    q.direction = 1;
    // The frame is a big-endian two-byte length counting the whole frame, a big-endian four-byte
    // module, then the data: 3 bytes for module 0x01020304 give 00 09 01 02 03 04 and the 3 bytes.
    // With n capped at 8186 a frame is at most 8192 bytes.
    const std::size_t len = n + 6;
    q.data.reserve(len);
    q.data.push_back(static_cast<std::uint8_t>(len >> 8));
    q.data.push_back(static_cast<std::uint8_t>(len & 0xFF));
    const auto m = static_cast<std::uint32_t>(module);
    q.data.push_back(static_cast<std::uint8_t>(m >> 24));
    q.data.push_back(static_cast<std::uint8_t>(m >> 16));
    q.data.push_back(static_cast<std::uint8_t>(m >> 8));
    q.data.push_back(static_cast<std::uint8_t>(m));
    // The record's type byte lands at frame offset 7, where takeAnswerForRelay looks for a
    // broadcast.
    q.data.insert(q.data.end(), data, data + n);
    q.day = dayNumber();
    queue_.push_back(std::move(q));
    wakeRelay(relay);
}

void CommandQueue::callRetornoExecute(const std::uint8_t* rec, std::int32_t module) {
    if (auto fn = callbacks_.retornoExecute.load()) callHost([&] { fn(rec, module); });
}

bool CommandQueue::routeAnswer(std::int32_t module, ConnectionId requester,
                               std::span<const std::uint8_t> data) {
    // The host may call Execute from inside a callback; work on a copy of the data.
    const std::vector<std::uint8_t> d(data.begin(), data.end());
    const std::size_t n = d.size();
    if (requester == kNoConnection) requester = relayLinkedToModule(module);
    // Once a requester is known the answer never reaches the host: it is queued while that session
    // exists, dropped otherwise, and false is returned either way.
    if (requester != kNoConnection) {
        // An answer for a relay session that has gone would stay queued for ever.
        if (isRelaySession(requester)) appendAnswer(module, requester, d.data(), n);
    } else if (n >= 2 && d[1] == kTypeBroadcast) {
        // n is 2 only for a bare two-byte record; otherwise type 240 is a long type, so the first
        // record spans 3 + d[2] * 256 + d[0] bytes, cut to what arrived, and nothing after it is
        // passed on.
        std::size_t first = n >= 3 ? std::min(recordSize(d), n) : n;
        std::vector<ConnectionId> listeners;
        for (const auto& s : relaySessions_)
            if (s.listenAll) listeners.push_back(s.connection);
        for (ConnectionId s : listeners) appendAnswer(module, s, d.data(), first);
        // True only when no session listens, so that Controle answers the module itself.
        return listeners.empty();
    } else if (callbacks_.retornoExecute.load() && n > 1) {
        std::size_t off = 0;
        // Three bytes must remain at off so that r[2] stays inside the copy; a shorter trailing
        // piece is not delivered. For {1,3,x, 2,9,a,b} records of 3 and 4 bytes go to the host.
        while (n >= 3 && off <= n - 3) {
            const std::uint8_t* r = d.data() + off;
            std::size_t size = recordHasShortLength(r[1])
                                   ? static_cast<std::size_t>(r[0]) + 2
                                   : static_cast<std::size_t>(r[0]) + r[2] * 256u + 3;
            // A record that claims more bytes than arrived is not handed to the host.
            if (off + size > n) break;
            callRetornoExecute(r, module);
            off += size;
        }
    }
    return false;
}

std::optional<std::vector<std::uint8_t>> CommandQueue::takeAnswerForRelay(std::int32_t module,
                                                                          ConnectionId relay) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->requester != relay) continue;
        const bool broadcast = it->data.size() > 7 && it->data[7] == kTypeBroadcast;
        if (it->module != module && !broadcast) continue;
        // The first entry for this relay and module decides: a command the relay sent that the
        // module has not yet taken holds back every answer until takeCommand removes it and wakes
        // the relay.
        if (it->direction != 1) return std::nullopt;
        std::vector<std::uint8_t> frame = std::move(it->data);
        queue_.erase(it);
        return frame;
    }
    return std::nullopt;
}

void CommandQueue::addRelaySession(ConnectionId relay, bool listenAll) {
    if (!isRelaySession(relay)) relaySessions_.push_back({relay, listenAll});
}

void CommandQueue::removeRelaySession(ConnectionId relay) {
    auto it = std::find_if(relaySessions_.begin(), relaySessions_.end(),
                           [&](const RelaySession& s) { return s.connection == relay; });
    if (it == relaySessions_.end()) return;
    relaySessions_.erase(it);
    // Links and answer frames are cleared only once no entry for the connection remains; commands
    // it sent stay queued for their modules.
    if (isRelaySession(relay)) return;
    std::erase_if(relayLinks_, [&](const RelayLink& l) { return l.connection == relay; });
    std::erase_if(queue_,
                  [&](const QueuedRecord& q) { return q.direction == 1 && q.requester == relay; });
}

bool CommandQueue::linkRelay(std::int32_t module, ConnectionId relay) {
    if (!isRelaySession(relay)) return false;
    // Dropping both the relay's old link and the module's old link keeps links one to one: with
    // A→5 and B→7, linking A to 7 leaves only A→7.
    std::erase_if(relayLinks_,
                  [&](const RelayLink& l) { return l.connection == relay || l.module == module; });
    relayLinks_.push_back({relay, module});
    return true;
}

ConnectionId CommandQueue::relayLinkedToModule(std::int32_t module) {
    auto it = std::find_if(relayLinks_.begin(), relayLinks_.end(),
                           [&](const RelayLink& l) { return l.module == module; });
    if (it == relayLinks_.end()) return kNoConnection;
    if (isRelaySession(it->connection)) return it->connection;
    // A link whose relay session has gone is pruned here, which is why this lookup is not const.
    relayLinks_.erase(it);
    return kNoConnection;
}

}  // namespace korvex::engine
