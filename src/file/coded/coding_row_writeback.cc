// Copyright the libvarnelo authors.
//
// Encode and write-back of a coding row: the parity computed from the
// cached data, the row's dirty blocks and parity written to its stripes
// (whole, in place stripe by stripe, or caught up to stripes behind), and
// the hand-off of the row back to its manager once that is done.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "metrics/histogram_metric.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/trace_log.h"

namespace varnelo {

namespace {

// Clears a flag on every way out of a scope.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>* flag) : flag_(flag) {
    flag_->store(true);
  }
  ~FlagGuard() { flag_->store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>* const flag_;
};

}  // namespace

void CodingRow::Encode(int stripe_filter) {
  VN_CHECK(stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_)
      << "stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_";
  LatencyHistogramMetric::ScopeTimer timer(&GetCodedMetrics().encode_latency);
  std::vector<int32_t> block_rows;
  {
    MutexLock lock(&state_mutex_);
    block_rows = write_record_.WrittenBlockRows();
  }
  if (block_rows.empty()) return;
  const bool legacy =
      GetCodedMetrics().encode_with_legacy_zero_block_encryption.Get();
  std::vector<CachedObject*> objects = referenced_objects();
  // The views keep the blocks alive until the codec is done with them.
  std::vector<std::unique_ptr<EcEncodeMemoryHolder>> holders;
  std::vector<BufferView> views;
  for (const int32_t b : block_rows) {
    auto holder = std::make_unique<EcEncodeMemoryHolder>(
        segment_->GetFileId(), data_blocks_, code_blocks_, b);
    for (int s = 0; s < data_blocks_; ++s) {
      CachedObject* object = objects[s];
      BufferView block;
      if (object != nullptr && object->IsBlockPresent(b)) {
        block = (stripe_filter == kEncodeAllStripes || stripe_filter == s)
                    ? object->GetBlockBuffer(b)
                    : object->GetSnapshotOrBlockBuffer(b);
      }
      if (block.size() < block_size_) {
        // Absent data encodes as zeros.
        BufferView zeros = AllocateBlockBuffer(s, b, legacy);
        if (!block.empty()) {
          std::memcpy(zeros.memory(), block.memory(), block.size());
        }
        block = std::move(zeros);
      }
      holder->SetData(s, block.memory());
      views.push_back(std::move(block));
    }
    for (int p = data_blocks_; p < stripes_; ++p) {
      VN_CHECK(objects[p] != nullptr) << " parity stripe " << p;
      holder->SetData(p, objects[p]->PrepareParityBlock(b));
    }
    holders.push_back(std::move(holder));
  }
  std::vector<EcEncodeMemoryHolder*> to_encode;
  for (const auto& holder : holders) to_encode.push_back(holder.get());
  EncodeBlockRows(to_encode);
  for (int p = data_blocks_; p < stripes_; ++p) {
    objects[p]->CommitFileSizeUpToBlock(block_rows.back());
  }
}

void CodingRow::EncodeBlockRows(
    const std::vector<EcEncodeMemoryHolder*>& block_rows) {
  if (block_rows.empty()) return;
  // Below this many bytes of data a task costs more to hand over than to
  // code on the calling thread.
  constexpr int64_t kMinBytesPerTask = 256 * 1024;
  const int64_t bytes_per_row = int64_t{block_size_} * data_blocks_;
  const int64_t rows = static_cast<int64_t>(block_rows.size());
  const int64_t by_size =
      std::max<int64_t>(1, rows * bytes_per_row / kMinBytesPerTask);
  const int64_t tasks =
      std::min<int64_t>({by_size, rows, int64_t{GetEcEncoderThreadCount()}});
  auto encode = [this, &block_rows](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      encoder_.Encode(block_rows[i]->data(), block_rows[i]->parity());
    }
  };
  if (tasks == 1) {
    encode(0, rows);
    return;
  }
  TaskGroupWithException group(GetEcEncoderThreadPool(),
                               OperationContext::Current());
  for (int64_t t = 0; t < tasks; ++t) {
    const int64_t begin = rows * t / tasks;
    const int64_t end = rows * (t + 1) / tasks;
    group.Add("ReedSolomonEncoder::Encode",
              [&encode, begin, end] { encode(begin, end); });
  }
  group.JoinAndRethrow();
}

