// Copyright the libvarnelo authors.

#include "metrics/array_metric.h"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "time/fake_clock.h"

namespace varnelo {
namespace array_metric_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::array<const char*, 3> kKeys = {"start", "stop", "statvfs"};

TEST(ArrayMetricValuesTest,
     GaugesGoBelowZeroAndDisabledMetricsKeepTheirValues) {
  GaugeArrayMetric<3> in_flight("/test/array_metric/in_flight", "", kKeys, {});
  EXPECT_EQ(metrics::MetricDescription::GAUGE, in_flight.value_type());
  in_flight.IncrementBy(2, -3);
  in_flight.Increment(0);
  EXPECT_THAT(in_flight.ToKeyValue(),
              ElementsAre(Pair("/test/array_metric/in_flight",
                               "start=1 stop=0 statvfs=-3 ")));
  EXPECT_EQ(
      "<table><tr><td>key=start</td><td>1</td></tr>"
      "<tr><td>key=statvfs</td><td>-3</td></tr></table>",
      in_flight.ToKeyValueHtml()[0].value);
  EXPECT_FALSE(in_flight.ToKeyValueHtml()[0].is_zero);

  SetMetricsDisabled(true);
  in_flight.IncrementBy(0, 5);
  in_flight.Reset();
  SetMetricsDisabled(false);
  EXPECT_EQ(1, in_flight.Get(0));
  EXPECT_EQ(-3, in_flight.Get(2));

  in_flight.Reset();
  EXPECT_EQ("<table></table>", in_flight.ToKeyValueHtml()[0].value);
  EXPECT_FALSE(in_flight.ToKeyValueHtml()[0].is_zero);
}

TEST(ArrayMetricValuesTest, SamplesOfEveryKeyShareOneTimestamp) {
  FakeClock::Install();
  FakeClock::SetNowMillis(123456);
  CounterArrayMetric<3> total("/test/array_metric/total", "", kKeys, {});
  EXPECT_EQ(metrics::MetricDescription::COUNTER, total.value_type());
  total.IncrementBy(1, 4);
  metrics::MetricStream stream;
  total.GetData(&stream);
  FakeClock::Shutdown();
  ASSERT_EQ(3, stream.sample_size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(123456, stream.sample(i).timestamp_millis());
    EXPECT_THAT(stream.sample(i).qualifier(), ElementsAre(kKeys[i]));
  }
  EXPECT_EQ(4.0, stream.sample(1).double_value());
  EXPECT_EQ(0.0, stream.sample(2).double_value());
}

// Threads count on stripes of their own; every read must add them all up,
// and a reset must clear them all.
TEST(ArrayMetricValuesTest, CountsOfManyThreadsAddUp) {
  CounterArrayMetric<3> total("/test/array_metric/threads", "", kKeys, {});
  constexpr int kThreads = 12;
  constexpr int kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&total, t] {
      for (int i = 0; i < kPerThread; ++i) total.IncrementBy(t % 2, 1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kThreads / 2 * kPerThread, total.Get(0));
  EXPECT_EQ(kThreads / 2 * kPerThread, total.Get(1));
  EXPECT_THAT(total.ToKeyValue(),
              ElementsAre(Pair("/test/array_metric/threads",
                               "start=6000 stop=6000 statvfs=0 ")));
  EXPECT_THROW(total.Get(3), std::out_of_range);
  total.Reset();
  EXPECT_EQ(0, total.Get(0));
  EXPECT_EQ(0, total.Get(1));
}

}  // namespace
}  // namespace array_metric_test
}  // namespace varnelo
