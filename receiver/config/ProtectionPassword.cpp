/*
 * Keeps one file's protection password cached behind a mutex and reads it again only when stat()
 * reports a different identity for the file. current() runs the stat outside the lock and then,
 * under the lock, returns the cached value, resets to the empty password for a missing file, or
 * reads the file through SegCfg.
 */
#include "receiver/config/ProtectionPassword.h"

#include <sys/stat.h>

namespace korvex {

bool ProtectionPassword::Identity::operator==(const Identity& o) const {
    // Both times are compared down to nanoseconds, so two writes within one second still differ
    // where the file system keeps finer times.
    return exists == o.exists && device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec &&
           mode == o.mode;
}

ProtectionPassword::ProtectionPassword(std::string path) : file_(std::move(path)) {
    // Fills the cache at construction, so the first login check need not open the file.
    current();
}

StoredPassword ProtectionPassword::current() {
    Identity now;
    struct stat st {};
    // A failed stat leaves exists false, so a file that was there and is now gone compares unequal
    // and becomes the None password.
    if (::stat(file_.path().c_str(), &st) == 0) {
        now.exists = true;
        now.device = st.st_dev;
        now.inode = st.st_ino;
        now.size = st.st_size;
        now.modified = st.st_mtim;
        now.changed = st.st_ctim;
        now.mode = st.st_mode;
    }
    std::lock_guard lk(mu_);
    if (known_ && now == seen_) return value_;
    if (!now.exists) {
        value_ = StoredPassword{};
    } else if (auto read = file_.tryProtectionPassword()) {
        value_ = std::move(*read);
    } else {
        // seen_ and known_ stay as they were, so the next call with the same identity reads the
        // file again.
        return value_;  // read again at the next call
    }
    seen_ = now;
    known_ = true;
    return value_;
}

}  // namespace korvex
