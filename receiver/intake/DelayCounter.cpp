/*
 * Keeps a countdown in seconds per module and runs a thread that lowers each non-zero countdown
 * once a second, calling the action for a module whose count reaches zero. The constructor seeds
 * the counts from the module table, giving modules stored with STATUS 1 the start-up delay, sets
 * the first due time and only then starts the thread. SetDelay and DelayOf work under the
 * recursive mutex the callers also take, and each pass ends with the after-pass callback, run
 * outside that mutex.
 */
#include "receiver/intake/DelayCounter.h"

#include <cxxabi.h>

#include <charconv>

#include "common/util/Log.h"
#include "receiver/table/TabelaKorvex.h"

namespace korvex {

namespace {

// Reads the whole text as hexadecimal: "1A2B" gives 6699; empty text, a stray character or a value
// beyond 32 bits gives 0, and values above 7FFFFFFF wrap negative ("FFFFFFFF" gives -1).
std::int32_t hexId(const std::string& text) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return 0;
    return static_cast<std::int32_t>(v);
}

}  // namespace

int DelayCounter::StartupMinutes(int configured) {
    // 1 or 31 give 6, 10 stays 10.
    return configured < 2 || configured > 30 ? 6 : configured;
}

DelayCounter::DelayCounter(int startupMinutes, const std::string& tableFile, Action action,
                           Clock& clock)
    : action_(std::move(action)), clock_(clock) {
    // In seconds: 6 minutes give 360.
    const std::int32_t startup = StartupMinutes(startupMinutes) * 60;
    {
        TabelaKorvex table(tableFile, clock_);
        auto lk = TabelaKorvex::Lock();
        int n = table.Count();
        entries_.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            KorvexEqtoPtr r = table.ItemAt(i);
            if (!r) continue;
            std::int32_t id = hexId(r->ID);
            std::int32_t delay = r->STATUS == 1 ? startup : 0;
            // Ids that map to the same number share one entry keeping the larger delay: "00FF"
            // with STATUS 0, then "FF" with STATUS 1, leave module 255 at 360; every unreadable id
            // lands on module 0.
            auto [it, fresh] = index_.emplace(id, entries_.size());
            if (fresh) {
                entries_.emplace_back(id, delay);
            } else if (delay > entries_[it->second].second) {
                entries_[it->second].second = delay;
            }
        }
    }
    // The first pass is due one second after construction, however late the thread starts.
    next_ = clock_.monotonic() + std::chrono::seconds(1);
    // Started last, after entries_ and next_ are filled, which is why the seeding above runs
    // without mu_.
    thread_ = std::thread([this] { run(); });
}

DelayCounter::~DelayCounter() {
    {
        std::lock_guard lk(waitMu_);
        // Cleared under waitMu_ before the notify, so the thread cannot miss the wake between its
        // check of active_ and its wait; a pass under way finishes before the join returns.
        active_ = false;
    }
    waitCv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DelayCounter::SetDelay(std::int32_t module, std::int32_t seconds) {
    std::lock_guard lk(mu_);
    auto it = index_.find(module);
    if (it != index_.end()) {
        // Setting 0 stops a countdown without calling the action, since a pass skips zeros.
        entries_[it->second].second = seconds;
        return;
    }
    // Entries are only added, never removed, so the positions in index_ stay valid.
    index_.emplace(module, entries_.size());
    entries_.emplace_back(module, seconds);
}

std::int32_t DelayCounter::DelayOf(std::int32_t module) const {
    std::lock_guard lk(mu_);
    auto it = index_.find(module);
    return it == index_.end() ? 0 : entries_[it->second].second;
}

void DelayCounter::SetAfterPass(std::function<void()> f) {
    std::lock_guard lk(mu_);
    afterPass_ = std::move(f);
}

void DelayCounter::pass() {
    std::function<void()> after;
    {
        std::lock_guard lk(mu_);
        // A failure leaves the rest of the walk to the next pass.
        containedSaying(Area::Intake, "Contagem de Off Line", [&] {
            for (auto& [module, remaining] : entries_) {
                if (remaining == 0) continue;
                // A count of 1 becomes 0 in this pass and fires the action once; later passes skip
                // it until a new delay is set.
                if (--remaining == 0) action_(module);
            }
        });
        // Copied under the lock, so SetAfterPass may replace the callback while it runs.
        after = afterPass_;
    }
    if (after) {
        containedSaying(Area::Intake, "Fim da passada da contagem de Off Line", [&] { after(); });
    }
    // Counted even when a step failed, since both steps are contained.
    ++passes_;
}

void DelayCounter::run() {
    using namespace std::chrono;
    // Only a SystemClock is treated as real; any other clock is polled.
    const bool real = dynamic_cast<SystemClock*>(&clock_) != nullptr;
    auto next = next_;
    std::unique_lock lk(waitMu_);
    while (active_) {
        auto now = clock_.monotonic();
        if (now < next) {
            // A real clock is waited for exactly; a hand-driven one is looked at every 20 ms.
            Clock::Monotonic::duration wait = next - now;
            if (!real) wait = std::min<Clock::Monotonic::duration>(wait, milliseconds(20));
            waitCv_.wait_for(lk, wait);
            continue;
        }
        // waitMu_ is released during the pass so the destructor can clear active_ without waiting
        // for the pass to end.
        lk.unlock();
        pass();
        // The due time moves by exactly one second from the previous due time, not from now, so
        // passes do not drift; after a late start or a slow pass they run back to back until
        // caught up.
        next += seconds(1);
        lk.lock();
    }
}

}  // namespace korvex
