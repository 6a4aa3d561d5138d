// The relay client's frame codec.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/net/relay/RelayCodec.h"

using namespace korvex::relay;

TEST(RelayCodec, FramesAndRecords) {
    // A command record is a length byte, a type byte and the payload, so type 3 with no payload
    // gives {0, 3}.
    const Bytes rec = commandRecord(3, {});
    EXPECT_EQ(rec, (Bytes{0, 3}));
    // Type 12 takes a three-byte header with the high length byte third. For 300 bytes the header
    // is 44 (300 & 0xFF), 12, 1, and the record is 3 + 300 = 303 bytes.
    const Bytes longRec = commandRecord(12, Bytes(300, 7));
    ASSERT_EQ(longRec.size(), 303u);
    EXPECT_EQ(longRec[0], 300 & 0xFF);
    EXPECT_EQ(longRec[2], 1);
    // A frame is a two-byte big-endian total length, a four-byte big-endian module and then the
    // records: 2 + 4 + 2 = 8.
    const Bytes f = buildFrame(0x1A2B, rec);
    EXPECT_EQ(f, (Bytes{0, 8, 0, 0, 0x1A, 0x2B, 0, 3}));
    EXPECT_EQ(frameModule(f), 0x1A2Bu);
    // The plain login is the password followed by one closing NUL: 2 + 3 + 1 = 6.
    EXPECT_EQ(plainLoginFrame("abc"), (Bytes{0, 6, 'a', 'b', 'c', 0}));
    // Options are tag, length, value. Tag 1 carries the password, tag 2 one byte for listen-all,
    // and tag 3 the idle limit as two big-endian bytes (300 = 0x012C).
    EXPECT_EQ(optionLoginFrame("pw", true, 300),
              (Bytes{0, 13, 1, 2, 'p', 'w', 2, 1, 1, 3, 2, 0x01, 0x2C}));
    EXPECT_EQ(linkFrame(-1), (Bytes{0, 12, 0, 0, 0, 0, 4, 0xFF, 0x60, 0xFF, 0xFF, 0xFF}));
    // A control frame holds one record of type 0xFF whose payload is the code. A command frame has
    // no such record, so controlCode(f) is empty.
    EXPECT_EQ(controlCode(Bytes{0, 9, 0, 0, 0, 0, 1, 0xFF, 0x10}), 0x10);
    EXPECT_FALSE(controlCode(f).has_value());

    Bytes two = buildFrame(5, Bytes{1, 3, 9, 2, 12, 0, 0xAA, 0xBB});
    auto records = frameRecords(two);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], (Bytes{1, 3, 9}));
    EXPECT_EQ(records[1], (Bytes{2, 12, 0, 0xAA, 0xBB}));
}

TEST(RelayCodec, DecoderReassemblesSplitStreamsAndRefusesBadLengths) {
    korvex::crypto::TRijndael cipher(korvex::crypto::chaves().farlink.data());
    Bytes stream;
    const Bytes a = buildFrame(1, Bytes(20, 0x11));  // two blocks
    const Bytes b = buildFrame(2, Bytes{1, 0xFF, 0x50});
    for (const auto& f : {a, b}) {
        Bytes e = encryptFrame(cipher, f);
        stream.insert(stream.end(), e.begin(), e.end());
    }
    FrameDecoder d(korvex::crypto::chaves().farlink.data());
    std::vector<Bytes> frames;
    // Fed one byte at a time, the decoder has to hold partial blocks and partial frames across
    // calls and emit each frame only once it is complete.
    for (std::uint8_t byte : stream) ASSERT_TRUE(d.feed(&byte, 1, frames));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], a);
    EXPECT_EQ(frames[1], b);

    // Each of these announced lengths makes feed return false. A fresh decoder per case keeps one
    // refusal from affecting the next.
    for (std::size_t len : {0u, 1u, 5u, 8193u, 65535u}) {
        Bytes bad(16, 0);
        bad[0] = static_cast<std::uint8_t>(len >> 8);
        bad[1] = static_cast<std::uint8_t>(len);
        Bytes e = encryptFrame(cipher, bad);
        FrameDecoder fresh(korvex::crypto::chaves().farlink.data());
        std::vector<Bytes> out;
        EXPECT_FALSE(fresh.feed(e.data(), e.size(), out)) << len;
    }
}

