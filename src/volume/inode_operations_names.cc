// Copyright the libvarnelo authors.
//
// Links, symbolic links, special files, removal, rename and the
// forgetting of removed files, and the creation and removal of
// directories, with the corrections of the metadata cache their answers
// allow.

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "threads/rpc_retry_mode.h"
#include "volume/inode_operations.h"
#include "volume/inode_operations_settings.h"
#include "volume/metadata_cache_user_key.h"

namespace varnelo {
namespace {

// The parent's modification and change times.
constexpr int32_t kParentTimes = pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME;

std::atomic<bool> g_missing_entry_order_logged{false};

bool IsDirectoryStat(const pbrpc::Stat& stat) {
  return S_ISDIR(static_cast<mode_t>(stat.posix_attrs().mode()));
}

StatExclusions NamesAttributes() {
  return StatExclusions{.posix_attrs = false, .xattrs = true, .acl = true};
}

// Sends one modifying call with the caller's credentials and waits.
template <typename Request, typename Response, typename Method>
void CallUpdate(pbrpc::PosixFileService* service, Method method,
                const pbrpc::UserCredentials& credentials,
                const Request& request, Response* response) {
  GetInodeOperationsMetrics().updates.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  (service->*method)(&control, &request, response);
  control.Wait();
}

}  // namespace

void InodeOperations::AddCreatedEntry(const pbrpc::UserCredentials& credentials,
                                      int64_t snapshot_version,
                                      file_id_t parent, const std::string& name,
                                      const pbrpc::Stat& stat) {
  VN_THROW_UNLESS(stat.file_id() > 0,
                  "The metadata service answered the create of "
                      << parent << ":" << name << " without a file id");
  metadata_cache_->UpdateTimes(snapshot_version, parent,
                               stat.posix_attrs().ctime_s(), kParentTimes);
  metadata_cache_->AddDirEntry(MetadataCacheUserKey(credentials),
                               snapshot_version, parent, name, stat,
                               ReaddirChunkSize());
}

void InodeOperations::ReadLink(int64_t snapshot_version, file_id_t id,
                               std::string* target) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  const InodeOperationsMetrics& metrics = GetInodeOperationsMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::Stat stat;
  int32_t remaining_s = 0;
  file_id_t latest{0};
  if (metadata_cache_->GetStat(MetadataCacheUserKey(credentials),
                               credentials.ip_address(), snapshot_version, id,
                               &stat, NamesAttributes(), &remaining_s,
                               &latest) &&
      stat.posix_attrs().has_symlink_target()) {
    *target = stat.posix_attrs().symlink_target();
    return;
  }
  if (latest.value() > 0) id = latest;
  pbrpc::ReadlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_snapshot_version(snapshot_version);
  metrics.lookups.Increment();
  RpcControl control;
  control.SetUserCredentials(credentials);
  pbrpc::ReadlinkResponse response;
  posix_file_service_->readlink(&control, &request, &response);
  control.Wait();
  *target = response.link_target_path();
}

void InodeOperations::Symlink(int64_t snapshot_version, file_id_t parent,
                              const std::string& name,
                              const std::string& target, pbrpc::Stat* stat) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::SymlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_link(target);
  request.set_snapshot_version(snapshot_version);
  pbrpc::SymlinkResponse response;
  try {
    CallUpdate(posix_file_service_, &pbrpc::PosixFileService::symlink,
               credentials, request, &response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EEXIST)
      metadata_cache_->InvalidateName(snapshot_version, parent, name);
    throw;
  }
  *stat = response.stat();
  AddCreatedEntry(credentials, snapshot_version, parent, name, *stat);
}

void InodeOperations::CreateSpecialFile(int64_t snapshot_version,
                                        file_id_t parent,
                                        const std::string& name, uint32_t mode,
                                        int32_t umask, int64_t rdev,
                                        pbrpc::Stat* stat) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::CreateSpecialFileRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_mode(mode);
  request.set_rdev(rdev);
  request.set_snapshot_version(snapshot_version);
  if (const std::optional<int32_t> effective = EffectiveUmask(umask)) {
    request.set_umask(*effective);
  }
  pbrpc::CreateSpecialFileResponse response;
  try {
    CallUpdate(posix_file_service_, &pbrpc::PosixFileService::createSpecialFile,
               credentials, request, &response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EEXIST)
      metadata_cache_->InvalidateName(snapshot_version, parent, name);
    throw;
  }
  *stat = response.stat();
  AddCreatedEntry(credentials, snapshot_version, parent, name, *stat);
}

