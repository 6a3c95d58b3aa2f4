// Copyright the libvarnelo authors.
//
// BaseSegment: one segment of a file, laid out over stripes. It holds the
// segment's geometry, owns one FileStripe per stripe (data stripes first,
// then coding stripes), maps a byte range of one of its objects onto a
// stripe and a range inside that stripe's object
// (CalculateOperationParameters, the chunk rule of segment_striping.h),
// keeps the segment's file-size record, and defines the operations that
// the file's FileSegment drives. StripedSegment is the replicated kind; the
// erasure-coded kind derives from this class too and reuses the operations
// marked "shared" below.
//
// Coordinates: offsets and sizes are relative to the segment start. A
// segment's object k lies in stripe object k / N of its N stripes; a
// stripe's object v of stripe s is reported upwards as segment object
// v * N + s. The storage file of stripe s is "<file id>#<segment start>,<s>".
//
// Sizes travel upwards: a stripe's cache reports records of its storage
// file to the stripe's record callback (HandleNewStripeFileSizeRecord) and
// to the FileStripe as its FileSizeSink, which turns them into segment
// terms (HandleNewFileSizeRecord / HandleNewCodingStripeFileSizeRecord);
// the segment keeps the largest record and passes records on to its
// FileSegment (file_size_sink) and to the record callback of the file.
//
// Thread-safety: file_size_mutex_ guards the file-size record, the
// per-stripe allocations and the record callback. The record callback runs
// with the mutex held, so it must not call the record operations of the
// same segment; the FileSegment sink is called after the mutex is
// released. stripes_ never changes after construction and is read without
// a lock. writeable_ is atomic. file_size_sink_ is set once, right after
// construction, before the segment serves I/O. Data operations run on the
// caller's thread; fan-outs use the process pool "stripes"; scheduled
// prefetches run on the pool "prefetch" and are joined by Close.

#ifndef VARNELO_IO_BASE_SEGMENT_H_
#define VARNELO_IO_BASE_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/base_file.h"
#include "cache/common/io_options.h"
#include "cache/common/prefetch_operation.h"
#include "cache/file_size_sink_with_source.h"
#include "io/layout_cursor.h"
#include "metadata/FILEDATAMODEL.pb.h"
#include "metadata/MRCHIGHLEVEL.pb.h"
#include "tasks/task_group.h"
#include "threads/mutex.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

namespace jni {
class EcRebuildState;
}  // namespace jni

class BlockMarkerView;
class DeleteFileLimiter;
class FileSizeSink;
class FileStripe;
class ObjectCacheIO;
class OsdClientFactory;
class ReadResultView;
class ThreadPoolExecutor;

// Object-level I/O of a segment; the operations are BaseSegment's.
class ObjectIO {
 public:
  virtual ~ObjectIO() = default;
};