// What the engine sends and reads with the same codec.
TEST(RelayCodec, EngineFramesAndLogins) {
    EXPECT_EQ(greetingFrame(), (Bytes{0, 11, 0, 0, 0, 0, 3, 0xFF, 0x43, 0x03, 0x8E}));
    EXPECT_EQ(controlFrame(0x1A2B, kNotOnline), (Bytes{0, 9, 0, 0, 0x1A, 0x2B, 1, 0xFF, 1}));
    EXPECT_EQ(linkAcknowledgement(7), (Bytes{0, 10, 0, 0, 0, 7, 1, 0xFF, 0x60, 0}));

    // Only the first record is measured. {1, 3, 9, 5} is a header plus one payload byte, 3 bytes,
    // with the 5 left over; {2, 12, 0, ...} is 2 + 3 = 5.
    EXPECT_EQ(commandRecordSize(Bytes{1, 3, 9, 5}), 3u);
    EXPECT_EQ(commandRecordSize(Bytes{2, 12, 0, 0xAA, 0xBB}), 5u);
    EXPECT_EQ(commandRecordSize(commandRecord(12, Bytes(300, 1))), 303u);
    EXPECT_FALSE(commandRecordSize(Bytes{2, 3, 9}).has_value()) << "runs past the end";
    // A type 12 record cut off before its high length byte has no size.
    EXPECT_FALSE(commandRecordSize(Bytes{0, 12}).has_value());

    struct Case {
        Bytes frame;
        bool plain;
        std::vector<std::string> passwords;
        bool listenAll;
        std::optional<int> idle;
    };
    // Only one closing NUL is stripped from a plain login, and a NUL inside stays part of the
    // password. In the last case, a password option announcing five bytes but carrying two adds no
    // password.
    const Case cases[] = {
        {plainLoginFrame("abc"), true, {"abc"}, false, {}},
        {Bytes{0, 7, 'p', 'w', 0, 'x', 0}, true, {std::string("pw\0x", 4)}, false, {}},
        {optionLoginFrame("pw", true, 300), false, {"pw"}, true, 300},
        {Bytes{0, 12, 0, 4, 1, 1, 'a', 2, 1, 0, 1, 9}, false, {"a"}, false, {}},
        {Bytes{0, 6, 1, 5, 'a', 'b'}, false, {}, false, {}},
    };
    for (const auto& c : cases) {
        // Labels any failure with the hex of the frame that caused it.
        SCOPED_TRACE(hex(c.frame));
        const Login l = parseLogin(c.frame);
        EXPECT_EQ(l.plain, c.plain);
        EXPECT_EQ(l.passwords, c.passwords);
        EXPECT_EQ(l.listenAll, c.listenAll);
        EXPECT_EQ(l.idleLimit, c.idle);
    }
}

TEST(RelayCodec, ReaderWorksInTheOwnersBuffer) {
    korvex::crypto::TRijndael cipher(korvex::crypto::chaves().farlink.data());
    Bytes stream = encryptFrame(cipher, buildFrame(3, Bytes(20, 0x22)));
    const Bytes second = encryptFrame(cipher, Bytes{0, 2});  // shorter than a module field
    stream.insert(stream.end(), second.begin(), second.end());
    FrameReader reader(korvex::crypto::chaves().farlink.data(), 0);
    // 20 bytes are fewer than the two 16-byte blocks the first frame needs.
    auto next = reader.next(std::span<std::uint8_t>(stream).first(20));
    EXPECT_EQ(next.state, FrameReader::State::Incomplete);
    next = reader.next(stream);
    ASSERT_EQ(next.state, FrameReader::State::Complete);
    // The frame is decrypted in place. length is the announced 26 bytes, consumed is the 32 bytes
    // of whole blocks, and the caller's buffer now starts with the plain frame.
    EXPECT_EQ(next.length, 26u);
    EXPECT_EQ(next.consumed, 32u);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 26), buildFrame(3, Bytes(20, 0x22)));
    next = reader.next(std::span<std::uint8_t>(stream).subspan(32));
    ASSERT_EQ(next.state, FrameReader::State::Complete);
    // The reader returns a frame shorter than a module field as complete; it does not check for
    // that field.
    EXPECT_EQ(next.length, 2u);
}

TEST(RelayCodec, Hex) {
    EXPECT_EQ(hex(Bytes{0x0A, 0xFF, 0x43}), "0A FF 43");
    EXPECT_EQ(parseHex("0aff43"), (Bytes{0x0A, 0xFF, 0x43}));
    // Spaces and colons between bytes are skipped and letters may be either case. An odd count of
    // digits, a byte split by a separator or a non-hex character gives no value.
    EXPECT_EQ(parseHex("0A FF:43"), (Bytes{0x0A, 0xFF, 0x43}));
    EXPECT_EQ(parseHex(""), Bytes{});
    EXPECT_FALSE(parseHex("0").has_value());
    EXPECT_FALSE(parseHex("0 A").has_value());
    EXPECT_FALSE(parseHex("zz").has_value());
}
