// Copyright the libvarnelo authors.
//
// CodedSegment: a segment whose stripes are the k data stripes and the m
// parity stripes of a Reed-Solomon code (stripe numbers 0 .. k - 1 for data,
// k .. k + m - 1 for parity). The file layer reaches it through BaseSegment's
// virtual interface; besides the base's stripes and size record it owns the
// segment's erasure-coding state (EcStateHolder), its write lease
// (EcLeaseHolder) and its open coding rows (CodingRowManager).
//
// Geometry (k data stripes, S object size, B block size): segment object o
// belongs to coding row r = o / k; row r is object r of every stripe file. A
// write never goes straight to a data service: it lands in the cached
// objects of its row, and the row is encoded and written back later (when it
// is full, idle, under memory pressure, or at a sync or flush). Writes carry
// a commit id above the segment's; until the stripes have committed that id
// (a flush, sync, truncation or conversion) a reader cannot tell whether the
// data and parity of the written rows belong together.
//
//   CodedSegment segment(prefix, factory, updater, file_id, start, length,
//                        object_size, block_size, 1, max_open_rows, 1,
//                        schema, true, open_file_info, ec_version,
//                        per_object_callback, size_retriever);
//   segment.Write(object_no, range, data, WriteOptions{.pattern = p}, {});
//   segment.Sync();    // rows encoded and written back, state committed
//   segment.Close();
//
// Lock order, outermost first, one order everywhere:
//   1. the segment mutex mutex_ (state loading, lease, restore, catch-up,
//      truncation, repair, consistency check; these take coding rows while
//      they hold it);
//   2. the commit gate commit_gate_ (a CommitGate, a capability the
//      annotations check). Its owner (a flush-and-commit, or a truncation
//      between its flush and its end) may take rows, but never waits for
//      mutex_: the flush commits without it, and a truncation takes mutex_
//      before it closes the gate;
//   3. the row manager's read-references mutex (the manager waits for the
//      gate with it released);
//   4. the gate's own mutex (held only to test or flip it), the row
//      manager's rows mutex, then a row's row lock, then its state mutex;
//   5. the EcStateHolder's own mutex and that of the row writer's kept
//      bytes (RowWriter::kept; innermost, the row lock is held around
//      the latter's Add).
// The parts that live beside the segment keep to this order and say how
// in their headers: RowWriter (a write holds its row lock, takes neither
// 1 nor 2 itself), StripeTruncation (1 and 2 held by its caller),
// StripeCatchUp and SegmentRepair (1 held by their caller; the catch-up's
// whole rewrite of rows takes 2 as its owner), StateCommit (2, or 1
// without a row, held by its caller), StripeRequests (takes only 5),
// SegmentPreparation, StateLoader and RelockedStripesCatchUp (1, and 2 for
// the AsGateOwner methods, held by their caller, or taken in this order by
// the methods that take them), SegmentFlush (takes 2, and 1 before it only
// for the stripes' sync; its AsGateOwner methods run with 1 and 2 held),
// SegmentReader (takes 1 to prepare an attempt, releases it before it
// takes a row; its restore of a row owns 2 inside 1), SegmentSizes (1
// held by the caller of its size updates).
// A commit, restore or catch-up waits, with mutex_ or the commit gate held,
// for the background row write-backs in flight (the gate's write-back gate,
// CommitGate::WritebacksOut); such a write-back holds its row lock and
// never waits for either, nor for the commit gate itself: it steps aside
// when the write-back gate is closed.
// The lease holder's mutexes are separate and never call back into the
// segment. mutex_ is never taken while a row lock is held: write-backs record
// their writes through the state holder's own lock, and a row's request to
// re-read the erasure-coding state only tries mutex_ (a thread that holds it
// is loading the state anyway), unless the row works for the very thread
// that holds it (ScopedRowsUnderMutex): that thread waits for the row, and
// the state it would read never changes otherwise.
//
// Thread-safety: every public method may be called from any thread unless
// its comment says otherwise. Methods whose name ends in Unmutexed need
// mutex_ held by the caller, those ending in AsGateOwner the commit gate
// (commit_gate_), most of them mutex_ too; the lock annotations say which,
// and the analysis checks them. The parts that keep a pointer to the
// segment (SegmentPreparation, StateLoader, SegmentFlush,
// RelockedStripesCatchUp, SegmentSizes) use the same names, and say in
// their headers what the analysis cannot check through the pointer;
// SegmentReader's annotations name the segment's mutex itself. The
// recovery flags (recovery_) are under the recovery's own mutex,
// innermost. lease_acquired_, ec_file_restored_, synced_ and the base's
// writeable_ are atomics read without locks. The segment must outlive
// every task it queued: Close waits for them and the destructor checks
// that none is left.

