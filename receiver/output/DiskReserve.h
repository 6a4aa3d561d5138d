#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvex {

// Keeps a reserve of free space on the file system of the event folder. While the free space is
// below the reserve, events from modules are not taken (not acknowledged: the modules keep them
// and send them again), so the disk never fills with events the receiver might then be unable
// to store or the system unable to run. Taking resumes by itself once the free space is back
// above the reserve by a margin (so a disk on the edge does not flip at every event).
//
// The free space is asked of the file system at most once per check interval, and sooner when
// the events taken since the last look (one block each) may have used up the room above the
// reserve. Every operation may be called from any thread.
class DiskReserve {
  public:
    struct Space {
        std::uint64_t total = 0;     // size of the file system, bytes
        std::uint64_t free = 0;      // bytes an unprivileged writer may still use
        std::uint64_t block = 4096;  // what one small file takes at least
    };
    // The space of the file system that holds a folder; none when it cannot be asked.
    using Probe = std::function<std::optional<Space>(const std::string& folder)>;

    // The default reserve: 1 % of the file system, at most this much.
    static constexpr std::uint64_t kDefaultCap = 100ull * 1024 * 1024;
    static constexpr std::chrono::milliseconds kDefaultInterval{100};

    explicit DiskReserve(std::string folder, Probe probe = statvfsProbe,
                         std::chrono::milliseconds interval = kDefaultInterval);

    // The reserve in bytes for a setting in megabytes: a negative setting (absent) gives the
    // default, the smaller of 1 % of the file system and 100 MB; 0 keeps no reserve (the state
    // is then low only when not even one more event fits).
    static std::uint64_t ReserveBytes(int settingMb, std::uint64_t total);
    // Free space needed to leave the low state again: the reserve and a twentieth of it more,
    // at most 10 MB more.
    static std::uint64_t ResumeBytes(std::uint64_t reserve);

    // Whether an event may be taken now (counting one block for it); looks at the file system
    // again when due. True when the file system cannot be asked (the write itself will tell).
    bool Allows(int settingMb) { return check(settingMb, true); }
    // The state, looking again when due, for the status and the log.
    bool Low(int settingMb) { return !check(settingMb, false); }
    // Free bytes and reserve seen at the last look.
    std::uint64_t LastFree() const;
    std::uint64_t LastReserve() const;

    static std::optional<Space> statvfsProbe(const std::string& folder);

  private:
    bool check(int settingMb, bool taking);

    const std::string folder_;
    const Probe probe_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex mu_;
    bool looked_ = false;
    std::chrono::steady_clock::time_point lastLook_{};
    bool low_ = false;
    std::uint64_t lastFree_ = 0;
    std::uint64_t lastReserve_ = 0;
    std::uint64_t block_ = 4096;
    std::uint64_t taken_ = 0;  // bytes events may have used since the last look
};

}  // namespace korvex
