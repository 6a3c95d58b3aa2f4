// Copyright the libvarnelo authors.
//
// The metrics of files whose data lies at an external location
// ("/client/external_location/..."), registered while the library loads so
// that the metrics page lists them before the first such file is read.
// The qualified counters are keyed by texts that name the location
// ("external-location-id=<id>") or its bucket ("url=<bucket url>").
//
//   GetCloudFileMetrics().read_operations.IncrementBy("url=" + bucket, 1);
//
// Thread-safety: the metrics update atomically or under their own mutex.

#ifndef VARNELO_FILE_CLOUD_FILE_METRICS_H_
#define VARNELO_FILE_CLOUD_FILE_METRICS_H_

#include "metrics/histogram_metric.h"
#include "metrics/qualified_metrics.h"

namespace varnelo {

struct CloudFileMetrics {
  CloudFileMetrics();

  // Every attempt, failed ones included, in nanoseconds.
  LatencyHistogramMetric read_latency;
  // Keyed by "url=" and the bucket URL.
  DynamicQualifiedCounterMetric bytes_read;
  DynamicQualifiedCounterMetric read_operations;
  // Keyed by "code=<libcurl code>,external-location-id=<id>".
  DynamicQualifiedCounterMetric curl_error_codes;
  // Keyed by "external-location-id=<id>".
  DynamicQualifiedCounterMetric connect_errors;
  DynamicQualifiedCounterMetric ssl_errors;
  // Keyed by "code=<http status>,external-location-id=<id>".
  DynamicQualifiedCounterMetric http_status_code;
  // Keyed by "external-location-id=<id>".
  DynamicQualifiedCounterMetric access_forbidden;
};

// The process-wide set: made while the library loads, never destroyed.
CloudFileMetrics& GetCloudFileMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_CLOUD_FILE_METRICS_H_
