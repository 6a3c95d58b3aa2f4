// Copyright the libvarnelo authors.
//
// One cached object of a stripe's storage file: the client's copy of the
// object's data with bit markers over its blocks, its reference count, the
// state of its write-back and the hooks through which it reaches the data
// service. The stripe's object cache (ObjectCacheIO) creates, finds, pins,
// evicts and drops objects; everything that moves data in or out of one
// object lives here.
//
// Two layouts share this base, each in a file pair of its own:
//   CachedFullObject     (cached_full_object.h) one buffer for the whole
//                        object, allocated at the first access that needs
//                        data; a miss loads the whole object in one
//                        request, a hit hands out views into the buffer
//                        without copying.
//   CachedBlockedObject  (cached_blocked_object.h) one buffer per block;
//                        only the touched blocks are loaded and held.
//
// Block states, one bit per block in each marker:
//   dirty_blocks_      written by the application (or parity) and not yet
//                      stored by the data service; write-back writes exactly
//                      these.
//   allocated_blocks_  charged to the process-wide cache budget; says nothing
//                      about whether a buffer exists.
//   read_blocks_       read by the application through the cache (not by a
//                      prefetch).
//   padding_blocks_    reported as padding by the data service, or beyond a
//                      truncated end.
//   present_blocks_    (full layout) the bytes in the buffer are valid; in the
//                      blocked layout a block is present when it has a
//                      buffer.
//
// Failures of the data service (a failed load or write-back) are thrown to
// the caller; a failed write-back keeps every dirty mark, so dirty data is
// never discarded without the caller learning of it.
//
// Thread-safety: every operation takes the object's mutex unless its name
// ends in `Unmutexed`, which requires the caller to hold it. The atomics
// (dirty flag, pinned flag, allocated memory, charged blocks, last access,
// fresh-prefetch flag, users in flight, write-back in flight) are read
// without it. Lock order: the cache mutex, then an object's mutex, then the
// file size holder's or the allocator's mutex; never the reverse. An object
// never takes the cache mutex while it holds its own mutex.
//
// A read's miss of a replicated object waits for the data service without
// the mutex: the read marks the missing blocks loading, lets the mutex go,
// stages the checked answer in memory of its own and takes the mutex again
// to install it, so that readers of cached blocks of the object go on
// meanwhile. A reader that misses blocks being loaded waits for that load.
// Everything else (writes and their read-modify-write loads, write-backs,
// loads of erasure-coded objects and of full objects with dirty blocks)
// still holds the mutex across its round trip and never waits for a load:
// it moves the content epoch on instead, and a load staged before such a
// change is dropped and planned again, never installed.

#ifndef VARNELO_CACHE_CACHED_OBJECT_H_
#define VARNELO_CACHE_CACHED_OBJECT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "base/range.h"
#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "cache/common/block_marker.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/prefetch_operation.h"
#include "cache/common/storage_io.h"
#include "cache/object_transfer.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "net/connection_epoch.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
class BlockMetadata;
}  // namespace osd

