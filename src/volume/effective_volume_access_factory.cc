// Copyright the libvarnelo authors.

#include "volume/effective_volume_access_factory.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "threads/operation_context.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

// Paths come from the application: a relative one is its error.
void CheckAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    throw PosixErrorException(EINVAL, "Invalid path " + path);
  }
}

}  // namespace

bool IsVolumeRootPath(const std::string& path, bool multi_tenant) {
  if (path == "/") return true;
  return multi_tenant && !path.empty() &&
         path.find('/', 1) == std::string::npos;
}

EffectiveVolumeAccessFactory::EffectiveVolumeAccessFactory(
    std::shared_ptr<ClientImplementation> client, bool multi_volume,
    bool multi_tenant)
    : client_(std::move(client)),
      multi_volume_(multi_volume),
      multi_tenant_(multi_tenant) {}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(
    const std::string& path, bool allow_multi_volume_root,
    bool open_if_required) {
  return Create(path, allow_multi_volume_root, open_if_required,
                OperationContext::Current());
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Create(
    const std::string& path, bool allow_multi_volume_root,
    bool open_if_required, OperationContext* context) {
  if (context != nullptr && client_->HasTenantDomain()) {
    context->set_tenant_domain(client_->GetTenantDomain());
  }
  if (multi_volume_) {
    CheckAbsolutePath(path);
    if (path == "/") {
      if (!allow_multi_volume_root) {
        throw VarneloException("Operation on multi-volume root not allowed");
      }
      EffectiveVolumeAccess access;
      if (!ClientImplementation::AreHierarchicalVolumesEnabled()) return access;
      client_->GetEffectiveVolumeAccessForInode(kRootDirectoryId, false,
                                                open_if_required, &access);
      return access;
    }
  }
  return Lookup(path, open_if_required);
}

EffectiveVolumeAccess EffectiveVolumeAccessFactory::Lookup(
    const std::string& path, bool open_if_required) {
  auto [access, rest] = InitialOpenVolume(path, open_if_required);
  if (access.inode_operations == nullptr) {
    if (open_if_required) throw VarneloException("Open" + path + " has failed");
    return EffectiveVolumeAccess();
  }
  access.file_or_directory_id = file_id_t(kRootDirectoryId);
  file_id_t parent(kRootDirectoryId);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    const LookupResult result = access.inode_operations->Lookup(
        static_cast<int64_t>(access.snapshot_version), parent, component);
    if (result.type == LookupResult::VOLUME) {
      EnterVolume(result, &access);
      parent = access.file_or_directory_id;
      continue;
    }
    if (!result.stat.has_value() || !result.stat->stat.has_file_id()) {
      throw VarneloException("Lookup of " + component + " answered no file id");
    }
    const pbrpc::Stat& stat = result.stat->stat;
    const file_id_t id(static_cast<uint64_t>(stat.file_id()));
    // Only the live root's ".snapshots" is the snapshot directory; a
    // directory of that name further down is an ordinary one.
    if (IsSnapshotDirectoryEntry(static_cast<int64_t>(access.snapshot_version),
                                 parent, component)) {
      access.inode_operations->SetSnapshotDirectoryId(id);
    } else if (parent == access.inode_operations->GetSnapshotDirectoryId()) {
      access.snapshot_version = static_cast<uint64_t>(stat.snapshot_version());
    }
    parent = id;
    access.file_or_directory_id = id;
  }
  return access;
}

void EffectiveVolumeAccessFactory::EnterVolume(const LookupResult& result,
                                               EffectiveVolumeAccess* access) {
  bool opened = false;
  std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
      result.volume, false, true, 0, &access->tenant_domain, &opened);
  if (operations == nullptr) {
    throw VarneloException("Failed opening the volume: " + result.volume);
  }
  pbrpc::Stat root;
  operations->GetAttr(0, result.volume_root, &root, nullptr, nullptr, nullptr);
  access->inode_operations = std::move(operations);
  access->snapshot_version = 0;
  access->file_or_directory_id = result.volume_root;
}

std::pair<EffectiveVolumeAccess, std::string>
EffectiveVolumeAccessFactory::InitialOpenVolume(const std::string& path,
                                                bool force_volume_open) {
  if (multi_tenant_) {
    if (!ClientImplementation::AreHierarchicalVolumesEnabled()) {
      throw VarneloException("Multi-tenant paths need hierarchical volumes");
    }
    EffectiveVolumeAccess access;
    client_->GetEffectiveVolumeAccessForInode(1, false, force_volume_open,
                                              &access);
    if (access.inode_operations == nullptr) {
      throw VarneloException("The multi-volume root has no inode operations");
    }
    return {access, path};
  }
  if (!multi_volume_) {
    MutexLock lock(&single_volume_mutex_);
    if (single_volume_access_.inode_operations != nullptr) {
      return {single_volume_access_, path};
    }
  }
  CheckAbsolutePath(path);
  auto [volume_name, rest] = SplitVolumeNamePath(path);
  const bool open = !multi_volume_ || force_volume_open || !rest.empty();
  EffectiveVolumeAccess access;
  bool opened = false;
  access.inode_operations = client_->GetInodeOperations(
      volume_name, false, open, 0, &access.tenant_domain, &opened);
  if (!multi_volume_) {
    if (access.inode_operations == nullptr) {
      throw VarneloException("Failed opening the volume: " + volume_name);
    }
    access.file_or_directory_id = file_id_t(kRootDirectoryId);
    MutexLock lock(&single_volume_mutex_);
    single_volume_access_ = access;
  }
  return {access, rest};
}

std::pair<std::string, std::string>
EffectiveVolumeAccessFactory::SplitVolumeNamePath(const std::string& path) {
  CheckAbsolutePath(path);
  if (path == "/") return {"", ""};
  const size_t slash = path.find('/', 1);
  if (slash == std::string::npos) return {path.substr(1), ""};
  return {path.substr(1, slash - 1), path.substr(slash + 1)};
}

std::pair<std::string, std::string>
EffectiveVolumeAccessFactory::SplitPathFileName(const std::string& path) {
  CheckAbsolutePath(path);
  if (path == "/") return {"", ""};
  size_t end = path.size();
  if (path.back() == '/') --end;
  const size_t last_slash = path.rfind('/', end - 1);
  return {path.substr(0, last_slash),
          path.substr(last_slash + 1, end - last_slash - 1)};
}

}  // namespace varnelo
