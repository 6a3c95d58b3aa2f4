// Copyright the libvarnelo authors.

#include "base/striped_counter.h"

#include <cstdint>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace varnelo {
namespace {

TEST(StripedCounterTest, AddSubtractAndClear) {
  StripedCounter counter;
  EXPECT_EQ(0, counter.Sum());
  counter.Add(5);
  counter.Subtract(2);
  EXPECT_EQ(3, counter.Sum());
  counter.Subtract(counter.Sum());
  EXPECT_EQ(0, counter.Sum());
  counter.Subtract(7);
  EXPECT_EQ(-7, counter.Sum());
}

TEST(StripedCounterTest, WrapsOnOverflow) {
  StripedCounter counter(1);
  counter.Add(INT64_MAX);
  counter.Add(1);
  EXPECT_EQ(INT64_MIN, counter.Sum());
  counter.Subtract(INT64_MIN);
  EXPECT_EQ(0, counter.Sum());
}

TEST(StripedCounterTest, SlotsArePowersOfTwoOfHardwareThreads) {
  struct Case {
    unsigned hardware_threads;
    size_t cells;
  } cases[] = {{0, 1}, {1, 1}, {2, 2},  {3, 4},
               {6, 8}, {8, 8}, {9, 16}, {64, 64}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.cells, StripedCounter(c.hardware_threads).num_cells())
        << c.hardware_threads;
  }
  EXPECT_GE(StripedCounter().num_cells(), 1u);
}

TEST(StripedCounterTest, ThreadIndexIsPerThreadAndRehashes) {
  const uint64_t mine = StripedCounter::ThreadIndex(false);
  EXPECT_NE(0u, mine);
  EXPECT_EQ(mine, StripedCounter::ThreadIndex(false));
  uint64_t other = 0;
  std::thread([&other] { other = StripedCounter::ThreadIndex(false); }).join();
  EXPECT_NE(mine, other);

  uint64_t x = mine;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x >> 5;
  EXPECT_EQ(x, StripedCounter::ThreadIndex(true));
  EXPECT_EQ(x, StripedCounter::ThreadIndex(false));
}

// Exact totals under contention, with many cells and with every thread
// forced onto one cell (and the base on collisions).
TEST(StripedCounterStressTest, ExactUnderSixteenThreads) {
  constexpr int kThreads = 16;
  constexpr int kAddsPerThread = 20000;
  for (unsigned hardware_threads : {1u, 4u, 16u}) {
    StripedCounter counter(hardware_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&counter, t] {
        for (int i = 0; i < kAddsPerThread; ++i) {
          counter.Add(1);
          if (t % 2 == 0) {
            counter.Add(3);
            counter.Subtract(3);
          }
          if (i % 1000 == 0) counter.Sum();  // readers race with updates
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(int64_t{kThreads} * kAddsPerThread, counter.Sum())
        << hardware_threads;
  }
}

}  // namespace
}  // namespace varnelo
