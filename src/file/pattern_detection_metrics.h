// Copyright the libvarnelo authors.
//
// The named tunables and metrics of the access-pattern detectors (the
// sequential windows and the stream detector), registered while the
// library loads so that the option table and the metrics page list them
// before the first file is opened.
//
//   GetPatternDetectionMetrics().dropped_active_windows.Increment();
//   int size = GetPatternDetectionMetrics().window_size.Get();
//
// Tunables are read at every use and may be overridden by the registry at
// any time; readers that need a consistent, usable set take it through
// ReadWindowTunables(), which validates the values first.
//
// Thread-safety: the metrics update atomically; the tunables are relaxed
// atomics.

#ifndef VARNELO_FILE_PATTERN_DETECTION_METRICS_H_
#define VARNELO_FILE_PATTERN_DETECTION_METRICS_H_

#include <string>

#include "base/access_pattern.h"
#include "base/global_constant.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct PatternDetectionMetrics {
  PatternDetectionMetrics();

  // The gauge of the windows whose pattern is `pattern` (one per value
  // 0..3); null for any other value.
  GaugeMetricWithStats* PatternGauge(AccessPattern pattern);

  // First group: the detector.
  GlobalConstant<int> number_of_sequential_windows;
  GlobalConstant<int> consider_fetched_early_ms;
  GlobalConstant<int> consider_fetched_late_ms;
  CounterArrayMetric<4> detected_patterns;
  GlobalConstant<std::string> pattern_detector_ng_json_path;

  // Third group: the windows and their horizon.
  GaugeMetricWithStats current_undecided;
  GaugeMetricWithStats current_random;
  GaugeMetricWithStats current_expecting_sequential;
  GaugeMetricWithStats current_sequential;
  CounterMetric dropped_active_windows;
  CounterMetric prefetched_objects_evicted;
  LatencyHistogramMetric access_after_prefetch;
  CounterMetric prefetch_congestion_detected;
  HistogramMetric prefetch_no_objects_ahead;
  GlobalConstant<int> window_size;
  GlobalConstant<int> max_increase;
  GlobalConstant<int> max_congested_increase;
  GlobalConstant<int> min_adaption_interval_ms;
  GlobalConstant<int> reset_stats_interval_ms;
  GlobalConstant<int> min_adaption_samples;
  GlobalConstant<int> nr_items_for_slope;
  GlobalConstant<int> min_nr_prefetch_latencies;
  GlobalConstant<int> max_prefetch_horizon;
  GlobalConstant<int> initial_prefetch_horizon;
  GlobalConstant<bool> disable_congestion_control;
  GlobalConstant<int> min_percent_object_usage;
  GlobalConstant<int> force_pattern;
  GlobalConstant<int> static_prefetch_horizon;
};

// The process-wide set: made while the library loads, never destroyed.
PatternDetectionMetrics& GetPatternDetectionMetrics();

// The window tunables as one usable set, read now. Values that the
// registry or an option may have set out of range are brought back into
// it, so that no window divides by zero or steps its horizon outside
// [initial_horizon, max_horizon]:
//   window_size >= 1; initial_horizon >= 1; max_horizon >= initial_horizon;
//   0 <= max_congested_increase <= max_increase; min_adaption_samples >= 1;
//   min_nr_prefetch_latencies >= 0; static_horizon 0 (off) or within
//   [1, max_horizon]; force_pattern 0 (off), Random or Sequential (any
//   other value counts as off).
struct WindowTunables {
  int window_size;
  int initial_horizon;
  int max_horizon;
  int max_increase;
  int max_congested_increase;
  int64_t min_adaption_interval_ms;
  int64_t reset_stats_interval_ms;
  int min_adaption_samples;
  int nr_items_for_slope;
  int min_nr_prefetch_latencies;
  bool disable_congestion_control;
  int min_percent_object_usage;
  int force_pattern;
  int static_horizon;
};
WindowTunables ReadWindowTunables();
// The two members of the set that every window reset reads, alone (the
// same rules as above): initial_horizon and force_pattern.
int ReadInitialHorizon();
int ReadForcedPattern();

// "number_of_sequential_windows", at least 1.
int ReadNumberOfSequentialWindows();

}  // namespace varnelo

#endif  // VARNELO_FILE_PATTERN_DETECTION_METRICS_H_
