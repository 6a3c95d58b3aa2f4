// Copyright the libvarnelo authors.
//
// The metrics of the metrics pusher, registered when the library is loaded
// so that they are listed (as 0) before the first push and in processes
// that never push.
//
// Thread-safety: the metrics' own.

#ifndef VARNELO_CRASH_METRIC_PUSHER_METRICS_H_
#define VARNELO_CRASH_METRIC_PUSHER_METRICS_H_

#include "metrics/scalar_metrics.h"

namespace varnelo::metric_pusher_metrics {

extern CounterMetric metric_pushes;  // "/client/monitoring/metric_pushes"
extern CounterMetric metric_pushes_failed;   // ".../metric_pushes_failed"
extern GaugeMetric current_push_delay_secs;  // ".../current_push_delay_secs"

}  // namespace varnelo::metric_pusher_metrics

#endif  // VARNELO_CRASH_METRIC_PUSHER_METRICS_H_
