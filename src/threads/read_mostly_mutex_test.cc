// Copyright the libvarnelo authors.

#include "threads/read_mostly_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/exceptions.h"
#include "threads/semaphore.h"

namespace varnelo {
namespace {

// Clang's analysis treats every lock as non-reentrant, so a second shared
// hold is hidden from it.
void LockSharedAgain(ReadMostlyMutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  mu->LockShared();
  mu->UnlockShared();
}

// The same for a second shared hold taken by try; throws when it fails.
void TryLockSharedAgain(ReadMostlyMutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  ReadMostlyReaderLock again(mu, kTryLock);
}

// Returns once a try for a shared hold fails: a writer claims the lock.
void WaitForAClaim(ReadMostlyMutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  while (mu->TryLockShared()) {
    mu->UnlockShared();
    std::this_thread::yield();
  }
}

TEST(ReadMostlyMutexTest, TryFormsFailWhileTheOtherSideIsHeld) {
  ReadMostlyMutex mu;
  {
    ReadMostlyReaderLock reader(&mu);
    EXPECT_THROW(ReadMostlyWriterLock(&mu, kTryLock),
                 MutexNotAcquiredException);
    // The failed claim let the readers in again.
    EXPECT_NO_THROW(TryLockSharedAgain(&mu));
  }
  {
    ReadMostlyWriterLock writer(&mu);
    std::thread other([&mu] {
      EXPECT_THROW(ReadMostlyReaderLock(&mu, kTryLock),
                   MutexNotAcquiredException);
      EXPECT_THROW(ReadMostlyWriterLock(&mu, kTryLock),
                   MutexNotAcquiredException);
    });
    other.join();
  }
  ReadMostlyWriterLock writer(&mu, kTryLock);
}

// A shared holder that takes the lock shared again while a writer claims
// it gets it (within a claim's time-out), and the writer gets the lock
// once the holder lets go.
TEST(ReadMostlyMutexThreadedTest, SecondSharedHoldWhileAWriterWaits) {
  ReadMostlyMutex mu;
  std::atomic<bool> writer_done{false};
  mu.LockShared();
  std::thread writer([&] {
    ReadMostlyWriterLock lock(&mu);
    writer_done = true;
  });
  WaitForAClaim(&mu);
  LockSharedAgain(&mu);
  EXPECT_FALSE(writer_done);
  mu.UnlockShared();
  writer.join();
  EXPECT_TRUE(writer_done);
}

// A shared holder that waits for another thread's first shared hold while
// a writer claims: both readers get through, then the writer.
TEST(ReadMostlyMutexThreadedTest, SharedHolderWaitingForAnotherReader) {
  ReadMostlyMutex mu;
  Semaphore second_in(0);
  mu.LockShared();
  std::thread writer([&] { ReadMostlyWriterLock lock(&mu); });
  WaitForAClaim(&mu);
  std::thread reader([&] {
    ReadMostlyReaderLock lock(&mu);
    second_in.Post();
  });
  second_in.Wait();
  mu.UnlockShared();
  reader.join();
  writer.join();
}

// Writers exclude readers and each other: readers see the two halves of
// a pair equal, writers never lose an increment.
TEST(ReadMostlyMutexThreadedTest, WritersExcludeReadersAndEachOther) {
  ReadMostlyMutex mu;
  int64_t first = 0;
  int64_t second = 0;
  std::atomic<int64_t> torn{0};
  std::atomic<bool> stop{false};
  constexpr int kWriters = 2;
  constexpr int kWrites = 300;
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&]() NO_THREAD_SAFETY_ANALYSIS {
      while (!stop.load()) {
        ReadMostlyReaderLock lock(&mu);
        if (first != second) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&]() NO_THREAD_SAFETY_ANALYSIS {
      for (int i = 0; i < kWrites; ++i) {
        ReadMostlyWriterLock lock(&mu);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, torn.load());
  ReadMostlyReaderLock lock(&mu);
  EXPECT_EQ(kWriters * kWrites, first);
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace varnelo