#ifndef VARNELO_FILE_CODED_SEGMENT_H_
#define VARNELO_FILE_CODED_SEGMENT_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/exceptions.h"
#include "base/thread_annotations.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/commit_gate.h"
#include "file/coded/relocked_stripes_catch_up.h"
#include "file/coded/restore_wait.h"
#include "file/coded/row_acquisition.h"
#include "file/coded/row_writer.h"
#include "file/coded/segment_flush.h"
#include "file/coded/segment_preparation.h"
#include "file/coded/segment_repair.h"
#include "file/coded/segment_sizes.h"
#include "file/coded/state_commit.h"
#include "file/coded/state_loader.h"
#include "file/coded/stripe_catch_up.h"
#include "file/coded/stripe_requests.h"
#include "file/coded/stripe_set_recovery.h"
#include "file/coded/stripe_truncation.h"
#include "file/coded/unsynced_row_writes.h"
#include "file/coded/writeback_steps.h"
#include "io/base_segment.h"
#include "io/file_stripe.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace osd {
class StorageServiceRequest;
}  // namespace osd

namespace varnelo {

class ErrorResponseException;
class Executor;
class FileSizeUpdater;
class OpenFileInfo;
class RpcControl;
class SegmentReader;

// The process-wide pools of coded segments that live here (the other three
// are in coding_row_manager.h), made on first use.
Executor* GetEcStripesThreadPool();       // "ec_stripes", threads.ec_stripes
Executor* GetEcStripesAsyncThreadPool();  // "ec_stripes_async"

class CodedSegment : public BaseSegment {
 public:
  // Told every segment object number of a coding row whose stripe object
  // a stripe cache dropped.
  using ObjectCallback = std::function<void(int64_t segment_object_no)>;
  // Fills the response with the file's size and truncate epoch as the
  // metadata service knows them; throws PosixErrorException or
  // VarneloException when it cannot.
  using FileSizeRetriever = SegmentSizes::FileSizeRetriever;
  // One optional size answer per stripe, from a lease acquisition.
  using StripeSizes = StripeRequests::StripeSizes;

  // `file_size_updater` may be null; it and the factory belong to the file
  // and outlive the segment. `max_open_coding_rows` bounds the open coding
  // rows, `required_code_stripe_writes` the parity stripes a write must reach
  // (at most m). A layout that the coded path cannot serve ends the process
  // (internal checks: the length a whole number of rows, B dividing S, the
  // chunk matching the striping) or, for object-level striping while the
  // tunable "object_level_ec" is off, throws VarneloException.
  CodedSegment(const std::string& lease_owner_prefix,
               const BaseFileFactory& base_file_factory,
               FileSizeUpdater* file_size_updater, const std::string& file_id,
               int64_t segment_offset, int64_t segment_max_length,
               int64_t object_size, int32_t block_size,
               int32_t replication_factor, int64_t max_open_coding_rows,
               int32_t required_code_stripe_writes,
               const pbrpc::DistributionSchema& schema, bool writeable,
               std::shared_ptr<OpenFileInfo> open_file_info, int32_t ec_version,
               ObjectCallback object_callback,
               FileSizeRetriever file_size_retriever);
  // Requires no asynchronous flush-and-commit in flight and no open coding
  // row (internal checks): Close first.
  ~CodedSegment() override;

  CodedSegment(const CodedSegment&) = delete;
  CodedSegment& operator=(const CodedSegment&) = delete;

  // ===== BaseSegment's operations, in their order ==========================