namespace google {
namespace protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace varnelo {

class CacheConfiguration;
class Executor;
class FileSizeHolder;
class ReadResultView;
class RpcControl;

// The pool "async_writes": write-backs in the background, and the ends of
// asynchronous direct writes whose answer came before their send returned.
Executor* AsyncWritePool();

// Hands the bytes of a range of a full object to the page cache (the same
// shape as ObjectCacheIO::PagecacheStoreCallback).
using PagecacheStoreCallback =
    std::function<void(int64_t object_no, const char* data, Range range)>;

// What a cached object needs of the stripe cache that owns it
// (ObjectCacheIO): the encrypting buffer operations of its buffers, and
// dropping it once it is clean.
class CachedObjectOwner : public EncryptedBufferOperationFactory {
 public:
  ~CachedObjectOwner() override = default;
  // Drops the object when it is clean and unused; never waits for the
  // cache's mutex (false when it is busy). Objects call it holding no lock
  // and no reference of their own.
  virtual bool TryDropIfClean(int64_t object_no, bool holding_reference) = 0;
  // A write-back without sync was answered with `connection_epoch`
  // (RpcControl::connection_epoch): the owner's next sync must vouch for
  // it. Called holding the object's mutex or none.
  virtual void UnsyncedWriteAnswered(
      const rpc::ConnectionEpoch& /*connection_epoch*/) {}
  // A write of a replicated object put `data` (zeros when null: a
  // deallocation) into `range` of object `object_no`, to be written back.
  // Called holding the object's mutex, in the order of its writes.
  virtual void CachedWriteMade(int64_t /*object_no*/, Range /*range*/,
                               const char* /*data*/) {}
};

// The per-stripe result of erasure-coded I/O that LoadToCache reports.
enum class EcIOResponse : int32_t {
  NONE = 0,
  RETRY = 1,
  SUCCESS = 2,
  OUTDATED = 3,
  LOST = 7,
  NOT_FOUND = 8,
  // The data service holds another commit id for the object than the
  // request expected: the client's erasure-coding state is behind (another
  // client wrote the row meanwhile), not the stripe.
  COMMIT_ID_MISMATCH = 9,
};

// What a cached object is made of. The pointers must outlive the object.
struct CachedObjectParams {
  // May be empty: no encryption then, and no drop after a write-back.
  std::shared_ptr<CachedObjectOwner> cache = nullptr;
  osd::StorageService* storage = nullptr;
  const std::string* file_id = nullptr;
  int64_t object_no = 0;
  // A multiple of block_size, which is positive.
  int64_t object_size = 0;
  int32_t block_size = 0;
  int64_t segment_start = 0;
  bool is_ec_file = false;
  CacheConfiguration* config = nullptr;
  FileSizeHolder* file_size_holder = nullptr;
  StorageIo* storage_io = nullptr;
  StorageWriteIo* storage_write_io = nullptr;
  // The optional truncate epoch that synchronous write-backs send as an
  // overwrite of padding blocks only.
  std::optional<int64_t> value = std::nullopt;
  // Run before and after every request the object sends.
  std::function<bool()> prepare_request_cb = nullptr;
  std::function<void(bool)> finish_request_cb = nullptr;
};

class CachedObject : public WriteFromCacheSource {
 public:
  // Objects are made only by the owning cache's get-or-create.
  explicit CachedObject(CachedObjectParams params);
  // Requires no reference and no write-back in flight. The cache calls
  // ReleaseMemory before it drops the object (and subtracts the bytes from
  // its share); memory still charged then goes back here.
  ~CachedObject() override;

  CachedObject(const CachedObject&) = delete;
  CachedObject& operator=(const CachedObject&) = delete;

  // --- WriteFromCacheSource (called by the block-write step while the
  // object's mutex is held by the write-back) ---
  // The block's view when it is dirty, else an empty view.
  BufferView GetBlockDataForWrite(int32_t block_no) override;
  int64_t offset_in_first_block() override { return 0; }
  bool allows_unaligned_write() override { return false; }

  // --- Pinning (only the owning cache pins) --- Return the old value.
  bool Pin() { return pinned_.exchange(true); }
  bool Unpin() { return pinned_.exchange(false); }
  bool IsPinned() const { return pinned_.load(); }

  // Adjusts the markers and buffers to a new size of the object's data
  // (both sizes relative to the object). `last_block_not_padding` keeps the
  // new last block out of the padding marker. Takes the mutex; no write-back
  // may be in flight.
  virtual void Truncate(int64_t old_size, int64_t new_size,
                        bool last_block_not_padding) EXCLUDES(mutex_) = 0;

  // --- Reads and writes through the cache ---

