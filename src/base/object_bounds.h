// Copyright the libvarnelo authors.
//
// Object arithmetic over file offsets that holds up to INT64_MAX. A file
// is cut into objects of a fixed size; the end of the last objects of the
// offset range ((object + 1) * object_size) does not fit a signed 64-bit
// offset, so nothing here forms it.
//
//   const int64_t first = begin / object_size;
//   const int64_t last = (end - 1) / object_size;
//   for (int64_t object = first; object <= last; ++object)
//     Record(object, BytesInObject(begin, end, object, object_size));
//
// Thread-safety: plain functions.

#ifndef VARNELO_BASE_OBJECT_BOUNDS_H_
#define VARNELO_BASE_OBJECT_BOUNDS_H_

#include <algorithm>
#include <cstdint>
#include <limits>

namespace varnelo {

// The bytes of [begin, end) inside object `object` of `object_size`
// bytes: 0 <= begin <= end, object_size > 0 and the object's first byte
// an offset (object <= INT64_MAX / object_size).
inline int64_t BytesInObject(int64_t begin, int64_t end, int64_t object,
                             int64_t object_size) {
  const int64_t object_begin = object * object_size;
  // Both relative to the object's first byte, which lies at or before
  // any offset of the object: no sum passes INT64_MAX.
  const int64_t from = std::max(begin, object_begin) - object_begin;
  const int64_t to = std::min(end - object_begin, object_size);
  return std::max<int64_t>(0, to - from);
}

// Whether all of object `object` (object_size > 0) lies at file offsets:
// its first byte at or above 0 and its end at or below INT64_MAX.
inline bool ObjectWithinOffsets(int64_t object, int64_t object_size) {
  return object >= 0 &&
         object < std::numeric_limits<int64_t>::max() / object_size;
}

// The end of the last whole `unit` (> 0) at or below INT64_MAX: the
// largest file a layout that grows by whole units can hold.
inline int64_t LargestWholeUnitsEnd(int64_t unit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  return kMax - kMax % unit;
}

}  // namespace varnelo

#endif  // VARNELO_BASE_OBJECT_BOUNDS_H_
