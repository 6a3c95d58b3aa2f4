// Copyright the libvarnelo authors.

#include "volume/recent_opens_cache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(RecentOpensCacheTest, LeastRecentlyUsedGoesFirst) {
  RecentOpensCache cache(2);
  RecentOpen previous;
  EXPECT_FALSE(cache.Update(1, {10, 100, 1}, &previous));
  EXPECT_FALSE(cache.Update(2, {20, 200, 1}, &previous));
  EXPECT_TRUE(cache.Update(1, {30, 300, 2}, &previous));
  EXPECT_EQ((RecentOpen{10, 100, 1}), previous);
  EXPECT_FALSE(cache.Update(3, {40, 400, 1}, &previous));
  EXPECT_TRUE(cache.Contains(1));
  EXPECT_FALSE(cache.Contains(2));
  EXPECT_TRUE(cache.Contains(3));
  EXPECT_EQ(2, cache.size());
}

TEST(RecentOpensCacheTest, CapacityZeroKeepsNothing) {
  RecentOpensCache cache(0);
  RecentOpen previous;
  EXPECT_FALSE(cache.Update(1, {10, 100, 1}, &previous));
  EXPECT_FALSE(cache.Update(1, {10, 100, 1}, &previous));
  EXPECT_EQ(0, cache.size());
}

TEST(RecentOpensCacheTest, ConcurrentUpdatesStayWithinCapacity) {
  RecentOpensCache cache(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      RecentOpen previous;
      for (int i = 0; i < 2000; ++i)
        cache.Update((i * 7 + t) % 64, {i, i, t}, &previous);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(16, cache.size());
}

}  // namespace
}  // namespace varnelo
