// Copyright the libvarnelo authors.

#include "cache/common/cache_tunables.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <gtest/gtest.h>

#include "cache/common/cache_metrics.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "metrics/metric_registry.h"

namespace varnelo {
namespace {

GlobalConstantInterface* FindTunable(const std::string& name) {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->name() == name) return constant;
  }
  return nullptr;
}

// Each tunable is registered under its name, can be set as an option with
// its help text, and starts at its documented default.
TEST(CacheTunables, RegisteredWithDefaultsAndHelpTexts) {
  struct Case {
    const char* name;
    const char* default_text;
    const char* help;
  };
  const Case kCases[] = {
      {"disable-quorum-read", "0", "Disable quorum read"},
      {"send-direct-flag", "1", "Send direct flag with IO"},
      {"enable-experimental-pagecache-injection", "0",
       "Enable injecting data into the pagecache."},
      {"force-block-level-caching", "0", "Force block level caching."},
      {"quorum-read-file-size-limit", "2097152",
       "Maximum file size to read data with quorum reads"},
      {"verify-crc-after-read", "1", "Verify CRC after read"},
      {"threads.pagecache", "4",
       "Number of worker threads that synchronously push data into the "
       "pagecache."},
      {"force-block-caching-up-to-bytes", "131072",
       "Do block level caching if first IO is smaller than this"},
      {"cache-cleanup-interval-s", "5", "Interval to cleanup object cache"},
      {"evict-prefetched-data-timeout-s", "60",
       "Interval to cleanup object cache"},
      {"cache-cleanup-dirty-data-timeout-s", "5",
       "Time after which dirty cached data is written back automatically"},
      {"cache-cleanup-bypass-switcher-timeout-s", "5",
       "Time after witch unused bypass switchers are removed"},
      {"cache-max-writeback-delay-ms", "1000",
       "Maximum time that a writeback may be delayed after the last access "
       "of the object before creating backpressure and synchronously "
       "writing it back."},
      {"cache-max-dirty-objects", "600",
       "Maximum number of dirty objects that the cache can hold."},
      {"pagecache-injection-threshold-bytes", "6553600",
       "Do not inject the fastread object if it is smaller than this."},
      {"enable-unaligned-direct-io", "1",
       "Offloads read-modify-write cycles for unaligned write to data "
       "service"},
      {"threads.prefetch", "192",
       "Number of threads for the prefetch executor"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    GlobalConstantInterface* constant = FindTunable(c.name);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->DefaultValueToString(), c.default_text);
    EXPECT_TRUE(constant->IsDefault());
    const auto* option =
        GetInternalOptionsDescription().find_nothrow(c.name, false);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->description(), c.help);
  }
}

TEST(CacheTunables, PiggybackTruncateFlagIsOnAndCanBeSwitchedOff) {
  EXPECT_TRUE(encryption_piggyback_truncate_on_write.IsEnabled());
  EXPECT_TRUE(
      FeatureFlag::ApplyByName("noencryption_piggyback_truncate_on_write"));
  EXPECT_FALSE(encryption_piggyback_truncate_on_write.IsEnabled());
  EXPECT_TRUE(
      FeatureFlag::ApplyByName("encryption_piggyback_truncate_on_write"));
  EXPECT_TRUE(encryption_piggyback_truncate_on_write.IsEnabled());
}

enum class Kind { kCounter, kGauge, kGaugeWithMax, kLatency, kSize };

bool IsKind(Metric* metric, Kind kind) {
  switch (kind) {
    case Kind::kCounter:
      return dynamic_cast<CounterMetric*>(metric) != nullptr;
    case Kind::kGauge:
      return dynamic_cast<GaugeMetric*>(metric) != nullptr &&
             dynamic_cast<GaugeMetricWithStats*>(metric) == nullptr;
    case Kind::kGaugeWithMax:
      return dynamic_cast<GaugeMetricWithStats*>(metric) != nullptr;
    case Kind::kLatency:
      return dynamic_cast<LatencyHistogramMetric*>(metric) != nullptr;
    case Kind::kSize:
      return dynamic_cast<SizeHistogramMetric*>(metric) != nullptr;
  }
  return false;
}

