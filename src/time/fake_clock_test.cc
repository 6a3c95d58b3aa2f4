// Copyright the libvarnelo authors.

#include "time/fake_clock.h"

#include "gtest/gtest.h"
#include "time/stop_watch.h"

namespace varnelo {
namespace {

TEST(FakeClockTest, EveryReadingFollowsTheSetTime) {
  Clock* original = Clock::Get();
  FakeClock::Install();
  Clock* clock = Clock::Get();
  EXPECT_NE(original, clock);
  EXPECT_EQ(0, clock->SteadyNanos());
  EXPECT_EQ(0, clock->RealtimeCoarseNanos());

  FakeClock::SetNowSeconds(2);
  EXPECT_EQ(2000000000, clock->SteadyCoarseNanos());
  EXPECT_EQ(2000000000, clock->SteadyNanos());
  EXPECT_EQ(2000000000, clock->RealtimeCoarseNanos());
  EXPECT_EQ(2000000000, clock->RealtimeNanos());
  EXPECT_EQ(2000, clock->NowSteadyMillis());
  EXPECT_EQ(2, clock->NowRealtimeSeconds());

  StopWatch watch;
  FakeClock::SetNowMillis(2750);
  EXPECT_EQ(750, watch.ElapsedMillis());
  EXPECT_EQ(2750, Clock::steady_coarse_clock::now().time_since_epoch() /
                      std::chrono::milliseconds(1));

  FakeClock::Shutdown();
  EXPECT_EQ(original, Clock::Get());
}

TEST(FakeClockTest, ReinstallingStartsAtZero) {
  FakeClock::Install();
  FakeClock::SetNowMillis(123);
  FakeClock::Shutdown();
  FakeClock::Install();
  EXPECT_EQ(0, Clock::Get()->NowSteadyMillis());
  FakeClock::Shutdown();
}

TEST(FakeClockDeathTest, ShutdownWithoutFakeClockIsAProgrammingError) {
  EXPECT_DEATH(FakeClock::Shutdown(), "");
  EXPECT_DEATH(FakeClock::SetNowMillis(1), "");
}

}  // namespace
}  // namespace varnelo
