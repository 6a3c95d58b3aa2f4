// Copyright the libvarnelo authors.
//
// VolumeHandle: one open volume of a client. The client core makes one per
// opened volume, always owned by a shared pointer, starts it, finds it by
// volume UUID, stops it at shut-down or when it has been idle too long,
// and drops it. It owns the stubs bound to the volume, the volume's inode
// operations, the volume's effective configuration (retry mode, metadata
// cache and security settings) and two timers: the periodic renewal and
// configuration update ("VolumeHandle::ExecutePeriodicRenews") and the
// collection of lazily closed files
// ("VolumeHandle::GarbageCollectLazilyClosedFiles").
//
//   auto volume = std::make_shared<VolumeHandle>(client, uuid, factory,
//       "uuid-v", options, "registry-client:", tenant, filter);
//   volume->Start("v");  // returns once the first configuration answered
//   ... volume->GetInodeOperations() ...
//   volume->Stop();
//
// States: constructed (no inode operations, no timers) -> started (Start
// returned; both timers armed) -> optionally deleted (the metadata service
// no longer knows the volume: both periodic tasks stop rescheduling) ->
// stopped (timers cancelled, no background RPC in flight) -> destroyed with
// its last shared owner.
//
// Thread-safety: every method may be called from any thread once Start has
// returned. inode_operations_ and the timers are set once by Start, before
// the handle is shared. last_used_ms_, last_configuration_update_s_,
// rpc_retry_mode_ and volume_deleted_ are atomics. The two in-flight counts
// carry their own locks; Start and Stop wait on them. prefetch_engine_mutex_
// guards the file-name prefetch engine pointer (opens hold it only to copy
// the pointer, never while the engine works); async_flush_mutex_ guards the
// deferred write-back bookkeeping, and a flush beyond its limits waits on it.

#ifndef VARNELO_VOLUME_VOLUME_HANDLE_H_
#define VARNELO_VOLUME_VOLUME_HANDLE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "file/file_volume_services.h"
#include "io/delete_file_limiter.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"
#include "volume/inode_operations_volume.h"

namespace varnelo {

class ClientImplementation;
class FilenamePrefetchEngine;
class InodeOperations;
class OsdClientFactory;
class Options;
class PrefetchApplicationFilter;
class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;

namespace dir {
class VolumeRegistry;
}  // namespace dir
namespace mrc {
class GetEffectiveVolumeConfigurationRequest;
class GetEffectiveVolumeConfigurationResponse;
class MrcManagement;
}  // namespace mrc
namespace pbrpc {
class MRCService;
class PosixFileService;
class VolumePrefetchConfiguration;
}  // namespace pbrpc

class VolumeHandle : public std::enable_shared_from_this<VolumeHandle>,
                     public InodeOperationsVolume,
                     public FileVolumeServices {
 public:
  // The shortest interval between two configuration requests.
  static constexpr int64_t kMinConfigurationIntervalSeconds = 60;
  // The client core closes volumes idle for longer than this.
  static constexpr int64_t kUnusedVolumeTimeoutMs = 3600000;
  static constexpr size_t kRenewalBatchSize = 1000;

  // The stubs are made here; nothing is sent. `client`, `factory`,
  // `options` and `application_filter` (may be null) outlive the handle.
  VolumeHandle(ClientImplementation* client, std::string client_uuid,
               RpcChannelFactory* factory, std::string volume_uuid,
               Options* options, const std::string& registry_target,
               std::string tenant_domain,
               const PrefetchApplicationFilter* application_filter);
  virtual ~VolumeHandle();

  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // Creates the inode operations and the timers and fetches the first
  // effective configuration; returns when that request has completed.
  // Starting twice is an internal error.
  void Start(const std::string& volume_name);
  // Ends the volume's background work; failures are logged.
  void Stop();
  // True when no file is open, nobody else holds the inode operations and
  // no background RPC is in flight; the timers are then cancelled.
  bool TryCloseIfUnused();
  void TryReleaseAllLocks();

  // Marks the volume used; empty before Start.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations();
  void MarkUsed();
  int64_t GetLastUsedMs() const { return last_used_ms_.load(); }
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }
  std::string GetVolumeUuid() const { return volume_uuid_; }
  const std::string& tenant_domain() const { return tenant_domain_; }
  bool volume_deleted() const { return volume_deleted_.load(); }

  // The timers' callbacks.
  void ExecutePeriodicRenews();
  void GarbageCollectLazilyClosedFiles();

  // Requests the effective configuration unless one is in flight or the
  // last answer is younger than kMinConfigurationIntervalSeconds.
  void PeriodicUpdate();

