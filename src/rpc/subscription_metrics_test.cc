// Copyright the libvarnelo authors.
//
// The two metrics of the client core's volume-list subscription are the
// RPC layer's: registered while the library loads, before any client core
// exists to feed them.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "rpc/rpc_metrics.h"

namespace varnelo::rpc {
namespace {

TEST(SubscriptionMetrics, RegisteredAtLoadAsQualifiedCounterAndGauge) {
  // Looked up before this test touches the RPC metrics itself.
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  const auto failure = metrics.find("/client/subscription/stream_failure");
  const auto update = metrics.find("/client/subscription/last_update");
  ASSERT_NE(failure, metrics.end());
  ASSERT_NE(update, metrics.end());
  EXPECT_EQ(failure->second->description(), "Count of stream failures");
  EXPECT_EQ(failure->second->value_type(), metrics::MetricDescription::COUNTER);
  EXPECT_EQ(update->second->description(), "Timestamp of last update received");
  EXPECT_EQ(update->second->value_type(), metrics::MetricDescription::GAUGE);
  EXPECT_EQ(update->second->unit(), metrics::MetricDescription::MILLISECONDS);

  RpcMetrics& rpc = GetRpcMetrics();
  EXPECT_EQ(&rpc.subscription_stream_failure, failure->second);
  EXPECT_EQ(&rpc.subscription_last_update, update->second);
  const std::string stream = "stream-type=volume_mappings";
  const int64_t failures = rpc.subscription_stream_failure.Get(stream);
  rpc.subscription_stream_failure.IncrementBy(stream, 1);
  EXPECT_EQ(rpc.subscription_stream_failure.Get(stream), failures + 1);
  rpc.subscription_last_update.Set(stream, 1700000000123);
  EXPECT_EQ(rpc.subscription_last_update.Get(stream), 1700000000123);
}

}  // namespace
}  // namespace varnelo::rpc
