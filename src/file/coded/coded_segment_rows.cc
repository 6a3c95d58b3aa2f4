// Copyright the libvarnelo authors.
//
// CodedSegment: what the coding rows see of the segment (RowSegment).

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
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

// ===== What the coding rows see =============================================

const std::string& CodedSegment::RowSegment::GetFileId() const {
  return segment_->file_id_;
}

int64_t CodedSegment::RowSegment::segment_max_length() const {
  return segment_->segment_max_length_;
}

int64_t CodedSegment::RowSegment::GetSegmentDataSize() {
  return segment_->GetSegmentDataSize();
}

bool CodedSegment::RowSegment::IsBlockLevelStriping() const {
  return segment_->IsBlockLevelStriping();
}

int32_t CodedSegment::RowSegment::GetRequiredCodeStripeWrites() const {
  return segment_->required_code_stripe_writes_;
}

ObjectCacheIO* CodedSegment::RowSegment::GetStripeCache(int stripe) {
  return segment_->GetObjectCacheIO(stripe);
}

void CodedSegment::RowSegment::WaitWhileCommitInProgress() {
  segment_->commit_gate_.WaitWhileClosedByOthers();
}

bool CodedSegment::RowSegment::IsFlushInProgress() {
  return segment_->commit_gate_.IsClosed();
}

void CodedSegment::RowSegment::FlushAndCommitBeforeRewrite() {
  CodingRowHolder holder;
  segment_->flush_.FlushAndCommit(false, false, &holder);
}

void CodedSegment::RowSegment::AddAsyncFlushAndCommit() {
  segment_->flush_.IncreaseAsyncFlushAndCommits();
}

void CodedSegment::RowSegment::ReleaseAsyncFlushAndCommit() {
  segment_->flush_.DecreaseAsyncFlushAndCommits();
}

void CodedSegment::RowSegment::StartAsyncFlushAndCommit() {
  segment_->flush_.StartAsyncFlushAndCommit();
}

void CodedSegment::RowSegment::ReleaseIdleLease() {
  segment_->ReleaseIdleLease();
}

void CodedSegment::RowSegment::RunWithLeaseReference(
    const std::function<void()>& body) {
  EcLeaseReference reference = segment_->ec_lease_holder_.GetOrAcquireLease();
  CommitGate::WritebackPassage passage(&segment_->commit_gate_);
  if (!passage.entered()) {
    // Waiting here could hold up a restore that needs this row; the row
    // keeps its data for the next periodic pass or flush.
    throw VarneloException("Write-back of a row of " + segment_->file_id_ +
                           " left for later: the segment is committing or "
                           "repairing");
  }
  body();
}

std::string CodedSegment::RowSegment::GetLeaseOwnerId() {
  return segment_->ec_lease_holder_.GetLeaseOwnerId();
}

bool CodedSegment::RowSegment::HasLostLocksToAskAgain() {
  return segment_->ec_lease_holder_.HasLostLocksToAskAgain();
}

int64_t CodedSegment::RowSegment::CountStaleStateWritebacks() {
  return segment_->recovery_.stale_state_writebacks();
}

bool CodedSegment::RowSegment::KeepsBackgroundWritebacksOut() {
  return segment_->commit_gate_.WritebacksKeptOutByCurrentThread();
}

void CodedSegment::RowSegment::RunRetried(
    const std::string& operation_name, const std::function<bool()>& attempt) {
  EcGenericOperation operation(segment_->file_id_, operation_name.c_str(),
                               attempt);
  EcRetryLoop(segment_->file_id_).Run(operation);
}