  // Open-time size: every stripe's cache takes its share of `segment_size`
  // with `truncate_epoch`, the segment record the size; publishing it does
  // not change the mtime the file's next size update sends. Both out-flags
  // become false; `force_fix` is not used.
  void InitializeFileSize(int64_t segment_size, int64_t truncate_epoch,
                          bool force_fix, bool* stripes_wrong,
                          bool* second_flag) override;
  // Every stripe UNUSED with an empty state
  // (SegmentSizes::InitializeAsEmpty).
  void InitializeNewSegment() override;
  // Sizes come from the lease acquisition; nothing to refresh here.
  void UpdateCurrentFileSizeFromStorage() override;
  // SegmentSizes::InitializeAsEmpty, then the base's marking of every stripe.
  void SetFileHasJustBeenCreated() override;
  // Waits for asynchronous flush-and-commits, drops every coding row (a
  // dirty one is logged: the file flushes before it closes), closes the
  // stripes' caches, gives the lease back.
  void Close() override;
  // One read with retries until it succeeds or too many stripes are
  // unusable (EcErrorException EIO TOO_MANY_STRIPES_UNAVAILABLE). Stripes
  // outdated only for locks a restarted data service forgot are asked for
  // again first; while the rest of those too many are only away (locks
  // the lease asks for again, stripes locked again behind), it goes on for
  // a few of the retry loop's pauses (about seven seconds) before failing.
  // The marker view of `options` as the reader's (SegmentReader::Read).
  int64_t Read(int64_t object_no, Range range, ReadResultView* result,
               const ReadOptions& options, IoCallback io_callback);
  // The piece's part of its object through Read; the cursor cuts a coded
  // segment at its objects only (TakesStripePieces is false).
  int64_t ReadPiece(const LayoutCursor::Piece& piece, ReadResultView* result,
                    const ReadOptions& options,
                    IoCallback io_callback) override {
    return Read(piece.object_no, Range(piece.offset_in_object, piece.length),
                result, options, std::move(io_callback));
  }
  // Throws VarneloException "EC underlays not implemented yet".
  int64_t ReadDirtyAndDiscard(int64_t object_no, Range range,
                              ReadResultView* result,
                              BlockMarkerView* read_blocks) override;
  // The reader's (SegmentReader::Prefetch).
  int32_t Prefetch(int64_t object_no, IoCallback io_callback) override;
  void Prefetch(PrefetchOperation::Range range) override;
  // Puts the bytes into the coding row of `object_no` and marks them dirty.
  // A direct or synchronous write (the caller's flags as the file's policy
  // applies them) returns only after the row was written back and the
  // state committed. Deallocation throws ErrorResponseException
  // NOT_IMPLEMENTED; interruption between pieces PosixErrorException EINTR
  // (the pieces written stay dirty); failures to prepare the segment for
  // writing throw what the preparation throws.
  void Write(int64_t object_no, Range range, const char* data,
             const WriteOptions& options, IoCallback io_callback);
  // The piece's part of its object through Write.
  void WritePiece(const LayoutCursor::Piece& piece, const char* data,
                  const WriteOptions& options,
                  IoCallback io_callback) override {
    Write(piece.object_no, Range(piece.offset_in_object, piece.length), data,
          options, std::move(io_callback));
  }
  // Prepares for writing, flushes and commits, releases the lease, then
  // syncs every stripe file. A failure is thrown and the rows that could not
  // be written back stay dirty. When the data services lost write-backs of
  // this client that no commit had made durable (a restart), the stripes'
  // state is learnt again and committed, and the rows lost are written
  // again from what this client wrote into them since the last sync
  // (RowWriter::SendLostWriteBacksAgain); a loss it cannot make good so
  // makes the sync throw PosixErrorException EIO, once per such loss.
  void Sync() override;
  // Flush and commit without the data-service sync.
  void Flush() override;
  // Freezes every UNUSED or HEALTHY stripe at the current commit id. No
  // commit may be pending (internal check).
  void Freeze() override;
  // Truncates the segment to `new_segment_size` at the data services,
  // rewriting the parity of the row of the new end. A cut that keeps bytes
  // first takes the lease for writing, whose answers tell what the stripes
  // hold when the segment's record does not (after a truncating open). An
  // encrypted segment with object-level striping cannot re-encode that
  // row: a truncate that leaves data in it throws PosixErrorException
  // (EOPNOTSUPP) before anything is changed.
  void TruncateOnStorage(int64_t new_segment_size,
                         int64_t truncate_epoch) override;
  // Marks the segment opened for writing; throws VarneloException "File
  // <id> is read-only and cannot be opened with write permissions" once it
  // was switched to emergency reading. Returns the previous flag.
  bool SetWriteable() override;
  void CatchUp(const std::vector<int>& stripes) override;
  void GetRebuildState(jni::EcRebuildState* state) override;
  void RebuildObject(int64_t row, const std::vector<int>& stripes) override;
  void RebuildStripes(const std::vector<int>& stripes) override;
  bool ConvertEcEncryption() override;
  // Ends with an EcErrorException that carries the verdict.
  void CheckConsistencyAndRepair(
      int64_t timestamp_s,
      const std::vector<int64_t>& stripe_replica_set_version) override;
  // Under mutex_, UpdateEcStateUnmutexed.
  void UpdateEcState() override;
  // UpdateEcState, then RefreshFileSizesChangedElsewhere whether or not a
  // row changed. Stripes that did not answer count as unknown until they
  // do: what this client recorded of them may predate the other writer's
  // write-backs. Takes mutex_ for the state only.
  void UpdateEcStateAfterOtherWriters() override EXCLUDES(mutex_);
  // SegmentReader::SwitchToEmergencyReading.
  void ResetEcStateForReading() override;
  // Waits for a running flush, then drops every coding row unwritten.
  void DiscardUnwrittenData() override;
  std::string GetEcStateString() override;
  nlohmann::json GetRedundancyStatus() override;
  // Always the whole segment: {0, segment_max_length_}.
  Range AlignRangeToBlocks(int64_t offset, int64_t length) override;
  bool SupportsEcOperations() override { return true; }
  // Hands the segment's record to the file once the lease is held.
  void ValidateFileSize() override;
  // Dropped (answering true) while a restore, catch-up, rebuild or
  // conversion rewrites old data; otherwise the base's.
  bool MarkDirty() override;

