// Copyright the libvarnelo authors.

#include "file/coded/coding_row_manager.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/object_cache_allocator.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_segment.h"
#include "tasks/registered_timer.h"
#include "tasks/task_group.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr int kEncodeAndWritebackThreads = 64;
// Waits for a free row are cut into slices so that a writer notices an
// interruption and re-triggers a write-back that may have failed.
constexpr int64_t kFreeRowWaitMs = 500;
constexpr int64_t kEmptyTableWaitMs = 1000;
// Failed attempts after which a background write-back gives up, as do the
// lease negotiations and the retry loops inside it: with the pauses about
// twelve seconds, longer than a device stays away for a moment and than a
// lease needs to lock lost stripes again. Retrying for ever, it kept a
// writer that waits for room waiting with it when the stripes could not
// take the row (outdated ones that only the writer's next preparation
// catches up, another writer's locks).
constexpr int32_t kBackgroundWritebackAttempts = 6;

int64_t NowWallMs() { return Clock::Get()->NowRealtimeMillis(); }

int EncoderThreads() {
  const int hardware = static_cast<int>(std::thread::hardware_concurrency());
  return hardware < 4 ? 2 : hardware - 2;
}

[[noreturn]] void ThrowRowWaitInterrupted(const std::string& file_id) {
  throw PosixErrorException(EINTR, "Operation interrupted " + file_id);
}

}  // namespace

Executor* GetEncodeAndWritebackThreadPool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("encode_and_writeback", kEncodeAndWritebackThreads);
  return pool;
}

Executor* GetEcEncoderThreadPool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("ec_encoder", EncoderThreads());
  return pool;
}

int GetEcEncoderThreadCount() { return EncoderThreads(); }

Executor* GetEcCodingRowsThreadPool() {
  static ThreadPoolExecutor* pool = GetStaticThreadPool(
      "ec_coding_rows",
      std::max(1, GetCodedMetrics().coding_rows_threads.Get()));
  return pool;
}

// --- CodingRowHolder --------------------------------------------------------

CodingRowHolder::CodingRowHolder(CodingRowManager* manager, CodingRow* row)
    : coding_row_manager_(manager), coding_row_(row) {
  VN_CHECK(coding_row_manager_ != nullptr);
  VN_CHECK(coding_row_ != nullptr);
}

CodingRowHolder::CodingRowHolder(CodingRowHolder&& other) noexcept
    : coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_(std::exchange(other.coding_row_, nullptr)),
      dirty_(std::exchange(other.dirty_, false)) {}

CodingRowHolder& CodingRowHolder::operator=(CodingRowHolder&& other) noexcept {
  if (this == &other) return *this;
  VN_CHECK(coding_row_ == nullptr);
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_ = std::exchange(other.coding_row_, nullptr);
  dirty_ = std::exchange(other.dirty_, false);
  return *this;
}

CodingRowHolder::~CodingRowHolder() { Release(); }

void CodingRowHolder::Release() {
  if (coding_row_manager_ == nullptr) return;
  CodingRowManager* manager = std::exchange(coding_row_manager_, nullptr);
  CodingRow* row = std::exchange(coding_row_, nullptr);
  if (std::exchange(dirty_, false)) {
    manager->ReleaseDirtyRow(row);
  } else {
    manager->ReleaseRow(row, false, CodingRowManager::kReleaseKeep);
  }
}

CodingRow* CodingRowHolder::operator->() const {
  VN_CHECK(coding_row_ != nullptr);
  return coding_row_;
}

// --- CodingRowReadReference -------------------------------------------------

CodingRowReadReference::CodingRowReadReference(int64_t row,
                                               CodingRowManager* manager)
    : row_(row), coding_row_manager_(manager) {}

CodingRowReadReference::CodingRowReadReference(CodingRowHolder holder)
    : coding_row_holder_(std::move(holder)) {}

CodingRowReadReference::CodingRowReadReference(
    CodingRowReadReference&& other) noexcept
    : row_(other.row_),
      coding_row_manager_(std::exchange(other.coding_row_manager_, nullptr)),
      coding_row_holder_(std::move(other.coding_row_holder_)) {}

