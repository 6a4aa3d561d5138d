/*
 * A byte buffer whose front is removed by moving a head offset instead of shifting the bytes.
 * size(), data(), view() and operator[] all count from the head. Bytes ahead of the head are only
 * erased once they are many.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace korvex::net {

// A growable byte buffer with cheap removal from the front.
class ByteBuffer {
  public:
    std::size_t size() const { return data_.size() - head_; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return data_.data() + head_; }
    std::uint8_t* data() { return data_.data() + head_; }
    std::span<const std::uint8_t> view() const { return {data(), size()}; }
    std::uint8_t operator[](std::size_t i) const { return data_[head_ + i]; }

    void append(const void* p, std::size_t n) {
        if (n == 0) return;
        const auto* b = static_cast<const std::uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
    }
    void append(std::span<const std::uint8_t> s) { append(s.data(), s.size()); }
    // Goes on after the last byte, like append().
    void push_back(std::uint8_t b) { data_.push_back(b); }

    // Removes n bytes (at most size()) from the front.
    void consume(std::size_t n) {
        if (n >= size()) {
            clear();
            return;
        }
        head_ += n;
        // The consumed front is erased only when the head is past 4096 and covers over half the
        // vector. For example, a head of 5000 in 8000 bytes compacts, while a head of 5000 in
        // 12000 bytes does not.
        if (head_ > 4096 && head_ * 2 > data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() {
        data_.clear();
        head_ = 0;
    }

  private:
    std::vector<std::uint8_t> data_;
    std::size_t head_ = 0;
};

}  // namespace korvex::net
