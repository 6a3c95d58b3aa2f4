// Copyright the libvarnelo authors.

#include "base/object_bounds.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace varnelo {
namespace object_bounds_test {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The same sums in 128 bits, where no object end overflows.
int64_t WideBytesInObject(int64_t begin, int64_t end, int64_t object,
                          int64_t object_size) {
  const __int128 object_begin = static_cast<__int128>(object) * object_size;
  const __int128 object_end = object_begin + object_size;
  const __int128 bytes = std::min<__int128>(end, object_end) -
                         std::max<__int128>(begin, object_begin);
  return static_cast<int64_t>(std::max<__int128>(0, bytes));
}

// Every object of ranges that reach the largest offset, for object sizes
// that divide 2^63 and ones that do not: the bytes add up to the range.
TEST(ObjectBoundsTest, BytesOfEveryObjectUpToTheLargestOffset) {
  struct Case {
    int64_t object_size;
    int64_t begin;
    int64_t end;
  };
  for (const Case& c : {
           Case{4096, kMax - 4096, kMax},
           Case{131072, kMax - 3 * 131072, kMax},
           Case{131072, LargestWholeUnitsEnd(131072) - 1, kMax},
           Case{3 * 65536, kMax - 10 * 65536, kMax},
           Case{3 * 65536, kMax - 1, kMax},
           Case{int64_t{256} << 20, kMax - (int64_t{600} << 20), kMax - 7},
           Case{1, kMax - 3, kMax},
           Case{kMax, 0, kMax},
           Case{kMax, kMax - 1, kMax},
           Case{4096, 0, 10000},
           Case{4096, 4096, 4096},
       }) {
    SCOPED_TRACE(std::to_string(c.object_size) + " [" +
                 std::to_string(c.begin) + ", " + std::to_string(c.end) + ")");
    int64_t total = 0;
    const int64_t first = c.begin / c.object_size;
    const int64_t last = c.end > c.begin ? (c.end - 1) / c.object_size : first;
    for (int64_t object = first; object <= last; ++object) {
      const int64_t bytes =
          BytesInObject(c.begin, c.end, object, c.object_size);
      EXPECT_EQ(WideBytesInObject(c.begin, c.end, object, c.object_size), bytes)
          << object;
      total += bytes;
    }
    EXPECT_EQ(c.end - c.begin, total);
  }
}

TEST(ObjectBoundsTest, ObjectsWithinOffsetsAndTheLargestWholeUnits) {
  struct Case {
    int64_t object_size;
    int64_t object;
    bool within;
  };
  for (const Case& c : {
           Case{4096, 0, true},
           Case{4096, -1, false},
           Case{4096, kMax / 4096 - 1, true},
           Case{4096, kMax / 4096, false},
           Case{3 * 65536, kMax / (3 * 65536) - 1, true},
           Case{3 * 65536, kMax / (3 * 65536), false},
           Case{1, kMax - 1, true},
           Case{1, kMax, false},
           Case{kMax, 0, true},
           Case{kMax, 1, false},
       }) {
    SCOPED_TRACE(std::to_string(c.object_size) + " object " +
                 std::to_string(c.object));
    EXPECT_EQ(c.within, ObjectWithinOffsets(c.object, c.object_size));
    if (c.object >= 0) {
      const __int128 end =
          (static_cast<__int128>(c.object) + 1) * c.object_size;
      EXPECT_EQ(c.within, end <= kMax);
    }
  }
  EXPECT_EQ(kMax - 4095, LargestWholeUnitsEnd(4096));
  EXPECT_EQ(kMax - kMax % (3 * 65536), LargestWholeUnitsEnd(3 * 65536));
  EXPECT_EQ(0, LargestWholeUnitsEnd(3 * 65536) % (3 * 65536));
  EXPECT_EQ(kMax, LargestWholeUnitsEnd(1));
  EXPECT_EQ(kMax, LargestWholeUnitsEnd(kMax));
}

}  // namespace
}  // namespace object_bounds_test
}  // namespace varnelo