  // Reads `range` into `result` (only into the cache for a prefetch, which
  // alone may pass no result), loading missing blocks from the data
  // service. Blocks marked in `already_read` are left alone. Returns the
  // bytes of the range that the object can serve. Data-service failures
  // are thrown.
  int64_t Read(Range range, ReadResultView* result, bool is_prefetch,
               BlockMarkerView* already_read) EXCLUDES(mutex_);
  // Preloads `range` for erasure coding; never throws: the outcome is in
  // `response`.
  void LoadToCache(Range range, bool read_modify_write, EcIOResponse* response)
      EXCLUDES(mutex_);
  // Hands the not yet written data of `range` to `result`, marks what it
  // handed over in `read_blocks` and forgets it (clean afterwards).
  void ReadDirtyAndDiscard(Range range, ReadResultView* result,
                           BlockMarkerView* read_blocks) EXCLUDES(mutex_);
  // Writes `data` (or zeros with `deallocate_blocks`, when data may be
  // null) into `range` and marks it dirty. Throws when old data that the
  // write needs cannot be loaded; nothing is changed then.
  void Write(Range range, const char* data, bool deallocate_blocks)
      EXCLUDES(mutex_);
  // Writes data that is never written back (present, not dirty), then takes
  // `padding` as the padding marker.
  void WriteVolatile(Range range, const char* data, const BlockMarker& padding)
      EXCLUDES(mutex_);
  // Reads one whole block as stored (ciphertext for encrypted files).
  BufferView ReadRaw(Range block_range, int64_t* read_bytes,
                     bool* is_padding_block) EXCLUDES(mutex_);
  // Stores one block of an erasure-coded object unchanged.
  void WriteRaw(int32_t block_no, const char* data, int64_t length,
                bool is_volatile, bool padding) EXCLUDES(mutex_);

  // --- Memory ---

  // Charges the blocks of `range` not yet charged (a full object charges
  // the whole object) without waiting; returns the bytes newly charged.
  virtual int64_t ReserveMemory(Range range) EXCLUDES(mutex_) = 0;
  // Gives the object `bytes` of memory when it has none; with
  // `already_charged` the caller took them from the budget itself (and gets
  // them back when the object already had memory). Returns the bytes newly
  // assigned to the object.
  int64_t AllocateMemory(int64_t bytes, bool already_charged) EXCLUDES(mutex_);
  // Returns the charged memory to the budget; returns the bytes.
  int64_t ReleaseMemory() EXCLUDES(mutex_);
  int64_t allocated_memory() const { return allocated_memory_.load(); }

  virtual bool IsBlockGranular() const = 0;
  virtual bool IsBlocked() const = 0;

  // Hands all but the tail of a prefetched range to the page cache (full
  // layout with the experimental switch only).
  // Needs no lock: it only queues a task that holds a reference.
  virtual void TriggerPagecacheInjection(Range range) = 0;

  // --- Block access ---
  // The block's current view (made when missing, blocked layout).
  virtual BufferView GetBlockBuffer(int32_t block_no) EXCLUDES(mutex_) = 0;
  virtual bool IsBlockPresent(int32_t block_no) EXCLUDES(mutex_) = 0;
  // The block's snapshot when one exists, else its current view.
  BufferView GetSnapshotOrBlockBuffer(int32_t block_no) EXCLUDES(mutex_);

