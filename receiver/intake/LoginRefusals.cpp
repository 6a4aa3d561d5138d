/*
 * Rate-limits reports of refused logins under one mutex. refused decides for each refusal whether
 * to report it now or count it into pending_, and takeSummary hands over what was counted and
 * clears it. Both methods read and set lastReport_, so a summary with withheld refusals pushes the
 * next single report kSpacing away, and a single report can hold a summary back.
 */
#include "receiver/intake/LoginRefusals.h"

#include <algorithm>

namespace korvex {

void LoginRefusals::sample(std::vector<std::string>& list, const std::string& item) {
    // Keeps at most kSample distinct items in order of arrival. Later or repeated items only raise
    // the count beside the list.
    if (list.size() < kSample && std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

void LoginRefusals::counted(Time now) {
    // Only the first counted refusal of a round sets the start of the kWindow that takeSummary
    // waits for.
    if (!firstCounted_) firstCounted_ = now;
}

bool LoginRefusals::refused(const std::string& id, const std::string& address, bool registered,
                            Time now) {
    std::lock_guard lk(mu_);
    if (!registered) {
        ++pending_.unregistered;
        sample(pending_.unregisteredIds, id);
        counted(now);
        return false;
    }
    if (!lastReport_ || now - *lastReport_ >= kSpacing) {
        lastReport_ = now;
        return true;
    }
    ++pending_.withheld;
    sample(pending_.ids, id);
    sample(pending_.addresses, address);
    counted(now);
    return false;
}

std::optional<LoginRefusals::Summary> LoginRefusals::takeSummary(Time now) {
    std::lock_guard lk(mu_);
    if (!firstCounted_ || now - *firstCounted_ < kWindow) return std::nullopt;
    if (pending_.withheld > 0) {
        if (lastReport_ && now - *lastReport_ < kSpacing) return std::nullopt;
        lastReport_ = now;
    }
    Summary s = std::move(pending_);
    pending_ = Summary{};
    firstCounted_.reset();
    return s;
}

}  // namespace korvex
