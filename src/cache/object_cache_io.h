// Copyright the libvarnelo authors.
//
// ObjectCacheIO: the object cache of one stripe of an open file, and the
// stripe's gateway to its data service.
//
// Every stripe has exactly one. It owns the table of the stripe's cached
// objects (keyed by object number), charges their memory to this cache's
// share of the process-wide budget, writes them back and evicts them,
// switches single objects between cached operation and uncached ("bypass")
// operation, queues prefetches, keeps the stripe's local file size, and
// sends every request for the stripe's storage file through the stripe's
// data-service stub, bracketed by the storage file's two request callbacks.
//
// The cache always lives in a shared pointer: every cached object keeps a
// weak pointer back to it (GetOrCreateUnmutexed calls shared_from_this).
//
// Offsets inside the cache are relative to the stripe's storage file; a
// Range handed to an entry point lies inside one object.
//
// Locks, outermost first:
//   direct_switch_mutex_ (the "second" reader-writer mutex: readers are
//     reads and writes, the writer is the one-time switch to block locking)
//   a block range of block_mutex_ (only after the switch)
//   the object's switcher shard mutex (released again before anything
//     else is taken; never two shards at once; also taken inside
//     cache_mutex_ to list an object of the table in its shard)
//   io_mutex_ (the "first" reader-writer mutex: reads and writes are
//     readers; sync, truncate, flush, freeze, rebuild reset, drop-all and
//     discard-all are writers)
//   prefetch_queue_mutex_
//   cache_mutex_
//   an object's mutex
//   the allocator's or the file-size holder's mutex.
// The timer mutex, the prefetch-queue mutex and the allocator's mutex may
// be taken inside the cache mutex, never the other way round. Background
// paths (the eviction timer, write-back completions) take the cache and
// switcher shard mutexes only with the try form and skip their round (or
// the shard) when busy,
// so they never wait behind I/O.
//
// Synchronous transfers run on the caller's thread and throw the data
// service's errors. Asynchronous transfers never throw to their caller:
// their callback gets the byte count or -EIO.

#ifndef VARNELO_CACHE_OBJECT_CACHE_IO_H_
#define VARNELO_CACHE_OBJECT_CACHE_IO_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/access_pattern.h"
#include "base/range.h"
#include "base/thread_annotations.h"
#include "cache/common/block_mutex.h"
#include "cache/common/bypass_switcher.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/io_options.h"
#include "cache/common/prefetch_operation.h"
#include "cache/common/read_checksum_sink.h"
#include "cache/cached_object.h"
#include "cache/unsynced_write_copies.h"
#include "cache/unsynced_writes.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/read_mostly_mutex.h"
#include "threads/reference_count.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

class BlockCrypto;
class BlockMarker;
class BlockMarkerView;
class EcStateHolder;
class FileSizeSink;
class ObjectCacheAllocator;
class ReadResultView;
class RegisteredTimer;
class RpcControl;
class StorageIo;
class StorageWriteIo;
class TaskGroup;

