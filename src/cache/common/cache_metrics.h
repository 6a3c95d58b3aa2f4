// Copyright the libvarnelo authors.
//
// The metrics of the object cache and its storage I/O, made and registered
// once while the library loads. StorageMetrics counts the traffic with the
// data services, CacheMetrics the cache's operations, contents, memory,
// eviction, prefetch, checksums and quorum reads. Each member is named
// after the last element of its path ("/client/cache/evict_object" is
// GetCacheMetrics().evict_object).
//
// Thread-safety: the metrics are lock-free or lock themselves; update them
// from any thread.

#ifndef VARNELO_CACHE_COMMON_CACHE_METRICS_H_
#define VARNELO_CACHE_COMMON_CACHE_METRICS_H_

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct StorageMetrics {
  StorageMetrics();

  // "/client/storage/..."
  LatencyHistogramMetric write_latency;
  SizeHistogramMetric read_size;
  LatencyHistogramMetric read_latency;
  SizeHistogramMetric write_size;
  CounterMetric bytes_written;
  CounterMetric write_operations;
  CounterMetric bytes_read;
  CounterMetric read_operations;
  CounterMetric read_modify_write;
  CounterMetric read_cache_misses;
  CounterMetric write_with_sync;
  LatencyHistogramMetric deallocate_latency;
  CounterMetric read_from_osd_full_object;
  CounterMetric read_from_osd_blocks;
  CounterMetric full_object_read_gaps;
  CounterMetric sync_operations;
  LatencyHistogramMetric sync_latency;
  // "/client/erasure_coding/..."
  CounterMetric rmw_preloaded_bytes;
  CounterMetric recovery_preloaded_bytes;
  // "/client/cache/quorum_read_bytes"
  CounterMetric quorum_read_bytes;
  // "/client/storage/unaligned_write"
  CounterMetric unaligned_write;
};

struct CacheMetrics {
  CacheMetrics();

  // Operations.
  CounterMetric read_operations;
  CounterMetric prefetch_operations;
  CounterMetric read_operations_direct;
  CounterMetric read_operations_bytes;
  CounterMetric write_operations;
  CounterMetric write_operations_bytes;
  CounterMetric write_operations_sync;
  CounterMetric write_operations_sync_effective;
  CounterMetric write_operations_direct;
  CounterMetric truncate_operations;
  CounterMetric sync_operations;
  CounterMetric flush_operations;
  CounterMetric reordered_truncate_operations;
  CounterMetric replayed_truncate_operations;
  CounterMetric encrypted_write_truncate;
  CounterMetric unaligned_direct_write;
  CounterMetric unaligned_direct_appends;
  CounterMetric unaligned_direct_read;
  // "/client/unaligned_direct_op_rejected"
  CounterMetric unaligned_direct_op_rejected;
  CounterMetric async_writes;
  CounterMetric blocked_waiting_for_async_write;
  GaugeMetricWithStats blocked_waiting_for_same_block_direct_io;
  GaugeMetricWithStats writes_in_progress;
  CounterMetric concurrent_modification_errors;
  CounterMetric handled_concurrent_modification_errors;
  CounterMetric notify_close_sent;
  CounterMetric notify_close_failed;
  CounterMetric update_filesize_with_dirty_eof;
  // "/client/qemu_migration_sync"
  CounterMetric qemu_migration_sync;
  CounterMetric stash_read_bytes;
  CounterMetric stash_write_bytes;

  // Contents, memory and eviction.
  GaugeMetric current_full_objects_cached;
  GaugeMetric current_blocked_objects_cached;
  CounterMetric cached_as_full_object;
  CounterMetric cached_as_blocks;
  CounterMetric full_object_instead_of_blocked;
  CounterMetric blocked_object_instead_of_full;
  CounterMetric partially_read_full_objects;
  GaugeMetricWithStats current_dirty_objects;
  GaugeMetric current_cache_size_objects;
  GaugeMetric max_cache_size_bytes;
  GaugeMetricWithStats current_cache_size_bytes;
  GaugeMetricWithStats current_active_caches;
  SizeHistogramMetric allocation_size;
  CounterMetric blocked_waiting_for_memory;
  LatencyHistogramMetric blocked_waiting_for_memory_time;
  GaugeMetric current_blocked_waiting_for_memory;
  CounterMetric allocation_wait;
  CounterMetric evict_object;
  CounterMetric evict_nothing_found;
  CounterMetric evict_dirty_object;
  CounterMetric evict_unused_object;
  CounterMetric evict_fully_read_object;
  LatencyHistogramMetric evict_for_object_allocation;
  CounterMetric evict_chose_dirty_object;
  CounterMetric evict_chose_clean_object;
  CounterMetric evict_chose_prefetched_discarded_object;
  CounterMetric eviction_failed;
  CounterMetric dropped_data_due_to_close_error;

  // Reads, prefetch, checksums and quorum reads.
  LatencyHistogramMetric cache_read_latency;
  LatencyHistogramMetric pagecache_injection_time;
  CounterMetric offloaded_crc;
  CounterMetric read_crc_errors;
  CounterMetric read_crc_errors_fatal;
  CounterMetric objects_prefetched;
  GaugeMetric prefetches_in_flight;
  CounterMetric prefetched_but_unused_objects;
  LatencyHistogramMetric accessed_after_prefetch;
  CounterMetric quorum_read;
  CounterMetric quorum_read_fallback;
};

StorageMetrics& GetStorageMetrics();
CacheMetrics& GetCacheMetrics();

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_CACHE_METRICS_H_
