// Copyright the libvarnelo authors.

#include "ec/ec_metrics.h"

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kEcMetricsRegisteredAtLoad = (GetEcMetrics(), true);

}  // namespace

EcMetrics::EcMetrics()
    : current_active_segment_leases(
          "/client/erasure_coding/current_active_segment_leases",
          "Number of currently active ec segment leases",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      current_waiting_segment_lease(
          "/client/erasure_coding/current_waiting_segment_lease",
          "Number of segments currently waiting to acquire lease",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      blocked_waiting_for_lease(
          "/client/erasure_coding/blocked_waiting_for_lease",
          "Number of times a client had to wait for an EC lease"),
      lease_negotiation_rounds(
          "/client/erasure_coding/lease_negotiation_rounds",
          "Negotiation rounds required to acquire lease",
          metrics::MetricDescription::NO_UNIT, {1, 2, 3, 4, 5, 10, 25, 100},
          NoteFilters{new MetricUpperLimit(kLogInfo, 5),
                      new MetricUpperLimit(kLogWarning, 10),
                      new MetricUpperLimit(kLogError, 20)}),
      lease_negotiation_time(
          "/client/erasure_coding/lease_negotiation_time",
          "Histogram of times required to acquire lease",
          NoteFilters{new MetricUpperLimit(kLogInfo, 500000000),
                      new MetricUpperLimit(kLogWarning, 2000000000),
                      new MetricUpperLimit(kLogError, 10000000000)}),
      fast_leases_acquired("/client/erasure_coding/fast_leases_acquired",
                           "Acquired fast leases during file opening",
                           NoteFilters{}),
      fast_leases_failed("/client/erasure_coding/fast_leases_failed",
                         "Failed fast leases during file opening",
                         NoteFilters{new MetricUpperLimit(kLogInfo, 1)}),
      acquire_timeout_unlock_all(
          "/client/erasure_coding/acquire_timeout_unlock_all",
          "Number of unlock all calls to restart acquire procedure.",
          NoteFilters{}),
      late_renewal(
          "/client/erasure_coding/late_renewal",
          "Number of times an EC lease was renewed after it already timed out",
          NoteFilters{new MetricUpperLimit(kLogWarning, 0)}),
      timed_out_lease_renewals(
          "/client/erasure_coding/timed_out_lease_renewals",
          "Number of EC lease renewals which timed out",
          NoteFilters{new MetricUpperLimit(kLogWarning, 0)}),
      estimated_ec_state_round_trip_time_ms(
          "ec.estimated_ec_state_round_trip_time_ms", 250,
          "Estimated request round trip used as factor for lease "
          "negotiation."),
      lease_renewal_interval_ms(
          "ec.lease_renewal_interval_ms", 15000,
          "Milliseconds between two consecutive lease renewal calls."),
      throttle_after_num_attempts("ec.throttle_after_num_attempts", 10,
                                  "Throttle lease negotiation."),
      interactive_time_to_wait_s(
          "ec.interactive_time_to_wait_s", 15,
          "Seconds to wait in interactive mode before giving up"),
      max_cancel_timeout_ms(
          "ec.max_cancel_timeout_ms", 1000,
          "If waiting for leases, wake up after this time and checkif "
          "operation is canceled."),
      open_ungracefully_closed_stripe(
          "/client/erasure_coding/open_ungracefully_closed_stripe",
          "Number of times an ungracefully closed stripe was opened",
          NoteFilters{}),
      illegal_stripe_commit_id(
          "/client/erasure_coding/illegal_stripe_commit_id",
          "Number of times the client encountered an illegal stripe commit ID",
          NoteFilters{}),
      throw_on_illegal_state_on_debug("ec.throw_on_illegal_state_on_debug",
                                      true, ""),
      initial_retry_delay(
          "ec-initial-retry-delay", 1.0f,
          "Initial delay in seconds to retry EC operations with exponential "
          "backoff"),
      waiting_for_devices(
          "/client/erasure_coding/waiting_for_devices",
          "Number of operations waiting for enough available devices",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      waited_for_devices(
          "/client/erasure_coding/waited_for_devices",
          "Total number of retried operations which were waiting for enough "
          "available devices",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      commits_sent("/client/erasure_coding/commits_sent",
                   "Sent out commit calls", NoteFilters{}),
      commits_failed("/client/erasure_coding/commits_failed",
                     "Failed commit calls", NoteFilters{}) {}

EcMetrics& GetEcMetrics() {
  static NoDestructor<EcMetrics> metrics;
  return *metrics;
}

}  // namespace varnelo
