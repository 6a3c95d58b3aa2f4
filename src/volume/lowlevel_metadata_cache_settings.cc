// Copyright the libvarnelo authors.

#include "volume/lowlevel_metadata_cache_settings.h"

#include "base/global_constant.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

CounterMetric* Counter(const char* name, const char* description) {
  return new CounterMetric(name, description, NoteFilters{});
}

const MetadataCacheMetrics& MakeMetrics() {
  static const NoDestructor<MetadataCacheMetrics> metrics(MetadataCacheMetrics{
      *new GaugeMetricWithStats("/lowlevel/metadata_cache/size",
                                "Number of cached stats", NoteFilters{}),
      *Counter(
          "/lowlevel/metadata_cache/enoent_dentries",
          "Number of times the metadata cache returned an ENOENT based on the "
          "cached dentries."),
      *Counter("/lowlevel/metadata_cache/no_stat_for_cached_dentry",
               "Number of times the metadata cache could not emit a cached "
               "directory "
               "entry because stat data was not cached."),
      *new DynamicQualifiedCounterMetric(
          "/lowlevel/metadata_cache/too_small",
          "Number of times valid items were removed from the metadata cache "
          "because "
          "of its limited size"),
      *Counter(
          "/lowlevel/metadata_cache/mtime_invalidates_dentries",
          "Number of times a mtime update invalidated the cached dentries"),
      *Counter("/lowlevel/metadata_cache/ctime_invalidates_stat",
               "Number of times a ctime update invalidated the cached stat"),
      *Counter(
          "/lowlevel/metadata_cache/ctime_invalidates_dentries",
          "Number of times a ctime update invalidated the cached dentires"),
      *Counter(
          "/lowlevel/metadata_cache/"
          "prefetch_stat_dropped_concurrent_modification",
          "Number a Stat update from a Prefetch was dropped because there were "
          "concurrent modifications"),
      *Counter("/lowlevel/metadata_cache/"
               "prefetch_lookup_entry_dropped_concurrent_modification",
               "Number a Lookup Entry update from a Prefetch was dropped "
               "because there "
               "were concurrent modifications"),
      *Counter("/lowlevel/metadata_cache/"
               "prefetch_dir_entries_dropped_concurrent_modification",
               "Number a Directory Entries update from a Prefetch was dropped "
               "because "
               "there were concurrent modifications"),
      *Counter(
          "/lowlevel/metadata_cache/enoent_cached_response",
          "Number of times the metadata cache returned an ENOENT based on the "
          "cached response."),
      *new GaugeMetric("/lowlevel/metadata_cache/pinned_entries",
                       "Number of pinned entries", NoteFilters{}),
  });
  return *metrics;
}

const GlobalConstant<bool>& ImprovedInterhostConsistencyTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "improved-interhost-consistency", true,
      "Enable improved consistency for multiple hosts accessing the same set "
      "of files");
  return *tunable;
}

const GlobalConstant<bool>& DisableLookupCacheTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "disable-lookup-cache", false, "Disables the lookup cache");
  return *tunable;
}

const GlobalConstant<bool>& DisableDentryCacheTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "disable-dentry-cache", false, "Disables the dentry cache");
  return *tunable;
}

const GlobalConstant<char>& FileVersionDelimiterTunable() {
  static const NoDestructor<GlobalConstant<char>> tunable(
      "file-version-delimiter", '#', "Delimiter to address file versions");
  return *tunable;
}

// Made while the library loads, so that the metrics page, the registry
// service and the constants page know them before the first volume opens.
[[maybe_unused]] const bool kLowlevelMetadataCacheSettingsRegisteredAtLoad =
    (MakeMetrics(), ImprovedInterhostConsistencyTunable(),
     DisableLookupCacheTunable(), DisableDentryCacheTunable(),
     FileVersionDelimiterTunable(), true);

}  // namespace

const MetadataCacheMetrics& GetMetadataCacheMetrics() { return MakeMetrics(); }
bool ImprovedInterhostConsistency() {
  return ImprovedInterhostConsistencyTunable().Get();
}
bool LookupCacheDisabled() { return DisableLookupCacheTunable().Get(); }
bool DentryCacheDisabled() { return DisableDentryCacheTunable().Get(); }
char FileVersionDelimiter() { return FileVersionDelimiterTunable().Get(); }

}  // namespace varnelo
