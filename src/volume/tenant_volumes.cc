// Copyright the libvarnelo authors.

#include "volume/tenant_volumes.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "metrics/scalar_metrics.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_control.h"
#include "threads/trace_log.h"
#include "time/clock.h"
#include "time/sleep.h"
#include "volume/client_core_settings.h"

namespace varnelo {

TenantVolumes::TenantVolumes(
    dir::VolumeRegistry* registry, std::string tenant_domain,
    bool no_volume_list, std::string configured_volume_name,
    UpdateCallback update_callback,
    std::shared_ptr<VolumeListSubscription> subscription)
    : volume_registry_(registry),
      no_volume_list_(no_volume_list),
      volume_name_(std::move(configured_volume_name)),
      tenant_domain_(std::move(tenant_domain)),
      update_callback_(std::move(update_callback)),
      subscription_(std::move(subscription)) {}

TenantVolumes::~TenantVolumes() {
  if (subscription_ != nullptr)
    subscription_->UnregisterCallback(tenant_domain_);
}

std::string TenantVolumes::DisplayName(const std::string& registry_name) {
  if (HierarchicalVolumesEnabled()) return registry_name;
  std::string display = registry_name;
  std::replace(display.begin(), display.end(), '/', '.');
  return display;
}

void TenantVolumes::Start() {
  if (no_volume_list_) return;
  subscription_->RegisterCallback(
      tenant_domain_, [this](const VolumeListSubscription::VolumeMap& volumes) {
        UpdateVolumeList(volumes);
      });
  subscription_->Start();
}

void TenantVolumes::UpdateVolumeList(
    const VolumeListSubscription::VolumeMap& volumes) {
  WriterLock lock(&mutex_);
  // Built aside: a refused list leaves the previous one in place.
  Lists lists;
  for (const auto& [uuid, mapping] : volumes)
    AddVolumeUnmutexed(mapping, &lists);
  volumes_ = std::move(lists.volumes);
  volumes_by_name_ = std::move(lists.by_name);
  if (update_callback_) update_callback_(volumes_);
}

void TenantVolumes::AddVolumeUnmutexed(const dir::VolumeNameMapping& mapping,
                                       Lists* lists) {
  const std::string display = DisplayName(mapping.name());
  if (lists->by_name.count(display) != 0) {
    if (!volume_name_.empty() && volume_name_ == mapping.name()) {
      throw VarneloException(
          "Several volumes are accessible with name " + volume_name_ +
          ". Resolve duplicate volume names or mount by UUID");
    }
    if (volume_name_.empty()) {
      VN_LOG(kLogError) << "Duplicate volume name " << mapping.name() << ". "
                        << "Dropping from volume list";
      GetClientIdentityMetrics().volume_list_name_conflict.Increment();
    }
    return;
  }
  lists->by_name[display] = mapping;
  volumes_by_uuid_[mapping.uuid()] = mapping;
  if (display == mapping.name()) {
    lists->volumes.push_back(mapping);
  } else {
    dir::VolumeNameMapping shown = mapping;
    shown.set_name(display);
    lists->volumes.push_back(std::move(shown));
  }
}

void TenantVolumes::AddVolumeIfAbsent(const dir::VolumeNameMapping& mapping) {
  WriterLock lock(&mutex_);
  if (volumes_by_name_.count(mapping.name()) != 0) return;
  volumes_.push_back(mapping);
  volumes_by_name_[mapping.name()] = mapping;
  volumes_by_uuid_[mapping.uuid()] = mapping;
}

dir::VolumeNameMapping TenantVolumes::ResolveVolume(const std::string& name) {
  TraceScope trace("TenantVolumes::ResolveVolume");
  if (!no_volume_list_) subscription_->MaybeRefresh();
  ReaderLock lock(&mutex_);
  auto by_name = volumes_by_name_.find(name);
  if (by_name != volumes_by_name_.end()) return by_name->second;
  auto by_uuid = volumes_by_uuid_.find(name);
  if (by_uuid != volumes_by_uuid_.end()) return by_uuid->second;
  throw PosixErrorException(ENOENT, "No such volume " + name);
}

std::string TenantVolumes::GetTenantDomain() {
  ReaderLock lock(&mutex_);
  return tenant_domain_;
}

std::vector<dir::VolumeNameMapping> TenantVolumes::GetVolumeList() {
  if (no_volume_list_) return {};
  subscription_->MaybeRefresh();
  ReaderLock lock(&mutex_);
  return volumes_;
}

bool TenantVolumes::NeedsRefresh() {
  return !no_volume_list_ && subscription_->NeedsRefresh();
}

void TenantVolumes::Invalidate() {
  if (subscription_ != nullptr) subscription_->Invalidate();
}

dir::StatVolumeResponse StatVolumesAtRegistry(
    dir::VolumeRegistry* registry, const std::vector<std::string>& uuids) {
  dir::StatVolumeRequest request;
  for (const std::string& uuid : uuids) request.add_volume_uuid(uuid);
  GetClientIdentityMetrics().volume_list_stat_volume_calls.Increment();
  dir::StatVolumeResponse response;
  RpcControl control;
  control.SetPriority(VolumeRpcPriority());
  registry->statVolume(&control, &request, &response);
  control.Wait();
  return response;
}

dir::StatVolumeResponse TenantVolumes::StatVolumes() {
  for (int attempt = 0;; ++attempt) {
    std::vector<std::string> uuids;
    for (const dir::VolumeNameMapping& mapping : GetVolumeList())
      uuids.push_back(mapping.uuid());
    try {
      return StatVolumesAtRegistry(volume_registry_, uuids);
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != pbrpc::ENTITY_NOT_FOUND) throw;
      // A volume of the list was deleted meanwhile: a fresh list, again.
      Invalidate();
      if (attempt + 1 >= kStatMaxAttempts) {
        throw PosixErrorException(
            EAGAIN, std::to_string(attempt + 1) +
                        " attempts to run statVolume did not succeed due to "
                        "repeatedly deleted volumes");
      }
      if (attempt >= kStatImmediateRetries - 1) {
        if ((attempt + 1) % 10 == 0) {
          VN_LOG(kLogWarning)
              << attempt + 1
              << " attempts to run statVolume did not succeed due to "
              << "repeatedly deleted volumes. Continue trying";
        }
        SleepForMilliseconds(kStatRetryPauseMs);
      }
    }
  }
}

