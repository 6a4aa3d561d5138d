#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace korvex::engine {

// Slows down password guessing: after a few refused logins from one source address or for one
// module identifier, every further login of that address or identifier is refused unseen for a
// wait that doubles with each refusal (1 s, 2 s, 4 s, ... up to kMaxWait). Held in memory only;
// a successful login forgets its address and identifier. Not thread-safe: used inside the
// engine lock.
class LoginBackoff {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // Refusals that cost nothing (a module with a mistyped password retries at once).
    static constexpr int kFreeRefusals = 3;
    static constexpr std::chrono::seconds kMaxWait{300};
    // Keys without a refusal for this long are forgotten when the table grows.
    static constexpr std::chrono::seconds kForgetAfter{3600};
    static constexpr std::size_t kPruneAbove = 8192;

    // Whether a login of this key must wait (is refused without looking at its password).
    bool blocked(const std::string& key, Time now) const;
    // One refused login (or one identifier claimed) of this key.
    void refused(const std::string& key, Time now);
    // A successful login: the key's refusals are forgotten.
    void succeeded(const std::string& key) { entries_.erase(key); }
    // How long the key waits from now (0 when it may try).
    std::chrono::milliseconds waitLeft(const std::string& key, Time now) const;
    int refusals(const std::string& key) const;

    static std::string addressKey(const std::string& address) { return "a:" + address; }
    static std::string moduleKey(std::int32_t module) { return "m:" + std::to_string(module); }

  private:
    struct Entry {
        int refusals = 0;
        Time until{};
        Time last{};
    };
    void prune(Time now);
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvex::engine
