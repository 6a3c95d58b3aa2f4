// Copyright the libvarnelo authors.
//
// The tracepoint provider "pattern_detector": the decisions of the classic
// access-pattern detector and of its sequential windows (movement, resets,
// prefetch proposals, prefetch timing and horizon changes). The library
// holds the tracepoints (pattern_detector_trace.cc) and loads the
// tracepoint library at run time when it is present; the probes are the
// separate library libvarnelo_pattern_detector_tp.so that a tracing
// session preloads. Without it, or without a session that enables the
// events, a tracepoint costs one load of its state.
//
// Objects are object numbers of the file; times are monotonic nanoseconds.
//
// This header follows the tracepoint library's protocol: it is read more
// than once, so it has no ordinary include guard.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER pattern_detector

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "file/pattern_detector_tp.h"

#if !defined(VARNELO_FILE_PATTERN_DETECTOR_TP_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define VARNELO_FILE_PATTERN_DETECTOR_TP_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

// The pattern a detector decided for one object access.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, detected_pattern,
    LTTNG_UST_TP_ARGS(const char*, pattern_detector_id, int64_t, start, int64_t,
                      length, const char*, pattern),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(pattern_detector_id,
                                               pattern_detector_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, length, length)
                                    lttng_ust_field_string(pattern, pattern)))

// A window moved forward by `delta` objects.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_moved,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, start, int64_t, end,
                      int64_t, delta),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, start, start)
                                lttng_ust_field_integer(int64_t, end, end)
                                    lttng_ust_field_integer(int64_t, delta,
                                                            delta)))

// A window was reset to follow a new stream.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_reset, LTTNG_UST_TP_ARGS(const char*, window_id),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))

// A window proposed `object`; the prefetch covers `objects_triggered`.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, trigger_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t,
                      objects_triggered),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t,
                                                        objects_triggered,
                                                        objects_triggered)))

// A proposed prefetch finished `duration_ns` after its proposal.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, finished_prefetch,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t,
                      duration_ns),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)
                            lttng_ust_field_integer(int64_t, object, object)
                                lttng_ust_field_integer(int64_t, duration_ns,
                                                        duration_ns)))

// A proposed object was both accessed and prefetched.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_access,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, object, int64_t,
                      access_ns, int64_t, prefetch_ns),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(window_id, window_id)
            lttng_ust_field_integer(int64_t, object, object)
                lttng_ust_field_integer(int64_t, access_ns, access_ns)
                    lttng_ust_field_integer(int64_t, prefetch_ns, prefetch_ns)))

// A window changed its prefetch horizon, and why.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_prefetch_horizon_changed,
    LTTNG_UST_TP_ARGS(const char*, window_id, int64_t, old_prefetch_horizon,
                      int64_t, new_prefetch_horizon, int64_t,
                      wished_prefetch_horizon, int64_t, average_fetch_late_ns,
                      int, congestion, double, objects_per_s_trend, const char*,
                      reason),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_string(window_id, window_id) lttng_ust_field_integer(
            int64_t, old_prefetch_horizon, old_prefetch_horizon)
            lttng_ust_field_integer(int64_t, new_prefetch_horizon,
                                    new_prefetch_horizon)
                lttng_ust_field_integer(int64_t, wished_prefetch_horizon,
                                        wished_prefetch_horizon)
                    lttng_ust_field_integer(int64_t, average_fetch_late_ns,
                                            average_fetch_late_ns)
                        lttng_ust_field_integer(int, congestion, congestion)
                            lttng_ust_field_float(double, objects_per_s_trend,
                                                  objects_per_s_trend)
                                lttng_ust_field_string(reason, reason)))

// A window's adaption statistics were reset on schedule.
LTTNG_UST_TRACEPOINT_EVENT(
    pattern_detector, window_scheduled_metrics_reset,
    LTTNG_UST_TP_ARGS(const char*, window_id),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_string(window_id, window_id)))

#endif  // VARNELO_FILE_PATTERN_DETECTOR_TP_H_

#include <lttng/tracepoint-event.h>
