// Copyright the libvarnelo authors.
//
// PlainFile: the FileIO of a file whose data lies at the data services, as
// a list of segments (FileSegment), each a byte range of the file laid out
// over stripes, replicated (StripedSegment) or erasure-coded
// (CodedSegment), held in its FileSegmentList. It builds each segment of
// the metadata service's layout for the list, splits reads and writes at
// segment borders, zero-fills holes, records every access in its
// FileAccessPatterns and runs the prefetches they decide, folds the
// segments' size reports into its FileSizeState for the FileSizeUpdater,
// and fans the file-wide steps (sync, flush, truncate, size
// initialisation) out over the pool "segments".
//
//   std::unique_ptr<FileIO> file = CreatePlainFile(context, open_response,
//       /*direct=*/false, FileSizeValidationMode::kValidate, {});
//   file->Open(flags, open_response, false, open_file_info, false, {});
//   file->Write(data, Range(0, 4096), WriteOptions{.writer_key = 1}, {});
//   file->Sync(false);
//   file->Shutdown();
//
// Everything a service answers is checked before it sizes anything:
// layouts (ValidateSegmentGeometry), segment answers and stats; a broken
// answer is a VarneloException of the operation, never the end of the
// process. Application input (a negative offset or size) is
// PosixErrorException EINVAL.
//
// Thread-safety: every operation may be called from any thread.
// - io_lock_: reads, writes and prefetch drivers hold it shared; truncate,
//   a dirty flush, ValidateFileSize, ReadDirtyAndDiscard and HandleLostLock
//   hold it exclusively. The classic detector's prefetch proposals
//   (StartPrefetchObject through patterns_) come only where the calling
//   thread holds it shared already.
// - The segment list's lock (segments_.mutex()) guards the segments
//   (changed only exclusively: open, reconfiguration, segment fetch).
//   Order: io_lock_, then the segment list's lock, then task_mutex_ and
//   the size state's mutexes (leaves).
// - file_mutex_ serialises Sync, UpdateEcState and the freeze of
//   HandleLostLock; taken before the segment list's lock.
// - The classic detector's mutex is taken before the segment list's lock
//   (its prefetch callback fetches segments), never while holding it.
// - Layout changes from the credentials holder only try the segment
//   list's lock and give up rather than wait.
// - The flags and stamps read on every I/O are atomics.
// Shutdown must run before destruction; it joins the background tasks. A
// second Shutdown without an Open between does nothing.

#ifndef VARNELO_FILE_PLAIN_FILE_H_
#define VARNELO_FILE_PLAIN_FILE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/common/prefetch_operation.h"
#include "file/file_access_patterns.h"
#include "file/file_io.h"
#include "file/file_segment_list.h"
#include "file/file_size_state.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "threads/mutex.h"
#include "threads/read_mostly_mutex.h"

namespace varnelo {

class CacheConfiguration;
class FileKeyManager;
class FileSegment;
class TaskGroupWithException;

class PlainFile : public FileIO, public FileSizeSinkWithSource {
 public:
  using FileSizeRecord = pbrpc::UpdateFileSizeRequest_FileSizeRecord;

  // None of the pointers is owned; all outlive the file. `mrc_service`,
  // `file_size_updater` and `lock_manager` may be null (a file handled
  // without being opened).
  PlainFile(pbrpc::MRCService* mrc_service,
            OsdClientFactory* osd_client_factory,
            CredentialsHolder* credentials_holder,
            FileSizeUpdater* file_size_updater,
            AdvisoryLockManager* lock_manager,
            DeleteFileLimiter* delete_file_limiter, bool direct_io,
            FileSizeValidationMode file_size_validation_mode,
            bool no_data_access, PageCacheStoreCallback pagecache_store_cb);
  ~PlainFile() override;

  PlainFile(const PlainFile&) = delete;
  PlainFile& operator=(const PlainFile&) = delete;

