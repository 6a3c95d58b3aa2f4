// Copyright the libvarnelo authors.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/row_acquisition.h"
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

// How often, and first how far apart (doubling), a commit or read short of
// stripes asks for lost locks again before it goes on without them.
constexpr int32_t kRelockAttempts = 5;
constexpr int64_t kRelockPauseMs = 50;

// The failed attempts after which each retry loop of a flush that a write
// runs itself (to make room for its row, RowAcquisition) gives up in turn:
// as many as a background write-back makes, so that a failure that
// retrying does not heal still ends the write (EIO) instead of keeping it
// waiting.
constexpr int32_t kWriterFlushAttempts = 6;

std::vector<FileStripe*> StripePointers(
    const std::vector<std::unique_ptr<FileStripe>>& stripes) {
  std::vector<FileStripe*> list;
  list.reserve(stripes.size());
  for (const auto& stripe : stripes) list.push_back(stripe.get());
  return list;
}

bool IsBlockLevel(const pbrpc::DistributionSchema& schema) {
  return schema.striping_method() == pbrpc::DistributionSchema::BLOCK_LEVEL;
}

int32_t SegmentNumber(int64_t segment_offset, int64_t segment_max_length) {
  return segment_max_length > 0
             ? static_cast<int32_t>(segment_offset / segment_max_length)
             : 0;
}

int64_t RowsPerSegment(int64_t segment_max_length, int64_t object_size,
                       int32_t data_stripes) {
  const int64_t row_bytes = object_size * std::max(1, data_stripes);
  return row_bytes > 0 ? segment_max_length / row_bytes : 0;
}

[[noreturn]] void ThrowInterrupted(const std::string& file_id) {
  throw PosixErrorException(EINTR, "Operation interrupted " + file_id);
}

// Waits for the stripes' tasks of one per-stripe step.
class StripeTasks {
 public:
  explicit StripeTasks(Executor* executor) : executor_(executor) {}
  ~StripeTasks() { Join(); }
  void Add(const std::string& name, std::function<void()> task) {
    pending_.Increase();
    executor_->Add(name, [this, task = std::move(task)] {
      task();
      pending_.Decrease();
    });
  }
  void Join() { pending_.WaitForNoReferences(); }

 private:
  Executor* const executor_;
  ReferenceCount pending_;
};

}  // namespace

Executor* GetEcStripesThreadPool() {
  static ThreadPoolExecutor* pool = GetStaticThreadPool(
      "ec_stripes", std::max(1, GetCodedMetrics().ec_stripes_threads.Get()));
  return pool;
}

Executor* GetEcStripesAsyncThreadPool() {
  static ThreadPoolExecutor* pool = GetStaticThreadPool(
      "ec_stripes_async",
      std::max(1, GetCodedMetrics().ec_async_stripes_threads.Get()));
  return pool;
}

// ===== Construction ========================================================

CodedSegment::CodedSegment(
    const std::string& lease_owner_prefix,
    const BaseFileFactory& base_file_factory,
    FileSizeUpdater* file_size_updater, const std::string& file_id,
    int64_t segment_offset, int64_t segment_max_length, int64_t object_size,
    int32_t block_size, int32_t replication_factor,
    int64_t max_open_coding_rows, int32_t required_code_stripe_writes,
    const pbrpc::DistributionSchema& schema, bool writeable,
    std::shared_ptr<OpenFileInfo> open_file_info, int32_t ec_version,
    ObjectCallback object_callback, FileSizeRetriever file_size_retriever)
    : BaseSegment(
          base_file_factory, file_id, segment_offset, segment_max_length,
          object_size, block_size, replication_factor, schema, writeable,
          [this](int, int64_t row) { ForEachObjectOfRow(row); },
          PagecacheStoreCallback(),
          [this](osd::StorageServiceRequest* request, int stripe_no) {
            if (request->has_read_request()) PrepareRequest(request, stripe_no);
          }),
      lease_owner_prefix_(lease_owner_prefix),
      segment_max_length_(segment_max_length),
      required_code_stripe_writes_(required_code_stripe_writes),
      stripe_list_(StripePointers(stripes_)),
      ec_state_holder_(
          file_id, SegmentNumber(segment_offset, segment_max_length),
          segment_max_length, data_blocks_, coding_blocks_, block_size,
          object_size, required_code_stripe_writes,
          RowsPerSegment(segment_max_length, object_size, data_blocks_),
          IsBlockLevel(schema), ClampEcVersion(ec_version), open_file_info),
      ec_lease_holder_(&ec_state_holder_, &stripe_list_, data_blocks_, file_id,
                       SegmentNumber(segment_offset, segment_max_length),
                       lease_owner_prefix_, open_file_info),
      row_segment_(this),
      coding_row_manager_(data_blocks_, coding_blocks_, object_size, block_size,
                          max_open_coding_rows, &ec_state_holder_,
                          &row_segment_),
      file_size_updater_(file_size_updater),
      file_size_retriever_(std::move(file_size_retriever)),
      object_callback_(std::move(object_callback)),
      unsynced_writes_(std::max<int64_t>(1, max_open_coding_rows) *
                       data_blocks_ * object_size) {
  CheckLayout();
  if (file_size_updater_ != nullptr) {
    file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  }
}

