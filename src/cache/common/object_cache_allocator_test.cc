// Copyright the libvarnelo authors.

#include "cache/common/object_cache_allocator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/system_info.h"
#include "cache/common/cache_metrics.h"

namespace varnelo {
// Its own namespace: the tests of a folder compile in batches.
namespace object_cache_allocator_test {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// Polls `condition` until it holds; false after a deadline far beyond any
// machine's speed.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ObjectCacheAllocatorTest, TotalFromUsableMemory) {
  struct Case {
    int64_t usable_memory;
    int64_t total;
  };
  const Case cases[] = {
      {512 * kMiB, 128 * kMiB},
      {640 * kMiB - 1, 128 * kMiB},
      {640 * kMiB, 128 * kMiB},
      {4096 * kMiB, 858993459},
      {-1, 128 * kMiB},  // the machine's memory could not be told
      {std::numeric_limits<int64_t>::max(),
       std::numeric_limits<int64_t>::max() / 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usable_memory);
    EXPECT_EQ(ObjectCacheAllocator::TotalCacheSizeForMemory(c.usable_memory),
              c.total);
  }
  EXPECT_EQ(ObjectCacheAllocator::GetDefaultTotalCacheSize(),
            ObjectCacheAllocator::TotalCacheSizeForMemory(GetPhysicalMemory()));
  std::shared_ptr<ObjectCacheAllocator> instance = ObjectCacheAllocator::Get();
  EXPECT_EQ(instance, ObjectCacheAllocator::Get());
  EXPECT_EQ(instance->GetTotalCacheSize(),
            ObjectCacheAllocator::GetDefaultTotalCacheSize());
}

TEST(ObjectCacheAllocatorTest, TryAllocateTakesOnlyWhatFits) {
  ObjectCacheAllocator budget(100);
  EXPECT_DOUBLE_EQ(budget.GetUtilization(), 0.0);
  budget.Allocate(60);
  EXPECT_FALSE(budget.TryAllocate(41));
  EXPECT_TRUE(budget.TryAllocate(40));
  EXPECT_DOUBLE_EQ(budget.GetUtilization(), 1.0);
  EXPECT_FALSE(budget.TryAllocate(1));
  EXPECT_FALSE(budget.TryAllocate(std::numeric_limits<int64_t>::max()));
  EXPECT_TRUE(budget.TryAllocate(0));
  budget.Deallocate(100);
  EXPECT_EQ(budget.GetCurrentCacheSize(), 0);
  EXPECT_EQ(budget.GetPeakCacheSize(), 100);
  EXPECT_FALSE(budget.TryAllocate(101));
}

TEST(ObjectCacheAllocatorTest, ShareOfEachCache) {
  ObjectCacheAllocator budget(1000);
  EXPECT_EQ(budget.GetCurrentMaxCacheSizeBytes(), 1000);
  for (int i = 0; i < 3; ++i) budget.RegisterCache();
  EXPECT_EQ(budget.GetNumberOfActiveCaches(), 3);
  EXPECT_EQ(budget.GetCurrentMaxCacheSizeBytes(), 333);
  for (int i = 0; i < 3; ++i) budget.UnregisterCache();
  EXPECT_EQ(budget.GetCurrentMaxCacheSizeBytes(), 1000);
  budget.SetTotalCacheSize(10);
  EXPECT_EQ(budget.GetCurrentMaxCacheSizeBytes(), 10);
}

TEST(ObjectCacheAllocatorTest, ReservationsGiveTheirBytesBack) {
  ObjectCacheAllocator budget(100);
  {
    ObjectCacheReservation a = budget.Reserve(30);
    EXPECT_EQ(a.size(), 30);
    ObjectCacheReservation b = budget.TryReserve(80);
    EXPECT_TRUE(b.empty());
    b = budget.TryReserve(70);
    EXPECT_EQ(budget.GetCurrentCacheSize(), 100);
    ObjectCacheReservation moved(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
    b = std::move(moved);    // b's 70 bytes go back here
    EXPECT_EQ(budget.GetCurrentCacheSize(), 30);
    b.Release();
    EXPECT_EQ(budget.GetCurrentCacheSize(), 0);
    b = budget.Reserve(5);
  }
  EXPECT_EQ(budget.GetCurrentCacheSize(), 0);
  EXPECT_EQ(budget.GetPeakCacheSize(), 100);
}

TEST(ObjectCacheAllocatorDeathTest, ReleasingMoreThanReserved) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ObjectCacheAllocator budget(100);
        budget.Allocate(10);
        budget.Deallocate(11);
      },
      "current_cache_size_ >= size");
}

