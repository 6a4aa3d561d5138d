/*
 * Test file helpers: a temporary folder removed with its contents, a scoped change of working
 * directory, whole-file read and write, and insertion of lines or sections into CR LF settings
 * files.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvex::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer holds the created path
    // afterwards; a failure throws.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back write rights that a test may have taken away, so the folder can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Rights are added on each directory as it is reached, before the iterator descends into
        // it; every error is swallowed through ec.
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    // Throws when the folder cannot be entered; the destructor ignores a failure to go back.
    std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
}

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that cannot be opened gives an empty text.
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool addSettingLine(const std::filesystem::path& ini, const std::string& section,
                    const std::string& line) {
    std::string text = readFile(ini);
    const std::string header = "[" + section + "]\r\n";
    auto at = text.find(header);
    if (at == std::string::npos) return false;
    // Only the first occurrence of the header counts, and it must end in CR LF to match; the line
    // lands directly beneath it.
    text.insert(at + header.size(), line + "\r\n");
    writeFile(ini, text);
    return true;
}

bool addSettingSection(const std::filesystem::path& ini, const std::string& section,
                       const std::vector<std::string>& lines) {
    std::string text = readFile(ini);
    auto at = text.find("#End of File");
    if (at == std::string::npos) return false;
    std::string block = "[" + section + "]\r\n";
    for (const auto& l : lines) block += l + "\r\n";
    // The section is followed by a blank line, so "#End of File" stays on a line of its own.
    text.insert(at, block + "\r\n");
    writeFile(ini, text);
    return true;
}

}  // namespace korvex::test
