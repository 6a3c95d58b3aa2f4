// Copyright the libvarnelo authors.
//
// The process-wide metrics and named tunables of the per-volume metadata
// caches, shared by the caches of all volumes and made when the library
// loads.
//
// Thread-safety: metrics are atomic; tunables are read on each use.

#ifndef VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_SETTINGS_H_
#define VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_SETTINGS_H_

#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct MetadataCacheMetrics {
  GaugeMetricWithStats& size;
  CounterMetric& enoent_dentries;
  CounterMetric& no_stat_for_cached_dentry;
  DynamicQualifiedCounterMetric& too_small;
  CounterMetric& mtime_invalidates_dentries;
  CounterMetric& ctime_invalidates_stat;
  CounterMetric& ctime_invalidates_dentries;
  CounterMetric& prefetch_stat_dropped;
  CounterMetric& prefetch_lookup_entry_dropped;
  CounterMetric& prefetch_dir_entries_dropped;
  CounterMetric& enoent_cached_response;
  GaugeMetric& pinned_entries;
};

const MetadataCacheMetrics& GetMetadataCacheMetrics();

// "improved-interhost-consistency": a recent change time that this client
// did not establish keeps the cached stat and listing from being served.
bool ImprovedInterhostConsistency();
// "disable-lookup-cache", "disable-dentry-cache".
bool LookupCacheDisabled();
bool DentryCacheDisabled();
// "file-version-delimiter": the character before the last of a name that
// may address a file version ("report#3").
char FileVersionDelimiter();

}  // namespace varnelo

#endif  // VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_SETTINGS_H_
