/*
 * Checks the sync message codec byte for byte: the builders' plain messages, sealing into 16-byte
 * cipher blocks, and the Collector, which rebuilds sealed messages from a stream taken in pieces.
 * The Collector refuses a message above its limit, and a first message it cannot read under its
 * key, both at the first block. The tests also cover the field readers, the conversions between ID
 * text and number, the peer kind named by an identification, table answers split over several
 * messages, and the conversions between event log lines and texts.
 */
#include <gtest/gtest.h>

#include <array>

#include "common/crypto/Chaves.h"
#include "common/sync/SyncCodec.h"

namespace korvex::sync {
namespace {

// Each int keeps only its low byte.
Bytes bytesOf(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
    return b;
}

// Appends the text's bytes with no terminator.
Bytes withText(Bytes b, std::string_view t) {
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Under the built-in sync key; the fixed sealed ping in SealedBlocks depends on this key.
crypto::TRijndael syncCipher() {
    return crypto::TRijndael(crypto::chavesPadrao().sincronismo.data());
}

// Each message is a 16-bit body length, a code byte, then the body: loginMessage("abc") gives
// length 3, code 1, then 'a' 'b' 'c', six bytes in all.
TEST(SyncCodec, PlainMessagesByteForByte) {
    struct Case {
        const char* what;
        Bytes built;
        Bytes expected;
    } cases[] = {
        {"ping", buildMessage(code::Ping), bytesOf({0, 0, 2})},
        {"empty login", loginMessage(""), bytesOf({0, 0, 1})},
        {"login", loginMessage("abc"), bytesOf({0, 3, 1, 'a', 'b', 'c'})},
        {"identification request", buildMessage(code::Identify, receiverIdentification()),
         withText(bytesOf({0, 0x10, 0x00, 4, 2, 2}), "KORVEX system")},
        {"tool identification", buildMessage(code::Identify | code::Answer, toolIdentification()),
         withText(bytesOf({0, 0x0B, 0x80, 1, 2, 0}), "Cadastro")},
        {"add 00A1 3600", addMessage(0x00A1, 3600), bytesOf({0, 5, 5, 0, 0, 0xA1, 0x0E, 0x10})},
        {"delete 00A1", deleteMessage(0x00A1), bytesOf({0, 3, 6, 0, 0, 0xA1})},
        {"change 00A1 to 00B2", changeMessage(0x00A1, 0x00B2, 60),
         bytesOf({0, 8, 7, 0, 0, 0xA1, 0, 0, 0xB2, 0, 60})},
        {"reset", resetPasswordMessage(0x1234), bytesOf({0, 3, 4, 0, 0x12, 0x34})},
        {"status", statusMessage(0x00A1, 1), bytesOf({0, 4, 8, 0, 0, 0xA1, 1})},
        {"subscribe", eventControlMessage(kSubscribeEvents), bytesOf({0, 1, 9, 1})},
        {"refused change", resultAnswer(code::Add, kRefused), bytesOf({0, 1, 0x85, 1})},
        {"empty table", tableAnswers({}).at(0), bytesOf({0, 0, 0x83})},
        {"event text", eventTextMessage("!00A1"), withText(bytesOf({0, 5, 0x89}), "!00A1")},
    };
    // Compared as hex renderings, so a failure prints both byte strings.
    for (const auto& c : cases) EXPECT_EQ(hex(c.built), hex(c.expected)) << c.what;
}

TEST(SyncCodec, SealedBlocks) {
    auto cipher = syncCipher();
    // A 3-byte message is one block; this is the ping under the built-in sync key.
    Bytes ping = seal(cipher, buildMessage(code::Ping));
    // Fixed bytes: any change to the built-in key or to how seal enciphers a block breaks this
    // check.
    EXPECT_EQ(hex(ping), hex(bytesOf({0xb0, 0x13, 0xb9, 0x26, 0x0a, 0x56, 0xcf, 0xd7, 0x6d, 0x17,
                                      0xe5, 0x08, 0x5b, 0x62, 0x06, 0xef})));
    // 19 bytes go as two blocks, 16 as one, 14 as one.
    EXPECT_EQ(seal(cipher, buildMessage(code::Identify, receiverIdentification())).size(), 32u);
    // A 13-byte body plus the 3-byte header fills one block exactly, and no empty block is added.
    EXPECT_EQ(seal(cipher, buildMessage(0x10, Bytes(13, 1))).size(), 16u);
    // An 11-byte body, 14 bytes in all, padded to one block.
    EXPECT_EQ(seal(cipher, buildMessage(code::Answer, toolIdentification())).size(), 16u);
}

TEST(SyncCodec, CollectorTakesBackToBackMessagesInPieces) {
    auto cipher = syncCipher();
    Bytes stream;
    std::vector<Bytes> sent = {buildMessage(code::Identify, receiverIdentification()),
                               buildMessage(code::Ping), tableAnswers({}).at(0),
                               eventTextMessage(std::string(59, 'x'))};
    for (const auto& m : sent) {
        Bytes s = seal(cipher, m);
        stream.insert(stream.end(), s.begin(), s.end());
    }
    // Fed 7 bytes at a time, as a slow network might.
    Collector col;
    Bytes pendingInput;
    std::vector<Bytes> got;
    // Seven does not divide 16, so both blocks and messages straddle the pieces.
    for (std::size_t i = 0; i < stream.size(); i += 7) {
        pendingInput.insert(pendingInput.end(), stream.begin() + i,
                            stream.begin() + std::min(stream.size(), i + 7));
        for (;;) {
            std::size_t used = 0;
            // collect reports in used how many bytes it consumed from the front; the caller
            // removes them and calls again, since one piece may finish more than one message.
            auto r = col.collect(cipher, pendingInput, used);
            pendingInput.erase(pendingInput.begin(), pendingInput.begin() + used);
            if (r != Collector::Result::Complete) break;
            // Copied out at once, before the next collect call.
            got.emplace_back(col.message().begin(), col.message().end());
        }
    }
    EXPECT_EQ(got, sent);
    // Every byte was consumed, so no partial block is left over.
    EXPECT_TRUE(pendingInput.empty());
}

TEST(SyncCodec, CollectorRefusesAMessageAboveItsLimitAtTheFirstBlock) {
    auto cipher = syncCipher();
    const Bytes ping = seal(cipher, buildMessage(code::Ping));
    std::size_t used = 0;
    Collector col(kServerMessageLimit);
    // The ping comes first, so the long message is not the first one; this shows the limit holds
    // past the first-message check.
    ASSERT_EQ(col.collect(cipher, ping, used), Collector::Result::Complete);
    // L = 78: T = 81, one byte above the server's buffer.
    Bytes s = seal(cipher, buildMessage(0x10, Bytes(78, 0)));
    EXPECT_EQ(col.collect(cipher, s, used), Collector::Result::TooLong);
    // Only the first block was consumed: the length read there is enough to refuse.
    EXPECT_EQ(used, 16u);
    EXPECT_EQ(col.collect(cipher, s, used), Collector::Result::TooLong);
    // Once refused, the collector takes nothing more from that stream.
    EXPECT_EQ(used, 0u);
    // L = 77 fits exactly.
    Collector ok(kServerMessageLimit);
    ASSERT_EQ(ok.collect(cipher, ping, used), Collector::Result::Complete);
    s = seal(cipher, buildMessage(0x10, Bytes(77, 0)));
    EXPECT_EQ(ok.collect(cipher, s, used), Collector::Result::Complete);
    // 77 + 3 = 80, so an 80-byte message is within kServerMessageLimit and 81 bytes is not.
    EXPECT_EQ(ok.message().size(), 80u);
}

TEST(SyncCodec, AFirstMessageUnderAnotherSyncKeyIsUnreadableAtItsFirstBlock) {
    auto ours = syncCipher();
    std::array<std::uint8_t, 16> otherKey{};
    for (std::size_t i = 0; i < otherKey.size(); ++i)
        otherKey[i] = static_cast<std::uint8_t>(0x5A ^ (i * 29));
    crypto::TRijndael theirs(otherKey.data());
    // What each of the system's programs sends first, and the messages that may come next.
    const Bytes openings[] = {
        buildMessage(code::Identify, receiverIdentification()),
        buildMessage(code::Identify | code::Answer, receiverIdentification()),
        buildMessage(code::Identify | code::Answer, toolIdentification()),
        loginMessage("segredo"),
        buildMessage(code::Ping),
        tableAnswers({}).at(0),
    };
    for (const Bytes& m : openings) {
        std::size_t used = 0;
        Collector same;
        EXPECT_EQ(same.collect(ours, seal(ours, m), used), Collector::Result::Complete) << hex(m);
        Collector other;
        const Bytes sealed = seal(theirs, m);
        EXPECT_EQ(other.collect(ours, sealed, used), Collector::Result::Unreadable) << hex(m);
        // Refused after its first 16 bytes, before the rest of any longer message.
        EXPECT_EQ(used, 16u);
        // Nothing more is taken from that stream; a new connection starts over.
        EXPECT_EQ(other.collect(ours, sealed, used), Collector::Result::Unreadable);
        EXPECT_EQ(used, 0u);
        // reset starts a fresh stream, as a new connection does.
        other.reset();
        EXPECT_EQ(other.collect(ours, seal(ours, m), used), Collector::Result::Complete);
    }
    // Only the first message is checked: later ones may be long or of any code.
    Collector col;
    std::size_t used = 0;
    ASSERT_EQ(col.collect(ours, seal(ours, buildMessage(code::Ping)), used),
              Collector::Result::Complete);
    // A 303-byte message of an arbitrary code, as a later message, completes under the default
    // collector.
    EXPECT_EQ(col.collect(ours, seal(ours, buildMessage(0x10, Bytes(300, 1))), used),
              Collector::Result::Complete);
}

TEST(SyncCodec, FieldsAndIdentifiers) {
    Bytes m = changeMessage(0x00A1, 0xBEEF, 3600);
    // In a change message, offsets 3 and 6 hold the two 3-byte ID fields and offset 9 the 16-bit
    // time-out.
    EXPECT_EQ(readIdField(m, 3), 0x00A1);
    EXPECT_EQ(readIdField(m, 6), 0xBEEF);
    EXPECT_EQ(readU16(m, 9), 3600);
    m[3] = 1;
    // readIdField refuses an ID whose first byte is not zero, while readId24 keeps all 24 bits.
    EXPECT_FALSE(readIdField(m, 3).has_value());
    EXPECT_EQ(readId24(m, 3), 0x0100A1u);
    EXPECT_EQ(idText(0xA1), "00A1");
    // idText pads to four hex digits and prints longer numbers in full.
    EXPECT_EQ(idText(0x100A1), "100A1");
    // Lowercase is accepted; non-hex text, or more than four digits, gives 0.
    EXPECT_EQ(idNumber("00a1"), 0xA1);
    EXPECT_EQ(idNumber("zz"), 0);
    EXPECT_EQ(idNumber("12345"), 0);
    // The kind is told from the identification text: "Cadastro" gives the registration tool,
    // "Farlink" the programming software, anything else or an empty body Ordinary.
    EXPECT_EQ(peerKindOf(buildMessage(code::Answer, toolIdentification())),
              PeerKind::RegistrationTool);
    EXPECT_EQ(peerKindOf(buildMessage(code::Answer, withText(bytesOf({1, 2, 3}), "Farlink"))),
              PeerKind::ProgrammingSoftware);
    EXPECT_EQ(peerKindOf(buildMessage(code::Answer, receiverIdentification())), PeerKind::Ordinary);
    EXPECT_EQ(peerKindOf(buildMessage(code::Answer)), PeerKind::Ordinary);
}

TEST(SyncCodec, LargeTablesGoInSeveralAnswers) {
    for (std::size_t n :
         {std::size_t{0}, std::size_t{2}, kRecordsPerTableAnswer, kRecordsPerTableAnswer * 2 + 5}) {
        std::vector<TableRecord> recs(n);
        for (std::size_t i = 0; i < n; ++i)
            recs[i] = {static_cast<std::uint16_t>(i), static_cast<std::uint8_t>(i % 3),
                       static_cast<std::uint16_t>(i * 7)};
        auto answers = tableAnswers(recs);
        std::vector<TableRecord> back;
        for (std::size_t a = 0; a < answers.size(); ++a) {
            // Every answer but the last says that more follow.
            EXPECT_EQ(tableAnswerContinues(answers[a]), a + 1 < answers.size()) << n;
            auto part = tableRecordsOf(answers[a]);
            back.insert(back.end(), part.begin(), part.end());
        }
        EXPECT_EQ(back, recs) << n;
        // With 0 records there is one empty answer; with exactly kRecordsPerTableAnswer records
        // there are two answers, the second empty; with twice that plus 5, three.
        EXPECT_EQ(answers.size(), n / kRecordsPerTableAnswer + 1) << n;
    }
    // A record whose ID field does not begin with zero is skipped.
    Bytes m = bytesOf({0, 12, 0x83, 1, 0, 0xA1, 1, 0, 5, 0, 0, 0xB2, 0, 0, 6});
    // Records are 6 bytes (3-byte ID, status, 16-bit time-out), so 12 body bytes hold two records;
    // the first ID begins with 1.
    EXPECT_EQ(tableRecordsOf(m), (std::vector<TableRecord>{{0xB2, 0, 6}}));
}

TEST(SyncCodec, EventTexts) {
    // Record "!ZEPT" month 12 day 05 14:05, account 00A1, code 1130, partition 01, zone 004.
    std::string record = "!ZEPT1205140500A1113001004";
    std::string line = subscriberLine(record, 0xA1);
    // subscriberLine appends idText(source) to the record.
    EXPECT_EQ(line, record + "00A1");
    // The appended ID moves into the place of "ZEPT" after the '!', so the text keeps the record's
    // 26 characters.
    EXPECT_EQ(subscriberText(line), "!00A11205140500A1113001004");
    EXPECT_EQ(subscriberText(line).size(), 26u);

    std::string logLine = "5011 00A1 1800A1113001004 05/12/2026 14:05:09 05/12 14:05\r\n";
    ASSERT_EQ(logLine.size(), kLogLineLength);
    auto ev = eventFromLogLine(logLine);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->record, record);
    EXPECT_EQ(ev->source, 0xA1);
    // A line shorter than kLogLineLength yields no event.
    EXPECT_FALSE(eventFromLogLine(logLine.substr(0, 40)));
    std::string bad = logLine;
    bad[5] = 'x';
    // An unreadable account still yields an event, with source 0.
    EXPECT_EQ(eventFromLogLine(bad)->source, 0);

    bool repeated = false;
    EXPECT_EQ(stripRepeat(markRepeat(logLine), repeated), logLine);
    EXPECT_TRUE(repeated);
    // repeated is written false even though the call before left it true.
    EXPECT_EQ(stripRepeat(logLine, repeated), logLine);
    EXPECT_FALSE(repeated);
    // The event text message carries the marked line unchanged.
    EXPECT_EQ(eventTextOf(eventTextMessage(markRepeat(logLine))), markRepeat(logLine));
}

}  // namespace
}  // namespace korvex::sync
