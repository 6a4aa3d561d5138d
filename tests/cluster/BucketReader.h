#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace korvex::test {

// A NATS client of the tests' own that reads a key-value bucket as the receivers left it (and
// plants a key as a receiver that died would have left it).
class BucketReader {
  public:
    BucketReader(const std::string& url, const std::string& bucket);
    ~BucketReader();
    BucketReader(const BucketReader&) = delete;
    BucketReader& operator=(const BucketReader&) = delete;

    // Whether the connection and the bucket were found.
    bool ok() const { return kv_ != nullptr; }
    // A key's value; none when absent, deleted or unreadable.
    std::optional<std::string> get(const std::string& key);
    // Every key with a value now, and its value.
    std::map<std::string, std::string> all();
    // A key's value and its revision, read together; none when absent or unreadable.
    std::optional<std::pair<std::string, std::uint64_t>> entry(const std::string& key);
    // Creates a key that is not there yet; false when it is, or on failure.
    bool create(const std::string& key, const std::string& value);

  private:
    void* nc_ = nullptr;
    void* js_ = nullptr;
    void* kv_ = nullptr;
};

}  // namespace korvex::test