CodingRowReadReference& CodingRowReadReference::operator=(
    CodingRowReadReference&& other) noexcept {
  if (this == &other) return *this;
  if (coding_row_manager_ != nullptr) {
    coding_row_manager_->ReleaseReadReference(row_);
  }
  coding_row_holder_.Release();
  row_ = other.row_;
  coding_row_manager_ = std::exchange(other.coding_row_manager_, nullptr);
  coding_row_holder_ = std::move(other.coding_row_holder_);
  return *this;
}

CodingRowReadReference::~CodingRowReadReference() {
  if (coding_row_manager_ != nullptr) {
    VN_CHECK(!coding_row_holder_.HasRow());
    coding_row_manager_->ReleaseReadReference(row_);
  }
  // The holder releases a held row as it goes.
}

CodingRow* CodingRowReadReference::operator->() const {
  VN_CHECK(coding_row_holder_.HasRow());
  return coding_row_holder_.row();
}

void CodingRowReadReference::PrepareForUpgrade() {
  VN_CHECK(!coding_row_holder_.HasRow());
  coding_row_manager_ = nullptr;
}

void CodingRowReadReference::Upgrade(CodingRowHolder holder) {
  VN_CHECK(coding_row_manager_ == nullptr);
  row_ = -1;
  coding_row_holder_ = std::move(holder);
}

// --- CodingRowManager -------------------------------------------------------

CodingRowManager::CodingRowManager(int32_t data_blocks, int32_t code_blocks,
                                   int64_t object_size, int32_t block_size,
                                   int64_t max_open_coding_rows,
                                   EcStateHolder* ec_state_holder,
                                   CodingRowSegment* segment)
    : data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      object_size_(object_size),
      block_size_(block_size),
      max_open_coding_rows_(std::max<int64_t>(1, max_open_coding_rows)),
      ec_state_holder_(ec_state_holder),
      segment_(segment) {}

CodingRowManager::~CodingRowManager() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    closed_ = true;
    timer = periodic_timer_;
  }
  if (timer != nullptr) timer->Cancel();
  MutexLock lock(&rows_mutex_);
  VN_CHECK(coding_rows_.empty()) << " file " << segment_->GetFileId();
}

bool CodingRowManager::RowNeedsCommitBeforeWrite(int64_t row) const {
  if (GetCodedMetrics().enable_fast_overwrites.Get()) return false;
  return ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(row) ||
         ec_state_holder_->NeedsInPlaceUpdates(row);
}

CodingRowHolder CodingRowManager::LockOpenRowUnmutexed(
    CodingRow* row, std::optional<int64_t> expected_truncate_epoch) {
  row->AddReference();
  row->LockRow();
  if (expected_truncate_epoch.has_value()) {
    row->SetObjectValue(expected_truncate_epoch);
  }
  return CodingRowHolder(this, row);
}