CodedSegment::~CodedSegment() {
  VN_CHECK(async_flush_and_commits_in_flight_.value() == 0)
      << " file " << file_id_;
}

void CodedSegment::CheckLayout() const {
  VN_CHECK(segment_max_length_ % (int64_t{data_blocks_} * object_size_) == 0)
      << " segment_max_length_ % (data_blocks_ * object_size) == 0: "
      << segment_max_length_ << " " << data_blocks_ << " " << object_size_;
  VN_CHECK(object_size_ % block_size_ == 0)
      << " object_size % block_size == 0: " << object_size_ << " "
      << block_size_;
  if (IsBlockLevelStriping()) {
    VN_CHECK(block_size_ == chunk_size_)
        << " block_size_ == chunk_size_: " << block_size_ << " " << chunk_size_;
    return;
  }
  VN_CHECK(object_size_ == chunk_size_)
      << " object_size_ == chunk_size_: " << object_size_ << " " << chunk_size_;
  VN_THROW_UNLESS(GetCodedMetrics().object_level_ec.Get(),
                  "EC with object level striping is not available yet");
}

void CodedSegment::ForEachObjectOfRow(int64_t row) const {
  if (!object_callback_ || data_blocks_ < 1) return;
  for (int64_t i = 0; i < data_blocks_; ++i) {
    object_callback_(row * data_blocks_ + i);
  }
}

// ===== Accessors ============================================================

int64_t CodedSegment::GetLastCodingRow() const {
  return segment_max_length_ / (int64_t{data_blocks_} * object_size_) - 1;
}

bool CodedSegment::IsBlockLevelStriping() const {
  return IsBlockLevel(distribution_schema_);
}

bool CodedSegment::IsEncrypted() const { return GetBaseFile(0)->IsEncrypted(); }

int64_t CodedSegment::GetSegmentDataSize() {
  return GetFileSizeRecord().logical_size_in_bytes();
}

// ===== Writing ==============================================================

bool CodedSegment::IsDirectOrSyncWrite(bool sync, bool direct) const {
  const CacheConfiguration* config =
      GetObjectCacheIO(0)->GetCacheConfiguration();
  return config->EffectiveDirectIo(direct) || config->EffectiveSyncWrites(sync);
}

void CodedSegment::Write(int64_t object_no, Range range, const char* data,
                         bool sync, bool direct, IoCallback io_callback,
                         bool deallocate,
                         std::optional<int64_t> expected_truncate_epoch,
                         AccessPattern pattern) {
  TraceScope trace("CodedSegment::Write::begin", "CodedSegment::Write::end");
  if (range.size() == 0) {
    if (io_callback) io_callback(0);
    return;
  }
  VN_CHECK(object_no >= 0) << " object_no >= 0: " << object_no;
  VN_CHECK(Range(0, object_size_).contains(range))
      << " Range(0, object_size_).contains(range): Range{" << range.Begin()
      << "," << range.size() << "} " << object_size_;
  if (deallocate) {
    throw ErrorResponseException(pbrpc::NOT_IMPLEMENTED,
                                 "Calling deallocate on " + file_id_ +
                                     " which is not supported for EC files");
  }
  const int64_t max = object_size_ * object_no + range.End();
  VN_CHECK(max <= segment_max_length_)
      << "Writing out of segment bounds!"
      << "object_no: " << object_no << " max: " << max;

  const bool direct_or_sync = IsDirectOrSyncWrite(sync, direct);
  EcLeaseReference reference;
  {
    MutexLock lock(&mutex_);
    reference = EnsureWriteableUnmutexed();
  }
  const std::string owner_id = ec_lease_holder_.GetLeaseOwnerId();
  WriteIntoRow(object_no, range, data, direct_or_sync, pattern,
               expected_truncate_epoch, owner_id);
  if (io_callback) io_callback(range.size());
}

