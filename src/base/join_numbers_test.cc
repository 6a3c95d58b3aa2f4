// Copyright the libvarnelo authors.

#include "base/join_numbers.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(JoinNumbersTest, KeepsOrderAndSeparatesOnlyBetween) {
  EXPECT_EQ("", JoinNumbers(std::vector<int>{}));
  EXPECT_EQ("7", JoinNumbers(std::vector<int>{7}));
  EXPECT_EQ("3,0,-1", JoinNumbers(std::vector<int>{3, 0, -1}));
  // A set lists in its own order.
  EXPECT_EQ("1,4,9", JoinNumbers(std::set<int>{9, 1, 4}));
  EXPECT_EQ("9223372036854775807 | 0",
            JoinNumbers(std::vector<int64_t>{INT64_MAX, 0}, " | "));
}

}  // namespace
}  // namespace varnelo