void CodingRow::EncodeAndWriteback(bool commit_after, bool row_locked,
                                   bool lease_held) {
  if (!row_locked) LockRow();
  bool full;
  bool dirty;
  {
    MutexLock lock(&state_mutex_);
    full = write_record_.IsCompletelyWritten();
    dirty = write_record_.dirty();
  }
  const int kind = full ? CodingRowManager::kReleaseCompletelyWritten
                        : CodingRowManager::kReleaseKeep;
  try {
    if (dirty) {
      if (lease_held) {
        EncodeAndWritebackOrCatchUp();
      } else {
        segment_->RunWithLeaseReference(
            [this] { EncodeAndWritebackOrCatchUp(); });
      }
    }
  } catch (...) {
    // The row stays dirty in the table; the caller learns of the failure,
    // and in the background a writer that waits for room does (before the
    // release, which may let the manager go).
    if (!lease_held) NoteBackgroundFailure(std::current_exception());
    writeback_queued_.store(false);
    coding_row_manager_->ReleaseRow(this, commit_after, kind);
    throw;
  }
  // Before the release, which may delete the row.
  writeback_queued_.store(false);
  coding_row_manager_->ReleaseRow(this, commit_after, kind);
}

void CodingRow::NoteBackgroundFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PosixErrorException& e) {
    coding_row_manager_->NoteFailedBackgroundWriteback(e.what());
  } catch (...) {
    // Without an errno it only stepped aside (a commit or repair held the
    // gate): the next pass or flush writes the row.
  }
}

void CodingRow::EncodeAndWritebackOrCatchUp() {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCodedMetrics().encode_and_writeback_latency);
  TraceScope trace("CodingRow::EncodeAndWriteback::begin",
                   "CodingRow::EncodeAndWriteback::end");
  const int64_t stale_before = segment_->CountStaleStateWritebacks();
  try {
    EncodeAndWritebackStripes(false, {});
  } catch (const PosixErrorException& e) {
    // A stripe the state found stale is read again by the caller first.
    if (e.posix_errno() != EIO ||
        segment_->CountStaleStateWritebacks() != stale_before) {
      throw;
    }
    const std::set<int> behind = StripesBehindThatWriteBacksNeed();
    if (behind.empty()) throw;
    VN_LOG(kLogWarning) << "Write-back of row " << row_ << " of "
                        << segment_->GetFileId() << " failed (" << e.what()
                        << "); writing it whole to stripes "
                        << JoinNumbers(behind) << " behind as well "
                        << ec_state_holder_->ShortDescription();
    // Returns only once the write-back reached the stripes it needs.
    WriteBackWholeToStripesThatLag(behind);
  }
}

std::set<int> CodingRow::StripesBehindThatWriteBacksNeed() const {
  std::set<int> behind;
  // The blocks of the row that are not dirty load from current stripes
  // alone: one behind may hold a write-back of the row it missed. Stripes
  // that hold another writer's commit are not behind.
  if (ec_state_holder_->CanTolerateFailedStripesForWrite() ||
      !ec_state_holder_->CanRead() ||
      ec_state_holder_->WasCommittedElsewhere()) {
    return behind;
  }
  const int64_t commit_id = ec_state_holder_->GetCurrentCommitId();
  const std::vector<int64_t> commit_ids =
      ec_state_holder_->GetStripeCommitIds();
  for (int s = 0; s < stripes_; ++s) {
    if (ec_state_holder_->IsStripeOutdated(s) &&
        commit_ids.at(static_cast<size_t>(s)) == commit_id) {
      behind.insert(s);
    }
  }
  if (!ec_state_holder_->CanTolerateFailedStripesForWrite(behind))
    behind.clear();
  return behind;
}

