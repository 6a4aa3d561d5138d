#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Reads a whole file as bytes. False when it cannot be opened or read (`out` then holds what
// was read before the error). With `followLinks` false a symbolic link is not opened.
bool readWholeFile(const std::string& path, std::string& out, bool followLinks = true);

// Writes all the bytes to a descriptor, again after a short write or an interruption. False
// (errno kept) when a write fails.
bool writeAll(int fd, std::string_view bytes);

// How hard writeFileAtomic pushes the data to the disk.
enum class Durability {
    None,      // the new name is visible at once; a power loss may lose it
    DataSync,  // fdatasync the file before the rename and fsync the folder after it
};

// Who may read a file that writeFileAtomic writes.
enum class FileAccess {
    Shared,   // a new file is created 0644 (less the umask)
    Private,  // passwords: a new file is created 0600 and a rewrite never keeps group or other
              // permissions
    Owner,    // tables and queues that hold passwords or events: a new file is created 0600, a
              // rewrite keeps the file's mode (an administrator may open it to a group)
};

// Writes the bytes under a temporary name in the same folder ("<name>.tmp<pid>") and renames
// it into place, so readers see the old file or the new one, never a mixture. The temporary file
// is created afresh (O_EXCL | O_NOFOLLOW): a link planted under its name is removed, never
// followed.
// A file that exists already must be writable (canRewrite); the new one takes its mode, and
// its owner and group where the process may set them.
// False (with errno kept) when any step fails; the temporary file is then removed.
bool writeFileAtomic(const std::string& path, std::string_view bytes,
                     Durability durability = Durability::None,
                     FileAccess access = FileAccess::Shared);

// Creates the file `name` in the folder open as `dirFd`, holding `bytes`, whole or not at all,
// and never in place of an existing file: false with errno EEXIST when the name is taken (or
// another errno when a step fails; nothing is left behind then). The data goes into an unnamed
// file (O_TMPFILE) that is then linked under the name; where the file system has no unnamed
// files, into "<name>.tmp<pid>", linked under the name and removed. Nothing is flushed: with
// `keepFd` the new file stays open and its descriptor is returned there, for the caller to
// flush (fdatasync) and close; the folder's entry needs an fsync of `dirFd`.
bool createFileExclusive(int dirFd, const std::string& name, std::string_view bytes, int mode,
                         int* keepFd = nullptr);

// Whether the file at `path`, when it exists, may be replaced: it opens for writing and carries
// at least one write permission bit (a file without any is read-only, also for a process that
// could override permissions). True when there is no such file. False with errno otherwise
// (EACCES for a file without write bits).
bool canRewrite(const std::string& path);

// True for the temporary names writeFileAtomic uses; loaders skip such files.
bool isTemporaryName(std::string_view fileName);

// The folder part of a path split at its last '/' or '\' (empty when there is none), and the rest.
std::string folderOf(std::string_view path);
std::string fileNameOf(std::string_view path);

// The folder and the name joined with one '/' (the name alone when the folder is empty).
std::string joinPath(const std::string& folder, const std::string& name);
// The path with every '\' turned into '/' (settings and hosts may give either style).
std::string withSlashes(std::string path);

// Creates a folder and its parents, owner-only (0700); true when it exists afterwards.
bool makeFolders(const std::string& path);

// Appends `bytes` to the file `path` (created with `mode` when absent, its folder too) in one
// write, under an exclusive lock of the file: taken without waiting when `waitForLock` is
// false (a file another program keeps locked is then not written). False with `error` set to
// the errno of the failed step, or 0 when the lock was busy.
bool appendToFile(const std::string& path, std::string_view bytes, int mode, bool waitForLock,
                  int& error);

}  // namespace korvex
