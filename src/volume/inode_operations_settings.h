// Copyright the libvarnelo authors.
//
// The process-wide metrics and named tunables of the inode operations,
// shared by the inode operations of all volumes and made when the library
// loads.
//
// Thread-safety: metrics are atomic; tunables are read on each use.

#ifndef VARNELO_VOLUME_INODE_OPERATIONS_SETTINGS_H_
#define VARNELO_VOLUME_INODE_OPERATIONS_SETTINGS_H_

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct InodeOperationsMetrics {
  LatencyHistogramMetric& read_latency;
  LatencyHistogramMetric& write_latency;
  CounterMetric& lookups;
  CounterMetric& cached_lookups;
  CounterMetric& updates;
  CounterMetric& keep_by_policy;
  CounterMetric& keep_by_mount_time;
  CounterMetric& keep_by_open_time;
  GaugeMetric& lookup_table_size;
  CounterMetric& readdir_cache_hit;
  CounterMetric& readdir_cache_miss;
  CounterMetric& readdir_prefetch;
  CounterMetric& readdir_prefetch_cached;
  GaugeMetric& readdir_prefetch_in_flight;
  GaugeMetric& readdir_prefetch_skipped;
  HistogramMetric& readdir_chunk_size;
  CounterMetric& getacl_cache_hit;
  CounterMetric& getacl_cache_miss;
};

const InodeOperationsMetrics& GetInodeOperationsMetrics();

// "disable_external_location_io".
bool ExternalLocationIoDisabled();
// "force-disable-page-cache".
bool PageCacheForceDisabled();
// "disable-readdir-prefetch".
bool ReaddirPrefetchDisabled();
// The feature flag "deprioritize-readdir".
bool DeprioritizeReaddir();

}  // namespace varnelo

#endif  // VARNELO_VOLUME_INODE_OPERATIONS_SETTINGS_H_
