// Copyright the libvarnelo authors.
//
// FileInfo: the shared state of one open file of a volume, one object per
// file id, shared by every handle an application holds on the file. It
// owns the file's advisory lock manager, credentials holder (capability
// and layout), file size updater and open-file table record, and it builds
// the file's FileIO on the first open of an open period; every open
// returns a new FileHandleImplementation over the same FileIO. When the
// last handle goes, the FileIO is torn down (ReleaseFileIO); the FileInfo
// may outlive it and re-create it from the stored last open response
// (the reopening of a lazily closed file).
//
//   auto info = std::make_shared<FileInfo>(std::move(parameters));
//   FileHandle* handle = info->CreateFileHandle(open_response, flags,
//                                               credentials, {});
//   handle->Write(...);
//   handle->Flush();          // FileInfo::Flush: now, or deferred
//   handle->Release(nullptr); // last handle: the FileIO is torn down
//   ...                       // last reference: volume calls CloseFileInfo
//
// Deferred write-back: with a positive defer_writeback_after_close_up_to_s
// in the open's I/O policy a flush is handed to the volume, which runs
// AsyncFlush on its deferred write-back pool, one at a time per file, and
// bounds the bytes in flight by GetWritebackBytes: the bytes the handles
// wrote through the cache since the last flush began (an estimate; an
// overwrite counts again, a synchronous or direct write not at all). A
// failed background write-back is remembered: its error is thrown by the
// next Flush, FlushForClose or TakeDeferredWritebackError (the handle's
// Sync), every later flush of the file is synchronous, and the volume's
// pending counts are lowered all the same.
//
// Thread-safety:
// - mutex_ serialises the opens of the file (CreateFileHandle and
//   MaybeCreateFileHandleFromOpenState hold it throughout) and guards the
//   stored open state, the path and names, preopened_file_io_ and
//   on_close_. ReleaseFileIO, the deleter of every FileIO shared pointer
//   made here, takes it too: no path drops a FileIO reference while it
//   holds mutex_ (opens keep their FileIO in a variable declared before
//   their lock).
// - file_io_mutex_ guards file_io_; taken inside mutex_ or alone, never
//   the other way round.
// - credentials_mutex_ guards the credentials of the last open; taken
//   inside mutex_.
// - file_id_mutex_ guards file_id_, which Reconfigure replaces; it is
//   taken alone.
// - error_mutex_ guards the error of a failed deferred write-back.
// - The flags, counters and limits read by the volume's timers are atomics.
// - No volume operation, and no on-close callback, is called with any of
//   these mutexes held.

#ifndef VARNELO_FILE_FILE_INFO_H_
#define VARNELO_FILE_FILE_INFO_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/credentials_holder.h"
#include "data/STORAGESERVICE.pb.h"
#include "file/advisory_lock_manager.h"
#include "file/file_io.h"
#include "io/file_size_updater.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

class FileHandle;
class FileHandleImplementation;
class FileVolumeServices;

// Builds a file's FileIO for an open response: CreateSnapshottedFile in
// the volume.
using FileIOMaker = std::function<std::unique_ptr<FileIO>(
    const FileIOContext& context, const pbrpc::openResponse& open_response,
    bool direct, FileSizeValidationMode mode,
    const PageCacheStoreCallback& pagecache_store_cb)>;

// What a FileInfo is built from. No pointer is owned; each object
// outlives the FileInfo.
struct FileInfoParameters {
  FileVolumeServices* volume = nullptr;
  pbrpc::MRCService* mrc_service = nullptr;
  OsdClientFactory* osd_client_factory = nullptr;
  DeleteFileLimiter* delete_file_limiter = nullptr;
  std::string global_file_id;
  std::string file_name;
  int64_t parent_id = 0;
  std::string client_uuid;
  // "(lowlevel-file)" for a file opened by inode.
  std::string path;
  CredentialsHolder::TriggerRenewalCallback renewal_trigger;
  std::shared_ptr<OpenFileInfo> open_file_info;  // may be null
  FileSizeUpdater::UpdateCachedFileSizeCallback update_cached_filesize_cb;
  bool no_data_access = false;
  bool no_atime_update = false;
  HardLinkCallback hard_link_callback;
  FileIOMaker make_file_io;
};

