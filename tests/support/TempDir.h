#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvex::test {

// A fresh folder under the system's temporary folder, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Makes a folder the working directory for the lifetime of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::filesystem::path& dir);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::filesystem::path old_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& bytes);

// Puts a line ("Key=value") right under a "[section]" header of a settings file (CR LF lines),
// as an operator adds a key the template does not have. False when the section is missing.
bool addSettingLine(const std::filesystem::path& ini, const std::string& section,
                    const std::string& line);
// Puts a section the template lacks ("[section]" and its "Key=value" lines) before the closing
// "#End of File" of a settings file. False when that line is missing.
bool addSettingSection(const std::filesystem::path& ini, const std::string& section,
                       const std::vector<std::string>& lines);

}  // namespace korvex::test