void CodedSegment::WriteIntoRow(int64_t object_no, Range range,
                                const char* data, bool direct_or_sync,
                                AccessPattern pattern,
                                std::optional<int64_t> expected_truncate_epoch,
                                const std::string& owner_id) {
  CodedMetrics& metrics = GetCodedMetrics();
  const int64_t k = data_blocks_;
  const int64_t row = object_no / k;
  const int64_t row_offset =
      (object_size_ * object_no + range.Begin()) % (object_size_ * k);
  if (IsCurrentOperationInterrupted()) ThrowInterrupted(file_id_);
  // A commit of an earlier write may have taken the lease anew.
  DiscardRowsChangedElsewhere();
  // The whole write lies in one coding row (one segment object): it takes
  // the row once and puts every chunk into it under that one lock, so that
  // the block rows it needs are loaded in one go and a direct write is
  // written back and committed once, not once per chunk.
  CodingRowHolder holder = TakeRowForWrite(
      row, direct_or_sync, pattern, expected_truncate_epoch, owner_id,
      [&](CodingRowHolder* held) {
        (*held)->PrepareBlockRowsForWrite(
            GetSegmentDataSize(), Range(row_offset, range.size()), pattern);
      });
  PutIntoRow(&holder, object_no, range, data, expected_truncate_epoch, pattern);
  // Under the row lock: a sync that writes the row again from these bytes
  // holds it too, and sees every write before it and none after.
  unsynced_writes_.Add(row, object_size_ * object_no + range.Begin(), data,
                       range.size());
  if (direct_or_sync) {
    metrics.direct_or_sync_ec_writes.Increment();
    RetryAfterStaleState([&] { FlushAndCommit(false, false, &holder); },
                         [this] { EnsureWriteable(); },
                         [this] { RereadStripeState(); },
                         [this] { return CatchUpStripesForFlush(); });
    metrics.piggybacked_ec_commits.Increment();
  } else if (synced_.load()) {
    metrics.direct_or_sync_ec_writes.Increment();
  }
  holder.Release();
}

CodingRowHolder CodedSegment::TakeRowForWrite(
    int64_t row, bool direct_or_sync, AccessPattern pattern,
    std::optional<int64_t> expected_truncate_epoch, const std::string& owner_id,
    const std::function<void(CodingRowHolder*)>& prepare) {
  CodingRowHolder holder;
  RowAcquisition::Steps steps;
  // A row written back since the last commit is committed before it is
  // written again, and that commit meets what a restart of the data
  // services did to the stripes as much as any other.
  steps.take = [&] {
    RetryAfterStaleState(
        [&] {
          MutexLock lock(coding_row_manager_.read_references_mutex());
          holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
              &lock, row, false, direct_or_sync, pattern,
              expected_truncate_epoch, owner_id);
        },
        [this] { EnsureWriteable(); }, [this] { RereadStripeState(); },
        [this] { return CatchUpStripesForFlush(); });
    if (!direct_or_sync) holder.MarkForReleaseAsDirty();
  };
  // As a flush does: it catches up or restores the stripes its
  // write-backs need, which no background write-back does. Its failure is
  // the write's.
  steps.flush_for_room = [&] {
    ScopedEcRetryBudget budget(kWriterFlushAttempts);
    WaitForAsyncFlushAndCommits();
    FlushCommitAndReleaseLease(false);
  };
  steps.prepare = [&] { prepare(&holder); };
  steps.take_kept_whole = [&](const std::string& failure) {
    return TakeKeptRowWhole(&holder, failure);
  };
  steps.release = [&] { holder.Release(); };
  steps.restore = [this] { return RestoreRowsToDecode(); };
  steps.interactive = [] {
    return GetRpcRetryMode() == kRpcRetryModeInteractive;
  };
  steps.describe = [&] {
    return "row " + std::to_string(row) + " of " + file_id_ + " " +
           ec_state_holder_.ShortDescription();
  };
  RowAcquisition::Run(RowAcquisition::Purpose::kWrite, steps);
  return holder;
}

