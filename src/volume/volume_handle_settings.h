// Copyright the libvarnelo authors.
//
// The tunables and metrics of the volume handle: staged files, deferred
// write-back, the periodic tasks of a volume and the reopening of files,
// registered once while the library loads.
//
// Thread-safety: the tunables and metrics are thread-safe themselves.

#ifndef VARNELO_VOLUME_VOLUME_HANDLE_SETTINGS_H_
#define VARNELO_VOLUME_VOLUME_HANDLE_SETTINGS_H_

#include <cstdint>

namespace varnelo {

class CounterMetric;
class GaugeMetric;
class HistogramMetric;

struct VolumeHandleMetrics {
  GaugeMetric& deferred_writeback_files_in_flight;
  GaugeMetric& deferred_writeback_bytes_in_flight;
  HistogramMetric& deferred_writeback_backlog;
  CounterMetric& blocked_waiting_for_writes_in_flight;
  CounterMetric& concurrent_rename_path_map_collision;
  GaugeMetric& current_blocked_waiting_for_writes_in_flight;
  GaugeMetric& current_blocked_waiting_for_close;
  CounterMetric& blocked_waiting_for_close;
  CounterMetric& reopen_invalid_signature;
  CounterMetric& reopen_invalid_signature_failures;
};

const VolumeHandleMetrics& GetVolumeHandleMetrics();

int64_t LazyCloseGcIntervalMs();         // "lazy_close_gc_interval_ms"
int64_t UnusedFileCloseTimeoutS();       // "unused_file_close_timeout_s"
bool FilePreOpenDisabled();              // "disable_file_pre_open"
int32_t AsyncFlushThreads();             // "threads.async_flush"
int64_t AsyncFlushFileLimit();           // "async_flush_file_limit"
int64_t AsyncFlushBytesLimit();          // "async_flush_bytes_limit"
int32_t ForceStagedFiles();              // "force_staged_files": -1, 0 or 1
int64_t PeriodicVolumeTasksIntervalS();  // "periodic_volume_tasks_interval_s"

}  // namespace varnelo

#endif  // VARNELO_VOLUME_VOLUME_HANDLE_SETTINGS_H_