// The options of one open besides its response, flags and credentials.
struct FileOpenOptions {
  bool direct = false;
  FileSizeValidationMode mode = FileSizeValidationMode::kValidate;
  bool may_retry_open = false;
  // Builds or keeps the FileIO but makes no handle.
  bool preopen = false;
  std::function<void()> on_open_callback;
  PageCacheStoreCallback pagecache_store_cb;
};

// The options of a reopening from the stored open state.
struct FileReopenOptions {
  // Refreshes the file's last use but makes no handle.
  bool no_handle = false;
  // Reopens also while handles hold the file.
  bool force = false;
  PageCacheStoreCallback pagecache_store_cb;
};

struct LastSuccessfulOpenParameters {
  pbrpc::UserCredentials credentials;
  int64_t snapshot_version = 0;
};

class FileInfo : public std::enable_shared_from_this<FileInfo> {
 public:
  explicit FileInfo(FileInfoParameters parameters);
  // Internal check: no FileIO is live.
  virtual ~FileInfo();

  FileInfo(const FileInfo&) = delete;
  FileInfo& operator=(const FileInfo&) = delete;

  // ---- Opens (file_info.cc) ------------------------------------------
  // A new handle owned by the caller, or null with `options.preopen`.
  // Builds and opens the FileIO unless one is live; a live one is opened
  // again only when the response raises the capability's access mode.
  virtual FileHandle* CreateFileHandle(
      const pbrpc::openResponse& open_response, pbrpc::SYSTEM_V_FCNTL flags,
      const pbrpc::UserCredentials& credentials, const FileOpenOptions& options)
      EXCLUDES(mutex_, file_io_mutex_, credentials_mutex_);
  // The reopening of a lazily closed file for `user_name` from the stored
  // open state; null when there is none, when the user did not open the
  // file with a compatible access mode, when handles hold the file (unless
  // `options.force`) or with `options.no_handle`.
  virtual FileHandle* MaybeCreateFileHandleFromOpenState(
      const std::string& user_name, pbrpc::SYSTEM_V_FCNTL flags,
      const FileReopenOptions& options) EXCLUDES(mutex_, file_io_mutex_);
  // A new handle with `source`'s open flags, owned by the caller.
  FileHandleImplementation* DuplicateFileHandle(
      const FileHandleImplementation& source) EXCLUDES(mutex_, file_io_mutex_);

  // ---- Reaching the FileIO ----------------------------------------------
  // The live FileIO, empty when none.
  virtual std::shared_ptr<FileIO> GetFileIO() EXCLUDES(file_io_mutex_);
  // The live FileIO; waits while one is being torn down.
  std::shared_ptr<FileIO> GetFileIOOrWait() EXCLUDES(mutex_, file_io_mutex_);

  // ---- Flush and close (file_info_close.cc) -----------------------------
  // Flushes now, or hands the flush to the volume when write-back is
  // deferred. Throws the error of a failed deferred write-back first.
  void Flush(bool force_size_update) EXCLUDES(mutex_, file_io_mutex_);
  // The flush of a closing handle; nothing while a deferred write-back
  // runs (it covers the data).
  void FlushForClose() EXCLUDES(mutex_, file_io_mutex_);
  // The flush of a file still in use when its volume goes away.
  void FlushOnForcedClose() EXCLUDES(mutex_, file_io_mutex_);
  // The final close, when the last reference is gone: locks released,
  // size updater closed, on-close callback run. Swallows VarneloException.
  virtual void CloseFileInfo() EXCLUDES(mutex_, file_io_mutex_);
  // Truncation at the data services with the metadata service's epoch.
  void TruncateAtOSD(int64_t truncate_epoch, int64_t new_size)
      EXCLUDES(mutex_, file_io_mutex_);
  // Releases every lock, only following redirects; swallows errors.
  void TryReleaseAllLocks();
  // Throws (once) the error of a failed deferred write-back, if any.
  void TakeDeferredWritebackError() EXCLUDES(error_mutex_);

