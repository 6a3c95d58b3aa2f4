// Copyright the libvarnelo authors.
//
// The named tunables, the feature flag and the metrics of plain files,
// registered while the library loads so that the option table and the
// metrics page list them before the first file is opened.
//
//   GetFileIOMetrics().read_size.Add(range.size(), 1);
//   if (GetFileIOMetrics().pattern_detector_ng.IsEnabled()) ...
//
// Tunables are read at every use; nothing caches their values.
//
// Thread-safety: the metrics update atomically; the tunables are relaxed
// atomics.

#ifndef VARNELO_FILE_FILE_IO_METRICS_H_
#define VARNELO_FILE_FILE_IO_METRICS_H_

#include <cstdint>
#include <string>

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

class ThreadPoolExecutor;

struct FileIOMetrics {
  FileIOMetrics();

  // Reads and writes whose range covers more than one object.
  CounterMetric object_spanning_writes;
  CounterMetric object_spanning_reads;
  CounterMetric inconsistent_filesize;
  CounterMetric write_operations;
  CounterMetric write_operations_sync;
  CounterMetric write_operations_sync_effective;
  // Open files by their write/sync classification: undecided, non-sync,
  // sync (PatternDetector::kWriteSync*).
  GaugeMetric current_write_sync;
  GaugeMetric current_write_nonsync;
  GaugeMetric current_write_undecided;
  SizeHistogramMetric read_size;
  LatencyHistogramMetric read_latency;
  SizeHistogramMetric write_size;
  LatencyHistogramMetric write_latency;
  LatencyHistogramMetric sync_latency;
  CounterMetric poll_file_size;
  CounterMetric poll_file_size_failed;
  GaugeMetricWithStats current_open_file_io;

  FeatureFlag pattern_detector_ng;
  // "archive_file_extensions", "prefetch_end_of_file_extensions": comma
  // separated name endings.
  GlobalConstant<std::string> archive_file_extensions;
  GlobalConstant<std::string> prefetch_end_of_file_extensions;
  // "update_open_file_size_*": when stat calls of an open file refresh
  // its size from the data services.
  GlobalConstant<long> update_open_file_size_grace_ms;
  GlobalConstant<int> update_open_file_size_after_stats;
  GlobalConstant<long> update_open_file_size_interval_ms;
  // "prefetch_on_preopen" (objects, classic detector),
  // "prefetch_size_on_preopen" (bytes, stream detector).
  GlobalConstant<int> prefetch_on_preopen;
  GlobalConstant<long> prefetch_size_on_preopen;
  // "threads.segments", "threads.segments_async": read when the pools are
  // made.
  GlobalConstant<int> segments_threads;
  GlobalConstant<int> segments_async_threads;
  // "file.cached_layout_ttl_ms"
  GlobalConstant<int> cached_layout_ttl_ms;

  // Gauge of a write/sync classification (0 undecided, 1 non-sync, 2 sync).
  GaugeMetric& WritePatternGauge(int32_t write_pattern);
};

// The process-wide set: made while the library loads, never destroyed.
FileIOMetrics& GetFileIOMetrics();

// The process-wide pools "segments" (per-segment fan-out of the file-wide
// steps) and "segments_async" (background work of plain files), made on
// first use.
ThreadPoolExecutor* GetSegmentsThreadPool();
ThreadPoolExecutor* GetSegmentsAsyncThreadPool();

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_IO_METRICS_H_
