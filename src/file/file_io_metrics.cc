// Copyright the libvarnelo authors.

#include "file/file_io_metrics.h"

#include <algorithm>

#include "base/log.h"
#include "base/no_destructor.h"
#include "tasks/thread_pool_executor.h"
#include "time/clock.h"

namespace varnelo {

namespace {

[[maybe_unused]] const bool kFileIOMetricsRegisteredAtLoad =
    (GetFileIOMetrics(), true);

NoteFilters SlowFileOperationFilters() {
  return NoteFilters{new MetricUpperLimit(kLogInfo, 5 * kNanosPerSecond),
                     new MetricUpperLimit(kLogWarning, 30 * kNanosPerSecond),
                     new MetricUpperLimit(kLogError, 120 * kNanosPerSecond)};
}

}  // namespace

FileIOMetrics::FileIOMetrics()
    : object_spanning_writes("/client/file/object_spanning_writes",
                             "Write operations that span more than one object",
                             NoteFilters{}),
      object_spanning_reads("/client/file/object_spanning_reads",
                            "Read operations that span more than one object",
                            NoteFilters{}),
      inconsistent_filesize(
          "/client/file/inconsistent_filesize",
          "Number of open operations failed due to inconsistent filesize",
          NoteFilters{new MetricUpperLimit(kLogError, 0)}),
      write_operations("/client/file/write_operations",
                       "Number of write operations", NoteFilters{}),
      write_operations_sync("/client/file/write_operations_sync",
                            "Number of synchronous write operations",
                            NoteFilters{}),
      write_operations_sync_effective(
          "/client/file/write_operations_sync_effective",
          "Number of effective synchronous write operations", NoteFilters{}),
      current_write_sync("/client/file/current_write_sync",
                         "Open files with sync IO pattern", NoteFilters{}),
      current_write_nonsync("/client/file/current_write_nonsync",
                            "Open files with non-sync IO pattern",
                            NoteFilters{}),
      current_write_undecided("/client/file/current_write_undecided",
                              "Open files with undecided sync IO pattern",
                              NoteFilters{}),
      read_size("/client/read/size", "Histogram of read sizes", NoteFilters{}),
      read_latency("/client/read/latency",
                   "Read latency (including barrier wait) histogram",
                   SlowFileOperationFilters()),
      write_size("/client/write/size", "Histogram of write sizes",
                 NoteFilters{}),
      write_latency("/client/write/latency",
                    "Write latency (including barrier wait) histogram",
                    SlowFileOperationFilters()),
      sync_latency("/client/sync/latency",
                   "Sync latency (including barrier wait) histogram",
                   SlowFileOperationFilters()),
      poll_file_size("/client/file/poll_file_size",
                     "Number of times the current file size was polled from "
                     "the data service.",
                     NoteFilters{}),
      poll_file_size_failed(
          "/client/file/poll_file_size_failed",
          "Number of times the current file size could not be "
          "polled from the data service.",
          NoteFilters{}),
      current_open_file_io("/file/current_open_file_io",
                           "Number of FileIOs currently open.",
                           NoteFilters{new MetricUpperLimit(kLogDebug, 0)}),
      pattern_detector_ng("pattern_detector_ng", false),
      archive_file_extensions("archive_file_extensions",
                              ".zip,.npz,.lza,.tar,.tar.gz,.tgz",
                              "File name extensions for aggressive prefetch"),
      prefetch_end_of_file_extensions(
          "prefetch_end_of_file_extensions", ".zip,.npz",
          "File name extensions to prefetch last bytes on open"),
      update_open_file_size_grace_ms("update_open_file_size_grace_ms", 1000,
                                     "Timespan [ms] a file has to be open "
                                     "before stat() calls may sync the "
                                     "filesize with the data service"),
      update_open_file_size_after_stats(
          "update_open_file_size_after_stats", 5,
          "Number of required stat() callsto enable file size polling."),
      update_open_file_size_interval_ms("update_open_file_size_interval_ms",
                                        500,
                                        "Minimum time interval [ms] between "
                                        "two stat() calls that may sync the "
                                        "file size with the data service"),
      prefetch_on_preopen(
          "prefetch_on_preopen", 10,
          "Prefetch the first x objects on preopening a file which "
          "matched the filename pattern. NOT usable for feature "
          "pattern_detector_ng"),
      prefetch_size_on_preopen(
          "prefetch_size_on_preopen", 83886080,
          "Prefetch the first x bytes on preopening a file which "
          "matched the filename pattern. ONLY usable for feature "
          "pattern_detector_ng"),
      segments_threads("threads.segments", 10,
                       "Number of threads for the segments executor"),
      segments_async_threads(
          "threads.segments_async", 10,
          "Number of threads for the segments_async executor"),
      cached_layout_ttl_ms(
          "file.cached_layout_ttl_ms", 10000,
          "Timespan [ms] for which a received file layout may be cached.") {}

GaugeMetric& FileIOMetrics::WritePatternGauge(int32_t write_pattern) {
  switch (write_pattern) {
    case 1:
      return current_write_nonsync;
    case 2:
      return current_write_sync;
    default:
      return current_write_undecided;
  }
}

FileIOMetrics& GetFileIOMetrics() {
  static NoDestructor<FileIOMetrics> metrics;
  return *metrics;
}

ThreadPoolExecutor* GetSegmentsThreadPool() {
  return GetStaticThreadPool(
      "segments", std::max(1, GetFileIOMetrics().segments_threads.Get()));
}

ThreadPoolExecutor* GetSegmentsAsyncThreadPool() {
  return GetStaticThreadPool(
      "segments_async",
      std::max(1, GetFileIOMetrics().segments_async_threads.Get()));
}

}  // namespace varnelo
