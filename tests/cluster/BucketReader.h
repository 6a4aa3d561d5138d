#pragma once

#include <map>
#include <optional>
#include <string>

namespace korvex::test {

// A NATS client of the tests' own that reads a key-value bucket as the receivers left it.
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

  private:
    void* nc_ = nullptr;
    void* js_ = nullptr;
    void* kv_ = nullptr;
};

}  // namespace korvex::test
