#include "receiver/intake/LoginRefusals.h"

namespace korvex {

LoginRefusals::Verdict LoginRefusals::refused(const std::string& id, Time now) {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxKept) {
            for (auto e = entries_.begin(); e != entries_.end();)
                e = now - e->second.reported >= kWindow ? entries_.erase(e) : std::next(e);
            // Still full of identifiers refused within the minute: counted, never reported
            // more often than once a minute each.
            if (entries_.size() >= kMaxKept) return {};
        }
        entries_[id] = Entry{now, 0};
        return {true, 1};
    }
    Entry& e = it->second;
    ++e.pending;
    if (now - e.reported < kWindow) return {};
    Verdict v{true, e.pending};
    e = Entry{now, 0};
    return v;
}

}  // namespace korvex
