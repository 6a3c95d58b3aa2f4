// Copyright the libvarnelo authors.

#include "cache/common/cache_metrics.h"

#include <cstdint>

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

NoteFilters Above(int32_t level, uint64_t limit) {
  return NoteFilters{new MetricUpperLimit(level, limit)};
}

NoteFilters AboveZero(int32_t level) { return Above(level, 0); }

// Data-service calls: slow at 5 s, worrying at 30 s, broken at 120 s.
NoteFilters DataServiceLatencyLimits() {
  return NoteFilters{new MetricUpperLimit(kLogInfo, 5000000000),
                     new MetricUpperLimit(kLogWarning, 30000000000),
                     new MetricUpperLimit(kLogError, 120000000000)};
}

}  // namespace

StorageMetrics::StorageMetrics()
    : write_latency("/client/storage/write_latency",
                    "OSD write latency histogram", DataServiceLatencyLimits()),
      read_size("/client/storage/read_size",
                "Histogram of data sizes read from OSD", NoteFilters{}),
      read_latency("/client/storage/read_latency", "OSD read latency histogram",
                   DataServiceLatencyLimits()),
      write_size("/client/storage/write_size",
                 "Histogram of data sizes written to OSD", NoteFilters{}),
      bytes_written("/client/storage/bytes_written",
                    "Bytes written to Storage Devices", NoteFilters{}),
      write_operations("/client/storage/write_operations",
                       "Write operations to Storage Devices", NoteFilters{}),
      bytes_read("/client/storage/bytes_read",
                 "Bytes read from Storage Devices", NoteFilters{}),
      read_operations("/client/storage/read_operations",
                      "Read operation from Storage Devices", NoteFilters{}),
      read_modify_write(
          "/client/storage/read_modify_write",
          "Number of times data needed to be read in order to execute a write",
          NoteFilters{}),
      read_cache_misses("/client/storage/read_cache_misses",
                        "Read operations (not prefetch) that trigger reads "
                        "from Storage Devices",
                        NoteFilters{}),
      write_with_sync("/client/storage/write_with_sync",
                      "Number of block writes on storage server",
                      NoteFilters{}),
      deallocate_latency("/client/storage/deallocate_latency",
                         "OSD deallocate latency histogram",
                         DataServiceLatencyLimits()),
      read_from_osd_full_object("/client/storage/read_from_osd_full_object",
                                "Number of object reads on storage server",
                                NoteFilters{}),
      read_from_osd_blocks("/client/storage/read_from_osd_blocks",
                           "Number of block reads on storage server",
                           NoteFilters{}),
      full_object_read_gaps("/client/storage/full_object_read_gaps",
                            "Number of times a full object was read while "
                            "some data was already present",
                            NoteFilters{}),
      sync_operations("/client/storage/sync_operations",
                      "Number of sync operations sent to disk", NoteFilters{}),
      sync_latency("/client/storage/sync_latency", "OSD sync latency histogram",
                   DataServiceLatencyLimits()),
      rmw_preloaded_bytes(
          "/client/erasure_coding/rmw_preloaded_bytes",
          "Total preloaded bytes required for Read-Modify-Write cycles",
          NoteFilters{}),
      recovery_preloaded_bytes(
          "/client/erasure_coding/recovery_preloaded_bytes",
          "Total preloaded bytes required for Recovery operations",
          NoteFilters{}),
      quorum_read_bytes(
          "/client/cache/quorum_read_bytes",
          "Number of bytes read from storage devices by quorum reads",
          NoteFilters{}),
      unaligned_write("/client/storage/unaligned_write",
                      "Number of unaligned write operations", NoteFilters{}) {}

