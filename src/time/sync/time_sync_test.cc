// Copyright the libvarnelo authors.

#include "time/sync/time_sync.h"

#include "base/log_capture_for_testing.h"
#include "gtest/gtest.h"
#include "metrics/metric_registry.h"
#include "metrics/scalar_metrics.h"
#include "time/clock.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

Metric* FindMetric(const std::string& name) {
  const auto metrics = MetricRegistry::Get()->Snapshot();
  const auto it = metrics.find(name);
  return it == metrics.end() ? nullptr : it->second;
}

int64_t GaugeValue(const std::string& name) {
  auto* gauge = dynamic_cast<GaugeMetric*>(FindMetric(name));
  EXPECT_NE(nullptr, gauge) << name;
  return gauge == nullptr ? -1 : gauge->Get();
}

metrics::ValueSample OnlySample(const std::string& name) {
  Metric* metric = FindMetric(name);
  EXPECT_NE(nullptr, metric) << name;
  metrics::MetricStream stream;
  if (metric != nullptr) metric->GetData(&stream);
  EXPECT_EQ(1, stream.sample_size()) << name;
  return stream.sample_size() == 1 ? stream.sample(0) : metrics::ValueSample();
}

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

TEST_F(TimeSyncFakeClockTest, QuickAnswerAddsHalfTheRoundTrip) {
  TimeSync time_sync;
  EXPECT_EQ(10000, time_sync.GetGlobalTimeMs());
  // The registry said 500000 ms; the request took 40 ms, so that was 20 ms
  // before the answer arrived: the registry's clock reads 500020 now.
  time_sync.ApplyTimeAnswer(500000, 40000000);
  EXPECT_EQ(500000 + 20 - 10000, time_sync.offset_ms());
  EXPECT_EQ(500020, time_sync.GetGlobalTimeMs());
  EXPECT_EQ(500, time_sync.GetGlobalTimeS());
  EXPECT_EQ(10000, time_sync.GlobalToLocalMs(500020));

  // The global time moves with the monotonic clock from then on.
  FakeClock::SetNowMillis(11500);
  EXPECT_EQ(501520, time_sync.GetGlobalTimeMs());

  // Half of 9 ms, in whole milliseconds, is 4.
  time_sync.ApplyTimeAnswer(700000, 9000000);
  EXPECT_EQ(700000 + 4 - 11500, time_sync.offset_ms());
}

TEST_F(TimeSyncFakeClockTest, AnswersUpdateTheGauges) {
  TimeSync time_sync;
  // The fake clock's wall clock says 10000 ms.
  time_sync.ApplyTimeAnswer(12000, 40000000);
  EXPECT_EQ(40, GaugeValue("/timesync/last_sync_rtt"));
  EXPECT_EQ(10000, GaugeValue("/timesync/last_sync"));
  EXPECT_EQ(12000 + 20 - 10000, GaugeValue("/timesync/current_drift"));

  FakeClock::SetNowMillis(20000);
  time_sync.ApplyTimeAnswer(99999, 60000000);  // ignored, only the RTT
  EXPECT_EQ(60, GaugeValue("/timesync/last_sync_rtt"));
  EXPECT_EQ(10000, GaugeValue("/timesync/last_sync"));
}

TEST_F(TimeSyncFakeClockTest, CallbackMetricsReadTheClocks) {
  FakeClock::SetNowMillis(4321);
  const metrics::ValueSample local = OnlySample("/metrics/local_now_millis");
  EXPECT_EQ(4321, local.timestamp_millis());
  EXPECT_EQ(4321.0, local.double_value());
  const metrics::ValueSample monotonic =
      OnlySample("/metrics/monotonic_now_millis");
  EXPECT_EQ(4321, monotonic.timestamp_millis());
  EXPECT_EQ(4321.0, monotonic.double_value());

  TimeSync::Get();
  const metrics::ValueSample global = OnlySample("/metrics/global_now_millis");
  EXPECT_EQ(4321, global.timestamp_millis());
  EXPECT_EQ(static_cast<double>(TimeSync::Get()->GetGlobalTimeMs()),
            global.double_value());
}

TEST_F(TimeSyncFakeClockTest, SlowAnswerLeavesTheOffset) {
  TimeSync time_sync;
  const int64_t offset = time_sync.offset_ms();
  time_sync.ApplyTimeAnswer(500000, TimeSync::kMaxRoundTripNanos);
  EXPECT_EQ(offset, time_sync.offset_ms());
  time_sync.ApplyTimeAnswer(500000, TimeSync::kMaxRoundTripNanos - 1);
  EXPECT_NE(offset, time_sync.offset_ms());
}

// Moves of the offset beyond 100 ms are logged with the old offset minus
// the new; the first synchronisation away from an offset of 0 is not.
TEST_F(TimeSyncFakeClockTest, LargeOffsetChangesAreLogged) {
  struct Case {
    int64_t first_answer;  // sets the old offset (with no round trip)
    int64_t second_answer;
    const char* logged;  // null: no line
  };
  const Case kCases[] = {
      {50000, 50100, nullptr},
      {50000, 49900, nullptr},
      {50000, 50101, "Global clock drift changed by -101 ms"},
      {50000, 49899, "Global clock drift changed by 101 ms"},
      // Old offset 0 (registry time equal to the fake clock's 10000).
      {10000, 90000, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.second_answer);
    TimeSync time_sync;
    time_sync.ApplyTimeAnswer(c.first_answer, 0);
    const std::string logged = test_support::LoggedBy(
        [&] { time_sync.ApplyTimeAnswer(c.second_answer, 0); });
    if (c.logged == nullptr) {
      EXPECT_EQ(logged.find("drift"), std::string::npos) << logged;
    } else {
      EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    }
  }
}

TEST_F(TimeSyncFakeClockTest, SlowAnswerIsLoggedWithItsRoundTrip) {
  TimeSync time_sync;
  const std::string logged =
      test_support::LoggedBy([&] { time_sync.ApplyTimeAnswer(1, 51000000); });
  EXPECT_NE(logged.find("Ignored time synchronization message because time "
                        "source took too long to respond (51 ms)"),
            std::string::npos)
      << logged;
  EXPECT_EQ(51, GaugeValue("/timesync/last_sync_rtt"));
}

}  // namespace
}  // namespace varnelo
