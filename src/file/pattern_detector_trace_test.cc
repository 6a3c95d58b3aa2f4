// Copyright the libvarnelo authors.

#include "file/pattern_detector_trace.h"

#include <gtest/gtest.h>

namespace varnelo {
namespace {

// Without a tracing session nothing enables the events, and the emitters
// return at the state check.
TEST(PatternDetectorTraceTest, EventsAreOffWithoutASession) {
  EXPECT_FALSE(
      lttng_ust_tracepoint_enabled(pattern_detector, detected_pattern));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(pattern_detector, window_moved));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(pattern_detector, window_reset));
  EXPECT_FALSE(
      lttng_ust_tracepoint_enabled(pattern_detector, trigger_prefetch));
  EXPECT_FALSE(
      lttng_ust_tracepoint_enabled(pattern_detector, finished_prefetch));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(pattern_detector, window_access));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(pattern_detector,
                                            window_prefetch_horizon_changed));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(pattern_detector,
                                            window_scheduled_metrics_reset));
  TraceDetectedPattern("file", 1, 2, AccessPattern::kRandom);
  TraceWindowMoved("file[0]", 1, 5, 1);
  TraceWindowReset("file[0]");
  TraceTriggerPrefetch("file[0]", 3, 1);
  TraceFinishedPrefetch("file[0]", 3, 10);
  TraceWindowAccess("file[0]", 3, 10, 20);
  TraceHorizonChanged("file[0]", 2, 4, 4, 100, false, 0.0,
                      "prefetches are too late");
  TraceScheduledMetricsReset("file[0]");
}

}  // namespace
}  // namespace varnelo