void InodeOperations::Link(int64_t snapshot_version, file_id_t id,
                           const std::string& new_name, file_id_t new_parent,
                           pbrpc::Stat* stat) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::LinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_file_or_directory_id(id.value());
  request.set_new_parent_id(new_parent.value());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot_version);
  pbrpc::LinkResponse response;
  try {
    CallUpdate(posix_file_service_, &pbrpc::PosixFileService::link, credentials,
               request, &response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EEXIST) {
      metadata_cache_->InvalidateName(snapshot_version, new_parent, new_name);
    }
    throw;
  }
  *stat = response.stat();
  CacheStatUpdateFlags flags;
  flags.changed = pbrpc::SETATTR_CTIME;
  flags.exclusions = NamesAttributes();
  metadata_cache_->UpdateStatWithName(
      MetadataCacheUserKey(credentials), credentials.ip_address(),
      snapshot_version, id, new_parent, new_name, *stat, flags);
  AddCreatedEntry(credentials, snapshot_version, new_parent, new_name, *stat);
}

void InodeOperations::Unlink(int64_t snapshot_version, file_id_t parent,
                             const std::string& name, int64_t expected_atime,
                             int64_t expected_ctime,
                             bool create_metadata_tombstone) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::UnlinkRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  if (expected_atime > 0) request.set_expected_atime(expected_atime);
  if (expected_ctime > 0) request.set_expected_ctime(expected_ctime);
  request.set_create_metadata_tombstone(create_metadata_tombstone);
  pbrpc::UnlinkResponse response;
  CallUpdate(posix_file_service_, &pbrpc::PosixFileService::unlink, credentials,
             request, &response);

  const pbrpc::Stat& stat = response.stat();
  metadata_cache_->UpdateTimes(snapshot_version, parent,
                               response.timestamp_unlink_s(), kParentTimes);
  if (stat.file_id() > 0) {
    CacheStatUpdateFlags flags;
    flags.changed = pbrpc::SETATTR_CTIME;
    flags.exclusions = NamesAttributes();
    metadata_cache_->UpdateStat(MetadataCacheUserKey(credentials), "",
                                snapshot_version, file_id_t(stat.file_id()),
                                stat, flags);
  }
  metadata_cache_->RemoveLookupEntry(snapshot_version, parent, name);
  // The last name went away: forget the file once it is closed here. An
  // answer without a file names nothing to forget.
  if (stat.file_id() > 0 && stat.posix_attrs().nlinks() == 0) {
    const file_id_t id(stat.file_id());
    const bool skip_data_deletion = stat.posix_attrs().size() == 0 &&
                                    stat.system_attrs().truncate_epoch() == 0;
    open_volume_->DeleteFileOnClose(id, [this, id, parent, name,
                                         skip_data_deletion, credentials] {
      ForgetAndDeleteData(id, parent, name, skip_data_deletion, credentials);
    });
  }
}

void InodeOperations::ForgetAndDeleteData(
    file_id_t id, file_id_t parent, const std::string& name,
    bool skip_data_deletion, const pbrpc::UserCredentials& credentials) {
  CheckOpenVolume();
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  pbrpc::ForgetRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.add_file_or_directory_id(id.value());
  request.add_parent_id(parent.value());
  request.add_name(name);
  pbrpc::ForgetResponse response;
  CallUpdate(posix_file_service_, &pbrpc::PosixFileService::forgetEntry,
             credentials, request, &response);
  if (skip_data_deletion) return;
  for (const pbrpc::FileStorageDescriptor& descriptor :
       response.file_storage_descriptor()) {
    open_volume_->DeleteFileDataAtStorage(descriptor);
  }
}

void InodeOperations::DeleteFileData(
    const pbrpc::FileStorageDescriptor& descriptor) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  open_volume_->DeleteFileDataAtStorage(descriptor);
}

