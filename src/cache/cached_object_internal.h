// Copyright the libvarnelo authors.
//
// Small helpers shared by the files of the cached object and its layouts.
// Stateless; safe from any thread.

#ifndef VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_
#define VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_

#include <algorithm>
#include <cstdint>

#include <google/protobuf/arena.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "base/range.h"
#include "data/STORAGESERVICE.pb.h"
#include "time/clock.h"

namespace varnelo {
namespace cached_object_internal {

// Attempts of one load against checksum mismatches; the retries ask the
// data service to verify its checksums.
inline constexpr int kReadAttempts = 3;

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

inline google::protobuf::ArenaOptions RequestArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return options;
}

inline const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
NoBlockMetadata() {
  static const google::protobuf::RepeatedPtrField<osd::BlockMetadata>* empty =
      new google::protobuf::RepeatedPtrField<osd::BlockMetadata>();
  return *empty;
}

}  // namespace cached_object_internal
}  // namespace varnelo

#endif  // VARNELO_CACHE_CACHED_OBJECT_INTERNAL_H_
