// Copyright the libvarnelo authors.
//
// FileInfo: the small queries and updates of other layers.

#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/file_size_holder.h"
#include "file/file_info.h"
#include "file/file_volume_services.h"
#include "file/global_file_id.h"

namespace varnelo {

bool FileInfo::ReplaceCapability(const pbrpc::openResponse& open_response) {
  return credentials_holder_.ReplaceFromOpenResponse(open_response);
}

std::string FileInfo::GetGlobalFileId() const {
  MutexLock lock(&file_id_mutex_);
  return file_id_;
}

int64_t FileInfo::GetFileId() const {
  return ExtractFileIdFromGlobalFileId(GetGlobalFileId());
}

std::string FileInfo::GetVolumeUuid() const {
  return ExtractVolumeUuidFromGlobalFileId(GetGlobalFileId());
}

pbrpc::FileAccessCapability FileInfo::GetFileAccessCapability() {
  pbrpc::FileAccessCapability capability;
  credentials_holder_.GetFileAccessCapability(&capability);
  return capability;
}

void FileInfo::MarkVolumeDeleted() { credentials_holder_.MarkVolumeDeleted(); }

int64_t FileInfo::GetFileSize() {
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  if (file_io == nullptr) return 0;
  return file_io->GetFileSizeRecord().logical_size_in_bytes();
}

void FileInfo::UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                                 const pbrpc::FileLayout& layout,
                                 bool triggered) {
  credentials_holder_.UpdateFromRenewal(capability, layout, triggered);
}

void FileInfo::FinishCredentialsRenewal(bool triggered) {
  if (triggered) credentials_holder_.RenewalFinished();
}

void FileInfo::SetCredentialsFlag(int32_t error) {
  credentials_holder_.SetPermanentError(error);
}

bool FileInfo::GetCredentialsFlag() { return credentials_holder_.IsFileGone(); }

std::string FileInfo::GetPath() {
  MutexLock lock(&mutex_);
  return path_;
}

void FileInfo::ReplacePath(const std::string& old_path,
                           const std::string& new_path) {
  MutexLock lock(&mutex_);
  if (path_ == old_path) path_ = new_path;
}

void FileInfo::ClearPath() {
  MutexLock lock(&mutex_);
  path_.clear();
}

void FileInfo::SetOnCloseCallback(std::function<void()> on_close) {
  std::function<void()> previous;
  MutexLock lock(&mutex_);
  previous.swap(on_close_);
  on_close_ = std::move(on_close);
}

int64_t FileInfo::GetParentId() {
  MutexLock lock(&mutex_);
  return parent_id_;
}

std::string FileInfo::GetFileName() {
  MutexLock lock(&mutex_);
  return file_name_;
}

void FileInfo::SetModificationTime(int64_t mtime_ns) {
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  if (file_io != nullptr) file_io->SetModificationTime(mtime_ns);
}

void FileInfo::MaybePushFileSize() {
  std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
  if (file_io == nullptr || file_io->IsExternalFile() ||
      file_io->IsErasureCoded()) {
    return;
  }
  file_size_updater_->SendUpdate(/*wait_for_in_flight=*/false,
                                 /*confirm_freeze=*/false);
}

void FileInfo::ApplyWriteResponse(pbrpc::OSDWriteResponse* response,
                                  int64_t* mtime_ns, bool no_refresh) {
  response->Clear();
  *mtime_ns = 0;
  if (!opened_.load()) return;
  try {
    std::shared_ptr<FileIO> file_io = GetFileIOOrWait();
    if (file_io == nullptr) return;
    if (!no_refresh) file_io->UpdateFileSizeFromStorage();
    *response = FileSizeRecordToOsdWriteResponse(file_io->GetFileSizeRecord());
    *mtime_ns = file_size_updater_->mtime_ns();
  } catch (const std::exception& e) {
    // The attributes of the metadata service stand; nothing to overlay.
    VN_LOG(kLogInfo) << "No open size of " << GetGlobalFileId() << ": "
                     << e.what();
    response->Clear();
    *mtime_ns = 0;
  }
}

void FileInfo::Reconfigure(const pbrpc::openResponse& open_response) {
  const std::string old_file_id = GetGlobalFileId();
  VN_THROW_UNLESS(
      open_response.has_file_storage_descriptor(),
      "open_response.has_file_storage_descriptor() " << old_file_id);
  const std::string new_file_id = open_response.file_storage_descriptor()
                                      .access_capability()
                                      .global_file_id();
  VN_THROW_UNLESS(new_file_id != old_file_id,
                  "file_id_ != old_file_id " << old_file_id);
  {
    MutexLock lock(&file_id_mutex_);
    file_id_ = new_file_id;
  }
  MutexLock lock(&mutex_);
  if (last_open_response_ == nullptr) {
    last_open_response_ = std::make_unique<pbrpc::openResponse>();
  }
  *last_open_response_ = open_response;
  credentials_holder_.ResetFromOpenResponse(open_response);
  file_size_updater_->Reset();
}

LastSuccessfulOpenParameters FileInfo::GetLastSuccessfulOpenParameters() {
  LastSuccessfulOpenParameters result;
  MutexLock lock(&credentials_mutex_);
  if (!opened_.load() || last_open_credentials_ == nullptr) return result;
  result.credentials = *last_open_credentials_;
  result.snapshot_version = snapshot_version_;
  return result;
}

void FileInfo::InvalidateCachedAttributesAfterFsync() {
  bool invalidate = true;
  {
    MutexLock lock(&mutex_);
    if (last_open_response_ != nullptr) {
      const pbrpc::IoPolicy& policy =
          last_open_response_->effective_io_policy();
      invalidate = !policy.has_fsync_behavior() ||
                   policy.fsync_behavior() != pbrpc::DISABLE_ALWAYS;
    }
  }
  if (invalidate && volume_ != nullptr) {
    volume_->InvalidateCachedAttributes(GetGlobalFileId());
  }
}

}  // namespace varnelo