  // --- Erasure coding ---
  // The memory of a block into which the caller writes parity; the block
  // becomes dirty and present.
  char* PrepareParityBlock(int32_t block_no) EXCLUDES(mutex_);
  // A zero-filled, present, clean block.
  virtual void PrepareVolatileBlock(int32_t block_no) EXCLUDES(mutex_) = 0;
  // The local file size grows to at least the end of block `block_no`.
  void CommitFileSizeUpToBlock(int32_t block_no);
  // Keeps a copy of a present block before a coding row changes it: what
  // the row's parity at the data services codes for the block. That is
  // also a dirty block's current content: a block stays dirty after a
  // row's write-back only where its own stripe failed the write while the
  // parity, encoded from it, went out.
  void CreateSnapshotOfBlock(int32_t block_no) EXCLUDES(mutex_);
  void DropAllSnapshots() EXCLUDES(mutex_);
  void DropSnapshots(const std::vector<int32_t>& blocks) EXCLUDES(mutex_);
  void DropSnapshotsAndClearDirty(bool keep_data) EXCLUDES(mutex_);
  // Replaces the optional value when `value` has one.
  void SetOptionalValue(std::optional<int64_t> value) EXCLUDES(mutex_);
  void SetOptionalValueUnmutexed(std::optional<int64_t> value) REQUIRES(mutex_);

  // --- Write-back ---

  // Writes the dirty blocks of a replicated object back synchronously;
  // `lock` holds the object's mutex. Returns whether data was written.
  // Throws the data service's failure with every dirty mark kept.
  bool WriteBackUnmutexed(MutexLock* lock, bool sync, bool direct,
                          bool notify_close) REQUIRES(mutex_);
  // The same for an erasure-coded object with the coding options; takes
  // the mutex. `lock_owner_id` may be null.
  bool WriteBackEc(int64_t commit_id, bool repair_overwrite,
                   int64_t expected_commit_id, const std::string* lock_owner_id)
      EXCLUDES(mutex_);
  // Moves the object's commit id at the data service from `expected` to
  // `new_commit_id` (nothing when equal). Throws on failure.
  void UpdateEcObjectCommit(const std::string* lock_owner_id,
                            int64_t expected_commit_id, int64_t new_commit_id)
      EXCLUDES(mutex_);
  // The object commit id the data service holds for this object now (0
  // for none), asked without the lease. Throws on failure.
  int64_t GetStoredEcObjectCommitId();
  // Zeroes [offset, offset + length) and deallocates the whole blocks in it
  // at the data service (replicated objects). Throws on failure.
  void Deallocate(int64_t offset, int64_t length) EXCLUDES(mutex_);

  // Whether the dirty blocks make a complete object ready for write-back.
  virtual bool AreDirtyBlocksComplete() REQUIRES(mutex_) = 0;
  // Waits, releasing `lock` (which holds the object's mutex), until no
  // asynchronous write-back runs.
  void WaitForAsyncWrite(MutexLock* lock) REQUIRES(mutex_);
  // Starts an asynchronous write-back on the pool "async_writes".
  void StartAsyncWriteDirtyBlocksToOSD() REQUIRES(mutex_);
  // Starts an asynchronous write-back when the mutex is free, none runs and
  // the file's last one succeeded; otherwise does nothing.
  void MaybeStartAsyncWriteBack() EXCLUDES(mutex_);
  bool write_to_osd_in_progress() const {
    return write_to_osd_in_progress_.load();
  }
  int64_t last_writeback_ms() const { return last_writeback_ms_.load(); }

  // --- Lifecycle ---

  // Whether the object may be dropped now: gives up the caller's reference
  // (when `holding_reference`) and the table's, waits until no reference is
  // left and returns true when clean (no reference left: the owner deletes
  // it). When it is dirty the references are taken back and it returns
  // false: on false the table and the caller hold theirs as before.
  // Without `wait` it refuses (false, no change) while others hold
  // references, and throws MutexNotAcquiredException (references taken
  // back) when the mutex is busy.
  bool TryRemove(bool wait, bool holding_reference) EXCLUDES(mutex_);
  // True while the object is to stay in the cache.
  bool IsBusyOrRecentlyUsed(int64_t now_ns) EXCLUDES(mutex_);
  bool AllPrefetchRangesDiscarded() EXCLUDES(mutex_);
  void AttachPrefetchRangeUnmutexed(PrefetchOperation::Range range)
      REQUIRES(mutex_);
  // Whether nobody but the table and a running write-back references it.
  bool OnlyReferencedByWriteBack() EXCLUDES(mutex_);