// Paths, kinds and descriptions are what operators and dashboards see;
// every one is registered from the library's load on.
TEST(CacheMetrics, RegisteredAtLoadWithKindsAndDescriptions) {
  struct Case {
    const char* path;
    Kind kind;
    const char* description;
  };
  const Case kCases[] = {
      {"/client/storage/write_latency", Kind::kLatency,
       "OSD write latency histogram"},
      {"/client/storage/read_size", Kind::kSize,
       "Histogram of data sizes read from OSD"},
      {"/client/storage/read_latency", Kind::kLatency,
       "OSD read latency histogram"},
      {"/client/storage/write_size", Kind::kSize,
       "Histogram of data sizes written to OSD"},
      {"/client/storage/bytes_written", Kind::kCounter,
       "Bytes written to Storage Devices"},
      {"/client/storage/write_operations", Kind::kCounter,
       "Write operations to Storage Devices"},
      {"/client/storage/bytes_read", Kind::kCounter,
       "Bytes read from Storage Devices"},
      {"/client/storage/read_operations", Kind::kCounter,
       "Read operation from Storage Devices"},
      {"/client/storage/read_modify_write", Kind::kCounter,
       "Number of times data needed to be read in order to execute a write"},
      {"/client/storage/read_cache_misses", Kind::kCounter,
       "Read operations (not prefetch) that trigger reads from Storage "
       "Devices"},
      {"/client/storage/write_with_sync", Kind::kCounter,
       "Number of block writes on storage server"},
      {"/client/storage/deallocate_latency", Kind::kLatency,
       "OSD deallocate latency histogram"},
      {"/client/storage/read_from_osd_full_object", Kind::kCounter,
       "Number of object reads on storage server"},
      {"/client/storage/read_from_osd_blocks", Kind::kCounter,
       "Number of block reads on storage server"},
      {"/client/storage/full_object_read_gaps", Kind::kCounter,
       "Number of times a full object was read while some data was already "
       "present"},
      {"/client/storage/sync_operations", Kind::kCounter,
       "Number of sync operations sent to disk"},
      {"/client/storage/sync_latency", Kind::kLatency,
       "OSD sync latency histogram"},
      {"/client/erasure_coding/rmw_preloaded_bytes", Kind::kCounter,
       "Total preloaded bytes required for Read-Modify-Write cycles"},
      {"/client/erasure_coding/recovery_preloaded_bytes", Kind::kCounter,
       "Total preloaded bytes required for Recovery operations"},
      {"/client/cache/quorum_read_bytes", Kind::kCounter,
       "Number of bytes read from storage devices by quorum reads"},
      {"/client/storage/unaligned_write", Kind::kCounter,
       "Number of unaligned write operations"},
      {"/client/cache/read_operations", Kind::kCounter,
       "Number of read operations"},
      {"/client/cache/prefetch_operations", Kind::kCounter,
       "Number of prefetch operations"},
      {"/client/cache/read_operations_direct", Kind::kCounter,
       "Number of O_DIRECT read operations"},
      {"/client/cache/read_operations_bytes", Kind::kCounter,
       "Number of bytes read"},
      {"/client/cache/write_operations", Kind::kCounter,
       "Number of total write operations"},
      {"/client/cache/write_operations_bytes", Kind::kCounter,
       "Number of bytes written"},
      {"/client/cache/write_operations_sync", Kind::kCounter,
       "Number of synchronous write operations"},
      {"/client/cache/write_operations_sync_effective", Kind::kCounter,
       "Number of effective synchronous write operations"},
      {"/client/cache/write_operations_direct", Kind::kCounter,
       "Number of total O_DIRECT write operations"},
      {"/client/cache/truncate_operations", Kind::kCounter,
       "Number of truncate operations"},
      {"/client/cache/sync_operations", Kind::kCounter,
       "Number of sync operations"},
      {"/client/cache/flush_operations", Kind::kCounter,
       "Number of flush operations"},
      {"/client/cache/reordered_truncate_operations", Kind::kCounter,
       "Number of reordered truncate operations"},
      {"/client/cache/replayed_truncate_operations", Kind::kCounter,
       "Number of replayed truncate operations"},
      {"/client/cache/encrypted_write_truncate", Kind::kCounter,
       "Number piggy-backed truncate on writes"},
      {"/client/cache/unaligned_direct_write", Kind::kCounter,
       "Number of unaligned O_DIRECT write operations"},
      {"/client/cache/unaligned_direct_appends", Kind::kCounter,
       "Number of unaligned O_DIRECT append writes requiring two RPC "
       "round-trips)"},
      {"/client/cache/unaligned_direct_read", Kind::kCounter,
       "Number of unaligned O_DIRECT read operations"},
      {"/client/unaligned_direct_op_rejected", Kind::kCounter,
       "Number of unaligned direct IO operations (O_DIRECT)"},
      {"/client/cache/async_writes", Kind::kCounter,
       "Number of async. write-backs"},
      {"/client/cache/blocked_waiting_for_async_write", Kind::kCounter,
       "Number of times a write had to wait for an async. write"},
      {"/client/cache/blocked_waiting_for_same_block_direct_io",
       Kind::kGaugeWithMax,
       "Number of IO operations that are currently blocked waiting for a "
       "concurrent direct read/write on same block"},
      {"/client/cache/writes_in_progress", Kind::kGaugeWithMax,
       "Number of writes in progress"},
      {"/client/cache/concurrent_modification_errors", Kind::kCounter,
       "Number of times the data service rejected a non-block-aligned write "
       "due to concurrent modification by another client"},
      {"/client/cache/handled_concurrent_modification_errors", Kind::kCounter,
       "Number of times the client handled a non-block-aligned write that "
       "was rejected by the data service due to concurrent modification by "
       "another client"},
      {"/client/cache/notify_close_sent", Kind::kCounter,
       "Number of time a notify close RPC was sent"},
      {"/client/cache/notify_close_failed", Kind::kCounter,
       "Number of times a notify close RPC failed"},
      {"/client/cache/update_filesize_with_dirty_eof", Kind::kCounter,
       "Number of times a new file size was discovered while the old EOF "
       "object was dirty"},
      {"/client/qemu_migration_sync", Kind::kCounter,
       "Number of times a QEMU live-migration was presumed"},
      {"/client/cache/stash_read_bytes", Kind::kCounter,
       "Bytes read from stash area"},
      {"/client/cache/stash_write_bytes", Kind::kCounter,
       "Bytes written to stash area"},
      {"/client/cache/current_full_objects_cached", Kind::kGauge,
       "Number of objects cached as full objects"},
      {"/client/cache/current_blocked_objects_cached", Kind::kGauge,
       "Number of objects cached as blocks"},
      {"/client/cache/cached_as_full_object", Kind::kCounter,
       "Number of objects cached as full objects"},
      {"/client/cache/cached_as_blocks", Kind::kCounter,
       "Number of objects cached as blocks"},
      {"/client/cache/full_object_instead_of_blocked", Kind::kCounter,
       "Number of times a CachedFullObject was cached but IO suggested to "
       "cache in blocks"},
      {"/client/cache/blocked_object_instead_of_full", Kind::kCounter,
       "Number of times a CachedBlockedObject was cached but IO suggested to "
       "cache a full object"},
      {"/client/cache/partially_read_full_objects", Kind::kCounter,
       "Number of full cached objects that have been read partially"},
      {"/client/cache/current_dirty_objects", Kind::kGaugeWithMax,
       "Number of dirty objects"},
      {"/client/cache/current_cache_size_objects", Kind::kGauge,
       "Number of objects currently cached"},
      {"/client/cache/max_cache_size_bytes", Kind::kGauge,
       "Maximum number of bytes available for caching"},
      {"/client/cache/current_cache_size_bytes", Kind::kGaugeWithMax,
       "Number of bytes currently cached"},
      {"/client/cache/current_active_caches", Kind::kGaugeWithMax,
       "Number of currently active caches"},
      {"/client/cache/allocation_size", Kind::kSize, ""},
      {"/client/cache/blocked_waiting_for_memory", Kind::kCounter,
       "Number of times an object allocation had to wait for memory to "
       "become available"},
      {"/client/cache/blocked_waiting_for_memory_time", Kind::kLatency,
       "Histogram of times an IO calls were blocked waiting for memory"},
      {"/client/cache/current_blocked_waiting_for_memory", Kind::kGauge,
       "Number object allocations waiting for memory to become available"},
      {"/client/cache/allocation_wait", Kind::kCounter,
       "Number of times an object allocation had to wait because it could "
       "not evict any objects"},
      {"/client/cache/evict_object", Kind::kCounter,
       "Number of object evictions"},
      {"/client/cache/evict_nothing_found", Kind::kCounter,
       "Number of object evictions that did not find an object to evict"},
      {"/client/cache/evict_dirty_object", Kind::kCounter,
       "Number of object dirty evictions (require write-back)"},
      {"/client/cache/evict_unused_object", Kind::kCounter,
       "Number of unused object evictions"},
      {"/client/cache/evict_fully_read_object", Kind::kCounter,
       "Number of object evictions of fully read objects"},
      {"/client/cache/evict_for_object_allocation", Kind::kLatency,
       "Delay observed in object allocation"},
      {"/client/cache/evict_chose_dirty_object", Kind::kCounter,
       "Number of evicts that chose a dirty object"},
      {"/client/cache/evict_chose_clean_object", Kind::kCounter,
       "Number of evicts that chose a clean object"},
      {"/client/cache/evict_chose_prefetched_discarded_object", Kind::kCounter,
       "Number of evicts that chose an object that was prefetched and then "
       "later discarded as the read stream moved forward."},
      {"/client/cache/eviction_failed", Kind::kCounter,
       "Number of times eviction failed because object was modified"},
      {"/client/cache/dropped_data_due_to_close_error", Kind::kCounter,
       "Number of dirty objects that had to be dropped due to errors"},
      {"/client/cache/cache_read_latency", Kind::kLatency,
       "Cached read latency in nanoseconds"},
      {"/client/cache/pagecache_injection_time", Kind::kLatency,
       "Latency of pagecache injection"},
      {"/client/cache/offloaded_crc", Kind::kCounter,
       "Number of crcs that were computed with workers"},
      {"/client/cache/read_crc_errors", Kind::kCounter,
       "Number of read crc errors, potentially solved by re-read"},
      {"/client/cache/read_crc_errors_fatal", Kind::kCounter,
       "Number of read crc errors that could not be resolved"},
      {"/client/cache/objects_prefetched", Kind::kCounter,
       "Number of objects prefetched into the cache"},
      {"/client/cache/prefetches_in_flight", Kind::kGauge,
       "Number of prefetch reads in flight to the storage service."},
      {"/client/cache/prefetched_but_unused_objects", Kind::kCounter,
       "Number of prefetched objects, which were not used"},
      {"/client/cache/accessed_after_prefetch", Kind::kLatency,
       "Histogram of time elapsed after prefetch until data was accessed"},
      {"/client/cache/quorum_read", Kind::kCounter,
       "Number of times a client attempted a quorum read"},
      {"/client/cache/quorum_read_fallback", Kind::kCounter,
       "Number of times a client failed a quorum read"},
  };
  std::map<std::string, Metric*> registered = MetricRegistry::Get()->Snapshot();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto it = registered.find(c.path);
    ASSERT_NE(it, registered.end());
    EXPECT_TRUE(IsKind(it->second, c.kind));
    EXPECT_EQ(it->second->description(), c.description);
  }
}

