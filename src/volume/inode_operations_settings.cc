// Copyright the libvarnelo authors.

#include "volume/inode_operations_settings.h"

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

CounterMetric* InodeCounter(const char* name, const char* description) {
  return new CounterMetric(name, description, NoteFilters{});
}

GaugeMetric* InodeGauge(const char* name, const char* description) {
  return new GaugeMetric(name, description, NoteFilters{});
}

const InodeOperationsMetrics& MakeInodeOperationsMetrics() {
  static const NoDestructor<InodeOperationsMetrics> metrics(
      InodeOperationsMetrics{
          *new LatencyHistogramMetric(
              "/lowlevel/metadata/read/latency",
              "Histogram of metadata read completion times", NoteFilters{}),
          *new LatencyHistogramMetric(
              "/lowlevel/metadata/write/latency",
              "Histogram of metadata write completion times", NoteFilters{}),
          *InodeCounter("/metadata/lowlevel/lookups",
                        "Number of metadata lookups (including cached)"),
          *InodeCounter("/metadata/lowlevel/cached_lookups",
                        "Number of metadata lookups served from cache"),
          *InodeCounter("/metadata/lowlevel/updates",
                        "Number of metadata updates"),
          *InodeCounter(
              "/lowlevel/page_cache/keep_by_policy",
              "Number of file opens that kept page cache due to IOPolicy"),
          *InodeCounter(
              "/lowlevel/page_cache/keep_by_mount_time",
              "Number of file opens that kept page cache due to mount time"),
          *InodeCounter("/lowlevel/page_cache/keep_by_open_time",
                        "Number of file opens that kept page cache due to time "
                        "of last open"),
          *InodeGauge("/lowlevel/lookup_table_size",
                      "Number of cached inode mappings"),
          *InodeCounter("/lowlevel/metadata/readdir_cache_hit",
                        "Number of cache hits of readdir requests"),
          *InodeCounter("/lowlevel/metadata/readdir_cache_miss",
                        "Number of cache misses of readdir requests"),
          *InodeCounter("/lowlevel/metadata/readdir_prefetch",
                        "Number of times a readdir chunk was prefetched"),
          *InodeCounter("/lowlevel/metadata/readdir_prefetch_cached",
                        "Number of times a prefetched readdir chunk was "
                        "already in cache"),
          *InodeGauge("/lowlevel/metadata/readdir_prefetch_in_flight",
                      "Number of readdir prefetch operations in flight"),
          *InodeGauge(
              "/lowlevel/metadata/readdir_prefetch_skipped",
              "Number of readdir prefetch operations that were skipped"),
          *new HistogramMetric(
              "/client/readdir/chunk_size",
              "The number of directory entries returned by the metadata "
              "service by one readdir call",
              metrics::MetricDescription::NO_UNIT,
              {0, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}, NoteFilters{}),
          *InodeCounter("/lowlevel/metadata/getacl/cache_hit",
                        "Number of getacl calls that hit the cache"),
          *InodeCounter("/lowlevel/metadata/getacl/cache_miss",
                        "Number of getacl calls that missed cache and had to "
                        "initiate a RPC "
                        "to theMetadata Service."),
      });
  return *metrics;
}

const GlobalConstant<bool>& DisableExternalLocationIoTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "disable_external_location_io", false,
      "Disable reading file data from external locations");
  return *tunable;
}

const GlobalConstant<bool>& ForceDisablePageCacheTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "force-disable-page-cache", false, "Disable page cache");
  return *tunable;
}

const GlobalConstant<bool>& DisableReaddirPrefetchTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "disable-readdir-prefetch", false,
      "Flag to disable readdir prefetch entirely");
  return *tunable;
}

const FeatureFlag& DeprioritizeReaddirFlag() {
  static const NoDestructor<FeatureFlag> flag("deprioritize-readdir", false);
  return *flag;
}

// Made while the library loads, so that the metrics page and the constants
// page know them before the first volume opens.
[[maybe_unused]] const bool kInodeOperationsSettingsRegisteredAtLoad =
    (MakeInodeOperationsMetrics(), DisableExternalLocationIoTunable(),
     ForceDisablePageCacheTunable(), DisableReaddirPrefetchTunable(),
     DeprioritizeReaddirFlag(), true);

}  // namespace

const InodeOperationsMetrics& GetInodeOperationsMetrics() {
  return MakeInodeOperationsMetrics();
}
bool ExternalLocationIoDisabled() {
  return DisableExternalLocationIoTunable().Get();
}
bool PageCacheForceDisabled() { return ForceDisablePageCacheTunable().Get(); }
bool ReaddirPrefetchDisabled() { return DisableReaddirPrefetchTunable().Get(); }
bool DeprioritizeReaddir() { return DeprioritizeReaddirFlag().IsEnabled(); }

}  // namespace varnelo