  // Forgets the dirty marks (and, unless `keep_data`, the data).
  virtual void ClearDirtyBlocks(bool keep_data) EXCLUDES(mutex_) = 0;
  // Forgets the listed blocks (after a failed load).
  void Reset(const std::vector<int32_t>& blocks) EXCLUDES(mutex_);
  // Forgets the listed blocks that hold no unwritten byte; dirty ones stay
  // as they are. For copies that no longer match what is stored: the next
  // load brings the stored bytes.
  void ForgetCleanBlocks(const std::vector<int32_t>& blocks) EXCLUDES(mutex_);

  // --- Flags and accessors ---
  bool RefreshIsDirty() EXCLUDES(mutex_);
  // Whether any block is dirty, read under the mutex.
  bool HasDirtyBlocks() EXCLUDES(mutex_);
  bool RefreshIsDirtyUnmutexed() REQUIRES(mutex_);
  bool is_dirty() const { return is_dirty_.load(); }
  bool is_fresh_prefetch() const { return fresh_prefetch_.load(); }
  // Sets the last access time and returns the previous one.
  int64_t ExchangeLastAccessTime(int64_t now_ns) {
    return last_access_ns_.exchange(now_ns);
  }
  int64_t last_access_time() const { return last_access_ns_.load(); }
  bool AreAllBlocksReadUnmutexed() REQUIRES(mutex_);
  bool IsAnyBlockReadUnmutexed() REQUIRES(mutex_);
  // Whether every block was read by the application.
  bool AreAllBlocksRead() EXCLUDES(mutex_);
  // The same without the mutex: the blocks read only ever grow, so once
  // true it stays true.
  bool fully_read() const { return fully_read_.load(); }
  int64_t object_no() const { return object_no_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  bool is_ec_file() const { return is_ec_file_; }
  const std::string& file_id() const { return *file_id_; }
  ReferenceCount* refcount() { return &refcount_; }
  Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }
  int32_t data_users() const { return data_users_.load(); }
  // Ends one use of the data that TriggerPagecacheInjection began; returns
  // the uses left.
  int32_t EndDataUse() { return data_users_.fetch_sub(1) - 1; }
  void MarkReadUnmutexed(Range range) REQUIRES(mutex_);
  // min(block size, length - block_no * block size), or -1 when not
  // positive.
  int64_t BlockLength(int32_t block_no, int64_t length) const;

  // Test view of the markers (mutex held).
  const BlockMarker& dirty_blocks_for_testing() const REQUIRES(mutex_) {
    return dirty_blocks_;
  }
  const BlockMarker& padding_blocks_for_testing() const REQUIRES(mutex_) {
    return padding_blocks_;
  }

 protected:
  // A load that a read plans under the mutex, runs without it into staged
  // memory and installs under it again (see LoadWithoutMutex).
  struct DetachedLoad {
    // The blocks to load, in order (blocked layout); empty: the whole
    // object (full layout).
    std::vector<int32_t> blocks;
    Range to_read;
    // The object's memory when the load was planned (full layout).
    int64_t memory = 0;
    // The staged buffers: one per listed block, or the whole object's.
    std::vector<BufferView> buffers;
    // The answer's block list, for the padding marks of the install.
    google::protobuf::RepeatedPtrField<osd::BlockMetadata> metadata;
    // Bytes of the answer's data, and what the load absorbed.
    int64_t data_size = 0;
    int64_t bytes = 0;
    // Full layout: the bytes of the staged buffer that hold data.
    int64_t initialized = 0;
  };

