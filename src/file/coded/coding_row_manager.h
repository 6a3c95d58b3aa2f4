// Copyright the libvarnelo authors.
//
// The open coding rows of one coded segment. Writers, truncation, repair
// and readers that need a row get it locked inside a CodingRowHolder;
// readers of a row that is not open register a CodingRowReadReference so
// that no writer opens the row meanwhile. The manager decides when a row's
// parity is encoded and written back: at once when a row was written
// completely, when too many rows are open or the cache budget is short,
// after an idle period (a timer whose period shrinks as the process-wide
// cache fills), and synchronously at every flush. A background write-back
// retries within a bounded budget only; nobody waits for it in person, and
// a writer waiting for room learns of its failure.
//
//   MutexLock lock(manager.read_references_mutex());
//   CodingRowHolder holder = manager.GetOrCreateLockedCodingRowUnmutexed(
//       &lock, row, false, false, pattern, std::nullopt, owner_id);
//   ... write into holder.row() ...
//   holder.MarkForReleaseAsDirty();   // released when `holder` goes
//
// Lock order, one order everywhere: read_references_mutex_, then the
// segment's commit mutex (held only to test or flip the commit gate), then
// rows_mutex_, then a row's row lock, then its state mutex. The gate
// itself (a commit in progress) is waited for with neither manager mutex
// held: a truncation keeps it closed while it takes rows. A holder gives
// the row lock back before it takes rows_mutex_ to release.
//
// Thread-safety: every public method may be called from any thread; the
// `Unmutexed` ones need read_references_mutex_ held by the caller's lock.

#ifndef VARNELO_FILE_CODING_ROW_MANAGER_H_
#define VARNELO_FILE_CODING_ROW_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class CodingRow;
class CodingRowManager;
class CodingRowSegment;
class EcStateHolder;
class Executor;
class RegisteredTimer;

// The pools of coded segments, process-wide, made on first use.
Executor* GetEncodeAndWritebackThreadPool();  // "encode_and_writeback"
Executor* GetEcEncoderThreadPool();           // "ec_encoder"
int GetEcEncoderThreadCount();                // its threads
Executor* GetEcCodingRowsThreadPool();        // "ec_coding_rows"

// Exclusive use of a locked row: holds the row lock and one reference.
// Released (row lock first, then the reference) when it goes.
class CodingRowHolder {
 public:
  CodingRowHolder() = default;
  // Both must be non-null (internal checks).
  CodingRowHolder(CodingRowManager* manager, CodingRow* row);
  CodingRowHolder(CodingRowHolder&& other) noexcept;
  // The target must hold no row (internal check).
  CodingRowHolder& operator=(CodingRowHolder&& other) noexcept;
  ~CodingRowHolder();

  CodingRowHolder(const CodingRowHolder&) = delete;
  CodingRowHolder& operator=(const CodingRowHolder&) = delete;

  // Gives the row back now: as written (ReleaseDirtyRow) when marked so,
  // else plainly; the holder is empty afterwards.
  void Release();
  void MarkForReleaseAsDirty() { dirty_ = true; }
  bool HasRow() const { return coding_row_ != nullptr; }
  CodingRow* row() const { return coding_row_; }
  CodingRow* operator->() const;

 private:
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRow* coding_row_ = nullptr;
  bool dirty_ = false;
};

// A reader's use of a row: either a plain read reference on a row that is
// not open (row number and manager set) or, after an upgrade or when the
// row was open, a holder of the locked row (row number -1).
class CodingRowReadReference {
 public:
  CodingRowReadReference() = default;
  // A plain read reference, counted at the manager already.
  CodingRowReadReference(int64_t row, CodingRowManager* manager);
  // A reference that holds the row.
  explicit CodingRowReadReference(CodingRowHolder holder);
  CodingRowReadReference(CodingRowReadReference&& other) noexcept;
  CodingRowReadReference& operator=(CodingRowReadReference&& other) noexcept;
  // Releases the read reference or the held row.
  ~CodingRowReadReference();

  CodingRowReadReference(const CodingRowReadReference&) = delete;
  CodingRowReadReference& operator=(const CodingRowReadReference&) = delete;

  bool HoldsRow() const { return coding_row_holder_.HasRow(); }
  bool IsReadReference() const { return coding_row_manager_ != nullptr; }
  int64_t row_number() const { return row_; }
  CodingRow* operator->() const;
  CodingRowHolder* holder() { return &coding_row_holder_; }

  // The manager's upgrade steps: forget the manager (it dropped the count
  // itself), then take the new holder over.
  void PrepareForUpgrade();
  void Upgrade(CodingRowHolder holder);

 private:
  int64_t row_ = -1;
  CodingRowManager* coding_row_manager_ = nullptr;
  CodingRowHolder coding_row_holder_;
};

class CodingRowManager {
 public:
  // Release kinds (the stripe caches' kinds of giving an object back).
  static constexpr int kReleaseKeep = 0;
  static constexpr int kReleaseCompletelyWritten = 1;
  static constexpr int kReleaseDiscard = 2;