void CodedSegment::PutIntoRow(CodingRowHolder* holder, int64_t object_no,
                              Range range, const char* data,
                              std::optional<int64_t> expected_truncate_epoch,
                              AccessPattern pattern) {
  const int64_t k = data_blocks_;
  const int64_t row = object_no / k;
  int64_t done = 0;
  while (done < range.size()) {
    int stripe = 0;
    Range op;
    CalculateOperationParameters(object_no, range, done, &stripe, &op, k);
    VN_CHECK(op.size() <= chunk_size_)
        << " write_op.size() <= chunk_size_: " << op.size() << " "
        << chunk_size_;
    GetObjectCacheIO(stripe)->Write(row, op, data + done, false, false,
                                    IoCallback(), false,
                                    expected_truncate_epoch, pattern);
    const int32_t first = static_cast<int32_t>(op.Begin() / block_size_);
    const int32_t last = static_cast<int32_t>(op.End() / block_size_) -
                         (op.End() % block_size_ == 0 ? 1 : 0);
    if (IsBlockLevelStriping()) {
      VN_CHECK(first == last)
          << " first_dirty_row == last_dirty_row "
          << "Your EC configuration may be wrong, please check and "
             "contact the support."
          << " object_size " << object_size_ << " data_blocks " << data_blocks_
          << " chunk_size " << chunk_size_ << " block_size " << block_size_
          << " requested range " << range.Begin() << "," << range.size()
          << " object_no " << object_no << " start_offset "
          << segment_start_offset_ << " calculated write op " << op.Begin()
          << "," << op.size();
    }
    (*holder)->MarkWritten(stripe, first, last, op.End() % block_size_ == 0);
    done += op.size();
  }
}

int64_t CodedSegment::ReadDirtyAndDiscard(int64_t, Range, ReadResultView*,
                                          BlockMarkerView*) {
  throw VarneloException("EC underlays not implemented yet");
}

Range CodedSegment::AlignRangeToBlocks(int64_t, int64_t) {
  return Range(0, segment_max_length_);
}

// ===== Commit ===============================================================

bool CodedSegment::AskForLostLocksAgainWhile(
    const std::function<bool()>& short_of_stripes) {
  // A stripe outdated only because a restarted data service forgot its
  // lock counts again once locked again, and nothing else asks for it
  // while the lease stands: ask a few times, a little apart (the service
  // may not answer yet).
  int64_t pause_ms = kRelockPauseMs;
  int32_t attempt = 0;
  for (; attempt < kRelockAttempts && short_of_stripes() &&
         ec_lease_holder_.HasLostLocksToAskAgain();
       ++attempt) {
    if (attempt > 0) {
      SleepForMilliseconds(pause_ms);
      pause_ms *= 2;
    }
    ec_lease_holder_.RelockLostStripes();
  }
  return attempt > 0;
}

void CodedSegment::ThrowUnlessEnoughStripesToCommit() {
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  const auto short_of_stripes = [this, required] {
    return ec_state_holder_.CountHealthyOrUninitializedStripes() < required;
  };
  const bool asked = AskForLostLocksAgainWhile(short_of_stripes);
  if (!short_of_stripes()) return;
  GetCodedMetrics().failed_ec_commits.Increment();
  // Stripes it locked again that show something else than recorded may
  // have lost write-backs in the restart: only the state read again
  // tells, and the sync must learn of such a loss.
  if (asked && !ec_lease_holder_.GetRelockedStripesThatLag().empty()) {
    ThrowStaleState("commit");
  }
  throw EcErrorException(
      EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
      "Cannot commit " + file_id_ + " as too many stripes are outdated.");
}

