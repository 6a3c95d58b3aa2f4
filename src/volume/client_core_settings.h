// Copyright the libvarnelo authors.
//
// The metrics, named tunables and feature flags of the client core and its
// volume lists, registered once while the library loads so that the
// metrics pages, the constants page and the registry's overrides know them
// before the first client exists. The accessors hand out the one instance
// of each.
//
// Thread-safety: the metrics and tunables are thread-safe themselves.

#ifndef VARNELO_VOLUME_CLIENT_CORE_SETTINGS_H_
#define VARNELO_VOLUME_CLIENT_CORE_SETTINGS_H_

#include <cstdint>
#include <string>

namespace varnelo {

class CounterMetric;
class GaugeMetric;
class StringMetric;

struct ClientIdentityMetrics {
  StringMetric& mount_user;
  StringMetric& registry;
  StringMetric& mount_point;
  StringMetric& mounted_volume_uuid;
  StringMetric& hostname;
  StringMetric& version;
  GaugeMetric& global_starttime_millis;
  StringMetric& kernel_version;
  StringMetric& os_name;
  StringMetric& package_os_name;
  StringMetric& service_type;
  StringMetric& service_uuid;
  StringMetric& service_cluster_uuid;
  CounterMetric& volume_list_name_conflict;
  CounterMetric& volume_list_stat_volume_calls;
  CounterMetric& volume_list_times_polled;
};

const ClientIdentityMetrics& GetClientIdentityMetrics();

// "ignore_for_file_prefetch": applications that trigger no file prefetch.
std::string IgnoreForFilePrefetch();
// Feature flag "hierarchical_volumes".
bool HierarchicalVolumesEnabled();
// Feature flag "streaming_volume_list".
bool StreamingVolumeListEnabled();
// "volume_rpc_priority": of the statVolume and getVolumeList calls.
int32_t VolumeRpcPriority();
// "close_unused_volumes".
bool CloseUnusedVolumesEnabled();
// "mount_statfs_ttl_s": reuse of the aggregated volume statistics.
int64_t MountStatfsTtlSeconds();
// "volume_list_ttl_s": age at which a polled volume list is fetched again.
int64_t VolumeListTtlSeconds();

}  // namespace varnelo

#endif  // VARNELO_VOLUME_CLIENT_CORE_SETTINGS_H_
