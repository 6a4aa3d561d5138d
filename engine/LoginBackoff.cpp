#include "engine/LoginBackoff.h"

#include <algorithm>

namespace korvex::engine {

bool LoginBackoff::blocked(const std::string& address, std::int32_t module, Time now) const {
    const auto a = addresses_.find(address);
    if (a == addresses_.end()) return false;
    const Address& from = a->second;
    if (from.claims.waiting(now)) return true;
    const auto pair = module == -1 ? from.pairs.end() : from.pairs.find(module);
    const bool failedBefore = pair != from.pairs.end() || from.cycling;
    // Never refused unseen: the first login of a module from an address that has not failed
    // for it, whatever other addresses did.
    if (!failedBefore) return false;
    if (pair != from.pairs.end() && pair->second.waiting(now)) return true;
    if (from.own.waiting(now)) return true;
    if (module == -1) return false;
    const auto m = modules_.find(module);
    return m != modules_.end() && m->second.waiting(now);
}

void LoginBackoff::refused(const std::string& address, std::int32_t module, Time now) {
    if (addresses_.size() >= kPruneAbove || modules_.size() >= kPruneAbove) prune(now);
    Address& from = addresses_[address];
    from.own.refuse(now);
    if (module == -1) return;
    modules_[module].refuse(now);
    auto pair = from.pairs.find(module);
    if (pair == from.pairs.end()) {
        if (from.pairs.size() >= kPairsPerAddress) {
            // The address has failed for too many modules to tell them apart (forgetting some
            // would give it fresh tries).
            from.cycling = true;
            return;
        }
        pair = from.pairs.emplace(module, Count{}).first;
    }
    pair->second.refuse(now);
}

void LoginBackoff::claimed(const std::string& address, Time now) {
    if (addresses_.size() >= kPruneAbove) prune(now);
    addresses_[address].claims.refuse(now);
}

void LoginBackoff::succeeded(const std::string& address, std::int32_t module) {
    const auto a = addresses_.find(address);
    if (a != addresses_.end()) a->second.pairs.erase(module);
}

int LoginBackoff::addressRefusals(const std::string& address) const {
    const auto a = addresses_.find(address);
    return a == addresses_.end() ? 0 : a->second.own.refusals;
}

int LoginBackoff::moduleRefusals(std::int32_t module) const {
    const auto m = modules_.find(module);
    return m == modules_.end() ? 0 : m->second.refusals;
}

int LoginBackoff::pairRefusals(const std::string& address, std::int32_t module) const {
    const auto a = addresses_.find(address);
    if (a == addresses_.end()) return 0;
    const auto p = a->second.pairs.find(module);
    return p == a->second.pairs.end() ? 0 : p->second.refusals;
}

void LoginBackoff::prune(Time now) {
    auto idle = [&](const Address& a) {
        if (!a.own.stale(now) || !a.claims.stale(now)) return false;
        return std::all_of(a.pairs.begin(), a.pairs.end(),
                           [&](const auto& p) { return p.second.stale(now); });
    };
    std::erase_if(addresses_, [&](const auto& a) { return idle(a.second); });
    std::erase_if(modules_, [&](const auto& m) { return m.second.stale(now); });
    // Still full (a flood of fresh addresses): forget the counts that wait no longer. A module's
    // count goes last: it is what bounds the guessing of many addresses together.
    if (addresses_.size() >= kPruneAbove) {
        std::erase_if(addresses_, [&](const auto& a) {
            return !a.second.own.waiting(now) && !a.second.claims.waiting(now) &&
                   std::none_of(a.second.pairs.begin(), a.second.pairs.end(),
                                [&](const auto& p) { return p.second.waiting(now); });
        });
    }
    if (modules_.size() >= kPruneAbove)
        std::erase_if(modules_, [&](const auto& m) { return !m.second.waiting(now); });
}

}  // namespace korvex::engine
