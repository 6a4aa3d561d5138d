#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>

#include "receiver/config/SegCfg.h"

namespace korvex {

// The protection password of SEG.CFG held in memory: read when made, and read again only when
// the file has changed (`korvex --set-password`, the password window, an edit by hand), which
// a stat() tells without opening it. So a login is checked without a descriptor, also while
// the process has none left; a change that cannot be read for want of descriptors is read at
// the next call that finds one, the last password read serving meanwhile.
//
// Any thread.
class ProtectionPassword {
  public:
    explicit ProtectionPassword(std::string path = "SEG.CFG");
    ProtectionPassword(const ProtectionPassword&) = delete;
    ProtectionPassword& operator=(const ProtectionPassword&) = delete;

    StoredPassword current();

  private:
    // What stat() says of the file; a rewrite (a new file renamed into place), a change of its
    // contents or of its mode changes it.
    struct Identity {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        mode_t mode = 0;
        bool operator==(const Identity& o) const;
    };

    SegCfg file_;
    std::mutex mu_;
    bool known_ = false;  // `value_` was read for `seen_`
    Identity seen_;
    StoredPassword value_;
};

}  // namespace korvex
