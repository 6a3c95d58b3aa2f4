// Copyright the libvarnelo authors.
//
// The volumes of the client core: opening by name and UUID, the map of
// open volumes, closing idle volumes, path resolution for the open-file
// table, the tenant volume lists and the volume-name queries.

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/uuid.h"
#include "metrics/scalar_metrics.h"
#include "options/options.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_control.h"
#include "tasks/registered_timer.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"
#include "time/clock.h"
#include "volume/client_core_settings.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_operations.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace varnelo {
namespace {

// The path components of (parent id, file id) that the metadata cache of
// the volume's inode operations knows.
std::vector<std::string> ResolvePathWithInodeOperations(
    InodeOperations* operations, int64_t /*parent_id*/, file_id_t file_id) {
  return operations->GetCachedPath(0, file_id).names;
}

}  // namespace

std::shared_ptr<VolumeHandle> ClientImplementation::FindOpenVolume(
    const std::string& uuid) {
  ReaderLock lock(&open_volumes_mutex_);
  auto found = open_volumes_.find(uuid);
  if (found == open_volumes_.end()) return nullptr;
  found->second->MarkUsed();
  return found->second;
}

std::shared_ptr<VolumeHandle> ClientImplementation::GetVolume(
    const std::string& volume_name_or_uuid, bool refresh_volume_list,
    bool open_if_required, uint64_t snapshot_version,
    std::string* tenant_domain, bool* opened) {
  TraceScope trace("ClientImplementation::GetVolume 666::begin",
                   "ClientImplementation::GetVolume 666::end");
  std::string name = volume_name_or_uuid;
  OperationContext* context = OperationContext::Current();
  if (access_contexts_enabled_) {
    const VolumeNameWithAccessContext parsed =
        ParseVolumeNameWithAccessContext(name);
    if (!parsed.access_context.empty()) {
      name = parsed.volume_name;
      if (context != nullptr) context->SetAccessContext(parsed.access_context);
    }
  } else if (!as_user_.empty() || !as_group_.empty()) {
    if (context != nullptr) context->SetImpersonation(as_user_, as_group_);
  } else if (has_tenant_domain_) {
    *tenant_domain = tenant_domain_;
  }
  if (!multi_volume_) {
    ReaderLock lock(&open_volumes_mutex_);
    if (!open_volumes_.empty()) return open_volumes_.begin()->second;
  }
  TenantVolumes* tenant = GetOrCreateTenantVolumes(*tenant_domain, false);
  if (refresh_volume_list) tenant->Invalidate();
  dir::VolumeNameMapping mapping;
  try {
    mapping = tenant->ResolveVolume(name);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT || !IsUuid(name)) throw;
    if (std::shared_ptr<VolumeHandle> open = FindOpenVolume(name)) return open;
    std::shared_ptr<VolumeHandle> volume =
        OpenVolumeByUuid(name, snapshot_version);
    *opened = true;
    return volume;
  }
  return GetOrOpenVolume(mapping, open_if_required, snapshot_version, opened);
}

std::shared_ptr<VolumeHandle> ClientImplementation::GetOrOpenVolume(
    const dir::VolumeNameMapping& mapping, bool open_if_required,
    uint64_t snapshot_version, bool* opened) {
  if (std::shared_ptr<VolumeHandle> open = FindOpenVolume(mapping.uuid()))
    return open;
  if (!open_if_required) return nullptr;
  *opened = true;
  return OpenVolume(mapping.name(), mapping, snapshot_version);
}

std::shared_ptr<VolumeHandle> ClientImplementation::OpenVolume(
    const std::string& requested_name, const dir::VolumeNameMapping& mapping,
    uint64_t snapshot_version) {
  std::shared_ptr<VolumeHandle> volume;
  {
    WriterLock lock(&open_volumes_mutex_);
    auto found = open_volumes_.find(mapping.uuid());
    if (found != open_volumes_.end()) return found->second;
    VN_LOG(kLogInfo) << "Opening volume " << mapping.name() << " ("
                     << mapping.uuid() << ")";
    volume = std::make_shared<VolumeHandle>(
        this, client_uuid_, rpc_channel_factory_, mapping.uuid(), options_,
        registry_target_, mapping.tenant_id(), application_filter_.get());
    open_volumes_[mapping.uuid()] = volume;
    try {
      volume->Start(requested_name);
    } catch (...) {
      // A volume that did not start is not left for the next request to
      // find half made.
      open_volumes_.erase(mapping.uuid());
      throw;
    }
    mounted_volume_uuids_.insert(mapping.uuid());
    PublishMountedVolumesUnmutexed();
    volume->MarkUsed();
  }
  address_translator_.UpdateVolumeMapping(mapping.name(), mapping.uuid(),
                                          snapshot_version);
  return volume;
}