  // The layout's read with the mutex held: serves `range` from the cache,
  // loading what is missing; sets `*read_from_cache` when no request was
  // needed. `loaded` is the load this read installed before, if any; the
  // read then counts as a miss. Returns the bytes the object can serve.
  virtual int64_t ReadUnmutexed(Range range, ReadResultView* result,
                                bool is_prefetch, bool* read_from_cache,
                                BlockMarkerView* already_read,
                                const DetachedLoad* loaded)
      REQUIRES(mutex_) = 0;
  // What a read of `range` would load without the mutex; nothing when the
  // range is present, or when the layout loads it under the mutex (in
  // ReadUnmutexed) instead.
  virtual std::optional<DetachedLoad> PlanDetachedLoadUnmutexed(Range range)
      REQUIRES(mutex_) = 0;
  // Runs `load` into its staged memory, checking the answer, without the
  // object's mutex: it touches nothing of the object's guarded state.
  // Throws the data service's failure.
  virtual void RunDetachedLoad(DetachedLoad* load) EXCLUDES(mutex_) = 0;
  // Takes the staged memory of `load` into the object; the object has not
  // changed since the load was planned (content_epoch_ says so).
  virtual void InstallDetachedLoadUnmutexed(DetachedLoad* load)
      REQUIRES(mutex_) = 0;
  // Every change of the object's blocks other than a load's moves the
  // epoch on: a load staged meanwhile may hold stale bytes.
  void NoteContentChangeUnmutexed() REQUIRES(mutex_) { ++content_epoch_; }
  // The layout's write with the mutex held through `lock`.
  virtual void WriteUnmutexed(MutexLock* lock, Range range, const char* data,
                              bool deallocate_blocks, bool is_volatile)
      REQUIRES(mutex_) = 0;
  // Forgets the listed blocks (full layout: the list must be empty).
  virtual void ResetUnmutexed(const std::vector<int32_t>& blocks)
      REQUIRES(mutex_) = 0;
  virtual void ForgetCleanBlocksUnmutexed(const std::vector<int32_t>& blocks)
      REQUIRES(mutex_) = 0;
  virtual void ClearDirtyBlocksUnmutexed(bool keep_data) REQUIRES(mutex_) = 0;
  // Makes every block present and clean with the bytes of `data` (one
  // object, read through its operations).
  virtual void InstallCleanDataUnmutexed(const BufferView& data)
      REQUIRES(mutex_) = 0;
  // Takes the blocks of a read answer into the object; -1 on a checksum
  // mismatch.
  virtual int64_t AbsorbReadResponse(const std::vector<int32_t>& blocks,
                                     const ObjectReadAnswer& answer)
      REQUIRES(mutex_) = 0;
  // The block's view for a write-back or a raw read, marking the object
  // used.
  virtual BufferView GetDataOfBlock(int32_t block_no) REQUIRES(mutex_) = 0;
  // The block's view as it is.
  virtual BufferView GetBlockData(int32_t block_no) REQUIRES(mutex_) = 0;
  virtual BufferView GetBlockBufferUnmutexed(int32_t block_no)
      REQUIRES(mutex_) = 0;
  virtual bool IsBlockPresentUnmutexed(int32_t block_no) REQUIRES(mutex_) = 0;

