// Copyright the libvarnelo authors.

#include "rdma/verb_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

namespace varnelo {
namespace {

TEST(StripedBlockingQueueTest, EmptyPopsFailAndOneThreadKeepsItsOrder) {
  StripedBlockingQueue<int> queue(7);
  int entry = -1;
  EXPECT_FALSE(queue.TryPop(&entry));
  bool was_empty = false;
  queue.Push(1, &was_empty);
  EXPECT_TRUE(was_empty);
  for (int i = 2; i <= 20; ++i) queue.Push(i);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(queue.TryPop(&entry));
    EXPECT_EQ(entry, i);
  }
  EXPECT_FALSE(queue.TryPop(&entry));
  EXPECT_EQ(queue.size(), 0);
}

TEST(StripedBlockingQueueTest, ConcurrentPushersAndPoppersSeeEachEntryOnce) {
  StripedBlockingQueue<int> queue(4);
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> popped(3);
  std::atomic<int> pushed_threads{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) queue.Push(t * kPerThread + i);
      pushed_threads.fetch_add(1);
    });
    threads.emplace_back([&, t] {
      int entry;
      while (pushed_threads.load() < 3 || queue.size() > 0) {
        if (queue.TryPop(&entry)) popped[t].push_back(entry);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& entries : popped) {
    for (int entry : entries) EXPECT_TRUE(all.insert(entry).second) << entry;
  }
  EXPECT_EQ(all.size(), size_t{3 * kPerThread});
}

TEST(VerbQueueTest, LimitBacklogAndHandOver) {
  std::vector<int> posted;
  VerbQueue<int> queue(3, 4, [&](int entry) { posted.push_back(entry); });
  for (int i = 1; i <= 5; ++i) queue.Post(i);
  EXPECT_EQ(posted, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.ToString(), "in flight: 3/3, queued: 2");
  // A keep-alive finds no place and is not queued.
  EXPECT_FALSE(queue.TryTakePlace());
  queue.HandOn();
  EXPECT_EQ(posted.back(), 4);
  queue.HandOn();
  EXPECT_EQ(posted.back(), 5);
  EXPECT_EQ(queue.ToString(), "in flight: 3/3, queued: 0");
  queue.HandOn();
  EXPECT_EQ(queue.in_flight(), 2);
  EXPECT_TRUE(queue.TryTakePlace());
  EXPECT_EQ(queue.in_flight(), 3);
}

TEST(VerbQueueTest, CancelTakesEveryWaitingEntry) {
  VerbQueue<std::unique_ptr<int>> queue(1, 2, [](std::unique_ptr<int>) {});
  for (int i = 0; i < 4; ++i) queue.Post(std::make_unique<int>(i));
  std::vector<int> cancelled;
  queue.CancelBacklogged(
      [&](std::unique_ptr<int> entry) { cancelled.push_back(*entry); });
  EXPECT_EQ(cancelled, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.queued(), 0);
}

// Entries posted while the places are being handed back must not be left
// waiting when no place holder is left to pick them up.
TEST(VerbQueueTest, ConcurrentPostAndHandOnNeverStrandAnEntry) {
  std::atomic<int> posted{0};
  std::atomic<int> holders{0};
  VerbQueue<int>* queue_pointer = nullptr;
  VerbQueue<int> queue(2, 4, [&](int) {
    posted.fetch_add(1);
    holders.fetch_add(1);
  });
  queue_pointer = &queue;
  constexpr int kEntries = 20000;
  std::thread poster([&] {
    for (int i = 0; i < kEntries; ++i) queue_pointer->Post(i);
  });
  std::thread completer([&] {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (posted.load() < kEntries &&
           std::chrono::steady_clock::now() < deadline) {
      if (holders.load() > 0) {
        holders.fetch_sub(1);
        queue_pointer->HandOn();
      }
    }
  });
  poster.join();
  completer.join();
  EXPECT_EQ(posted.load(), kEntries);
}

}  // namespace
}  // namespace varnelo