void CodedSegment::CommitEcStateAsGateOwner(bool repair_overwrite,
                                            bool all_objects_restored) {
  CommitEcStateOnEveryStripe(repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcStateUnmutexed(bool repair_overwrite,
                                          bool all_objects_restored) {
  CommitEcStateOnEveryStripe(repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcStateOnEveryStripe(bool repair_overwrite,
                                              bool all_objects_restored) {
  // The commit id is chosen from what the stripes took: a background
  // write-back must not move it in the meantime.
  CommitGate::WritebacksOut writebacks_out(&commit_gate_);
  ThrowUnlessEnoughStripesToCommit();
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  std::set<int> all;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) all.insert(i);
  RunCommitOperation(all, ec_state_holder_.GetMaxWrittenCommitId(), required,
                     repair_overwrite, all_objects_restored);
}

void CodedSegment::CommitEcState() {
  TraceScope trace("CodedSegment::CommitEcState");
  CommitGate::Closed closed(&commit_gate_);
  EcLeaseReference reference = ec_lease_holder_.GetOrAcquireLease();
  CommitEcStateAsGateOwner(false, false);
  ReportEcStateToFileSizeUpdater();
}

void CodedSegment::RunCommitOperation(const std::set<int>& stripes,
                                      int64_t commit_id, int32_t required,
                                      bool repair_overwrite,
                                      bool all_objects_restored) {
  if (stripes.empty()) return;
  CommitGate::WritebacksOut writebacks_out(&commit_gate_);
  // A state read that a commit overtook would set the commit id back.
  WritebackSteps::Step step(coding_row_manager_.writeback_steps());
  EcCommitOperation operation(GetEcStripesThreadPool(), &ec_state_holder_,
                              &ec_lease_holder_, &stripe_list_, file_id_,
                              stripes, required, commit_id, repair_overwrite,
                              all_objects_restored);
  std::set<int> usable;
  for (const int stripe : stripes) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(stripe)) usable.insert(stripe);
  }
  CodedMetrics& metrics = GetCodedMetrics();
  EcRetryLoop loop(file_id_);
  try {
    loop.Run(operation);
  } catch (const PosixErrorException& e) {
    metrics.retried_ec_commits.IncrementBy(std::max(0, loop.passes() - 1));
    // An interruption is the caller's, not the stripes'.
    if (e.posix_errno() != EINTR) metrics.failed_ec_commits.Increment();
    // A stripe that turned outdated meanwhile was locked again and showed
    // a write-back lost with a restart of its data service: as with a
    // mismatch, the stripes hold other objects than the state expected.
    bool turned_outdated = false;
    for (const int stripe : usable) {
      turned_outdated |= !ec_state_holder_.IsStripeHealthyOrUnused(stripe);
    }
    if (operation.commit_id_mismatches() == 0 && !turned_outdated) throw;
    ThrowStaleState("commit");
  }
  metrics.retried_ec_commits.IncrementBy(loop.passes() - 1);
  const std::set<int> committed = operation.GetResults();
  if (committed.size() < stripes.size()) metrics.partial_ec_commits.Increment();
  ec_state_holder_.ReflectCommit(commit_id, committed, all_objects_restored);
}

void CodedSegment::ThrowStaleState(const std::string& what) {
  recovery_.MarkStale();
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         "Cannot " + what + " " + file_id_ +
                             ": stripes hold other objects than its state "
                             "expects");
}

void CodedSegment::RecommitUngracefullyClosedStripes() {
  const std::vector<int> closed =
      ec_state_holder_.GetUngracefullyClosedStripes();
  if (closed.empty()) return;
  VN_LOG(kLogInfo) << "Opened file " << GetFileId()
                   << " with ungracefully closed stripes "
                   << ec_state_holder_.ShortDescription();
  std::set<int> kept;
  for (const int stripe : closed) {
    if (ec_state_holder_.IsUngracefullyClosedStripeRecommittable(stripe)) {
      kept.insert(stripe);
    }
  }
  RunCommitOperation(kept, ec_state_holder_.GetCurrentCommitId(),
                     static_cast<int32_t>(kept.size()), true, true);
}

void CodedSegment::ReportEcStateToFileSizeUpdater() {
  if (file_size_updater_ == nullptr) return;
  if (ec_state_holder_.CountHealthyOrUninitializedStripes() !=
      static_cast<int32_t>(stripes_.size())) {
    file_size_updater_->AddSegmentToCatchUp(segment_start_offset_);
  }
  file_size_updater_->SetEcVersion(ec_state_holder_.GetEcVersion());
  const RpcRetryMode mode = GetRpcRetryMode();
  file_size_updater_->PushAndWait(mode == kRpcRetryModeForever ||
                                  mode == kRpcRetryModeForeverUnlessFull ||
                                  mode == kRpcRetryModeInteractive);
}

// ===== Flush and commit =====================================================