CodingRowHolder CodingRowManager::GetOrCreateLockedCodingRowUnmutexed(
    MutexLock* lock, int64_t row, bool size_bounded, bool direct_or_sync,
    AccessPattern pattern, std::optional<int64_t> expected_truncate_epoch,
    const std::string& owner_id) {
  TraceScope trace("CodingRowManager::GetOrCreateLockedCodingRow::begin",
                   "CodingRowManager::GetOrCreateLockedCodingRow::end");
  CodedMetrics& metrics = GetCodedMetrics();

  // A write that must reach storage before it returns is the only user of
  // the segment's rows while it runs.
  if (direct_or_sync) {
    MutexLock rows_lock(&rows_mutex_);
    WaitForAllRowsReleasedUnmutexed(&rows_lock);
  }

  // Readers of this row that did not open it read storage directly; a
  // writer must not change the row under them. The commit gate is waited
  // for without read_references_mutex_: a truncation keeps the gate closed
  // while it looks its rows up here, so a writer parked at the gate with
  // that mutex held would block it for good.
  while (true) {
    while (read_references_in_flight_.count(row) != 0) {
      read_references_released_cond_.Wait(lock);
    }
    // Through the mutex itself: the caller's lock stays the owner, and
    // holds the mutex again when the wait throws.
    {
      MutexUnlock unlocked(&read_references_mutex_);
      segment_->WaitWhileCommitInProgress();
    }
    if (read_references_in_flight_.count(row) == 0) break;
  }

  bool rewrite_needs_commit = RowNeedsCommitBeforeWrite(row);
  if (!rewrite_needs_commit) {
    MutexLock rows_lock(&rows_mutex_);
    auto it = coding_rows_.find(row);
    if (it != coding_rows_.end()) {
      CodingRow* open_row = it->second;
      open_row->AddReference();
      // The row lock is waited for under rows_mutex_: its holder gives it
      // back before it takes rows_mutex_ to release the row.
      open_row->LockRow();
      if (expected_truncate_epoch.has_value()) {
        open_row->SetObjectValue(expected_truncate_epoch);
      }
      if (RowNeedsCommitBeforeWrite(row) ||
          (direct_or_sync && open_row->IsDirty())) {
        open_row->UnlockRow();
        open_row->TouchAndRelease();
        if (!open_row->HasReferences()) references_released_cond_.NotifyAll();
        rewrite_needs_commit = true;
      } else {
        return CodingRowHolder(this, open_row);
      }
    }
  }

  if (rewrite_needs_commit) {
    metrics.rewrite_to_flushed_uncommitted_row.Increment();
    {
      MutexLock rows_lock(&rows_mutex_);
      WaitForAllRowsReleasedUnmutexed(&rows_lock);
    }
    // Not with read_references_mutex_: the flush waits for the commit gate
    // (see above).
    {
      MutexUnlock unlocked(&read_references_mutex_);
      segment_->FlushAndCommitBeforeRewrite();
    }
    while (read_references_in_flight_.count(row) != 0) {
      read_references_released_cond_.Wait(lock);
    }
  }

  {
    MutexLock rows_lock(&rows_mutex_);
    auto it = coding_rows_.find(row);
    if (it != coding_rows_.end()) {
      VN_CHECK(!rewrite_needs_commit ||
               !ec_state_holder_->CodingRowWasWrittenOnCurrentCommitId(row))
          << " row " << row;
      return LockOpenRowUnmutexed(it->second, expected_truncate_epoch);
    }
  }

  // Waiting for room: counted while inside, whichever way we leave.
  metrics.wait_for_coding_row.IncrementBy(1);
  struct WaitGauge {
    ~WaitGauge() { GetCodedMetrics().wait_for_coding_row.DecrementBy(1); }
  } wait_gauge;

  const int64_t limit = direct_or_sync ? 1 : max_open_coding_rows_;
  // Room comes from background write-backs; a caller that keeps them out
  // (never a direct or synchronous write) would wait for ever, and goes
  // beyond the bound until its work is done.
  if (direct_or_sync || !segment_->KeepsBackgroundWritebacksOut()) {
    MutexLock rows_lock(&rows_mutex_);
    if (static_cast<int64_t>(coding_rows_.size()) >= limit) {
      metrics.waited_for_coding_row.Increment();
      size_t remembered = coding_rows_.size();
      const int64_t stale_before = segment_->CountStaleStateWritebacks();
      const int64_t failed_before = CountFailedBackgroundWritebacks();
      while (true) {
        TriggerEncodeOne();
        row_removed_cond_.WaitForMilliseconds(&rows_lock, kFreeRowWaitMs);
        if (IsCurrentOperationInterrupted()) {
          ThrowRowWaitInterrupted(segment_->GetFileId());
        }
        const size_t now_open = coding_rows_.size();
        if (now_open != remembered) {
          if (static_cast<int64_t>(now_open) < limit) break;
          remembered = now_open;
        }
        if (coding_rows_.empty()) break;
        ThrowIfRowsCannotBeWrittenBackUnmutexed(stale_before, failed_before);
      }
    }
  }

  const int64_t bytes_per_object = BytesPerObjectForNewRow(row, size_bounded);
  ReserveCacheMemory(bytes_per_object * (data_blocks_ + code_blocks_));

  CodingRow* new_row = CreateRow(row, bytes_per_object, owner_id);
  // The objects are pinned before the row becomes visible: a reader or the
  // periodic pass never sees a row without them.
  new_row->PinObjects(bytes_per_object,
                      /*all_stripes_blocked=*/false, expected_truncate_epoch,
                      pattern);
  MutexLock rows_lock(&rows_mutex_);
  metrics.active_coding_rows.Increment();
  metrics.created_coding_rows.Increment();
  coding_rows_.emplace(row, new_row);
  CodingRowHolder holder = LockOpenRowUnmutexed(new_row, std::nullopt);
  if (direct_or_sync) VN_CHECK(coding_rows_.size() == 1);
  return holder;
}