  // ---- Deferred write-back (file_info_writeback.cc) ----------------------
  // The volume's background flush; `pending_key` and `pending_bytes` go
  // back to FileVolumeServices::AsyncFlushFinished, which is called once
  // per run, also when the flush fails.
  virtual void AsyncFlush(std::shared_ptr<FileIO> file_io, int64_t pending_key,
                          int64_t pending_bytes) EXCLUDES(error_mutex_);
  // Called by the volume under its lock: true when this call made a
  // write-back of the file in flight, false when one already is or the
  // file's write-back failed.
  virtual bool RegisterDeferredWritebackInFlight();
  // The estimate of the bytes a flush would write back now.
  virtual int64_t GetWritebackBytes() const { return unwritten_bytes_.load(); }
  // A handle's write of `bytes` into the cache, left for a flush.
  void AddUnwrittenBytes(int64_t bytes) { unwritten_bytes_.fetch_add(bytes); }
  virtual int64_t GetDeferWritebackAfterCloseSeconds() const {
    return defer_writeback_after_close_s_.load();
  }
  void SetDeferredWritebackLimit(int64_t seconds) {
    defer_writeback_after_close_s_.store(seconds);
  }
  bool HasDeferredWriteback() const {
    return defer_writeback_after_close_s_.load() > 0;
  }
  bool IsDeferredWritebackBusyOrFailed() const {
    return deferred_writeback_in_flight_.load() ||
           deferred_writeback_failed_.load();
  }
  // Whether the file has been unused for longer than its deferred close
  // limit (when positive) or `limit_s`; never while a write-back is in
  // flight or has failed.
  bool IsIdleLongerThan(int64_t limit_s) const;
  int32_t deferred_flush_requests() const {
    return deferred_flush_requests_.load();
  }

