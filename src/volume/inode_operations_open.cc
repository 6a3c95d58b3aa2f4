// Copyright the libvarnelo authors.
//
// Opens and creates of the inode operations, the page-cache decision,
// truncation by open, and the pre-opening of predicted file names.

#include <string>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "file/layout_answer_bounds.h"
#include "options/options.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/sync/time_sync.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"
#include "volume/metadata_cache_user_key.h"

namespace varnelo {
namespace {

constexpr int32_t kOpenCreate = pbrpc::SYSTEM_V_FCNTL_H_O_CREAT;
constexpr int32_t kOpenTruncate = pbrpc::SYSTEM_V_FCNTL_H_O_TRUNC;

bool IsModifyingOpen(int32_t flags) {
  return (flags & (kOpenCreate | kOpenTruncate)) != 0;
}

}  // namespace

FileNamePrefetchCallback InodeOperations::MakePrefetchCallback(
    const OpenFileArguments& arguments) {
  OperationContext* context = OperationContext::Current();
  if (file_prefetch_filter_ != nullptr &&
      (context == nullptr ||
       !file_prefetch_filter_->MayTriggerFilePrefetch(context->pid()))) {
    return {};
  }
  return [this, snapshot_version = arguments.snapshot_version,
          flags = arguments.flags, direct = arguments.direct,
          mode = arguments.mode, attributes = arguments.attributes,
          mount_time_ms = arguments.mount_time_ms,
          context](const PredictedFileNames& names, file_id_t parent) {
    SchedulePreOpenFileName(snapshot_version, parent, flags, direct, mode,
                            attributes, mount_time_ms, context, names);
  };
}

FileHandle* InodeOperations::OpenFileWithTruncateSize(
    const OpenFileArguments& arguments, const OpenFileResults& results) {
  CheckOpenVolume();
  VN_CHECK(results.stat != nullptr) << "stat != nullptr";
  if (arguments.truncate_size < 0)
    throw PosixErrorException(EINVAL, "Negative size");
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const bool policy_sets_retry_mode =
      arguments.policy != nullptr && arguments.policy->has_rpc_retry_mode();
  ScopedRpcRetryMode retry(
      policy_sets_retry_mode
          ? RpcRetryModeFromProto(arguments.policy->rpc_retry_mode())
          : VolumeRetryMode(),
      false);
  const FileNamePrefetchCallback prefetch_callback =
      MakePrefetchCallback(arguments);

  bool was_open = false;
  FileHandle* reused = open_volume_->MaybeReuseOpenFile(
      arguments.open_file_id, credentials.username(), arguments.flags,
      arguments.pre_open, &was_open, prefetch_callback, arguments.force_reuse);
  if (reused != nullptr) {
    if (results.page_cache_decision != nullptr)
      *results.page_cache_decision = kPageCacheKeep;
    int32_t entry_timeout = 0;
    GetAttrHelper(
        arguments.snapshot_version, arguments.open_file_id, results.stat,
        StatExclusions{.posix_attrs = false, .xattrs = true, .acl = true},
        results.attribute_timeout_s, &entry_timeout);
    return reused;
  }
  if (arguments.pre_open && was_open) return nullptr;

  pbrpc::CreateOrOpenRequest request;
  request.set_volume_uuid(volume_uuid_);
  if (arguments.open_file_id.value() > 0) {
    request.set_open_file_id(arguments.open_file_id.value());
  } else {
    request.set_parent_id(arguments.parent.value());
    request.set_file_name(arguments.name);
  }
  request.set_flags(arguments.flags);
  request.set_mode(arguments.mode);
  request.set_attributes(arguments.attributes);
  if (arguments.estimated_file_size > 0) {
    request.set_estimated_file_size(arguments.estimated_file_size);
  }
  request.set_snapshot_version(arguments.snapshot_version);
  request.set_do_placement_if_missing(arguments.do_placement_if_missing);
  request.set_no_atime_update(arguments.no_atime_update || options_->no_atime);
  request.set_no_encryption_keys(arguments.no_encryption_keys);
  request.set_open_by_id_mode(arguments.open_by_id_mode);
  request.set_clear_special_capabilities(arguments.clear_special_capabilities);
  if (const std::optional<int32_t> umask = EffectiveUmask(arguments.umask)) {
    request.set_umask(*umask);
  }

  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  for (bool may_retry_open = true;; may_retry_open = false) {
    const bool modifying = IsModifyingOpen(arguments.flags);
    LatencyHistogramMetric::ScopeTimer timer(modifying ? &metrics.write_latency
                                                       : &metrics.read_latency);
    (modifying ? metrics.updates : metrics.lookups).Increment();
    pbrpc::openResponse response;
    try {
      RpcControl control;
      control.SetUserCredentials(credentials);
      BoundOpenAnswerLayout(&control);
      posix_file_service_->createOrOpen(&control, &request, &response);
      control.Wait();
    } catch (const PosixErrorException& e) {
      if (e.posix_errno() == EEXIST) {
        metadata_cache_->InvalidateName(arguments.snapshot_version,
                                        arguments.parent, arguments.name);
      }
      throw;
    }
    if (ExternalLocationIoDisabled() && response.has_external_location()) {
      throw PosixErrorException(EIO,
                                "Reading file data from external location is "
                                "disabled. Refusing to open external "
                                "file " +
                                    response.file_storage_descriptor()
                                        .access_capability()
                                        .global_file_id());
    }
    *results.stat = response.stat();

    if (arguments.policy != nullptr) {
      pbrpc::IoPolicy* effective = response.mutable_effective_io_policy();
      if (arguments.merge_policy) {
        effective->MergeFrom(*arguments.policy);
      } else {
        *effective = *arguments.policy;
      }
      if (!arguments.policy->has_rpc_retry_mode()) {
        retry.set_mode(RpcRetryModeFromProto(effective->rpc_retry_mode()));
      }
    } else {
      retry.set_mode(RpcRetryModeFromProto(
          response.effective_io_policy().rpc_retry_mode()));
    }

    try {
      return OpenWithResponse(arguments, response, credentials, results,
                              prefetch_callback, may_retry_open);
    } catch (const ErrorResponseException& e) {
      if (!may_retry_open || e.error_type() != pbrpc::CONCURRENT_MODIFICATION)
        throw;
      VN_LOG(kLogInfo) << "Could not open file "
                       << response.file_storage_descriptor()
                              .access_capability()
                              .global_file_id()
                       << " due to error " << e.what() << ". Retrying";
    }
  }
}

FileHandle* InodeOperations::OpenWithResponse(
    const OpenFileArguments& arguments, const pbrpc::openResponse& response,
    const pbrpc::UserCredentials& credentials, const OpenFileResults& results) {
  CheckOpenVolume();
  VN_THROW_UNLESS(results.stat != nullptr, "An open without a stat to fill");
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  pbrpc::openResponse copy = response;
  *results.stat = copy.stat();
  return OpenWithResponse(arguments, copy, credentials, results,
                          FileNamePrefetchCallback(),
                          /*may_retry_open=*/false);
}

FileHandle* InodeOperations::OpenWithResponse(
    const OpenFileArguments& arguments, pbrpc::openResponse& response,
    const pbrpc::UserCredentials& credentials, const OpenFileResults& results,
    const FileNamePrefetchCallback& prefetch_callback, bool may_retry_open) {
  VN_THROW_UNLESS(response.has_file_storage_descriptor(),
                  "The open answer for " << response.file_storage_descriptor()
                                                .access_capability()
                                                .global_file_id()
                                         << " has no file storage descriptor");
  if (!response.has_external_location()) {
    open_volume_->CheckFileStorageDescriptor(response.file_storage_descriptor(),
                                             arguments.do_placement_if_missing);
  }
  file_id_t parent = arguments.parent;
  if (parent.value() == 0 && response.has_parent_id())
    parent = file_id_t(response.parent_id());
  const pbrpc::IoPolicy& policy = response.effective_io_policy();

  OpenFileRegistration registration;
  registration.global_file_id =
      response.file_storage_descriptor().access_capability().global_file_id();
  registration.parent = parent;
  registration.pre_open = arguments.pre_open;
  registration.file_name = response.file_name();
  registration.created = response.file_was_created();
  registration.prefetch_callback = prefetch_callback;
  registration.deferred = policy.defer_writeback_after_close_up_to_s() > 0 ||
                          policy.defer_close_up_to_s() > 0;
  registration.no_encryption_keys = arguments.no_encryption_keys;
  registration.no_atime_update = arguments.no_atime_update;
  registration.dentry_invalidation =
      [this, snapshot_version = arguments.snapshot_version,
       callback = arguments.dentry_invalidation](file_id_t dentry_parent,
                                                 const std::string& name) {
        InvalidateDentry(snapshot_version, dentry_parent, name, callback);
      };
  std::shared_ptr<FileInfo> file =
      open_volume_->GetFileInfoOrCreate(registration);

  FileHandleCreation creation;
  creation.response = &response;
  creation.flags = arguments.flags;
  creation.direct = arguments.direct;
  const bool skip_check = options_->nofscheck ||
                          response.underlay_file_storage_descriptor_size() > 0;
  creation.size_validation_mode =
      arguments.skip_size_validation ? 2 : (skip_check ? 1 : 0);
  creation.credentials = &credentials;
  creation.may_retry_open = may_retry_open;
  creation.pre_open = arguments.pre_open;
  if (arguments.pre_open) {
    creation.on_open = [volume = open_volume_, parent,
                        name = response.file_name()] {
      volume->NotePreOpenedFile(parent, name);
    };
  }
  creation.page_cache_store = arguments.page_cache_store;
  FileHandle* handle = open_volume_->CreateFileHandle(file, creation);

  if (results.page_cache_decision != nullptr) {
    pbrpc::OSDWriteResponse size;
    if (handle != nullptr) size = open_volume_->GetCurrentFileSize(handle);
    *results.page_cache_decision =
        DecidePageCache(arguments, response, *results.stat, size);
  }
  if ((arguments.flags & kOpenTruncate) != 0 &&
      (!response.file_was_created() || response.issued_truncate_epoch() != 0)) {
    try {
      open_volume_->TruncateAtStorage(file, response.issued_truncate_epoch(),
                                      arguments.truncate_size);
    } catch (const VarneloException&) {
      if (handle != nullptr) open_volume_->ReleaseHandle(handle);
      throw;
    }
  }
  const bool created =
      (arguments.flags & kOpenCreate) != 0 && response.file_was_created();
  if (results.created != nullptr) *results.created = created;
  std::string lookup_path;
  metadata_cache_->UpdateAfterFileOpen(
      MetadataCacheUserKey(credentials), arguments.snapshot_version,
      file_id_t(results.stat->file_id()), parent, arguments.name, *results.stat,
      created, ReaddirChunkSize(), &lookup_path,
      StatExclusions{.posix_attrs = false,
                     .xattrs = true,
                     .acl = !results.stat->has_acl()});
  if (arguments.open_file_id.value() == 0 && !created) {
    // The answer is the metadata service's word on what the name leads to
    // now: a modifying open after a snapshot gets a new version under a
    // new file id, and a name still leading to the old one would answer
    // that version's attributes, its old size among them, for the path.
    metadata_cache_->UpdateLookupEntry(arguments.snapshot_version, parent,
                                       arguments.name,
                                       file_id_t(results.stat->file_id()));
  }
  if (results.attribute_timeout_s != nullptr) {
    *results.attribute_timeout_s = GetAttributeTimeoutS();
  }
  std::string display_path = lookup_path;
  if (!display_path_prefix_.empty() && !lookup_path.empty()) {
    display_path = "/" + display_path_prefix_ + lookup_path;
  }
  if (handle != nullptr) open_volume_->SetReleaseText(handle, display_path);
  if (arguments.open_file_id.value() > 0 &&
      file_id_t(results.stat->file_id()) != arguments.open_file_id) {
    // The id now names an older version: every name of the file may be
    // stale in the caller's kernel.
    for (const pbrpc::HardLink& link : response.links()) {
      InvalidateDentry(arguments.snapshot_version, file_id_t(link.parent_id()),
                       link.file_name(), arguments.dentry_invalidation);
    }
  }
  return handle;
}

int32_t InodeOperations::DecidePageCache(const OpenFileArguments& arguments,
                                         const pbrpc::openResponse& response,
                                         const pbrpc::Stat& stat,
                                         const pbrpc::OSDWriteResponse& size) {
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  const pbrpc::IoPolicy& policy = response.effective_io_policy();
  // An unset mode reads as the enumeration's first value, KEEP_ALWAYS; a
  // policy that names no mode asks for the heuristic.
  const pbrpc::PageCacheMode mode = policy.has_keep_page_cache_mode()
                                        ? policy.keep_page_cache_mode()
                                        : pbrpc::USE_HEURISTIC;
  if (PageCacheForceDisabled()) return kPageCacheDisable;
  if (mode == pbrpc::DISABLE_PAGECACHE) return kPageCacheDisable;
  if (arguments.open_file_id.value() == 0 || arguments.direct ||
      arguments.pre_open || mode == pbrpc::FLUSH_ALWAYS) {
    return kPageCacheFlush;
  }
  // Old metadata services say "keep" with the deprecated flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool keep_by_old_flag = policy.obsolete_keep_page_cache();
#pragma GCC diagnostic pop
  if (keep_by_old_flag || mode == pbrpc::KEEP_ALWAYS) {
    metrics.keep_by_policy.Increment();
    return kPageCacheKeep;
  }
  const int64_t ctime_ms = int64_t{stat.posix_attrs().ctime_s()} * 1000;
  if (arguments.mount_time_ms > 0 && stat.posix_attrs().ctime_s() > 0 &&
      ctime_ms < arguments.mount_time_ms) {
    metrics.keep_by_mount_time.Increment();
    return kPageCacheKeep;
  }
  const int64_t now_ms = TimeSync::Get()->GetGlobalTimeMs();
  RecentOpen previous;
  const bool known = recent_opens_.Update(
      static_cast<int64_t>(arguments.open_file_id.value()),
      RecentOpen{now_ms, static_cast<int64_t>(size.size_in_bytes()),
                 static_cast<int64_t>(size.truncate_epoch())},
      &previous);
  if (known && ctime_ms < previous.open_time_ms &&
      previous.size_in_bytes == static_cast<int64_t>(size.size_in_bytes()) &&
      previous.truncate_epoch == static_cast<int64_t>(size.truncate_epoch()) &&
      previous.open_time_ms / 1000 != now_ms / 1000) {
    metrics.keep_by_open_time.Increment();
    return kPageCacheKeep;
  }
  return kPageCacheFlush;
}

FileHandle* InodeOperations::OpenById(
    int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
    int64_t mount_time_ms, bool no_atime_update, int32_t* page_cache_decision,
    const pbrpc::IoPolicy* policy, bool no_encryption_keys) {
  OpenFileArguments arguments;
  arguments.snapshot_version = snapshot_version;
  arguments.open_file_id = id;
  arguments.flags = flags;
  arguments.direct = direct;
  arguments.mount_time_ms = mount_time_ms;
  arguments.no_atime_update = no_atime_update;
  arguments.policy = policy;
  arguments.no_encryption_keys = no_encryption_keys;
  pbrpc::Stat stat;
  int32_t timeout = 0;
  return OpenFileWithTruncateSize(
      arguments, OpenFileResults{.stat = &stat,
                                 .attribute_timeout_s = &timeout,
                                 .page_cache_decision = page_cache_decision});
}

FileHandle* InodeOperations::OpenByIdWithStat(
    int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
    int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
    int32_t* page_cache_decision,
    const PageCacheStoreCallback& page_cache_store,
    const pbrpc::IoPolicy* policy, bool merge_policy, bool force_reuse,
    bool no_encryption_keys) {
  return OpenByIdWithCallback(
      snapshot_version, id, flags, direct, mount_time_ms, stat,
      attribute_timeout_s, page_cache_decision, page_cache_store, policy,
      merge_policy, force_reuse, false, no_encryption_keys, {});
}

FileHandle* InodeOperations::OpenByIdWithCallback(
    int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
    int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
    int32_t* page_cache_decision,
    const PageCacheStoreCallback& page_cache_store,
    const pbrpc::IoPolicy* policy, bool merge_policy, bool force_reuse,
    bool clear_special_capabilities, bool no_encryption_keys,
    const DentryInvalidationCallback& dentry_invalidation) {
  if (attribute_timeout_s != nullptr)
    *attribute_timeout_s = GetAttributeTimeoutS();
  OpenFileArguments arguments;
  arguments.snapshot_version = snapshot_version;
  arguments.open_file_id = id;
  arguments.flags = flags;
  arguments.direct = direct;
  arguments.mount_time_ms = mount_time_ms;
  arguments.page_cache_store = page_cache_store;
  arguments.policy = policy;
  arguments.merge_policy = merge_policy;
  arguments.force_reuse = force_reuse;
  arguments.clear_special_capabilities = clear_special_capabilities;
  arguments.no_encryption_keys = no_encryption_keys;
  arguments.dentry_invalidation = dentry_invalidation;
  return OpenFileWithTruncateSize(
      arguments, OpenFileResults{.stat = stat,
                                 .attribute_timeout_s = attribute_timeout_s,
                                 .page_cache_decision = page_cache_decision});
}

FileHandle* InodeOperations::OpenByName(
    int64_t snapshot_version, file_id_t parent, const std::string& name,
    int32_t flags, bool direct, uint32_t mode, int32_t umask,
    const DentryInvalidationCallback& dentry_invalidation, pbrpc::Stat* stat,
    int32_t* page_cache_decision) {
  OpenFileArguments arguments;
  arguments.snapshot_version = snapshot_version;
  arguments.parent = parent;
  arguments.name = name;
  arguments.flags = flags;
  arguments.direct = direct;
  arguments.mode = mode;
  arguments.umask = umask;
  arguments.dentry_invalidation = dentry_invalidation;
  return OpenFileWithTruncateSize(
      arguments, OpenFileResults{.stat = stat,
                                 .page_cache_decision = page_cache_decision});
}

pbrpc::openResponse InodeOperations::CreateOrOpen(
    const pbrpc::CreateOrOpenRequest& request,
    const pbrpc::UserCredentials& credentials) {
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  metrics.lookups.Increment();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  RpcControl control;
  control.SetUserCredentials(credentials);
  BoundOpenAnswerLayout(&control);
  pbrpc::openResponse response;
  posix_file_service_->createOrOpen(&control, &request, &response);
  control.Wait();
  return response;
}

void InodeOperations::Truncate(
    file_id_t id, int64_t size, bool clear_special_capabilities,
    const DentryInvalidationCallback& dentry_invalidation) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  if (size < 0) {
    VN_LOG(kLogError) << "Truncate on " << volume_uuid_ << ":" << id
                      << " rejected due to negative file size: " << size;
    throw PosixErrorException(EINVAL, "Negative size");
  }
  OpenFileArguments arguments;
  arguments.open_file_id = id;
  arguments.flags = pbrpc::SYSTEM_V_FCNTL_H_O_WRONLY | kOpenTruncate;
  arguments.truncate_size = size;
  arguments.clear_special_capabilities = clear_special_capabilities;
  arguments.dentry_invalidation = dentry_invalidation;
  pbrpc::Stat stat;
  int32_t timeout = 0;
  FileHandle* handle = OpenFileWithTruncateSize(
      arguments,
      OpenFileResults{.stat = &stat, .attribute_timeout_s = &timeout});
  if (handle == nullptr) return;
  try {
    open_volume_->FlushHandle(handle);
  } catch (...) {
    open_volume_->ReleaseHandle(handle);
    throw;
  }
  open_volume_->ReleaseHandle(handle);
}