CodingRow* CodingRowManager::CreateRow(int64_t row, int64_t bytes_per_object,
                                       const std::string& owner_id) {
  (void)bytes_per_object;
  return new CodingRow(this, ec_state_holder_, segment_, row,
                       static_cast<int32_t>(object_size_ / block_size_),
                       data_blocks_, code_blocks_, block_size_,
                       segment_->IsBlockLevelStriping(), owner_id);
}

int64_t CodingRowManager::BytesPerObjectForNewRow(int64_t row,
                                                  bool size_bounded) const {
  if (!size_bounded || !segment_->IsBlockLevelStriping()) return object_size_;
  const int64_t size = segment_->GetSegmentDataSize();
  const int64_t row_begin = row * data_blocks_ * object_size_;
  const int64_t row_end = row_begin + data_blocks_ * object_size_;
  if (size <= row_begin || size >= row_end) return object_size_;
  return GetBytesInObject(size, object_size_, block_size_, data_blocks_, row);
}

void CodingRowManager::ReserveCacheMemory(int64_t bytes) {
  ObjectCacheAllocator* allocator = ObjectCacheAllocator::Get().get();
  const int64_t stale_before = segment_->CountStaleStateWritebacks();
  const int64_t failed_before = CountFailedBackgroundWritebacks();
  while (!allocator->TryAllocate(bytes)) {
    MutexLock rows_lock(&rows_mutex_);
    // No row of this segment can give memory back: other caches must.
    if (coding_rows_.empty() || segment_->KeepsBackgroundWritebacksOut()) {
      GetCodedMetrics().wait_for_global_cache.Increment();
      rows_lock.Unlock();
      allocator->Allocate(bytes);
      return;
    }
    TriggerEncodeOne();
    // Bounded slices: a row whose write-back failed stays in the table and
    // frees nothing, and the writer must notice an interruption.
    row_removed_cond_.WaitForMilliseconds(&rows_lock, kFreeRowWaitMs);
    if (IsCurrentOperationInterrupted()) {
      ThrowRowWaitInterrupted(segment_->GetFileId());
    }
    ThrowIfRowsCannotBeWrittenBackUnmutexed(stale_before, failed_before);
  }
}

int64_t CodingRowManager::CountFailedBackgroundWritebacks() const {
  return failed_background_writebacks_.load();
}

void CodingRowManager::NoteFailedBackgroundWriteback(const std::string& text) {
  {
    MutexLock lock(&failure_mutex_);
    last_writeback_failure_ = text;
  }
  failed_background_writebacks_.fetch_add(1);
}

