// Copyright the libvarnelo authors.
//
// The metrics of the advisory locks ("/client/locks/..."), registered
// while the library loads so that the metrics page lists them before the
// first lock is taken.
//
//   GetAdvisoryLockMetrics().local_lock_conflicts.Increment();
//
// Thread-safety: the metrics update atomically.

#ifndef VARNELO_FILE_ADVISORY_LOCK_METRICS_H_
#define VARNELO_FILE_ADVISORY_LOCK_METRICS_H_

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct AdvisoryLockMetrics {
  AdvisoryLockMetrics();

  // Setting locks.
  GaugeMetric waiting_for_lock;
  GaugeMetric waiting_for_local_lock;
  CounterMetric nr_of_lock_retries;
  CounterMetric local_lock_conflicts;
  CounterMetric lock_conflicts;
  CounterMetric lock_interrupts;

  // Renewal.
  GaugeMetric periodic_renews_in_flight;
  CounterMetric renew_failed_due_conflict;
  CounterMetric renew_failed_due_rpc_error;

  // The I/O path's check of the locks.
  CounterMetric block_waiting_for_replay_events;
  GaugeMetricWithStats block_waiting_for_replay;
  CounterMetric lost_locks;
  CounterMetric renew_wait_without_notification;
  CounterMetric renew_wait_during_canceled_timer;
  LatencyHistogramMetric renew_wait_timer_scheduled_in;

  // Latencies, in nanoseconds.
  LatencyHistogramMetric time_to_timeout;
  LatencyHistogramMetric renew_latency;
  LatencyHistogramMetric setlock_latency;
  LatencyHistogramMetric unlock_latency;
};

// The process-wide set: made while the library loads, never destroyed.
AdvisoryLockMetrics& GetAdvisoryLockMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_ADVISORY_LOCK_METRICS_H_
