// Copyright the libvarnelo authors.

#include "threads/reader_writer_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/exceptions.h"
#include "threads/semaphore.h"

namespace varnelo {
namespace {

// Shared holds stack: a thread that holds `mu` shared takes it shared once
// more and lets it go. Clang's analysis treats every lock as
// non-reentrant, so the second hold is hidden from it.
void TryLockSharedAgain(ReaderWriterMutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  ReaderLock second_reader(mu, kTryLock);
}
void LockSharedAgain(ReaderWriterMutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  mu->LockShared();
  mu->UnlockShared();
}

TEST(ReaderWriterMutexTest, TryFormsThrowWhileTheOtherSideIsHeld) {
  ReaderWriterMutex mu;
  {
    ReaderLock reader(&mu);
    EXPECT_THROW(WriterLock(&mu, kTryLock), MutexNotAcquiredException);
    TryLockSharedAgain(&mu);
  }
  {
    WriterLock writer(&mu);
    std::thread other([&mu] {
      EXPECT_THROW(ReaderLock(&mu, kTryLock), MutexNotAcquiredException);
      EXPECT_THROW(WriterLock(&mu, kTryLock), MutexNotAcquiredException);
    });
    other.join();
  }
  WriterLock writer(&mu, kTryLock);
}

// A reader that takes the lock shared a second time while a writer waits
// must get it, or reader and writer wait for each other forever.
TEST(ReaderWriterMutexThreadedTest, RecursiveSharedHoldWhileWriterWaits) {
  ReaderWriterMutex mu;
  std::atomic<bool> writer_done{false};
  mu.LockShared();
  std::thread writer([&] {
    WriterLock lock(&mu);
    writer_done = true;
  });
  // Give the writer time to queue up behind the shared hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_done);
  LockSharedAgain(&mu);  // must not block
  EXPECT_FALSE(writer_done);
  mu.UnlockShared();
  writer.join();
  EXPECT_TRUE(writer_done);
}

TEST(ReaderWriterMutexThreadedTest, WritersExcludeEveryone) {
  ReaderWriterMutex mu;
  int64_t value = 0;  // guarded by mu
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          WriterLock lock(&mu);
          value += 2;
        } else {
          ReaderLock lock(&mu);
          if (value % 2 != 0) torn = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(2 * 2 * 2000, value);
}

TEST(SemaphoreThreadedTest, WaitTakesWhatPostAdds) {
  Semaphore semaphore(1);
  EXPECT_TRUE(semaphore.TryWait());
  EXPECT_FALSE(semaphore.TryWait());
  std::atomic<int> taken{0};
  std::thread consumer([&] {
    for (int i = 0; i < 100; ++i) {
      semaphore.Wait();
      ++taken;
    }
  });
  for (int i = 0; i < 100; ++i) semaphore.Post();
  consumer.join();
  EXPECT_EQ(100, taken);
  EXPECT_FALSE(semaphore.TryWait());
}

TEST(SemaphoreThreadedTest, TimedWaitEndsOnPostOrAtItsDeadline) {
  Semaphore semaphore(0);
  // Nothing to take: zero and negative times do not wait at all.
  EXPECT_FALSE(semaphore.WaitForMilliseconds(0));
  EXPECT_FALSE(semaphore.WaitForMilliseconds(-5));
  semaphore.Post();
  EXPECT_TRUE(semaphore.WaitForMilliseconds(0));

  // 1999 ms: the deadline carries nanoseconds past a whole second.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(semaphore.WaitForMilliseconds(1999));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(1999));

  // A post from another thread ends a long wait long before its deadline.
  std::thread poster([&] { semaphore.Post(); });
  const auto posted = std::chrono::steady_clock::now();
  EXPECT_TRUE(semaphore.WaitForMilliseconds(600000));
  EXPECT_LT(std::chrono::steady_clock::now() - posted,
            std::chrono::seconds(300));
  poster.join();
  EXPECT_FALSE(semaphore.TryWait());
}

}  // namespace
}  // namespace varnelo
