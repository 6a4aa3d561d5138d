#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// One module's value in the cluster's key-value bucket (the key is the identifier, "00A1").
// The value is text, one field a line, each "NAME=value" and a line feed, in this order:
//
//   STATUS=0
//   PASSWORD=1234
//   TIMEOUT=60
//
// STATUS is kept as written (0 for a record the cluster added); PASSWORD is the module's
// password as the table stores it; TIMEOUT its supervision time-out in seconds (0 to 65535).
// A reader takes the fields in any order and needs all three.
struct ClusterRecord {
    std::int32_t status = 0;
    std::string password = "0000";
    std::uint16_t timeout = 0;

    std::string Text() const;
    // None when the text lacks a field, has one twice or one that does not read.
    static std::optional<ClusterRecord> Parse(std::string_view text);

    bool operator==(const ClusterRecord&) const = default;
};

}  // namespace korvex
