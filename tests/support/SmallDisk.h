#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace korvex::test {

// A small file system of its own (tmpfs with a size limit) mounted on a folder, for a disk that
// fills. Needs root; when it cannot be made, Ready() is false and Why() says why (the test
// skips with that). Unmounted on destruction.
class SmallDisk {
  public:
    SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool Ready() const { return mounted_; }
    const std::string& Why() const { return why_; }
    // Free bytes now.
    std::uint64_t Free() const;
    // Writes a filler file that leaves about `leave` bytes free; RemoveFiller gives them back.
    bool FillLeaving(std::uint64_t leave);
    void RemoveFiller();

  private:
    std::filesystem::path folder_;
    std::filesystem::path filler_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace korvex::test