  CodingRowManager(int32_t data_blocks, int32_t code_blocks,
                   int64_t object_size, int32_t block_size,
                   int64_t max_open_coding_rows, EcStateHolder* ec_state_holder,
                   CodingRowSegment* segment);
  // The table must be empty (internal check): Close first.
  ~CodingRowManager();

  CodingRowManager(const CodingRowManager&) = delete;
  CodingRowManager& operator=(const CodingRowManager&) = delete;

  Mutex* read_references_mutex() RETURN_CAPABILITY(read_references_mutex_) {
    return &read_references_mutex_;
  }

  // --- Taking rows ---

  // The row `row`, locked and referenced, created when it is not open.
  // `lock` holds read_references_mutex_. `size_bounded` pins only the
  // block rows the segment's size reaches (block-level striping);
  // `direct_or_sync` is a write that must reach storage before it returns
  // (then at most one row is open); `expected_truncate_epoch` goes to the
  // row's objects; `owner_id` is the segment's lease owner id. Waits for
  // read references on the row, the commit gate, a free row and cache
  // memory; a caller that keeps the segment's background write-backs out
  // (a restore or catch-up) does not wait for a free row, and takes cache
  // memory from other caches only. Throws PosixErrorException EINTR when the
  // operation is interrupted while waiting for a free row, EcErrorException EIO
  // when the open rows it waits for can no longer be written back (too many
  // stripes outdated, or a background write-back gave up or failed while
  // it waited; the rows keep their data), and what a flush-and-commit
  // before a rewrite throws.
  CodingRowHolder GetOrCreateLockedCodingRowUnmutexed(
      MutexLock* lock, int64_t row, bool size_bounded, bool direct_or_sync,
      AccessPattern pattern, std::optional<int64_t> expected_truncate_epoch,
      const std::string& owner_id) REQUIRES(read_references_mutex_)
      EXCLUDES(rows_mutex_);
  // A reader's use of `row`: the locked row when it is open (or when
  // `create`), else a plain read reference.
  CodingRowReadReference MaybeGetLockedCodingRowForRead(
      int64_t row, bool create, AccessPattern pattern,
      const std::string& owner_id)
      EXCLUDES(read_references_mutex_, rows_mutex_);
  // Turns a plain read reference into one that holds the locked row.
  void UpgradeUnmutexed(MutexLock* lock, int64_t row, bool size_bounded,
                        bool direct_or_sync, AccessPattern pattern,
                        std::optional<int64_t> expected_truncate_epoch,
                        const std::string& owner_id,
                        CodingRowReadReference* reference)
      REQUIRES(read_references_mutex_) EXCLUDES(rows_mutex_);

  // --- Giving rows back ---

  // The caller held the row's lock and one reference. A clean row without
  // references leaves the table; `commit_after` gives back one count of
  // the segment's asynchronous flush-and-commits (or starts it when this
  // emptied the table). Never throws.
  void ReleaseRow(CodingRow* row, bool commit_after, int kind)
      EXCLUDES(rows_mutex_);
  // As ReleaseRow for a row the caller wrote to: it stays in the table
  // dirty; a completely written row is queued for write-back at once.
  void ReleaseDirtyRow(CodingRow* row) EXCLUDES(rows_mutex_);
  void ReleaseReadReference(int64_t row) EXCLUDES(read_references_mutex_);

  // --- Write-back ---

  // Creates and schedules the periodic write-back timer once.
  void StartPeriodicEncodeAndWriteback() EXCLUDES(timer_mutex_);
  // The timer's pass: never waits for a lock. Called other than by the
  // timer, it leaves the timer's schedule as it is.
  void PerformPeriodicEncodeAndWriteback()
      EXCLUDES(timer_mutex_, read_references_mutex_, rows_mutex_);
  // The idle time after which a row is written back, and the timer period.
  static int64_t GetWritebackIntervalMs();
  // The caller added one reference to `row` (and holds its lock when
  // `row_locked`).
  void StartAsyncEncodeAndWriteback(CodingRow* row, bool commit_after,
                                    bool row_locked);
  // Caller holds rows_mutex_; the table is not empty.
  void TriggerEncodeOne() REQUIRES(rows_mutex_);
  // A background write-back of a row failed with `text` (it gave up after
  // its retry budget, or for good); the row stays dirty. A writer that
  // waits for room fails with EIO once one failed since its wait began.
  // Takes no lock but its own: the caller may hold a row lock.
  void NoteFailedBackgroundWriteback(const std::string& text)
      EXCLUDES(failure_mutex_);
  // Encodes and writes back every open row until the table is empty (the
  // caller holds a lease reference and has closed the commit gate). Throws
  // the first write-back failure, the failed row staying dirty in the
  // table, and PosixErrorException EINTR on interruption. The write-backs
  // keep the calling thread's ScopedEcRetryBudget.
  void SyncEncodeAll() EXCLUDES(rows_mutex_);