void CodingRowManager::ThrowIfRowsCannotBeWrittenBackUnmutexed(
    int64_t stale_writebacks_before, int64_t failed_writebacks_before) {
  // Checked before the write-backs under way: the row that failed is
  // queued again at once and would keep one running at every look. One
  // that found stale state is answered below, by reading the state again.
  if (CountFailedBackgroundWritebacks() != failed_writebacks_before &&
      segment_->CountStaleStateWritebacks() == stale_writebacks_before) {
    std::string failure;
    {
      MutexLock lock(&failure_mutex_);
      failure = last_writeback_failure_;
    }
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot write " + segment_->GetFileId() +
                               ": a write-back of its open rows failed, and "
                               "they keep their data: " +
                               failure);
  }
  // A write-back under way may still lock lost stripes again and find them
  // holding what was recorded, also one that negotiates the lease anew
  // after every lock was lost (the lock states then show no lost lock
  // between its rounds); only once none runs is the verdict final.
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDoingWriteback()) return;
  }
  // Nor while the lease asks lost locks again: the write-back that the
  // next round triggers does, as write-backs and commits wait for that. An
  // interactive caller gives up with the write-back that gave up instead,
  // or it would wait as long as the device stays away.
  if (GetRpcRetryMode() != kRpcRetryModeInteractive &&
      segment_->HasLostLocksToAskAgain()) {
    return;
  }
  // A write-back that found stripes holding other objects than the state
  // expects leaves its row for the next pass, which finds them alike: the
  // background passes would go round for ever. The state is read again
  // only by the writer's operation, once it sees the failure.
  if (segment_->CountStaleStateWritebacks() != stale_writebacks_before) {
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot write " + segment_->GetFileId() +
                               " while its open rows' write-backs find "
                               "stripes holding other objects than its "
                               "state expects.");
  }
  // The write-backs give up with EIO here, and only a new lease catches
  // the outdated stripes up: that comes with the next write's preparation,
  // never while this writer waits with its lease reference held.
  if (ec_state_holder_->CanTolerateFailedStripesForWrite()) return;
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         "Cannot write " + segment_->GetFileId() +
                             " as too many stripes are outdated to write its "
                             "open rows back.");
}

CodingRowReadReference CodingRowManager::MaybeGetLockedCodingRowForRead(
    int64_t row, bool create, AccessPattern pattern,
    const std::string& owner_id) {
  MutexLock lock(&read_references_mutex_);
  {
    MutexLock rows_lock(&rows_mutex_);
    auto it = coding_rows_.find(row);
    if (it != coding_rows_.end()) {
      VN_CHECK(read_references_in_flight_.find(row) ==
               read_references_in_flight_.end())
          << " row " << row;
      return CodingRowReadReference(
          LockOpenRowUnmutexed(it->second, std::nullopt));
    }
  }
  if (create) {
    return CodingRowReadReference(GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, pattern, std::nullopt, owner_id));
  }
  ++read_references_in_flight_[row];
  return CodingRowReadReference(row, this);
}

void CodingRowManager::UpgradeUnmutexed(
    MutexLock* lock, int64_t row, bool size_bounded, bool direct_or_sync,
    AccessPattern pattern, std::optional<int64_t> expected_truncate_epoch,
    const std::string& owner_id, CodingRowReadReference* reference) {
  auto it = read_references_in_flight_.find(row);
  VN_CHECK(it != read_references_in_flight_.end()) << " row " << row;
  if (--it->second == 0) {
    read_references_in_flight_.erase(it);
    read_references_released_cond_.NotifyAll();
  }
  reference->PrepareForUpgrade();
  reference->Upgrade(GetOrCreateLockedCodingRowUnmutexed(
      lock, row, size_bounded, direct_or_sync, pattern, expected_truncate_epoch,
      owner_id));
}

void CodingRowManager::ReleaseReadReference(int64_t row) {
  MutexLock lock(&read_references_mutex_);
  auto it = read_references_in_flight_.find(row);
  VN_CHECK(it != read_references_in_flight_.end()) << " row " << row;
  if (--it->second == 0) {
    read_references_in_flight_.erase(it);
    read_references_released_cond_.NotifyAll();
  }
}

int32_t CodingRowManager::ReadReferences(int64_t row) {
  MutexLock lock(&read_references_mutex_);
  auto it = read_references_in_flight_.find(row);
  return it == read_references_in_flight_.end() ? 0 : it->second;
}

// --- Giving rows back -------------------------------------------------------

void CodingRowManager::EraseRowUnmutexed(
    std::map<int64_t, CodingRow*>::iterator it, int kind) {
  CodingRow* row = it->second;
  row->ReleaseReferencedObjects(kind);
  delete row;
  GetCodedMetrics().active_coding_rows.DecrementBy(1);
  row_removed_cond_.NotifyAll();
  coding_rows_.erase(it);
}