dir::StatVolumeResponse::StatRecord TenantVolumes::GetAggregatedStat() {
  {
    MutexLock lock(&stat_mutex_);
    if (Clock::Get()->NowRealtimeSeconds() <
        cached_stat_time_s_ + MountStatfsTtlSeconds()) {
      return cached_stat_;
    }
  }
  const dir::StatVolumeResponse response = StatVolumes();
  dir::StatVolumeResponse::StatRecord record;
  if (response.stat_record_size() > 0) {
    record = response.stat_record(0);
    if (record.bsize() <= 0) {
      throw VarneloException("statVolume answered block size " +
                             std::to_string(record.bsize()));
    }
    bool has_inodes = false;
    int64_t inodes = 0;
    int64_t used = 0;
    for (const auto& r : response.stat_record()) {
      if (r.has_inodes()) {
        has_inodes = true;
        inodes += r.inodes();
      }
      used += (r.blocks() - r.bavail()) * r.bsize();
    }
    if (has_inodes) record.set_inodes(inodes);
    record.set_bavail(response.logical_available_bytes() / record.bsize());
    record.set_blocks((used + response.logical_available_bytes()) /
                      record.bsize());
  }
  MutexLock lock(&stat_mutex_);
  cached_stat_ = record;
  cached_stat_time_s_ = Clock::Get()->NowRealtimeSeconds();
  return record;
}

}  // namespace varnelo