void InodeOperations::Rename(int64_t snapshot_version, file_id_t parent,
                             const std::string& name, file_id_t new_parent,
                             const std::string& new_name,
                             const RenameOptions& options) {
  CheckOpenVolume();
  if (new_parent == parent && new_name == name) return;
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  const std::string user = MetadataCacheUserKey(credentials);
  pbrpc::RenameRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_new_parent_id(new_parent.value());
  request.set_new_name(new_name);
  request.set_snapshot_version(snapshot_version);
  request.set_fail_if_target_exists(options.fail_if_target_exists);
  request.set_no_update_target_parent_directory_timestamps(
      options.no_update_target_parent_timestamps);
  request.set_create_metadata_tombstone_for_target(
      options.create_metadata_tombstone_for_target);
  if (options.expected_target_atime > 0) {
    request.set_expected_target_atime(options.expected_target_atime);
  }
  if (options.expected_target_ctime > 0) {
    request.set_expected_target_ctime(options.expected_target_ctime);
  }
  if (options.replace_all_links) request.set_replace_all_links(true);
  if (options.prepend_source_as_version)
    request.set_prepend_source_as_version(true);
  const uint32_t parent_generation =
      metadata_cache_->StatGeneration(snapshot_version, parent);
  pbrpc::RenameResponse response;
  try {
    CallUpdate(posix_file_service_, &pbrpc::PosixFileService::rename,
               credentials, request, &response);
  } catch (const PosixErrorException& e) {
    const int32_t error = e.posix_errno();
    if (error == EEXIST || error == ENOTDIR || error == EISDIR ||
        error == ENOTEMPTY) {
      metadata_cache_->InvalidateName(snapshot_version, new_parent, new_name);
    }
    throw;
  }

  const file_id_t target(response.target_file_id_to_forget());
  metadata_cache_->RemoveDirEntry(snapshot_version, new_parent, new_name);
  if (target.value() >= 1) {
    metadata_cache_->InvalidateAndForgetNames(snapshot_version, target);
    // A replaced target is forgotten once nobody here holds it open; with
    // no target there is nothing to forget.
    open_volume_->DeleteFileOnClose(
        target, [this, target, parent, name, credentials] {
          ForgetAndDeleteData(target, parent, name, false, credentials);
        });
  }
  if (response.stat().file_id() > 0) {
    metadata_cache_->AddDirEntry(user, snapshot_version, new_parent, new_name,
                                 response.stat(), ReaddirChunkSize());
  }
  if (response.has_target_stat_after_rename()) {
    CacheStatUpdateFlags flags;
    flags.exclusions = NamesAttributes();
    metadata_cache_->UpdateStat(
        user, credentials.ip_address(), snapshot_version,
        file_id_t(response.target_stat_after_rename().file_id()),
        response.target_stat_after_rename(), flags);
  }
  if (response.timestamp_rename_s() != 0) {
    const int64_t time_s = response.timestamp_rename_s();
    metadata_cache_->UpdateTimes(snapshot_version, parent, time_s,
                                 kParentTimes);
    if (response.stat().file_id() > 0) {
      metadata_cache_->UpdateTimes(snapshot_version,
                                   file_id_t(response.stat().file_id()), time_s,
                                   pbrpc::SETATTR_CTIME);
    }
    if (new_parent != parent) {
      metadata_cache_->UpdateTimes(snapshot_version, new_parent, time_s,
                                   kParentTimes);
    }
  }
  UpdateLinkCountsAfterRename(snapshot_version, parent, new_parent,
                              response.stat(), parent_generation);
  metadata_cache_->RemoveLookupEntry(snapshot_version, parent, name);
  metadata_cache_->RemoveDirEntry(snapshot_version, parent, name);
}

void InodeOperations::UpdateLinkCountsAfterRename(int64_t snapshot_version,
                                                  file_id_t parent,
                                                  file_id_t new_parent,
                                                  const pbrpc::Stat& moved,
                                                  uint32_t parent_generation) {
  // A file moves no "..". An answer that does not say what moved leaves
  // both counts unknown.
  if (moved.has_posix_attrs() && !IsDirectoryStat(moved)) return;
  if (!moved.has_posix_attrs()) {
    metadata_cache_->ForgetLinkCount(snapshot_version, parent);
    metadata_cache_->ForgetLinkCount(snapshot_version, new_parent);
    return;
  }
  // The directory's ".." leaves the old parent and comes to the new one,
  // where it may have replaced an empty directory and so that one's "..":
  // the answer does not tell.
  if (new_parent != parent) {
    metadata_cache_->ChangeLinkCount(snapshot_version, parent, -1,
                                     parent_generation);
  }
  metadata_cache_->ForgetLinkCount(snapshot_version, new_parent);
}

// --- Directories
// -------------------------------------------------------------------

