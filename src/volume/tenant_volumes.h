// Copyright the libvarnelo authors.
//
// TenantVolumes: the current volume list of one tenant domain, fed by a
// VolumeListSubscription and indexed by display name and by UUID. It
// resolves volume names, lists the volumes of the multi-volume root and
// computes the root's file-system statistics from the registry. The
// display name is the registry's name with "/" replaced by "." unless the
// feature flag "hierarchical_volumes" is on.
//
//   TenantVolumes tenant(registry, "t", false, "", callback, subscription);
//   tenant.Start();                       // registers, gets the first list
//   dir::VolumeNameMapping m = tenant.ResolveVolume("vol");
//
// A name that two volumes of one list share: for a client that names
// exactly that volume, the update is refused with "Several volumes are
// accessible with name ..." and the previous list stays; a client that
// names another volume drops the later one silently; a multi-volume client
// drops it with an Error line and counts the conflict.
//
// Thread-safety: mutex_ guards the three containers: exclusive for list
// updates (the subscription's threads), shared for lookups and copies;
// update_callback_ runs under the exclusive lock so that the translator
// sees the lists in order. stat_mutex_ guards the cached statistics and is
// not held during the statVolume call.

#ifndef VARNELO_VOLUME_TENANT_VOLUMES_H_
#define VARNELO_VOLUME_TENANT_VOLUMES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "volume/volume_list_subscription.h"

namespace varnelo {

namespace dir {
class VolumeRegistry;
}  // namespace dir

// One statVolume call at the registry for `uuids`, at the volume RPC
// priority and counted in "/client/volume_list/stat_volume_calls". Errors
// of the call are thrown; callers decide what to retry.
dir::StatVolumeResponse StatVolumesAtRegistry(
    dir::VolumeRegistry* registry, const std::vector<std::string>& uuids);

class TenantVolumes {
 public:
  using UpdateCallback =
      std::function<void(const std::vector<dir::VolumeNameMapping>&)>;
  // Attempts of statVolume made at once while volumes vanish under it;
  // later ones wait kStatRetryPauseMs each.
  static constexpr int kStatImmediateRetries = 4;
  static constexpr int64_t kStatRetryPauseMs = 1000;
  // statVolume attempts in all before the deletions are reported (EAGAIN).
  static constexpr int kStatMaxAttempts = 30;

  TenantVolumes(dir::VolumeRegistry* registry, std::string tenant_domain,
                bool no_volume_list, std::string configured_volume_name,
                UpdateCallback update_callback,
                std::shared_ptr<VolumeListSubscription> subscription);
  // Unregisters the callback from the subscription.
  virtual ~TenantVolumes();

  TenantVolumes(const TenantVolumes&) = delete;
  TenantVolumes& operator=(const TenantVolumes&) = delete;

  // Subscribes; the first list arrives at once when the subscription
  // holds one (its exception, for a duplicate configured name, reaches the
  // caller).
  void Start();
  // By display name, else by UUID (also of volumes that left the list).
  // PosixErrorException ENOENT "No such volume <name>" otherwise.
  virtual dir::VolumeNameMapping ResolveVolume(const std::string& name)
      EXCLUDES(mutex_);
  virtual std::string GetTenantDomain() EXCLUDES(mutex_);

  // The subscription's callback.
  void UpdateVolumeList(const VolumeListSubscription::VolumeMap& volumes)
      EXCLUDES(mutex_);
  void AddVolumeIfAbsent(const dir::VolumeNameMapping& mapping)
      EXCLUDES(mutex_);
  std::vector<dir::VolumeNameMapping> GetVolumeList() EXCLUDES(mutex_);
  bool NeedsRefresh();
  void Invalidate();

  // statVolume of the listed volumes; retried while volumes vanish
  // meanwhile, kStatMaxAttempts times at most.
  dir::StatVolumeResponse StatVolumes();
  // The statistics of the multi-volume root, reused for
  // "mount_statfs_ttl_s" seconds. A first record of block size 0 or less
  // is refused (VarneloException).
  dir::StatVolumeResponse::StatRecord GetAggregatedStat() EXCLUDES(stat_mutex_);

  static std::string DisplayName(const std::string& registry_name);

 private:
  struct Lists {
    std::vector<dir::VolumeNameMapping> volumes;
    std::unordered_map<std::string, dir::VolumeNameMapping> by_name;
  };
  // Adds to `lists` (and to volumes_by_uuid_); throws for a duplicate of
  // the configured name.
  void AddVolumeUnmutexed(const dir::VolumeNameMapping& mapping, Lists* lists)
      REQUIRES(mutex_);

  dir::VolumeRegistry* const volume_registry_;
  const bool no_volume_list_;
  const std::string volume_name_;
  const std::string tenant_domain_;
  ReaderWriterMutex mutex_;
  std::vector<dir::VolumeNameMapping> volumes_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, dir::VolumeNameMapping> volumes_by_uuid_
      GUARDED_BY(mutex_);
  std::unordered_map<std::string, dir::VolumeNameMapping> volumes_by_name_
      GUARDED_BY(mutex_);
  const UpdateCallback update_callback_;
  const std::shared_ptr<VolumeListSubscription> subscription_;
  Mutex stat_mutex_;
  dir::StatVolumeResponse::StatRecord cached_stat_ GUARDED_BY(stat_mutex_);
  int64_t cached_stat_time_s_ GUARDED_BY(stat_mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_TENANT_VOLUMES_H_
