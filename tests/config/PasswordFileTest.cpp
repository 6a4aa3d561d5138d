/*
 * Tests the receiver's SEG.CFG and the tool's Configuracao.cfg password files through SegCfg and
 * ConfiguracaoCfg, inside a temporary folder that is also the working directory. As the
 * expectations show, SEG.CFG holds a 16-byte enciphered block for the protection password and an
 * optional second one for the operator password, each the zero-padded clear text enciphered with
 * the module link key. Configuracao.cfg holds one block of the same form. The fixture gathers the
 * notices SegCfg reports, so each test can check which damaged inputs raise one. The cases cover
 * missing, empty, short, undecipherable, read-only and folder-in-place files, bytes past the
 * blocks, and readers during rewrites.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/Chaves.h"
#include "common/crypto/PasswordBlock.h"
#include "common/crypto/TRijndael.h"
#include "receiver/config/SegCfg.h"
#include "registration/ConfiguracaoCfg.h"
#include "tests/support/TempDir.h"

using namespace korvex;
using korvex::cadastro::ConfiguracaoCfg;
using korvex::test::readFile;
using korvex::test::ScopedCwd;
using korvex::test::TempDir;
using korvex::test::writeFile;
namespace fs = std::filesystem;
using State = StoredPassword::State;

namespace {

// Deciphers a 16-byte block of a file with the module link key, the cipher's default key.
std::string plainBlock(const std::string& image, std::size_t offset) {
    // The caller must leave 16 bytes in image from offset onward, because memcpy reads them
    // without checking the size.
    std::uint8_t block[16];
    std::memcpy(block, image.data() + offset, 16);
    // Uses the module link key, which is the key a default TRijndael holds (CryptoTest checks
    // this), so the test deciphers with the same key the password files are written with.
    crypto::TRijndael(crypto::chaves().modulo.data()).decryptBlock(block);
    return std::string(reinterpret_cast<char*>(block), 16);
}

// Gives the clear form of a stored block: "segredo" (7 bytes) gets 9 zero bytes. Callers pass at
// most 15 bytes.
std::string padded(const std::string& text) {
    return text + std::string(16 - text.size(), '\0');
}

class PasswordFileTest : public ::testing::Test {
  protected:
    // Member order matters. dir exists before cwd moves into it, and cwd is set before seg, so the
    // relative "SEG.CFG" names a file in the temporary folder. The lambda captures this, so
    // notices and noticeLock are declared before seg.
    TempDir dir;
    ScopedCwd cwd{dir.path()};
    std::vector<std::string> notices;
    std::mutex noticeLock;
    SegCfg seg{"SEG.CFG", [this](const std::string& m) {
                   std::lock_guard lk(noticeLock);
                   notices.push_back(m);
               }};
};

}  // namespace

// With no file there is no password. The setter refuses to create a file, and no notice is raised.
TEST_F(PasswordFileTest, NoFileMeansNoPasswordAndTheSetterCreatesNothing) {
    EXPECT_FALSE(seg.canOpen());
    StoredPassword p = seg.protectionPassword();
    EXPECT_EQ(p.state, State::None);
    EXPECT_EQ(p.text, "");
    EXPECT_TRUE(p.matches(""));  // what the sync login compares with when there is no file
    EXPECT_FALSE(p.isSet());
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_FALSE(seg.setOperatorPassword("operador"));
    EXPECT_FALSE(fs::exists("SEG.CFG"));
    EXPECT_TRUE(notices.empty());
}

TEST_F(PasswordFileTest, ProtectionThenOperatorPassword) {
    ASSERT_TRUE(seg.createProtectionPassword("segredo"));
    std::string image = readFile("SEG.CFG");
    // A new file holds only the protection block.
    ASSERT_EQ(image.size(), 16u);
    EXPECT_EQ(image.find("segredo"), std::string::npos);  // never in the clear
    EXPECT_EQ(plainBlock(image, 0), padded("segredo"));
    EXPECT_TRUE(seg.canOpen());

    StoredPassword p = seg.protectionPassword();
    EXPECT_EQ(p.state, State::Present);
    EXPECT_TRUE(p.matches("segredo"));
    EXPECT_FALSE(p.matches("Segredo"));
    EXPECT_FALSE(p.matches(""));
    // The operator password is read only from a second block.
    EXPECT_EQ(seg.operatorPassword(), "");  // a 16-byte file has none

    ASSERT_TRUE(seg.setOperatorPassword("op\xE9rador"));  // Windows-1252 bytes as they are
    std::string grown = readFile("SEG.CFG");
    ASSERT_EQ(grown.size(), 32u);
    // Appending the operator block leaves the first block unchanged, byte for byte.
    EXPECT_EQ(grown.substr(0, 16), image);
    EXPECT_EQ(plainBlock(grown, 16), padded("op\xE9rador"));
    EXPECT_EQ(seg.operatorPassword(), "op\xE9rador");
    EXPECT_EQ(seg.protectionPassword().text, "segredo");

    ASSERT_TRUE(seg.setOperatorPassword("outro"));  // replaced, not appended
    EXPECT_EQ(readFile("SEG.CFG").size(), 32u);
    EXPECT_EQ(seg.operatorPassword(), "outro");

    // Creating again replaces the whole file: the operator password is gone.
    ASSERT_TRUE(seg.createProtectionPassword("nova"));
    EXPECT_EQ(readFile("SEG.CFG").size(), 16u);
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_TRUE(notices.empty());
}

// Password files are their owner's alone, also when an older file was readable by others; a
// read-only file is neither replaced nor counted as a password.
TEST_F(PasswordFileTest, PasswordFilesAreTheOwnersAloneAndReadOnlyOnesStay) {
    // Returns the permission bits, or 0777 when stat fails, so a missing file fails every check
    // below.
    auto mode = [](const char* name) {
        struct stat st {};
        return ::stat(name, &st) == 0 ? (st.st_mode & 0777) : 0777;
    };
    ConfiguracaoCfg tool;
    ASSERT_TRUE(seg.createProtectionPassword("segredo"));
    ASSERT_TRUE(tool.setProtectionPassword("segredo"));
    // Right after creation, no group or other permission bits are set.
    EXPECT_EQ(mode("SEG.CFG") & 077, 0u);
    EXPECT_EQ(mode("Configuracao.cfg") & 077, 0u);

    // Opening the files to others checks that a rewrite tightens them back to 0600.
    ASSERT_EQ(::chmod("SEG.CFG", 0644), 0);
    ASSERT_EQ(::chmod("Configuracao.cfg", 0644), 0);
    ASSERT_TRUE(seg.setOperatorPassword("operador"));
    ASSERT_TRUE(tool.setProtectionPassword("outra"));
    EXPECT_EQ(mode("SEG.CFG"), 0600u);
    EXPECT_EQ(mode("Configuracao.cfg"), 0600u);

    const std::string seg0 = readFile("SEG.CFG"), tool0 = readFile("Configuracao.cfg");
    // As these expectations show, a file its owner cannot write counts as missing for reading too.
    // Every setter then fails and leaves the content and the 0400 mode as they were.
    ASSERT_EQ(::chmod("SEG.CFG", 0400), 0);
    ASSERT_EQ(::chmod("Configuracao.cfg", 0400), 0);
    EXPECT_FALSE(seg.canOpen());
    EXPECT_EQ(seg.protectionPassword().state, State::None);
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_FALSE(seg.setOperatorPassword("x"));
    EXPECT_FALSE(seg.createProtectionPassword("x"));
    EXPECT_FALSE(tool.setProtectionPassword("x"));
    EXPECT_EQ(readFile("SEG.CFG"), seg0);
    EXPECT_EQ(readFile("Configuracao.cfg"), tool0);
    EXPECT_EQ(mode("SEG.CFG"), 0400u);
}

// A longer text keeps only its first 15 bytes, e.g. a 20-byte text becomes "0123456789abcde". This
// leaves at least one zero byte in the 16-byte block, and the unreadable-block test shows that
// zero byte is required.
TEST_F(PasswordFileTest, FifteenCharactersAtMost) {
    const std::string fifteen = "abcdefghijklmno";
    ASSERT_TRUE(seg.createProtectionPassword(fifteen));
    EXPECT_EQ(seg.protectionPassword().text, fifteen);
    ASSERT_TRUE(seg.setOperatorPassword(fifteen));
    EXPECT_EQ(seg.operatorPassword(), fifteen);

    ASSERT_TRUE(seg.setOperatorPassword("0123456789abcdefghij"));
    EXPECT_EQ(seg.operatorPassword(), "0123456789abcde");
    ASSERT_TRUE(seg.createProtectionPassword("0123456789abcdefghij"));
    EXPECT_EQ(seg.protectionPassword().text, "0123456789abcde");
}

// An empty protection password counts as present and accepts empty input, but isSet is false,
// unlike an unreadable block.
TEST_F(PasswordFileTest, EmptyPasswords) {
    ASSERT_TRUE(seg.createProtectionPassword(""));
    StoredPassword p = seg.protectionPassword();
    EXPECT_EQ(p.state, State::Present);
    EXPECT_TRUE(p.matches(""));  // created empty: an empty typed text is accepted
    EXPECT_FALSE(p.isSet());

    ASSERT_TRUE(seg.setOperatorPassword(""));
    // Even an empty operator password gets its own full block.
    EXPECT_EQ(readFile("SEG.CFG").size(), 32u);
    EXPECT_EQ(seg.operatorPassword(), "");
}

// A first block shorter than 16 bytes, or one with no zero byte after deciphering, is Unreadable.
// It matches nothing, not even the empty text, yet isSet is true, so a damaged file still counts
// as protected. Only the short images raise the "dif 16, reading" notice.
TEST_F(PasswordFileTest, ShortOrUndecipherableFirstBlockMatchesNothing) {
    std::uint8_t noZero[16];
    std::memset(noZero, 'x', sizeof noZero);  // deciphers to a block without a zero byte
    // The default key is the module link key, so plainBlock of this block would give sixteen 'x'
    // bytes.
    crypto::TRijndael().encryptBlock(noZero);
    struct Case {
        const char* what;
        std::string image;
        bool notice;
    } cases[] = {
        {"one byte", std::string("\x01", 1), true},
        {"fifteen bytes", std::string(15, 'a'), true},
        {"no zero byte after deciphering", std::string(reinterpret_cast<char*>(noZero), 16), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The notices are cleared because every case shares one fixture.
        notices.clear();
        writeFile("SEG.CFG", c.image);
        EXPECT_TRUE(seg.canOpen());
        StoredPassword p = seg.protectionPassword();
        EXPECT_EQ(p.state, State::Unreadable);
        EXPECT_FALSE(p.matches(""));
        EXPECT_FALSE(p.matches(c.image));
        EXPECT_TRUE(p.isSet());
        EXPECT_EQ(notices, c.notice ? std::vector<std::string>{"dif 16, reading"}
                                    : std::vector<std::string>{});
        EXPECT_EQ(seg.operatorPassword(), "");
    }
}

// An empty file can be opened, but it holds neither password and raises no notice.
TEST_F(PasswordFileTest, EmptyFileHasNeitherPassword) {
    writeFile("SEG.CFG", "");
    EXPECT_TRUE(seg.canOpen());
    EXPECT_EQ(seg.protectionPassword().state, State::None);
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_TRUE(notices.empty());
    // The setter fills the missing first block with the empty password it stood for, so saving
    // the settings does not turn the protection into one that nothing can unlock.
    ASSERT_TRUE(seg.setOperatorPassword("op"));
    std::string image = readFile("SEG.CFG");
    ASSERT_EQ(image.size(), 32u);
    EXPECT_EQ(plainBlock(image, 0), padded(""));
    EXPECT_TRUE(seg.protectionPassword().matches(""));
    EXPECT_EQ(seg.operatorPassword(), "op");
}

// A 16-byte file with 5 extra bytes is 21 bytes. The partial tail is not an operator block, and
// the setter writes a whole block at offset 16, giving 32 bytes.
TEST_F(PasswordFileTest, SecondBlockShorterThanSixteenBytes) {
    ASSERT_TRUE(seg.createProtectionPassword("segredo"));
    writeFile("SEG.CFG", readFile("SEG.CFG") + "12345");
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_EQ(seg.protectionPassword().text, "segredo");
    ASSERT_TRUE(seg.setOperatorPassword("op"));
    EXPECT_EQ(readFile("SEG.CFG").size(), 32u);
    EXPECT_EQ(seg.operatorPassword(), "op");
}

// The 32 + 4 = 36 bytes stay in place: only bytes 16 to 31 are rewritten.
TEST_F(PasswordFileTest, BytesAfterTheSecondBlockStay) {
    ASSERT_TRUE(seg.createProtectionPassword("a"));
    ASSERT_TRUE(seg.setOperatorPassword("b"));
    writeFile("SEG.CFG", readFile("SEG.CFG") + "tail");
    ASSERT_TRUE(seg.setOperatorPassword("c"));
    std::string image = readFile("SEG.CFG");
    EXPECT_EQ(image.size(), 36u);
    EXPECT_EQ(image.substr(32), "tail");
    EXPECT_EQ(seg.operatorPassword(), "c");
}

// A folder at the file's path counts as a missing file, and neither setter removes or replaces it.
TEST_F(PasswordFileTest, AFolderInThePlaceOfTheFileCountsAsMissing) {
    fs::create_directory("SEG.CFG");
    EXPECT_FALSE(seg.canOpen());
    EXPECT_EQ(seg.protectionPassword().state, State::None);
    EXPECT_EQ(seg.operatorPassword(), "");
    EXPECT_FALSE(seg.setOperatorPassword("op"));
    EXPECT_FALSE(seg.createProtectionPassword("segredo"));  // "Erro, impossível criar ..."
    EXPECT_TRUE(fs::is_directory("SEG.CFG"));
}

// The sync threads read the protection password while the settings dialog saves the
// operator password: a reader never sees a half-written file.
TEST_F(PasswordFileTest, ReadersDuringRewritesSeeAWholeFile) {
    ASSERT_TRUE(seg.createProtectionPassword("segredo"));
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // Each reader has its own SegCfg with no notice callback, so the threads share only
            // the file on disk.
            SegCfg own("SEG.CFG");
            while (!stop)
                if (!own.protectionPassword().matches("segredo")) ++wrong;
        });
    // wrong counts every read in which the protection block did not decipher to "segredo" during
    // one of the 200 rewrites.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(seg.setOperatorPassword("op" + std::to_string(i)));
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(seg.operatorPassword(), "op199");
}

// A missing tool file reads as the empty password. Setting one creates a 16-byte file whose block
// equals SEG.CFG's first block for the same text.
TEST_F(PasswordFileTest, ToolPasswordFile) {
    ConfiguracaoCfg cfg;
    EXPECT_EQ(cfg.protectionPassword(), "");  // missing

    ASSERT_TRUE(cfg.setProtectionPassword("segredo"));  // created
    std::string image = readFile("Configuracao.cfg");
    ASSERT_EQ(image.size(), 16u);
    EXPECT_EQ(plainBlock(image, 0), padded("segredo"));
    EXPECT_EQ(cfg.protectionPassword(), "segredo");

    // The same block as the first one of the receiver's file.
    ASSERT_TRUE(seg.createProtectionPassword("segredo"));
    EXPECT_EQ(readFile("SEG.CFG"), image);

    ASSERT_TRUE(cfg.setProtectionPassword("0123456789abcdefghij"));
    EXPECT_EQ(cfg.protectionPassword(), "0123456789abcde");
    ASSERT_TRUE(cfg.setProtectionPassword(""));  // an enciphered empty password
    EXPECT_EQ(readFile("Configuracao.cfg").size(), 16u);
    // The empty password is stored as an enciphered block, not as 16 zero bytes.
    EXPECT_NE(readFile("Configuracao.cfg"), std::string(16, '\0'));
    EXPECT_EQ(cfg.protectionPassword(), "");

    // Bytes after the block stay.
    writeFile("Configuracao.cfg", readFile("Configuracao.cfg") + "xyz");
    ASSERT_TRUE(cfg.setProtectionPassword("abc"));
    EXPECT_EQ(readFile("Configuracao.cfg").substr(16), "xyz");
    EXPECT_EQ(cfg.protectionPassword(), "abc");
}

// A short or undecipherable tool file reads as the empty password.
TEST_F(PasswordFileTest, ToolPasswordFileShortUnreadableOrBlocked) {
    ConfiguracaoCfg cfg;
    writeFile("Configuracao.cfg", "short");
    EXPECT_EQ(cfg.protectionPassword(), "");
    std::uint8_t noZero[16];
    std::memset(noZero, 'x', sizeof noZero);
    crypto::TRijndael().encryptBlock(noZero);  // deciphers to a block without a zero byte
    writeFile("Configuracao.cfg", std::string(reinterpret_cast<char*>(noZero), 16));
    EXPECT_EQ(cfg.protectionPassword(), "");

    // The object is made before the folder appears at its path, so the path is checked on each
    // call. The setter fails and leaves the folder in place.
    ConfiguracaoCfg blocked((dir.path() / "sub").string());
    fs::create_directory(dir.path() / "sub");
    EXPECT_EQ(blocked.protectionPassword(), "");
    EXPECT_FALSE(blocked.setProtectionPassword("segredo"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));

    // The setter does not create a missing parent folder.
    ConfiguracaoCfg noFolder((dir.path() / "missing" / "Configuracao.cfg").string());
    EXPECT_FALSE(noFolder.setProtectionPassword("segredo"));
}