  // --- The open-file table ---------------------------------------------
  // The open file of that id; with `wait`, a file being closed is waited
  // for (and then not found).
  std::shared_ptr<FileInfo> MaybeGetFileInfo(file_id_t id, bool wait)
      EXCLUDES(table_mutex_);
  std::shared_ptr<FileInfo> MaybeGetFileInfoByPath(const std::string& path,
                                                   bool wait)
      EXCLUDES(table_mutex_);
  // Run by the last release of a FileInfo of this volume.
  void CloseFile(FileInfo* file) EXCLUDES(table_mutex_);
  void NotifyUnlink(const std::string& path) EXCLUDES(table_mutex_);
  void RenamePath(const std::string& old_path, const std::string& new_path)
      EXCLUDES(table_mutex_);
  size_t open_file_count() EXCLUDES(table_mutex_);
  size_t staged_file_count() EXCLUDES(staged_files_mutex_);

  // --- Deferred write-back -------------------------------------------------
  // Age in ms of the oldest write-back in flight; 0 without one.
  int64_t GetOldestPendingFlushAgeMs() EXCLUDES(async_flush_mutex_);
  int64_t async_flush_files_in_flight() EXCLUDES(async_flush_mutex_);

  // --- Renewals ----------------------------------------------------------
  // One pass over the open files: capabilities and external URLs in
  // batches of `batch_size`.
  void RenewAllOpenFiles(size_t batch_size) EXCLUDES(open_files_mutex_);
  // The renewal trigger of every file's credentials holder.
  void TriggerCredentialsRenewal(const pbrpc::FileAccessCapability& capability);
  // Makes, reconfigures or drops the file-name prefetch engine after the
  // volume's prefetch configuration (absent: dropped).
  void ApplyPrefetchConfiguration(
      const pbrpc::VolumePrefetchConfiguration* configuration)
      EXCLUDES(prefetch_engine_mutex_);
  // The engine in use now; null without one. Callers keep the copy for
  // the call they make on it.
  std::shared_ptr<FilenamePrefetchEngine> GetFilenamePrefetchEngine()
      EXCLUDES(prefetch_engine_mutex_);
  // Reopens the file after its capability's signature became invalid.
  void TryReOpenFileInfo(const std::shared_ptr<FileInfo>& file);

