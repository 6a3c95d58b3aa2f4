// Copyright the libvarnelo authors.

#include "ec/ec_metrics.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

GlobalConstantInterface* FindConstant(const std::string& name) {
  for (GlobalConstantInterface* c : *GetGlobalConstants()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

TEST(EcMetricsTest, MetricsAreRegisteredAtLoadWithTheirDescriptions) {
  // Looked up before this test touches the set itself.
  const std::map<std::string, Metric*> metrics =
      MetricRegistry::Get()->Snapshot();
  const std::map<std::string, std::string> expected = {
      {"current_active_segment_leases",
       "Number of currently active ec segment leases"},
      {"current_waiting_segment_lease",
       "Number of segments currently waiting to acquire lease"},
      {"blocked_waiting_for_lease",
       "Number of times a client had to wait for an EC lease"},
      {"lease_negotiation_rounds",
       "Negotiation rounds required to acquire lease"},
      {"lease_negotiation_time",
       "Histogram of times required to acquire lease"},
      {"fast_leases_acquired", "Acquired fast leases during file opening"},
      {"fast_leases_failed", "Failed fast leases during file opening"},
      {"acquire_timeout_unlock_all",
       "Number of unlock all calls to restart acquire procedure."},
      {"late_renewal",
       "Number of times an EC lease was renewed after it already timed out"},
      {"timed_out_lease_renewals",
       "Number of EC lease renewals which timed out"},
      {"open_ungracefully_closed_stripe",
       "Number of times an ungracefully closed stripe was opened"},
      {"illegal_stripe_commit_id",
       "Number of times the client encountered an illegal stripe commit ID"},
      {"waiting_for_devices",
       "Number of operations waiting for enough available devices"},
      {"waited_for_devices",
       "Total number of retried operations which were waiting for enough "
       "available devices"},
      {"commits_sent", "Sent out commit calls"},
      {"commits_failed", "Failed commit calls"},
  };
  for (const auto& [name, description] : expected) {
    const auto it = metrics.find("/client/erasure_coding/" + name);
    ASSERT_NE(it, metrics.end()) << name;
    EXPECT_EQ(it->second->description(), description);
  }
  EcMetrics& ec = GetEcMetrics();
  EXPECT_EQ(metrics.at("/client/erasure_coding/commits_sent"),
            &ec.commits_sent);
  EXPECT_EQ(ec.lease_negotiation_rounds.bounds(),
            (std::vector<int64_t>{1, 2, 3, 4, 5, 10, 25, 100}));
  EXPECT_EQ(ec.lease_negotiation_time.unit(),
            metrics::MetricDescription::NANOSECONDS);
}

TEST(EcMetricsTest, LimitsMarkValuesAboveThem) {
  EcMetrics& ec = GetEcMetrics();
  ec.waiting_for_devices.IncrementBy(1);
  const std::vector<MetricNote> notes = ec.waiting_for_devices.GetNotes();
  ec.waiting_for_devices.DecrementBy(1);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].level, kLogInfo);
  EXPECT_NE(notes[0].text.find("Value above limit of 0"), std::string::npos);
}

TEST(EcMetricsTest, TunablesHaveTheirDefaultsAndTakeOverrides) {
  const std::map<std::string, std::string> defaults = {
      {"ec.estimated_ec_state_round_trip_time_ms", "250"},
      {"ec.lease_renewal_interval_ms", "15000"},
      {"ec.throttle_after_num_attempts", "10"},
      {"ec.interactive_time_to_wait_s", "15"},
      {"ec.max_cancel_timeout_ms", "1000"},
      {"ec.throw_on_illegal_state_on_debug", "1"},
      {"ec-initial-retry-delay", "1.000000"},
  };
  GetEcMetrics();
  for (const auto& [name, value] : defaults) {
    GlobalConstantInterface* constant = FindConstant(name);
    ASSERT_NE(constant, nullptr) << name;
    EXPECT_EQ(constant->DefaultValueToString(), value) << name;
  }
  ASSERT_TRUE(SetGlobalConstantFromString("ec-initial-retry-delay", "0.5"));
  EXPECT_FLOAT_EQ(GetEcMetrics().initial_retry_delay.Get(), 0.5f);
  ASSERT_TRUE(SetGlobalConstantFromString("ec-initial-retry-delay", "1"));
}

}  // namespace
}  // namespace varnelo