  // Runs the load that a read of `range` needs without holding the mutex
  // for the round trip (`lock` holds it before and after): marks the
  // blocks loading, lets the mutex go, stages the answer, takes the mutex
  // again and installs the blocks unless the object changed meanwhile, in
  // which case the load is planned again. A read whose blocks are being
  // loaded waits for that load. Returns the installed load; nothing when
  // there was nothing to load this way (ReadUnmutexed then loads what is
  // missing under the mutex). Throws the load's failure; the object is
  // unchanged then.
  std::optional<DetachedLoad> LoadWithoutMutex(MutexLock* lock, Range range)
      REQUIRES(mutex_);
  // Throws when an encrypted file's answer holds a part of a block.
  void CheckWholeEncryptedBlocks(const BufferView& data) const;
  bool IsAnyPlannedBlockLoadingUnmutexed(const DetachedLoad& load)
      REQUIRES(mutex_);
  void MarkLoadingUnmutexed(const DetachedLoad& load, bool loading)
      REQUIRES(mutex_);
  // Loads the listed blocks (the whole object for an empty list) with up to
  // three attempts against checksum mismatches; forgets the listed blocks
  // and throws when they fail. Returns the bytes absorbed.
  int64_t ReadBlocksFromOSD(const std::vector<int32_t>& blocks)
      REQUIRES(mutex_);
  // Reads `to_read` from the data service into `target` without touching
  // the object (checksum mismatches are read again); returns the bytes the
  // service holds there.
  int64_t ReadFromServiceInto(Range to_read, BufferView* target)
      REQUIRES(mutex_);
  // Copies [offset, offset + size) block by block into `result`, skipping
  // and recording parts via `already_read`.
  void CopyToReadResult(int64_t offset, int64_t size, ReadResultView* result,
                        BlockMarkerView* already_read) REQUIRES(mutex_);
  // Bytes of this object inside the local file size.
  int64_t LocalSizeOfObject() const;
  // The object's end-of-file offset: locks the file size holder's token
  // when the write may change the file size.
  int64_t PrepareWriteAndMaybeLockEofObject();
  void CommitWrite(int64_t offset, int64_t size);

  // Charges `bytes` to the budget without waiting.
  void ChargeToBudget(int64_t bytes) REQUIRES(mutex_);
  // Encrypting operations for a new buffer of block `block_no`.
  std::unique_ptr<BufferOperations> MakeBufferOperations(int32_t block_no,
                                                         int64_t data_offset);
  // Raises the dirty-objects gauge when no block was dirty before.
  void NoteFirstDirtyBlockUnmutexed() REQUIRES(mutex_);
  // After raw bytes went into block `block_no`: its padding mark as the
  // writer says, and unless the bytes are volatile, `range` dirty.
  void MarkRawBlockUnmutexed(int32_t block_no, const Range& range, bool padding,
                             bool is_volatile) REQUIRES(mutex_);
  // After a truncate to `new_size`: the blocks past it are padding, and
  // the new last block too unless the caller says it holds data.
  void MarkPaddingAfterTruncateUnmutexed(int64_t new_size,
                                         bool last_block_not_padding)
      REQUIRES(mutex_);
  // The layout's memory for block `block_no`, given a buffer when it has
  // none; `eof` is the object's end-of-file offset for this write.
  virtual BufferView RawBlockForWriteUnmutexed(int32_t block_no, int64_t eof)
      REQUIRES(mutex_) = 0;
  // A buffer for parity block `block_no`, whose contents the caller
  // replaces entirely; the layout marks it present where it keeps such
  // marks.
  virtual char* ParityBlockMemoryUnmutexed(int32_t block_no)
      REQUIRES(mutex_) = 0;

  bool is_file_encrypted() const;
  bool is_padding_block_bookkeeping_enabled() const;

  const int64_t object_no_;
  const int64_t object_size_;
  const int32_t block_size_;
  // Handed through from the cache; not used by the object itself.
  const int64_t segment_start_;
  const bool is_ec_file_;
  const std::weak_ptr<CachedObjectOwner> cache_;
  // The cache as factory of encrypting buffer operations; null when the
  // cache was gone at construction.
  EncryptedBufferOperationFactory* const buffer_operation_factory_;
  CacheConfiguration* const config_;
  FileSizeHolder* const file_size_holder_;
  const std::string* const file_id_;
  // Every request of the object to the data service goes through it.
  const ObjectTransfer transfer_;

