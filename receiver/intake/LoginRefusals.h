#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korvex {

// Combines the engine's refused-login reports per module identifier, so that a flood of wrong
// logins cannot become a flood of events: the first refusal of an identifier is reported at
// once, later ones within kWindow are only counted, and the next refusal after the window is
// reported with the count of every refusal since the last report. Any thread.
class LoginRefusals {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kWindow{60};
    // Identifiers kept at most; idle ones are forgotten first.
    static constexpr std::size_t kMaxKept = 4096;

    // Whether this refusal is to be reported now, and how many refusals of the identifier the
    // report stands for (this one included).
    struct Verdict {
        bool report = false;
        int count = 0;
    };
    Verdict refused(const std::string& id, Time now);

  private:
    struct Entry {
        Time reported{};
        int pending = 0;  // refusals since the last report
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvex
