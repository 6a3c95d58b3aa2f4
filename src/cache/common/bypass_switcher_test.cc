// Copyright the libvarnelo authors.

#include "cache/common/bypass_switcher.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "threads/mutex.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

// The owner's side: its mutex, under which every switcher call runs.
class BypassSwitcherTest : public testing::Test {
 protected:
  bool TryBypass(bool* must_evict) {
    MutexLock lock(&owner_mutex_);
    return switcher_.TryStartBypassOperation(&lock, must_evict);
  }
  void StartCached() {
    MutexLock lock(&owner_mutex_);
    switcher_.StartCachedOperation(&lock);
  }
  template <typename Step>
  void Locked(Step step) {
    MutexLock lock(&owner_mutex_);
    step();
  }

  Mutex owner_mutex_;
  BypassSwitcher switcher_;
};

TEST_F(BypassSwitcherTest, FirstBypassEvictsLaterOnesDoNot) {
  bool must_evict = false;
  ASSERT_TRUE(TryBypass(&must_evict));
  EXPECT_TRUE(must_evict);
  Locked([&] { switcher_.EvictionDone(); });
  ASSERT_TRUE(TryBypass(&must_evict));
  EXPECT_FALSE(must_evict);
  Locked([&] {
    switcher_.EndBypassOperation();
    switcher_.EndBypassOperation();
  });
  // Evicted and no cached use since: the next bypass needs no eviction.
  ASSERT_TRUE(TryBypass(&must_evict));
  EXPECT_FALSE(must_evict);
  Locked([&] { switcher_.EndBypassOperation(); });

  // Cached use brings data back into the cache: evict again.
  StartCached();
  Locked([&] { switcher_.EndCachedOperation(); });
  ASSERT_TRUE(TryBypass(&must_evict));
  EXPECT_TRUE(must_evict);
  Locked([&] {
    switcher_.EvictionDone();
    switcher_.EndBypassOperation();
  });
}

TEST_F(BypassSwitcherTest, BypassRefusedWhileCachedOperationsRun) {
  StartCached();
  bool must_evict = true;
  EXPECT_FALSE(TryBypass(&must_evict));
  EXPECT_FALSE(must_evict);
  Locked([&] { switcher_.EndCachedOperation(); });
  EXPECT_TRUE(TryBypass(&must_evict));
}

TEST_F(BypassSwitcherTest, FailedEvictionDisablesBypassForGood) {
  bool must_evict = false;
  ASSERT_TRUE(TryBypass(&must_evict));
  ASSERT_TRUE(must_evict);
  Locked([&] { switcher_.EvictionFailed(); });
  EXPECT_EQ(switcher_.bypass_ops(), 0);
  EXPECT_TRUE(switcher_.bypass_disabled());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(TryBypass(&must_evict));
  // Cached operations go on as before.
  StartCached();
  Locked([&] { switcher_.EndCachedOperation(); });
  EXPECT_FALSE(TryBypass(&must_evict));
}

TEST_F(BypassSwitcherTest, ThreadedCachedOperationWaitsForTheBypass) {
  bool must_evict = false;
  ASSERT_TRUE(TryBypass(&must_evict));
  Locked([&] { switcher_.EvictionDone(); });
  std::atomic<bool> started{false};
  std::thread cached([&] {
    StartCached();
    started = true;
  });
  // Counted at once, so no further bypass starts while it waits.
  for (;;) {
    {
      MutexLock lock(&owner_mutex_);
      if (switcher_.cached_ops() == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(started.load());
  bool evict = false;
  EXPECT_FALSE(TryBypass(&evict));
  Locked([&] { switcher_.EndBypassOperation(); });
  cached.join();
  EXPECT_TRUE(started.load());
  Locked([&] { switcher_.EndCachedOperation(); });
}

// A cached operation that waited for a bypass (and its eviction) may put
// the object's data into the cache again: the next bypass evicts, also
// when the cached operation ends without the owner's mutex.
TEST_F(BypassSwitcherTest, ThreadedCachedOperationAfterAnEvictionEvictsAgain) {
  bool must_evict = false;
  ASSERT_TRUE(TryBypass(&must_evict));
  ASSERT_TRUE(must_evict);
  std::thread cached([&] { StartCached(); });
  for (;;) {
    {
      MutexLock lock(&owner_mutex_);
      if (switcher_.cached_ops() == 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Locked([&] {
    switcher_.EvictionDone();
    switcher_.EndBypassOperation();
  });
  cached.join();
  switcher_.EndCachedOperation();
  EXPECT_EQ(switcher_.cached_ops(), 0);
  ASSERT_TRUE(TryBypass(&must_evict));
  EXPECT_TRUE(must_evict);
}

TEST_F(BypassSwitcherTest, ThreadedRequestsWaitForARunningEviction) {
  bool must_evict = false;
  ASSERT_TRUE(TryBypass(&must_evict));
  ASSERT_TRUE(switcher_.evicting());
  std::atomic<int> answered{0};
  std::atomic<bool> second_must_evict{true};
  std::thread second([&] {
    bool evict = true;
    EXPECT_TRUE(TryBypass(&evict));
    second_must_evict = evict;
    ++answered;
  });
  // Only shows a request that did not wait; never fails on a slow machine.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(answered.load(), 0);
  Locked([&] { switcher_.EvictionDone(); });
  second.join();
  EXPECT_EQ(answered.load(), 1);
  EXPECT_FALSE(second_must_evict.load());
  EXPECT_EQ(switcher_.bypass_ops(), 2);
}

TEST(BypassSwitcherIdleTest, InUseUntilTheTimeoutPassed) {
  FakeClock::Install();
  FakeClock::SetNowSeconds(100);
  {
    Mutex owner_mutex;
    BypassSwitcher switcher;
    EXPECT_EQ(switcher.last_used_s(), 100);
    {
      MutexLock lock(&owner_mutex);
      switcher.StartCachedOperation(&lock);
    }
    // In flight: in use however long ago it began.
    EXPECT_TRUE(switcher.InUse(10000));
    FakeClock::SetNowSeconds(200);
    switcher.EndCachedOperation();
    EXPECT_EQ(switcher.last_used_s(), 200);
    // "cache-cleanup-bypass-switcher-timeout-s" is 5 by default.
    EXPECT_TRUE(switcher.InUse(204));
    EXPECT_FALSE(switcher.InUse(205));
  }
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace varnelo
