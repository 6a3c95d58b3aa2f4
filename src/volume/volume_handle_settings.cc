// Copyright the libvarnelo authors.

#include "volume/volume_handle_settings.h"

#include <string>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

NoteFilters AboveZero(int level) {
  return NoteFilters{new MetricUpperLimit(level, 0)};
}

const VolumeHandleMetrics& MakeVolumeHandleMetrics() {
  static const NoDestructor<VolumeHandleMetrics> metrics(VolumeHandleMetrics{
      *new GaugeMetric(
          "/file/deferred_writeback/files_in_flight",
          "Current number of files being written back asynchronously",
          AboveZero(kLogDebug)),
      *new GaugeMetric(
          "/file/deferred_writeback/bytes_in_flight",
          "Current number of bytes (approx) being written back asynchronously",
          NoteFilters{}),
      *new LatencyHistogramMetric("/file/deferred_writeback/backlog",
                                  "Histogram of current backlog at time when "
                                  "deferred writeback was scheduled",
                                  NoteFilters{}),
      *new CounterMetric(
          "/file/deferred_writeback/blocked_waiting_for_writes_in_flight",
          "Number of times an application was blocked during close waiting "
          "for writes in flight",
          AboveZero(kLogInfo)),
      *new CounterMetric(
          "/file/oft/concurrent_rename_path_map_collision",
          "Number of times a concurrent rename caused an open to be retried "
          "as the fileid changed between metadata request and opening of "
          "file.",
          AboveZero(kLogInfo)),
      *new GaugeMetric("/file/deferred_writeback/"
                       "current_blocked_waiting_for_writes_in_flight",
                       "Number of IO calls that are currently blocked during "
                       "close waiting for writes "
                       "in flight",
                       AboveZero(kLogInfo)),
      *new GaugeMetric(
          "/file/oft/current_blocked_waiting_for_close",
          "Number of IO calls that are currently blocked waiting for a file "
          "to be closed",
          AboveZero(kLogInfo)),
      *new CounterMetric(
          "/file/oft/blocked_waiting_for_close",
          "Number of IO calls that were blocked waiting for a file to be "
          "closed",
          AboveZero(kLogDebug)),
      *new CounterMetric(
          "/file/reopen_invalid_signature",
          "Number of times the client attempted to reopened a file due to "
          "an invalid capability signature.",
          AboveZero(kLogWarning)),
      *new CounterMetric(
          "/file/reopen_invalid_signature_failures",
          "Number of times the client failed to reopen a file due to an "
          "invalid capability signature.",
          AboveZero(kLogWarning)),
  });
  return *metrics;
}

template <typename T>
const GlobalConstant<T>& Tunable(const char* name, T value, const char* help) {
  return *new GlobalConstant<T>(name, value, help);
}

struct VolumeHandleTunables {
  const GlobalConstant<int>& lazy_close_gc_interval_ms;
  const GlobalConstant<int>& unused_file_close_timeout_s;
  const GlobalConstant<bool>& disable_file_pre_open;
  const GlobalConstant<int>& async_flush_threads;
  const GlobalConstant<int>& async_flush_file_limit;
  const GlobalConstant<int>& async_flush_bytes_limit;
  const GlobalConstant<int>& force_staged_files;
  const GlobalConstant<int>& periodic_volume_tasks_interval_s;
};

const VolumeHandleTunables& GetTunables() {
  static const NoDestructor<VolumeHandleTunables> tunables(VolumeHandleTunables{
      Tunable("lazy_close_gc_interval_ms", 10000,
              "Interval in millis the garbage collector checks for unused "
              "lazily closed "
              "files"),
      Tunable("unused_file_close_timeout_s", 30,
              "The timespan in seconds after that an unsued lazily closed or "
              "prefetched "
              "file is closed"),
      Tunable("disable_file_pre_open", false, "Disable file pre open feature."),
      Tunable("threads.async_flush", 16,
              "Number of threads for the async_flush executor"),
      Tunable("async_flush_file_limit", 500,
              "Number of files that can be flushed asynchronously"),
      Tunable("async_flush_bytes_limit", 1073741824,
              "Limit asynchronous flush to this number of bytes"),
      Tunable("force_staged_files", -1,
              "Staged files are files that are kept exceeding their natural "
              "lifetime "
              "dictated by the existence of FileHandles. -1 = staged files are "
              "coupled to "
              "deferred writeback,  0 = disable staged files always,  1 = "
              "enable staged "
              "files always"),
      Tunable("periodic_volume_tasks_interval_s", 60,
              "Interval in seconds to execute periodic volume tasks"),
  });
  return *tunables;
}

[[maybe_unused]] const bool kVolumeHandleSettingsRegisteredAtLoad =
    (GetTunables(), MakeVolumeHandleMetrics(), true);

}  // namespace

const VolumeHandleMetrics& GetVolumeHandleMetrics() {
  return MakeVolumeHandleMetrics();
}
int64_t LazyCloseGcIntervalMs() {
  return GetTunables().lazy_close_gc_interval_ms.Get();
}
int64_t UnusedFileCloseTimeoutS() {
  return GetTunables().unused_file_close_timeout_s.Get();
}
bool FilePreOpenDisabled() { return GetTunables().disable_file_pre_open.Get(); }
int32_t AsyncFlushThreads() { return GetTunables().async_flush_threads.Get(); }
int64_t AsyncFlushFileLimit() {
  return GetTunables().async_flush_file_limit.Get();
}
int64_t AsyncFlushBytesLimit() {
  return GetTunables().async_flush_bytes_limit.Get();
}
int32_t ForceStagedFiles() { return GetTunables().force_staged_files.Get(); }
int64_t PeriodicVolumeTasksIntervalS() {
  return GetTunables().periodic_volume_tasks_interval_s.Get();
}

}  // namespace varnelo
