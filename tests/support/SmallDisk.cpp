/*
 * Mounts a size-limited tmpfs on a folder so a test can run out of disk. It then fills the folder
 * with one file so that a chosen number of bytes stays free.
 */
#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvex::test {

SmallDisk::SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes)
    : folder_(folder), filler_(folder / "filler.bin") {
    if (::geteuid() != 0) {
        why_ = "not running as root: cannot mount a small file system";
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    // For 1 MiB this gives "size=1048576,mode=0755"; an error from create_directories is ignored
    // and shows up as a failing mount.
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    // A lazy detach, so the unmount goes through even while files under the folder are still open.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::Free() const {
    struct statvfs s {};
    if (::statvfs(folder_.c_str(), &s) != 0) return 0;
    // Bytes available to an unprivileged writer; 0 when statvfs fails.
    return static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize;
}

bool SmallDisk::FillLeaving(std::uint64_t leave) {
    std::uint64_t free = Free();
    if (free <= leave) return true;
    // With 100000 bytes free and 30000 to leave, 70000 bytes are written: one 65536-byte block,
    // then 4464. Nothing is written when free space is already at or below `leave`.
    std::uint64_t size = free - leave;
    // Appending, so a second call adds to the same filler.
    int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(64 * 1024, 'f');
    bool ok = true;
    while (size > 0 && ok) {
        std::size_t n = size < block.size() ? static_cast<std::size_t>(size) : block.size();
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        size -= n;
    }
    ::close(fd);
    return ok;
}

void SmallDisk::RemoveFiller() {
    ::unlink(filler_.c_str());
}

}  // namespace korvex::test
