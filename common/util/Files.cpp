/*
 * File helpers built on POSIX calls: whole reads, complete writes, replacement by rename, creation
 * that never overwrites, locked appends and plain path-string handling. writeFileAtomic and
 * createFileExclusive both write into a file that no reader sees under the final name, then make
 * it visible in one step. Replacement uses rename; creation uses linkat, which fails on a name
 * that exists. createFileExclusive prefers an unnamed O_TMPFILE file and records in g_linkWay,
 * shared by every call in the process, which way of naming it works. On failure the functions
 * return false and keep errno for the caller.
 */
#include "common/util/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace korvex {

bool readWholeFile(const std::string& path, std::string& out, bool followLinks) {
    out.clear();
    // O_NOFOLLOW makes open fail on a symbolic link in the last component, so with followLinks
    // false a link is refused rather than read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st {};
    // A directory can be opened read-only, but reading it fails, so it is refused here with
    // EISDIR. If fstat itself fails, the read loop decides.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read error is saved and put back for the caller.
            int e = errno;
            ::close(fd);
            errno = e;
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, and the rest is sent again until none are left. A
        // zero return counts as failure, so the loop cannot spin.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool canRewrite(const std::string& path) {
    struct stat st {};
    // A missing file may be created, so ENOENT counts as rewritable; any other stat error stays in
    // errno.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        errno = EACCES;
        return false;
    }
    // Not blocking on a FIFO, not taking a terminal: only whether the open is allowed counts.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool writeFileAtomic(const std::string& path, std::string_view bytes, Durability durability,
                     FileAccess access) {
    const bool isPrivate = access == FileAccess::Private;
    struct stat old {};
    const bool existed = ::stat(path.c_str(), &old) == 0;
    if (existed && !canRewrite(path)) return false;

    // The process id keeps two processes that write the same path from sharing a temporary file;
    // isTemporaryName recognises this suffix.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    const mode_t createMode = access == FileAccess::Shared ? 0644 : 0600;
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, createMode);
    if (fd < 0 && errno == EEXIST) {
        // Left by an earlier run under this process id; reused, it would keep its own mode.
        ::unlink(tmp.c_str());
        fd = ::open(tmp.c_str(), flags, createMode);
    }
    if (fd < 0) return false;
    bool ok = true;
    if (existed) {
        // The new file replaces the old one as it was: same owner and group where this process
        // may give them (the owner first, as a change of owner clears set-id bits), same mode.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            (void)!::fchown(fd, old.st_uid, old.st_gid);
        }
        // Only the permission, set-id and sticky bits carry over. With Private, 0664 becomes 0600.
        mode_t mode = old.st_mode & 07777;
        if (isPrivate) mode &= ~static_cast<mode_t>(077);
        ok = ::fchmod(fd, mode) == 0;
    }
    ok = ok && writeAll(fd, bytes);
    if (ok && durability == Durability::DataSync) ok = ::fdatasync(fd) == 0;
    // errno is saved before close, whose own errno would otherwise replace the cause of an earlier
    // failure.
    int e = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename is durable only once the folder entry is flushed. The fsync result is not
    // checked, since the new file is already in place either way.
    if (durability == Durability::DataSync) {
        std::string dir = folderOf(path);
        if (dir.empty()) dir = ".";
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    return true;
}