void CodedSegment::FlushAndCommit(bool from_async, bool release_lease,
                                  CodingRowHolder* holder) {
  // A writer gives its row back before it waits for a flush: the flush
  // waits until no row is held.
  if (holder != nullptr && holder->HasRow()) {
    holder->MarkForReleaseAsDirty();
    holder->Release();
  }
  // Whatever way the sequence ends, an asynchronous count is given back
  // (after the gate opened again).
  struct EndGuard {
    CodedSegment* segment;
    bool from_async;
    ~EndGuard() {
      if (from_async) segment->async_flush_and_commits_in_flight_.Decrease();
    }
  } end_guard{this, from_async};
  // A truncation that owns the gate flushes inside it (a row it looks up
  // may need the flush first); the gate stays closed for it.
  CommitGate::Closed closed(&commit_gate_);

  EcLeaseReference reference;
  if (coding_row_manager_.HasCodingRows() || ec_state_holder_.NeedsCommit()) {
    reference = ec_lease_holder_.GetOrAcquireLease();
    coding_row_manager_.WaitForAllRowsReleased();
    coding_row_manager_.SyncEncodeAll();
    if (ec_state_holder_.NeedsCommit()) {
      ThrowUnlessEnoughStripesToCommit();
      // The stripes that still hold what the state expects would take the
      // commit and leave the others behind for good; the state is read
      // again first.
      if (recovery_.IsStale()) ThrowStaleState("commit");
      // A restart kept a write-back on some stripes and not on others: the
      // commit would seal rows whose stripes no longer code the same data.
      // The state read again restores them first.
      if (ec_state_holder_.HasHalfWrittenRows()) ThrowStaleState("commit");
      TraceScope trace("CodedSegment::CommitEcState");
      CommitEcStateAsGateOwner(false, false);
      ReportEcStateToFileSizeUpdater();
    }
  }
  { EcLeaseReference drop(std::move(reference)); }
  if (release_lease) ec_lease_holder_.ReleaseLease();
}

void CodedSegment::FlushCommitAndReleaseLease(bool from_async) {
  auto flush = [this](bool async) {
    CodingRowHolder holder;
    FlushAndCommit(async, true, &holder);
    holder.Release();
  };
  if (from_async) {
    // The asynchronous count is given back with the failure; a repair here
    // would outlive it. The next writer or sync repairs.
    flush(true);
    return;
  }
  RetryAfterStaleState([&flush] { flush(false); },
                       [this] { EnsureWriteable(); },
                       [this] { RereadStripeState(); },
                       [this] { return CatchUpStripesForFlush(); });
}

void CodedSegment::FlushCommitAndSync() {
  CodingRowHolder holder;
  FlushAndCommit(false, true, &holder);
  holder.Release();
  SyncStripes();
}

void CodedSegment::StartAsyncFlushAndCommit() {
  GetCodedMetrics().async_commits_triggered.Increment();
  GetEcStripesAsyncThreadPool()->Add("CodedSegment::AsyncFlushAndCommit",
                                     [this] { AsyncFlushAndCommit(); });
}

void CodedSegment::AsyncFlushAndCommit() {
  try {
    CodingRowHolder holder;
    FlushAndCommit(true, true, &holder);
    holder.Release();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to flush and commit segment " << file_id_
                      << "#" << segment_start_offset_ << ": " << e.what() << " "
                      << ec_state_holder_.ShortDescription();
  }
}

void CodedSegment::SyncStripes() {
  MutexLock lock(&mutex_);
  if (!ec_state_holder_.IsInitialized()) return;
  EcSyncOperation operation(GetEcStripesThreadPool(), &ec_state_holder_,
                            &ec_lease_holder_, &stripe_list_, file_id_);
  EcRetryLoop(file_id_).Run(operation);
}

void CodedSegment::WaitForAsyncFlushAndCommits() {
  async_flush_and_commits_in_flight_.WaitForNoReferences();
}

void CodedSegment::ReleaseIdleLease() {
  if (ec_state_holder_.NeedsCommit()) return;
  const int64_t idle_ms =
      int64_t{GetCodedMetrics().release_unused_lease_after_s.Get()} * 1000;
  if (ec_lease_holder_.HasValidLease() &&
      ec_lease_holder_.GetUnusedTimeMs() > idle_ms) {
    ec_lease_holder_.ReleaseLease();
  }
}

