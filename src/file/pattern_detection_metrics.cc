// Copyright the libvarnelo authors.

#include "file/pattern_detection_metrics.h"

#include <algorithm>

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kPatternDetectionMetricsRegisteredAtLoad =
    (GetPatternDetectionMetrics(), true);

}  // namespace

PatternDetectionMetrics::PatternDetectionMetrics()
    : number_of_sequential_windows(
          "number_of_sequential_windows", 3,
          "Number of sequential windows to use in pattern detector"),
      consider_fetched_early_ms(
          "sequential_window_consider_fetched_early_ms", 1000,
          "If prefetches are more than this before the access we consider "
          "them too early."),
      consider_fetched_late_ms(
          "sequential_window_consider_fetched_late_ms", 150,
          "If prefetches are less than this before the access we consider "
          "them too late."),
      detected_patterns(
          "/client/file/prefetcher_detected_patterns",
          "Total number of times a pattern was detected for an IO operation",
          {"undecided", "random", "expecting sequential", "sequential"},
          NoteFilters{}),
      pattern_detector_ng_json_path(
          "pattern_detector_ng_json_path", "",
          "Path to a json configuration for the pattern detector"),
      current_undecided("/client/file/current_undecided",
                        "Open files with undecided IO pattern", NoteFilters{}),
      current_random("/client/file/current_random",
                     "Open files with random IO pattern", NoteFilters{}),
      current_expecting_sequential("/client/file/current_expecting_sequential",
                                   "Open files with sequential IO pattern",
                                   NoteFilters{}),
      current_sequential("/client/file/current_sequential",
                         "Open files with sequential IO pattern",
                         NoteFilters{}),
      dropped_active_windows(
          "/client/file/dropped_active_windows",
          "Dropped sequential windows although prefetches were in flight",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      prefetched_objects_evicted(
          "/client/file/prefetched_objects_evicted",
          "Number of prefetched objects that were evicted and caused a "
          "prefetch decrement.",
          NoteFilters{}),
      access_after_prefetch(
          "/client/file/access_after_prefetch",
          "How long after a prefetch is the data actually accessed.",
          NoteFilters{}),
      prefetch_congestion_detected(
          "/client/file/prefetch_congestion_detected",
          "Number of times the prefetch horizon was reduced due to "
          "congestion.",
          NoteFilters{new MetricUpperLimit(kLogInfo, 0)}),
      prefetch_no_objects_ahead(
          "/client/cache/prefetch_no_objects_ahead",
          "How many objects a prefetch is ahead of the currently read "
          "object.",
          metrics::MetricDescription::NO_UNIT,
          {1, 3, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 200, 300, 500,
           1000},
          NoteFilters{new MetricUpperLimit(kLogInfo, 60),
                      new MetricUpperLimit(kLogWarning, 150),
                      new MetricUpperLimit(kLogError, 199)}),
      window_size("sequential_window_size", 5,
                  "Number of consecutive objects to which IO is considered "
                  "sequential"),
      max_increase("sequential_window_max_increase", 12,
                   "Maximum increase of the prefetch horizon"),
      max_congested_increase(
          "sequential_window_max_congested_increase", 1,
          "Maximum increase of the prefetch horizon when congested"),
      min_adaption_interval_ms(
          "sequential_window_min_adaption_interval_ms", 300,
          "Minimum time spent between window modifications"),
      reset_stats_interval_ms(
          "sequential_window_reset_stats_interval_ms", 30000,
          "Time in ms after which the statistics for window adaption should "
          "be reset"),
      min_adaption_samples(
          "sequential_window_min_adaption_samples", 3,
          "Minimum number of samples necessary for window adaption"),
      nr_items_for_slope(
          "sequential_window_nr_items_for_slope", 4,
          "Number of items in the history used for slope calculation. A "
          "higher value will decrease the reaction speed on congestion."),
      min_nr_prefetch_latencies(
          "sequential_window_min_nr_prefetch_latencies", 2,
          "Minimum number of prefetch latencies required before deciding for "
          "a new prefetch horizon."),
      max_prefetch_horizon("sequential_window_max_prefetch_horizon", 15,
                           "Maximum prefetch horizon that is used."),
      initial_prefetch_horizon("sequential_window_initial_prefetch_horizon", 2,
                               "Initially used prefeth horizon."),
      disable_congestion_control(
          "sequential_window_disable_congestion_control", false,
          "Disable congestion control and increase window up to "
          "max_prefetch_horizon"),
      min_percent_object_usage(
          "sequential_window_min_percent_object_usage", 40,
          "Minimum this percent of the object size has to be used to "
          "trigger prefetching."),
      force_pattern("seqiential_window_force_pattern", 0,
                    "Force a static pattern: 1 = Random, 3 = Sequential"),
      static_prefetch_horizon("sequential_window_static_prefetch_horizon", 0,
                              "Static prefetch horizon for testing") {}

GaugeMetricWithStats* PatternDetectionMetrics::PatternGauge(
    AccessPattern pattern) {
  switch (pattern) {
    case AccessPattern::kUndecided:
      return &current_undecided;
    case AccessPattern::kRandom:
      return &current_random;
    case AccessPattern::kExpectingSequential:
      return &current_expecting_sequential;
    case AccessPattern::kSequential:
      return &current_sequential;
  }
  return nullptr;
}

PatternDetectionMetrics& GetPatternDetectionMetrics() {
  static NoDestructor<PatternDetectionMetrics> metrics;
  return *metrics;
}

WindowTunables ReadWindowTunables() {
  const PatternDetectionMetrics& m = GetPatternDetectionMetrics();
  WindowTunables t;
  t.window_size = std::max(1, m.window_size.Get());
  t.initial_horizon = ReadInitialHorizon();
  t.max_horizon = std::max(t.initial_horizon, m.max_prefetch_horizon.Get());
  t.max_increase = std::max(0, m.max_increase.Get());
  t.max_congested_increase =
      std::clamp(m.max_congested_increase.Get(), 0, t.max_increase);
  t.min_adaption_interval_ms = m.min_adaption_interval_ms.Get();
  t.reset_stats_interval_ms = m.reset_stats_interval_ms.Get();
  t.min_adaption_samples = std::max(1, m.min_adaption_samples.Get());
  t.nr_items_for_slope = m.nr_items_for_slope.Get();
  t.min_nr_prefetch_latencies = std::max(0, m.min_nr_prefetch_latencies.Get());
  t.disable_congestion_control = m.disable_congestion_control.Get();
  t.min_percent_object_usage = m.min_percent_object_usage.Get();
  t.force_pattern = ReadForcedPattern();
  const int static_horizon = m.static_prefetch_horizon.Get();
  t.static_horizon =
      static_horizon == 0 ? 0 : std::clamp(static_horizon, 1, t.max_horizon);
  return t;
}

int ReadInitialHorizon() {
  return std::max(1,
                  GetPatternDetectionMetrics().initial_prefetch_horizon.Get());
}

int ReadForcedPattern() {
  const int force = GetPatternDetectionMetrics().force_pattern.Get();
  return force == static_cast<int>(AccessPattern::kRandom) ||
                 force == static_cast<int>(AccessPattern::kSequential)
             ? force
             : 0;
}

int ReadNumberOfSequentialWindows() {
  return std::max(
      1, GetPatternDetectionMetrics().number_of_sequential_windows.Get());
}

}  // namespace varnelo