std::set<int> CodingRow::EncodeAndWritebackStripes(
    bool whole_anyway, const std::set<int>& catch_up) {
  FlagGuard writing_back(&doing_writeback_);
  bool whole = rewrite_whole_.exchange(false);
  try {
    if (whole || whole_anyway) {
      PrepareWholeRewrite(catch_up);
    } else if (GetCodedMetrics().enable_fast_overwrites.Get() &&
               ec_state_holder_->NeedsInPlaceUpdates(row_)) {
      if (WritebackInPlace()) return {};
      // A stripe lost an earlier step: its new blocks are clean in the
      // cache but not stored, and only the whole row written again from
      // the cache codes what the row holds, now or, should this fail, at
      // the next write-back.
      whole = true;
      PrepareWholeRewrite(catch_up);
    }
    Encode(kEncodeAllStripes);
    MarkEncoded();
    return WritebackRow(catch_up, whole || whole_anyway);
  } catch (...) {
    if (whole) rewrite_whole_.store(true);
    throw;
  }
}

void CodingRow::PrepareWholeRewrite(const std::set<int>& catch_up) {
  if (ec_state_holder_->WasCommittedElsewhere()) {
    // What the cache holds clean may be older than another writer's
    // commit: marked for writing, it would go out as if written here.
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot write row " + std::to_string(row_) + " of " +
            segment_->GetFileId() +
            " whole before its stripes' state is read again after another "
            "writer's commit");
  }
  const int64_t segment_size = segment_->GetSegmentDataSize();
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_size);
  if (lengths.empty()) return;
  const int32_t last = static_cast<int32_t>(lengths.size()) - 1;
  // Stripes that lag behind the segment's commit only on write-backs of
  // rows this client holds unwritten still hold the committed objects,
  // and a row is committed before it is written again: for the blocks
  // that are not dirty those objects are current. They are asked only
  // when too few current stripes are left to decode from.
  PreloadBlockRows(segment_size, 0, last,
                   ec_state_holder_->CanRead() ? std::set<int>{} : catch_up);
  // Snapshots hold content the stripes may never have stored.
  DropDataSnapshots();
  std::vector<CachedObject*> objects = referenced_objects();
  std::vector<char> copy(block_size_);
  for (int32_t block_row = 0; block_row <= last; ++block_row) {
    const Range range(int64_t{block_row} * block_size_, block_size_);
    for (int d = 0; d < data_blocks_; ++d) {
      if (objects[d] == nullptr || lengths[block_row][d] == 0) continue;
      int64_t valid = 0;
      bool is_padding = false;
      BufferView raw = objects[d]->ReadRaw(range, &valid, &is_padding);
      if (is_padding) continue;
      std::fill(copy.begin(), copy.end(), 0);
      std::memcpy(copy.data(), raw.memory(),
                  std::min<int64_t>(raw.size(), block_size_));
      objects[d]->WriteRaw(block_row, copy.data(), valid, false, false);
      MarkRewritten(d, block_row, block_row);
    }
  }
}

std::set<int> CodingRow::WriteBackWholeToStripesThatLag(
    const std::set<int>& lagging) {
  // An outer budget that is smaller stays.
  std::optional<ScopedEcRetryBudget> budget;
  const int32_t outer = ScopedEcRetryBudget::Current();
  if (outer == 0 || outer > kWholeToLaggingAttempts) {
    budget.emplace(kWholeToLaggingAttempts);
  }
  const std::set<int> succeeded = EncodeAndWritebackStripes(true, lagging);
  std::set<int> missed;
  for (const int stripe : lagging) {
    if (succeeded.count(stripe) == 0) missed.insert(stripe);
  }
  return missed;
}

