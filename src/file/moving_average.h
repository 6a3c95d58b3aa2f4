// Copyright the libvarnelo authors.
//
// MovingAverage<T>: the integer mean of the last N values added (N fixed at
// construction, at least 1).
//
//   MovingAverage<int64_t> latency(30);
//   latency.Add(2'000'000);
//   int64_t mean = latency.GetAverage();   // throws while empty
//
// Thread-safety: none; the owner serialises every use.

#ifndef VARNELO_FILE_MOVING_AVERAGE_H_
#define VARNELO_FILE_MOVING_AVERAGE_H_

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace varnelo {

template <typename T>
class MovingAverage {
 public:
  // A capacity below 1 counts as 1.
  explicit MovingAverage(size_t capacity)
      : values_(std::max<size_t>(capacity, 1), T{0}) {}

  void Add(T value) {
    if (count_ == values_.size()) sum_ -= values_[next_];
    values_[next_] = value;
    sum_ += value;
    next_ = (next_ + 1) % values_.size();
    count_ = std::min(count_ + 1, values_.size());
  }

  // sum / count in integer division.
  T GetAverage() const {
    if (count_ == 0) {
      throw std::runtime_error(
          "No values in MovingAverage, can't use GetAverage()");
    }
    return sum_ / static_cast<T>(count_);
  }

  // Forgets the values; the next index stays where it is.
  void Reset() {
    sum_ = T{0};
    count_ = 0;
  }

  size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  size_t capacity() const { return values_.size(); }

 private:
  std::vector<T> values_;
  T sum_{0};
  size_t next_ = 0;
  size_t count_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_MOVING_AVERAGE_H_
