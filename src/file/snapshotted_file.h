// Copyright the libvarnelo authors.
//
// SnapshottedFile: the FileIO every open file gets. It wraps the file's
// inner FileIO (a PlainFile, or a CloudFile for a file at an external
// location) and adds what snapshots need. A file may have underlays:
// older, frozen versions of the same file that hold the data which the
// current version (the overlay) has not written itself.
// - Reads ask the overlay first and fill the blocks it did not supply
//   from the first underlay (a read-only handle on the frozen version,
//   itself a SnapshottedFile over the next one), below the read-through
//   limit only.
// - A write of part of a block below the limit first reads the whole
//   block through all versions and writes it whole (copy-up), so that a
//   block the overlay holds is always complete.
// - Truncation keeps the block of the new last byte in the overlay and
//   takes the metadata service's new limit.
// - An operation that fails because the version was frozen
//   (FILE_IS_FROZEN, FILE_IS_NOT_FROZEN) confirms the freeze, switches to
//   the new overlay the metadata service answers with, moves the old
//   version's unwritten data into it and runs again.
// Every other operation passes to the inner file under a shared lock.
//
//   std::unique_ptr<FileIO> file = CreateSnapshottedFile(context, response,
//       direct, FileSizeValidationMode::kValidate, pagecache_store_cb);
//   file->Open(flags, response, false, open_file_info, false, {});
//
// What the metadata service answers is checked before it is used: an
// inconsistent underlay list, a missing read-through limit, a block size
// of 0 or differing block sizes of an overlay's segments make the open
// fail with VarneloException; application input that cannot be served (a
// misaligned merge, an asynchronous read through an underlay) is refused
// with an exception, never the end of the process.
//
// Thread-safety:
// - mutex_ (the file lock) guards file_io_, the underlay handle, the
//   block size, the read-through limit and generation_. Reads, writes,
//   merges, syncs, flushes and every forwarded operation hold it shared;
//   Open, both truncations and the switch to a new version hold it
//   exclusively. A switch registers the new version with the volume and
//   the open-file state without it (they call into this file under their
//   own locks), serialised by switch_mutex_, which is taken first.
//   MaybeReconfigure and ScheduleReconfigure only try it and do nothing when it
//   is busy, so that a layout update never waits behind a switch that waits for
//   it.
// - write_mutex_ is taken inside mutex_ by writes only: shared by plain
//   writes, exclusively by a copy-up, so that a copy-up's read-modify-
//   write of whole blocks never interleaves with another write.
// - has_ec_segments_, is_external_file_ and has_special_capabilities_
//   are atomics read without a lock.
// - Lock order: this file's mutex_, then write_mutex_, then the inner
//   file's locks; an underlay's locks after all of this file's.

#ifndef VARNELO_FILE_SNAPSHOTTED_FILE_H_
#define VARNELO_FILE_SNAPSHOTTED_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "file/file_io.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"
#include "threads/read_mostly_mutex.h"
#include "threads/reader_writer_mutex.h"

namespace varnelo {

class FileHandle;

// The block size by which reads fall through and writes copy up: 8 MiB
// for a file at an external location, else the block size of the layout's
// first segment (its own on-disk format when the segment carries format
// and distribution, else the descriptor's). With underlays every segment
// must have the same block size. VarneloException for a layout without a
// segment, with a block size that is not positive, or with differing
// block sizes over underlays.
int32_t GetEffectiveBlockSize(const pbrpc::openResponse& open_response);

// The open response of a file's first underlay: its storage descriptor,
// stat and (for an encrypted file) encryption context, followed by the
// lists of the underlays below it.
pbrpc::openResponse MakeUnderlayOpenResponse(
    const pbrpc::openResponse& open_response);

class SnapshottedFile : public FileIO {
 public:
  static constexpr int64_t kExternalBlockSize = 8 * 1024 * 1024;
  // The dirty data of a frozen version moves over in pieces of this size.
  static constexpr int64_t kTransferChunkSize = 8 * 1024 * 1024;

  // `inner` may be null (then every forwarded operation is an internal
  // error). `context` is the FileInfo's construction context, kept by
  // address: it outlives this file.
  SnapshottedFile(std::unique_ptr<FileIO> inner, const FileIOContext* context,
                  bool direct_io,
                  FileSizeValidationMode file_size_validation_mode,
                  PageCacheStoreCallback pagecache_store_cb);
  ~SnapshottedFile() override;

  SnapshottedFile(const SnapshottedFile&) = delete;
  SnapshottedFile& operator=(const SnapshottedFile&) = delete;