std::set<int> CodingRow::WritebackRow(const std::set<int>& catch_up,
                                      bool rewritten_whole) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCodedMetrics().writeback_latency);
  std::set<int> write_set;
  std::set<int> update_set;
  std::vector<CachedObject*> objects = referenced_objects();
  for (int s = 0; s < stripes_; ++s) {
    if (s >= data_blocks_ ||
        (objects[s] != nullptr && objects[s]->HasDirtyBlocks()) ||
        ec_state_holder_->GetObjectCommitId(s, row_) < 1) {
      write_set.insert(s);
    } else {
      update_set.insert(s);
    }
  }
  const std::set<int> holes = CleanHoles(/*from_snapshots=*/false);
  CodingRowSegment::RowWriteback writeback;
  writeback.write_stripes = std::move(write_set);
  writeback.update_stripes = std::move(update_set);
  writeback.commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_);
  writeback.required = data_blocks_ + segment_->GetRequiredCodeStripeWrites();
  writeback.catch_up_stripes = catch_up;
  const int64_t commit_id = writeback.commit_id;
  const int64_t started = NoteWritebackStarted();
  std::set<int> succeeded =
      segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
  ReflectHolesCoded(holes, succeeded, commit_id);
  // Every data block went out from the copy that held what the row's
  // unfinished write-backs sent, with parity encoded from all of them:
  // whatever of those a restart dropped is stored again.
  if (rewritten_whole) {
    ec_state_holder_->ForgetLostWriteBacksRewrittenWhole(row_, started);
  }
  FinishWriteback(succeeded);
  return succeeded;
}

bool CodingRow::WritebackInPlace() {
  int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_);
  std::vector<CachedObject*> objects = referenced_objects();
  std::set<int> succeeded;
  // The object commit id each stripe took from an earlier step. A step
  // builds on all of them: it moves the other data stripes' ids without
  // sending their blocks, and the parity it writes holds their deltas.
  std::map<int, int64_t> stamped;
  for (int d = 0; d < data_blocks_; ++d) {
    if (objects[d] == nullptr || !objects[d]->HasDirtyBlocks()) continue;
    if (LostEarlierStep(stamped)) return false;
    Encode(d);
    std::set<int> write_set = {d};
    std::set<int> update_set;
    for (int s = 0; s < stripes_; ++s) {
      if (s >= data_blocks_) {
        write_set.insert(s);
      } else if (s != d) {
        update_set.insert(s);
      }
    }
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = std::move(write_set);
    writeback.update_stripes = std::move(update_set);
    writeback.commit_id = commit_id;
    writeback.required = data_blocks_ + segment_->GetRequiredCodeStripeWrites();
    // What the stripes hold before the step: a data stripe that holds no
    // object of the row keeps none, as only ids of objects that exist are
    // moved.
    std::map<int, int64_t> before;
    for (int s = 0; s < stripes_; ++s) {
      const auto it = stamped.find(s);
      before[s] = it != stamped.end()
                      ? it->second
                      : ec_state_holder_->GetObjectCommitId(s, row_);
    }
    // Clean holes code as zeros here; one with blocks to write codes
    // them only until its own step.
    const std::set<int> holes = CleanHoles(/*from_snapshots=*/true);
    NoteWritebackStarted();
    succeeded =
        segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
    ReflectHolesCoded(holes, succeeded, commit_id);
    for (const int stripe : succeeded) {
      const bool moved =
          stripe == d || stripe >= data_blocks_ || before[stripe] >= 1;
      stamped[stripe] = moved ? commit_id : before[stripe];
    }
    // Written back since the last commit from the first step on, so that
    // a state read that shows a step lost records the loss.
    ec_state_holder_->MarkCodingRowWritten(row_);
    ++commit_id;
    // The next stripe is encoded against d's new content.
    objects[d]->DropAllSnapshots();
  }
  FinishWriteback(succeeded);
  MarkEncoded();
  return true;
}

