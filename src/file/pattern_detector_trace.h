// Copyright the libvarnelo authors.
//
// Emitters of the "pattern_detector" trace events (pattern_detector_tp.h),
// for the classic detector and its sequential windows:
//
//   TraceWindowMoved(window_id_, start_, end_, shift);
//
// Each asks the event's state first and does nothing more while no tracing
// session enables the event, so a call site needs no test of its own.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_FILE_PATTERN_DETECTOR_TRACE_H_
#define VARNELO_FILE_PATTERN_DETECTOR_TRACE_H_

#include <cstdint>
#include <string>

#include "base/access_pattern.h"
#include "file/pattern_detector_tp.h"

namespace varnelo {

inline void TraceDetectedPattern(const std::string& detector_id, int64_t object,
                                 int64_t bytes, AccessPattern pattern) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, detected_pattern)) {
    lttng_ust_do_tracepoint(pattern_detector, detected_pattern,
                            detector_id.c_str(), object, bytes,
                            AccessPatternName(pattern));
  }
}

inline void TraceWindowMoved(const std::string& window_id, int64_t start,
                             int64_t end, int64_t delta) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, window_moved)) {
    lttng_ust_do_tracepoint(pattern_detector, window_moved, window_id.c_str(),
                            start, end, delta);
  }
}

inline void TraceWindowReset(const std::string& window_id) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, window_reset)) {
    lttng_ust_do_tracepoint(pattern_detector, window_reset, window_id.c_str());
  }
}

inline void TraceTriggerPrefetch(const std::string& window_id, int64_t object,
                                 int64_t objects_triggered) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, trigger_prefetch)) {
    lttng_ust_do_tracepoint(pattern_detector, trigger_prefetch,
                            window_id.c_str(), object, objects_triggered);
  }
}

inline void TraceFinishedPrefetch(const std::string& window_id, int64_t object,
                                  int64_t duration_ns) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, finished_prefetch)) {
    lttng_ust_do_tracepoint(pattern_detector, finished_prefetch,
                            window_id.c_str(), object, duration_ns);
  }
}

inline void TraceWindowAccess(const std::string& window_id, int64_t object,
                              int64_t access_ns, int64_t prefetch_ns) {
  if (lttng_ust_tracepoint_enabled(pattern_detector, window_access)) {
    lttng_ust_do_tracepoint(pattern_detector, window_access, window_id.c_str(),
                            object, access_ns, prefetch_ns);
  }
}

inline void TraceHorizonChanged(const std::string& window_id,
                                int64_t old_horizon, int64_t new_horizon,
                                int64_t wished_horizon,
                                int64_t average_fetch_late_ns, bool congestion,
                                double objects_per_s_trend,
                                const char* reason) {
  if (lttng_ust_tracepoint_enabled(pattern_detector,
                                   window_prefetch_horizon_changed)) {
    lttng_ust_do_tracepoint(pattern_detector, window_prefetch_horizon_changed,
                            window_id.c_str(), old_horizon, new_horizon,
                            wished_horizon, average_fetch_late_ns,
                            congestion ? 1 : 0, objects_per_s_trend, reason);
  }
}

inline void TraceScheduledMetricsReset(const std::string& window_id) {
  if (lttng_ust_tracepoint_enabled(pattern_detector,
                                   window_scheduled_metrics_reset)) {
    lttng_ust_do_tracepoint(pattern_detector, window_scheduled_metrics_reset,
                            window_id.c_str());
  }
}

}  // namespace varnelo

#endif  // VARNELO_FILE_PATTERN_DETECTOR_TRACE_H_
