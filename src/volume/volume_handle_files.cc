// Copyright the libvarnelo authors.
//
// The open-file table of a volume: one FileInfo per file id, shared by
// every open of the file; closing, unlinking and renaming open files;
// staged files, deletion on close and the forwards of the inode
// operations to the file layer.

#include <cerrno>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/osd_client_factory.h"
#include "file/file_handle.h"
#include "file/file_handle_implementation.h"
#include "file/file_info.h"
#include "file/file_io.h"
#include "metrics/scalar_metrics.h"
#include "options/options.h"
#include "util/oft/open_file_info.h"
#include "util/oft/open_file_table.h"
#include "volume/filename_prefetch_engine.h"
#include "volume/inode_operations.h"
#include "volume/volume_handle.h"
#include "volume/volume_handle_settings.h"
#include "volume/volume_path_utils.h"

namespace varnelo {
namespace {

constexpr char kLowlevelFilePath[] = "(lowlevel-file)";
constexpr int32_t kOpenTruncateFlag = 0x200;

// Whether an open of these options keeps its file beyond its handles.
bool IsStaged(const FileVolumeServices::FileInfoOptions& options) {
  const int32_t force = ForceStagedFiles();
  return force == 1 || options.preopen ||
         (force == -1 && options.defer_writeback);
}

}  // namespace

std::shared_ptr<FileInfo> VolumeHandle::GetFileInfoOrCreate(
    const OpenFileRegistration& registration) {
  FileInfoOptions options;
  options.preopen = registration.pre_open;
  options.created = registration.created;
  options.defer_writeback = registration.deferred;
  options.no_encryption_keys = registration.no_encryption_keys;
  options.no_atime_update = registration.no_atime_update;
  const std::string* path =
      registration.path.empty() ? nullptr : &registration.path;
  return GetFileInfoOrCreate(registration.global_file_id, registration.parent,
                             path, registration.file_name, options,
                             registration.prefetch_callback, {});
}

std::shared_ptr<FileInfo> VolumeHandle::GetFileInfoOrCreate(
    const std::string& global_file_id, file_id_t parent_id,
    const std::string* path, const std::string& file_name,
    const FileInfoOptions& options,
    const PreopenPrefetchCallback& prefetch_callback,
    const DentryInvalidationCallback& /*dentry_invalidation_callback*/) {
  const file_id_t id(ExtractGlobalFileId(global_file_id).file_id);
  bool created = false;
  std::shared_ptr<FileInfo> file;
  {
    MutexLock lock(&table_mutex_);
    while (true) {
      file = FindOrCreateUnmutexed(global_file_id, id, parent_id, path,
                                   file_name, options, &created);
      if (file != nullptr) break;
      // The file is being closed: its entry goes before a new one is made.
      GetVolumeHandleMetrics().blocked_waiting_for_close.Increment();
      GetVolumeHandleMetrics().current_blocked_waiting_for_close.IncrementBy(1);
      file_closed_.Wait(&lock);
      GetVolumeHandleMetrics().current_blocked_waiting_for_close.DecrementBy(1);
    }
  }
  if (created) {
    MutexLock lock(&open_files_mutex_);
    open_files_.push_back(file);
  }
  Stage(file, IsStaged(options), created);
  // Opens by name of existing files feed the series of their directory;
  // an open without a known parent has no directory to follow.
  if (!options.created && !options.preopen && parent_id != file_id_t(0) &&
      prefetch_callback) {
    if (std::shared_ptr<FilenamePrefetchEngine> engine =
            GetFilenamePrefetchEngine()) {
      engine->OnOpen(parent_id, file_name, false, prefetch_callback);
    }
  }
  return file;
}

std::shared_ptr<FileInfo> VolumeHandle::FindOrCreateUnmutexed(
    const std::string& global_file_id, file_id_t id, file_id_t parent_id,
    const std::string* path, const std::string& file_name,
    const FileInfoOptions& options, bool* created) {
  if (path != nullptr) {
    auto [entry, inserted] = file_ids_by_path_.emplace(*path, id.value());
    if (!inserted) {
      VN_LOG(kLogInfo)
          << "File path collision of path " << *path << " overwriting file id "
          << entry->second << " with file id " << id.value()
          << ". This usually happens with highly concurrent "
             "Open/Rename/Delete workloads that work on same files.";
      GetVolumeHandleMetrics().concurrent_rename_path_map_collision.Increment();
      entry->second = id.value();
    }
  }
  auto found = file_infos_.find(id.value());
  if (found != file_infos_.end()) {
    if (std::shared_ptr<FileInfo> live = found->second.lock()) return live;
    return nullptr;  // closing
  }
  // Made before the entry: a construction that throws leaves no entry
  // that later opens would wait on.
  std::shared_ptr<FileInfo> file = MakeFileInfoUnmutexed(
      global_file_id, parent_id, path, file_name, options);
  file_infos_[id.value()] = file;
  *created = true;
  return file;
}

std::shared_ptr<FileInfo> VolumeHandle::MakeFileInfoUnmutexed(
    const std::string& global_file_id, file_id_t parent_id,
    const std::string* path, const std::string& file_name,
    const FileInfoOptions& options) {
  std::shared_ptr<OpenFileInfo> record =
      OpenFileTableStatusPage::Get()->RegisterOpenFile(
          global_file_id, static_cast<int64_t>(parent_id.value()), path,
          options.created, {});
  FileInfoParameters parameters;
  parameters.volume = this;
  parameters.mrc_service = mrc_service_.get();
  parameters.osd_client_factory = osd_client_factory_.get();
  parameters.delete_file_limiter = &delete_file_limiter_;
  parameters.global_file_id = global_file_id;
  parameters.file_name = file_name;
  parameters.parent_id = static_cast<int64_t>(parent_id.value());
  parameters.client_uuid = client_uuid_;
  parameters.path = path != nullptr ? *path : kLowlevelFilePath;
  std::weak_ptr<VolumeHandle> self = weak_from_this();
  parameters.renewal_trigger =
      [self](const pbrpc::FileAccessCapability& capability) {
        if (auto volume = self.lock())
          volume->TriggerCredentialsRenewal(capability);
      };
  parameters.open_file_info = record;
  const uint64_t file_number = ExtractGlobalFileId(global_file_id).file_id;
  parameters.update_cached_filesize_cb =
      [self, file_number](const std::string& /*file_id*/,
                          const pbrpc::OSDWriteResponse& response,
                          int64_t mtime_ns) {
        auto volume = self.lock();
        if (volume == nullptr || volume->inode_operations_ == nullptr) return;
        volume->inode_operations_->UpdateStatFromWriteResponse(
            file_id_t(file_number), 0, response, mtime_ns);
      };
  parameters.no_data_access = options.no_encryption_keys;
  parameters.no_atime_update = options.no_atime_update;
  parameters.make_file_io = [](const FileIOContext& context,
                               const pbrpc::openResponse& response, bool direct,
                               FileSizeValidationMode mode,
                               const PageCacheStoreCallback& store) {
    return CreateSnapshottedFile(context, response, direct, mode, store);
  };
  auto* raw = new FileInfo(std::move(parameters));
  // The last release closes the file through the volume while it lives.
  return std::shared_ptr<FileInfo>(raw, [self](FileInfo* file) {
    if (auto volume = self.lock()) {
      volume->CloseFile(file);
      return;
    }
    file->CloseFileInfo();
    if (auto record = file->GetOpenFileInfo()) record->Close();
    delete file;
  });
}

void VolumeHandle::Stage(const std::shared_ptr<FileInfo>& file, bool staged,
                         bool created) {
  MutexLock lock(&staged_files_mutex_);
  if (staged) {
    if (created) staged_files_.insert(file);
  } else {
    staged_files_.erase(file);
  }
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfo(file_id_t id,
                                                         bool wait) {
  MutexLock lock(&table_mutex_);
  while (true) {
    auto found = file_infos_.find(id.value());
    if (found == file_infos_.end()) return nullptr;
    if (std::shared_ptr<FileInfo> live = found->second.lock()) return live;
    if (!wait) return nullptr;
    GetVolumeHandleMetrics().blocked_waiting_for_close.Increment();
    GetVolumeHandleMetrics().current_blocked_waiting_for_close.IncrementBy(1);
    file_closed_.Wait(&lock);
    GetVolumeHandleMetrics().current_blocked_waiting_for_close.DecrementBy(1);
  }
}

std::shared_ptr<FileInfo> VolumeHandle::MaybeGetFileInfoByPath(
    const std::string& path, bool wait) {
  uint64_t id = 0;
  {
    MutexLock lock(&table_mutex_);
    auto found = file_ids_by_path_.find(path);
    if (found == file_ids_by_path_.end()) return nullptr;
    id = found->second;
  }
  return MaybeGetFileInfo(file_id_t(id), wait);
}

void VolumeHandle::CloseFile(FileInfo* file) {
  MarkUsed();
  file->CloseFileInfo();
  std::shared_ptr<OpenFileInfo> record = file->GetOpenFileInfo();
  if (record != nullptr) record->Close();
  const uint64_t id = static_cast<uint64_t>(file->GetFileId());
  if (inode_operations_ != nullptr)
    inode_operations_->UnpinCachedVersion(file_id_t(id));
  const std::string link_path = file->GetPath();
  bool removed = false;
  {
    MutexLock lock(&table_mutex_);
    if (!link_path.empty()) {
      auto path_entry = file_ids_by_path_.find(link_path);
      if (path_entry != file_ids_by_path_.end()) {
        if (path_entry->second == id) {
          file_ids_by_path_.erase(path_entry);
        } else {
          VN_LOG(kLogInfo) << link_path << " mapped to " << path_entry->second
                           << " but file " << id << " was removed. file "
                           << file->GetGlobalFileId();
        }
      }
    }
    auto entry = file_infos_.find(id);
    // Only the expired entry of this file: a new one cannot exist yet.
    if (entry != file_infos_.end() && entry->second.expired()) {
      file_infos_.erase(entry);
      removed = true;
    }
    if (removed) file_closed_.NotifyAll();
  }
  delete file;
}

void VolumeHandle::NotifyUnlink(const std::string& path) {
  std::shared_ptr<FileInfo> unlinked;
  if (!path.empty()) {
    uint64_t id = 0;
    {
      MutexLock lock(&table_mutex_);
      auto found = file_ids_by_path_.find(path);
      if (found == file_ids_by_path_.end()) return;
      id = found->second;
      file_ids_by_path_.erase(found);
    }
    unlinked = MaybeGetFileInfo(file_id_t(id), false);
    if (unlinked != nullptr) unlinked->ClearPath();
  }
  OpenFileTableStatusPage::Get()->CountUnlink(volume_uuid_);
}

void VolumeHandle::RenamePath(const std::string& old_path,
                              const std::string& new_path) {
  std::shared_ptr<FileInfo> source;
  std::shared_ptr<FileInfo> replaced;
  uint64_t source_id = 0;
  uint64_t replaced_id = 0;
  bool has_source = false;
  bool has_replaced = false;
  {
    MutexLock lock(&table_mutex_);
    auto old_entry = file_ids_by_path_.find(old_path);
    if (old_entry != file_ids_by_path_.end()) {
      has_source = true;
      source_id = old_entry->second;
      file_ids_by_path_.erase(old_entry);
    }
    auto new_entry = file_ids_by_path_.find(new_path);
    if (new_entry != file_ids_by_path_.end()) {
      has_replaced = true;
      replaced_id = new_entry->second;
      file_ids_by_path_.erase(new_entry);
    }
    if (has_source) file_ids_by_path_[new_path] = source_id;
  }
  // Looked up and changed without the table lock; the references are
  // dropped when this returns, never under it.
  if (has_replaced && (!has_source || replaced_id != source_id)) {
    replaced = MaybeGetFileInfo(file_id_t(replaced_id), false);
    if (replaced != nullptr && replaced->GetPath() == new_path)
      replaced->ClearPath();
  }
  if (has_source) {
    source = MaybeGetFileInfo(file_id_t(source_id), false);
    if (source != nullptr) source->ReplacePath(old_path, new_path);
  }
}

size_t VolumeHandle::open_file_count() {
  MutexLock lock(&table_mutex_);
  return file_infos_.size();
}

size_t VolumeHandle::staged_file_count() {
  MutexLock lock(&staged_files_mutex_);
  return staged_files_.size();
}

std::vector<std::shared_ptr<FileInfo>> VolumeHandle::LiveOpenFiles() {
  std::vector<std::shared_ptr<FileInfo>> live;
  MutexLock lock(&open_files_mutex_);
  for (auto it = open_files_.begin(); it != open_files_.end();) {
    if (std::shared_ptr<FileInfo> file = it->lock()) {
      live.push_back(std::move(file));
      ++it;
    } else {
      it = open_files_.erase(it);
    }
  }
  return live;
}

void VolumeHandle::DeleteFileOnClose(file_id_t id, FileDeleter deleter) {
  VN_CHECK(deleter);
  std::shared_ptr<FileInfo> file = MaybeGetFileInfo(id, false);
  if (file == nullptr) {
    deleter();
    return;
  }
  file->SetOnCloseCallback(std::move(deleter));
  {
    MutexLock lock(&staged_files_mutex_);
    staged_files_.erase(file);
  }
  file.reset();
  MarkUsed();
}

void VolumeHandle::CheckFileStorageDescriptor(
    const pbrpc::FileStorageDescriptor& descriptor, bool skip) const {
  varnelo::CheckFileStorageDescriptor(descriptor, skip);
}

void VolumeHandle::NotePreOpenedFile(file_id_t parent,
                                     const std::string& name) {
  if (std::shared_ptr<FilenamePrefetchEngine> engine =
          GetFilenamePrefetchEngine()) {
    engine->OnOpen(parent, name, true, {});
  }
}

FileHandle* VolumeHandle::MaybeReuseOpenFile(
    file_id_t id, const std::string& user_name, int32_t flags, bool pre_open,
    bool* was_open, const FileNamePrefetchCallback& prefetch,
    bool force_reuse) {
  *was_open = false;
  if ((flags & kOpenTruncateFlag) != 0) return nullptr;
  std::shared_ptr<FileInfo> file = MaybeGetFileInfo(id, true);
  if (file == nullptr) return nullptr;
  *was_open = true;
  FileReopenOptions options;
  options.no_handle = pre_open;
  options.force = force_reuse;
  FileHandle* handle = file->MaybeCreateFileHandleFromOpenState(
      user_name, static_cast<pbrpc::SYSTEM_V_FCNTL>(flags), options);
  if (handle != nullptr && !pre_open && prefetch) {
    if (std::shared_ptr<FilenamePrefetchEngine> engine =
            GetFilenamePrefetchEngine()) {
      const file_id_t parent(static_cast<uint64_t>(file->GetParentId()));
      if (parent != file_id_t(0))
        engine->OnOpen(parent, file->GetFileName(), false, prefetch);
    }
  }
  return handle;
}

bool VolumeHandle::MaybeApplyWriteResponse(file_id_t id, bool after_lookup,
                                           pbrpc::OSDWriteResponse* size,
                                           int64_t* mtime_ns) {
  std::shared_ptr<FileInfo> file = MaybeGetFileInfo(id, true);
  if (file == nullptr) return false;
  file->ApplyWriteResponse(size, mtime_ns, after_lookup);
  return true;
}

void VolumeHandle::SetOpenFileMtime(file_id_t id, int64_t mtime_ns) {
  if (std::shared_ptr<FileInfo> file = MaybeGetFileInfo(id, false)) {
    file->SetModificationTime(mtime_ns);
  }
}

FileHandle* VolumeHandle::CreateFileHandle(
    const std::shared_ptr<FileInfo>& file, const FileHandleCreation& creation) {
  FileOpenOptions options;
  options.direct = creation.direct;
  options.mode =
      static_cast<FileSizeValidationMode>(creation.size_validation_mode);
  options.may_retry_open = creation.may_retry_open;
  options.preopen = creation.pre_open;
  // A pre-open's notice may come from a data completion after the volume
  // has gone: it reaches the volume only while the volume lives.
  if (creation.on_open) {
    options.on_open_callback = [volume = weak_from_this(),
                                on_open = creation.on_open] {
      if (std::shared_ptr<VolumeHandle> alive = volume.lock()) on_open();
    };
  }
  options.pagecache_store_cb = creation.page_cache_store;
  return file->CreateFileHandle(
      *creation.response, static_cast<pbrpc::SYSTEM_V_FCNTL>(creation.flags),
      *creation.credentials, options);
}

void VolumeHandle::TruncateAtStorage(const std::shared_ptr<FileInfo>& file,
                                     int64_t issued_truncate_epoch,
                                     int64_t size) {
  file->TruncateAtOSD(issued_truncate_epoch, size);
}

pbrpc::OSDWriteResponse VolumeHandle::GetCurrentFileSize(FileHandle* handle) {
  return handle->GetCurrentFileSize();
}

void VolumeHandle::SetReleaseText(FileHandle* handle, const std::string& text) {
  if (auto* implementation = dynamic_cast<FileHandleImplementation*>(handle)) {
    implementation->SetReleaseText(text);
  }
}

void VolumeHandle::FlushHandle(FileHandle* handle) { handle->Flush(); }

void VolumeHandle::ReleaseHandle(FileHandle* handle) {
  handle->Release(nullptr);
}

bool VolumeHandle::GetClientXAttr(FileHandle* handle, const std::string& name,
                                  std::string* value) {
  return handle->GetClientXattr(name, value);
}

void VolumeHandle::InvalidateCachedAttributes(
    const std::string& global_file_id) {
  if (inode_operations_ == nullptr) return;
  inode_operations_->InvalidateCachedStat(
      file_id_t(ExtractGlobalFileId(global_file_id).file_id));
}

void VolumeHandle::AddSnapshot(const std::string& old_global_file_id,
                               const std::string& path,
                               const pbrpc::openResponse& new_open_response) {
  const std::string new_global_file_id =
      new_open_response.file_storage_descriptor()
          .access_capability()
          .global_file_id();
  const uint64_t new_id = ExtractGlobalFileId(new_global_file_id).file_id;
  const uint64_t old_id = ExtractGlobalFileId(old_global_file_id).file_id;
  {
    MutexLock lock(&table_mutex_);
    FileEntry entry;
    auto found = file_infos_.find(old_id);
    if (found != file_infos_.end()) {
      entry = found->second;
      file_infos_.erase(found);
    }
    OpenFileTableStatusPage::Get()->RegisterNewFileId(old_global_file_id,
                                                      new_global_file_id);
    // A version id the table holds already is not replaced.
    if (!entry.expired()) file_infos_.emplace(new_id, entry);
    if (!path.empty() && path != kLowlevelFilePath) {
      auto path_entry = file_ids_by_path_.find(path);
      if (path_entry != file_ids_by_path_.end()) path_entry->second = new_id;
    }
    file_closed_.NotifyAll();
  }
  if (inode_operations_ != nullptr) {
    inode_operations_->AbsorbNewSnapshot(file_id_t(old_id),
                                         new_open_response.stat());
  }
}

void VolumeHandle::ClearSpecialCapabilities(int64_t file_id) {
  pbrpc::Stat stat;
  inode_operations_->SetAttr(0, file_id_t(static_cast<uint64_t>(file_id)),
                             &stat, 0, true, nullptr);
}

pbrpc::openResponse VolumeHandle::CreateOrOpen(
    const pbrpc::UserCredentials& credentials,
    const pbrpc::CreateOrOpenRequest& request) {
  std::shared_ptr<InodeOperations> operations = GetInodeOperations();
  if (operations == nullptr)
    throw PosixErrorException(EIO, "Volume not started");
  return operations->CreateOrOpen(request, credentials);
}

void VolumeHandle::DeleteFileDataAtStorage(
    const pbrpc::FileStorageDescriptor& descriptor) {
  pbrpc::openResponse response;
  *response.mutable_file_storage_descriptor() = descriptor;
  std::weak_ptr<VolumeHandle> self = weak_from_this();
  CredentialsHolder credentials(
      [self](const pbrpc::FileAccessCapability& capability) {
        if (auto volume = self.lock())
          volume->TriggerCredentialsRenewal(capability);
      });
  credentials.UpdateFromOpenResponse(response);
  OsdClientFactory clients(rpc_channel_factory_);
  FileIOContext context;
  context.volume = this;
  context.mrc_service = mrc_service_.get();
  context.osd_client_factory = &clients;
  context.credentials_holder = &credentials;
  context.delete_file_limiter = &delete_file_limiter_;
  std::unique_ptr<FileIO> file = CreatePlainFile(
      context, response, false, FileSizeValidationMode::kSkipValidation, {});
  file->DeleteFileData();
}

}  // namespace varnelo
