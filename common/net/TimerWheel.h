#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/net/CalderProtocol.h"

namespace korvex::net {

// The connections' deadlines, in whole seconds of the listener's clock, in a wheel of one slot
// per second. Scheduling costs one append; each second only the entries of that second are
// looked at. An entry is a promise to look, not a commitment: the owner keeps each connection's
// current deadline and ignores entries that no longer match it (a connection that was polled
// for another reason and moved its deadline leaves its old entry behind).
class TimerWheel {
  public:
    static constexpr int kSlots = 256;
    // Deadlines further away than this are brought in to it (the connection is then looked at
    // early and schedules itself again).
    static constexpr int kHorizon = kSlots - 1;

    // The wheel's time starts at `second`; entries at or before it are never due.
    void reset(std::int64_t second);
    std::int64_t now() const { return now_; }

    // Adds an entry for the connection at that second (brought into (now, now + kHorizon]).
    // Returns the second used.
    std::int64_t schedule(ConnectionId id, std::int64_t second);

    // Moves the wheel's time to `second` and calls due(id, entrySecond) for every entry of the
    // seconds passed. A wheel moved back, or by a whole turn or more, hands out every entry.
    template <typename F>
    void advance(std::int64_t second, F&& due) {
        if (second == now_) return;
        if (second < now_ || second - now_ >= kSlots) {
            for (auto& slot : slots_) drain(slot, due);
            count_ = 0;
            now_ = second;
            return;
        }
        while (now_ < second) {
            ++now_;
            drain(slots_[index(now_)], due);
        }
    }

    std::size_t size() const { return count_; }

  private:
    struct Entry {
        ConnectionId id;
        std::int64_t second;
    };
    static std::size_t index(std::int64_t second) {
        return static_cast<std::size_t>(((second % kSlots) + kSlots) % kSlots);
    }
    template <typename F>
    void drain(std::vector<Entry>& slot, F& due) {
        std::vector<Entry> entries;
        entries.swap(slot);
        count_ -= entries.size();
        for (const Entry& e : entries) due(e.id, e.second);
        // Keep the slot's room for the next turn.
        if (slot.empty() && entries.capacity() <= 4096) {
            entries.clear();
            slot.swap(entries);
        }
    }

    std::array<std::vector<Entry>, kSlots> slots_;
    std::int64_t now_ = 0;
    std::size_t count_ = 0;
};

}  // namespace korvex::net
