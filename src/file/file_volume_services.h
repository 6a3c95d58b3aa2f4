// Copyright the libvarnelo authors.
//
// FileVolumeServices: what the file layer asks of the volume that owns an
// open file. The volume handle implements it; the file layer sees the
// volume only through it (the volume layer lies above the file layer).
//
//   volume->MaybeScheduleAsyncFlush(file_info, file_io);   // deferred flush
//   volume->AsyncFlushFinished(pending_key, pending_bytes);
//   volume->InvalidateCachedAttributes(global_file_id);    // after fsync
//   volume->AddSnapshot(old_id, path, new_open_response);  // new version
//
// Thread-safety: every operation may be called from any thread; none may
// be called with a lock of the calling FileInfo or FileIO held, since the
// volume may call back into the open file.

#ifndef VARNELO_FILE_FILE_VOLUME_SERVICES_H_
#define VARNELO_FILE_FILE_VOLUME_SERVICES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo {

class FileIO;
class FileInfo;

class FileVolumeServices {
 public:
  // Numbered file names opened in one directory, for the volume's
  // file-name prefetch: (sequence number, name) pairs and the parent.
  using PreopenPrefetchCallback =
      std::function<void(const std::vector<std::pair<int, std::string>>& names,
                         file_id_t parent_id)>;
  // Drops the kernel's entry (parent directory file id, file name).
  using DentryInvalidationCallback =
      std::function<void(int64_t parent_id, const std::string& file_name)>;

  // Options of GetFileInfoOrCreate besides the file's names.
  struct FileInfoOptions {
    bool preopen = false;
    bool created = false;
    bool defer_writeback = false;
    bool no_encryption_keys = false;
    bool no_atime_update = false;
  };

  virtual ~FileVolumeServices() = default;

  // The open-file state of `global_file_id`, found in the volume's tables
  // or created there. `path` may be null; `parent_id` 0 when unknown.
  virtual std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t parent_id,
      const std::string* path, const std::string& file_name,
      const FileInfoOptions& options,
      const PreopenPrefetchCallback& prefetch_callback,
      const DentryInvalidationCallback& dentry_invalidation_callback) = 0;

  // Schedules FileInfo::AsyncFlush on the volume's deferred write-back
  // pool (or not, by the volume's own bookkeeping), counting the file's
  // FileInfo::GetWritebackBytes in flight; waits while the volume's limits
  // of files or bytes in flight are reached.
  virtual void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                                       std::shared_ptr<FileIO> file_io) = 0;
  // The end of a deferred write-back, with the two values the volume gave
  // FileInfo::AsyncFlush: lowers the volume's pending counts.
  virtual void AsyncFlushFinished(int64_t pending_key,
                                  int64_t pending_bytes) = 0;

  // Drops the metadata cache's entry of the file (snapshot version 0).
  virtual void InvalidateCachedAttributes(
      const std::string& global_file_id) = 0;

  // Registers the opened new version of a file.
  virtual void AddSnapshot(const std::string& old_global_file_id,
                           const std::string& path,
                           const pbrpc::openResponse& new_open_response) = 0;

  // setAttr of the file with an empty stat, no attribute bits and
  // clear_special_capabilities set; errors are thrown.
  virtual void ClearSpecialCapabilities(int64_t file_id) = 0;

  // createOrOpen through the volume's inode operations (marks the volume
  // as used); errors are thrown.
  virtual pbrpc::openResponse CreateOrOpen(
      const pbrpc::UserCredentials& credentials,
      const pbrpc::CreateOrOpenRequest& request) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_VOLUME_SERVICES_H_