  // Bytes of each stripe object of row `row` that hold data for a segment
  // of `size` bytes (whole block rows); the row must not lie beyond the
  // size (internal check).
  static int64_t GetBytesInObject(int64_t size, int64_t object_size,
                                  int64_t block_size, int64_t data_stripes,
                                  int64_t row);

  // --- End of life ---

  // Cancels the timer and drops every row once unreferenced (dirty ones
  // with an Error line: the file layer flushes before it closes).
  void Close() EXCLUDES(timer_mutex_, rows_mutex_);
  // Drops every row, discarding its objects in the stripe caches.
  void DropAllRowsDueToUnrecoverableError() EXCLUDES(rows_mutex_);

  // --- Queries ---
  bool HasCodingRows() EXCLUDES(rows_mutex_);
  bool HasDirtyRows() EXCLUDES(rows_mutex_);
  // The open rows that hold data not yet written back, ascending.
  std::vector<int64_t> GetDirtyRows() EXCLUDES(rows_mutex_);
  int64_t NumOpenRows() EXCLUDES(rows_mutex_);
  void WaitForAllRowsReleased() EXCLUDES(rows_mutex_);
  bool RowNeedsCommitBeforeWrite(int64_t row) const;
  // Whether `row` is open; `*dirty` (may be null) tells whether it holds
  // data not yet written back.
  bool IsRowOpen(int64_t row, bool* dirty) EXCLUDES(rows_mutex_);
  // Marks `row`, when it is open and dirty, for a whole rewrite at its next
  // write-back (CodingRow::MarkForWholeRewrite); returns whether it was.
  bool MarkDirtyRowForWholeRewrite(int64_t row) EXCLUDES(rows_mutex_);
  // Whether `row` has read references in flight.
  int32_t ReadReferences(int64_t row) EXCLUDES(read_references_mutex_);

  CodingRowSegment* segment() const { return segment_; }

 private:
  CodingRowHolder LockOpenRowUnmutexed(
      CodingRow* row, std::optional<int64_t> expected_truncate_epoch)
      REQUIRES(rows_mutex_);
  void WaitForAllRowsReleasedUnmutexed(MutexLock* lock) REQUIRES(rows_mutex_);
  void EraseRowUnmutexed(std::map<int64_t, CodingRow*>::iterator it, int kind)
      REQUIRES(rows_mutex_);
  CodingRow* CreateRow(int64_t row, int64_t bytes_per_object,
                       const std::string& owner_id);
  int64_t BytesPerObjectForNewRow(int64_t row, bool size_bounded) const;
  void ReserveCacheMemory(int64_t bytes) EXCLUDES(rows_mutex_);
  // For a writer that waits for room: throws EcErrorException EIO when a
  // background write-back failed since the wait began (the count was
  // `failed_writebacks_before` then) for another reason than stale state,
  // whether or not another one runs now: the rows it waits for may never
  // leave the table, and its caller learns why. Otherwise when no
  // write-back runs, (unless the thread's retry mode is interactive) no
  // lost lock is left for the lease to ask again, and either the stripes
  // are too far outdated for any write-back to succeed or one gave up
  // for stale state since the wait began (the count was
  // `stale_writebacks_before` then), since no row would ever leave the
  // table. The stale one leaves the segment's state marked stale, and the
  // writer's caller reads it again.
  void ThrowIfRowsCannotBeWrittenBackUnmutexed(int64_t stale_writebacks_before,
                                               int64_t failed_writebacks_before)
      REQUIRES(rows_mutex_) EXCLUDES(failure_mutex_);
  int64_t CountFailedBackgroundWritebacks() const;
  // The periodic pass; only a run of the timer itself (`from_timer`)
  // schedules the timer's next run.
  void PeriodicPass(bool from_timer)
      EXCLUDES(timer_mutex_, read_references_mutex_, rows_mutex_);
  bool IsLastRow(int64_t row) const;

  const int32_t data_blocks_;
  const int32_t code_blocks_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t max_open_coding_rows_;
  EcStateHolder* const ec_state_holder_;
  CodingRowSegment* const segment_;

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> periodic_timer_ GUARDED_BY(timer_mutex_);
  // Set by Close: a pass that runs meanwhile does not arm the timer again.
  bool closed_ GUARDED_BY(timer_mutex_) = false;

  Mutex rows_mutex_;
  std::map<int64_t, CodingRow*> coding_rows_ GUARDED_BY(rows_mutex_);
  // Waited on under rows_mutex_.
  ConditionVariable row_removed_cond_;
  ConditionVariable references_released_cond_;

  // Background write-backs that failed, and the last one's text; a leaf
  // lock.
  std::atomic<int64_t> failed_background_writebacks_{0};
  mutable Mutex failure_mutex_;
  std::string last_writeback_failure_ GUARDED_BY(failure_mutex_);

  Mutex read_references_mutex_;
  std::map<int64_t, int32_t> read_references_in_flight_
      GUARDED_BY(read_references_mutex_);
  // Waited on under read_references_mutex_ (a condition serves one mutex).
  ConditionVariable read_references_released_cond_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODING_ROW_MANAGER_H_