std::shared_ptr<VolumeHandle> ClientImplementation::OpenVolumeByUuid(
    const std::string& volume_uuid, uint64_t snapshot_version) {
  return OpenVolume(volume_uuid, BuildVolumeNameMappingForUuid(volume_uuid),
                    snapshot_version);
}

dir::VolumeNameMapping ClientImplementation::BuildVolumeNameMappingForUuid(
    const std::string& volume_uuid) {
  try {
    GetVolumeTenant(volume_uuid);
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      throw PosixErrorException(ENOENT, "no such volume");
    }
    throw;
  }
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(volume_uuid);
  mapping.set_name(volume_uuid);
  return mapping;
}

std::shared_ptr<InodeOperations> ClientImplementation::GetInodeOperations(
    const std::string& volume_name_or_uuid, bool refresh_volume_list,
    bool open_if_required, uint64_t snapshot_version,
    std::string* tenant_domain, bool* opened) {
  std::shared_ptr<VolumeHandle> volume =
      GetVolume(volume_name_or_uuid, refresh_volume_list, open_if_required,
                snapshot_version, tenant_domain, opened);
  if (volume == nullptr) return nullptr;
  return volume->GetInodeOperations();
}

bool ClientImplementation::GetEffectiveVolumeAccessForInode(
    uint64_t global_address, bool refresh_volume_list, bool open_if_required,
    EffectiveVolumeAccess* access) {
  std::string volume_name;
  uint64_t local_address = 0;
  address_translator_.GetPartitionedAddress(
      global_address, &volume_name, &access->snapshot_version, &local_address);
  access->file_or_directory_id = file_id_t(local_address);
  if (volume_name == kMultiVolumeRootName) {
    access->inode_operations = multi_volume_operations_;
    return false;
  }
  bool opened = false;
  std::shared_ptr<VolumeHandle> volume =
      GetVolume(volume_name, refresh_volume_list, open_if_required,
                access->snapshot_version, &access->tenant_domain, &opened);
  access->inode_operations =
      volume != nullptr ? volume->GetInodeOperations() : nullptr;
  return opened;
}

void ClientImplementation::CloseUnusedVolumes() {
  {
    WriterLock lock(&open_volumes_mutex_);
    const int64_t now = Clock::Get()->NowSteadyMillis();
    for (auto it = open_volumes_.begin(); it != open_volumes_.end();) {
      if (now - it->second->GetLastUsedMs() > kCloseUnusedVolumesIntervalMs &&
          it->second->TryCloseIfUnused()) {
        mounted_volume_uuids_.erase(it->first);
        it = open_volumes_.erase(it);
      } else {
        ++it;
      }
    }
    PublishMountedVolumesUnmutexed();
  }
  if (close_unused_volumes_timer_ != nullptr) {
    close_unused_volumes_timer_->RescheduleWithDefaultJitter(
        kCloseUnusedVolumesIntervalMs);
  }
}

void ClientImplementation::PublishMountedVolumesUnmutexed() {
  std::string joined;
  for (const std::string& uuid : mounted_volume_uuids_) {
    if (!joined.empty()) joined += " ";
    joined += uuid;
  }
  GetClientIdentityMetrics().mounted_volume_uuid.Set(joined);
}

void ClientImplementation::TryReleaseAllLocks() {
  std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> copy;
  {
    WriterLock lock(&open_volumes_mutex_);
    copy = open_volumes_;
  }
  for (auto& [uuid, volume] : copy) volume->TryReleaseAllLocks();
}

std::vector<std::string> ClientImplementation::ResolvePathname(
    const std::string& volume_uuid, int64_t parent_id, file_id_t file_id) {
  // The open-file table renders volumes it saw open; one closed since is
  // no reason to end the process.
  std::shared_ptr<VolumeHandle> volume = FindOpenVolume(volume_uuid);
  if (volume == nullptr) return {};
  std::shared_ptr<InodeOperations> operations = volume->GetInodeOperations();
  if (operations == nullptr) return {};
  return ResolvePathWithInodeOperations(operations.get(), parent_id, file_id);
}

std::vector<std::string> ClientImplementation::GetOpenVolumeUuids() const {
  ReaderLock lock(&open_volumes_mutex_);
  std::vector<std::string> uuids;
  for (const auto& [uuid, volume] : open_volumes_) uuids.push_back(uuid);
  std::sort(uuids.begin(), uuids.end());
  return uuids;
}