void CodingRowManager::ReleaseRow(CodingRow* row, bool commit_after, int kind) {
  TraceScope trace("CodingRowManager::ReleaseRow");
  row->UnlockRow();
  bool start_async_commit = false;
  {
    MutexLock lock(&rows_mutex_);
    row->TouchAndRelease();
    if (!row->HasReferences()) {
      if (!row->IsDirty()) {
        auto it = coding_rows_.find(row->row());
        VN_CHECK(it != coding_rows_.end() && it->second == row)
            << " row " << row->row();
        EraseRowUnmutexed(it, kind);
        start_async_commit = commit_after && coding_rows_.empty();
      }
      references_released_cond_.NotifyAll();
    }
  }
  // The commit gate is never entered with rows_mutex_ held.
  if (start_async_commit) {
    segment_->StartAsyncFlushAndCommit();
  } else if (commit_after) {
    segment_->ReleaseAsyncFlushAndCommit();
  }
}

bool CodingRowManager::IsLastRow(int64_t row) const {
  return row + 1 == segment_->segment_max_length() /
                        (int64_t{data_blocks_} * object_size_);
}

void CodingRowManager::ReleaseDirtyRow(CodingRow* row) {
  TraceScope trace("CodingRowManager::ReleaseDirtyRow");
  row->UnlockRow();
  MutexLock lock(&rows_mutex_);
  row->TouchAndRelease();
  if (!row->HasReferences()) {
    if (row->IsCompletelyWritten()) {
      GetCodedMetrics().fully_marked_coding_rows_released.Increment();
      row->AddReference();
      StartAsyncEncodeAndWriteback(row, IsLastRow(row->row()), false);
    }
    references_released_cond_.NotifyAll();
  }
}

// --- Write-back -------------------------------------------------------------

int64_t CodingRowManager::GetWritebackIntervalMs() {
  CodedMetrics& metrics = GetCodedMetrics();
  const double usage = ObjectCacheAllocator::Get()->GetUtilization();
  const int64_t max_ms =
      int64_t{metrics.max_idle_secs_before_writeback.Get()} * 1000;
  if (usage <= metrics.adaptive_writeback_at_cache_usage.Get()) return max_ms;
  const int64_t min_ms =
      int64_t{metrics.min_idle_secs_before_writeback.Get()} * 1000;
  const double clamped = std::min(1.0, std::max(0.0, usage));
  // Truncated to whole milliseconds; the nudge keeps 80 % at 6000 ms
  // rather than the 5999.999... that binary fractions give.
  return std::max(static_cast<int64_t>(max_ms * (1.0 - clamped) + 1e-6),
                  min_ms);
}

void CodingRowManager::StartPeriodicEncodeAndWriteback() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    if (periodic_timer_ != nullptr || closed_) return;
    periodic_timer_ = std::make_shared<RegisteredTimer>(
        "CodingRowManager::PerformPeriodicEncodeAndWriteback",
        [this] { PeriodicPass(/*from_timer=*/true); });
    timer = periodic_timer_;
  }
  GetDefaultTimer()->Schedule(timer, GetWritebackIntervalMs());
}

void CodingRowManager::PerformPeriodicEncodeAndWriteback() {
  PeriodicPass(/*from_timer=*/false);
}

