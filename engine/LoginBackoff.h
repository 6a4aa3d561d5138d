#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/util/RefusalCount.h"

namespace korvex::engine {

// Slows down password guessing without ever locking a real module out.
//
// Three counts of refused logins, each with a wait that doubles with every refusal after a few
// free ones (RefusalCount): per source address, per (address, module) and
// per module over all addresses. A login from an address that has never failed for that module
// is always checked, whatever other addresses do: a module logging in from its own address is
// never refused unseen. A login from an address that has failed for the module is refused
// unseen while any of the three waits runs; so the module's count bounds the guesses of every
// failing address together, and a thousand addresses guess no faster than one, beyond their
// first try each. A successful login forgets only its own (address, module) count.
//
// An address remembers at most kPairsPerAddress modules it failed for; beyond that it counts as
// having failed for every module (an address cycling identifiers).
//
// Identifiers claimed through create-missing are counted per address apart: while that count
// waits, every login of the address is refused unseen.
//
// Held in memory only. Not thread-safe: used inside the engine lock.
class LoginBackoff {
  public:
    using Time = std::chrono::steady_clock::time_point;

    // Refusals that cost nothing (a module with a mistyped password retries at once).
    static constexpr int kFreeRefusals = korvex::RefusalCount::kFree;
    static constexpr std::size_t kPruneAbove = 8192;
    static constexpr std::size_t kPairsPerAddress = 64;

    // Whether a login of `module` (-1: none read) from `address` must wait: it is then refused
    // without its password being looked at.
    bool blocked(const std::string& address, std::int32_t module, Time now) const;
    // A refused login that was checked.
    void refused(const std::string& address, std::int32_t module, Time now);
    // A module identifier claimed by this address through create-missing.
    void claimed(const std::string& address, Time now);
    // A successful login: the address's refusals for that module are forgotten, nothing else.
    void succeeded(const std::string& address, std::int32_t module);

    // Refusals counted now, for tests and reports.
    int addressRefusals(const std::string& address) const;
    int moduleRefusals(std::int32_t module) const;
    int pairRefusals(const std::string& address, std::int32_t module) const;

  private:
    using Count = korvex::RefusalCount;
    struct Address {
        Count own;
        Count claims;
        std::unordered_map<std::int32_t, Count> pairs;
        bool cycling = false;  // failed for more modules than it remembers
    };
    void prune(Time now);

    std::unordered_map<std::string, Address> addresses_;
    std::unordered_map<std::int32_t, Count> modules_;
};

}  // namespace korvex::engine
