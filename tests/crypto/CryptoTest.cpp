/*
 * Checks the crypto layer with known-answer vectors. TRijndael is a block cipher with a 16-byte
 * key, the module link key by default, used block by block. Aes256Chain chains blocks, and its
 * chaining value carries across calls. paddedLength rounds lengths to whole 16-byte blocks.
 * lerChaves reads key overrides from the [chaves] section of an INI file and reports malformed
 * values, keeping the defaults for them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/crypto/TRijndael.h"
#include "tests/support/TempDir.h"

using namespace korvex::crypto;
using korvex::test::TempDir;
using korvex::test::writeFile;

namespace {

// Reads two hex digits at a time, so "0a1" gives {0x0a} and a trailing odd digit is dropped. A
// pair that is not hex makes stoi throw.
std::vector<std::uint8_t> hex(const std::string& h) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

TEST(TRijndaelTest, Fips197AppendixC1RoundTrip) {
    auto key = hex("000102030405060708090a0b0c0d0e0f");
    auto block = hex("00112233445566778899aabbccddeeff");
    TRijndael aes(key.data());
    aes.encryptBlock(block.data());
    EXPECT_EQ(block, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));
    aes.decryptBlock(block.data());
    EXPECT_EQ(block, hex("00112233445566778899aabbccddeeff"));
}

// Equal clear blocks give equal cipher blocks, since each block is enciphered alone. A copy
// deciphers with the key it was copied with.
TEST(TRijndaelTest, EcbGivesEqualCiphertextForEqualBlocksAndCopiesKeepTheKey) {
    TRijndael aes;  // default key: the module link key
    EXPECT_EQ(aes.key(), chaves().modulo);
    std::vector<std::uint8_t> data(32, 0x41);
    aes.encryptBlocks(data.data(), data.size());
    EXPECT_EQ(0, std::memcmp(data.data(), data.data() + 16, 16));
    TRijndael copy = aes;
    copy.decryptBlocks(data.data(), data.size());
    EXPECT_EQ(data, std::vector<std::uint8_t>(32, 0x41));
}

TEST(Aes256ChainTest, Fips197AppendixC3SingleBlock) {
    // With a zero chaining value, one CBC block is the bare AES-256 core.
    auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::uint8_t iv[16] = {};
    auto block = hex("00112233445566778899aabbccddeeff");
    Aes256Chain enc;
    enc.init(key.data(), iv);
    enc.encrypt(block.data(), 16);
    EXPECT_EQ(block, hex("8ea2b7ca516745bfeafc49904b496089"));
    Aes256Chain dec;
    dec.init(key.data(), iv);
    dec.decrypt(block.data(), 16);
    EXPECT_EQ(block, hex("00112233445566778899aabbccddeeff"));
}

TEST(Aes256ChainTest, Sp80038aCbcAes256ChainCarriesAcrossCalls) {
    auto key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    auto iv = hex("000102030405060708090a0b0c0d0e0f");
    auto plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    auto cipher =
        hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
            "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    Aes256Chain enc;
    enc.init(key.data(), iv.data());
    auto data = plain;
    // Splitting the data 16+48 to encipher and 32+32 to decipher still matches the whole-message
    // vector, because each call starts from the last cipher block of the call before.
    enc.encrypt(data.data(), 16);       // first message: one block
    enc.encrypt(data.data() + 16, 48);  // second message: the chain carries on
    EXPECT_EQ(data, cipher);

    Aes256Chain dec;
    dec.init(key.data(), iv.data());
    dec.decrypt(data.data(), 32);
    dec.decrypt(data.data() + 32, 32);
    EXPECT_EQ(data, plain);
}

TEST(Aes256ChainTest, SameClearBlockTwiceGivesDifferentCiphertext) {
    Aes256Chain enc;
    enc.initModuleLink();
    std::uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
    // a and b have the same clear bytes, but b is chained to a's cipher block, so their outputs
    // differ.
    enc.encrypt(a, 16);
    enc.encrypt(b, 16);
    EXPECT_NE(0, std::memcmp(a, b, 16));
}

TEST(PaddingTest, PadsToWholeBlocks) {
    // Rounds up to a multiple of 16: 21 gives 32, 32 stays 32, 1 gives 16, and 0 stays 0.
    EXPECT_EQ(paddedLength(21), 32u);
    EXPECT_EQ(paddedLength(32), 32u);
    EXPECT_EQ(paddedLength(0), 0u);
    EXPECT_EQ(paddedLength(1), 16u);

    // A 21-byte frame goes out as two blocks whose last 11 clear bytes are zeros.
    std::vector<std::uint8_t> frame(21, 'x');
    // The 21-byte frame is zero-filled to 32 bytes, and the round trip has to bring those 11 zeros
    // back.
    frame.resize(paddedLength(frame.size()), 0);
    TRijndael aes;
    aes.encryptBlocks(frame.data(), frame.size());
    aes.decryptBlocks(frame.data(), frame.size());
    EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 21, frame.end()),
              std::vector<std::uint8_t>(11, 0));
}

// Values may be upper or lower case hex and may contain spaces, and CRLF line ends are read. A
// value that is too short (farlink) or has non-hex digits (sincronismo) is reported and keeps its
// default. Keys under other sections are ignored without a message.
TEST(ChavesTest, FileOverridesKeysAndReportsMalformedValues) {
    TempDir dir;
    writeFile(dir / "chaves.ini",
              "# keys\r\n[chaves]\r\n"
              "modulo=000102030405060708090A0B0C0D0E0F\r\n"
              "farlink=12345\r\n"
              "sincronismo=zz0102030405060708090a0b0c0d0e0f  # comment\r\n"
              "moduloiv = 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\r\n"
              "[outra]\r\nmodulo256=00\r\n");
    std::string messages;
    Chaves k = lerChaves((dir / "chaves.ini").string(), messages);
    Chaves d = chavesPadrao();
    EXPECT_EQ(k.modulo,
              (std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(k.moduloiv, k.modulo);
    EXPECT_EQ(k.farlink, d.farlink);
    EXPECT_EQ(k.sincronismo, d.sincronismo);
    EXPECT_EQ(k.modulo256, d.modulo256);  // outside [chaves]: ignored
    EXPECT_NE(messages.find("farlink"), std::string::npos);
    EXPECT_NE(messages.find("sincronismo"), std::string::npos);
    EXPECT_EQ(messages.find("modulo256"), std::string::npos);
}

// A missing file gives the defaults silently. A path that cannot be read as a file gives "cannot
// read" and the defaults too.
TEST(ChavesTest, MissingFileIsSilentUnreadableFileIsReported) {
    TempDir dir;
    std::string messages;
    Chaves k = lerChaves((dir / "chaves.ini").string(), messages);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(k.modulo, chavesPadrao().modulo);

    // A folder where the file should be cannot be read as a file.
    std::filesystem::create_directory(dir / "dir.ini");
    k = lerChaves((dir / "dir.ini").string(), messages);
    EXPECT_NE(messages.find("cannot read"), std::string::npos);
    EXPECT_EQ(k.farlink, chavesPadrao().farlink);
}