TEST(ObjectCacheAllocatorTest, ThreadedAllocateWaitsUntilBytesComeBack) {
  ObjectCacheAllocator budget(100);
  budget.Allocate(60);
  const int64_t blocked_before =
      GetCacheMetrics().blocked_waiting_for_memory.Get();
  std::atomic<bool> allocated{false};
  std::thread allocator([&] {
    budget.Allocate(41);
    allocated = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget.GetNumberOfWaiters() == 1; }));
  EXPECT_FALSE(allocated.load());
  EXPECT_EQ(GetCacheMetrics().blocked_waiting_for_memory.Get(),
            blocked_before + 1);
  budget.Deallocate(1);
  allocator.join();
  EXPECT_TRUE(allocated.load());
  EXPECT_EQ(budget.GetCurrentCacheSize(), 100);
  budget.Deallocate(100);
}

// A large waiter must not keep small ones asleep when the bytes given back
// are enough for all the small ones: a wake-up of one waiter at a time
// stops at the first one that does not fit.
TEST(ObjectCacheAllocatorTest, ThreadedSmallWaitersBesideALargeOneGoOn) {
  constexpr int kSmall = 4;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ObjectCacheAllocator budget(100);
    ObjectCacheReservation held = budget.Reserve(90);
    ObjectCacheReservation freed_later = budget.Reserve(10);
    std::atomic<bool> large_done{false};
    std::atomic<int> small_done{0};
    std::vector<std::thread> threads;
    // The large one waits among the small ones, at a different place in
    // each round.
    for (int i = 0; i <= kSmall; ++i) {
      if (i == round % (kSmall + 1)) {
        threads.emplace_back([&] {
          ObjectCacheReservation r = budget.Reserve(50);
          large_done = true;
        });
      } else {
        threads.emplace_back([&] {
          ObjectCacheReservation r = budget.Reserve(2);
          ++small_done;
          // Kept until the large one went on: they must all fit at once.
          while (!large_done.load()) std::this_thread::yield();
        });
      }
      ASSERT_TRUE(
          Eventually([&] { return budget.GetNumberOfWaiters() == i + 1; }));
    }
    freed_later.Release();
    EXPECT_TRUE(Eventually([&] { return small_done.load() == kSmall; }));
    EXPECT_FALSE(large_done.load());
    held.Release();
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(large_done.load());
    EXPECT_EQ(budget.GetCurrentCacheSize(), 0);
  }
}

TEST(ObjectCacheAllocatorTest, ThreadedRaisedTotalWakesWaiters) {
  ObjectCacheAllocator budget(100);
  ObjectCacheReservation held = budget.Reserve(100);
  // A lowered total holds back new reservations, but never one of nothing.
  budget.SetTotalCacheSize(50);
  budget.Allocate(0);
  EXPECT_FALSE(budget.TryAllocate(1));
  budget.SetTotalCacheSize(100);
  std::thread waiter([&] { ObjectCacheReservation r = budget.Reserve(50); });
  ASSERT_TRUE(Eventually([&] { return budget.GetNumberOfWaiters() == 1; }));
  budget.SetTotalCacheSize(150);
  waiter.join();
  EXPECT_EQ(budget.GetPeakCacheSize(), 150);
}

// A request beyond the whole total would never fit: it goes on once
// nothing else is reserved.
TEST(ObjectCacheAllocatorTest, ThreadedRequestBeyondTheTotalGoesOnAlone) {
  ObjectCacheAllocator budget(100);
  budget.Allocate(200);
  EXPECT_EQ(budget.GetCurrentCacheSize(), 200);
  budget.Deallocate(200);

  ObjectCacheReservation held = budget.Reserve(10);
  std::atomic<bool> done{false};
  std::thread big([&] {
    ObjectCacheReservation r = budget.Reserve(500);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return budget.GetNumberOfWaiters() == 1; }));
  EXPECT_FALSE(done.load());
  held.Release();
  big.join();
  EXPECT_TRUE(done.load());
}

// Threads that together ask for many times the budget, each holding at
// most one waiting reservation and sometimes a second taken without
// waiting: everyone finishes and the budget is never exceeded.
TEST(ObjectCacheAllocatorTest, StressWorkloadOverFourTimesTheBudget) {
  constexpr int64_t kBudget =
      40 * 4096;  // the threads ask for up to 192 blocks at once
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  ObjectCacheAllocator budget(kBudget);
  std::atomic<bool> exceeded{false};
  std::atomic<int64_t> requested{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(1234 + t);
      std::uniform_int_distribution<int64_t> blocks(1, 16);
      for (int i = 0; i < kRounds; ++i) {
        const int64_t size = blocks(random) * 4096;
        requested += size;
        ObjectCacheReservation memory = budget.Reserve(size);
        ObjectCacheReservation extra = budget.TryReserve(size / 2);
        if (budget.GetCurrentCacheSize() > kBudget) exceeded = true;
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(requested.load(), 4 * kBudget);
  EXPECT_FALSE(exceeded.load());
  EXPECT_LE(budget.GetPeakCacheSize(), kBudget);
  EXPECT_EQ(budget.GetCurrentCacheSize(), 0);
  EXPECT_EQ(budget.GetNumberOfWaiters(), 0);
}

}  // namespace
}  // namespace object_cache_allocator_test
}  // namespace varnelo
