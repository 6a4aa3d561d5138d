/*
 * Reads and writes a password file as one whole image. readImage opens the file read-write,
 * accepts it only when it is a regular file with a write bit set, and reads it to the end.
 * passwordFrom deciphers the first block and operatorPassword deciphers the second. The writers
 * build the image in memory with putPasswordBlock and pass it to writeFileAtomic with data sync
 * and private access. Between calls nothing is kept except the path and the notice.
 */
#include "receiver/config/SegCfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/crypto/PasswordBlock.h"
#include "common/util/Files.h"

namespace korvex {

using crypto::kPasswordBlockSize;

namespace {

// A regular file that the owner may write: a file without write permission bits is read-only,
// also for a process that could open it anyway, and counts as one that cannot be opened.
bool usable(int fd) {
    // fstat checks the file that was actually opened rather than looking the path up again.
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

SegCfg::SegCfg(std::string path, Notice notice)
    : path_(std::move(path)), notice_(std::move(notice)) {}

bool SegCfg::readImage(std::string& image, int* error) const {
    image.clear();
    if (error) *error = 0;
    // Opening read-write means a file this process may only read fails here and counts as
    // unusable.
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    // An unusable file leaves error at 0, which tryProtectionPassword turns into None rather than
    // into "keep what you knew".
    if (!usable(fd)) {
        ::close(fd);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried; any other read error drops the partial image.
            if (errno == EINTR) continue;
            if (error) *error = errno;
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        image.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool SegCfg::canOpen() const {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = usable(fd);
    ::close(fd);
    return ok;
}

StoredPassword SegCfg::protectionPassword() const {
    std::string image;
    if (!readImage(image)) return {};
    return passwordFrom(image);
}

std::optional<StoredPassword> SegCfg::tryProtectionPassword() const {
    std::string image;
    int error = 0;
    if (readImage(image, &error)) return passwordFrom(image);
    // Only a shortage of descriptors or memory, or an interruption, gives nullopt. ENOENT, EACCES
    // or an unusable file give None.
    if (error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR) return {};
    return StoredPassword{};
}

StoredPassword SegCfg::passwordFrom(const std::string& image) const {
    StoredPassword out;
    if (image.empty()) return out;
    // A 10-byte file, for example, raises the notice and gives Unreadable. A longer file deciphers
    // only its first block, and any bytes after that block are ignored here.
    if (image.size() < kPasswordBlockSize) {
        if (notice_) notice_(kShortBlockNotice);
        out.state = StoredPassword::State::Unreadable;
        return out;
    }
    auto text = crypto::decipherPassword(reinterpret_cast<const std::uint8_t*>(image.data()));
    if (!text) {
        out.state = StoredPassword::State::Unreadable;
        return out;
    }
    out.state = StoredPassword::State::Present;
    out.text = std::move(*text);
    return out;
}

std::string SegCfg::operatorPassword() const {
    std::string image;
    // A file shorter than two blocks has no operator password, so the result is empty.
    if (!readImage(image) || image.size() < 2 * kPasswordBlockSize) return {};
    auto text = crypto::decipherPassword(
        reinterpret_cast<const std::uint8_t*>(image.data() + kPasswordBlockSize));
    return text.value_or(std::string());
}

bool SegCfg::setOperatorPassword(std::string_view password) {
    std::string image;
    if (!readImage(image)) return false;
    // An empty file stands for the empty protection password; it must stay that, not become
    // a block of zero bytes that deciphers to nothing anyone can type.
    if (image.empty()) crypto::putPasswordBlock(image, 0, "");
    // Writes at offset kPasswordBlockSize: a one-block file grows to two blocks, and a longer file
    // has its second block replaced.
    crypto::putPasswordBlock(image, kPasswordBlockSize, password);
    return writeFileAtomic(path_, image, Durability::DataSync, FileAccess::Private);
}

bool SegCfg::createProtectionPassword(std::string_view password) {
    std::string image;
    // Starts from an empty image, so an operator password in the old file is dropped.
    crypto::putPasswordBlock(image, 0, password);
    return writeFileAtomic(path_, image, Durability::DataSync, FileAccess::Private);
}

bool SegCfg::replaceProtectionPassword(std::string_view password) {
    std::string image;
    // An unreadable file, or one shorter than two blocks, restarts from an empty image and ends as
    // a single block. A longer file is cut to exactly two blocks, so a 48-byte file becomes 32
    // bytes and keeps its second block.
    if (!readImage(image) || image.size() < 2 * kPasswordBlockSize) image.clear();
    image.resize(image.empty() ? 0 : 2 * kPasswordBlockSize);
    crypto::putPasswordBlock(image, 0, password);
    return writeFileAtomic(path_, image, Durability::DataSync, FileAccess::Private);
}

}  // namespace korvex