  // ===== Operations of the coded segment ===================================

  // The health report (a JSON object).
  nlohmann::json GetHealthReport();
  // Stripes LOST, or OUTDATED for more than a lock that the lease asks for
  // again (EcLeaseHolder::AsksLockAgain) or a lag of a stripe locked again
  // behind that a writer's catch-up takes away: those no wait brings back.
  // Not atomic over the stripes.
  int32_t CountStripesGoneForGood();
  // Passes that an operation which found more stripes away than the code
  // tolerates may go round its retry loop before it fails (the restore's
  // own waits among them, RestoreWait).
  static constexpr int32_t kPassesWhileStripesAway =
      RestoreWait::kPassesWhileStripesAway;
  // Whether the caller may go round once more for stripes that are only
  // away: `gone_for_good` (stripes no wait brings back) no more than there
  // are parity stripes, and fewer than kPassesWhileStripesAway passes
  // counted in `*passes`, which a true answer counts up.
  bool MayWaitForStripesAway(int32_t gone_for_good, int32_t* passes);
  // The same after a read (CountStripesGoneForGood).
  bool MayWaitForStripesAway(int32_t* passes) {
    return MayWaitForStripesAway(CountStripesGoneForGood(), passes);
  }

  // --- Access preparation (mutex_ held by the caller) ---

  // The repair preparation of maintenance operations (retry mode forced to
  // interactive): lease, restore or size updates, erroneous stripes checked.
  EcLeaseReference EnsureRepairableUnmutexed() REQUIRES(mutex_);
  EcLeaseReference EnsureRepairable() EXCLUDES(mutex_);

  // --- Erasure-coding state ---

  // Re-reads every stripe's state (all requests in flight at once). When
  // `silent` is given, it receives the stripes that did not answer.
  void UpdateEcStateUnmutexed(std::vector<int>* silent = nullptr)
      REQUIRES(mutex_);
  // While one stands, this thread holds mutex_ and waits for rows that it
  // runs itself: their requests to read the stripes' state again read it
  // under the held mutex instead of finding the segment busy. A row that
  // loads from stripes the state read last found silent (a restart) learns
  // that they answer again only so. Scopes nest.
  class ScopedRowsUnderMutex {
   public:
    explicit ScopedRowsUnderMutex(const CodedSegment* segment);
    ~ScopedRowsUnderMutex();
    ScopedRowsUnderMutex(const ScopedRowsUnderMutex&) = delete;
    ScopedRowsUnderMutex& operator=(const ScopedRowsUnderMutex&) = delete;
    // Whether this thread stands in a scope for `segment`.
    static bool Covers(const CodedSegment* segment);

   private:
    const CodedSegment* const previous_;
  };

  // --- Commit ---

