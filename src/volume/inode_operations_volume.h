// Copyright the libvarnelo authors.
//
// The open volume as its inode operations see it: the open-file tables,
// the data deletion at the data services, the file-name prefetch engine
// and the volume's retry mode. The volume handle implements it and hands
// itself to the InodeOperations it creates; the inode operations keep a
// plain pointer (the volume outlives them).
//
// Files are handed out as FileInfo and FileHandle, which only the file
// layer knows in full: the inode operations never look inside them and
// reach them only through the calls of the second half of this
// interface, which the volume forwards to the file layer.
//
//   InodeOperationsVolume* volume = ...;
//   pbrpc::OSDWriteResponse size;
//   int64_t mtime_ns = 0;
//   if (volume->MaybeApplyWriteResponse(id, false, &size, &mtime_ns)) ...
//
// Thread-safety: every method may be called from any thread at once; the
// implementation locks what it keeps.

#ifndef VARNELO_VOLUME_INODE_OPERATIONS_VOLUME_H_
#define VARNELO_VOLUME_INODE_OPERATIONS_VOLUME_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/range.h"
#include "base/strong_type.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

class FileHandle;
class FileInfo;

// Names a prefetch engine predicts in a directory, each with a number the
// engine keeps for itself.
using PredictedFileNames = std::vector<std::pair<int, std::string>>;
// Pre-opens the predicted names of the parent directory; may be empty.
using FileNamePrefetchCallback =
    std::function<void(const PredictedFileNames& names, file_id_t parent)>;
// Drops a (parent, name) that the caller's kernel may hold stale; may be
// empty.
using DentryInvalidationCallback =
    std::function<void(file_id_t parent, const std::string& name)>;
// Stores data read from a file into the caller's page cache; may be empty.
using PageCacheStoreCallback =
    std::function<void(const char* data, Range range)>;
// Runs once when the last handle of a file is closed; not empty.
using FileDeleter = std::function<void()>;

// Answers for a process whether it may make the volume pre-open the file
// names it predicts. The client core builds it; not owned by its users.
class FilePrefetchFilter {
 public:
  virtual ~FilePrefetchFilter() = default;
  virtual bool MayTriggerFilePrefetch(pid_t pid) const = 0;
};

// What the open path asks of the volume's open-file tables for one file.
struct OpenFileRegistration {
  std::string global_file_id;
  // 0 when unknown.
  file_id_t parent{0};
  // The path when known; empty otherwise.
  std::string path;
  bool pre_open = false;
  std::string file_name;
  bool created = false;
  FileNamePrefetchCallback prefetch_callback;
  // The file's close may be deferred (its policy asks for a deferred
  // write-back or close).
  bool deferred = false;
  bool no_encryption_keys = false;
  bool no_atime_update = false;
  DentryInvalidationCallback dentry_invalidation;
};

// What a new handle of an open file is made from.
struct FileHandleCreation {
  // Outlives the call.
  const pbrpc::openResponse* response = nullptr;
  int32_t flags = 0;
  bool direct = false;
  // 0 validates the file size at open; other values skip the check.
  int32_t size_validation_mode = 0;
  // Outlives the call.
  const pbrpc::UserCredentials* credentials = nullptr;
  bool may_retry_open = false;
  bool pre_open = false;
  // Called once the file is open; empty unless this is a pre-open.
  std::function<void()> on_open;
  PageCacheStoreCallback page_cache_store;
};

class InodeOperationsVolume {
 public:
  virtual ~InodeOperationsVolume() = default;

  // --- The volume ------------------------------------------------------------

  // The retry mode of this volume's metadata calls.
  virtual RpcRetryMode GetMetadataRetryMode() const = 0;

  // Throws VarneloException when the descriptor lacks what a file's data
  // path needs, unless `skip`.
  virtual void CheckFileStorageDescriptor(
      const pbrpc::FileStorageDescriptor& descriptor, bool skip) const = 0;

  // Tells the file-name prefetch engine that (parent, name) was pre-opened.
  virtual void NotePreOpenedFile(file_id_t parent, const std::string& name) = 0;

  // --- The open-file tables --------------------------------------------------

  // A new handle on the file when it is open in this client and its open
  // state allows a reuse; null when `flags` contain O_TRUNC or the file is
  // not open. `was_open` (not null) tells whether the file was open. An
  // ordinary reuse reports the open to the prefetch engine with
  // `prefetch_callback`. Ownership of the handle passes to the caller.
  virtual FileHandle* MaybeReuseOpenFile(
      file_id_t id, const std::string& user_name, int32_t flags, bool pre_open,
      bool* was_open, const FileNamePrefetchCallback& prefetch_callback,
      bool force_reuse) = 0;

  // The file's shared open state, found in the open-file tables or made
  // there.
  virtual std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const OpenFileRegistration& registration) = 0;

  // True when the file is open in this client; then `size` and `mtime_ns`
  // (not null) receive its current size record and local modification
  // time in ns.
  virtual bool MaybeApplyWriteResponse(file_id_t id, bool after_lookup,
                                       pbrpc::OSDWriteResponse* size,
                                       int64_t* mtime_ns) = 0;

  // Attaches `deleter` to the open file of that id, or runs it before
  // returning when the id is not open (its exception then passes on).
  virtual void DeleteFileOnClose(file_id_t id, FileDeleter deleter) = 0;

  // Hands a new modification time to the open file of that id, if any.
  virtual void SetOpenFileMtime(file_id_t id, int64_t mtime_ns) = 0;

  // Deletes the file's data at the data services.
  virtual void DeleteFileDataAtStorage(
      const pbrpc::FileStorageDescriptor& descriptor) = 0;

  // --- The files it hands out
  // --------------------------------------------------

  // A new handle of `file` (null for a pre-open); ownership passes to the
  // caller.
  virtual FileHandle* CreateFileHandle(const std::shared_ptr<FileInfo>& file,
                                       const FileHandleCreation& creation) = 0;

  // Truncates the file at the data services to `size` under the truncate
  // epoch the metadata service issued.
  virtual void TruncateAtStorage(const std::shared_ptr<FileInfo>& file,
                                 int64_t issued_truncate_epoch,
                                 int64_t size) = 0;

  // The handle's current size record.
  virtual pbrpc::OSDWriteResponse GetCurrentFileSize(FileHandle* handle) = 0;

  // The text the handle's release hands back.
  virtual void SetReleaseText(FileHandle* handle, const std::string& text) = 0;

  virtual void FlushHandle(FileHandle* handle) = 0;

  // Releases and frees the handle; its failures pass on.
  virtual void ReleaseHandle(FileHandle* handle) = 0;

  // Answers an extended attribute that only the client computes from the
  // open file; false when the name is not one of them.
  virtual bool GetClientXAttr(FileHandle* handle, const std::string& name,
                              std::string* value) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_INODE_OPERATIONS_VOLUME_H_
