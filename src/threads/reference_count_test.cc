// Copyright the libvarnelo authors.

#include "threads/reference_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnelo {
namespace {

TEST(ReferenceCountTest, CountsAndTimedWait) {
  ReferenceCount count;
  EXPECT_FALSE(count.HasReferences());
  EXPECT_EQ(1, count.Increase());
  EXPECT_EQ(2, count.Increase());
  EXPECT_FALSE(count.Decrease());
  EXPECT_FALSE(count.WaitForNoReferencesForMilliseconds(20));
  EXPECT_TRUE(count.Decrease());
  EXPECT_TRUE(count.WaitForNoReferencesForMilliseconds(0));
  count.WaitForNoReferences();  // returns at once at 0
}

TEST(ReferenceCountDeathTest, DecreaseBelowZeroEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ReferenceCount count;
        count.Decrease();
      },
      "references_ >= 0");
}

TEST(ReferenceCountThreadedTest, WaiterWakesWhenTheLastWorkerLeaves) {
  ReferenceCount count;
  constexpr int kWorkers = 8;
  for (int i = 0; i < kWorkers; ++i) count.Increase();
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&count] { count.Decrease(); });
  }
  count.WaitForNoReferences();
  EXPECT_EQ(0, count.GetReferences());
  for (auto& worker : workers) worker.join();
}

}  // namespace
}  // namespace varnelo
