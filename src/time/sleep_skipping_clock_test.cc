// Copyright the libvarnelo authors.

#include "time/sleep_skipping_clock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "time/sleep.h"

namespace varnelo {
namespace {

constexpr int64_t kMilli = kNanosPerMillisecond;

struct SkipListener : Clock::Listener {
  void OnClockChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

int64_t RealNanosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now() - start)
      .count();
}

// A sleep of ten minutes lasts a tenth of a second; the steady readings
// moved on by the whole ten minutes, the wall-clock readings did not, and
// the listeners heard of each skip.
TEST(SleepSkippingClockTest, LongSleepsLastATenthAndSkipTheRest) {
  ScopedSleepSkippingClock skipping;
  SkipListener listener;
  Clock::AddListener(&listener);
  const auto real_start = std::chrono::steady_clock::now();
  const int64_t steady_before = Clock::Get()->SteadyNanos();
  const int64_t wall_before = Clock::Get()->RealtimeNanos();
  SleepForSeconds(600);
  SleepForMilliseconds(250);
  const int64_t real = RealNanosSince(real_start);
  EXPECT_GE(real, 200 * kMilli);
  EXPECT_LT(real, 5000 * kMilli);
  EXPECT_EQ((600000 - 100 + 250 - 100) * kMilli,
            skipping.clock().SkippedNanos());
  const int64_t steady_moved = Clock::Get()->SteadyNanos() - steady_before;
  EXPECT_GE(steady_moved, 600250 * kMilli);
  EXPECT_LE(steady_moved, skipping.clock().SkippedNanos() + real);
  EXPECT_LE(Clock::Get()->RealtimeNanos() - wall_before, real + kMilli);
  EXPECT_EQ(2, listener.changes.load());
  Clock::RemoveListener(&listener);
}

// A sleep no longer than a tenth lasts its whole length and skips nothing;
// nothing to sleep returns at once; the scope puts the replaced clock back.
TEST(SleepSkippingClockTest, ShortSleepsLastAndTheScopeRestores) {
  Clock* original = Clock::Get();
  {
    ScopedSleepSkippingClock skipping;
    SkipListener listener;
    Clock::AddListener(&listener);
    EXPECT_NE(original, Clock::Get());
    const auto real_start = std::chrono::steady_clock::now();
    SleepForMilliseconds(30);
    SleepForMilliseconds(100);
    EXPECT_GE(RealNanosSince(real_start), 130 * kMilli);
    SleepForMilliseconds(0);
    SleepForSeconds(-3);
    EXPECT_EQ(0, skipping.clock().SkippedNanos());
    EXPECT_EQ(0, listener.changes.load());
    Clock::RemoveListener(&listener);
  }
  EXPECT_EQ(original, Clock::Get());
}

// What the sleeps of several threads skip adds up.
TEST(SleepSkippingClockTest, SleepsOfSeveralThreadsAddUp) {
  ScopedSleepSkippingClock skipping;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([] {
      for (int j = 0; j < 10; ++j) SleepForSeconds(1);
    });
  }
  for (std::thread& sleeper : sleepers) sleeper.join();
  EXPECT_EQ(40 * 900 * kMilli, skipping.clock().SkippedNanos());
}

}  // namespace
}  // namespace varnelo