void CodingRowManager::PeriodicPass(bool from_timer) {
  auto reschedule = [this, from_timer] {
    // The timer runs this pass holding its own mutex, which Reschedule
    // takes otherwise: from another thread, under timer_mutex_, that is
    // the reverse order, and deadlocks against a run of the timer that
    // waits for timer_mutex_ here.
    if (!from_timer) return;
    const int64_t interval = GetWritebackIntervalMs();
    MutexLock lock(&timer_mutex_);
    if (!closed_ && periodic_timer_ != nullptr) {
      periodic_timer_->Reschedule(interval);
    }
  };
  if (segment_->IsFlushInProgress()) {
    reschedule();
    return;
  }
  if (!read_references_mutex_.TryLock()) {
    reschedule();
    return;
  }
  AdoptedLock read_references_lock(&read_references_mutex_);
  bool start_async_commit = false;
  bool release_idle_lease = false;
  {
    if (!rows_mutex_.TryLock()) {
      reschedule();
      return;
    }
    AdoptedLock rows_lock(&rows_mutex_);
    if (coding_rows_.empty()) {
      if (ec_state_holder_->NeedsCommit()) {
        start_async_commit = true;
      } else {
        release_idle_lease = true;
      }
    }
    const bool only_one = coding_rows_.size() == 1;
    const int64_t now = NowWallMs();
    for (auto& [number, row] : coding_rows_) {
      if (row->IsDoingWriteback() || row->HasReferences()) continue;
      const int64_t last_use = row->last_use_ms();
      if (last_use <= 0 || now - last_use <= GetWritebackIntervalMs()) {
        continue;
      }
      row->AddReference();
      ec_state_holder_->MarkCodingRowWritten(number);
      row->LockRow();
      GetCodedMetrics().async_encode_and_writeback.Increment();
      StartAsyncEncodeAndWriteback(row, only_one, true);
    }
  }
  // The gate and the lease are entered without the rows mutex.
  if (start_async_commit) {
    segment_->AddAsyncFlushAndCommit();
    GetCodedMetrics().async_flush_and_commit.Increment();
    segment_->StartAsyncFlushAndCommit();
  } else if (release_idle_lease) {
    segment_->ReleaseIdleLease();
  }
  reschedule();
}

void CodingRowManager::StartAsyncEncodeAndWriteback(CodingRow* row,
                                                    bool commit_after,
                                                    bool row_locked) {
  if (commit_after) segment_->AddAsyncFlushAndCommit();
  row->MarkWritebackQueued();
  CodingRowSegment* segment = segment_;
  GetEncodeAndWritebackThreadPool()->Add(
      "CodingRow::EncodeAndWriteback",
      [row, commit_after, row_locked, segment] {
        ScopedEcRetryBudget budget(kBackgroundWritebackAttempts);
        try {
          row->EncodeAndWriteback(commit_after, row_locked,
                                  /*lease_held=*/false);
        } catch (const VarneloException& e) {
          // The row stays dirty in the table and is written back later.
          VN_LOG(kLogWarning) << "Failed to write back coding row of "
                              << segment->GetFileId() << ": " << e.what();
        }
      });
}

void CodingRowManager::TriggerEncodeOne() {
  TraceScope trace("CodingRowManager::TriggerEncodeOne");
  if (coding_rows_.empty()) return;
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDoingWriteback()) return;
  }
  GetCodedMetrics().overflow_encodes_triggered.Increment();
  auto chosen = coding_rows_.begin();
  for (auto it = coding_rows_.begin(); it != coding_rows_.end(); ++it) {
    if (!it->second->HasReferences()) {
      chosen = it;
      break;
    }
  }
  VN_CHECK(chosen->second != nullptr);
  chosen->second->AddReference();
  StartAsyncEncodeAndWriteback(chosen->second, false, false);
}

void CodingRowManager::SyncEncodeAll() {
  TraceScope trace("CodingRowManager::SyncEncodeAll");
  // Rounds until the table is empty: a writer that passed the commit gate
  // before it closed may still dirty a row after that row's write-back,
  // and a row that a holder or a queued write-back uses comes back later.
  // A write-back that fails ends the flush with its error. The write-backs
  // run on the pool for this thread and keep its retry budget.
  const int32_t budget = ScopedEcRetryBudget::Current();
  while (true) {
    TaskGroupWithException group(GetEncodeAndWritebackThreadPool(),
                                 OperationContext::Current());
    {
      MutexLock lock(&rows_mutex_);
      if (coding_rows_.empty()) return;
      bool queued = false;
      for (auto& [number, row] : coding_rows_) {
        if (row->HasReferences()) continue;
        row->AddReference();
        group.Add("CodingRow::EncodeAndWriteback", [row = row, budget] {
          std::optional<ScopedEcRetryBudget> bounded;
          if (budget > 0) bounded.emplace(budget);
          row->EncodeAndWriteback(false, false, /*lease_held=*/true);
        });
        queued = true;
      }
      if (!queued) {
        references_released_cond_.WaitForMilliseconds(&lock, kEmptyTableWaitMs);
      }
    }
    group.JoinAndRethrow();
    if (IsCurrentOperationInterrupted()) {
      ThrowRowWaitInterrupted(segment_->GetFileId());
    }
  }
}