class ObjectCacheIO : public CachedObjectOwner,
                      public std::enable_shared_from_this<ObjectCacheIO> {
 public:
  // Receives the byte count of an asynchronous transfer, or -EIO.
  using IoCallback = std::function<void(int64_t)>;
  // Receives file-size records of the stripe for its segment.
  using UpdateSegmentSizeCallback =
      std::function<void(const pbrpc::UpdateFileSizeRequest_FileSizeRecord&)>;
  // The storage file's gate for its first request after creation: the
  // prepare callback may wait and returns a token that the finish
  // callback gets back when the request has ended, also on failure.
  using PrepareRequestCallback = std::function<bool()>;
  using FinishRequestCallback = std::function<void(bool)>;
  // Told the number of an object after eviction dropped it.
  using ObjectDroppedCallback = std::function<void(int64_t)>;

  // Release kinds of ReleaseEcObject.
  static constexpr int kReleaseKeep = 0;
  static constexpr int kReleaseDropIfClean = 1;
  static constexpr int kReleaseForce = 2;

  // `file_id` is kept by reference and must outlive the cache. `crypto`
  // is present exactly when the configuration says the file is encrypted;
  // the three request/size callbacks must not be empty (internal checks).
  ObjectCacheIO(osd::StorageService* stub, const std::string& file_id,
                int64_t object_size, int32_t block_size,
                int64_t segment_start_offset, int32_t stripe_index,
                bool is_ec_file, bool has_object_offset,
                CacheConfiguration* config, FileSizeSink* file_size_sink,
                StorageIo* storage_io, StorageWriteIo* storage_write_io,
                BlockCrypto* crypto,
                UpdateSegmentSizeCallback update_segment_size,
                PrepareRequestCallback prepare_request_cb,
                FinishRequestCallback finish_request_cb,
                ObjectDroppedCallback object_dropped_cb,
                PagecacheStoreCallback pagecache_store_cb);
  // Empties the prefetch queue, joins its handlers; no object may be left
  // in the table (internal check): call Close first.
  ~ObjectCacheIO() override;

  ObjectCacheIO(const ObjectCacheIO&) = delete;
  ObjectCacheIO& operator=(const ObjectCacheIO&) = delete;

  // --- Buffer operations (EncryptedBufferOperationFactory) ---

  // Encrypting/decrypting operations of one block of one object; the tweak
  // counts blocks through the stripe file unless the configuration's
  // tweak-within-object flag is set.
  std::unique_ptr<EncryptDecryptBufferOperations>
  CreateEncryptDecryptOperations(int64_t object_no, int32_t block_no_in_object,
                                 int64_t start_offset) override;
  std::unique_ptr<DecryptRpcBufferOperations> CreateDecryptRpcOperations(
      int64_t object_no, int32_t block_no_in_object,
      int64_t start_offset) override;
  virtual CacheConfiguration* GetCacheConfiguration() const { return config_; }

  // --- Object table ---

  // The caller holds the cache mutex. Returns the object with one more
  // reference for the caller, creating it (blocked when forced or when the
  // access pattern asks for blocks, else whole) when it is missing.
  virtual CachedObject* GetOrCreateUnmutexed(int64_t object_no,
                                             bool force_blocked_a,
                                             bool force_blocked_b,
                                             std::optional<int64_t> value,
                                             AccessPattern pattern)
      REQUIRES(cache_mutex_);
  // Replicated stripes: evicts for one more object unless `no_eviction`,
  // runs the dirty-object throttle when `throttle` and the object is new,
  // and reserves memory for (begin, size). One reference for the caller.
  CachedObject* GetOrCreateObject(int64_t object_no, int64_t begin,
                                  int64_t size, bool no_eviction,
                                  bool force_blocked, bool throttle,
                                  std::optional<int64_t> value,
                                  AccessPattern pattern) EXCLUDES(cache_mutex_);
  // Erasure-coded stripes (coding rows): evicts to the limit unless
  // `no_eviction`, pins when asked, and charges `memory_request` through
  // the object's AllocateMemory (already charged when `no_eviction`).
  CachedObject* GetOrCreateEcObject(int64_t object_no, bool force_blocked_a,
                                    int64_t memory_request, bool no_eviction,
                                    bool pin, bool force_blocked_b,
                                    std::optional<int64_t> value,
                                    AccessPattern pattern)
      EXCLUDES(cache_mutex_);
  // Waits for transfers in flight, drops every object that can be dropped
  // and stops the eviction timer. The cache stays usable.
  void Close();
  // Drops every clean object once its users are gone; pinned and dirty
  // objects stay and are reported. Dirty data is not written back here.
  void DropAllObjects();

  // --- Entry points of the segment layer ---

  // Reads `range` of one object into `view` (may be null), cached or
  // directly; of `options` it reads `direct`, `pattern` and `markers`
  // (the blocks read already). The callback, when set, gets the result
  // (synchronously, except for an asynchronous direct read). Returns the
  // bytes that count as read.
  int64_t Read(int64_t object_no, Range range, ReadResultView* view,
               const ReadOptions& options, int64_t expected_object_commit_id,
               IoCallback callback);
  // Writes `range` of one object; of `options` it reads `sync`, `direct`,
  // `deallocate`, `expected_truncate_epoch` and `pattern`. The byte count
  // goes to the callback; errors are exceptions (an asynchronous direct
  // write reports -EIO).
  void Write(int64_t object_no, Range range, const char* data,
             const WriteOptions& options, IoCallback callback);
  // Places data read elsewhere into the cache as clean data.
  void WriteVolatile(int64_t object_no, Range range, const char* data,
                     bool inject, const BlockMarker& blocks);
  // Hands the dirty bytes of the range to `view` and drops them unwritten.
  int64_t ReadDirtyAndDiscard(int64_t object_no, Range range,
                              ReadResultView* view, BlockMarkerView* blocks);
  // Writes back every object and syncs the stripe file at its data
  // service (or, for a file opened for direct I/O and never written here,
  // drops the cache and refreshes the size).
  void Sync();
  // The write-bypass predicate of Write.
  virtual bool MayBypassCacheForWrite(int pattern, bool aligned,
                                      bool deallocate, bool direct,
                                      int64_t eof_offset_in_object);

  // --- Direct transfers ---

  // Synchronous when `callback` is empty (returns the bytes read);
  // otherwise returns the range's size at once and reports later. Checksum
  // failures are read again (with verification) up to three attempts, then
  // fail with OBJECT_CHECKSUM_MISMATCH; bad data is never returned.
  int64_t ReadDirectlyFromDataService(
      int64_t object_no, Range range, ReadResultView* view,
      int64_t expected_object_commit_id, int64_t* block_version,
      IoCallback callback, BlockMarkerView* already_read, int attempt);
  // Synchronous when `callback` is empty. `answered` (may be empty) runs
  // exactly once, when the data service is done with the write (answered,
  // failed, or nothing was sent), before a retried deallocation and before
  // `callback`; also when this throws. Callers end their bypass operation
  // there: until then a cached operation on the object would load bytes the
  // write has yet to change and write whole blocks of them back over it.
  virtual void WriteDirectlyToDataService(
      int64_t object_no, int64_t begin, int64_t size, const char* data,
      bool sync, IoCallback callback, bool deallocate,
      std::function<void()> answered = nullptr);
  // Deallocation through the cache, retried once with the data service's
  // size after a concurrent modification or a deallocation behind its end
  // of file. Replicated stripes only.
  void Deallocate(int64_t object_no, int64_t begin, int64_t size,
                  IoCallback callback);
  // One block that ends exactly at `truncate_to_size`, written with the
  // truncate piggy-backed; returns the answer's checked size update.
  virtual pbrpc::OSDWriteResponse WriteTruncateDirectlyToDataService(
      int64_t object_no, int32_t block_no_in_object, int32_t block_length,
      const BufferView& buffer, int64_t truncate_to_size,
      int64_t truncate_epoch, int64_t expected_block_version,
      const osd::WriteEcOptions* ec_options, const char* lock_owner_id);
  // The stripe's size from its data service (quorum read for a small first
  // stripe of a three-replica file).
  pbrpc::UpdateFileSizeRequest_FileSizeRecord ReadFileSizeFromStorage(
      int64_t known_logical_size);

  // --- Memory, eviction and bypass ---

  void EvictForObjectAllocation(int64_t count, bool wait);
  void EvictForObjectAllocation(bool blocking);
  // Throws MutexNotAcquiredException when not blocking and the cache mutex
  // is busy. Returns 1 when an object was evicted, 0 otherwise.
  int EvictOneObject(bool blocking);
  // One eviction attempt under the cache mutex: 1 with the dropped object's
  // number in `*dropped`, 0 when nothing can go, kEvictAgain when the chosen
  // object stayed.
  static constexpr int kEvictAgain = -1;
  int EvictOneObjectUnmutexed(bool blocking, int64_t* dropped)
      REQUIRES(cache_mutex_);
  int64_t ChooseObjectToEvict(bool no_dirty) REQUIRES(cache_mutex_);
  void EvictObject(int64_t object_no);
  bool DropIfCleanByNumber(int64_t object_no) EXCLUDES(cache_mutex_);
  // The drop of a read that finished the object: noted among the recent
  // let-gos, so that a prefetch that planned it earlier leaves it gone.
  void LetGoOfFinishedObject(int64_t object_no) EXCLUDES(cache_mutex_);
  // True when a read finished the object and let it go after `planned`.
  bool LetGoSinceUnmutexed(int64_t object_no, int64_t planned) const
      REQUIRES(cache_mutex_);
  // Gives back a prefetch's reference on the object and drops the object
  // when a read finished it meanwhile (the read's own drop found it busy)
  // or, given `planned`, when a read let the object go after the plan
  // (the prefetch brought in a copy behind the stream).
  void ReleasePrefetchedObject(CachedObject* object,
                               std::optional<int64_t> planned)
      EXCLUDES(cache_mutex_);
  // Drops the object when it is cached, clean, unpinned and unused, waiting
  // for nobody. True when no copy of it is left in the cache, false when a
  // copy stays (dirty, pinned, in use, or the object's mutex busy).
  bool DropCleanObject(int64_t object_no) EXCLUDES(cache_mutex_);
  // False when the cache mutex is busy.
  void UnsyncedWriteAnswered(
      const rpc::ConnectionEpoch& connection_epoch) override {
    unsynced_writes_.Add(connection_epoch);
  }
  void CachedWriteMade(int64_t object_no, Range range,
                       const char* data) override {
    KeepUnsyncedCopy(object_no, range, data);
  }
  bool TryDropIfClean(int64_t object_no,
                      bool holding_reference = false) override
      EXCLUDES(cache_mutex_);
  // Drops every object, losing unwritten data (logged).
  void DiscardAllObjects() EXCLUDES(io_mutex_, cache_mutex_);
  void DiscardAllObjectsUnmutexed() REQUIRES(io_mutex_, cache_mutex_);
  void ReleaseEcObject(int64_t object_no, CachedObject* object, int kind);

  // Each takes the object's switcher shard mutex (Hold and Release every
  // shard in turn); the caller holds none of them.
  // Returns the object's switcher, for EndCachedOperationOf.
  BypassSwitcher* StartCachedOperation(int64_t object_no);
  // StartCachedOperation, and in the same hold of the shard mutex the
  // object when the table holds it, with one more reference for the
  // caller; else null (the cached operation runs either way). Null also
  // while a drop of the object is deciding: the table is then asked under
  // the cache mutex. `*switcher` is the object's switcher.
  CachedObject* StartCachedOperationOnCachedObject(int64_t object_no,
                                                   BypassSwitcher** switcher);
  void EndCachedOperation(int64_t object_no);
  // EndCachedOperation of the switcher that the start returned, without
  // the shard mutex.
  static void EndCachedOperationOf(BypassSwitcher* switcher) {
    switcher->EndCachedOperation();
  }
  bool MaybeStartBypassOperationAndMaybeWait(int64_t object_no);
  void EndBypassOperation(int64_t object_no);
  void HoldAllObjectsCached();
  void ReleaseAllObjectsCached();

  // --- Write-back support ---

  // The per-object step of Deallocate.
  void DeallocateInObject(int64_t object_no, int64_t offset, int64_t length,
                          IoCallback callback);
  // The dirty-object throttle, run when a write is about to create an
  // object.
  void ThrottleDirtyObjects() REQUIRES(cache_mutex_);

  // --- Prefetch ---

  // A prefetch is planned when the stream decides on it and runs later;
  // in between, the stream may read the object to its end and let it go.
  // The plan is the count of such let-gos so far: a prefetch run with it
  // brings back no object that a read finished after the plan was made,
  // and none that a read finished while the prefetch held it. Without a
  // plan the prefetch counts as planned when it starts.
  int64_t PlanPrefetch() const { return finished_objects_let_go_.load(); }
  int64_t Prefetch(int64_t object_no,
                   std::optional<int64_t> planned = std::nullopt);
  void QueuePrefetchRange(const PrefetchOperation::Range& range);
  void StartAsyncPrefetch(PrefetchOperation::Range range);
  void HandlePrefetchQueue();

  // --- Local file size ---

  FileSizeHolder& file_size_holder() { return file_size_holder_; }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetCurrentLocalRealFileSize();
  pbrpc::UpdateFileSizeRequest_FileSizeRecord GetCurrentLocalFileSize();
  int64_t ClampReadToLocalFileSize(int64_t object_no, int64_t offset,
                                   int64_t requested, int64_t bytes_read);
  void InitializeEmptyFileSize();
  void UpdateFileSizeFromTruncate(const pbrpc::OSDWriteResponse& response);
  pbrpc::OSDWriteResponse GetCurrentFileSizeFromStorage();
  void UpdateCurrentFileSizeFromStorage(bool skip_eof_invalidation = false);

  // --- Truncation ---

  void Truncate(int64_t new_file_size, int64_t truncate_epoch)
      EXCLUDES(io_mutex_, cache_mutex_);
  void TruncateEc(int64_t new_file_size, int64_t new_truncate_epoch,
                  int64_t commit_id, bool repair_overwrite,
                  EcStateHolder* ec_state_holder,
                  const std::string& lock_owner_id)
      EXCLUDES(io_mutex_, cache_mutex_);
  void TruncateInCache(int64_t new_size, int64_t truncate_epoch)
      REQUIRES(io_mutex_, cache_mutex_);
  void TruncateCache(int64_t new_size, int64_t truncate_epoch)
      EXCLUDES(io_mutex_, cache_mutex_);
  void TruncateWithPersistentBlockLength(
      int64_t new_file_size, int64_t truncate_epoch,
      const osd::TruncateEcOptions* ec_options, EcStateHolder* ec_state_holder,
      const char* lock_owner_id) REQUIRES_SHARED(direct_switch_mutex_)
      REQUIRES(io_mutex_, cache_mutex_);
  void WriteTruncateEncryptedEc(
      int64_t object_no, int32_t block_no_in_object, const BufferView& buffer,
      int64_t truncate_to_size, int64_t truncate_epoch,
      int64_t expected_block_version, const osd::WriteEcOptions* ec_options,
      const char* lock_owner_id) EXCLUDES(io_mutex_, cache_mutex_);
  // Sends the truncate of `request` to the data service and waits; throws
  // when the call fails or the answer carries no file size that fits the
  // request's size and epoch.
  osd::StorageServiceResponse SendTruncate(
      const osd::StorageServiceRequest& request);
  static bool IsValidTruncateResponse(
      const osd::StorageServiceResponse& response, int64_t epoch, int64_t size);
  virtual void RewriteBlockUnmutexed(
      int64_t object_no, int32_t offset_in_object, int64_t read_length,
      int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
      int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
      const char* lock_owner_id) REQUIRES_SHARED(direct_switch_mutex_)
      REQUIRES(io_mutex_, cache_mutex_);
  virtual void RewriteBlockUnmutexedPiggybacked(
      int64_t object_no, int32_t block_no, int32_t offset_in_object,
      int64_t write_length, int64_t truncate_to_size, int64_t truncate_epoch,
      int64_t expected_read_commit_id, const osd::TruncateEcOptions* ec_options,
      const char* lock_owner_id) REQUIRES_SHARED(direct_switch_mutex_)
      REQUIRES(io_mutex_, cache_mutex_);

  // --- Freeze, close notice, rebuild reset ---

  void FreezeFile(int64_t expected_ec_commit_id)
      EXCLUDES(io_mutex_, cache_mutex_);
  // Writes every dirty object back (the last one carrying the close notice
  // when the policy asks for it) and sends the notice separately when no
  // write carried it. A failed write-back throws; its data stays dirty.
  void Flush() EXCLUDES(io_mutex_, cache_mutex_);
  // Empties the stripe on its data service and drops every cached object,
  // for a rebuild from the other stripes. Throws, asking nothing of the
  // service, while an object is pinned by a user of the cache.
  void ResetStripeForRebuild(const std::string& lock_owner_id,
                             int64_t truncate_epoch)
      EXCLUDES(io_mutex_, cache_mutex_);

  // --- Read-only state (tests, status pages, cached objects) ---

  const std::string& file_id() const { return file_id_; }
  int64_t object_size() const { return object_size_; }
  int32_t block_size() const { return block_size_; }
  bool is_ec_file() const { return is_ec_file_; }
  int64_t current_cache_size_allocated_bytes() const {
    return current_cache_size_allocated_bytes_.load();
  }
  int32_t number_of_cached_objects() const { return number_of_objects_.load(); }
  bool switched_to_direct() const { return switched_to_direct_.load(); }
  bool has_eviction_timer() EXCLUDES(timer_mutex_);
  // Whether that timer is armed on the wheel.
  bool eviction_timer_scheduled() EXCLUDES(timer_mutex_);
  // The allocated bytes change through the cached objects' reservations.
  void AddAllocatedBytes(int64_t bytes) {
    current_cache_size_allocated_bytes_.fetch_add(bytes);
  }

 private:
  // The XTS tweak of a block: its number in the object, or in the stripe
  // file unless the configuration tweaks within the object.
  int32_t BlockTweak(int64_t object_no, int32_t block_no_in_object) const;
  using CacheTable = std::unordered_map<int64_t, CachedObject*>;

  struct AsyncDirectRead;
  // Sends syncFile and checks that its answers cover the unsynced writes
  // (unsynced_writes.h); the caller holds io_mutex_ for writing. An answer
  // over a connection made after some of them were sent cannot vouch, but
  // the network client spreads calls over several connections to the
  // endpoint (one per socket client and target), and the one a write was
  // answered on, or one made before it left, can: the sync goes out
  // again, to the socket client of a write not vouched for yet on each of
  // the channel's targets, then through every socket client on every
  // target in turn (sync_attempt_routes.h), at most kSyncAttemptsToVouch
  // times in all, then EIO; but while every answer of a round of routes
  // came from other replicas than the writes', the routes start again
  // after a pause. Where no connection can (every
  // connection to the service was replaced since), a ping after an answer may
  // show that the run which answered the writes is still the one serving
  // (UnsyncedWrites::UncoveredByRuns); after a restart nothing can.
  // Then, once a probe names another run than a write left under, or the
  // attempts are used up, the stripe sends its copies of the writes since
  // the last sync again (unsynced_write_copies.h) and syncs those, in at
  // most kResendRounds rounds; where it keeps no complete copy, or the
  // rounds are used up, the sync fails with EIO. A failure is reported
  // once: the writes it concerns are forgotten, copies and all. Adds the
  // objects it sent bytes of again to `resent`, also when it throws: what
  // the cache loaded of them after the crash is stale.
  void SyncFileAtDataService(std::set<int64_t>* resent);
  static constexpr int kSyncAttemptsToVouch = 16;
  // When every attempt of a round ended at another replica than the ones
  // that answered the writes left uncovered (theirs could not be resolved
  // or reached for a moment, and the channel failed over), the sync pauses
  // and starts the routes again, pausing at most kUnreachedReplicaWaitMs
  // in all before it fails.
  static constexpr int64_t kUnreachedReplicaPauseMs = 250;
  static constexpr int64_t kUnreachedReplicaWaitMs = 10000;
  static constexpr int kResendRounds = 3;
  // Whether the stripe keeps copies of its unsynced writes: replicated
  // stripes whose data service writes unaligned ranges of plain blocks
  // (the copies are sent again as such writes).
  bool KeepsUnsyncedCopies() const;
  // Keeps a copy of a write made or sent without sync (zeros when `data`
  // is null), or marks the copies incomplete where it cannot.
  void KeepUnsyncedCopy(int64_t object_no, Range range, const char* data);
  // Keeps the copies of a direct write the data service answered: its
  // bytes when unsynced, none of the range's older ones when synced.
  void NoteDirectWriteAnswered(int64_t object_no, Range range, const char* data,
                               bool synced, bool deallocate);
  // Sends every kept copy again without sync, adding its objects to
  // `resent`; throws the first failure.
  void ResendUnsyncedCopies(std::set<int64_t>* resent);
  // Forgets the clean cached blocks of `objects`: bytes sent again past
  // the cache make them stale.
  void ForgetCachedBytesUnmutexed(const std::set<int64_t>& objects)
      REQUIRES(cache_mutex_);
  struct AsyncDirectWrite;

  // The completions of asynchronous direct transfers: they free the
  // transfer's state (answer views, encrypted copy, control) before they
  // call the caller's callback, and leave operations_in_flight_ after it.
  void DirectAsyncReadFinished(std::unique_ptr<AsyncDirectRead> state);
  void DirectAsyncWriteFinished(std::unique_ptr<AsyncDirectWrite> state);

  // Drops the object `object_no` when it is clean, unpinned and unused,
  // waiting for nobody: true when it was dropped, `if_absent` when it was
  // not cached, false when a copy stays.
  bool DropIfCleanOrAbsent(int64_t object_no, bool if_absent)
      EXCLUDES(cache_mutex_);
  // Drops the object at `it` when it is clean (see the drop rules); the
  // iterator moves to the next entry either way.
  bool DropIfClean(CacheTable::iterator* it, bool force_pinned, bool wait,
                   bool holding_reference) REQUIRES(cache_mutex_);
  bool DropForce(CacheTable::iterator* it) REQUIRES(cache_mutex_);
  // The table's bookkeeping after `object` left it.
  void AccountDroppedObjectUnmutexed(CachedObject* object)
      REQUIRES(cache_mutex_);
  void TouchObjectUnmutexed(CachedObject* object) REQUIRES(cache_mutex_);
  // Makes and starts the eviction timer when the table gets its first
  // object. The timer's callback takes cache_mutex_ and timer_mutex_ under
  // the timer's own mutex, so the start goes through the wheel's
  // ScheduleAsync, which takes no lock of the timer's.
  void MaybeStartEvictionTimer() REQUIRES(cache_mutex_);
  void PerformPeriodicEviction();
  void CleanupBypassSwitchers();
  void EvictUnusedObjects();
  bool MakeRoomForObject();
  CachedObject* GetOrCreateObjectForPrefetch(int64_t object_no);
  int64_t PrefetchIntoObject(CachedObject* object,
                             PrefetchOperation::Range range);
  void AnalyseAndMaybeStartHandlePrefetchQueue() REQUIRES(cache_mutex_);
  int64_t DirectReadFinished(RpcControl* control,
                             osd::StorageServiceResponse* response,
                             ReadResultView* view, int64_t object_no,
                             int64_t expected_commit_id, int64_t begin,
                             int64_t size, IoCallback* callback,
                             BlockMarkerView* already_read, int attempt,
                             ReadChecksumSink* sink);
  // The sink that lets a direct read of `range` land in the caller's
  // memory, or nothing when it cannot (see ReadChecksumSink).
  std::unique_ptr<ReadChecksumSink> MakeDirectReadSink(
      Range range, ReadResultView* view,
      const BlockMarkerView* already_read) const;
  // Object `object_no` with one reference for the caller, and memory
  // reserved for `range`, when it is in the table; else null.
  CachedObject* GetObjectIfCached(int64_t object_no, Range range,
                                  AccessPattern pattern) EXCLUDES(cache_mutex_);
  // What GetOrCreateUnmutexed and the memory reservation of
  // GetOrCreateObject do for an object found by
  // StartCachedOperationOnCachedObject, without the cache mutex. Returns
  // `object`, or null with the reference given back when the object is
  // dirty: its entry in the dirty-object index moves under the cache
  // mutex, which the holder of a reference must not wait for (a drop that
  // holds it may wait for the reference). The caller then asks the table.
  CachedObject* UseFoundObject(CachedObject* object, bool force_blocked_a,
                               bool force_blocked_b, AccessPattern pattern,
                               Range range) EXCLUDES(cache_mutex_);
  // Whether the pattern alone asks for a blocked object.
  bool PatternAsksBlocks(AccessPattern pattern) const;
  // Counts an existing object whose layout differs from the one asked for.
  void CountLayoutOfExistingObject(const CachedObject* object,
                                   bool wants_blocks,
                                   bool pattern_asks_blocks) const;
  // The objects of the table, as the switcher shards list them (see
  // SwitcherShard::objects).
  void PublishObjectUnmutexed(CachedObject* object) REQUIRES(cache_mutex_);
  void UnpublishObjectUnmutexed(int64_t object_no) REQUIRES(cache_mutex_);
  // The object's end-of-file offset K from the holder's size.
  int64_t EofOffsetInObject(int64_t object_no);
  int64_t AdjustObjectNumber(int64_t object_no) const;
  bool IsDirectMode(bool direct) const;
  void AbsorbWriteResponse(const osd::StorageServiceResponse& response);
  void WaitForAsyncWritesUnmutexed() REQUIRES(cache_mutex_);
  int64_t MemoryLimit() const;

  // 1-9: identity and layout.
  const std::string& file_id_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t segment_start_offset_;
  const int32_t stripe_index_;
  const bool is_ec_file_;
  const bool has_object_offset_;
  CacheConfiguration* const config_;
  FileSizeHolder file_size_holder_;
  BlockMutex block_mutex_;
  osd::StorageService* const stub_;
  const UpdateSegmentSizeCallback update_segment_size_;

  Mutex cache_mutex_ ACQUIRED_AFTER(io_mutex_);
  CacheTable cache_ GUARDED_BY(cache_mutex_);
  // The objects that reads finished and let go, the latest kRecentLetGos
  // of them: entry n % kRecentLetGos holds the object of the n-th let-go.
  static constexpr int64_t kRecentLetGos = 64;
  std::array<int64_t, kRecentLetGos> recent_let_gos_
      GUARDED_BY(cache_mutex_) = {};
  // Written under cache_mutex_, read without it to plan a prefetch.
  std::atomic<int64_t> finished_objects_let_go_{0};

  Mutex timer_mutex_ ACQUIRED_AFTER(cache_mutex_);
  std::shared_ptr<RegisteredTimer> eviction_timer_ GUARDED_BY(timer_mutex_);

  std::atomic<bool> written_{false};
  std::atomic<bool> read_{false};
  // Set by the first sync that reached the data service: what an earlier
  // open of the file left unsynced is covered from then on.
  std::atomic<bool> synced_{false};
  // Writes sent without sync since the last sync; see unsynced_writes.h.
  UnsyncedWrites unsynced_writes_;
  // The bytes of the writes since the last sync, for sending them again
  // when a restart of the data service lost them; at most the tunable
  // "cache-max-unsynced-copy-bytes" and the cache's memory limit.
  UnsyncedWriteCopies unsynced_copies_;
  std::atomic<bool> close_notice_delivered_{false};

  // The first reader-writer mutex (see the lock order above). Both are
  // taken shared by every read and write and exclusively seldom: their
  // shared holds write no line that other cores share.
  ReadMostlyMutex io_mutex_ ACQUIRED_AFTER(direct_switch_mutex_);
  // The second one: guards the one-way switch to block locking.
  ReadMostlyMutex direct_switch_mutex_;
  std::atomic<bool> switched_to_direct_{false};
  ReferenceCount operations_in_flight_;

  const PrepareRequestCallback prepare_request_cb_;
  const FinishRequestCallback finish_request_cb_;
  const ObjectDroppedCallback object_dropped_cb_;
  const PagecacheStoreCallback pagecache_store_cb_;

  std::atomic<int64_t> current_cache_size_allocated_bytes_{0};
  std::atomic<int32_t> number_of_objects_{0};

  // The bypass switchers, spread by object number over shards of their
  // own mutex: every cached read starts and ends a cached operation, and
  // readers of different objects should not queue for one mutex.
  struct alignas(64) SwitcherShard {
    // The switcher of `object_no`, which must exist (internal check).
    BypassSwitcher& Find(int64_t object_no) REQUIRES(mutex);

    Mutex mutex;
    // Switchers cannot move; a node-based map keeps them in place.
    std::map<int64_t, BypassSwitcher> switchers GUARDED_BY(mutex);
    // The shard's objects of cache_, so that a read of a cached object
    // finds it with its cached operation, without the cache mutex. An
    // entry is added when the object enters the table and removed before
    // a drop decides (CachedObject::TryRemove), put back when the object
    // stays: a reference taken here is one that the drop sees. Changed
    // with cache_mutex_ held as well.
    std::unordered_map<int64_t, CachedObject*> objects GUARDED_BY(mutex);
    // Set by HoldAllObjectsCached: new operations of the shard wait.
    bool all_objects_cached GUARDED_BY(mutex) = false;
    ConditionVariable all_objects_cached_cond;
  };
  static constexpr size_t kSwitcherShards = 16;
  SwitcherShard& ShardOf(int64_t object_no);
  std::array<SwitcherShard, kSwitcherShards> switcher_shards_;

  // Dirty objects by last access, oldest first.
  std::set<std::pair<int64_t, int64_t>> dirty_objects_ GUARDED_BY(cache_mutex_);
  int64_t dirty_object_limit_ GUARDED_BY(cache_mutex_) = 10;
  int64_t last_limit_adjustment_ns_ GUARDED_BY(cache_mutex_);
  int32_t new_object_writes_ GUARDED_BY(cache_mutex_) = 0;
  bool limit_lowered_ GUARDED_BY(cache_mutex_) = false;

  StorageIo* const storage_io_;
  StorageWriteIo* const storage_write_io_;
  BlockCrypto* const crypto_;
  std::shared_ptr<ObjectCacheAllocator> allocator_;
  const bool piggyback_truncate_on_write_;

  Mutex prefetch_queue_mutex_ ACQUIRED_BEFORE(cache_mutex_);
  std::deque<PrefetchOperation::Range> prefetch_queue_
      GUARDED_BY(prefetch_queue_mutex_);
  int64_t last_refused_prefetch_ns_ GUARDED_BY(prefetch_queue_mutex_);
  std::unique_ptr<TaskGroup> prefetch_tasks_;
  std::atomic<int64_t> starting_prefetch_handlers_{0};
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_OBJECT_CACHE_IO_H_
