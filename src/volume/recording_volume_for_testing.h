// Copyright the libvarnelo authors.
//
// A small double of the open volume for the tests and benchmarks of the
// inode operations. It holds no open files unless a test marks one open
// (with the size record the file would report); it records deleters,
// deletions, truncations and registrations, and runs a deleter at once
// for a file that is not open. Handles of real files do not exist here:
// CreateFileHandle answers null, so opens end after the metadata
// service's answer and the cache.
//
//   RecordingVolume volume;
//   volume.MarkOpen(file_id_t{5}, /*size=*/100, /*truncate_epoch=*/1, 0);
//   ... inode operations over &volume ...
//   volume.Close(file_id_t{5});  // a deleter attached meanwhile runs now
//
// Thread-safety: mutex_ guards everything recorded; the library calls it
// from its own threads.

#ifndef VARNELO_VOLUME_RECORDING_VOLUME_FOR_TESTING_H_
#define VARNELO_VOLUME_RECORDING_VOLUME_FOR_TESTING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "volume/inode_operations_volume.h"

namespace varnelo::testing_inode {

class RecordingVolume : public InodeOperationsVolume {
 public:
  struct OpenFile {
    pbrpc::OSDWriteResponse size;
    int64_t mtime_ns = 0;
  };

  RpcRetryMode GetMetadataRetryMode() const override {
    return kRpcRetryModeInteractive;
  }
  void CheckFileStorageDescriptor(const pbrpc::FileStorageDescriptor&,
                                  bool) const override {}
  void NotePreOpenedFile(file_id_t parent, const std::string& name) override {
    MutexLock lock(&mutex_);
    pre_opened_.emplace_back(parent, name);
  }
  FileHandle* MaybeReuseOpenFile(file_id_t id, const std::string&, int32_t,
                                 bool, bool* was_open,
                                 const FileNamePrefetchCallback&,
                                 bool) override {
    MutexLock lock(&mutex_);
    *was_open = open_.count(id.value()) > 0;
    return nullptr;
  }
  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const OpenFileRegistration& registration) override {
    MutexLock lock(&mutex_);
    registrations_.push_back(registration);
    return nullptr;
  }
  bool MaybeApplyWriteResponse(file_id_t id, bool,
                               pbrpc::OSDWriteResponse* size,
                               int64_t* mtime_ns) override {
    MutexLock lock(&mutex_);
    auto it = open_.find(id.value());
    if (it == open_.end()) return false;
    *size = it->second.size;
    *mtime_ns = it->second.mtime_ns;
    return true;
  }
  void DeleteFileOnClose(file_id_t id, FileDeleter deleter) override {
    {
      MutexLock lock(&mutex_);
      deleter_ids_.push_back(id.value());
      if (open_.count(id.value()) > 0) {
        deleters_[id.value()] = std::move(deleter);
        return;
      }
    }
    deleter();
  }
  void SetOpenFileMtime(file_id_t id, int64_t mtime_ns) override {
    MutexLock lock(&mutex_);
    mtimes_.emplace_back(id.value(), mtime_ns);
  }
  void DeleteFileDataAtStorage(
      const pbrpc::FileStorageDescriptor& descriptor) override {
    MutexLock lock(&mutex_);
    deleted_data_.push_back(descriptor);
  }
  FileHandle* CreateFileHandle(const std::shared_ptr<FileInfo>&,
                               const FileHandleCreation& creation) override {
    MutexLock lock(&mutex_);
    creations_.push_back(creation.size_validation_mode);
    creation_flags_.push_back(creation.flags);
    if (handle_failures_ > 0) {
      --handle_failures_;
      throw ErrorResponseException(pbrpc::CONCURRENT_MODIFICATION,
                                   "file changed meanwhile");
    }
    return nullptr;
  }
  void TruncateAtStorage(const std::shared_ptr<FileInfo>&, int64_t epoch,
                         int64_t size) override {
    MutexLock lock(&mutex_);
    truncations_.emplace_back(epoch, size);
  }
  pbrpc::OSDWriteResponse GetCurrentFileSize(FileHandle*) override {
    return {};
  }
  void SetReleaseText(FileHandle*, const std::string&) override {}
  void FlushHandle(FileHandle*) override {}
  void ReleaseHandle(FileHandle*) override {}
  bool GetClientXAttr(FileHandle*, const std::string&, std::string*) override {
    return false;
  }

  // --- What tests arrange and read ---

  void MarkOpen(file_id_t id, int64_t size, int64_t truncate_epoch,
                int64_t mtime_ns) {
    MutexLock lock(&mutex_);
    OpenFile& file = open_[id.value()];
    file.size.set_size_in_bytes(size);
    file.size.set_truncate_epoch(truncate_epoch);
    file.mtime_ns = mtime_ns;
  }
  // The file's last handle closes: its deleter runs.
  void Close(file_id_t id) {
    FileDeleter deleter;
    {
      MutexLock lock(&mutex_);
      open_.erase(id.value());
      auto it = deleters_.find(id.value());
      if (it == deleters_.end()) return;
      deleter = std::move(it->second);
      deleters_.erase(it);
    }
    deleter();
  }
  std::vector<uint64_t> deleter_ids() {
    MutexLock lock(&mutex_);
    return deleter_ids_;
  }
  size_t deleted_data_count() {
    MutexLock lock(&mutex_);
    return deleted_data_.size();
  }
  std::vector<std::pair<int64_t, int64_t>> truncations() {
    MutexLock lock(&mutex_);
    return truncations_;
  }
  std::vector<OpenFileRegistration> registrations() {
    MutexLock lock(&mutex_);
    return registrations_;
  }
  // The next `count` handle creations fail as a concurrent modification.
  void FailHandleCreations(int count) {
    MutexLock lock(&mutex_);
    handle_failures_ = count;
  }
  std::vector<int32_t> creation_flags() {
    MutexLock lock(&mutex_);
    return creation_flags_;
  }
  std::vector<int32_t> validation_modes() {
    MutexLock lock(&mutex_);
    return creations_;
  }

 private:
  Mutex mutex_;
  std::map<uint64_t, OpenFile> open_ GUARDED_BY(mutex_);
  std::map<uint64_t, FileDeleter> deleters_ GUARDED_BY(mutex_);
  std::vector<uint64_t> deleter_ids_ GUARDED_BY(mutex_);
  std::vector<pbrpc::FileStorageDescriptor> deleted_data_ GUARDED_BY(mutex_);
  std::vector<std::pair<int64_t, int64_t>> truncations_ GUARDED_BY(mutex_);
  std::vector<OpenFileRegistration> registrations_ GUARDED_BY(mutex_);
  std::vector<int32_t> creations_ GUARDED_BY(mutex_);
  std::vector<int32_t> creation_flags_ GUARDED_BY(mutex_);
  int handle_failures_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<file_id_t, std::string>> pre_opened_ GUARDED_BY(mutex_);
  std::vector<std::pair<uint64_t, int64_t>> mtimes_ GUARDED_BY(mutex_);
};

}  // namespace varnelo::testing_inode

#endif  // VARNELO_VOLUME_RECORDING_VOLUME_FOR_TESTING_H_