std::set<int> CodingRow::CleanHoles(bool from_snapshots) {
  std::set<int> holes;
  const bool legacy =
      GetCodedMetrics().encode_with_legacy_zero_block_encryption.Get();
  const std::vector<CachedObject*> objects = referenced_objects();
  for (int s = 0; s < data_blocks_; ++s) {
    CachedObject* object = objects[s];
    if (object == nullptr || object->HasDirtyBlocks() ||
        !ec_state_holder_->IsStripeHealthyOrUnused(s) ||
        ec_state_holder_->GetObjectCommitId(s, row_) != 0) {
      continue;
    }
    // What the encode takes for the stripe must be what it takes for
    // absent data: the cache may hold other bytes for it, of an object
    // the stripe lost.
    bool as_absent = true;
    for (int32_t b = 0; b < num_block_rows_ && as_absent; ++b) {
      if (!object->IsBlockPresent(b)) continue;
      const BufferView block = from_snapshots
                                   ? object->GetSnapshotOrBlockBuffer(b)
                                   : object->GetBlockBuffer(b);
      const BufferView absent = AllocateBlockBuffer(s, b, legacy);
      const size_t length = static_cast<size_t>(
          std::min<int64_t>(block.size(), int64_t{block_size_}));
      as_absent = length == 0 ||
                  std::memcmp(block.memory(), absent.memory(), length) == 0;
    }
    if (as_absent) holes.insert(s);
  }
  return holes;
}

void CodingRow::ReflectHolesCoded(const std::set<int>& holes,
                                  const std::set<int>& succeeded,
                                  int64_t commit_id) {
  for (const int s : holes) {
    // A step that wrote the stripe after all moved its id.
    if (succeeded.count(s) == 0 ||
        ec_state_holder_->GetObjectCommitId(s, row_) != 0) {
      continue;
    }
    ec_state_holder_->ReflectHoleCoded(s, row_, commit_id);
  }
}

bool CodingRow::LostEarlierStep(const std::map<int, int64_t>& stamped) const {
  for (const auto& [stripe, commit_id] : stamped) {
    if (ec_state_holder_->GetObjectCommitId(stripe, row_) != commit_id) {
      VN_LOG(kLogWarning)
          << "Stripe " << stripe << " of row " << row_ << " of file "
          << segment_->GetFileId()
          << " lost a step of the row's write-back in place; the row is "
             "written back whole "
          << ec_state_holder_->ShortDescription();
      return true;
    }
  }
  return false;
}

std::set<int> CodingRow::WriteBackParitiesForTruncate(int64_t commit_id) {
  CodingRowSegment::RowWriteback writeback;
  for (int s = data_blocks_; s < stripes_; ++s) {
    if (ec_state_holder_->IsStripeHealthyOrUnused(s)) {
      writeback.write_stripes.insert(s);
    }
  }
  const std::set<int> collected = writeback.write_stripes;
  writeback.commit_id = commit_id;
  writeback.required = ec_state_holder_->GetRequiredParityWrites();
  const std::set<int> succeeded =
      segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
  for (const int stripe : collected) {
    if (succeeded.count(stripe) != 0) continue;
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropSnapshotsAndClearDirty(false);
  }
  return succeeded;
}

void CodingRow::UpdateObjectCommitIds(const std::set<int>& stripes,
                                      int64_t commit_id) {
  CodingRowSegment::RowWriteback writeback;
  writeback.update_stripes = stripes;
  writeback.commit_id = commit_id;
  writeback.required = static_cast<int32_t>(stripes.size());
  segment_->WritebackRowStripes(this, std::move(writeback));
}

void CodingRow::FinishWriteback(const std::set<int>& succeeded) {
  if (!succeeded.empty()) segment_->PublishFileSizeRecord();
  ResetWrittenState();
  writeback_started_.store(kNoWritebackStarted);
  ec_state_holder_->MarkCodingRowWrittenBack(row_);
}

int64_t CodingRow::NoteWritebackStarted() {
  int64_t started = writeback_started_.load();
  if (started == kNoWritebackStarted) {
    started = ec_state_holder_->LossesRecorded();
    writeback_started_.store(started);
  }
  return started;
}
}  // namespace varnelo