namespace {

// How an unnamed file gets its name. AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH on most kernels;
// the /proc/self/fd link works for everyone who can open the folder. Learnt once per process.
enum LinkWay { kEmptyPath, kProcLink, kNoTmpFile };
std::atomic<int> g_linkWay{kEmptyPath};

// Names the unnamed file fd inside dirFd. It tries AT_EMPTY_PATH until a refusal (ENOENT, EPERM,
// EINVAL) switches the whole process to the /proc link. Other errors, such as EEXIST for a taken
// name, return -1 at once.
int linkUnnamed(int fd, int dirFd, const char* name) {
    if (g_linkWay.load(std::memory_order_relaxed) == kEmptyPath) {
        if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
        g_linkWay = kProcLink;
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // AT_SYMLINK_FOLLOW makes linkat link the file that the /proc entry points to, not the entry
    // itself.
    if (::linkat(AT_FDCWD, proc, dirFd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    int e = errno;
    // Without /proc an unnamed file cannot be named at all: temporary names from now on.
    if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) g_linkWay = kNoTmpFile;
    errno = e;
    return -1;
}

int processId() {
    static const int pid = ::getpid();
    return pid;
}

}  // namespace

bool createFileExclusive(int dirFd, const std::string& name, std::string_view bytes, int mode,
                         int* keepFd) {
    if (keepFd) *keepFd = -1;
    // On success the descriptor is either handed to the caller or closed here, and the result is
    // true in both cases.
    auto finish = [&](int fd) {
        if (keepFd)
            *keepFd = fd;
        else
            ::close(fd);  // the name and the data are there; a flush would tell of trouble
        return true;
    };
    // Once g_linkWay says unnamed files cannot be named, every later call skips this branch.
    if (g_linkWay.load(std::memory_order_relaxed) != kNoTmpFile) {
        int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (fd >= 0) {
            if (writeAll(fd, bytes) && linkUnnamed(fd, dirFd, name.c_str()) == 0) return finish(fd);
            int e = errno;
            ::close(fd);
            errno = e;
            // A failure that has just switched the process to kNoTmpFile falls through to the
            // temporary name. Any other failure, such as EEXIST, is final.
            if (g_linkWay.load() != kNoTmpFile) return false;
        } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            // The file system (or the kernel) has no unnamed files.
            g_linkWay = kNoTmpFile;
        } else {
            return false;
        }
    }
    // The suffix is the same '.tmp<pid>' form that writeFileAtomic uses, so isTemporaryName covers
    // leftovers from here too.
    const std::string tmp = name + ".tmp" + std::to_string(processId());
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dirFd, tmp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        ::unlinkat(dirFd, tmp.c_str(), 0);  // left by an earlier run under this process id
        fd = ::openat(dirFd, tmp.c_str(), flags, mode);
    }
    if (fd < 0) return false;
    // A plain linkat fails with EEXIST when the name is taken, which keeps the never-overwrite
    // rule. The temporary name is removed next, whether or not the link succeeded.
    bool ok = writeAll(fd, bytes) && ::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0) == 0;
    int e = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    if (!ok) {
        ::close(fd);
        errno = e;
        return false;
    }
    return finish(fd);
}

// Matches the last ".tmp" followed only by digits: "a.ini.tmp123" is temporary, while "a.tmp" and
// "a.tmpx" are not.
bool isTemporaryName(std::string_view fileName) {
    auto pos = fileName.rfind(".tmp");
    if (pos == std::string_view::npos) return false;
    std::string_view rest = fileName.substr(pos + 4);
    if (rest.empty()) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string folderOf(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) return {};
    return std::string(path.substr(0, pos));
}

std::string fileNameOf(std::string_view path) {
    auto pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos) return std::string(path);
    return std::string(path.substr(pos + 1));
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // A folder that ends in '/' gets no second slash: "/var/" with "x" gives "/var/x".
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string withSlashes(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool makeFolders(const std::string& path) {
    if (path.empty()) return true;
    // Each missing folder of the path, owner-only.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) break;
        if (end == std::string::npos) break;
    }
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool appendToFile(const std::string& path, std::string_view bytes, int mode, bool waitForLock,
                  int& error) {
    error = 0;
    // O_APPEND moves every write to the current end, so appends from several processes do not
    // overwrite each other.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    // Only a missing folder leads to a retry, after the folder is created.
    if (fd < 0 && errno == ENOENT && makeFolders(folderOf(path)))
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bool ok = false;
    // flock is advisory, so it orders only writers that also flock this file. A busy lock taken
    // without waiting reports error 0, which keeps it apart from a real failure.
    if (::flock(fd, waitForLock ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? 0 : errno;
    } else {
        // errno is cleared so that a write that returns zero without setting errno is reported as
        // EIO.
        errno = 0;
        ok = writeAll(fd, bytes);
        if (!ok) error = errno != 0 ? errno : EIO;
    }
    ::close(fd);
    return ok;
}

}  // namespace korvex
