// Copyright the libvarnelo authors.
//
// Extended attributes, ACLs, the attributes the client answers itself,
// name lookups and the revalidation of file ids of the inode operations.

#include <string>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"
#include "volume/metadata_cache_user_key.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

bool IsProductXAttrName(const std::string& name) {
  return name.starts_with("varnelo.") || name.starts_with("user.varnelo.");
}

bool IsClientAnsweredXAttrName(const std::string& name) {
  return name == "varnelo.ec_state" || name == "varnelo.health" ||
         name == "varnelo.locks" || name == "varnelo.ec_catchup" ||
         name == "varnelo.ec_check_consistency" ||
         name.starts_with("varnelo.ec_get_rebuild_state") ||
         name.starts_with("varnelo.changed_objects");
}

template <typename Request, typename Response, typename Method>
void CallXAttr(pbrpc::PosixFileService* service, Method method,
               const pbrpc::UserCredentials& credentials,
               const Request& request, Response* response) {
  RpcControl control;
  control.SetUserCredentials(credentials);
  (service->*method)(&control, &request, response);
  control.Wait();
}

}  // namespace

void InodeOperations::ListXattrs(int64_t snapshot_version, file_id_t id,
                                 pbrpc::XAttrs* xattrs) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  file_id_t latest{0};
  if (metadata_cache_->GetXAttrs(user, snapshot_version, id, xattrs, &latest))
    return;
  if (latest.value() > 0) id = latest;
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  pbrpc::ListXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_snapshot_version(snapshot_version);
  pbrpc::ListXattrResponse response;
  CallXAttr(posix_file_service_, &pbrpc::PosixFileService::listXattr,
            credentials, request, &response);
  metadata_cache_->UpdateXAttrs(user, snapshot_version, id, response.xattrs());
  *xattrs->mutable_xattrs() = response.xattrs();
}

bool InodeOperations::GetXAttr(int64_t snapshot_version, file_id_t id,
                               const std::string& name, std::string* value) {
  CheckOpenVolume();
  if (IsProductXAttrName(name)) {
    if (IsClientAnsweredXAttrName(name))
      return GetXAttrFromClient(id, name, value);
    ScopedRpcRetryMode retry(VolumeRetryMode(), false);
    const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    pbrpc::GetXattrRequest request;
    request.set_volume_uuid(volume_uuid_);
    request.set_file_or_directory_id(id.value());
    request.set_name(name);
    request.set_snapshot_version(snapshot_version);
    metrics.lookups.Increment();
    pbrpc::GetXattrResponse response;
    CallXAttr(posix_file_service_, &pbrpc::PosixFileService::getXattr,
              CurrentUserCredentials(), request, &response);
    if (!response.has_value()) return false;
    *value = response.value();
    return true;
  }
  pbrpc::XAttrs xattrs;
  ListXattrs(snapshot_version, id, &xattrs);
  for (const pbrpc::XAttr& xattr : xattrs.xattrs()) {
    if (xattr.name() != name) continue;
    VN_THROW_UNLESS(xattr.has_value(), "The extended attribute "
                                           << name << " of " << id
                                           << " has no value");
    *value = xattr.value();
    return true;
  }
  return false;
}

bool InodeOperations::GetXAttrSize(int64_t snapshot_version, file_id_t id,
                                   const std::string& name, int32_t* size) {
  std::string value;
  if (!GetXAttr(snapshot_version, id, name, &value)) return false;
  *size = static_cast<int32_t>(value.size());
  return true;
}

void InodeOperations::SetXAttrSingleItem(int64_t snapshot_version, file_id_t id,
                                         const XAttrSetItem& item) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  pbrpc::SetXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_name(item.name);
  if (item.value != nullptr && item.value_length != 0) {
    request.set_value(std::string(item.value, item.value_length));
  }
  request.set_flags(item.flags);
  request.set_snapshot_version(snapshot_version);
  metrics.updates.Increment();
  pbrpc::SetXattrResponse response;
  CallXAttr(posix_file_service_, &pbrpc::PosixFileService::setXattr,
            CurrentUserCredentials(), request, &response);
  metadata_cache_->SetXAttr(snapshot_version, id, item.name,
                            item.value != nullptr
                                ? std::string(item.value, item.value_length)
                                : std::string(),
                            response.new_ctime_s());
}

