#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/util/Clock.h"
#include "engine/EngineSettings.h"
#include "engine/HostCallbacks.h"
#include "engine/LoginBackoff.h"

namespace korvex::engine {

// The modules' passwords: looked up through the host's callbacks or in the password folder
// ("senha" + hex id + ".txt"), issued and stored, and the back-off that slows password guessing.
//
// Used inside the engine lock; takes no lock of its own (the settings and callback slots it
// reads have theirs). No exception leaves a call into the host.
class PasswordStore {
  public:
    PasswordStore(const korvex::Clock& clock, const HostCallbacks& callbacks,
                  const EngineSettings& settings)
        : clock_(clock), callbacks_(callbacks), settings_(settings) {}

    // -1 refused, 0 no password yet, the positive password, or the negated cloud answer.
    std::int32_t passwordCheck(std::int32_t module, std::int32_t password,
                               const std::string& cloud);
    std::int32_t storedPassword(std::int32_t module);
    void storeIssuedPassword(std::int32_t module, std::int32_t password);
    std::int32_t newPassword();
    // Whether the last storedPassword() created a password file for an unknown module (the
    // auto-server's create-missing); reading it clears it.
    bool takeClaimed() { return std::exchange(claimed_, false); }

    // ---- password guessing ----
    // Whether a login from this address for this module must wait: it is then refused without
    // its password being looked at (LoginBackoff says when).
    bool loginBlocked(const std::string& address, std::int32_t module) const;
    // A refused login whose password was checked (each is also reported as error kind 1 by the
    // session).
    void loginRefused(const std::string& address, std::int32_t module);
    // A module identifier claimed by this address through create-missing: counted per address,
    // so one client cannot claim identifiers without limit.
    void identifierClaimed(const std::string& address);
    // Forgets this address's refusals for the module, and nobody else's.
    void loginSucceeded(const std::string& address, std::int32_t module);
    const LoginBackoff& loginBackoff() const { return backoff_; }

    // "senha" + at least four upper-case hex digits + ".txt" inside the password folder.
    std::string passwordFilePath(std::int32_t module) const;
    static std::string passwordFilePath(const std::string& folder, std::int32_t module);
    // The module number as at least four upper-case hexadecimal digits.
    static std::string hexId(std::int32_t module);

  private:
    const korvex::Clock& clock_;
    const HostCallbacks& callbacks_;
    const EngineSettings& settings_;
    LoginBackoff backoff_;
    bool claimed_ = false;
};

}  // namespace korvex::engine
