// Copyright the libvarnelo authors.
//
// The metrics of snapshotted files ("/client/file/snapshot/..."),
// registered while the library loads.
//
//   GetSnapshotMetrics().read_misses.Increment();
//
// Thread-safety: the metrics update atomically.

#ifndef VARNELO_FILE_SNAPSHOT_METRICS_H_
#define VARNELO_FILE_SNAPSHOT_METRICS_H_

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct SnapshotMetrics {
  SnapshotMetrics();

  // In nanoseconds.
  LatencyHistogramMetric cache_transfer_latency;
  LatencyHistogramMetric overlay_add_latency;
  CounterMetric read_misses;
  CounterMetric write_copy_to_overlay;
};

// The process-wide set: made while the library loads, never destroyed.
SnapshotMetrics& GetSnapshotMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_SNAPSHOT_METRICS_H_