void InodeOperations::InvalidateDentry(
    int64_t snapshot_version, file_id_t parent, const std::string& name,
    const DentryInvalidationCallback& dentry_invalidation) {
  metadata_cache_->Invalidate(snapshot_version, parent);
  if (dentry_invalidation) {
    dentry_invalidation(parent, name);
  } else {
    VN_LOG(kLogWarning) << "Cannot invalidate dentry for " << parent << ":"
                        << name;
  }
}

void InodeOperations::SchedulePreOpenFileName(
    int64_t snapshot_version, file_id_t parent, int32_t flags, bool direct,
    uint32_t mode, uint32_t attributes, int64_t mount_time_ms,
    const OperationContext* context, const PredictedFileNames& names) {
  std::shared_ptr<OperationContext> copy;
  if (context != nullptr) copy = context->Clone();
  prefetch_references_.Increase();
  GetDefaultThreadPool()->Add(
      "InodeOperations::PreOpenFileName",
      [this, snapshot_version, parent, flags, direct, mode, attributes,
       mount_time_ms, copy = std::move(copy), names] {
        PreOpenFileName(snapshot_version, parent, flags, direct, mode,
                        attributes, mount_time_ms, copy, names);
      });
}

void InodeOperations::PreOpenFileName(int64_t snapshot_version,
                                      file_id_t parent, int32_t flags,
                                      bool direct, uint32_t mode,
                                      uint32_t attributes,
                                      int64_t mount_time_ms,
                                      std::shared_ptr<OperationContext> context,
                                      const PredictedFileNames& names) {
  CheckOpenVolume();
  {
    ScopedOperationContext scope(context.get());
    ScopedRpcRetryMode retry(VolumeRetryMode(), false);
    const pbrpc::UserCredentials credentials = CurrentUserCredentials();
    const std::string user = MetadataCacheUserKey(credentials);
    for (const auto& [number, name] : names) {
      (void)number;
      try {
        pbrpc::Stat stat;
        int32_t timeout = 0;
        const bool found =
            metadata_cache_->Lookup(user, credentials.ip_address(),
                                    snapshot_version, parent, name, &stat,
                                    StatExclusions{.posix_attrs = false,
                                                   .xattrs = true,
                                                   .acl = !StatIncludesAcl()},
                                    &timeout);
        OpenFileArguments arguments;
        arguments.snapshot_version = snapshot_version;
        if (found) {
          arguments.open_file_id = file_id_t(stat.file_id());
        } else {
          arguments.parent = parent;
          arguments.name = name;
        }
        arguments.flags = flags & ~(kOpenCreate | kOpenTruncate);
        arguments.direct = direct;
        arguments.mode = mode;
        arguments.umask = 0;
        arguments.attributes = attributes;
        arguments.mount_time_ms = mount_time_ms;
        arguments.pre_open = true;
        pbrpc::Stat opened;
        OpenFileWithTruncateSize(arguments, OpenFileResults{.stat = &opened});
      } catch (const PosixErrorException&) {
        // A name that does not exist or may not be opened is no prediction.
      } catch (const VarneloException& e) {
        VN_LOG(kLogInfo) << "Prefetch failed for file " << name << e.what();
      }
    }
  }
  prefetch_references_.Decrease();
}

}  // namespace varnelo