void CodedSegment::Sync() {
  TraceScope trace("CodedSegment::Sync");
  // Every write before this mark is in a row that the flush below writes
  // back, so a sync that succeeds vouches for it.
  const int64_t mark = unsynced_writes_.Mark();
  EcLeaseReference reference;
  bool lost = false;
  try {
    reference = EnsureWriteable();
    for (int32_t resends = 0;; ++resends) {
      WaitForAsyncFlushAndCommits();
      FlushCommitAndReleaseLease(false);
      // Outside the commit gate: the stripe sync takes mutex_.
      SyncStripes();
      const std::set<int64_t> rows = ec_state_holder_.TakeLostWriteBackRows();
      if (rows.empty()) break;
      if (resends == kResendsOfLostWriteBacks) {
        lost = true;
        break;
      }
      // The next pass flushes, commits and syncs what went out again.
      if (!SendLostWriteBacksAgain(rows)) lost = true;
    }
  } catch (...) {
    // This sync fails whatever it failed for, so it vouched for nothing,
    // the lost write-backs included, also those a later read of the state
    // shows lost: the next one answers only for write-backs after it.
    ec_state_holder_.AnswerForWriteBacks();
    throw;
  }
  synced_.store(true);
  // The flush could not give the lease back while this reference held it;
  // the last reference does.
  reference.SetUnlockOnLastRelease(true);
  if (lost) {
    VN_LOG(kLogError) << "Sync of " << file_id_
                      << " cannot vouch for data written back before the "
                         "data services lost it "
                      << ec_state_holder_.ShortDescription();
    throw PosixErrorException(
        EIO, "Sync of " + file_id_ +
                 " cannot vouch for writes the data services lost");
  }
  unsynced_writes_.ForgetUpTo(mark);
}

void CodedSegment::Flush() {
  TraceScope trace("CodedSegment::Flush");
  WaitForAsyncFlushAndCommits();
  FlushCommitAndReleaseLease(false);
}

void CodedSegment::Freeze() {
  VN_CHECK(!ec_state_holder_.NeedsCommit())
      << " file " << file_id_ << " " << ec_state_holder_.Description();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeHealthyOrUnused(i)) {
      GetObjectCacheIO(i)->FreezeFile(commit_id);
    }
  }
}

bool CodedSegment::SetWriteable() {
  if (emergency_reading_.load()) {
    const std::string message = "File " + file_id_ +
                                " is read-only and cannot be opened with "
                                "write permissions";
    VN_LOG(kLogError) << "Throwing as "
                      << "!file_is_readonly_"
                      << " has failed: " << message;
    throw VarneloException(message);
  }
  return BaseSegment::SetWriteable();
}

void CodedSegment::ResetEcStateForEmergencyReading() {
  VN_CHECK(!is_writeable()) << " !is_writeable() file " << file_id_;
  emergency_reading_.store(true);
  ec_state_holder_.ResetForEmergencyReading();
}

void CodedSegment::ResetEcStateForReading() {
  ResetEcStateForEmergencyReading();
}

void CodedSegment::Close() {
  WaitForAsyncFlushAndCommits();
  coding_row_manager_.Close();
  prefetch_tasks_.Join();
  for (auto& stripe : stripes_) stripe->GetObjectCacheIO()->Close();
  ec_lease_holder_.ReleaseLease();
}

void CodedSegment::DiscardUnwrittenData() {
  WaitWhileCommitInProgress();
  coding_row_manager_.DropAllRowsDueToUnrecoverableError();
  // What the rows dropped held must not come back with a lost write-back.
  unsynced_writes_.DropAll();
}

// ===== Per-stripe operations ================================================

void CodedSegment::SendAgainAfterPassingFailures(
    const std::function<bool()>& pass) {
  int64_t pause_ms = kPassingFailurePauseMs;
  for (int attempt = 1; pass() && attempt < kPassingFailureAttempts;
       ++attempt) {
    SleepForMilliseconds(pause_ms);
    pause_ms *= 2;
  }
}