int64_t CodingRowManager::GetBytesInObject(int64_t size, int64_t object_size,
                                           int64_t block_size,
                                           int64_t data_stripes, int64_t row) {
  if (size >= object_size * data_stripes * (row + 1)) return object_size;
  const int64_t bytes = size - object_size * data_stripes * row;
  VN_CHECK(bytes < data_stripes * object_size) << " bytes " << bytes;
  const int64_t block_row_bytes = data_stripes * block_size;
  const int64_t block_rows = (bytes + block_row_bytes - 1) / block_row_bytes;
  const int64_t result = block_size * block_rows;
  VN_CHECK(result >= 0 && result <= object_size)
      << " result " << result << " object size " << object_size
      << " block rows " << block_rows;
  return result;
}

// --- End of life ------------------------------------------------------------

void CodingRowManager::Close() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    closed_ = true;
    timer = periodic_timer_;
  }
  if (timer != nullptr) timer->Cancel();
  MutexLock lock(&rows_mutex_);
  while (!coding_rows_.empty()) {
    auto it = coding_rows_.begin();
    if (it->second->HasReferences()) {
      references_released_cond_.Wait(&lock);
      continue;
    }
    if (it->second->IsDirty()) {
      VN_LOG(kLogError) << "File " << segment_->GetFileId()
                        << " dirty on close";
    }
    EraseRowUnmutexed(it, kReleaseKeep);
  }
}

void CodingRowManager::DropAllRowsDueToUnrecoverableError() {
  MutexLock lock(&rows_mutex_);
  WaitForAllRowsReleasedUnmutexed(&lock);
  while (!coding_rows_.empty()) {
    auto it = coding_rows_.begin();
    VN_CHECK(!it->second->HasReferences());
    EraseRowUnmutexed(it, kReleaseDiscard);
  }
}

// --- Queries ----------------------------------------------------------------

bool CodingRowManager::HasCodingRows() {
  MutexLock lock(&rows_mutex_);
  return !coding_rows_.empty();
}

bool CodingRowManager::HasDirtyRows() {
  MutexLock lock(&rows_mutex_);
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDirty()) return true;
  }
  return false;
}

std::vector<int64_t> CodingRowManager::GetDirtyRows() {
  MutexLock lock(&rows_mutex_);
  std::vector<int64_t> rows;
  for (const auto& [number, row] : coding_rows_) {
    if (row->IsDirty()) rows.push_back(number);
  }
  return rows;
}

bool CodingRowManager::IsRowOpen(int64_t row, bool* dirty) {
  MutexLock lock(&rows_mutex_);
  auto it = coding_rows_.find(row);
  if (it == coding_rows_.end()) return false;
  if (dirty != nullptr) *dirty = it->second->IsDirty();
  return true;
}

bool CodingRowManager::MarkDirtyRowForWholeRewrite(int64_t row) {
  MutexLock lock(&rows_mutex_);
  auto it = coding_rows_.find(row);
  if (it == coding_rows_.end() || !it->second->IsDirty()) return false;
  it->second->MarkForWholeRewrite();
  return true;
}

int64_t CodingRowManager::NumOpenRows() {
  MutexLock lock(&rows_mutex_);
  return static_cast<int64_t>(coding_rows_.size());
}

void CodingRowManager::WaitForAllRowsReleased() {
  MutexLock lock(&rows_mutex_);
  WaitForAllRowsReleasedUnmutexed(&lock);
}

void CodingRowManager::WaitForAllRowsReleasedUnmutexed(MutexLock* lock) {
  while (true) {
    bool referenced = false;
    for (const auto& [number, row] : coding_rows_) {
      if (row->HasReferences()) {
        referenced = true;
        break;
      }
    }
    if (!referenced) return;
    references_released_cond_.Wait(lock);
  }
}

}  // namespace varnelo
