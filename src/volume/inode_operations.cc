// Copyright the libvarnelo authors.
//
// Construction, the steps every operation shares, attributes, access
// checks and volume statistics of the inode operations. Opens are in
// inode_operations_open.cc, names and directories in
// inode_operations_names.cc, listings in inode_operations_listing.cc,
// extended attributes, ACLs and lookups in inode_operations_xattrs.cc.

#include "volume/inode_operations.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "options/options.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "util/oft/open_file_table.h"
#include "volume/apply_file_size_to_stat.h"
#include "volume/credentials_cache.h"
#include "volume/inode_operations_settings.h"
#include "volume/metadata_cache_user_key.h"

namespace varnelo {
namespace {

// Stat answers carry POSIX attributes; extended attributes and ACLs are
// asked for separately.
StatExclusions AttributesOnly(bool include_acl) {
  return StatExclusions{
      .posix_attrs = false, .xattrs = true, .acl = !include_acl};
}

void SetStatFilter(const StatExclusions& exclusions,
                   pbrpc::StatFilter* filter) {
  filter->set_exclude_posix_attrs(exclusions.posix_attrs);
  filter->set_exclude_xattrs(exclusions.xattrs);
  filter->set_exclude_acl(exclusions.acl);
}

}  // namespace

InodeOperations::InodeOperations(InodeOperationsVolume* volume,
                                 pbrpc::PosixFileService* posix_file_service,
                                 dir::VolumeRegistry* volume_registry,
                                 RpcChannelFactory* rpc_channel_factory,
                                 std::string display_path_prefix,
                                 std::string volume_uuid, Options* options,
                                 std::string tenant,
                                 const FilePrefetchFilter* file_prefetch_filter)
    : open_volume_(volume),
      posix_file_service_(posix_file_service),
      volume_registry_(volume_registry),
      volume_uuid_(std::move(volume_uuid)),
      rpc_channel_factory_(rpc_channel_factory),
      display_path_prefix_(std::move(display_path_prefix)),
      tenant_(std::move(tenant)),
      options_(options),
      metadata_cache_(std::make_unique<LowlevelMetadataCache>(
          volume_uuid_, options->metadata_cache_size,
          int64_t{options->metadata_cache_ttl_s} * 1000)),
      recent_opens_(metadata_cache_->GetMaxSize()),
      credentials_cache_(CredentialsCache::Create(
          options->cache_mappings && !options->enable_access_contexts)),
      file_prefetch_filter_(file_prefetch_filter) {
  (void)rpc_channel_factory_;
}

InodeOperations::~InodeOperations() {
  // No prefetch, forget or pre-open may run on a destroyed object.
  prefetch_references_.WaitForNoReferences();
}

// --- Shared steps ------------------------------------------------------------

void InodeOperations::CheckOpenVolume() const {
  VN_CHECK(open_volume_ != nullptr)
      << "Volume " << volume_uuid_ << " is closed";
}

RpcRetryMode InodeOperations::VolumeRetryMode() const {
  return open_volume_ != nullptr ? open_volume_->GetMetadataRetryMode()
                                 : kRpcRetryModeUndefined;
}

int64_t InodeOperations::ReaddirChunkSize() const {
  return options_->readdir_chunk_size;
}

bool InodeOperations::StatIncludesAcl() const {
  return options_->ReaddirIncludesAcls();
}

std::optional<int32_t> InodeOperations::EffectiveUmask(int32_t umask) {
  if (umask >= 0) return umask;
  OperationContext* context = OperationContext::Current();
  VN_CHECK(context != nullptr) << "ctx != nullptr";
  if (context->umask() >= 0) return context->umask();
  return std::nullopt;
}

pbrpc::UserCredentials InodeOperations::CurrentUserCredentials() const {
  OperationContext process_context;
  OperationContext* context = OperationContext::Current();
  if (context == nullptr) {
    // Calls without an adapter act for the process itself.
    process_context.SetCaller(getuid(), getgid(), getpid(), nullptr,
                              OperationContext::kNoUmask);
    context = &process_context;
  }
  CredentialsLookupRequest request;
  request.uid = context->uid();
  request.gid = context->gid();
  request.get_groups = [context](std::vector<gid_t>* groups) {
    context->GetGroups(groups);
  };
  pbrpc::UserCredentials credentials = credentials_cache_->Lookup(request);
  if (context->IsImpersonating()) {
    credentials.set_username(context->impersonated_user());
    credentials.clear_groups();
    credentials.add_groups(context->impersonated_group());
  }
  if (!context->tenant_domain().empty()) {
    credentials.set_tenant_domain(context->tenant_domain());
  }
  if (!context->client_address().empty()) {
    credentials.set_ip_address(context->client_address());
  }
  // The access key is part of the caller's identity: cached rights of one
  // key never serve another.
  if (!context->access_key_id().empty()) {
    credentials.set_access_key_id(context->access_key_id());
  }
  return credentials;
}

bool InodeOperations::ApplyLocalFileSize(pbrpc::Stat* stat, bool after_lookup) {
  if (open_volume_ == nullptr) return false;
  pbrpc::OSDWriteResponse size;
  int64_t mtime_ns = 0;
  if (!open_volume_->MaybeApplyWriteResponse(file_id_t(stat->file_id()),
                                             after_lookup, &size, &mtime_ns)) {
    return false;
  }
  ApplyFileSizeToStat(size, mtime_ns, volume_uuid_, stat);
  return true;
}

// --- Attributes --------------------------------------------------------------

void InodeOperations::GetAttr(int64_t snapshot_version, file_id_t id,
                              pbrpc::Stat* stat, int32_t* attribute_timeout_s,
                              int32_t* entry_timeout_s, bool* done) {
  CheckOpenVolume();
  TraceScope trace("InodeOperations::GetAttr");
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  int32_t local_timeout = 0;
  if (attribute_timeout_s == nullptr) attribute_timeout_s = &local_timeout;
  GetAttrHelper(snapshot_version, id, stat, AttributesOnly(StatIncludesAcl()),
                attribute_timeout_s, entry_timeout_s);
  if (ApplyLocalFileSize(stat, false)) *attribute_timeout_s = 0;
  if (done != nullptr) *done = true;
}

void InodeOperations::GetAttrs(int64_t snapshot_version, file_id_t id,
                               pbrpc::Stat* stat,
                               const StatExclusions& exclusions) {
  CheckOpenVolume();
  TraceScope trace("InodeOperations::GetAttrs");
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  pbrpc::OSDWriteResponse size;
  int64_t mtime_ns = 0;
  const bool open_here =
      open_volume_->MaybeApplyWriteResponse(id, false, &size, &mtime_ns);
  int32_t attribute_timeout = 0;
  int32_t entry_timeout = 0;
  GetAttrHelper(snapshot_version, id, stat, exclusions, &attribute_timeout,
                &entry_timeout);
  if (open_here) ApplyFileSizeToStat(size, mtime_ns, volume_uuid_, stat);
}

void InodeOperations::GetAttrHelper(int64_t snapshot_version, file_id_t id,
                                    pbrpc::Stat* stat,
                                    const StatExclusions& exclusions,
                                    int32_t* attribute_timeout_s,
                                    int32_t* entry_timeout_s) {
  CheckOpenVolume();
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  OpenFileTableStatusPage::Get()->CountGetattr(volume_uuid_);
  if (entry_timeout_s != nullptr) *entry_timeout_s = GetAttributeTimeoutS();
  file_id_t latest{0};
  if (metadata_cache_->GetStat(user, credentials.ip_address(), snapshot_version,
                               id, stat, exclusions, attribute_timeout_s,
                               &latest)) {
    GetInodeOperationsMetrics().cached_lookups.Increment();
    return;
  }
  if (latest.value() > 0) id = latest;
  if (attribute_timeout_s != nullptr)
    *attribute_timeout_s = GetAttributeTimeoutS();
  GetAttrCall call;
  SendGetAttr(snapshot_version, id, &call, exclusions);
  FinishGetAttr(snapshot_version, id, &call, stat, exclusions);
}

void InodeOperations::SendGetAttr(int64_t snapshot_version, file_id_t id,
                                  GetAttrCall* call,
                                  const StatExclusions& exclusions) {
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  call->control.SetUserCredentials(CurrentUserCredentials());
  metrics.lookups.Increment();
  call->request.set_volume_uuid(volume_uuid_);
  call->request.set_file_or_directory_id(id.value());
  call->request.set_snapshot_version(snapshot_version);
  SetStatFilter(exclusions, call->request.mutable_stat_filter());
  posix_file_service_->getAttr(&call->control, &call->request, &call->response);
}

void InodeOperations::FinishGetAttr(int64_t snapshot_version, file_id_t id,
                                    GetAttrCall* call, pbrpc::Stat* stat,
                                    const StatExclusions& exclusions) {
  call->control.Wait();
  VN_THROW_UNLESS(call->response.stat().file_id() > 0,
                  "The metadata service answered the getattr of "
                      << id << " without a file id");
  *stat = call->response.stat();
  if (snapshot_version > 0) stat->set_snapshot_version(snapshot_version);
  const pbrpc::UserCredentials* credentials = call->control.user_credentials();
  const std::string user = MetadataCacheUserKey(
      credentials != nullptr ? *credentials : pbrpc::UserCredentials());
  CacheStatUpdateFlags flags;
  flags.exclusions = exclusions;
  metadata_cache_->UpdateStat(
      user, credentials != nullptr ? credentials->ip_address() : "",
      snapshot_version, file_id_t(stat->file_id()), *stat, flags);
  // The requested id now names an older version of the file.
  if (file_id_t(stat->file_id()) != id)
    metadata_cache_->Invalidate(snapshot_version, id);
}

void InodeOperations::SetAttr(int64_t snapshot_version, file_id_t id,
                              pbrpc::Stat* stat, uint32_t to_set,
                              bool clear_special_capabilities,
                              int32_t* attribute_timeout_s) {
  id = metadata_cache_->ResolveLatestKnownVersion(snapshot_version, id);
  CheckOpenVolume();
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::OSDWriteResponse size;
  int64_t mtime_ns = 0;
  const bool open_here =
      open_volume_->MaybeApplyWriteResponse(id, true, &size, &mtime_ns);

  pbrpc::SetAttrRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  *request.mutable_stbuf() = *stat;
  request.set_to_set(to_set);
  request.set_clear_special_capabilities(clear_special_capabilities);
  request.set_snapshot_version(snapshot_version);
  metrics.updates.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  pbrpc::SetAttrResponse response;
  posix_file_service_->setAttr(&control, &request, &response);
  control.Wait();

  *stat = response.stbuf();
  if ((to_set & pbrpc::SETATTR_MTIME) != 0) {
    open_volume_->SetOpenFileMtime(id,
                                   stat->posix_attrs().mtime_s() * 1000000000);
  }
  if (response.has_permissions_have_narrowed_for_user() &&
      !response.permissions_have_narrowed_for_user()) {
    CacheStatUpdateFlags flags;
    flags.reset_other_users = true;
    flags.changed = static_cast<int32_t>(to_set);
    flags.exclusions = AttributesOnly(false);
    metadata_cache_->UpdateStat(MetadataCacheUserKey(credentials), "",
                                snapshot_version, id, *stat, flags);
  } else {
    // Others may have lost rights: nobody is answered from the cache.
    metadata_cache_->Invalidate(snapshot_version, id);
  }
  if (attribute_timeout_s != nullptr)
    *attribute_timeout_s = GetAttributeTimeoutS();
  if (open_here) {
    ApplyFileSizeToStat(size,
                        (to_set & pbrpc::SETATTR_MTIME) != 0 ? 0 : mtime_ns,
                        volume_uuid_, stat);
  }
}

void InodeOperations::ApplyOpenFileSize(pbrpc::Stat* stat,
                                        int32_t* attribute_timeout_s) {
  if (ApplyLocalFileSize(stat, true) && attribute_timeout_s != nullptr) {
    *attribute_timeout_s = 0;
  }
}

void InodeOperations::AbsorbNewSnapshot(file_id_t old_id,
                                        const pbrpc::Stat& stat) {
  // The stat is the metadata service's: a new version under the old id is
  // an answer to refuse, not an impossibility.
  VN_THROW_UNLESS(
      file_id_t(stat.file_id()) != old_id,
      "New version of file " << old_id.value() << " has the same file id");
  metadata_cache_->AbsorbNewSnapshot(0, old_id, stat);
}

void InodeOperations::SetSnapshotDirectoryId(file_id_t id) {
  const file_id_t old_id = snapshot_directory_id_.load();
  if (old_id.value() != 0 && old_id != id) {
    VN_LOG(kLogWarning) << "Snapshot directory ID has changed in volume "
                        << volume_uuid_ << " from " << old_id << " to " << id
                        << ". That is odd.";
  }
  snapshot_directory_id_.store(id);
}

// --- Access and volume statistics
// ----------------------------------------------

void InodeOperations::Access(int64_t snapshot_version, file_id_t id,
                             int32_t flags) {
  CheckOpenVolume();
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  if (metadata_cache_->CheckAccess(snapshot_version, id, user, flags)) return;
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  pbrpc::AccessRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_flags(flags);
  request.set_snapshot_version(snapshot_version);
  metrics.lookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  pbrpc::AccessResponse response;
  posix_file_service_->access(&control, &request, &response);
  control.Wait();
  metadata_cache_->RecordAccess(snapshot_version, id, user, flags);
}

dir::StatVolumeResponse_StatRecord InodeOperations::StatFS() {
  CheckOpenVolume();
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  dir::StatVolumeResponse_StatRecord record;
  if (metadata_cache_->GetStatFs(&record)) {
    metrics.cached_lookups.Increment();
    return record;
  }
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  dir::StatVolumeRequest request;
  request.add_volume_uuid(volume_uuid_);
  metrics.lookups.Increment();
  RpcControl control;
  control.SetUserCredentials(CurrentUserCredentials());
  dir::StatVolumeResponse response;
  volume_registry_->statVolume(&control, &request, &response);
  control.Wait();
  if (response.stat_record_size() != 1) {
    VN_LOG(kLogWarning) << "Received " << response.stat_record_size()
                        << " stat records for volume " << volume_uuid_ << ".";
    return dir::StatVolumeResponse_StatRecord();
  }
  metadata_cache_->UpdateStatFs(response.stat_record(0));
  return response.stat_record(0);
}

// --- Small forwarders
// ------------------------------------------------------------

void InodeOperations::UpdateStatFromWriteResponse(
    file_id_t id, int64_t /*ignored*/, const pbrpc::OSDWriteResponse& response,
    int64_t mtime_ns) {
  metadata_cache_->UpdateStatFromOSDWriteResponse(0, id, response, mtime_ns);
}

int32_t InodeOperations::GetAttributeTimeoutS() const {
  return static_cast<int32_t>(metadata_cache_->GetTtlSeconds());
}

int32_t InodeOperations::GetNegativeLookupTimeoutS() const {
  return static_cast<int32_t>(metadata_cache_->GetNegativeTtlSeconds());
}

void InodeOperations::InvalidateCachedStat(file_id_t id) {
  metadata_cache_->Invalidate(0, id);
}

void InodeOperations::UnpinCachedVersion(file_id_t id) {
  metadata_cache_->ClearNextVersion(id);
}

CachePathComponents InodeOperations::GetCachedPath(int64_t snapshot_version,
                                                   file_id_t id) {
  return metadata_cache_->GetPathComponents(snapshot_version, id);
}

void InodeOperations::ReconfigureMetadataCache(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  metadata_cache_->Reconfigure(configuration);
}

void InodeOperations::ReconfigureSecurity(
    const pbrpc::VolumeSecurityConfiguration& configuration) {
  credentials_cache_->SetSecurityConfiguration(configuration);
}

}  // namespace varnelo