  // ===== FileIO, in its order ================================================
  void Open(pbrpc::SYSTEM_V_FCNTL flags,
            const pbrpc::openResponse& open_response, bool may_retry_open,
            const std::shared_ptr<OpenFileInfo>& open_file_info, bool preopen,
            const std::function<void()>& on_open_callback) override
      EXCLUDES(segments_.mutex());
  void OpenFromOpenState(
      pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
      const FileSizeRecord& file_size_record,
      const std::shared_ptr<OpenFileInfo>& open_file_info) override
      EXCLUDES(segments_.mutex());
  int Read(ReadResultView* view, const Range& range, const ReadOptions& options,
           const IoCallback& callback) override;
  int64_t Write(const char* buf, const Range& range,
                const WriteOptions& options,
                const IoCallback& callback) override;
  // Every file is wrapped in a SnapshottedFile, which merges itself:
  // VarneloException.
  void Merge(const Range& range, int64_t expected_truncate_epoch) override;
  // Likewise the SnapshottedFile's: VarneloException "Not implemented".
  void Truncate(int64_t new_size, bool clear_special_capabilities) override;
  // EINVAL for a negative size.
  void Truncate(int64_t new_file_size, int64_t truncate_epoch) override;
  void Sync(bool data_only) override EXCLUDES(file_mutex_);
  void Flush(bool force_size_update) override;
  void DeleteFileData() override;
  osd::StorageService* GetLockingOsdClient() override;
  FileSizeRecord GetFileSizeRecord() override { return sizes_.GetRecord(); }
  void UpdateFileSizeFromStorage() override;
  void Reconfigure(const pbrpc::openResponse& open_response) override
      EXCLUDES(segments_.mutex());
  void MaybeReconfigure(const pbrpc::FileLayout& layout) override
      EXCLUDES(segments_.mutex());
  void ScheduleReconfigure(const pbrpc::FileLayout& layout) override
      EXCLUDES(task_mutex_);
  void CatchUpIfNeeded() override;
  void CatchUp(int64_t segment_start_offset,
               const std::vector<int>& stripes) override;
  void GetRebuildState(int64_t segment_start_offset,
                       jni::EcRebuildState* state) override;
  void RebuildObject(int64_t segment_start_offset, int64_t row,
                     const std::vector<int>& stripes) override;
  void RebuildStripes(int64_t segment_start_offset,
                      const std::vector<int>& stripes) override;
  bool ConvertEcEncryption(int64_t segment_start_offset) override;
  void CheckConsistencyAndRepair(int64_t segment_start_offset) override;
  void UpdateEcState() override EXCLUDES(file_mutex_, segments_.mutex());
  void Shutdown() override EXCLUDES(task_mutex_, segments_.mutex());
  void OnLockAcquired() override;
  void SetModificationTime(int64_t mtime_ns) override;
  bool GetClientXattr(const std::string& name, std::string* value) override;
  int32_t GetChangedObjects(int64_t* file_versions, int64_t* base_versions,
                            int32_t entry_count, uint8_t* bitmap,
                            int64_t bitmap_length) override;
  int64_t GetObjectSize() override;
  // The larger of the last segment's end and the end of the last whole
  // object (row, for erasure coding) of the descriptor's format below
  // INT64_MAX: the segments the service adds take that format.
  int64_t LargestFileSize() override EXCLUDES(segments_.mutex());
  int GetObjectCount() override;
  bool IsErasureCoded() override { return has_ec_segments_.load(); }
  void ClearCacheConfigurationFlag() override;
  const std::string& GetGlobalFileId() override { return global_file_id_; }
  bool WasFileSizeRepaired() override { return sizes_.WasRepaired(); }
  int64_t ValidateFileSize() override;
  void OnHandleClosed(uint64_t reader_key) override;
  void HandleLostLock() override;
  int64_t ReadDirtyAndDiscard(const Range& range, ReadResultView* view,
                              BlockMarker* marker) override;
  bool IsExternalFile() override { return false; }
  std::string GetExternalUrl() override;
  void SetExternalLocationDetails(const std::string& url,
                                  int64_t expiration_timestamp_ms) override;

  // ===== FileSizeSinkWithSource ==============================================
  bool MarkDirty() override;
  // A segment's record in file terms, keyed by its start offset.
  void HandleNewFileSizeRecord(int64_t segment_start_offset,
                               const FileSizeRecord& record) override;
  // Coding stripes carry no logical size: ignored.
  void HandleNewCodingStripeFileSizeRecord(int64_t,
                                           const FileSizeRecord&) override {}

  // Keeps `record` when it orders above the file's record (the order of
  // CompareFileSizeRecords) and tells the detector the new size.
  virtual void UpdateFileSizeRecord(const FileSizeRecord& record) {
    sizes_.Update(record);
  }

  // ===== Further operations ==================================================
  // The prefetch drivers: of the classic detector (the caller holds
  // io_lock_ shared; returns the bytes for which prefetches started, 0
  // after a failure) and of the stream detector (throws nothing). Their
  // completions touch the detector only, never the file: they may come
  // after Shutdown and after the file is destroyed.
  int64_t StartPrefetchObject(const Range& range);
  void PrefetchRange(PrefetchOperation::Range& handle) noexcept;
  // The metadata service's size and truncate epoch into `file_size`; the
  // file-size retriever of the coded segments.
  void GetFileSizeAndTruncateEpoch(pbrpc::OSDWriteResponse* file_size);
  // After a create: every stripe of the single segment is new and empty.
  // VarneloException unless the file has exactly one segment.
  void SetFileHasJustBeenCreated() EXCLUDES(segments_.mutex());
  bool IsOpenedForWrite() { return sizes_.IsOpenedForWrite(); }
  // The number of segments and whether the layout mixes distributions.
  size_t GetNumberOfSegments() EXCLUDES(segments_.mutex());
  bool IsMixedLayout() const { return segments_.IsMixedLayout(); }
  bool IsEncrypted() const { return file_key_manager_ != nullptr; }

