#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// Which receiver holds a module, as the cluster's presence bucket keeps it (key "m." and the
// identifier, "m.00A1"). The value is text, one field a line, each "NAME=value" and a line feed:
//
//   RECEIVER=recA        the holder's name ([cluster] Nome)
//   SESSION=5f3a...      the holder's run (a new one at every start)
//   STATE=1              1 on line there; 0 off line there, its countdown running
//   TIMEOUT=60           the module's TIMEOUT, seconds
//   LEFT=60              seconds of the countdown left when this was written (STATE=0)
//   SINCE=41             revision of the write that brought the module on line there (0 in that
//                        write itself: its own revision)
//
// A reader takes the fields in any order and needs all six.
struct PresenceRecord {
    std::string receiver;
    std::string session;
    bool online = true;
    std::uint32_t timeout = 0;
    std::uint32_t left = 0;
    std::uint64_t since = 0;

    std::string Text() const;
    // None when the text lacks a field, has one twice, or one that does not read.
    static std::optional<PresenceRecord> Parse(std::string_view text);

    bool operator==(const PresenceRecord&) const = default;
};

}  // namespace korvex