CodingRowSegment::RowWritebackResult
CodedSegment::RowSegment::WritebackRowStripes(CodingRow* row,
                                              RowWriteback writeback) {
  // The segment's state reads meanwhile are sent again once it is done.
  WritebackSteps::Step step(&segment_->writeback_steps_);
  EcStateHolder* state = &segment_->ec_state_holder_;
  const int64_t row_no = row->row();
  const int64_t commit_id = writeback.commit_id;
  const std::vector<CachedObject*> objects = row->referenced_objects();
  const std::string owner_id = row->owner_id();
  EcWritebackOperation operation(
      segment_->file_id_, GetEcCodingRowsThreadPool(), state,
      &segment_->ec_lease_holder_, writeback.write_stripes,
      [state, row_no, commit_id](int stripe) {
        state->ReflectWrite(stripe, row_no, commit_id);
      },
      writeback.update_stripes, &objects, row_no, writeback.required, commit_id,
      writeback.repair, &owner_id);
  operation.SetStripesToCatchUp(writeback.catch_up_stripes);
  std::set<int> all = writeback.write_stripes;
  all.insert(writeback.update_stripes.begin(), writeback.update_stripes.end());
  const auto failed_passingly = [&operation, &all] {
    const std::set<int> succeeded = operation.GetResults();
    for (const int stripe : all) {
      if (succeeded.count(stripe) == 0 && operation.IsStripeRetryable(stripe)) {
        return true;
      }
    }
    return false;
  };
  // Refusals for another client's changes count whether or not the
  // write-back still succeeds.
  struct ConflictCount {
    const EcWritebackOperation& operation;
    ~ConflictCount() {
      GetCodedMetrics().conflicting_ec_writes.IncrementBy(
          operation.concurrent_modifications());
    }
  } conflict_count{operation};
  RowWritebackResult result;
  if (writeback.once) {
    // A pass runs only the stripes whose last step failed in a way that
    // passes; those that succeeded or were refused for good are not sent
    // again.
    StripeRequests::SendAgainAfterPassingFailures(
        [&] { return !operation.Run() && failed_passingly(); });
  } else {
    try {
      EcRetryLoop(segment_->file_id_).Run(operation);
    } catch (const PosixErrorException&) {
      // The stripes lost objects the state says they hold (a restart of
      // the data services dropped earlier write-backs): no commit may
      // build on it until the state is read again.
      if (operation.commit_id_mismatches() == 0) throw;
      // The row's cached blocks may hold what the lost write-back wrote:
      // only the whole row written again matches its parity.
      row->MarkForWholeRewrite();
      segment_->recovery_.CountStaleStateWriteback();
      segment_->state_commit_.ThrowStaleState("write back row " +
                                              std::to_string(row_no) + " of");
    }
  }
  result.succeeded = operation.GetResults();
  for (const int stripe : all) {
    if (result.succeeded.count(stripe) == 0 &&
        operation.IsStripeRetryable(stripe)) {
      result.retryable.insert(stripe);
    }
  }
  return result;
}

namespace {
// The segment whose mutex_ this thread holds for the rows it waits for.
thread_local const CodedSegment* t_rows_under_mutex = nullptr;
}  // namespace

CodedSegment::ScopedRowsUnderMutex::ScopedRowsUnderMutex(
    const CodedSegment* segment)
    : previous_(t_rows_under_mutex) {
  t_rows_under_mutex = segment;
}

CodedSegment::ScopedRowsUnderMutex::~ScopedRowsUnderMutex() {
  t_rows_under_mutex = previous_;
}

bool CodedSegment::ScopedRowsUnderMutex::Covers(const CodedSegment* segment) {
  return t_rows_under_mutex == segment;
}

bool CodedSegment::RowSegment::UpdateEcState() {
  // A lease that the data services voided while this row was being loaded
  // (they restarted, and the locks went with them) left its stripes
  // outdated: no state read here makes them readable again, only locking
  // them anew, so the load would wait for ever. The negotiation needs
  // neither mutex_ nor a row, and returns at once while the lease stands.
  if (segment_->ec_lease_holder_.HoldsLeaseWithLostLocks()) {
    StripeSizes sizes(segment_->stripes_.size());
    segment_->ec_lease_holder_.AcquireLease(true, &sizes);
  }
  // While the lease stands on the other stripes (their devices were away
  // past the locks' expiry), only asking for the lost locks again does.
  segment_->ec_lease_holder_.RelockLostStripes();
  if (ScopedRowsUnderMutex::Covers(segment_)) {
    segment_->mutex_.AssertHeld();
    segment_->UpdateEcStateUnmutexed();
    return true;
  }
  if (!segment_->mutex_.TryLock()) return false;
  AdoptedLock lock(&segment_->mutex_);
  segment_->UpdateEcStateUnmutexed();
  return true;
}

void CodedSegment::RowSegment::PublishFileSizeRecord() {
  segment_->NotifyFileSizeRecord();
}

}  // namespace varnelo
