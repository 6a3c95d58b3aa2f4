// Copyright the libvarnelo authors.

#include "file/moving_average.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(MovingAverageTest, MeanOfTheNewestValues) {
  struct Case {
    size_t capacity;
    std::vector<int32_t> values;
    int32_t average;
  };
  for (const Case& c : {
           Case{3, {7}, 7}, Case{3, {1, 2}, 1},  // integer division
           Case{3, {3, 6, 9}, 6}, Case{3, {3, 6, 9, 30}, 15},  // 3 dropped out
           Case{30, {0, 200, 0, 200, 0}, 80},
           Case{0, {5, 9}, 9},  // a capacity of 0 keeps one
       }) {
    MovingAverage<int32_t> average(c.capacity);
    for (int32_t v : c.values) average.Add(v);
    EXPECT_EQ(c.average, average.GetAverage()) << c.capacity;
    EXPECT_EQ(std::min(c.values.size(), std::max<size_t>(c.capacity, 1)),
              average.count());
  }
}

TEST(MovingAverageTest, EmptyAverageThrowsAndResetForgets) {
  MovingAverage<int64_t> average(2);
  try {
    average.GetAverage();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("No values in MovingAverage, can't use GetAverage()",
                 e.what());
  }
  average.Add(10);
  average.Add(20);
  average.Reset();
  EXPECT_TRUE(average.empty());
  EXPECT_THROW(average.GetAverage(), std::runtime_error);
  average.Add(4);
  EXPECT_EQ(4, average.GetAverage());
  average.Add(8);
  average.Add(12);
  EXPECT_EQ(10, average.GetAverage());
}

}  // namespace
}  // namespace varnelo
