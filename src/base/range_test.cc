// Copyright the libvarnelo authors.

#include "base/range.h"

#include <sstream>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(RangeTest, Bounds) {
  const Range r(100, 10);
  EXPECT_EQ(100, r.Begin());
  EXPECT_EQ(110, r.End());
  EXPECT_EQ(109, r.last());
  EXPECT_EQ(10, r.size());
  EXPECT_FALSE(r.empty());
  EXPECT_TRUE(Range(5, 0).empty());
}

TEST(RangeTest, Alignment) {
  EXPECT_TRUE(Range(4096, 8192).IsAligned(4096));
  EXPECT_FALSE(Range(4096, 100).IsAligned(4096));
  EXPECT_FALSE(Range(1, 4096).IsAligned(4096));
  EXPECT_TRUE(Range(0, 0).IsAligned(4096));
}

TEST(RangeTest, Contains) {
  const Range outer(0, 4096);
  EXPECT_TRUE(outer.contains(Range(0, 4096)));
  EXPECT_TRUE(outer.contains(Range(100, 10)));
  EXPECT_TRUE(outer.contains(Range(4096, 0)));
  EXPECT_FALSE(outer.contains(Range(4090, 7)));
  EXPECT_FALSE(outer.contains(Range(-1, 2)));
}

TEST(RangeTest, Prints) {
  std::ostringstream os;
  os << Range(-3, 12);
  EXPECT_EQ("Range{-3,12}", os.str());
}

}  // namespace
}  // namespace varnelo
