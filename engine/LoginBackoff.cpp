#include "engine/LoginBackoff.h"

#include <algorithm>

namespace korvex::engine {

bool LoginBackoff::blocked(const std::string& key, Time now) const {
    auto it = entries_.find(key);
    return it != entries_.end() && now < it->second.until;
}

std::chrono::milliseconds LoginBackoff::waitLeft(const std::string& key, Time now) const {
    auto it = entries_.find(key);
    if (it == entries_.end() || now >= it->second.until) return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second.until - now);
}

int LoginBackoff::refusals(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.refusals;
}

void LoginBackoff::refused(const std::string& key, Time now) {
    if (entries_.size() >= kPruneAbove) prune(now);
    Entry& e = entries_[key];
    if (e.refusals > 0 && now - e.last >= kForgetAfter) e = Entry{};
    ++e.refusals;
    e.last = now;
    const int over = e.refusals - kFreeRefusals;
    if (over <= 0) return;
    std::chrono::seconds wait = kMaxWait;
    if (over <= 9) wait = std::min(kMaxWait, std::chrono::seconds(1LL << (over - 1)));
    e.until = now + wait;
}

void LoginBackoff::prune(Time now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now >= it->second.until && now - it->second.last >= kForgetAfter)
            it = entries_.erase(it);
        else
            ++it;
    }
    // Still full (a flood of fresh addresses): forget the keys that wait no longer.
    if (entries_.size() >= kPruneAbove) {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (now >= it->second.until)
                it = entries_.erase(it);
            else
                ++it;
        }
    }
}

}  // namespace korvex::engine