  // ===== FileIO, in its order ================================================
  void Open(pbrpc::SYSTEM_V_FCNTL flags,
            const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool preopen,
            const std::function<void()>& on_open_callback) override
      EXCLUDES(mutex_);
  // Sets up no underlay.
  void OpenFromOpenState(
      pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& file_size_record,
      const std::shared_ptr<OpenFileInfo>& open_file_info) override
      EXCLUDES(mutex_);
  // An asynchronous read of a file with an underlay is refused
  // (VarneloException).
  int Read(ReadResultView* view, const Range& range, const ReadOptions& options,
           const IoCallback& callback) override EXCLUDES(mutex_);
  int64_t Write(const char* buf, const Range& range,
                const WriteOptions& options,
                const IoCallback& callback) override EXCLUDES(mutex_);
  // Copies the underlay's blocks of `range` that the overlay lacks into
  // the overlay. ESTALE without an underlay or for a stale epoch; EINVAL
  // for a range that does not start at a block.
  void Merge(const Range& range, int64_t expected_truncate_epoch) override
      EXCLUDES(mutex_);
  void Truncate(int64_t new_size, bool clear_special_capabilities) override
      EXCLUDES(switch_mutex_, mutex_);
  void Truncate(int64_t new_file_size, int64_t truncate_epoch) override
      EXCLUDES(switch_mutex_, mutex_);
  void Sync(bool data_only) override EXCLUDES(mutex_);
  void Flush(bool force_size_update) override EXCLUDES(mutex_);
  void DeleteFileData() override EXCLUDES(mutex_);
  osd::StorageService* GetLockingOsdClient() override EXCLUDES(mutex_);
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord() override
      EXCLUDES(mutex_);
  void UpdateFileSizeFromStorage() override EXCLUDES(mutex_);
  // The switch to the new file version the response describes, without
  // moving dirty data (the old version is flushed first).
  void Reconfigure(const pbrpc::openResponse& open_response) override
      EXCLUDES(switch_mutex_, mutex_);
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override
      EXCLUDES(mutex_);
  void ScheduleReconfigure(const pbrpc::FileLayout& layout) override
      EXCLUDES(mutex_);
  void CatchUpIfNeeded() override EXCLUDES(mutex_);
  void CatchUp(int64_t segment_start_offset,
               const std::vector<int>& stripes) override EXCLUDES(mutex_);
  void GetRebuildState(int64_t segment_start_offset,
                       jni::EcRebuildState* state) override EXCLUDES(mutex_);
  void RebuildObject(int64_t segment_start_offset, int64_t row,
                     const std::vector<int>& stripes) override EXCLUDES(mutex_);
  void RebuildStripes(int64_t segment_start_offset,
                      const std::vector<int>& stripes) override
      EXCLUDES(mutex_);
  bool ConvertEcEncryption(int64_t segment_start_offset) override
      EXCLUDES(mutex_);
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override
      EXCLUDES(mutex_);
  void UpdateEcState() override EXCLUDES(mutex_);
  // Drops the underlay handle, then shuts the inner file down; takes
  // mutex_ exclusively.
  void Shutdown() override EXCLUDES(mutex_);
  void OnLockAcquired() override EXCLUDES(mutex_);
  void SetModificationTime(int64_t mtime_ns) override EXCLUDES(mutex_);
  bool GetClientXattr(const std::string& name, std::string* value) override
      EXCLUDES(mutex_);
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t entry_count, uint8_t* bitmap,
                            int64_t bitmap_length) override EXCLUDES(mutex_);
  int64_t GetObjectSize() override EXCLUDES(mutex_);
  int64_t LargestFileSize() override EXCLUDES(mutex_);
  int GetObjectCount() override EXCLUDES(mutex_);
  bool IsErasureCoded() override { return has_ec_segments_.load(); }
  void ClearCacheConfigurationFlag() override EXCLUDES(mutex_);
  const std::string& GetGlobalFileId() override EXCLUDES(mutex_);
  bool WasFileSizeRepaired() override EXCLUDES(mutex_);
  int64_t ValidateFileSize() override EXCLUDES(mutex_);
  void OnHandleClosed(uint64_t reader_key) override EXCLUDES(mutex_);
  // The inner file's lost-lock handling (it freezes its caches), then the
  // file size is pushed and waited for. Takes no lock of this file: the
  // switch to a new version calls it with mutex_ held.
  void HandleLostLock() override;
  // EIO "Operation is not implemented".
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* marker) override;
  bool IsExternalFile() override { return is_external_file_.load(); }
  std::string GetExternalUrl() override EXCLUDES(mutex_);
  void SetExternalLocationDetails(const std::string& url,
                                  int64_t expiration_timestamp_ms) override
      EXCLUDES(mutex_);

  // ===== Own operations ======================================================
  // The overlay's read, then the underlay's for the blocks
  // `options.markers` (required) does not mark yet, below the read-through
  // limit.
  virtual int ReadWithUnderlay(ReadResultView* view, const Range& range,
                               const ReadOptions& options,
                               const IoCallback& callback)
      REQUIRES_SHARED(mutex_);

  // Test and status queries.
  int32_t generation() EXCLUDES(mutex_);
  int64_t read_through_limit() EXCLUDES(mutex_);
  int32_t block_size() EXCLUDES(mutex_);
  bool has_underlay() EXCLUDES(mutex_);

 private:
  // --- Open (snapshotted_file.cc) ---
  void OpenUnmutexed(pbrpc::SYSTEM_V_FCNTL flags,
                     const pbrpc::openResponse& open_response,
                     bool may_retry_open,
                     const std::shared_ptr<OpenFileInfo>& open_file_info,
                     bool preopen,
                     const std::function<void()>& on_open_callback)
      REQUIRES(mutex_);
  // The inner file; an internal check that there is one.
  FileIO* Inner() REQUIRES_SHARED(mutex_);

  // --- Reads and writes (snapshotted_file_io.cc) ---
  int ReadUnmutexed(ReadResultView* view, const Range& range,
                    const ReadOptions& options, const IoCallback& callback)
      REQUIRES_SHARED(mutex_);
  int64_t WriteUnmutexed(const char* buf, const Range& range,
                         const WriteOptions& options,
                         const IoCallback& callback) REQUIRES_SHARED(mutex_);
  // `options.deallocate` is false.
  int64_t CopyUpUnmutexed(const char* buf, const Range& range,
                          const WriteOptions& options) REQUIRES_SHARED(mutex_);
  void MergeUnmutexed(const Range& range, int64_t expected_truncate_epoch)
      REQUIRES_SHARED(mutex_);
  void MaybeClearSpecialCapabilities() REQUIRES_SHARED(mutex_);
  // Moves the unwritten data of `previous` into the current inner file,
  // cut at `truncate_size` when that is not negative.
  void TransferDirtyData(FileIO* previous, int64_t truncate_size)
      REQUIRES(mutex_);

  // --- Truncate and versions (snapshotted_file_versions.cc) ---
  // Runs `operation` under mutex_ shared; after a frozen-file error it
  // switches to the new version and runs it again.
  void RetryOnFreezeChange(const std::function<void()>& operation)
      EXCLUDES(mutex_);
  void ReopenOnFreezeChange(int32_t generation) EXCLUDES(switch_mutex_, mutex_);
  // The volume and the open-file state learn of the new version.
  void RegisterNewVersion(const pbrpc::openResponse& open_response)
      REQUIRES(switch_mutex_) EXCLUDES(mutex_);
  // Installs the new version (registered already); the old one's dirty
  // data moves over with `transfer_dirty_data`, cut at `truncate_size`.
  void ReopenUnmutexed(const pbrpc::openResponse& open_response,
                       int64_t truncate_size, bool transfer_dirty_data)
      REQUIRES(switch_mutex_, mutex_);
  void TruncateWithSwitch(int64_t new_size, bool clear_special_capabilities)
      REQUIRES(switch_mutex_) EXCLUDES(mutex_);
  pbrpc::FTruncateResponse TruncateAtMetadataService(
      int64_t new_size, bool confirm_freeze, bool clear_special_capabilities);
  void RewriteEofBlockForTruncate(int64_t new_size) REQUIRES(mutex_);
  // After a cut to `new_size`: the read-through limit that the metadata
  // service answered the cut's size report with.
  void AdoptReadThroughLimitUnmutexed(int64_t new_size) REQUIRES(mutex_);

  FileVolumeServices* const volume_;
  FileInfo* const file_info_;
  pbrpc::MRCService* const mrc_service_;
  const FileIOContext* const construction_context_;
  AdvisoryLockManager* const lock_manager_;
  FileSizeUpdater* const file_size_updater_;
  const bool direct_io_;
  const FileSizeValidationMode file_size_validation_mode_;
  const PageCacheStoreCallback pagecache_store_cb_;
  const HardLinkCallback hard_link_callback_;
  std::atomic<bool> has_ec_segments_{false};
  std::atomic<bool> is_external_file_{false};
  std::atomic<bool> has_special_capabilities_{false};

  // Serialises the switches to a new version (and truncations, which may
  // switch); taken before mutex_. Whoever holds it is the only one to
  // replace file_io_.
  Mutex switch_mutex_ ACQUIRED_BEFORE(mutex_);
  // Every read and write of the file holds it shared, from as many threads
  // as use the file: a shared hold writes only the thread's own slot.
  ReadMostlyMutex mutex_;
  CredentialsHolder* const credentials_;
  std::unique_ptr<FileIO> file_io_ GUARDED_BY(mutex_);
  // The global file ids of every version this file has had, the current
  // one last; never shortened, so that GetGlobalFileId's answer stays
  // valid for the file's life.
  std::vector<std::unique_ptr<std::string>> global_file_ids_ GUARDED_BY(mutex_);
  int32_t block_size_ GUARDED_BY(mutex_) = 0;
  int64_t read_through_limit_ GUARDED_BY(mutex_) = -1;
  int32_t generation_ GUARDED_BY(mutex_) = 0;
  ReaderWriterMutex write_mutex_ ACQUIRED_AFTER(mutex_);
  std::unique_ptr<FileHandle> underlay_file_handle_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_SNAPSHOTTED_FILE_H_
