// Copyright the libvarnelo authors.
//
// Small helpers shared by the files of the cached object and its layouts.
// Stateless; safe from any thread.

#ifndef VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_
#define VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_

#include <algorithm>
#include <cstdint>

#include "base/range.h"
#include "time/clock.h"

namespace varnelo {
namespace cached_object_internal {

inline int64_t NowNs() { return Clock::Get()->SteadyNanos(); }
inline int64_t NowMs() { return Clock::Get()->NowSteadyMillis(); }

inline int64_t RoundUp(int64_t value, int64_t unit) {
  return (value + unit - 1) / unit * unit;
}

// The part of `a` that lies in `b` (empty when they do not meet).
inline Range Intersect(Range a, Range b) {
  const int64_t begin = std::max(a.Begin(), b.Begin());
  const int64_t end = std::min(a.End(), b.End());
  return end > begin ? Range(begin, end - begin) : Range(begin, 0);
}

}  // namespace cached_object_internal
}  // namespace varnelo

#endif  // VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_
