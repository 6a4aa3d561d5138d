/*
 * Looks up, checks and stores module passwords, either through host callbacks or in one file per
 * module inside the password folder. It also passes login outcomes to the back-off. passwordCheck
 * calls storedPassword, which may create a file holding 0 for an unknown module and mark it
 * claimed. The caller must read that mark with takeClaimed before the next check clears it. A
 * stored 0 lets any password in, and the session then stores a fresh one from newPassword.
 */
#include "engine/PasswordStore.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <random>

#include "common/util/Files.h"
#include "engine/HostCall.h"

namespace korvex::engine {

namespace {

// The first line of a password file read as a decimal number; -1 when it does not read.
std::int32_t parsePasswordLine(const std::string& text) {
    // Only the first line counts, with spaces and tabs trimmed, so " -12 \r\n" reads as -12.
    std::size_t end = text.find_first_of("\r\n");
    std::string line = text.substr(0, end);
    std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos) return -1;
    std::size_t b = line.find_last_not_of(" \t");
    line = line.substr(a, b - a + 1);
    std::size_t i = 0;
    bool negative = false;
    // One sign is allowed; a sign with no digits, as in "-", reads as -1.
    if (line[0] == '+' || line[0] == '-') {
        negative = line[0] == '-';
        i = 1;
    }
    if (i >= line.size()) return -1;
    long long v = 0;
    for (; i < line.size(); ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        v = v * 10 + (line[i] - '0');
        // Any value beyond INT_MAX reads as -1 rather than wrapping.
        if (v > INT_MAX) return -1;
    }
    return static_cast<std::int32_t>(negative ? -v : v);
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::mt19937& passwordGenerator() {
    // Seeded once from std::random_device on first use and shared by every later call.
    static std::mt19937 gen{std::random_device{}()};
    return gen;
}

}  // namespace

std::string PasswordStore::hexId(std::int32_t module) {
    char buf[16];
    // Negative numbers print as their unsigned bit pattern; 26 gives "001A".
    std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(module));
    return buf;
}

std::string PasswordStore::passwordFilePath(const std::string& folder, std::int32_t module) {
    return korvex::joinPath(folder, "senha" + hexId(module) + ".txt");
}

std::string PasswordStore::passwordFilePath(std::int32_t module) const {
    return passwordFilePath(settings_.pastaSenhas(), module);
}

std::int32_t PasswordStore::storedPassword(std::int32_t module) {
    if (auto fn = callbacks_.conferidorSenhas.load()) {
        std::int32_t r = -1;
        // A lookup that raises counts as an unknown module.
        if (!callHost([&] { r = fn(module); })) return -1;
        return r;
    }
    const auto [folder, criar] = settings_.passwordFolder();
    if (folder.empty()) return -1;
    const std::string path = passwordFilePath(folder, module);
    std::string text;
    // A file that exists but does not parse gives -1.
    if (readWholeFile(path, text)) return parsePasswordLine(text);
    // A file is created only when create-missing is on and the file is absent, so an unreadable
    // existing file is never overwritten.
    if (!criar || fileExists(path)) return -1;
    if (!korvex::writeFileAtomic(path, "0\r\n", korvex::Durability::DataSync,
                                 korvex::FileAccess::Private))
        return -1;
    // Only a successful write marks the module claimed and admits it with password 0.
    claimed_ = true;
    return 0;
}

bool PasswordStore::loginBlocked(const std::string& address, std::int32_t module) const {
    return backoff_.blocked(address, module, clock_.monotonic());
}

void PasswordStore::loginRefused(const std::string& address, std::int32_t module) {
    backoff_.refused(address, module, clock_.monotonic());
}

void PasswordStore::identifierClaimed(const std::string& address) {
    backoff_.claimed(address, clock_.monotonic());
}

void PasswordStore::loginSucceeded(const std::string& address, std::int32_t module) {
    backoff_.succeeded(address, module);
}

std::int32_t PasswordStore::passwordCheck(std::int32_t module, std::int32_t password,
                                          const std::string& cloud) {
    // Cleared first so that takeClaimed reports only this check's creation.
    claimed_ = false;
    if (module == -1) return -1;
    // Looked up even when the cloud callback decides, so a create-missing file can still be
    // written.
    std::int32_t stored = storedPassword(module);
    if (auto fn = callbacks_.cloudIdZept.load()) {
        // A cloud identifier of "0", or one shorter than 8 characters, is refused without asking
        // the host.
        if (cloud == "0" || cloud.size() < 8) return -1;
        std::int32_t answer = INT_MIN;
        if (!callHost([&] { answer = fn(cloud.c_str()); })) return -1;
        // A host answer of INT_MIN has no negation in int and is refused; an answer of 4660 gives
        // -4660.
        if (answer == INT_MIN) return -1;
        return -answer;
    }
    if (stored < 0) return -1;
    // A stored 0 accepts any password, since the module has none yet.
    if (stored == 0) return 0;
    return password == stored ? stored : -1;
}

void PasswordStore::storeIssuedPassword(std::int32_t module, std::int32_t password) {
    if (auto fn = callbacks_.ajustaSenhas.load()) {
        std::int32_t r = 1;
        if (!callHost([&] { r = fn(module, password); })) r = 1;
        // A nonzero answer, or a raise (r starts at 1), leads to a second call that sets the
        // module's password to 0.
        if (r != 0) callHost([&] { fn(module, 0); });
        return;
    }
    std::string folder = settings_.pastaSenhas();
    if (folder.empty()) return;
    korvex::writeFileAtomic(passwordFilePath(folder, module), std::to_string(password) + "\r\n",
                            korvex::Durability::DataSync, korvex::FileAccess::Private);
}

std::int32_t PasswordStore::newPassword() {
    // Uniform over 0..9999, the range msgNewPassword prints as four digits.
    return static_cast<std::int32_t>(
        std::uniform_int_distribution<int>(0, 9999)(passwordGenerator()));
}

}  // namespace korvex::engine
