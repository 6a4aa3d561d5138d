// Event records the receiver builds: from the engine's event line, and its own events.
#include <gtest/gtest.h>

#include "receiver/intake/ReceiverEvent.h"

namespace korvex {
namespace {

TEST(ReceiverEvent, RecordOfEngineLine) {
    EXPECT_EQ(eventRecordOfLine("14:05  11/12  1234 1130 01 005"), "!ZEPT121114051234113001005");
    EXPECT_EQ(eventRecordOfLine("14:05  11/12  1234 1130 01"), std::nullopt);
}

TEST(ReceiverEvent, ReceiverGeneratedRecords) {
    LocalTime t;
    t.month = 12;
    t.day = 11;
    t.hour = 14;
    t.minute = 5;
    struct Case {
        const char* account;
        const char* code;
        const char* record;
    } cases[] = {
        {"00A1", "1AA5", "!ZEPT1211140500A11AA500000"},    // refused login of 00A1
        {"0000", "1AA0", "!ZEPT1211140500001AA000000"},    // start with the default account
        {"12", "1AA0", "!ZEPT12111405121AA00000000"},      // a short account shifts the fields
        {"123456", "1AA0", "!ZEPT1211140512341AA000000"},  // a long one is cut at 17
    };
    for (const auto& c : cases)
        EXPECT_EQ(receiverEventRecord(t, c.account, c.code), c.record)
            << c.account << "/" << c.code;
}

TEST(ReceiverEvent, ModuleKey) {
    EXPECT_EQ(moduleKey(0xA1), "00A1");
    EXPECT_EQ(moduleKey(0x1234), "1234");
    EXPECT_EQ(moduleKey(0x12345), "12345");
}

}  // namespace
}  // namespace korvex
