// Copyright the libvarnelo authors.

#include "cache/common/block_mutex.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace {

TEST(BlockMutexTest, OverlappingRangeWaitsDisjointDoesNot) {
  BlockMutex mutex;
  mutex.Lock(3, 5);
  // Disjoint: at once, on this very thread.
  mutex.Lock(6, 7);
  EXPECT_TRUE(mutex.IsAnyBlockLocked(7, 100));
  mutex.Unlock(6, 7);
  EXPECT_FALSE(mutex.IsAnyBlockLocked(6, 100));
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 2));

  std::atomic<bool> locked{false};
  std::thread other([&] {
    BlockMutexLock blocks(&mutex, 5, 7);
    locked = true;
  });
  // Only shows a lock that did not wait; never fails on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(locked.load());
  // All or nothing: the waiter holds no part of its range meanwhile.
  EXPECT_FALSE(mutex.IsAnyBlockLocked(6, 7));
  mutex.Unlock(3, 5);
  other.join();
  EXPECT_TRUE(locked.load());
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, 100));
}

TEST(BlockMutexTest, LockHolderUnlocksWhereverItEnds) {
  BlockMutex mutex;
  auto held = std::make_unique<BlockMutexLock>(&mutex, 10, 12);
  EXPECT_EQ(held->first(), 10);
  EXPECT_EQ(held->last(), 12);
  EXPECT_TRUE(mutex.IsAnyBlockLocked(12, 12));
  // An asynchronous operation's completion ends it on another thread.
  std::thread completion([held = std::move(held)]() mutable { held.reset(); });
  completion.join();
  EXPECT_FALSE(mutex.IsAnyBlockLocked(10, 12));
}

TEST(BlockMutexDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(4, 4);
        mutex.Unlock(4, 4);
        mutex.Unlock(4, 4);
      },
      "locked_blocks_.erase\\(block\\) == 1");
  EXPECT_DEATH(
      {
        BlockMutex mutex;
        mutex.Lock(1, 2);
      },
      "locked_blocks_.empty\\(\\)");
}

// Threads lock random, often overlapping ranges: no block is ever held by
// two of them, and nobody waits for ever.
TEST(BlockMutexTest, StressOverlappingRangesExcludeEachOther) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 500;
  constexpr int kBlocks = 32;
  BlockMutex mutex;
  std::vector<std::atomic<int>> holders(kBlocks);
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(77 + t);
      std::uniform_int_distribution<int> block(0, kBlocks - 1);
      std::uniform_int_distribution<int> length(0, 5);
      for (int i = 0; i < kRounds; ++i) {
        const int first = block(random);
        const int last = std::min(kBlocks - 1, first + length(random));
        BlockMutexLock lock(&mutex, first, last);
        for (int b = first; b <= last; ++b) {
          if (holders[b].fetch_add(1) != 0) shared = true;
        }
        std::this_thread::yield();
        for (int b = first; b <= last; ++b) holders[b].fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(shared.load());
  EXPECT_FALSE(mutex.IsAnyBlockLocked(0, kBlocks));
}

}  // namespace
}  // namespace varnelo
