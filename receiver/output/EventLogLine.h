#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/util/Clock.h"

namespace korvex {

// The event log line: the 59-character text (CR LF included) kept per event in the event buffer
// and its files, written to the daily log, shown in the events window and sent out in the
// emulated receiver frames. Positions (1-based):
//    1-5   "5011 "
//    6-9   source: the engine's numeric module identifier in upper-case hex ("0000" for the
//          receiver's own events; more digits when the number needs them)
//   10-12  " 18"
//   13-16  account (ID ZEPT), 17-20 event code, 21-22 partition, 23-25 zone or user
//   26     blank
//   27-36  reception date dd/mm/yyyy, 37 blank, 38-45 reception time hh:nn:ss, 46 blank
//   47-51  event date dd/mm, 52 blank, 53-57 event time hh:nn
//   58-59  CR LF
namespace eventlog {

constexpr std::size_t kLineLength = 59;

// Field offsets (0-based) and widths inside a line whose source has four digits.
constexpr std::size_t kSourcePos = 5, kSourceLen = 4;
constexpr std::size_t kAccountPos = 12, kAccountLen = 4;
constexpr std::size_t kCodePos = 16, kCodeLen = 4;
constexpr std::size_t kPartitionPos = 20, kPartitionLen = 2;
constexpr std::size_t kZonePos = 22, kZoneLen = 3;
constexpr std::size_t kReceivedDatePos = 26, kReceivedDateLen = 10;
constexpr std::size_t kReceivedTimePos = 37, kReceivedTimeLen = 8;
constexpr std::size_t kEventDatePos = 46, kEventDateLen = 5;
constexpr std::size_t kEventTimePos = 52, kEventTimeLen = 5;

}  // namespace eventlog

// Builds the event log line from an event record ("!ZEPT", month, day, hour, minute, account,
// code, partition, zone: 26 characters), the source and the local time of reception.
// The record is taken by position; a short record gives short fields, as a copy would.
std::string buildEventLogLine(std::string_view record, std::int32_t source,
                              const LocalTime& received);

// The source as the line shows it: at least four upper-case hex digits of the 32-bit value.
std::string sourceHex(std::int32_t source);

// Seconds from the reception time written in an event log line to `now` (both local times);
// -1 when the line holds no readable reception time.
long long secondsSinceReception(std::string_view line, const LocalTime& now);

}  // namespace korvex
