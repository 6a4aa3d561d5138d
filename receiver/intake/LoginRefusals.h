#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// Bounds what refused logins put on the monitoring line and in the message log, whatever their
// number: a flood of wrong logins must neither flood the centre nor hold real alarms up behind
// made-up events.
//
// A refusal of a registered module is reported (event and message-log line, naming the address
// that failed) when no refusal was reported in the last kSpacing: at most one such event waits
// before a real alarm. The others are withheld and counted. Refusals of identifiers that are not
// registered are never reported one by one. Once a minute at most, when something was withheld
// or refused unregistered, the summary tells the counts and the first few identifiers and
// addresses. Any thread.
class LoginRefusals {
  public:
    using Time = std::chrono::steady_clock::time_point;
    static constexpr std::chrono::seconds kSpacing{20};
    static constexpr std::chrono::seconds kWindow{60};
    // Identifiers and addresses named in a summary.
    static constexpr std::size_t kSample = 5;

    // A refused login whose password was checked; whether it is to be reported now.
    bool refused(const std::string& id, const std::string& address, bool registered, Time now);

    struct Summary {
        int withheld = 0;  // refusals of registered modules not reported one by one
        std::vector<std::string> ids, addresses;
        int unregistered = 0;  // refusals of identifiers that are not registered
        std::vector<std::string> unregisteredIds;
    };
    // What was not reported, a minute after the first of it and kSpacing after the last report
    // (the summary's event counts as one); reading it starts the count again.
    std::optional<Summary> takeSummary(Time now);

  private:
    static void sample(std::vector<std::string>& list, const std::string& item);
    void counted(Time now);

    std::mutex mu_;
    std::optional<Time> lastReport_;
    std::optional<Time> firstCounted_;
    Summary pending_;
};

}  // namespace korvex
