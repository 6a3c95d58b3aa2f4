// Copyright the libvarnelo authors.

#include "threads/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exceptions.h"

namespace varnelo {
namespace {

TEST(MutexTest, TryLockFailsWhileHeldAndSucceedsAfterwards) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    EXPECT_FALSE(mu.TryLock());
    EXPECT_THROW(MutexLock(&mu, kTryLock), MutexNotAcquiredException);
  }
  MutexLock lock(&mu, kTryLock);
  EXPECT_TRUE(lock.is_locked());
}

TEST(MutexTest, TryFormThrowsWhenAnotherThreadHoldsTheMutex) {
  Mutex mu;
  MutexLock lock(&mu);
  std::thread other([&mu] {
    try {
      MutexLock attempt(&mu, kTryLock);
      ADD_FAILURE() << "acquired a held mutex";
    } catch (const MutexNotAcquiredException& e) {
      EXPECT_STREQ("Could not acquire lock", e.what());
    }
  });
  other.join();
}

// True when `mu` was free; it is free again on return. Written with the
// try form in the condition so that clang's lock analysis follows it.
bool IsFree(Mutex* mu) {
  if (mu->TryLock()) {
    mu->Unlock();
    return true;
  }
  return false;
}

TEST(MutexTest, LockUnlockInsideScopeAndAdoption) {
  Mutex mu;
  {
    MutexLock lock(&mu);
    lock.Unlock();
    EXPECT_TRUE(IsFree(&mu));  // free while the holder dropped it
    lock.Lock();
    EXPECT_FALSE(mu.TryLock());
  }
  mu.Lock();
  { AdoptedLock adopted(&mu); }
  EXPECT_TRUE(IsFree(&mu));  // the adopted lock released it
}

// A stretch without the mutex that throws: the holder's lock is its owner
// again when the exception reaches it, and lets go of it once, at its end.
TEST(MutexTest, UnlockScopeTakesTheMutexBackWhenItsWorkThrows) {
  Mutex mu;
  try {
    MutexLock lock(&mu);
    MutexUnlock unlocked(&mu);
    EXPECT_TRUE(IsFree(&mu));
    throw std::runtime_error("failed without the mutex");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(IsFree(&mu));
  {
    MutexLock lock(&mu);
    { MutexUnlock unlocked(&mu); }
    EXPECT_FALSE(mu.TryLock());
  }
  EXPECT_TRUE(IsFree(&mu));
}

// The fault the analysis reports at compile time, made at run time.
void LockTwice(Mutex* mu) NO_THREAD_SAFETY_ANALYSIS {
  mu->Lock();
  mu->Lock();
}

TEST(MutexDeathTest, RelockFromTheHoldingThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Mutex mu;
        LockTwice(&mu);
      },
      "pthread_mutex_lock failed");
}

TEST(ConditionVariableTest, TimedWaitRunsOutWithoutNotification) {
  Mutex mu;
  ConditionVariable cond;
  MutexLock lock(&mu);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cond.WaitForMilliseconds(&lock, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(30));
  EXPECT_TRUE(lock.is_locked());
  EXPECT_FALSE(cond.WaitForMilliseconds(&lock, 0));
  EXPECT_FALSE(cond.WaitForMilliseconds(&lock, -5));
}

// A wait "for ever" must not overflow its nanosecond deadline (UBSan); the
// notification still ends it.
TEST(ConditionVariableConcurrentTest, LongestWaitEndsOnNotification) {
  Mutex mu;
  ConditionVariable cond;
  bool ready = false;
  std::thread notifier([&] {
    MutexLock lock(&mu);
    ready = true;
    cond.NotifyAll();
  });
  {
    MutexLock lock(&mu);
    while (!ready) cond.WaitForMilliseconds(&lock, INT64_MAX);
  }
  notifier.join();
  EXPECT_TRUE(ready);
}

TEST(ConditionVariableConcurrentTest, WaitersSeeEveryIncrement) {
  Mutex mu;
  ConditionVariable cond;
  int counter = 0;
  constexpr int kThreads = 4;
  constexpr int kIncrements = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        MutexLock lock(&mu);
        ++counter;
        cond.NotifyAll();
      }
    });
  }
  {
    MutexLock lock(&mu);
    while (counter < kThreads * kIncrements) {
      cond.WaitForMilliseconds(&lock, 1000);
    }
    EXPECT_EQ(kThreads * kIncrements, counter);
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace varnelo
