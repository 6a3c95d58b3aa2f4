// Copyright the libvarnelo authors.

#include "volume/client_core_settings.h"

#include "base/feature_flag.h"
#include "base/global_constant.h"
#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {
namespace {

StringMetric& NewStringMetric(const char* name, const char* description) {
  return *new StringMetric(name, description);
}

CounterMetric& NewCounter(const char* name, const char* description) {
  return *new CounterMetric(name, description, NoteFilters{});
}

const ClientIdentityMetrics& MakeClientIdentityMetrics() {
  static const NoDestructor<ClientIdentityMetrics> metrics(
      ClientIdentityMetrics{
          NewStringMetric("/client/mount_user", "User who mounted the client"),
          NewStringMetric(
              "/client/registry",
              "Registry configured at mount time. Acts as fallback."),
          NewStringMetric("/client/mount_point", "Client mountpoint"),
          NewStringMetric("/client/mounted_volume_uuid",
                          "Client mounted volume"),
          NewStringMetric("/client/hostname",
                          "Host on which the client is running on"),
          NewStringMetric("/client/version", "Version of the client"),
          *new GaugeMetric("/metrics/global_starttime_millis",
                           "The global start time timestamp in milliseconds",
                           NoteFilters{}),
          NewStringMetric("/client/kernel_version", "Kernel version"),
          NewStringMetric("/client/os_name",
                          "Client's operating system descriptive name"),
          NewStringMetric(
              "/client/package/os_name",
              "Operating system name for which the package was built"),
          NewStringMetric("/client/service/type", "Type of service"),
          NewStringMetric("/client/service/uuid", "UUID of service"),
          NewStringMetric("/client/service/cluster_uuid", "Cluster UUID"),
          NewCounter("/client/volume_list/name_conflict",
                     "Number of name conflicts in volume list"),
          NewCounter("/client/volume_list/stat_volume_calls",
                     "Number of stat volume calls"),
          NewCounter("/client/volume_list/times_polled",
                     "Number of times the client polled the volume list "
                     "instead of use a "
                     "streaming RPC"),
      });
  return *metrics;
}

const GlobalConstant<std::string>& IgnoreForFilePrefetchTunable() {
  static const NoDestructor<GlobalConstant<std::string>> tunable(
      "ignore_for_file_prefetch", std::string(),
      "Comma separated list of applications that do not trigger file prefetch");
  return *tunable;
}

const FeatureFlag& HierarchicalVolumesFlag() {
  static const NoDestructor<FeatureFlag> flag("hierarchical_volumes", false);
  return *flag;
}

const GlobalConstant<int>& VolumeRpcPriorityTunable() {
  static const NoDestructor<GlobalConstant<int>> tunable(
      "volume_rpc_priority", -1,
      "RPC priority to list volumes and retrieve statvfs data");
  return *tunable;
}

const GlobalConstant<bool>& CloseUnusedVolumesTunable() {
  static const NoDestructor<GlobalConstant<bool>> tunable(
      "close_unused_volumes", true, "Close unused volumes");
  return *tunable;
}

const GlobalConstant<int>& MountStatfsTtlTunable() {
  static const NoDestructor<GlobalConstant<int>> tunable(
      "mount_statfs_ttl_s", 30,
      "TTL of the list of volumes presented in the multi-volume root");
  return *tunable;
}

const FeatureFlag& StreamingVolumeListFlag() {
  static const NoDestructor<FeatureFlag> flag("streaming_volume_list", true);
  return *flag;
}

const GlobalConstant<int>& VolumeListTtlTunable() {
  static const NoDestructor<GlobalConstant<int>> tunable(
      "volume_list_ttl_s", 10,
      "TTL of the list of volumes presented in the multi-volume root");
  return *tunable;
}

[[maybe_unused]] const bool kClientCoreSettingsRegisteredAtLoad =
    (MakeClientIdentityMetrics(), IgnoreForFilePrefetchTunable(),
     HierarchicalVolumesFlag(), VolumeRpcPriorityTunable(),
     CloseUnusedVolumesTunable(), MountStatfsTtlTunable(),
     StreamingVolumeListFlag(), VolumeListTtlTunable(), true);

}  // namespace

const ClientIdentityMetrics& GetClientIdentityMetrics() {
  return MakeClientIdentityMetrics();
}
std::string IgnoreForFilePrefetch() {
  return IgnoreForFilePrefetchTunable().Get();
}
bool HierarchicalVolumesEnabled() {
  return HierarchicalVolumesFlag().IsEnabled();
}
bool StreamingVolumeListEnabled() {
  return StreamingVolumeListFlag().IsEnabled();
}
int32_t VolumeRpcPriority() { return VolumeRpcPriorityTunable().Get(); }
bool CloseUnusedVolumesEnabled() { return CloseUnusedVolumesTunable().Get(); }
int64_t MountStatfsTtlSeconds() { return MountStatfsTtlTunable().Get(); }
int64_t VolumeListTtlSeconds() { return VolumeListTtlTunable().Get(); }

}  // namespace varnelo