  // Full commit of every stripe at the highest commit id written. The
  // caller owns the commit gate (a flush-and-commit, a truncation):
  // CommitEcStateAsGateOwner; or holds mutex_ and no coding row (a
  // conversion): CommitEcStateUnmutexed. Throws EcErrorException EIO when
  // fewer stripes than k + required code stripe writes are healthy or
  // unused: a stripe's write-back may have been refused since the caller
  // looked (StateCommit::CommitOnEveryStripe).
  void CommitEcStateAsGateOwner(bool repair_overwrite,
                                bool all_objects_restored)
      REQUIRES(commit_gate_);
  void CommitEcStateUnmutexed(bool repair_overwrite, bool all_objects_restored)
      REQUIRES(mutex_);
  // Through the commit gate: commit, then report to the file size updater.
  void CommitEcState() EXCLUDES(mutex_, commit_gate_);

  // --- Truncation ---

  // Encrypted segments: rewrites the block row before the new end.
  void PrepareEncryptedTruncate(int64_t segment_size);

  // --- Accessors ---

  EcStateHolder* ec_state_holder() { return &ec_state_holder_; }
  EcLeaseHolder* ec_lease_holder() { return &ec_lease_holder_; }
  CodingRowManager* coding_row_manager() { return &coding_row_manager_; }
  // The catch-up and the repair of the stripes, for a caller that holds
  // mutex_ (see their headers).
  StripeCatchUp* stripe_catch_up() { return &stripe_catch_up_; }
  SegmentRepair* segment_repair() { return &segment_repair_; }
  // The preparation for writing and the restore, the reads of the state
  // again, and the flush-and-commit with its recovery passes (see their
  // headers for the locks their callers hold).
  SegmentPreparation* preparation() { return &preparation_; }
  StateLoader* state_loader() { return &state_loader_; }
  SegmentFlush* flush() { return &flush_; }
  // The reads and the sizes (see their headers).
  SegmentReader* segment_reader() { return reader_.get(); }
  SegmentSizes* segment_sizes() { return &sizes_; }
  // Tests keep the background write-backs out (CommitGate::WritebacksOut)
  // to keep whole rows dirty until the write that filled them has returned.
  CommitGate* commit_gate() RETURN_CAPABILITY(commit_gate_) {
    return &commit_gate_;
  }
  int32_t required_code_stripe_writes() const {
    return required_code_stripe_writes_;
  }
  int64_t segment_max_length() const { return segment_max_length_; }
  // segment_max_length_ / (k S) - 1.
  int64_t GetLastCodingRow() const;
  bool IsBlockLevelStriping() const;
  // Asked of stripe 0's storage file.
  bool IsEncrypted() const;
  // The segment's logical size (its record).
  int64_t GetSegmentDataSize();
  Mutex* mutex() RETURN_CAPABILITY(mutex_) { return &mutex_; }
  bool lease_acquired() const { return lease_acquired_.load(); }

  // --- Lease ---

  // Gives the lease back when it has been unused for
  // "ec.release_unused_lease_after_s" and nothing waits to be committed;
  // never waits for a lock.
  void ReleaseIdleLease();

 private:
  friend class RelockedStripesCatchUp;
  friend class SegmentFlush;
  friend class SegmentPreparation;
  friend class SegmentReader;
  friend class StateLoader;

  // What the coding rows see of the segment (CodingRowSegment's names clash
  // with BaseSegment's, so the segment implements it through this member).
  class RowSegment final : public CodingRowSegment {
   public:
    explicit RowSegment(CodedSegment* segment) : segment_(segment) {}
    const std::string& GetFileId() const override;
    int64_t segment_max_length() const override;
    int64_t GetSegmentDataSize() override;
    bool IsBlockLevelStriping() const override;
    int32_t GetRequiredCodeStripeWrites() const override;
    ObjectCacheIO* GetStripeCache(int stripe) override;
    void WaitWhileCommitInProgress() override;
    bool IsFlushInProgress() override;
    void FlushAndCommitBeforeRewrite() override;
    void AddAsyncFlushAndCommit() override;
    void ReleaseAsyncFlushAndCommit() override;
    void StartAsyncFlushAndCommit() override;
    void ReleaseIdleLease() override;
    void RunWithLeaseReference(const std::function<void()>& body) override;
    std::string GetLeaseOwnerId() override;
    bool HasLostLocksToAskAgain() override;
    int64_t CountStaleStateWritebacks() override;
    bool KeepsBackgroundWritebacksOut() override;
    void RunRetried(const std::string& operation_name,
                    const std::function<bool()>& attempt) override;
    RowWritebackResult WritebackRowStripes(CodingRow* row,
                                           RowWriteback writeback) override;
    // Only when mutex_ is free or this thread holds it for its rows
    // (ScopedRowsUnderMutex; see the top of this file).
    bool UpdateEcState() override;
    void PublishFileSizeRecord() override;

