// Copyright the libvarnelo authors.

#include "time/time_sync.h"

#include "gtest/gtest.h"
#include "time/clock.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

TEST(TimeSyncTest, StartsWithTheLocalWallClock) {
  TimeSync* time_sync = TimeSync::Get();
  EXPECT_EQ(time_sync, TimeSync::Get());
  Clock* clock = Clock::Get();
  const int64_t before = clock->NowRealtimeMillis();
  const int64_t global = TimeSync().GetGlobalTimeMs();
  const int64_t after = clock->NowRealtimeMillis();
  // Two truncations to milliseconds, one in the offset and one in the
  // monotonic reading.
  EXPECT_GE(global, before - 2);
  EXPECT_LE(global, after + 2);
}

class TimeSyncFakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::Install();
    FakeClock::SetNowMillis(10000);
  }
  void TearDown() override { FakeClock::Shutdown(); }
};

TEST_F(TimeSyncFakeClockTest, QuickAnswerSetsGlobalTimeToItsMidpoint) {
  TimeSync time_sync;
  EXPECT_EQ(10000, time_sync.GetGlobalTimeMs());
  // The registry said 500000 ms; the request took 40 ms, so that was 20 ms
  // before the answer arrived.
  time_sync.ApplyTimeAnswer(500000, 40000000);
  EXPECT_EQ(500000 - 20 - 10000, time_sync.offset_ms());
  EXPECT_EQ(499980, time_sync.GetGlobalTimeMs());
  EXPECT_EQ(499, time_sync.GetGlobalTimeS());
  EXPECT_EQ(10000, time_sync.GlobalToLocalMs(499980));

  // The global time moves with the monotonic clock from then on.
  FakeClock::SetNowMillis(11500);
  EXPECT_EQ(501480, time_sync.GetGlobalTimeMs());
}

TEST_F(TimeSyncFakeClockTest, SlowAnswerLeavesTheOffset) {
  TimeSync time_sync;
  const int64_t offset = time_sync.offset_ms();
  time_sync.ApplyTimeAnswer(500000, TimeSync::kMaxRoundTripNanos);
  EXPECT_EQ(offset, time_sync.offset_ms());
  time_sync.ApplyTimeAnswer(500000, TimeSync::kMaxRoundTripNanos - 1);
  EXPECT_NE(offset, time_sync.offset_ms());
}

}  // namespace
}  // namespace varnelo
