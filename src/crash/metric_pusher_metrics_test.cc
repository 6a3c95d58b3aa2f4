// Copyright the libvarnelo authors.

#include "crash/metric_pusher_metrics.h"

#include <gtest/gtest.h>

#include "metrics/metric_registry.h"

namespace varnelo::metric_pusher_metrics {
namespace {

TEST(MetricPusherMetricsTest, RegisteredAtLoadWithTheirDescriptions) {
  const auto snapshot = MetricRegistry::Get()->Snapshot();
  struct Row {
    Metric* metric;
    const char* path;
    const char* description;
  };
  for (const Row& row : {
           Row{&metric_pushes, "/client/monitoring/metric_pushes",
               "Number of times monitoring metrics have been pushed"},
           Row{&metric_pushes_failed, "/client/monitoring/metric_pushes_failed",
               "Number of times a push of monitoring metrics has failed"},
           Row{&current_push_delay_secs,
               "/client/monitoring/current_push_delay_secs",
               "Current metric push delay in seconds"},
       }) {
    ASSERT_EQ(1u, snapshot.count(row.path)) << row.path;
    EXPECT_EQ(row.metric, snapshot.at(row.path));
    EXPECT_EQ(row.description, row.metric->description());
  }
}

}  // namespace
}  // namespace varnelo::metric_pusher_metrics