  // ---- Queries and updates (file_info_queries.cc) ------------------------
  virtual bool ReplaceCapability(const pbrpc::openResponse& open_response);
  virtual std::string GetGlobalFileId() const EXCLUDES(file_id_mutex_);
  int64_t GetFileId() const EXCLUDES(file_id_mutex_);
  std::string GetVolumeUuid() const EXCLUDES(file_id_mutex_);
  virtual pbrpc::FileAccessCapability GetFileAccessCapability();
  virtual void MarkVolumeDeleted();
  // The logical size of the live FileIO's record; 0 without one.
  virtual int64_t GetFileSize() EXCLUDES(mutex_, file_io_mutex_);
  virtual std::shared_ptr<OpenFileInfo> GetOpenFileInfo() const {
    return open_file_info_;
  }
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }
  void UpdateCredentials(const pbrpc::FileAccessCapability& capability,
                         const pbrpc::FileLayout& layout, bool triggered);
  void FinishCredentialsRenewal(bool triggered);
  // The holder's permanent renewal error (pbrpc::RenewedCredentialsError);
  // GetCredentialsFlag answers whether the file is gone (such an error, or
  // the volume deleted).
  void SetCredentialsFlag(int32_t error);
  bool GetCredentialsFlag();

  std::string GetPath() EXCLUDES(mutex_);
  // Replaces the path when it equals `old_path` byte for byte.
  void ReplacePath(const std::string& old_path, const std::string& new_path)
      EXCLUDES(mutex_);
  void ClearPath() EXCLUDES(mutex_);
  void SetOnCloseCallback(std::function<void()> on_close) EXCLUDES(mutex_);
  int64_t GetParentId() EXCLUDES(mutex_);
  std::string GetFileName() EXCLUDES(mutex_);
  void SetModificationTime(int64_t mtime_ns) EXCLUDES(mutex_, file_io_mutex_);
  // Sends the pending size without waiting (not for coded or external
  // files).
  void MaybePushFileSize() EXCLUDES(mutex_, file_io_mutex_);
  // The open file's size as a write answer and its modification time;
  // cleared and 0 when nothing is known. Throws nothing.
  void ApplyWriteResponse(pbrpc::OSDWriteResponse* response, int64_t* mtime_ns,
                          bool no_refresh) EXCLUDES(mutex_, file_io_mutex_);
  // The switch to a new version of the file: the response's global file
  // id replaces the file's. VarneloException for a response without a
  // storage descriptor or with the same id.
  void Reconfigure(const pbrpc::openResponse& open_response)
      EXCLUDES(mutex_, file_id_mutex_);
  LastSuccessfulOpenParameters GetLastSuccessfulOpenParameters()
      EXCLUDES(credentials_mutex_);
  // After an fsync: the volume drops the file's cached attributes unless
  // the stored policy's fsync_behavior is DISABLE_ALWAYS.
  void InvalidateCachedAttributesAfterFsync() EXCLUDES(mutex_, file_id_mutex_);

  // ---- Accessors -----------------------------------------------------------
  AdvisoryLockManager* lock_manager() { return &lock_manager_; }
  CredentialsHolder* credentials_holder() { return &credentials_holder_; }
  FileSizeUpdater* file_size_updater() { return file_size_updater_.get(); }
  FileVolumeServices* volume() const { return volume_; }
  bool no_atime_update() const { return no_atime_update_; }
  bool opened() const { return opened_.load(); }
  // The access modes each user opened the file with, or-ed.
  std::unordered_map<std::string, int> GetOpenModesByUser() EXCLUDES(mutex_);

 private:
  // The FileIO shared pointer made here: its deleter is ReleaseFileIO.
  std::shared_ptr<FileIO> WrapFileIO(std::unique_ptr<FileIO> file_io);
  // Waits, with mutex_ held through `lock`, while a FileIO is torn down.
  std::shared_ptr<FileIO> WaitForFileIO(MutexLock* lock) REQUIRES(mutex_)
      EXCLUDES(file_io_mutex_);
  // Lock manager set-up of a new FileIO and the implicit lock.
  void ConfigureLocksUnmutexed(FileIO* file_io, const pbrpc::IoPolicy& policy)
      REQUIRES(mutex_);
  void ApplyImplicitLocking(const pbrpc::openResponse& open_response);
  void RememberOpenCredentials(const pbrpc::UserCredentials& credentials,
                               const pbrpc::openResponse& open_response)
      REQUIRES(mutex_) EXCLUDES(credentials_mutex_);
  void PublishFileIO(const std::shared_ptr<FileIO>& file_io)
      EXCLUDES(file_io_mutex_);
  FileHandleImplementation* MakeHandle(pbrpc::SYSTEM_V_FCNTL flags,
                                       std::shared_ptr<FileIO> file_io);
  // The teardown of a FileIO when its last reference goes.
  void ReleaseFileIO(FileIO* file_io) EXCLUDES(mutex_, file_io_mutex_);
  void RecordDeferredWritebackError(const std::string& message, int32_t error)
      EXCLUDES(error_mutex_);
  // Flushes `file_io`; the unwritten bytes counted so far are its to write
  // back, and stay counted when it fails.
  void FlushCountedBytes(FileIO* file_io, bool force_size_update);

  AdvisoryLockManager lock_manager_;
  FileVolumeServices* const volume_;
  pbrpc::MRCService* const mrc_service_;
  OsdClientFactory* const osd_client_factory_;
  DeleteFileLimiter* const delete_file_limiter_;

  mutable Mutex file_id_mutex_;
  std::string file_id_ GUARDED_BY(file_id_mutex_);

  std::atomic<RpcRetryMode> rpc_retry_mode_{kRpcRetryModeUndefined};
  CredentialsHolder credentials_holder_;
  std::shared_ptr<FileSizeUpdater> file_size_updater_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;
  std::atomic<int64_t> last_use_ns_;

  Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);
  const int64_t parent_id_;
  const std::string file_name_;

  Mutex file_io_mutex_;
  std::weak_ptr<FileIO> file_io_ GUARDED_BY(file_io_mutex_);
  std::atomic<bool> file_io_exists_{false};
  // Signalled (waited on with mutex_) when a FileIO is published or torn
  // down.
  ConditionVariable file_io_released_;
  std::shared_ptr<FileIO> preopened_file_io_ GUARDED_BY(mutex_);
  std::function<void()> on_close_ GUARDED_BY(mutex_);
  std::atomic<bool> opened_{false};

  std::atomic<int32_t> deferred_flush_requests_{0};
  std::atomic<int64_t> unwritten_bytes_{0};
  std::atomic<bool> deferred_writeback_in_flight_{false};
  std::atomic<bool> deferred_writeback_failed_{false};
  std::atomic<int64_t> defer_writeback_after_close_s_{0};
  std::atomic<int64_t> defer_close_s_{0};
  Mutex error_mutex_;
  // The error of the last failed deferred write-back not yet reported.
  std::optional<std::pair<int32_t, std::string>> deferred_writeback_error_
      GUARDED_BY(error_mutex_);

  std::unordered_map<std::string, int> open_modes_by_user_ GUARDED_BY(mutex_);
  std::unique_ptr<pbrpc::openResponse> last_open_response_ GUARDED_BY(mutex_);
  Mutex credentials_mutex_;
  int64_t snapshot_version_ GUARDED_BY(credentials_mutex_) = 0;
  std::unique_ptr<pbrpc::UserCredentials> last_open_credentials_
      GUARDED_BY(credentials_mutex_);
  const bool no_atime_update_;
  const FileIOMaker make_file_io_;
  FileIOContext file_io_context_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_FILE_INFO_H_