class BaseSegment : public ObjectIO, public FileSizeSinkWithSource {
 public:
  // Completion of an asynchronous piece: bytes, or a negative errno.
  using IoCallback = std::function<void(int64_t)>;
  // (stripe number, a stripe's object number): told by a stripe's cache
  // when it evicted that object.
  using StripeValueCallback = std::function<void(int stripe_no, int64_t value)>;
  // (stripe object number, stripe number, data, range in the object).
  using PagecacheStoreCallback = std::function<void(
      int64_t object_no, int stripe_no, const char* data, Range range)>;
  using FileSizeRecordCallback =
      std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)>;

  // Builds one storage file (through `base_file_factory`) and one
  // FileStripe per stripe of `schema`, data stripes first. The factory is
  // used only during construction. A geometry no segment can have (a
  // replication factor below 1, sizes not positive, a block size that
  // does not divide the object size, no data stripe) comes from the
  // metadata service and throws VarneloException; so do failures to build
  // a stripe's storage file or cache (the stripes built so far are
  // released).
  BaseSegment(const BaseFileFactory& base_file_factory,
              const std::string& file_id, int64_t segment_start_offset,
              int64_t segment_length, int64_t object_size, int32_t block_size,
              int32_t replication_factor,
              const pbrpc::DistributionSchema& schema, bool writeable,
              StripeValueCallback stripe_value_cb,
              PagecacheStoreCallback pagecache_store_cb,
              StorageRequestHook request_hook);
  // Requires that no scheduled prefetch is running (Close joins them).
  ~BaseSegment() override;

  BaseSegment(const BaseSegment&) = delete;
  BaseSegment& operator=(const BaseSegment&) = delete;

  // --- The operations the file segment drives, in their fixed order ---

  // Open-time size of the segment from its stripes' data services:
  // folds every stripe's size into the segment record, then checks each
  // stripe's truncate epoch against the record; a stripe that disagrees
  // is logged, repaired when `force_fix` (or a newer `truncate_epoch` for
  // a matching size) and the segment is writeable, and reported through
  // `*stripes_wrong`. `*second_flag` is always false. Shared.
  virtual void InitializeFileSize(int64_t segment_size, int64_t truncate_epoch,
                                  bool force_fix, bool* stripes_wrong,
                                  bool* second_flag);
  // Every stripe's cache takes the stripe size of `segment_size` with
  // `truncate_epoch` as its local size. Shared.
  virtual void SetStripeFileSizes(int64_t segment_size, int64_t truncate_epoch);
  // Every stripe's local size counts as known and empty.
  virtual void InitializeNewSegment();
  virtual void UpdateCurrentFileSizeFromStorage() = 0;
  // Every stripe's storage file is marked just created and its local size
  // counts as known and empty.
  virtual void SetFileHasJustBeenCreated();
  // Every stripe's just-created mark goes: another client may have written
  // the file since this one created it (it took the file's lock after
  // another writer), so what the stripes hold is asked of the data services
  // from now on instead of taken for empty. Shared.
  void ForgetJustCreated();
  // A copy of the segment's record. Shared.
  virtual pbrpc::UpdateFileSizeRequest_FileSizeRecord GetFileSizeRecord()
      EXCLUDES(file_size_mutex_);
  // The smallest truncate epoch of the stripes' local sizes; INT64_MAX
  // without stripes. Shared.
  virtual int64_t GetMinimumStripeTruncateEpoch();
  // Replaces the record (dropping its allocated entries) and tells the
  // record callback. Shared.
  virtual void SetFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record)
      EXCLUDES(file_size_mutex_);
  // Joins the scheduled prefetches, then closes every stripe's cache.
  virtual void Close() = 0;
  // Deletes every stripe's storage file through `limiter`. Shared.
  virtual void DeleteStorageFiles(OsdClientFactory* osd_client_factory,
                                  DeleteFileLimiter* limiter);
  // The data-service client of stripe `index` (advisory locks). Shared.
  virtual osd::StorageService* GetLockingOsdClientForStripe(size_t index);

  // One piece of a file range as the file's layout cursor cut it (its
  // segment object, stripe and range in the stripe's object), read into
  // `result` (may be null). Of `options` the segment reads `direct` (a
  // transfer that bypasses the cache), `pattern` and `markers` (may be
  // null). With `io_callback` the bytes (or a negative errno) also go there
  // once. Returns the bytes the segment delivered (so does the callback):
  // what a short piece counts is the reader's to say (ShortPieceCount).
  virtual int64_t ReadPiece(const LayoutCursor::Piece& piece,
                            ReadResultView* result, const ReadOptions& options,
                            IoCallback io_callback) = 0;
  // Writes the piece's bytes from `data`. Of `options` the segment reads
  // `sync`, `direct`, `deallocate`, `expected_truncate_epoch` and
  // `pattern`. Errors are exceptions; with `io_callback` the byte count (or
  // a negative errno of an asynchronous direct piece) goes there once.
  virtual void WritePiece(const LayoutCursor::Piece& piece, const char* data,
                          const WriteOptions& options,
                          IoCallback io_callback) = 0;
  // Whether the layout cursor cuts this segment's ranges at its chunks and
  // stripes; else at its objects only (the segment places an object's bytes
  // on its stripes itself).
  virtual bool TakesStripePieces() const { return false; }
  // Hands the dirty bytes of the range to `result` and drops them
  // unwritten; both pointers are required.
  virtual int64_t ReadDirtyAndDiscard(int64_t object_no, Range range,
                                      ReadResultView* result,
                                      BlockMarkerView* read_blocks) = 0;
  // Starts loading from segment object `object_no` on; `io_callback`
  // (required) gets the sum of the loads. Returns how many segment objects
  // the call covers, counted from `object_no`.
  virtual int32_t Prefetch(int64_t object_no, IoCallback io_callback) = 0;
  // Hands a planned prefetch range to the stripes' prefetch queues. Never
  // throws: a refusal is recorded in the prefetch operation.
  virtual void Prefetch(PrefetchOperation::Range range) = 0;
  // Write back every dirty block and sync the storage files; the first
  // failure of any stripe is thrown after every stripe was tried.
  virtual void Sync() = 0;
  virtual void Flush() = 0;
  virtual void Freeze() = 0;
  // Truncates the segment to `new_segment_size` at the data services with
  // `truncate_epoch`: the stripe holding the new end first, then the
  // others; failures are thrown.
  virtual void TruncateOnStorage(int64_t new_segment_size,
                                 int64_t truncate_epoch) = 0;
  // Sets the writeable flag; returns its previous value. Shared.
  virtual bool SetWriteable();
  // The erasure-coding operations; a striped segment refuses them with
  // VarneloException "Calling <operation> on a file that does not support
  // it:<file id>".
  virtual void CatchUp(const std::vector<int>& stripes) = 0;
  virtual void GetRebuildState(jni::EcRebuildState* state) = 0;
  virtual void RebuildObject(int64_t row, const std::vector<int>& stripes) = 0;
  virtual void RebuildStripes(const std::vector<int>& stripes) = 0;
  // Whether anything was converted.
  virtual bool ConvertEcEncryption() = 0;
  virtual void CheckConsistencyAndRepair(
      int64_t timestamp_s,
      const std::vector<int64_t>& stripe_replica_set_version) = 0;
  virtual void UpdateEcState() = 0;
  // For a client that took the file's lock after another client may have
  // written it (ForgetJustCreated first): re-reads what UpdateEcState reads
  // and learns the size the other left.
  virtual void UpdateEcStateAfterOtherWriters() = 0;
  virtual void ResetEcStateForReading() = 0;
  // Drops the unwritten data of every stripe.
  virtual void DiscardUnwrittenData() = 0;
  // Drops every clean cached object of every stripe. Shared.
  virtual void DropAllObjects();
  virtual std::string GetEcStateString() = 0;
  virtual nlohmann::json GetRedundancyStatus() = 0;
  // A segment-relative range widened to whole blocks, within the segment.
  virtual Range AlignRangeToBlocks(int64_t offset, int64_t length) = 0;
  // Shared.
  virtual int GetNumStripes() const;
  // For every data stripe i: BaseFile::GetChangedObjects with first bit
  // `first_object` + i, stride data_blocks_, inputs[i] and &results[i],
  // all stripes at once on the pool "stripes". Shared.
  virtual void GetChangedObjects(int64_t first_object, const int64_t* inputs,
                                 int64_t* results, uint8_t* bitmap,
                                 int64_t bitmap_length);
  virtual bool SupportsEcOperations() = 0;
  virtual void ValidateFileSize() = 0;

  // --- FileSizeSinkWithSource ---

  // Forwarded to the FileSegment's MarkDirty (false without a sink).
  bool MarkDirty() override;
  // A data stripe's record, already in segment terms: kept when it orders
  // above the segment's record, passed on to the FileSegment in any case.
  // A size outside the segment is a broken answer of a data service and is
  // dropped (logged). Shared.
  void HandleNewFileSizeRecord(
      int64_t stripe_no,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override
      EXCLUDES(file_size_mutex_);
  // A coding stripe's record: only its allocation counts. Shared.
  void HandleNewCodingStripeFileSizeRecord(
      int64_t stripe_no,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record) override
      EXCLUDES(file_size_mutex_);

  // --- Shared operations ---

  // Sets the FileSegment that receives the segment's size news. Once only
  // (internal check).
  virtual void file_size_sink(FileSizeSink* sink);
  virtual std::string GetFileId() const;
  // A stripe's record in its storage file's terms, from the stripe's
  // cache: a data stripe's implied segment size is folded into the
  // segment's record, and the record callback hears the result. Coding
  // stripes are ignored here, sizes outside the segment dropped (logged).
  virtual void HandleNewStripeFileSizeRecord(
      int stripe_no, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record)
      EXCLUDES(file_size_mutex_);
  virtual bool is_writeable() const;
  // Schedules AsyncPrefetchRun on the segment's prefetch tasks, planned
  // now (ObjectCacheIO::PlanPrefetch).
  virtual void AsyncPrefetch(int stripe_no, int64_t stripe_object_no,
                             IoCallback io_callback);
  // Prefetches one stripe object on the calling thread, as planned; the
  // callback (required) gets the bytes, or -EIO when the load failed.
  virtual void AsyncPrefetchRun(int stripe_no, int64_t stripe_object_no,
                                int64_t planned, IoCallback io_callback);

  // --- Geometry ---

  // The next piece of a request on segment object `object_no` starting at
  // `offset_in_object`, `length` bytes long, of which `done` are handled:
  // the stripe that holds it and its range in stripe object
  // `object_no / stripe_count`. Both outputs are required.
  void CalculateOperationParameters(int64_t object_no, int64_t offset_in_object,
                                    int64_t length, int64_t done,
                                    int* stripe_no, Range* op_range,
                                    int64_t stripe_count) const;
  // The same with the request given as a range inside the object.
  void CalculateOperationParameters(int64_t object_no, Range range,
                                    int64_t done, int* stripe_no,
                                    Range* op_range,
                                    int64_t stripe_count) const {
    CalculateOperationParameters(object_no, range.Begin(), range.size(), done,
                                 stripe_no, op_range, stripe_count);
  }
  // For stripe `stripe_no`: its storage file size for `segment_size`, and
  // the stripe of the last chunk (data stripe) or the bytes of the last
  // started row (coding stripe).
  std::pair<int64_t, int64_t> GetStripeSizeAndChunkForSegmentSize(
      int stripe_no, int64_t segment_size) const;
  // The part of `size` bytes at `offset_in_object` of segment object
  // `object_no` that lies below the segment's known size.
  int64_t GetReadableBytes(int64_t object_no, int64_t offset_in_object,
                           int64_t size) EXCLUDES(file_size_mutex_);

  // --- File-size record ---

  // Replaces the record only when `record` orders above it; whether it did.
  bool MaybeUpdateFileSizeRecord(
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& record)
      EXCLUDES(file_size_mutex_);
  // Tells the record callback (when set) the current record.
  void NotifyFileSizeRecord() EXCLUDES(file_size_mutex_);
  void PublishFileSizeRecord() EXCLUDES(file_size_mutex_) {
    NotifyFileSizeRecord();
  }
  void NotifyFileSizeRecordUnmutexed() REQUIRES(file_size_mutex_);
  void SetFileSizeRecordCallback(FileSizeRecordCallback callback)
      EXCLUDES(file_size_mutex_);
  bool HasFileSizeRecordCallback() EXCLUDES(file_size_mutex_);
  // Records stripe `stripe_no`'s allocation from `update` (at most one
  // allocated entry) and replaces `segment_record`'s allocated entries by
  // the segment's totals per device class (stripes without a known
  // allocation count with the average of the known ones). False, and
  // `segment_record` untouched, while no stripe's allocation is known.
  bool AbsorbStripeAllocatedBytesUnmutexed(
      int stripe_no, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& update,
      pbrpc::UpdateFileSizeRequest_FileSizeRecord* segment_record)
      REQUIRES(file_size_mutex_);
  // The same into the segment's own record, taking the mutex.
  bool AbsorbStripeAllocatedBytes(
      int stripe_no, const pbrpc::UpdateFileSizeRequest_FileSizeRecord& update)
      EXCLUDES(file_size_mutex_);
  // One stripe's part of InitializeFileSize: `*record` becomes the
  // stripe's size as its data services report it, folded into the
  // segment's record.
  void InitializeFileSizeFromStorage(
      int stripe_no, int64_t expected_stripe_size,
      pbrpc::UpdateFileSizeRequest_FileSizeRecord* record);

  // --- Accessors ---

  int64_t segment_start_offset() const { return segment_start_offset_; }
  int64_t segment_length() const { return segment_length_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  int64_t chunk_size() const { return chunk_size_; }
  int32_t data_blocks() const { return data_blocks_; }
  int32_t coding_blocks() const { return coding_blocks_; }
  int32_t replication_factor() const { return replication_factor_; }
  const pbrpc::DistributionSchema& distribution_schema() const {
    return distribution_schema_;
  }
  // Stripe `index` (internal check of the index).
  FileStripe* GetStripe(size_t index) const;
  BaseFile* GetBaseFile(size_t index) const;
  ObjectCacheIO* GetObjectCacheIO(size_t index) const;
  std::shared_ptr<ObjectCacheIO> GetObjectCacheIOShared(size_t index) const;
  // Other names of the same operations.
  void DropAllCachedObjects() { DropAllObjects(); }

  // The process-wide pool "stripes" (tunable threads.stripes), made on
  // first use.
  static ThreadPoolExecutor* GetStripesThreadPool();
  // "<file id>#<segment start>,<stripe>".
  static std::string StorageFileId(const std::string& file_id,
                                   int64_t segment_start_offset, int stripe_no);

 protected:
  // Whether prefetches go by rows: the schema's striping method reads as
  // block-level there, also when it is unset.
  bool PrefetchesByRows() const;
  // Whether a stripe's record in segment terms lies inside the segment;
  // logs the broken answer when not.
  bool FitsSegment(
      int64_t stripe_no,
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord& segment_record) const;

  const std::string file_id_;
  const int64_t segment_start_offset_;
  const int64_t segment_length_;
  const int64_t object_size_;
  const int32_t block_size_;
  const pbrpc::DistributionSchema distribution_schema_;
  const int32_t data_blocks_;
  const int32_t coding_blocks_;
  const int64_t chunk_size_;
  const int32_t replication_factor_;
  std::vector<std::unique_ptr<FileStripe>> stripes_;
  std::atomic<bool> writeable_;
  FileSizeSink* file_size_sink_ = nullptr;
  Mutex file_size_mutex_;
  pbrpc::UpdateFileSizeRequest_FileSizeRecord file_size_record_
      GUARDED_BY(file_size_mutex_);
  // Per stripe: device class and allocated bytes (0: not known).
  struct StripeAllocation {
    int32_t device_class = 0;
    int64_t allocated_bytes = 0;
  };
  std::vector<StripeAllocation> stripe_allocations_
      GUARDED_BY(file_size_mutex_);
  FileSizeRecordCallback file_size_record_callback_
      GUARDED_BY(file_size_mutex_);
  StripeValueCallback stripe_value_cb_;
  PagecacheStoreCallback pagecache_store_cb_;
  TaskGroup prefetch_tasks_;
};

}  // namespace varnelo

#endif  // VARNELO_IO_BASE_SEGMENT_H_
