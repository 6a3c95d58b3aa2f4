// Copyright the libvarnelo authors.

#include "crash/metric_pusher_metrics.h"

namespace varnelo::metric_pusher_metrics {

CounterMetric metric_pushes(
    "/client/monitoring/metric_pushes",
    "Number of times monitoring metrics have been pushed", NoteFilters{});
CounterMetric metric_pushes_failed(
    "/client/monitoring/metric_pushes_failed",
    "Number of times a push of monitoring metrics has failed", NoteFilters{});
GaugeMetric current_push_delay_secs(
    "/client/monitoring/current_push_delay_secs",
    "Current metric push delay in seconds", NoteFilters{});

}  // namespace varnelo::metric_pusher_metrics
