#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/util/Clock.h"

namespace korvex {

// Event records ("!ZEPT...", 26 characters) the receiver builds itself.

// A receiver-generated event: "!ZEPT", month, day, hour and minute of `now`, the account,
// cut to 17 characters; then the code and "00000000", cut to 26. A four-character account and
// code give partition "00" and zone "000"; shorter ones shift the following fields.
std::string receiverEventRecord(const LocalTime& now, std::string_view account,
                                std::string_view code);

// The record of the engine's 30-character event line ("hh:mm  dd/MM  IIII CCCC PP ZZZ");
// none when the line is shorter than that.
std::optional<std::string> eventRecordOfLine(std::string_view line);

// A module number as the table's key: four upper-case hexadecimal digits, more when needed.
std::string moduleKey(std::int32_t module);

}  // namespace korvex