 private:
  // --- Open and sizes (plain_file.cc) ---
  FileAccessPatterns::OpenSteps OpenUnmutexed(
      pbrpc::SYSTEM_V_FCNTL flags, const pbrpc::openResponse& open_response,
      bool may_retry_open, bool skip_size_initialization,
      const std::shared_ptr<OpenFileInfo>& open_file_info)
      REQUIRES(segments_.mutex());
  void ExchangeSizesAtOpenUnmutexed(const pbrpc::openResponse& open_response)
      REQUIRES(segments_.mutex());
  void UpdateWritePattern();
  int64_t FileSize() { return GetFileSizeRecord().logical_size_in_bytes(); }
  void AddBackgroundTask(const char* name, std::function<void()> task)
      REQUIRES(task_mutex_);

  // --- Layout (plain_file_layout_build.cc) ---
  // Object size and alignment of the first configuration; called without
  // the segment list's lock (the detector's prefetch callback takes it).
  void ConfigureDetector(const pbrpc::FileStorageDescriptor& descriptor)
      EXCLUDES(segments_.mutex());
  // The segment list's builder (its lock is held exclusively): the
  // segment's key and first format, the segment, its size bookkeeping.
  std::unique_ptr<FileSegment> BuildSegment(
      const pbrpc::FileLayout& layout, int index,
      const pbrpc::OnDiskFormat& format,
      const pbrpc::DistributionSchema& distribution, bool joins_open_file);

  // --- Implicit locks (plain_file_segments.cc) ---
  Range GetBlockAlignedRange(int64_t begin, int64_t size);
  bool CheckIfFirstOrLastSegmentBlockPartiallyLocked(const Range& range);

  // --- I/O (plain_file_io.cc) ---
  // The lost-lock policy, while the lock manager reports a lost lock.
  void CheckLostLocks();
  // An implicit lock of `range`; the returned holder releases it.
  std::shared_ptr<void> TakeImplicitLock(const Range& range, bool exclusive,
                                         bool wait);
  void DiscardUnwrittenDataOfSegments() EXCLUDES(segments_.mutex());
  void PushFileSize(bool wait_for_in_flight);
  std::string BuildConsistencyCheckReport();

  pbrpc::MRCService* const mrc_service_client_;
  OsdClientFactory* const osd_client_factory_;
  CredentialsHolder* const credentials_holder_;
  FileSizeUpdater* const file_size_updater_;
  AdvisoryLockManager* const lock_manager_;
  DeleteFileLimiter* const delete_file_limiter_;

  // Set by Reconfigure from an open response, before the file is shared.
  std::string global_file_id_;
  pbrpc::FileStorageDescriptor file_storage_descriptor_;
  int32_t lost_lock_behavior_ = 2;  // LOST_LOCK_BLOCK_IO
  const FileSizeValidationMode file_size_validation_mode_;
  std::unique_ptr<CacheConfiguration> cache_configuration_;
  std::unique_ptr<FileKeyManager> file_key_manager_;

  // Taken shared by every read and write: a ReadMostlyMutex, so that
  // readers of one file on different cores do not share its cache line.
  ReadMostlyMutex io_lock_;
  // Both before the segments, which report evictions and sizes to them
  // until they are gone.
  FileAccessPatterns patterns_;
  FileSizeState sizes_;

  // The size refresh that stat calls of an open file may trigger.
  std::atomic<int64_t> opened_at_ms_{0};
  std::atomic<int64_t> stat_count_{0};
  std::atomic<int64_t> last_poll_ms_{0};

  Mutex task_mutex_;
  std::unique_ptr<TaskGroupWithException> tasks_ GUARDED_BY(task_mutex_);
  bool stopped_ GUARDED_BY(task_mutex_) = false;

  std::atomic<bool> needs_flush_{false};
  std::atomic<bool> all_writes_sync_{true};
  // Set by every write, cleared by a Sync before it syncs the segments.
  // Set at first: an earlier open of the file may have left writes at the
  // data services that no sync covered, and this open's first sync must
  // cover them too.
  std::atomic<bool> has_unsynced_writes_{true};
  std::atomic<int32_t> implicit_locking_mode_{0};
  std::atomic<int32_t> fsync_behavior_{2};  // AS_REQUESTED

  Mutex file_mutex_;
  FileSegmentList segments_;
  std::atomic<int64_t> modification_time_ns_{0};

  std::atomic<bool> has_ec_segments_{false};
  std::atomic<int32_t> ec_version_{0};

  const bool direct_io_;
  const bool no_data_access_;
  const PageCacheStoreCallback pagecache_store_cb_;
  std::atomic<int64_t> ctime_at_open_{0};
};

}  // namespace varnelo

#endif  // VARNELO_FILE_PLAIN_FILE_H_