   private:
    CodedSegment* const segment_;
  };

  // The geometry checks of construction (internal checks and the
  // object-level refusal).
  void CheckLayout() const;
  // The per-row callback of the stripes' caches.
  void ForEachObjectOfRow(int64_t row) const;
  // `options` with `sync` and `direct` as the file's cache configuration
  // applies them.
  WriteOptions EffectiveWriteOptions(const WriteOptions& options) const;

  const std::string lease_owner_prefix_;
  const int64_t segment_max_length_;
  const int32_t required_code_stripe_writes_;
  // The stripes as the lease and the operations over stripes take them.
  std::vector<FileStripe*> stripe_list_;
  EcStateHolder ec_state_holder_;
  EcLeaseHolder ec_lease_holder_;
  // The row write-back steps and commits in flight, for the state reads
  // (declared before the classes that take its address).
  WritebackSteps writeback_steps_;
  // The requests to single stripes and the reads of their state.
  StripeRequests stripe_requests_;
  RowSegment row_segment_;
  CodingRowManager coding_row_manager_;
  // The cuts of a truncation and of a restore.
  StripeTruncation stripe_truncation_;
  // The writes into rows, and the bytes kept of them until a sync vouched
  // for them (see Sync).
  RowWriter row_writer_;
  FileSizeUpdater* const file_size_updater_;
  const ObjectCallback object_callback_;

  Mutex mutex_ ACQUIRED_BEFORE(commit_gate_);
  // Set once the segment was prepared for writing (lease, restore or
  // catch-up, first-access check); never cleared.
  std::atomic<bool> lease_acquired_{false};

  // The commit gate and the background write-backs' gate (see the top of
  // this file).
  CommitGate commit_gate_;

  // Raised while a restore, catch-up, rebuild or conversion rewrites data
  // that the file already knows: size news are not passed up meanwhile.
  std::atomic<bool> ec_file_restored_{false};
  // The truncate epoch of this segment's truncation under way, -1 for none.
  // The metadata service answers with it before the stripes are cut, and
  // the end row's parity rewrite reconstructs from what they hold until
  // then: a stripe cache told of the new end would read zeros instead.
  std::atomic<int64_t> truncating_to_epoch_{-1};
  // Set at the end of every Sync; later writes count as synchronous.
  std::atomic<bool> synced_{false};
  // The recovery flags, under the recovery's own mutex: the state found
  // stale when a write-back or a commit was refused for object commit ids
  // the stripes no longer hold (no commit is sent while it is; the next
  // preparation for writing without unwritten rows reads the state again
  // and repairs: SegmentFlush::RetryAfterStaleState,
  // SegmentPreparation::EnsureAvailableDevices); the row
  // write-backs that gave up for such ids (a writer waiting for room ends
  // its wait when one did meanwhile: RowSegment::CountStaleStateWritebacks);
  // the restores put off in a row before a restore (SegmentPreparation);
  // and the stripes a repair of RelearnStripeStateUnmutexed that failed for
  // the moment left gone: the stripes LOST when none of its requests found
  // a stripe damaged or gone (EcStateHolder::CountStripesFoundBad) nor left
  // one unusable that was usable before, else CountStripesGoneForGood. The
  // stripes outdated when the state was read are the ones a restore
  // brings back from the others, and it reads from them: they tell
  // nothing of the chances of the next attempt.
  StripeSetRecovery recovery_;
  // The commits of the state, and what follows them.
  StateCommit state_commit_;
  // The catch-up of the stripes that lag behind.
  StripeCatchUp stripe_catch_up_;
  // The rebuild of stripes and the consistency check.
  SegmentRepair segment_repair_;
  // The parts that drive the segment's own steps: the preparation for
  // writing and the restore, the reads of the state again, the flush-and-
  // commit and its recovery passes (with the count of the asynchronous
  // ones), and the catch-up of the stripes locked again behind. Each keeps
  // a pointer to the segment and works on its members as a friend.
  SegmentPreparation preparation_;
  StateLoader state_loader_;
  SegmentFlush flush_;
  RelockedStripesCatchUp relocked_catch_up_;

  // The segment's size record and its stripes' sizes.
  SegmentSizes sizes_;
  // The reads, their preparation and emergency reading. Held through a
  // pointer: its lock annotations name this segment's mutex, which takes
  // the whole class.
  const std::unique_ptr<SegmentReader> reader_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_H_
