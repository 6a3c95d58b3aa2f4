// Copyright the libvarnelo authors.

#include "time/fake_clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "time/sleep.h"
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

struct SleepListener : Clock::Listener {
  void OnClockChanged() override { ++changes; }
  std::atomic<int> changes{0};
};

// Installed to step sleeps, the clock moves on by each sleep's length in
// whole milliseconds, rounded up, tells its listeners, and the sleep costs
// next to no real time; nothing to sleep moves nothing.
TEST(FakeClockTest, SleepsStepTheTimeWhenInstalledToStepThem) {
  FakeClock::Install(FakeClock::Sleeps::kStepTime);
  SleepListener listener;
  Clock::AddListener(&listener);
  const auto started = std::chrono::steady_clock::now();
  SleepForSeconds(600);
  EXPECT_EQ(600000, Clock::Get()->NowSteadyMillis());
  EXPECT_EQ(1, listener.changes.load());
  SleepForMilliseconds(250);
  EXPECT_EQ(600250, Clock::Get()->NowSteadyMillis());
  SleepForMicroseconds(1500);
  EXPECT_EQ(600252, Clock::Get()->NowSteadyMillis());
  SleepForMicroseconds(1);
  EXPECT_EQ(600253, Clock::Get()->NowSteadyMillis());
  SleepForMilliseconds(0);
  SleepForSeconds(-5);
  EXPECT_EQ(600253, Clock::Get()->NowSteadyMillis());
  EXPECT_EQ(4, listener.changes.load());
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(5));
  Clock::RemoveListener(&listener);
  FakeClock::Shutdown();
}

// Installed plainly, the clock keeps its set time through a sleep, which
// lasts in real time.
TEST(FakeClockTest, SleepsLastInRealTimeByDefault) {
  FakeClock::Install();
  FakeClock::SetNowMillis(40);
  const auto started = std::chrono::steady_clock::now();
  SleepForMilliseconds(30);
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::milliseconds(30));
  EXPECT_EQ(40, Clock::Get()->NowSteadyMillis());
  FakeClock::Shutdown();
}

// Threads keep reading while the clock is replaced under them, as the
// timer wheel and the pools do while a test installs and removes its
// FakeClock. Under ASan or TSan a freed clock shows.
TEST(FakeClockStressTest, ReadersRunWhileTheClockIsReplaced) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) {
        // Virtual calls through the installed clock: not optimised away.
        Clock::Get()->NowSteadyMillis();
        Clock::steady_coarse_clock::now();
      }
    });
  }
  for (int round = 0; round < 10000; ++round) {
    FakeClock::Install();
    FakeClock::SetNowMillis(round);
    FakeClock::Shutdown();
    if (round % 500 == 0) ResetClock();
  }
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

TEST(FakeClockDeathTest, ShutdownWithoutFakeClockIsAProgrammingError) {
  EXPECT_DEATH(FakeClock::Shutdown(), "");
  EXPECT_DEATH(FakeClock::SetNowMillis(1), "");
}

}  // namespace
}  // namespace varnelo