TenantVolumes* ClientImplementation::GetOrCreateTenantVolumes(
    const std::string& tenant_domain, bool force_polling) {
  TraceScope trace("ClientImplementation::GetOrCreateTenantVolumes");
  const bool polling = multi_volume_ ? force_polling : true;
  MutexLock lock(&tenant_volumes_mutex_);
  auto found = tenant_volumes_.find(tenant_domain);
  if (found != tenant_volumes_.end()) return found->second.get();
  TenantVolumes::UpdateCallback callback;
  if (tenant_domain.empty() ||
      (has_tenant_domain_ && tenant_domain == tenant_domain_)) {
    callback = [this](const std::vector<dir::VolumeNameMapping>& mappings) {
      address_translator_.UpdateVolumeMappings(mappings);
    };
  }
  std::shared_ptr<VolumeListSubscription> subscription;
  if (polling || tenant_domain != tenant_domain_) {
    subscription = std::make_shared<VolumeListSubscription>(
        client_uuid_, tenant_domain, volume_registry_.get(), polling);
  } else {
    subscription = volume_list_subscription_;
  }
  auto tenant = std::make_unique<TenantVolumes>(
      volume_registry_.get(), tenant_domain, options_->no_volume_list,
      options_->volume_, std::move(callback), std::move(subscription));
  TenantVolumes* raw = tenant.get();
  tenant_volumes_[tenant_domain] = std::move(tenant);
  raw->Start();
  return raw;
}

std::vector<dir::VolumeNameMapping> ClientImplementation::GetVolumeList(
    const std::string& tenant_domain) {
  return GetOrCreateTenantVolumes(tenant_domain, false)->GetVolumeList();
}

dir::StatVolumeResponse::StatRecord ClientImplementation::GetVolumesStat(
    const std::string& tenant_domain) {
  return GetOrCreateTenantVolumes(tenant_domain, false)->GetAggregatedStat();
}

bool ClientImplementation::IsVolumeListStale(const std::string& tenant_domain) {
  return GetOrCreateTenantVolumes(tenant_domain, false)->NeedsRefresh();
}

std::string ClientImplementation::GetVolumeName(
    const std::string& tenant_domain, const std::string& volume_name_or_uuid) {
  try {
    return GetOrCreateTenantVolumes(tenant_domain, true)
        ->ResolveVolume(volume_name_or_uuid)
        .name();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT || !IsUuid(volume_name_or_uuid)) throw;
    return BuildVolumeNameMappingForUuid(volume_name_or_uuid).name();
  }
}

std::string ClientImplementation::GetVolumeUuid(
    const std::string& tenant_domain, const std::string& volume_name) {
  return GetOrCreateTenantVolumes(tenant_domain, true)
      ->ResolveVolume(volume_name)
      .uuid();
}

std::string ClientImplementation::GetVolumeTenant(
    const std::string& volume_uuid) {
  {
    MutexLock lock(&mutex_);
    auto found = volume_tenants_.find(volume_uuid);
    if (found != volume_tenants_.end()) return found->second;
  }
  dir::GetVolumeTenantRequest request;
  request.set_volume_uuid(volume_uuid);
  dir::GetVolumeTenantResponse response;
  RpcControl control;
  volume_registry_->getVolumeTenant(&control, &request, &response);
  control.Wait();
  MutexLock lock(&mutex_);
  volume_tenants_.emplace(volume_uuid, response.tenant_domain());
  return response.tenant_domain();
}

VolumeNameWithAccessContext
ClientImplementation::ParseVolumeNameWithAccessContext(
    const std::string& text) {
  if (text.find('@') == std::string::npos) return {text, ""};
  if (text.find('#') != std::string::npos) {
    const std::string message =
        "volume_name_with_access_context.find('#') == std::string::npos has "
        "failed: 2.x "
        "user mappings no longer supported. Use CSI and access keys.";
    VN_LOG(kLogError) << "Throwing as " << message;
    throw VarneloException(message);
  }
  const size_t at = text.find('@');
  if (text.find('@', at + 1) != std::string::npos) {
    const std::string message =
        "components.size() == 2 has failed: Illegal argument: Found more than "
        "one '@' "
        "symbol in volume name " +
        text;
    VN_LOG(kLogError) << "Throwing as " << message;
    throw VarneloException(message);
  }
  VolumeNameWithAccessContext parsed;
  parsed.volume_name.assign(text, at + 1, std::string::npos);
  parsed.access_context.push_back('@');
  parsed.access_context.append(text, 0, at);
  return parsed;
}

}  // namespace varnelo
