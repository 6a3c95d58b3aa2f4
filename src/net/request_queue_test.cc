// Copyright the libvarnelo authors.

#include "net/request_queue.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo::rpc {
namespace {

TEST(RequestQueueTest, EmptyPopReturnsAtOnceAndShardsKeepTheirOrder) {
  RequestQueue<int> queue(3);
  int value = -1;
  EXPECT_FALSE(queue.TryPop(&value));
  EXPECT_EQ(0, queue.size());
  bool was_empty = false;
  queue.Push(1, &was_empty);
  EXPECT_TRUE(was_empty);
  queue.Push(2, &was_empty);
  EXPECT_FALSE(was_empty);
  queue.Push(3);
  // Pops follow pushes shard by shard: one thread sees first-in-first-out.
  for (int expected : {1, 2, 3}) {
    ASSERT_TRUE(queue.TryPop(&value));
    EXPECT_EQ(expected, value);
  }
  EXPECT_FALSE(queue.TryPop());
  EXPECT_TRUE(queue.empty());
}

TEST(RequestQueueTest, ConcurrentPushersAndPoppersLoseAndRepeatNothing) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  RequestQueue<int> queue(7);
  std::vector<std::atomic<int>> seen(kThreads * kPerThread);
  std::atomic<int> popped{0};
  std::atomic<bool> pushing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kPerThread; ++i) queue.Push(t * kPerThread + i);
    });
    threads.emplace_back([&] {
      int value;
      // Keeps popping until the pushers are done and the queue is drained.
      for (;;) {
        if (queue.TryPop(&value)) {
          seen[value].fetch_add(1);
          popped.fetch_add(1);
        } else if (!pushing.load() && queue.size() <= 0) {
          return;
        }
      }
    });
  }
  for (int t = 0; t < kThreads; ++t) threads[2 * t].join();
  pushing.store(false);
  for (int t = 0; t < kThreads; ++t) threads[2 * t + 1].join();
  EXPECT_EQ(kThreads * kPerThread, popped.load());
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(1, seen[i].load()) << i;
  }
}

}  // namespace
}  // namespace varnelo::rpc
