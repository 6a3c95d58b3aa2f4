// Copyright the libvarnelo authors.

#include "threads/concurrent_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace varnelo {
namespace {

TEST(ConcurrentQueueTest, TryPopOnEmptyAndDroppingPops) {
  ConcurrentQueue<int> queue(4);
  int item = -1;
  EXPECT_FALSE(queue.TryPop(&item));
  EXPECT_EQ(0, queue.available());
  bool was_empty = false;
  queue.Push(1, &was_empty);
  EXPECT_TRUE(was_empty);
  queue.Push(2, &was_empty);
  EXPECT_FALSE(was_empty);
  EXPECT_TRUE(queue.TryPop(nullptr));  // dropped
  EXPECT_TRUE(queue.TryPop(&item));
  EXPECT_EQ(2, item);
  EXPECT_FALSE(queue.TryPop(&item));
  // More items than shards: nothing blocks, order holds.
  for (int i = 0; i < 100; ++i) queue.Push(i);
  for (int i = 0; i < 100; ++i) {
    queue.Pop(&item);
    EXPECT_EQ(i, item);
  }
}

TEST(ConcurrentQueueTest, MoveOnlyItems) {
  ConcurrentQueue<std::unique_ptr<int>> queue(2);
  queue.Push(std::make_unique<int>(7));
  std::unique_ptr<int> out;
  queue.Pop(&out);
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(7, *out);
}

TEST(ConcurrentQueueThreadedTest, BlockedConsumersTakeItemsInTicketOrder) {
  ConcurrentQueue<int> queue(4);
  int first = -1;
  int second = -1;
  std::thread a([&] { queue.Pop(&first); });
  while (queue.available() != -1) std::this_thread::yield();
  std::thread b([&] { queue.Pop(&second); });
  while (queue.available() != -2) std::this_thread::yield();
  // Both items are claimed by the blocked consumers.
  queue.Push(10);
  EXPECT_FALSE(queue.TryPop(nullptr));
  queue.Push(20);
  a.join();
  b.join();
  EXPECT_EQ(10, first);
  EXPECT_EQ(20, second);
  EXPECT_FALSE(queue.TryPop(nullptr));
}

// Producers push numbered items; consumers (blocking and non-blocking)
// must see every item exactly once and each producer's items in order.
TEST(ConcurrentQueueStressTest, ExactlyOnceAndPerProducerOrder) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  struct Item {
    int producer;
    int sequence;
  };
  ConcurrentQueue<Item> queue(8);
  std::vector<std::vector<int>> received(kProducers * kConsumers);
  std::vector<std::atomic<int>> counts(kProducers * kPerProducer);
  constexpr int kTotal = kProducers * kPerProducer;
  // Half the consumers block in Pop until they get an end marker; the
  // others TryPop until every item has been seen (and put back a marker
  // they happen to take).
  constexpr Item kEnd{-1, -1};
  std::atomic<int> processed{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      auto record = [&](const Item& item) {
        counts[item.producer * kPerProducer + item.sequence].fetch_add(1);
        received[c * kProducers + item.producer].push_back(item.sequence);
        processed.fetch_add(1);
      };
      Item item;
      if (c % 2 == 1) {
        for (;;) {
          queue.Pop(&item);
          if (item.producer < 0) return;
          record(item);
        }
      }
      while (processed.load() < kTotal) {
        if (!queue.TryPop(&item)) {
          std::this_thread::yield();
        } else if (item.producer < 0) {
          queue.Push(item);
        } else {
          record(item);
        }
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.Push(Item{p, i});
    });
  }
  for (auto& producer : producers) producer.join();
  for (int c = 0; c < kConsumers / 2; ++c) queue.Push(kEnd);
  for (auto& consumer : consumers) consumer.join();
  for (size_t i = 0; i < counts.size(); ++i) {
    ASSERT_EQ(1, counts[i].load()) << "item " << i;
  }
  for (const auto& sequence : received) {
    for (size_t i = 1; i < sequence.size(); ++i) {
      ASSERT_LT(sequence[i - 1], sequence[i]);
    }
  }
  EXPECT_EQ(0, queue.available());
}

}  // namespace
}  // namespace varnelo
