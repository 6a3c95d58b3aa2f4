// Copyright the libvarnelo authors.

#include "time/clock.h"

#include <time.h>

#include <atomic>

#include "gtest/gtest.h"
#include "time/duration.h"
#include "time/fake_clock.h"
#include "time/stop_watch.h"

namespace varnelo {
namespace {

int64_t Read(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST(ClockTest, CoarseClocksNeedOneMillisecondResolution) {
  struct Case {
    time_t seconds;
    long nanos;
    bool usable;
  };
  for (const Case& c :
       {Case{0, 1, true}, Case{0, 1000000, true}, Case{0, 1000001, false},
        Case{0, 4000000, false}, Case{1, 0, false}}) {
    struct timespec resolution = {c.seconds, c.nanos};
    EXPECT_EQ(c.usable, Clock::IsCoarseResolutionUsable(resolution))
        << c.seconds << "s " << c.nanos << "ns";
  }
}

// A clock that reports the probe outcome given; reads the real clocks.
class ClockWithCoarseFlag : public Clock {
 public:
  explicit ClockWithCoarseFlag(bool coarse) : Clock(coarse) {}
};

// Without coarse clocks millisecond readings come from the precise clocks
// and never lag; nanosecond readings are precise either way. (How far a
// coarse clock lags depends on the kernel's tick and the load.)
TEST(ClockTest, CoarseFlagSelectsTheKernelClocks) {
  for (bool coarse : {false, true}) {
    ClockWithCoarseFlag clock(coarse);
    EXPECT_EQ(coarse, clock.UsesCoarseClocks());
    const int64_t before = Read(CLOCK_MONOTONIC);
    const int64_t steady_coarse = clock.SteadyCoarseNanos();
    const int64_t steady = clock.SteadyNanos();
    const int64_t after = Read(CLOCK_MONOTONIC);
    EXPECT_LE(before, steady);
    EXPECT_LE(steady, after);
    EXPECT_LE(steady_coarse, after);
    if (!coarse) {
      EXPECT_LE(before, steady_coarse);
    }
  }
}

// A clock whose raw readings are fixed, to check the derived ones.
class FixedClock : public Clock {
 public:
  FixedClock() : Clock(true) {}
  int64_t SteadyCoarseNanos() const override { return 5999999999; }
  int64_t SteadyNanos() const override { return 7000000123; }
  int64_t RealtimeCoarseNanos() const override { return 1700000000999999999; }
  int64_t RealtimeNanos() const override { return 1700000001000000456; }
};

TEST(ClockTest, DerivedReadingsTruncateTheRightRawReading) {
  FixedClock clock;
  EXPECT_EQ(1700000001000000456, clock.NowRealtimeNanos());
  EXPECT_EQ(1700000000999, clock.NowRealtimeMillis());
  EXPECT_EQ(1700000000, clock.NowRealtimeSeconds());
  EXPECT_EQ(7000000123, clock.NowSteadyNanos());
  EXPECT_EQ(5999, clock.NowSteadyMillis());
  EXPECT_EQ(5, clock.NowSteadySeconds());
}

TEST(ClockTest, ConvertsMonotonicToWallClock) {
  FixedClock clock;
  // One second before "now" on each monotonic clock.
  EXPECT_EQ(1700000000000000456, clock.SteadyToRealtimeNanos(6000000123));
  EXPECT_EQ(1699999999999999999,
            clock.SteadyCoarseToRealtimeCoarseNanos(4999999999));
  EXPECT_EQ(1699999999999999999, clock.SteadyToRealtimeCoarseNanos(6000000123));
}

TEST(ClockTest, GlobalClockIsInstalledAndReplaceable) {
  Clock* before = Clock::Get();
  ASSERT_NE(nullptr, before);
  ResetClock();
  EXPECT_NE(nullptr, Clock::Get());
  EXPECT_NE(before, Clock::Get());
  // A reader that still holds the replaced clock reads on safely.
  EXPECT_GT(before->NowSteadyNanos(), 0);
  const auto now = Clock::steady_coarse_clock::now();
  EXPECT_GT(now.time_since_epoch().count(), 0);
  EXPECT_LE(now, Clock::steady_coarse_clock::now());
}

class CountingListener : public Clock::Listener {
 public:
  void OnClockChanged() override { ++calls; }
  std::atomic<int> calls{0};
};

TEST(ClockTest, ListenersHearEveryReplacementAndSettingUntilRemoved) {
  CountingListener listener;
  Clock::AddListener(&listener);
  FakeClock::Install();
  EXPECT_EQ(1, listener.calls);
  FakeClock::SetNowMillis(5);
  EXPECT_EQ(2, listener.calls);
  FakeClock::SetNowSeconds(5);
  EXPECT_EQ(3, listener.calls);
  FakeClock::Shutdown();
  EXPECT_EQ(4, listener.calls);
  ResetClock();
  EXPECT_EQ(5, listener.calls);
  Clock::RemoveListener(&listener);
  ResetClock();
  EXPECT_EQ(5, listener.calls);
}

TEST(ClockDeathTest, OnlyAClockInstalledBeforeCanBeRestored) {
  Clock stranger;
  EXPECT_DEATH(Clock::Restore(&stranger), "never installed");
  EXPECT_DEATH(Clock::Restore(nullptr), "never installed");
}

TEST(ClockTest, StopWatchMeasuresOnTheMonotonicClock) {
  StopWatch watch;
  const int64_t first = watch.ElapsedNanos();
  EXPECT_GE(first, 0);
  EXPECT_LE(first, watch.ElapsedNanos());
  EXPECT_GE(watch.ElapsedMillis(), 0);
}

TEST(ClockTest, DurationsPrintWithTheirUnit) {
  EXPECT_EQ("5s", DurationToString(std::chrono::seconds(5)));
  EXPECT_EQ("250ms", DurationToString(std::chrono::milliseconds(250)));
  EXPECT_EQ("10us", DurationToString(std::chrono::microseconds(10)));
  EXPECT_EQ("-7ns", DurationToString(std::chrono::nanoseconds(-7)));
}

}  // namespace
}  // namespace varnelo
