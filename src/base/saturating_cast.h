// Copyright the libvarnelo authors.
//
// Narrowing of wide intermediate results (products of latencies and
// sizes) that holds at the bounds of the narrow type instead of wrapping.

#ifndef VARNELO_BASE_SATURATING_CAST_H_
#define VARNELO_BASE_SATURATING_CAST_H_

#include <cstdint>
#include <limits>

namespace varnelo {

inline int64_t SaturateToInt64(__int128 value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (value > kMax) return kMax;
  if (value < kMin) return kMin;
  return static_cast<int64_t>(value);
}

}  // namespace varnelo

#endif  // VARNELO_BASE_SATURATING_CAST_H_
