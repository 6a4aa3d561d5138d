/*
 * Decides whether events may be taken by comparing the file system's free space with a reserve,
 * with a higher bar to leave the low state than to enter it. check() keeps the last look under the
 * mutex and charges one block per event allowed between looks, looking again when the interval
 * passes or those blocks could reach the reserve.
 */
#include "receiver/output/DiskReserve.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace korvex {

DiskReserve::DiskReserve(std::string folder, Probe probe, std::chrono::milliseconds interval)
    : folder_(std::move(folder)), probe_(std::move(probe)), interval_(interval) {}

std::optional<DiskReserve::Space> DiskReserve::statvfsProbe(const std::string& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return std::nullopt;
    Space space;
    // f_blocks and f_bavail count fragments, so both are scaled by f_frsize.
    space.total = static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize;
    space.free = static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
    space.block = s.f_bsize;
    return space;
}

std::uint64_t DiskReserve::ReserveBytes(int settingMb, std::uint64_t total) {
    // Example: a 50 GB file system gives 500 MB, capped to 100 MB; a 2 GB one gives about 20 MB.
    if (settingMb < 0) return std::min(total / 100, kDefaultCap);
    return static_cast<std::uint64_t>(settingMb) * 1024 * 1024;
}

std::uint64_t DiskReserve::ResumeBytes(std::uint64_t reserve) {
    // Example: a 100 MB reserve resumes at 105 MB; a 400 MB one would add 20 MB but adds only 10
    // MB.
    return reserve + std::min<std::uint64_t>(reserve / 20, 10ull * 1024 * 1024);
}

bool DiskReserve::check(int settingMb, bool taking) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(mu_);
    bool due = !looked_ || now - lastLook_ >= interval_;
    // Taking one more event could reach into the reserve: look now rather than guess.
    if (!due && !low_ && lastReserve_ > 0 && taking)
        due = lastFree_ < lastReserve_ + taken_ + block_;
    if (!due) {
        // Between looks, each event allowed is charged one block against the cached free space.
        if (taking && !low_) taken_ += block_;
        return !low_;
    }
    looked_ = true;
    lastLook_ = now;
    taken_ = 0;
    std::optional<Space> space = probe_ ? probe_(folder_) : std::nullopt;
    // A failed look allows taking and clears the low state.
    if (!space) {
        low_ = false;
        return true;
    }
    lastFree_ = space->free;
    block_ = std::max<std::uint64_t>(space->block, 512);
    lastReserve_ = ReserveBytes(settingMb, space->total);
    if (lastReserve_ == 0)
        low_ = space->free < block_;  // no reserve kept: low once not even an event fits
    else if (low_)
        low_ = space->free < ResumeBytes(lastReserve_);
    else
        low_ = space->free < lastReserve_;
    // The charge restarts at one block, for the event allowed by this look.
    if (taking && !low_) taken_ = block_;
    return !low_;
}

std::uint64_t DiskReserve::LastFree() const {
    std::lock_guard lk(mu_);
    return lastFree_;
}

std::uint64_t DiskReserve::LastReserve() const {
    std::lock_guard lk(mu_);
    return lastReserve_;
}

}  // namespace korvex
