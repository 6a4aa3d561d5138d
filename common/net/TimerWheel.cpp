/*
 * Clears the one-second wheel and adds entries to it.
 */
#include "common/net/TimerWheel.h"

#include <algorithm>

namespace korvex::net {

void TimerWheel::reset(std::int64_t second) {
    for (auto& slot : slots_) slot.clear();
    count_ = 0;
    now_ = second;
}

std::int64_t TimerWheel::schedule(ConnectionId id, std::int64_t second) {
    // For example, with now at 100, a deadline of 100 becomes 101 and one of 900 becomes 355.
    second = std::clamp(second, now_ + 1, now_ + kHorizon);
    slots_[index(second)].push_back({id, second});
    ++count_;
    return second;
}

}  // namespace korvex::net
