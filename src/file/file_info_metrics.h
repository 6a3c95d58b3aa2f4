// Copyright the libvarnelo authors.
//
// The metrics of open files and their handles ("/files/...", "/file/..."),
// registered while the library loads.
//
//   GetFileInfoMetrics().current_file_handles.Increment();
//
// Thread-safety: the metrics update atomically.

#ifndef VARNELO_FILE_FILE_INFO_METRICS_H_
#define VARNELO_FILE_FILE_INFO_METRICS_H_

#include "metrics/scalar_metrics.h"

namespace varnelo {

struct FileInfoMetrics {
  FileInfoMetrics();

  // Raised by every handle's constructor, lowered by its destructor.
  GaugeMetricWithStats current_file_handles;
  // Raised by every FileInfo's constructor, lowered by its destructor.
  GaugeMetricWithStats current_open_files;
  CounterMetric reopen_lazily_closed_file;
  CounterMetric deferred_writeback;
};

// The process-wide set: made while the library loads, never destroyed.
FileInfoMetrics& GetFileInfoMetrics();

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_INFO_METRICS_H_