void CodedSegment::ResetStripeForRebuild(int stripe_no, int64_t truncate_epoch,
                                         EcIOResponse* result) {
  try {
    GetObjectCacheIO(stripe_no)->ResetStripeForRebuild(
        ec_lease_holder_.GetLeaseOwnerId(), truncate_epoch);
    *result = EcIOResponse::SUCCESS;
    return;
  } catch (const ErrorResponseException& e) {
    const std::string failed =
        "ResetStripeForRebuild for " + file_id_ +
        " failed. Stripe_no: " + std::to_string(stripe_no) + ": " + e.what();
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "ResetStripeForRebuild failed on lost stripe "
                         << stripe_no << ", " << file_id_ << " "
                         << ec_state_holder_.ShortDescription();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        if (ec_state_holder_.IsStripeLost(stripe_no)) {
          *result = EcIOResponse::OUTDATED;
          return;
        }
        ec_lease_holder_.RenewLeaseForStripeIfUnreferenced(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) {
      *result = EcIOResponse::NOT_FOUND;
      return;
    }
    VN_LOG(kLogError) << "ResetStripeForRebuild for " << file_id_
                      << " failed unexpectedly. Stripe_no: " << stripe_no
                      << ": " << e.what();
    *result = EcIOResponse::OUTDATED;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "ResetStripeForRebuild for " << file_id_
                     << " failed. Stripe_no: " << stripe_no << ": " << e.what()
                     << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void CodedSegment::TruncateStripeOnStorage(
    int stripe_no, int64_t new_stripe_size, int64_t truncate_epoch,
    int64_t commit_id, bool repair_overwrite, EcIOResponse* result) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  ec_lease_holder_.VerifyReference();
  const std::string failed =
      "TruncateOnStorage for " + file_id_ +
      " failed. Stripe_no: " + std::to_string(stripe_no) + ": ";
  try {
    GetObjectCacheIO(stripe_no)->TruncateEc(
        new_stripe_size, truncate_epoch, commit_id, repair_overwrite,
        &ec_state_holder_, ec_lease_holder_.GetLeaseOwnerId());
    *result = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::COMMIT_ID_MISMATCH:
        VN_LOG(kLogInfo) << failed << e.what()
                         << " --> Consider stripe as lost.";
        *result = EcIOResponse::OUTDATED;
        return;
      case pbrpc::ENTITY_NOT_FOUND:
        VN_LOG(kLogInfo) << "Truncate failed on lost stripe " << stripe_no
                         << ", " << file_id_ << " "
                         << ec_state_holder_.ShortDescription();
        *result = EcIOResponse::LOST;
        return;
      case pbrpc::LOCK_EXPECTED:
        // The truncation holds a reference to the lease, so a renewal only
        // when unreferenced would never come before its passes run out:
        // the stripe's lock is asked at once, and a lock the data service
        // lost (a restart) is known lost for the next pass to take again.
        ec_lease_holder_.RenewLeaseForStripeNow(stripe_no);
        break;
      default:
        break;
    }
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << failed << e.what() << " --> Stripe is retried.";
    *result = EcIOResponse::RETRY;
  }
}

void CodedSegment::TruncateOnCatchup(int stripe_no, int64_t new_stripe_size,
                                     int64_t truncate_epoch, int64_t commit_id,
                                     std::set<int>* stripes_to_commit,
                                     std::set<int>* failed_stripes) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, false);
  try {
    GetObjectCacheIO(stripe_no)->TruncateEc(new_stripe_size, truncate_epoch,
                                            commit_id, true, &ec_state_holder_,
                                            ec_lease_holder_.GetLeaseOwnerId());
    if (ec_state_holder_.IsStripeUpToDate(stripe_no)) {
      stripes_to_commit->insert(stripe_no);
    }
    ec_state_holder_.ReflectCatchUpTruncate(stripe_no, new_stripe_size,
                                            commit_id);
  } catch (const VarneloException& e) {
    VN_LOG(kLogInfo) << "TruncateOnCatchup on " << file_id_ << ", stripe_no "
                     << stripe_no << ", new stripe size " << new_stripe_size
                     << ", target_commit_id " << commit_id << " failed. "
                     << e.what() << " " << ec_state_holder_.ShortDescription();
    failed_stripes->insert(stripe_no);
    stripes_to_commit->erase(stripe_no);
    const auto* error = dynamic_cast<const ErrorResponseException*>(&e);
    if (error != nullptr && error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
      ec_state_holder_.MarkLost(stripe_no);
    } else {
      ec_state_holder_.MarkOutdated(stripe_no);
    }
  }
}

void CodedSegment::ReflectStripeTruncate(int stripe_no, int64_t new_stripe_size,
                                         int64_t commit_id) {
  // The state holder locks itself; mutex_ is not taken here because the
  // caller holds a coding row (see the lock order).
  std::vector<int64_t> sizes(stripes_.size(), 0);
  sizes[stripe_no] = new_stripe_size;
  ec_state_holder_.ReflectTruncate(commit_id, sizes, {stripe_no});
}

}  // namespace varnelo
