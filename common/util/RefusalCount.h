#pragma once

#include <algorithm>
#include <chrono>

namespace korvex {

// The refused logins of one key (an address, a module, ...) and the wait they earn: after
// kFree refusals every further one doubles the wait (1 s, 2 s, 4 s, ... up to kMaxWait). A count
// without a refusal for kForgetAfter starts again from zero.
struct RefusalCount {
    using Time = std::chrono::steady_clock::time_point;
    static constexpr int kFree = 3;
    static constexpr std::chrono::seconds kMaxWait{300};
    static constexpr std::chrono::seconds kForgetAfter{3600};

    int refusals = 0;
    Time until{};
    Time last{};

    bool waiting(Time now) const { return refusals > kFree && now < until; }
    // Neither waiting nor refused for kForgetAfter: may be forgotten.
    bool stale(Time now) const { return now >= until && now - last >= kForgetAfter; }
    void refuse(Time now) {
        if (refusals > 0 && now - last >= kForgetAfter) *this = RefusalCount{};
        ++refusals;
        last = now;
        const int over = refusals - kFree;
        if (over <= 0) return;
        std::chrono::seconds wait = kMaxWait;
        if (over <= 9) wait = std::min(kMaxWait, std::chrono::seconds(1LL << (over - 1)));
        until = now + wait;
    }
};

}  // namespace korvex
