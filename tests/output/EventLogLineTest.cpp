/*
 * Checks the fixed-column event log line that buildEventLogLine makes from a raw record, a numeric
 * source and the receive time. Known positions are read back through the eventlog constants, then
 * the hex source width, zero-padded dates and truncated records are varied. at() fills only the
 * date and time fields of a LocalTime.
 */
#include <gtest/gtest.h>

#include <string>

#include "receiver/output/EventLogLine.h"

using namespace korvex;

namespace {

LocalTime at(int year, int month, int day, int hour, int minute, int second) {
    LocalTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    return t;
}

// "!ZEPT", month 03, day 15, 08:05, account 00A1, code 1130, partition 01, zone 003.
const std::string kRecord = "!ZEPT0315080500A1113001003";

}  // namespace

TEST(EventLogLineTest, FieldsSitAtTheirPositions) {
    ASSERT_EQ(kRecord.size(), 26u);
    std::string line = buildEventLogLine(kRecord, 0xA1, at(2024, 3, 16, 7, 4, 9));
    // Trace: account 00A1, code 1130, partition 01 and zone 003 follow the fixed 18 unchanged. The
    // record's month 03 and day 15 become the event date 15/03, and the received date is
    // day/month/four-digit year.
    EXPECT_EQ(line, "5011 00A1 1800A1113001003 16/03/2024 07:04:09 15/03 08:05\r\n");
    ASSERT_EQ(line.size(), eventlog::kLineLength);

    using namespace eventlog;
    EXPECT_EQ(line.substr(0, 5), "5011 ");
    EXPECT_EQ(line.substr(kSourcePos, kSourceLen), "00A1");
    EXPECT_EQ(line.substr(9, 3), " 18");
    EXPECT_EQ(line.substr(kAccountPos, kAccountLen), "00A1");
    EXPECT_EQ(line.substr(kCodePos, kCodeLen), "1130");
    EXPECT_EQ(line.substr(kPartitionPos, kPartitionLen), "01");
    EXPECT_EQ(line.substr(kZonePos, kZoneLen), "003");
    EXPECT_EQ(line[25], ' ');
    EXPECT_EQ(line.substr(kReceivedDatePos, kReceivedDateLen), "16/03/2024");
    EXPECT_EQ(line.substr(kReceivedTimePos, kReceivedTimeLen), "07:04:09");
    EXPECT_EQ(line.substr(kEventDatePos, kEventDateLen), "15/03");
    EXPECT_EQ(line.substr(kEventTimePos, kEventTimeLen), "08:05");
    // Columns 0 to 56 hold 57 characters and CR LF closes the line, so kLineLength is 59 when the
    // source has four hex digits.
    EXPECT_EQ(line.substr(57), "\r\n");
}

TEST(EventLogLineTest, SourceFormats) {
    struct Case {
        std::int32_t source;
        const char* hex;
    } cases[] = {
        {0, "0000"},         // the receiver's own events
        {0x1F, "001F"},      // upper case, four digits at least
        {0xFFFF, "FFFF"},    //
        {0x12345, "12345"},  // more digits when the number needs them: the line grows
        {-1, "FFFFFFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(sourceHex(c.source), c.hex);
        std::string line = buildEventLogLine(kRecord, c.source, at(2024, 1, 2, 3, 4, 5));
        EXPECT_EQ(line.substr(5, std::string(c.hex).size()), c.hex);
        // Every field after the source moves right with it: 55 fixed characters plus the hex
        // width, e.g. 55 + 5 = 60 for 0x12345, and 55 + 8 for -1.
        EXPECT_EQ(line.size(), 55 + std::string(c.hex).size());
    }
}

TEST(EventLogLineTest, LeadingZerosAndFourDigitYear) {
    std::string line = buildEventLogLine(kRecord, 1, at(987, 1, 2, 0, 0, 0));
    // Year 987 is padded to 0987 and midnight to 00:00:00. Offset 26 is where the received date
    // starts when the source has four digits.
    EXPECT_EQ(line.substr(26, 19), "02/01/0987 00:00:00");
}

TEST(EventLogLineTest, ShortRecordGivesShortFieldsWithoutFailing) {
    for (std::string rec : {"!ZEPT", "!ZEPT03150805", "!ZEPT0315080500A1", ""}) {
        SCOPED_TRACE(rec);
        std::string line = buildEventLogLine(rec, 2, at(2024, 1, 2, 3, 4, 5));
        EXPECT_EQ(line.substr(0, 12), "5011 0002 18");
        EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
        // Missing record parts come out short rather than padded, so the prefix and CR LF stay but
        // the total is below kLineLength, even for an empty record.
        EXPECT_LT(line.size(), eventlog::kLineLength);
    }
}
