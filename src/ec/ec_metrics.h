// Copyright the libvarnelo authors.
//
// The named tunables and metrics of erasure coding, registered while the
// library loads so that the option table, the constants page and the
// metrics page know them before the first coded file is opened.
//
//   GetEcMetrics().commits_sent.Increment();
//   const float delay = GetEcMetrics().initial_retry_delay.Get();
//
// The tunables are read at every use (an override from the registry takes
// effect at the next read); nothing caches their values.
//
// Thread-safety: the metrics update atomically or under their own locks;
// the tunables are relaxed atomics.

#ifndef VARNELO_EC_EC_METRICS_H_
#define VARNELO_EC_EC_METRICS_H_

#include "base/global_constant.h"
#include "metrics/histogram_metric.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

// Members are declared in the order in which they register.
struct EcMetrics {
  EcMetrics();

  // The write lease.
  GaugeMetric current_active_segment_leases;
  GaugeMetric current_waiting_segment_lease;
  DynamicQualifiedCounterMetric blocked_waiting_for_lease;
  HistogramMetric lease_negotiation_rounds;
  LatencyHistogramMetric lease_negotiation_time;
  CounterMetric fast_leases_acquired;
  CounterMetric fast_leases_failed;
  CounterMetric acquire_timeout_unlock_all;
  CounterMetric late_renewal;
  CounterMetric timed_out_lease_renewals;

  // "ec.estimated_ec_state_round_trip_time_ms"
  GlobalConstant<int> estimated_ec_state_round_trip_time_ms;
  // "ec.lease_renewal_interval_ms"
  GlobalConstant<int> lease_renewal_interval_ms;
  // "ec.throttle_after_num_attempts"
  GlobalConstant<int> throttle_after_num_attempts;
  // "ec.interactive_time_to_wait_s"
  GlobalConstant<int> interactive_time_to_wait_s;
  // "ec.max_cancel_timeout_ms"
  GlobalConstant<long> max_cancel_timeout_ms;

  // Stripe states read from storage.
  CounterMetric open_ungracefully_closed_stripe;
  CounterMetric illegal_stripe_commit_id;

  // "ec.throw_on_illegal_state_on_debug": listed only, read by nothing.
  GlobalConstant<bool> throw_on_illegal_state_on_debug;
  // "ec-initial-retry-delay", seconds.
  GlobalConstant<float> initial_retry_delay;

  // Operations waiting for enough devices to come back.
  GaugeMetric waiting_for_devices;
  CounterMetric waited_for_devices;

  // Commits of stripe states.
  CounterMetric commits_sent;
  CounterMetric commits_failed;
};

// The process-wide set: made while the library loads, never destroyed.
EcMetrics& GetEcMetrics();

}  // namespace varnelo

#endif  // VARNELO_EC_EC_METRICS_H_
