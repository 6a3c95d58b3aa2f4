// Copyright the libvarnelo authors.
//
// strong_type: an integer with a tag, so that a file id, an inode number
// and a monotonic time in milliseconds cannot be mixed up by accident.
// Values convert only explicitly in either direction; comparisons and
// addition and subtraction work between values of the same tag. A value
// prints as its tag's name and the number in braces: "file_id_t{42}".
//
// Thread-safety: plain values.

#ifndef VARNELO_BASE_STRONG_TYPE_H_
#define VARNELO_BASE_STRONG_TYPE_H_

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

namespace varnelo {

// Tag must provide `static constexpr const char kName[]`.
template <typename T, typename Tag>
class strong_type {
 public:
  using value_type = T;

  constexpr strong_type() : value_() {}
  constexpr explicit strong_type(T value) : value_(value) {}

  constexpr T value() const { return value_; }

  friend constexpr bool operator==(strong_type a, strong_type b) = default;
  friend constexpr auto operator<=>(strong_type a, strong_type b) = default;

  friend constexpr strong_type operator+(strong_type a, strong_type b) {
    return strong_type(a.value_ + b.value_);
  }
  friend constexpr strong_type operator-(strong_type a, strong_type b) {
    return strong_type(a.value_ - b.value_);
  }
  constexpr strong_type& operator+=(strong_type other) {
    value_ += other.value_;
    return *this;
  }
  constexpr strong_type& operator-=(strong_type other) {
    value_ -= other.value_;
    return *this;
  }

  friend std::ostream& operator<<(std::ostream& os, strong_type v) {
    return os << Tag::kName << "{" << v.value_ << "}";
  }

 private:
  T value_;
};

struct FileIdTag {
  static constexpr const char kName[] = "file_id_t";
};
struct SteadyNsTag {
  static constexpr const char kName[] = "steady_ns_t";
};
struct SteadyMsTag {
  static constexpr const char kName[] = "steady_ms_t";
};
struct GlobalInoTag {
  static constexpr const char kName[] = "global_ino_t";
};

// A file id as the metadata service hands it out (the reported inode).
using file_id_t = strong_type<uint64_t, FileIdTag>;
// Monotonic time in nanoseconds and in milliseconds.
using steady_ns_t = strong_type<int64_t, SteadyNsTag>;
using steady_ms_t = strong_type<int64_t, SteadyMsTag>;
// An inode number that is unique across the volumes of one client.
using global_ino_t = strong_type<uint64_t, GlobalInoTag>;

}  // namespace varnelo

template <typename T, typename Tag>
struct std::hash<varnelo::strong_type<T, Tag>> {
  size_t operator()(varnelo::strong_type<T, Tag> v) const {
    return std::hash<T>()(v.value());
  }
};

#endif  // VARNELO_BASE_STRONG_TYPE_H_