CacheMetrics::CacheMetrics()
    : read_operations("/client/cache/read_operations",
                      "Number of read operations", NoteFilters{}),
      prefetch_operations("/client/cache/prefetch_operations",
                          "Number of prefetch operations", NoteFilters{}),
      read_operations_direct("/client/cache/read_operations_direct",
                             "Number of O_DIRECT read operations",
                             NoteFilters{}),
      read_operations_bytes("/client/cache/read_operations_bytes",
                            "Number of bytes read", NoteFilters{}),
      write_operations("/client/cache/write_operations",
                       "Number of total write operations", NoteFilters{}),
      write_operations_bytes("/client/cache/write_operations_bytes",
                             "Number of bytes written", NoteFilters{}),
      write_operations_sync("/client/cache/write_operations_sync",
                            "Number of synchronous write operations",
                            NoteFilters{}),
      write_operations_sync_effective(
          "/client/cache/write_operations_sync_effective",
          "Number of effective synchronous write operations", NoteFilters{}),
      write_operations_direct("/client/cache/write_operations_direct",
                              "Number of total O_DIRECT write operations",
                              NoteFilters{}),
      truncate_operations("/client/cache/truncate_operations",
                          "Number of truncate operations", NoteFilters{}),
      sync_operations("/client/cache/sync_operations",
                      "Number of sync operations", NoteFilters{}),
      flush_operations("/client/cache/flush_operations",
                       "Number of flush operations", NoteFilters{}),
      reordered_truncate_operations(
          "/client/cache/reordered_truncate_operations",
          "Number of reordered truncate operations", NoteFilters{}),
      replayed_truncate_operations("/client/cache/replayed_truncate_operations",
                                   "Number of replayed truncate operations",
                                   NoteFilters{}),
      encrypted_write_truncate("/client/cache/encrypted_write_truncate",
                               "Number piggy-backed truncate on writes",
                               NoteFilters{}),
      unaligned_direct_write("/client/cache/unaligned_direct_write",
                             "Number of unaligned O_DIRECT write operations",
                             NoteFilters{}),
      unaligned_direct_appends(
          "/client/cache/unaligned_direct_appends",
          "Number of unaligned O_DIRECT append writes requiring two RPC "
          "round-trips)",
          NoteFilters{}),
      unaligned_direct_read("/client/cache/unaligned_direct_read",
                            "Number of unaligned O_DIRECT read operations",
                            NoteFilters{}),
      unaligned_direct_op_rejected(
          "/client/unaligned_direct_op_rejected",
          "Number of unaligned direct IO operations (O_DIRECT)",
          AboveZero(kLogInfo)),
      async_writes("/client/cache/async_writes", "Number of async. write-backs",
                   NoteFilters{}),
      blocked_waiting_for_async_write(
          "/client/cache/blocked_waiting_for_async_write",
          "Number of times a write had to wait for an async. write",
          NoteFilters{}),
      blocked_waiting_for_same_block_direct_io(
          "/client/cache/blocked_waiting_for_same_block_direct_io",
          "Number of IO operations that are currently blocked waiting for a "
          "concurrent direct read/write on same block",
          AboveZero(kLogInfo)),
      writes_in_progress("/client/cache/writes_in_progress",
                         "Number of writes in progress", AboveZero(kLogDebug)),
      concurrent_modification_errors(
          "/client/cache/concurrent_modification_errors",
          "Number of times the data service rejected a non-block-aligned "
          "write due to concurrent modification by another client",
          AboveZero(kLogInfo)),
      handled_concurrent_modification_errors(
          "/client/cache/handled_concurrent_modification_errors",
          "Number of times the client handled a non-block-aligned write that "
          "was rejected by the data service due to concurrent modification "
          "by another client",
          AboveZero(kLogInfo)),
      notify_close_sent("/client/cache/notify_close_sent",
                        "Number of time a notify close RPC was sent",
                        NoteFilters{}),
      notify_close_failed("/client/cache/notify_close_failed",
                          "Number of times a notify close RPC failed",
                          NoteFilters{}),
      update_filesize_with_dirty_eof(
          "/client/cache/update_filesize_with_dirty_eof",
          "Number of times a new file size was discovered while the old EOF "
          "object was dirty",
          NoteFilters{}),
      qemu_migration_sync("/client/qemu_migration_sync",
                          "Number of times a QEMU live-migration was presumed",
                          NoteFilters{}),
      stash_read_bytes("/client/cache/stash_read_bytes",
                       "Bytes read from stash area", NoteFilters{}),
      stash_write_bytes("/client/cache/stash_write_bytes",
                        "Bytes written to stash area", NoteFilters{}),
      current_full_objects_cached("/client/cache/current_full_objects_cached",
                                  "Number of objects cached as full objects",
                                  NoteFilters{}),
      current_blocked_objects_cached(
          "/client/cache/current_blocked_objects_cached",
          "Number of objects cached as blocks", NoteFilters{}),
      cached_as_full_object("/client/cache/cached_as_full_object",
                            "Number of objects cached as full objects",
                            NoteFilters{}),
      cached_as_blocks("/client/cache/cached_as_blocks",
                       "Number of objects cached as blocks", NoteFilters{}),
      full_object_instead_of_blocked(
          "/client/cache/full_object_instead_of_blocked",
          "Number of times a CachedFullObject was cached but IO suggested to "
          "cache in blocks",
          NoteFilters{}),
      blocked_object_instead_of_full(
          "/client/cache/blocked_object_instead_of_full",
          "Number of times a CachedBlockedObject was cached but IO suggested "
          "to cache a full object",
          NoteFilters{}),
      partially_read_full_objects(
          "/client/cache/partially_read_full_objects",
          "Number of full cached objects that have been read partially",
          NoteFilters{}),
      current_dirty_objects("/client/cache/current_dirty_objects",
                            "Number of dirty objects", NoteFilters{}),
      current_cache_size_objects("/client/cache/current_cache_size_objects",
                                 "Number of objects currently cached",
                                 NoteFilters{}),
      max_cache_size_bytes("/client/cache/max_cache_size_bytes",
                           "Maximum number of bytes available for caching",
                           NoteFilters{}),
      current_cache_size_bytes("/client/cache/current_cache_size_bytes",
                               "Number of bytes currently cached",
                               NoteFilters{}),
      current_active_caches("/client/cache/current_active_caches",
                            "Number of currently active caches", NoteFilters{}),
      allocation_size("/client/cache/allocation_size", "", NoteFilters{}),
      blocked_waiting_for_memory(
          "/client/cache/blocked_waiting_for_memory",
          "Number of times an object allocation had to wait for memory to "
          "become available",
          AboveZero(kLogInfo)),
      blocked_waiting_for_memory_time(
          "/client/cache/blocked_waiting_for_memory_time",
          "Histogram of times an IO calls were blocked waiting for memory",
          NoteFilters{new MetricUpperLimit(kLogInfo, 2000000000),
                      new MetricUpperLimit(kLogWarning, 15000000000),
                      new MetricUpperLimit(kLogError, 60000000000)}),
      current_blocked_waiting_for_memory(
          "/client/cache/current_blocked_waiting_for_memory",
          "Number object allocations waiting for memory to become available",
          AboveZero(kLogInfo)),
      allocation_wait("/client/cache/allocation_wait",
                      "Number of times an object allocation had to wait "
                      "because it could not evict any objects",
                      AboveZero(kLogInfo)),
      evict_object("/client/cache/evict_object", "Number of object evictions",
                   NoteFilters{}),
      evict_nothing_found("/client/cache/evict_nothing_found",
                          "Number of object evictions that did not find an "
                          "object to evict",
                          AboveZero(kLogWarning)),
      evict_dirty_object("/client/cache/evict_dirty_object",
                         "Number of object dirty evictions (require "
                         "write-back)",
                         NoteFilters{}),
      evict_unused_object("/client/cache/evict_unused_object",
                          "Number of unused object evictions", NoteFilters{}),
      evict_fully_read_object("/client/cache/evict_fully_read_object",
                              "Number of object evictions of fully read "
                              "objects",
                              NoteFilters{}),
      evict_for_object_allocation(
          "/client/cache/evict_for_object_allocation",
          "Delay observed in object allocation",
          NoteFilters{new MetricUpperLimit(kLogInfo, 500000000),
                      new MetricUpperLimit(kLogWarning, 10000000000),
                      new MetricUpperLimit(kLogError, 60000000000)}),
      evict_chose_dirty_object("/client/cache/evict_chose_dirty_object",
                               "Number of evicts that chose a dirty object",
                               NoteFilters{}),
      evict_chose_clean_object("/client/cache/evict_chose_clean_object",
                               "Number of evicts that chose a clean object",
                               NoteFilters{}),
      evict_chose_prefetched_discarded_object(
          "/client/cache/evict_chose_prefetched_discarded_object",
          "Number of evicts that chose an object that was prefetched and then "
          "later discarded as the read stream moved forward.",
          NoteFilters{}),
      eviction_failed("/client/cache/eviction_failed",
                      "Number of times eviction failed because object was "
                      "modified",
                      AboveZero(kLogInfo)),
      dropped_data_due_to_close_error(
          "/client/cache/dropped_data_due_to_close_error",
          "Number of dirty objects that had to be dropped due to errors",
          AboveZero(kLogWarning)),
      cache_read_latency(
          "/client/cache/cache_read_latency",
          "Cached read latency in nanoseconds", DefaultLatencyBucketsUs(),
          NoteFilters{new MetricUpperLimit(kLogInfo, 1000000),
                      new MetricUpperLimit(kLogWarning, 100000000),
                      new MetricUpperLimit(kLogError, 1000000000)}),
      pagecache_injection_time("/client/cache/pagecache_injection_time",
                               "Latency of pagecache injection", NoteFilters{}),
      offloaded_crc("/client/cache/offloaded_crc",
                    "Number of crcs that were computed with workers",
                    NoteFilters{}),
      read_crc_errors(
          "/client/cache/read_crc_errors",
          "Number of read crc errors, potentially solved by re-read",
          AboveZero(kLogInfo)),
      read_crc_errors_fatal(
          "/client/cache/read_crc_errors_fatal",
          "Number of read crc errors that could not be resolved",
          AboveZero(kLogWarning)),
      objects_prefetched("/client/cache/objects_prefetched",
                         "Number of objects prefetched into the cache",
                         NoteFilters{}),
      prefetches_in_flight(
          "/client/cache/prefetches_in_flight",
          "Number of prefetch reads in flight to the storage service.",
          AboveZero(kLogDebug)),
      prefetched_but_unused_objects(
          "/client/cache/prefetched_but_unused_objects",
          "Number of prefetched objects, which were not used",
          AboveZero(kLogInfo)),
      accessed_after_prefetch(
          "/client/cache/accessed_after_prefetch",
          "Histogram of time elapsed after prefetch until data was accessed",
          NoteFilters{}),
      quorum_read("/client/cache/quorum_read",
                  "Number of times a client attempted a quorum read",
                  NoteFilters{}),
      quorum_read_fallback("/client/cache/quorum_read_fallback",
                           "Number of times a client failed a quorum read",
                           NoteFilters{}) {}

StorageMetrics& GetStorageMetrics() {
  static NoDestructor<StorageMetrics> metrics;
  return *metrics;
}

CacheMetrics& GetCacheMetrics() {
  static NoDestructor<CacheMetrics> metrics;
  return *metrics;
}

namespace {
// The metrics page lists them from the library's load on, not only from
// the first file opened.
[[maybe_unused]] const bool kCacheMetricsRegisteredAtLoad =
    (GetStorageMetrics(), GetCacheMetrics(), true);
}  // namespace

}  // namespace varnelo