  // --- InodeOperationsVolume ---------------------------------------------
  RpcRetryMode GetMetadataRetryMode() const override {
    return GetRpcRetryMode();
  }
  void CheckFileStorageDescriptor(
      const pbrpc::FileStorageDescriptor& descriptor, bool skip) const override;
  void NotePreOpenedFile(file_id_t parent, const std::string& name) override;
  FileHandle* MaybeReuseOpenFile(
      file_id_t id, const std::string& user_name, int32_t flags, bool pre_open,
      bool* was_open, const FileNamePrefetchCallback& prefetch_callback,
      bool force_reuse) override;
  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const OpenFileRegistration& registration) override;
  bool MaybeApplyWriteResponse(file_id_t id, bool after_lookup,
                               pbrpc::OSDWriteResponse* size,
                               int64_t* mtime_ns) override;
  void DeleteFileOnClose(file_id_t id, FileDeleter deleter) override;
  void SetOpenFileMtime(file_id_t id, int64_t mtime_ns) override;
  void DeleteFileDataAtStorage(
      const pbrpc::FileStorageDescriptor& descriptor) override;
  FileHandle* CreateFileHandle(const std::shared_ptr<FileInfo>& file,
                               const FileHandleCreation& creation) override;
  void TruncateAtStorage(const std::shared_ptr<FileInfo>& file,
                         int64_t issued_truncate_epoch, int64_t size) override;
  pbrpc::OSDWriteResponse GetCurrentFileSize(FileHandle* handle) override;
  void SetReleaseText(FileHandle* handle, const std::string& text) override;
  void FlushHandle(FileHandle* handle) override;
  void ReleaseHandle(FileHandle* handle) override;
  bool GetClientXAttr(FileHandle* handle, const std::string& name,
                      std::string* value) override;

  // --- FileVolumeServices --------------------------------------------------
  std::shared_ptr<FileInfo> GetFileInfoOrCreate(
      const std::string& global_file_id, file_id_t parent_id,
      const std::string* path, const std::string& file_name,
      const FileInfoOptions& options,
      const PreopenPrefetchCallback& prefetch_callback,
      const DentryInvalidationCallback& dentry_invalidation_callback) override;
  void MaybeScheduleAsyncFlush(std::shared_ptr<FileInfo> file_info,
                               std::shared_ptr<FileIO> file_io) override;
  void AsyncFlushFinished(int64_t pending_key, int64_t pending_bytes) override;
  void InvalidateCachedAttributes(const std::string& global_file_id) override;
  void AddSnapshot(const std::string& old_global_file_id,
                   const std::string& path,
                   const pbrpc::openResponse& new_open_response) override;
  void ClearSpecialCapabilities(int64_t file_id) override;
  pbrpc::openResponse CreateOrOpen(
      const pbrpc::UserCredentials& credentials,
      const pbrpc::CreateOrOpenRequest& request) override;

 private:
  struct ConfigurationCall;
  struct RenewalCall;
  struct UrlRenewalCall;
  // An id-map entry: a weak reference, expired while the file closes.
  using FileEntry = std::weak_ptr<FileInfo>;

  void PeriodicUpdateFinished(ConfigurationCall* call);
  // The registration's file, found or made under table_mutex_.
  std::shared_ptr<FileInfo> FindOrCreateUnmutexed(
      const std::string& global_file_id, file_id_t id, file_id_t parent_id,
      const std::string* path, const std::string& file_name,
      const FileInfoOptions& options, bool* created) REQUIRES(table_mutex_);
  std::shared_ptr<FileInfo> MakeFileInfoUnmutexed(
      const std::string& global_file_id, file_id_t parent_id,
      const std::string* path, const std::string& file_name,
      const FileInfoOptions& options) REQUIRES(table_mutex_);
  void Stage(const std::shared_ptr<FileInfo>& file, bool staged, bool created)
      EXCLUDES(staged_files_mutex_);
  // The live files of open_files_, expired entries dropped.
  std::vector<std::shared_ptr<FileInfo>> LiveOpenFiles()
      EXCLUDES(open_files_mutex_);
  void SendCredentialsRenewal(
      std::unique_ptr<pbrpc::RenewMultipleCredentialsRequest> request,
      std::shared_ptr<FileInfo> triggered_file);
  void CredentialsRenewalFinished(RenewalCall* call);
  void SendExternalUrlRenewal(
      std::unique_ptr<pbrpc::RenewMultipleExternalUrlsRequest> request);
  void ExternalUrlsRenewalFinished(UrlRenewalCall* call);
  void HandlePermanentRenewalError(pbrpc::RenewedCredentialsError error,
                                   const std::shared_ptr<FileInfo>& file,
                                   bool triggered);
  void CancelTimers();
  // No file, no other holder of the inode operations, no RPC in flight.
  bool IsUnusedUnmutexed() REQUIRES(open_files_mutex_);

  std::shared_ptr<RegisteredTimer> renew_timer_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount configuration_updates_in_flight_;
  // Reopens after an invalid signature, run on the default pool.
  ReferenceCount reopens_in_flight_;
  ClientImplementation* const client_;
  RpcChannelFactory* const rpc_channel_factory_;
  const std::string client_uuid_;
  const std::string volume_uuid_;
  const std::string tenant_domain_;
  Options* const options_;
  std::unique_ptr<pbrpc::MRCService> mrc_service_;
  std::unique_ptr<pbrpc::PosixFileService> posix_file_service_;
  std::unique_ptr<mrc::MrcManagement> mrc_management_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::unique_ptr<OsdClientFactory> osd_client_factory_;
  std::shared_ptr<InodeOperations> inode_operations_;
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRpcRetryModeUndefined};
  std::atomic<int64_t> last_used_ms_{0};
  std::atomic<int64_t> last_configuration_update_s_{0};
  std::shared_ptr<RegisteredTimer> lazy_close_timer_;
  const PrefetchApplicationFilter* const application_filter_;
  std::atomic<bool> volume_deleted_{false};

  // Guards both maps. Lock order: table_mutex_, then staged_files_mutex_
  // or open_files_mutex_; no FileInfo reference is dropped under it.
  Mutex table_mutex_;
  // Notified when an id entry of a closing file has gone.
  ConditionVariable file_closed_;
  std::unordered_map<uint64_t, FileEntry> file_infos_ GUARDED_BY(table_mutex_);
  std::unordered_map<std::string, uint64_t> file_ids_by_path_
      GUARDED_BY(table_mutex_);
  Mutex staged_files_mutex_;
  std::unordered_set<std::shared_ptr<FileInfo>> staged_files_
      GUARDED_BY(staged_files_mutex_);
  Mutex open_files_mutex_;
  std::list<std::weak_ptr<FileInfo>> open_files_ GUARDED_BY(open_files_mutex_);
  DeleteFileLimiter delete_file_limiter_;
  // Deferred write-backs admitted and not finished, with their byte
  // estimates and start times (monotonic ms; one entry per write-back).
  Mutex async_flush_mutex_;
  std::multiset<int64_t> async_flush_start_times_
      GUARDED_BY(async_flush_mutex_);
  int64_t async_flush_files_in_flight_ GUARDED_BY(async_flush_mutex_) = 0;
  int64_t async_flush_bytes_in_flight_ GUARDED_BY(async_flush_mutex_) = 0;
  ConditionVariable async_flush_finished_;
  // Replaced by configuration answers while opens use it: every use works
  // on a copy taken under the mutex, so an engine goes only when the last
  // call on it has returned.
  Mutex prefetch_engine_mutex_;
  std::shared_ptr<FilenamePrefetchEngine> filename_prefetch_engine_
      GUARDED_BY(prefetch_engine_mutex_);
  // Set by Stop and TryCloseIfUnused before the timers are cancelled: a
  // running callback does not arm its timer again.
  std::atomic<bool> stopped_{false};
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_VOLUME_HANDLE_H_