void InodeOperations::SetXAttrs(int64_t snapshot_version, file_id_t id,
                                const std::vector<XAttrSetItem>& items) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  pbrpc::SetXattrsRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_snapshot_version(snapshot_version);
  for (const XAttrSetItem& item : items) {
    pbrpc::XattrKeyValue* key_value = request.add_key_value();
    key_value->set_name(item.name);
    if (item.value != nullptr)
      key_value->set_value(std::string(item.value, item.value_length));
    key_value->set_flags(item.flags);
  }
  metrics.updates.Increment();
  int64_t new_ctime_s = 0;
  try {
    pbrpc::SetXattrResponse response;
    CallXAttr(posix_file_service_, &pbrpc::PosixFileService::setXattrs,
              CurrentUserCredentials(), request, &response);
    new_ctime_s = response.new_ctime_s();
  } catch (const ErrorResponseException& e) {
    if (e.error_type() != pbrpc::INVALID_PROC_ID) throw;
    // A metadata service without setXattrs is given the items one by one.
    for (const XAttrSetItem& item : items)
      SetXAttrSingleItem(snapshot_version, id, item);
  }
  metadata_cache_->SetXAttrs(snapshot_version, id, items, new_ctime_s);
}

void InodeOperations::RemoveXAttr(int64_t snapshot_version, file_id_t id,
                                  const std::string& name) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  pbrpc::RemoveXattrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  metrics.updates.Increment();
  pbrpc::RemoveXattrResponse response;
  CallXAttr(posix_file_service_, &pbrpc::PosixFileService::removeXattr,
            CurrentUserCredentials(), request, &response);
  metadata_cache_->RemoveXAttr(snapshot_version, id, name,
                               response.new_ctime_s());
}

void InodeOperations::SetAcl(int64_t snapshot_version, file_id_t id,
                             const pbrpc::AccessControlList& acl) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  pbrpc::SetAclRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_snapshot_version(snapshot_version);
  *request.mutable_acl() = acl;
  metrics.updates.Increment();
  pbrpc::SetAclResponse response;
  CallXAttr(posix_file_service_, &pbrpc::PosixFileService::setAcl,
            CurrentUserCredentials(), request, &response);
  metadata_cache_->Invalidate(snapshot_version, id);
}

void InodeOperations::GetAcl(int64_t snapshot_version, file_id_t id,
                             pbrpc::AccessControlList* acl) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  file_id_t latest{0};
  if (metadata_cache_->GetAcl(user, snapshot_version, id, acl, &latest)) {
    metrics.getacl_cache_hit.Increment();
    return;
  }
  metrics.getacl_cache_miss.Increment();
  if (latest.value() > 0) id = latest;
  metrics.lookups.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  pbrpc::GetAclRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_snapshot_version(snapshot_version);
  pbrpc::GetAclResponse response;
  CallXAttr(posix_file_service_, &pbrpc::PosixFileService::getAcl, credentials,
            request, &response);
  *acl = response.stat().acl();
  metadata_cache_->UpdateAcl(user, snapshot_version, id, *acl);
}

bool InodeOperations::GetXAttrFromClient(file_id_t id, const std::string& name,
                                         std::string* value) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const bool writes = name == "varnelo.ec_catchup" ||
                      name == "varnelo.ec_check_consistency" ||
                      name == "varnelo.ec_convert_encryption";
  pbrpc::IoPolicy policy;
  policy.set_implicit_locking_mode(pbrpc::NO_LOCKING);
  policy.set_rpc_retry_mode(pbrpc::RETRY_INTERACTIVE);
  OpenFileArguments arguments;
  arguments.open_file_id = id;
  arguments.flags = writes ? pbrpc::SYSTEM_V_FCNTL_H_O_RDWR
                           : pbrpc::SYSTEM_V_FCNTL_H_O_RDONLY;
  arguments.no_atime_update = true;
  arguments.skip_size_validation = true;
  arguments.policy = &policy;
  arguments.merge_policy = true;
  pbrpc::Stat stat;
  int32_t timeout = 0;
  int32_t page_cache_decision = 0;
  FileHandle* handle = nullptr;
  try {
    handle = OpenFileWithTruncateSize(
        arguments,
        OpenFileResults{.stat = &stat,
                        .attribute_timeout_s = &timeout,
                        .page_cache_decision = &page_cache_decision});
    VN_THROW_UNLESS(handle != nullptr, "No handle for " << id);
    const bool answered = open_volume_->GetClientXAttr(handle, name, value);
    FileHandle* releasing = handle;
    handle = nullptr;
    open_volume_->ReleaseHandle(releasing);
    return answered;
  } catch (const VarneloException& e) {
    if (handle != nullptr) {
      try {
        open_volume_->ReleaseHandle(handle);
      } catch (const VarneloException&) {
        // The query's failure is the answer.
      }
    }
    *value =
        std::string("Failed to retrieve xattr from open file: ") + e.what();
    return true;
  }
}

// --- Lookups
// -------------------------------------------------------------------------