  mutable Mutex mutex_;
  // Blocks whose load runs without the mutex. A read that misses any of
  // them waits on `load_done_` for that load to end instead of loading
  // them again; nothing else waits for it.
  BlockMarker loading_blocks_ GUARDED_BY(mutex_);
  ConditionVariable load_done_;
  // Moves on with every change of blocks other than a load's install
  // (NoteContentChangeUnmutexed); a load run without the mutex installs
  // only when it is what it was when the load was planned.
  int64_t content_epoch_ GUARDED_BY(mutex_) = 0;
  // Bytes of the object reserved as one prefix; 0 when none.
  std::atomic<int64_t> allocated_memory_{0};
  // Filled by a prefetch and not used since.
  std::atomic<bool> fresh_prefetch_{false};
  // Monotonic nanoseconds of the prefetch that filled the object; 0: none.
  int64_t prefetch_time_ns_ GUARDED_BY(mutex_) = 0;
  BlockMarker dirty_blocks_ GUARDED_BY(mutex_);
  BlockMarker allocated_blocks_ GUARDED_BY(mutex_);
  BlockMarker read_blocks_ GUARDED_BY(mutex_);
  // Blocks charged to the budget.
  std::atomic<int64_t> charged_blocks_{0};
  // Of those, the bytes the process-wide budget holds for the object.
  int64_t budget_bytes_ GUARDED_BY(mutex_) = 0;
  BlockMarker padding_blocks_ GUARDED_BY(mutex_);
  std::unordered_map<int32_t, BufferView> snapshotted_blocks_
      GUARDED_BY(mutex_);
  // Ranges written while concurrent appends are handled, replayed after the
  // object was reloaded.
  std::vector<Range> unaligned_writes_ GUARDED_BY(mutex_);
  ReferenceCount refcount_;
  ConditionVariable write_back_done_;
  std::atomic<bool> write_to_osd_in_progress_{false};
  std::atomic<bool> is_dirty_{false};
  std::atomic<bool> pinned_{false};
  std::atomic<int64_t> last_writeback_ms_;
  std::atomic<int64_t> last_access_ns_;
  // Reads and page-cache injections in flight that use the data.
  std::atomic<int32_t> data_users_{0};
  // Set, under mutex_, once read_blocks_ holds every block.
  std::atomic<bool> fully_read_{false};
  StorageIo* const storage_io_;
  StorageWriteIo* const storage_write_io_;
  std::optional<int64_t> value_ GUARDED_BY(mutex_);
  std::vector<PrefetchOperation::Range> prefetch_ranges_ GUARDED_BY(mutex_);

 private:
  struct AsyncWrite;

  // One synchronous write of the dirty blocks; the caller holds the mutex.
  void WriteDirtyBlocksToOSD(const ObjectWriteOptions& options)
      REQUIRES(mutex_);
  // The task body of an asynchronous write-back and its completion.
  void AsyncWriteDirtyBlocksToOSD() EXCLUDES(mutex_);
  // Takes over `state`.
  void AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* state) EXCLUDES(mutex_);
  // Tells the owner of a write answered without sync.
  void NoteUnsyncedWrite(const RpcControl& rpc);
  // Tells the owner of a write made into the cache (CachedWriteMade).
  void NoteCachedWriteUnmutexed(Range range, const char* data) REQUIRES(mutex_);
  // Ends a write-back: commits the file size, clears the in-flight flag,
  // wakes the waiters and drops the write-back's reference.
  void EndAsyncWriteUnmutexed() REQUIRES(mutex_);
  // Reloads the object after another client changed it and reapplies this
  // client's writes.
  void HandleConcurrentModification(MutexLock* lock) REQUIRES(mutex_);
  void RecordWriteRangeUnmutexed(Range range, bool zeroes) REQUIRES(mutex_);
};

// A new object of the blocked layout (`blocks`) or of the full one, as the
// cache's get-or-create makes them; only a full object stores to the page
// cache through `pagecache_store_cb`.
std::unique_ptr<CachedObject> NewCachedObject(
    bool blocks, CachedObjectParams params,
    PagecacheStoreCallback pagecache_store_cb);

}  // namespace varnelo

#endif  // VARNELO_CACHE_CACHED_OBJECT_H_