void InodeOperations::MakeDirectory(int64_t snapshot_version, file_id_t parent,
                                    const std::string& name, int32_t mode,
                                    int32_t umask, pbrpc::Stat* stat) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::MkdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  request.set_mode(mode);
  if (const std::optional<int32_t> effective = EffectiveUmask(umask)) {
    request.set_umask(*effective);
  }
  const uint32_t parent_generation =
      metadata_cache_->StatGeneration(snapshot_version, parent);
  pbrpc::MkdirResponse response;
  try {
    CallUpdate(posix_file_service_, &pbrpc::PosixFileService::mkdir,
               credentials, request, &response);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EEXIST)
      metadata_cache_->InvalidateName(snapshot_version, parent, name);
    throw;
  }
  *stat = response.stat();
  AddCreatedEntry(credentials, snapshot_version, parent, name, *stat);
  // The new directory's ".." is one more link of the parent.
  metadata_cache_->ChangeLinkCount(snapshot_version, parent, 1,
                                   parent_generation);
  if (!response.has_entry_order() &&
      !g_missing_entry_order_logged.exchange(true)) {
    VN_LOG(kLogWarning)
        << "Mkdir response does not contain directory order information. "
           "Volumes created "
           "with Varnelo 2.x may not be read correctly if non-ASCII characters "
           "are used in "
           "filenames. Please update Varnelo server to version 4.2 or greater.";
  }
  metadata_cache_->InitializeNewDirectory(
      MetadataCacheUserKey(credentials), snapshot_version, parent,
      file_id_t(stat->file_id()), *stat,
      response.entry_order() == pbrpc::ORDER_SIGNED);
}

file_id_t InodeOperations::DeleteDirectory(int64_t snapshot_version,
                                           file_id_t parent,
                                           const std::string& name) {
  CheckOpenVolume();
  ScopedRpcRetryMode retry(VolumeRetryMode(), false);
  LatencyHistogramMetric::ScopeTimer timer(
      &GetInodeOperationsMetrics().write_latency);
  const pbrpc::UserCredentials credentials = CurrentUserCredentials();
  pbrpc::RmdirRequest request;
  request.set_volume_uuid(volume_uuid_);
  request.set_parent_id(parent.value());
  request.set_name(name);
  request.set_snapshot_version(snapshot_version);
  const uint32_t parent_generation =
      metadata_cache_->StatGeneration(snapshot_version, parent);
  pbrpc::RmdirResponse response;
  CallUpdate(posix_file_service_, &pbrpc::PosixFileService::rmdir, credentials,
             request, &response);
  const file_id_t directory(response.directory_id());
  metadata_cache_->UpdateTimes(snapshot_version, parent, response.timestamp_s(),
                               kParentTimes);
  // The removed directory's ".." went with it.
  metadata_cache_->ChangeLinkCount(snapshot_version, parent, -1,
                                   parent_generation);
  if (directory.value() > 0) {
    metadata_cache_->InvalidateAndForgetNames(snapshot_version, directory);
  }
  metadata_cache_->RemoveDirEntry(snapshot_version, parent, name);
  SendBackgroundForget(directory, parent, name, credentials);
  return directory;
}

void InodeOperations::SendBackgroundForget(
    file_id_t directory, file_id_t parent, const std::string& name,
    const pbrpc::UserCredentials& credentials) {
  struct BackgroundForget {
    RpcControl control;
    pbrpc::ForgetRequest request;
    pbrpc::ForgetResponse response;
  };
  auto forget = std::make_unique<BackgroundForget>();
  forget->control.SetRetryMode(kRpcRetryModeInteractive);
  // The forget acts for the caller who removed the directory.
  forget->control.SetUserCredentials(credentials);
  forget->request.set_volume_uuid(volume_uuid_);
  forget->request.add_file_or_directory_id(directory.value());
  forget->request.add_parent_id(parent.value());
  forget->request.add_name(name);
  prefetch_references_.Increase();
  BackgroundForget* raw = forget.release();
  raw->control.SetCallback(
      [this, raw] {
        // The captures go with the control: keep what is used after it.
        ReferenceCount* references = &prefetch_references_;
        {
          std::unique_ptr<BackgroundForget> owned(raw);
          // Its outcome does not matter: the directory is gone either way.
          owned->control.GetResponseInto(&owned->response);
        }
        references->Decrease();
      },
      "rmDirForget");
  posix_file_service_->forgetEntry(&raw->control, &raw->request,
                                   &raw->response);
}

}  // namespace varnelo