TEST(CacheMetrics, LimitNotesAtTheirLevels) {
  CacheMetrics& metrics = GetCacheMetrics();
  EXPECT_TRUE(metrics.evict_nothing_found.GetNotes().empty());
  metrics.evict_nothing_found.Increment();
  std::vector<MetricNote> notes = metrics.evict_nothing_found.GetNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].level, kLogWarning);
  EXPECT_NE(notes[0].text.find("Value above limit of 0"), std::string::npos);

  // Three notes on the data-service latencies: 5 s Info, 30 s Warning,
  // 120 s Error. A value of 60 s passes the first two limits.
  StorageMetrics& storage = GetStorageMetrics();
  storage.write_latency.Add(60000000000, 1);
  notes = storage.write_latency.GetNotes();
  std::vector<int32_t> levels;
  for (const MetricNote& note : notes) levels.push_back(note.level);
  EXPECT_NE(std::find(levels.begin(), levels.end(), kLogWarning), levels.end());
  EXPECT_EQ(std::find(levels.begin(), levels.end(), kLogError), levels.end());
}

TEST(CacheMetrics, GaugesWithMaximumShowItBesideTheirPath) {
  GaugeMetricWithStats& writes = GetCacheMetrics().writes_in_progress;
  writes.Increment();
  writes.Increment();
  writes.DecrementBy(2);
  bool found_max = false;
  for (const auto& [key, value] : writes.ToKeyValue()) {
    if (key == "/client/cache/writes_in_progress_max") {
      found_max = true;
      EXPECT_EQ(value, "2");
    }
  }
  EXPECT_TRUE(found_max);
}

}  // namespace
}  // namespace varnelo
