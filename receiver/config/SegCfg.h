#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// A password read from a password file.
struct StoredPassword {
    enum class State {
        None,        // no file (or it cannot be opened), or an empty one: the empty text
        Unreadable,  // the file is there but its block is short or does not decipher
        Present,
    };
    State state = State::None;
    std::string text;  // empty unless Present

    // Texts compare byte for byte; an unreadable password matches nothing, not even "".
    bool matches(std::string_view typed) const {
        return state != State::Unreadable && text == typed;
    }
    // True when there is a password that is not the empty text (an unreadable one counts).
    bool isSet() const { return state == State::Unreadable || !text.empty(); }
};

// The receiver's password file SEG.CFG in the program's folder: the protection password in
// the first 16-byte block and, once the settings have been saved with the file present, the
// operator password in the second. Each call opens, reads or rewrites and closes the file, so
// calls from several threads do not disturb each other; a rewrite goes through a temporary
// file and a rename, so a reader sees the old file or the new one.
class SegCfg {
  public:
    // Called with the message a window shows ("dif 16, reading"); may be called from any
    // thread that reads the protection password.
    using Notice = std::function<void(const std::string&)>;

    static constexpr const char* kShortBlockNotice = "dif 16, reading";

    explicit SegCfg(std::string path = "SEG.CFG", Notice notice = {});

    // True when the file can be opened for reading and writing (the receiver is then protected).
    bool canOpen() const;

    // The protection password: None when the file cannot be opened or is empty; Unreadable,
    // with the notice, when the first block is shorter than 16 bytes, and Unreadable when it
    // deciphers to no password.
    StoredPassword protectionPassword() const;
    // The same, or nothing when the file is there but could not be read for want of
    // descriptors or memory: the caller keeps what it knew.
    std::optional<StoredPassword> tryProtectionPassword() const;

    // The operator password: empty when the file cannot be opened, holds fewer than 32 bytes,
    // or its second block deciphers to no password.
    std::string operatorPassword() const;

    // Writes the operator password (cut to 15 bytes) as the second block. Does nothing and
    // gives false when the file cannot be opened; a 16-byte file grows to 32 bytes, and an
    // empty one gets the empty protection password as its first block.
    bool setOperatorPassword(std::string_view password);

    // Creates the file anew (replacing any file of that name) holding the protection password
    // (cut to 15 bytes) as its only block. False when it cannot be created.
    bool createProtectionPassword(std::string_view password);

    // Replaces the protection password (cut to 15 bytes) and keeps the operator password the
    // file holds; creates the file when there is none. False when it cannot be written.
    bool replaceProtectionPassword(std::string_view password);

    const std::string& path() const { return path_; }

  private:
    // Reads the file when it opens for reading and writing; false otherwise, with the errno of
    // the failed step in `error` when given (0: the file is not one that may be used).
    bool readImage(std::string& image, int* error = nullptr) const;
    StoredPassword passwordFrom(const std::string& image) const;

    std::string path_;
    Notice notice_;
};

}  // namespace korvex