LookupResult InodeOperations::Lookup(int64_t snapshot_version, file_id_t parent,
                                     const std::string& name) {
  return LookupInternal(snapshot_version, parent, name, false);
}

LookupResult InodeOperations::LookupInternal(int64_t snapshot_version,
                                             file_id_t parent,
                                             const std::string& name,
                                             bool skip_cache) {
  CheckOpenVolume();
  TraceScope trace("InodeOperations::Lookup");
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const uint32_t entry_validity_s =
      static_cast<uint32_t>(GetAttributeTimeoutS());
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  const StatExclusions exclusions{
      .posix_attrs = false, .xattrs = true, .acl = !StatIncludesAcl()};
  LookupResult result;
  result.type = LookupResult::STAT;
  LookupStat& part = result.stat.emplace();
  part.entry_validity_s = entry_validity_s;
  // Snapshots come and go without a change of the live root or of the
  // snapshot directory, whose cached listings and misses know nothing of
  // them: an absence of the snapshot directory or of a snapshot is never
  // taken from the cache, so a new snapshot is found at once.
  const bool absence_cacheable =
      !IsSnapshotDirectoryEntry(snapshot_version, parent, name) &&
      !IsSnapshotDirectory(*this, snapshot_version, parent);
  if (!skip_cache) {
    int32_t remaining_s = 0;
    bool cached = false;
    try {
      cached = metadata_cache_->Lookup(user, credentials.ip_address(),
                                       snapshot_version, parent, name,
                                       &part.stat, exclusions, &remaining_s);
    } catch (const PosixErrorException& e) {
      if (absence_cacheable || e.posix_errno() != ENOENT) throw;
    }
    if (cached) {
      part.attr_validity_s = static_cast<uint32_t>(std::max(remaining_s, 0));
      if (ApplyLocalFileSize(&part.stat, true)) part.attr_validity_s = 0;
      metrics.cached_lookups.Increment();
      return result;
    }
  }
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  metrics.lookups.Increment();
  pbrpc::LookupRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  request.mutable_stat_filter()->set_exclude_posix_attrs(
      exclusions.posix_attrs);
  request.mutable_stat_filter()->set_exclude_xattrs(exclusions.xattrs);
  request.mutable_stat_filter()->set_exclude_acl(exclusions.acl);
  pbrpc::LookupResponse response;
  try {
    CallXAttr(posix_file_service_, &pbrpc::PosixFileService::lookupEntry,
              credentials, request, &response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT && absence_cacheable) {
      metadata_cache_->AddNegativeLookup(user, snapshot_version, parent, name);
    }
    throw;
  }
  VN_THROW_UNLESS(response.stat().file_id() > 0,
                  "The metadata service answered the lookup of "
                      << parent << ":" << name << " without a file id");
  part.stat = response.stat();
  part.attr_validity_s = entry_validity_s;
  CacheStatUpdateFlags flags;
  flags.exclusions = exclusions;
  metadata_cache_->UpdateStatWithName(
      user, credentials.ip_address(),
      part.stat.has_snapshot_version() ? part.stat.snapshot_version()
                                       : snapshot_version,
      file_id_t(part.stat.file_id()), parent, name, part.stat, flags);
  if (ApplyLocalFileSize(&part.stat, true)) part.attr_validity_s = 0;
  return result;
}

bool InodeOperations::RevalidateInode(int64_t snapshot_version, file_id_t id,
                                      pbrpc::Stat* stat, CacheLink* link) {
  const CacheLinks links = metadata_cache_->GetLinks(snapshot_version, id);
  int changed = 0;
  for (const CacheLink& known : links) {
    LookupResult result;
    try {
      result =
          LookupInternal(snapshot_version, known.first, known.second, true);
    } catch (const PosixErrorException& e) {
      if (e.posix_errno() == ENOENT) {
        metadata_cache_->RemoveDirEntry(snapshot_version, known.first,
                                        known.second);
      }
      continue;
    } catch (const VarneloException&) {
      // The caller wants an answer, not an error: a name that cannot be
      // looked up now proves nothing.
      continue;
    }
    VN_CHECK(result.type == LookupResult::STAT && result.stat.has_value())
        << "result.type == LookupResult::STAT";
    if (file_id_t(result.stat->stat.file_id()) == id) continue;
    metadata_cache_->UpdateLookupEntry(snapshot_version, known.first,
                                       known.second,
                                       file_id_t(result.stat->stat.file_id()));
    *stat = result.stat->stat;
    *link = known;
    ++changed;
  }
  if (changed > 1) {
    VN_LOG(kLogInfo) << "Cannot update stat for " << id.value()
                     << " due to ambiguous links";
  }
  return changed == 1;
}

}  // namespace varnelo
