// Copyright the libvarnelo authors.
//
// Range: a byte range of a signed 64-bit begin and a signed 64-bit size,
// printed as "Range{<begin>,<size>}".
//
// Thread-safety: a plain value.

#ifndef VARNELO_BASE_RANGE_H_
#define VARNELO_BASE_RANGE_H_

#include <cstdint>
#include <ostream>

namespace varnelo {

class Range {
 public:
  constexpr Range() = default;
  constexpr Range(int64_t begin, int64_t size) : begin_(begin), size_(size) {}

  constexpr int64_t Begin() const { return begin_; }
  // One past the last byte.
  constexpr int64_t End() const { return begin_ + size_; }
  // The last byte; Begin() - 1 for an empty range.
  constexpr int64_t last() const { return begin_ + size_ - 1; }
  constexpr int64_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

  // Whether begin and size are both multiples of `n` (n > 0).
  constexpr bool IsAligned(int64_t n) const {
    return begin_ % n == 0 && size_ % n == 0;
  }
  // Whether `other` lies inside this range.
  constexpr bool contains(const Range& other) const {
    return other.Begin() >= Begin() && other.End() <= End();
  }

  friend constexpr bool operator==(const Range& a, const Range& b) = default;

 private:
  int64_t begin_ = 0;
  int64_t size_ = 0;
};

inline std::ostream& operator<<(std::ostream& os, const Range& range) {
  return os << "Range{" << range.Begin() << "," << range.size() << "}";
}

}  // namespace varnelo

#endif  // VARNELO_BASE_RANGE_H_
