// Copyright the libvarnelo authors.
//
// Truncation of coded segments: the stripes' truncates, the parity rewrite
// of the row that holds the new end, and the restore truncate.
//
// A truncation holds mutex_ from its lease to its end and keeps the commit
// gate closed from its flush to its end, as the gate's owner: no flush or
// commit of another thread runs in between, while the truncation itself
// still looks rows up (the gate lets its owner through).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/common/read_result.h"
#include "cache/object_cache_io.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "net/buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

namespace {

// The failure of a truncate that too many stripes can no longer take
// under the current lease: outdated stripes are caught up only by the next
// lease, which reopening the file takes.
[[noreturn]] void ThrowTooManyStripesUnrecoverable(const std::string& file_id) {
  const std::string text = "Cannot truncate " + file_id +
                           " as too many stripes yield unrecoverable "
                           "errors. Please try to reopen the file";
  VN_LOG(kLogError) << text;
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         text);
}

// Whether the stripes that are outdated or lost under this lease leave
// `required` stripes to write to. Outdated stripes are caught up only by
// the next lease, lost ones never; a stripe counts again only while its
// lock may still be asked again (RelockLostStripes) and its file was not
// found gone.
bool EnoughStripesMayStillTakeWrites(const EcStateHolder& state,
                                     const EcLeaseHolder& lease,
                                     int stripe_count, int32_t required) {
  int32_t usable = 0;
  for (int i = 0; i < stripe_count; ++i) {
    const bool failed = state.IsStripeOutdated(i) || state.IsStripeLost(i);
    if (!failed || (lease.AsksLockAgain(i) && !state.IsStripeLost(i))) {
      ++usable;
    }
  }
  return usable >= required;
}

// The last object of a stripe file of `size` bytes; 0 for an empty one.
int64_t LastObject(int64_t size, int64_t object_size) {
  return size == 0 ? 0 : (size - 1) / object_size;
}

}  // namespace

// ===== The flush and commit of the commit gate's owner ====================

void CodedSegment::FlushAndCommitAsGateOwner() {
  RetryAfterStaleState(
      [this] {
        mutex_.AssertHeld();
        commit_gate_.AssertHeld();
        FlushAndCommitAsGateOwnerOnce();
      },
      [this] {
        mutex_.AssertHeld();
        RelearnStripeStateUnmutexed();
      },
      [this] {
        mutex_.AssertHeld();
        RereadStripeStateUnmutexed();
      },
      [this] {
        mutex_.AssertHeld();
        commit_gate_.AssertHeld();
        return CatchUpStripesForFlushAsGateOwner();
      });
}

void CodedSegment::FlushAndCommitAsGateOwnerOnce() {
  coding_row_manager_.WaitForAllRowsReleased();
  coding_row_manager_.SyncEncodeAll();
  if (!ec_state_holder_.NeedsCommit()) return;
  ThrowUnlessEnoughStripesToCommit();
  TraceScope trace("CodedSegment::CommitEcState");
  CommitEcStateAsGateOwner(false, false);
  ReportEcStateToFileSizeUpdater();
}

// ===== Truncation ===========================================================

void CodedSegment::TruncateOnStorage(int64_t new_segment_size,
                                     int64_t truncate_epoch) {
  TraceScope trace("CodedSegment::TruncateOnStorage");
  const int64_t current_size = GetFileSizeRecord().logical_size_in_bytes();
  const bool encrypted = IsEncrypted();
  // A segment that holds nothing is cut as to 0; its record still takes the
  // requested size at the end.
  const int64_t effective_size = current_size != 0 ? new_segment_size : 0;
  if (encrypted && effective_size > 0 && !IsBlockLevelStriping()) {
    // The end row's re-encode exists for block-level striping only; an
    // application's truncate must fail, not reach the row's assertion.
    throw PosixErrorException(
        EOPNOTSUPP, "Truncate of " + file_id_ +
                        ": encrypted EC object-level striping unsupported");
  }
  // Set before the encrypted end row is written anew: that write may take
  // a new lease and look at rows changed elsewhere, and the metadata
  // service's size of this very truncate, taken then, would tell the
  // stripe caches of the new end before the cut, which then drops nothing
  // from them.
  truncating_to_epoch_.store(truncate_epoch);
  CallOnDestruct truncated([this] { truncating_to_epoch_.store(-1); });
  // The bytes kept for lost write-backs may lie past the cut.
  CallOnDestruct cut([this] { unsynced_writes_.DropAll(); });
  PrepareEncryptedTruncate(effective_size);
  const RpcRetryMode caller_mode = GetRpcRetryMode();

  EcLeaseReference reference;
  if (effective_size > 0 && caller_mode == kRpcRetryModeMaintenance) {
    reference = EnsureRepairable();
  }
  MutexLock lock(&mutex_);
  if (effective_size > 0 && caller_mode != kRpcRetryModeMaintenance) {
    reference = EnsureWriteableUnmutexed();
  } else if (effective_size == 0) {
    StripeSizes sizes(stripes_.size());
    if (caller_mode == kRpcRetryModeMaintenance) {
      reference = ec_lease_holder_.TryAcquireFastLease(true, &sizes);
    } else {
      reference = ec_lease_holder_.AcquireLease(true, &sizes).first;
    }
  }
  reference.SetUnlockOnLastRelease(true);
  // The row of the new end is re-encoded from what this client holds.
  DiscardRowsChangedElsewhere();

  CommitGate::Owned gate(&commit_gate_);
  FlushAndCommitAsGateOwner();

  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId() + 1;
  const int stripe_count = static_cast<int>(stripes_.size());
  std::vector<int64_t> new_sizes(stripe_count);
  for (int i = 0; i < stripe_count; ++i) {
    new_sizes[i] = stripes_[i]->GetStripeSizeForSegmentSize(effective_size);
  }
  const int32_t required = data_blocks_ + required_code_stripe_writes_;
  float delay = GetEcMetrics().initial_retry_delay.Get();
  int32_t passes = 0;
  // Passes in a row that fell short while another owner held locks of
  // the segment's stripes (see EcOperation::AwaitedLocksTooLong).
  int32_t passes_awaiting_locks = 0;
  int32_t ok_awaiting_locks = 0;
  bool blocked = false;
  std::vector<EcIOResponse> answers(stripe_count, EcIOResponse::NONE);
  std::vector<int> succeeded;
  ec_state_holder_.NoteTruncationInFlight(commit_id, new_sizes);
  CallOnDestruct in_flight(
      [this] { ec_state_holder_.ForgetTruncationInFlight(); });
  while (true) {
    // Stripes outdated only because a restarted data service forgot their
    // locks take part again once locked again and found as recorded (or as
    // this truncation cut them).
    ec_lease_holder_.RelockLostStripes();
    for (int i = 0; i < stripe_count; ++i) {
      if (answers[i] == EcIOResponse::OUTDATED &&
          ec_state_holder_.IsStripeHealthyOrUnused(i)) {
        answers[i] = EcIOResponse::NONE;
      }
    }
    // Plain parity is written back before the first pass's stripe truncates
    // and needs no second time; a later pass could not even load the end
    // row, whose stripes that did cut carry the new commit id already. An
    // encrypted parity stripe is written together with its truncate, so it
    // goes again in every pass until it answered.
    if (effective_size > 0 && (encrypted || passes == 0)) {
      RewriteParitiesForTruncate(current_size, effective_size, encrypted,
                                 commit_id, truncate_epoch, new_sizes,
                                 &answers);
    }
    {
      TaskGroup group(GetEcStripesThreadPool(), OperationContext::Current());
      for (int i = 0; i < stripe_count; ++i) {
        // Encrypted parity stripes are cut by their parity write.
        if (new_sizes[i] != 0 && encrypted && i >= data_blocks_) continue;
        if (effective_size > 0 &&
            !ec_state_holder_.IsStripeHealthyOrUnused(i)) {
          VN_LOG(kLogInfo) << "Truncate skipped unavailable or outdated stripe "
                           << i << ", " << file_id_ << " "
                           << ec_state_holder_.ShortDescription();
          // A stripe outdated only for a lock its data service forgot
          // counts again once locked again: the truncate waits for it.
          answers[i] = ec_lease_holder_.AsksLockAgain(i)
                           ? EcIOResponse::RETRY
                           : EcIOResponse::OUTDATED;
          continue;
        }
        if (answers[i] != EcIOResponse::NONE &&
            answers[i] != EcIOResponse::RETRY) {
          continue;
        }
        EcIOResponse* answer = &answers[i];
        const int64_t size = new_sizes[i];
        group.Add("CodedSegment::TruncateOnStorage",
                  [this, i, size, truncate_epoch, commit_id, answer] {
                    TruncateStripeOnStorage(i, size, truncate_epoch, commit_id,
                                            false, answer);
                  });
      }
      group.Join();
    }
    succeeded.clear();
    int32_t retryable = 0;
    for (int i = 0; i < stripe_count; ++i) {
      switch (answers[i]) {
        case EcIOResponse::OUTDATED:
          ec_state_holder_.MarkOutdated(i);
          break;
        case EcIOResponse::LOST:
          ec_state_holder_.MarkLost(i);
          break;
        case EcIOResponse::SUCCESS:
          // A cut stripe whose lock was lost meanwhile would not take the
          // commit: it counts once the next pass locked it again.
          if (effective_size > 0 &&
              !ec_state_holder_.IsStripeHealthyOrUnused(i)) {
            if (ec_lease_holder_.AsksLockAgain(i)) ++retryable;
            break;
          }
          succeeded.push_back(i);
          break;
        case EcIOResponse::NONE:
        case EcIOResponse::RETRY:
          ++retryable;
          break;
        default:
          break;
      }
    }
    const int32_t ok = static_cast<int32_t>(succeeded.size());
    if (ok >= required) break;
    if (ok + retryable < required) ThrowTooManyStripesUnrecoverable(file_id_);
    // Locks that another owner still holds after as many passes as an
    // operation over stripes waits for them are renewed by it: waiting on
    // would last for ever with every device up, whatever the retry mode.
    if (ec_lease_holder_.LocksKeptByAnotherOwner()) {
      // A pass in which a further stripe was cut made progress.
      if (ok > ok_awaiting_locks) passes_awaiting_locks = 0;
      ok_awaiting_locks = ok;
      if (++passes_awaiting_locks >=
          EcOperation::kPassesAwaitingLocksBeforeGivingUp) {
        const std::string text =
            "Cannot truncate " + file_id_ +
            ": another owner keeps the locks of stripes it needs " +
            ec_state_holder_.ShortDescription();
        VN_LOG(kLogError) << text;
        throw EcErrorException(
            EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
      }
    } else {
      passes_awaiting_locks = 0;
      ok_awaiting_locks = 0;
    }
    ++passes;
    if (caller_mode == kRpcRetryModeInteractive && passes > 3) {
      const std::string text =
          "Cannot Truncate file " + file_id_ +
          " Not enough available data stripes: " +
          ec_state_holder_.ShortDescription() +
          " Please make sure that all devices and services are available.";
      VN_LOG(kLogError) << text;
      throw EcErrorException(
          EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
    }
    const std::string waiting =
        "Truncate of " + file_id_ + " is blocked waiting " +
        "for available devices. " + std::to_string(ok) + " of the required " +
        std::to_string(required) + " stripes returned successful. " +
        ec_state_holder_.ShortDescription() + " Retry in " +
        std::to_string(static_cast<int64_t>(delay)) + " seconds.";
    VN_LOG(kLogWarning) << waiting;
    delay = WaitForAvailableDevices(waiting, false, delay);
    blocked = true;
  }

  // Stripes that did not confirm, or lost their locks since, lag behind;
  // what their caches hold beyond the new end is gone in any case.
  for (int i = 0; i < stripe_count; ++i) {
    if (std::find(succeeded.begin(), succeeded.end(), i) != succeeded.end()) {
      continue;
    }
    GetObjectCacheIO(i)->TruncateCache(new_sizes[i], truncate_epoch);
    ec_state_holder_.MarkOutdated(i);
  }
  ec_state_holder_.ReflectTruncate(commit_id, new_sizes, succeeded);
  {
    TraceScope commit_trace("CodedSegment::CommitEcState::begin",
                            "CodedSegment::CommitEcState::end");
    // Locks lost since the last pass outdate stripes until the commit.
    ec_lease_holder_.RelockLostStripes();
    ThrowUnlessEnoughStripesToCommit();
    CommitEcStateAsGateOwner(false, false);
    ReportEcStateToFileSizeUpdater();
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(new_segment_size);
  record.set_truncate_epoch(truncate_epoch);
  HandleNewFileSizeRecord(0, record);
  ReportEcStateToFileSizeUpdater();
  if (blocked) {
    VN_LOG(kLogWarning) << "Truncate of " << file_id_
                        << " finished successfully";
  }
}

void CodedSegment::RewriteParitiesForTruncate(
    int64_t current_size, int64_t effective_size, bool encrypted,
    int64_t commit_id, int64_t truncate_epoch,
    const std::vector<int64_t>& new_stripe_sizes,
    std::vector<EcIOResponse>* answers) {
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  const int eof_stripe =
      static_cast<int>(((effective_size - 1) / chunk_size_) % data_blocks_);
  const int64_t eof_stripe_size = new_stripe_sizes[eof_stripe];
  int64_t eof_row = eof_stripe_size / object_size_;
  int64_t bytes_on_eof_stripe = eof_stripe_size % object_size_;
  if (bytes_on_eof_stripe == 0 && eof_stripe_size > 0) {
    eof_row = eof_stripe_size / object_size_ - 1;
    bytes_on_eof_stripe = object_size_;
  }

  // Stripes that now end a row earlier than the parity stripes keep their
  // objects of the row before: those objects take the new commit id.
  const int64_t parity_last =
      LastObject(new_stripe_sizes[data_blocks_], object_size_);
  bool ends_earlier = false;
  for (const int64_t size : new_stripe_sizes) {
    if (LastObject(size, object_size_) != parity_last) ends_earlier = true;
  }
  if (ends_earlier && eof_row > 0 && eof_stripe < data_blocks_ - 1) {
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, eof_row - 1, false, false, AccessPattern::kRandom,
          std::nullopt, ec_lease_holder_.GetOwnerId());
    }
    std::set<int> stripes;
    for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
      if ((i >= data_blocks_ || i <= eof_stripe) &&
          ec_state_holder_.IsStripeHealthyOrUnused(i)) {
        stripes.insert(i);
      }
    }
    holder->UpdateObjectCommitIds(stripes, commit_id);
    holder.Release();
  }

  const int64_t full_rows_bytes = int64_t{data_blocks_} * chunk_size_;
  const bool needs_rewrite =
      encrypted ||
      (effective_size < current_size && effective_size % full_rows_bytes != 0);
  if (!needs_rewrite) return;
  if (IsBlockLevelStriping()) {
    RewriteParitiesForBlockLevelTruncate(eof_stripe, eof_row,
                                         bytes_on_eof_stripe, commit_id,
                                         encrypted, truncate_epoch, answers);
  } else {
    RewriteParitiesForObjectLevelTruncate(effective_size, current_size,
                                          eof_stripe, eof_row,
                                          bytes_on_eof_stripe, commit_id);
  }
}

void CodedSegment::RewriteParitiesForBlockLevelTruncate(
    int eof_stripe, int64_t row, int64_t bytes_on_eof_stripe, int64_t commit_id,
    bool encrypted, int64_t truncate_epoch,
    std::vector<EcIOResponse>* answers) {
  CodingRowHolder holder;
  {
    MutexLock lock(coding_row_manager_.read_references_mutex());
    holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, AccessPattern::kRandom, std::nullopt,
        ec_lease_holder_.GetOwnerId());
  }
  const std::string owner_id = ec_lease_holder_.GetOwnerId();
  CodingRow* coding_row = holder.row();
  EcGenericOperation operation(file_id_, "Rewrite for truncate", [&]() -> bool {
    const bool ok = encrypted
                        ? coding_row->RewriteParitiesForBlockLevelTruncate(
                              eof_stripe, bytes_on_eof_stripe, truncate_epoch,
                              commit_id, false, &owner_id, answers)
                        : coding_row->RewriteParitiesForBlockLevelTruncate(
                              eof_stripe, bytes_on_eof_stripe);
    if (ok) return true;
    // mutex_ is held by the truncation.
    mutex_.AssertHeld();
    UpdateEcStateUnmutexed();
    // Reading the state again does not lock anything: stripes whose
    // locks a restarted data service forgot count again only once
    // locked again, and nothing else does that while the lease stands.
    ec_lease_holder_.RelockLostStripes();
    // The forced retry mode sets no limit on the attempts, so one that
    // no pause can help ends here. The rows were written back before
    // the cut began: the caller's data is on the stripes already.
    if (!EnoughStripesMayStillTakeWrites(
            ec_state_holder_, ec_lease_holder_,
            static_cast<int>(stripes_.size()),
            data_blocks_ + required_code_stripe_writes_)) {
      ThrowTooManyStripesUnrecoverable(file_id_);
    }
    return false;
  });
  EcRetryLoop(file_id_).Run(operation);
  if (!encrypted) coding_row->WriteBackParitiesForTruncate(commit_id);
  holder.Release();
}

void CodedSegment::RewriteParitiesForObjectLevelTruncate(
    int64_t new_segment_size, int64_t current_segment_size, int eof_stripe,
    int64_t row, int64_t bytes_on_eof_stripe, int64_t commit_id) {
  CodingRowHolder holder;
  {
    MutexLock lock(coding_row_manager_.read_references_mutex());
    holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, AccessPattern::kRandom, std::nullopt,
        ec_lease_holder_.GetOwnerId());
  }
  // The data stripes' blocks that the encoding reads: every block row of
  // the stripes before the eof stripe, the eof stripe's up to its end.
  const int32_t block_rows = static_cast<int32_t>(object_size_ / block_size_);
  const int32_t last =
      eof_stripe == 0
          ? static_cast<int32_t>((bytes_on_eof_stripe + block_size_ - 1) /
                                 block_size_) -
                1
          : block_rows - 1;
  (void)new_segment_size;
  if (last >= 0) holder->PreloadBlockRows(current_segment_size, 0, last);
  holder->RewriteParitiesForObjectLevelTruncate(eof_stripe,
                                                bytes_on_eof_stripe);
  holder->WriteBackParitiesForTruncate(commit_id);
  holder.Release();
}

void CodedSegment::TruncateStripesForRestore(int64_t new_segment_size,
                                             int64_t truncate_epoch,
                                             int64_t commit_id,
                                             const StripeSizes& stripe_sizes) {
  const int stripe_count = static_cast<int>(stripes_.size());
  std::vector<EcIOResponse> answers(stripe_count, EcIOResponse::NONE);
  std::vector<int> to_cut;
  for (int i = 0; i < stripe_count; ++i) {
    if (i >= static_cast<int>(stripe_sizes.size()) ||
        !stripe_sizes[i].has_value()) {
      continue;
    }
    // A stripe already at this epoch that ends at or before its target
    // holds nothing past it, and what it lacks reads as zeros. A cut would
    // change nothing: the data service has the epoch already, so it
    // answers with the size the stripe holds.
    if (stripe_sizes[i]->size_in_bytes() <=
            stripes_[i]->GetStripeSizeForSegmentSize(new_segment_size) &&
        stripe_sizes[i]->truncate_epoch() == truncate_epoch) {
      answers[i] = EcIOResponse::SUCCESS;
      continue;
    }
    to_cut.push_back(i);
  }
  // An encrypted stripe's cut rewrites its new last block as the kept
  // plain text followed by encrypted zeros, as a truncation's cut does.
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  // The stripes were found available: a cut that met a passing failure is
  // sent again rather than failing the restore with a bug check.
  SendAgainAfterPassingFailures([&] {
    if (to_cut.empty()) return false;
    TaskGroup group(GetEcStripesThreadPool(), OperationContext::Current());
    for (const int i : to_cut) {
      const int64_t target =
          stripes_[i]->GetStripeSizeForSegmentSize(new_segment_size);
      EcIOResponse* answer = &answers[i];
      *answer = EcIOResponse::NONE;
      group.Add(
          "CodedSegment::TruncateOnStorage",
          [this, i, target, truncate_epoch, commit_id, answer, stripe_count] {
            TruncateStripeOnStorage(i, target, truncate_epoch, commit_id, true,
                                    answer);
            std::vector<int64_t> sizes(stripe_count, 0);
            sizes[i] = target;
            ec_state_holder_.ReflectTruncate(commit_id, sizes, {i});
          });
    }
    group.Join();
    std::vector<int> again;
    for (const int i : to_cut) {
      if (answers[i] == EcIOResponse::RETRY) again.push_back(i);
    }
    to_cut = std::move(again);
    return !to_cut.empty();
  });
  for (int i = 0; i < stripe_count; ++i) {
    if (answers[i] == EcIOResponse::NONE ||
        answers[i] == EcIOResponse::SUCCESS) {
      continue;
    }
    const std::string condition =
        "responses[stripe_no] == EcIOResponse::NONE || responses[stripe_no] "
        "== EcIOResponse::SUCCESS";
    const std::string text = condition +
                             " has failed: " + "Cannot truncate stripe " +
                             std::to_string(i) + " on file " + file_id_ +
                             " which was detected and expected to be "
                             "available: " +
                             ec_state_holder_.ShortDescription();
    VN_LOG(kLogError) << "Throwing as " << text;
    throw VarneloException(text);
  }
  pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
  record.set_logical_size_in_bytes(new_segment_size);
  record.set_truncate_epoch(truncate_epoch);
  SetFileSizeRecord(record);
}

void CodedSegment::ResetStripesLeftOutOfTheRestore(const std::set<int>& stripes,
                                                   int64_t truncate_epoch,
                                                   StripeSizes* sizes) {
  if (stripes.empty()) return;
  std::vector<EcIOResponse> answers(stripes_.size(), EcIOResponse::NONE);
  std::vector<int> to_reset(stripes.begin(), stripes.end());
  SendAgainAfterPassingFailures([&] {
    std::vector<int> again;
    for (const int i : to_reset) {
      ResetStripeForRebuild(i, truncate_epoch, &answers[i]);
      if (answers[i] != EcIOResponse::RETRY) continue;
      // The restore holds a reference to the lease: a lock the data
      // service forgot (LOCK_EXPECTED) is asked for at once, or no pass
      // would find it taken again.
      ec_lease_holder_.RenewLeaseForStripeNow(i);
      again.push_back(i);
    }
    to_reset = std::move(again);
    return !to_reset.empty();
  });
  std::set<int> failed;
  for (const int i : stripes) {
    if (answers[i] == EcIOResponse::SUCCESS) {
      ec_state_holder_.ResetStripeToOutdated(i);
      pbrpc::OSDWriteResponse empty;
      empty.set_size_in_bytes(0);
      empty.set_truncate_epoch(truncate_epoch);
      (*sizes)[i] = empty;
    } else if (answers[i] == EcIOResponse::LOST) {
      ec_state_holder_.MarkLost(i);
      (*sizes)[i].reset();
    } else {
      failed.insert(i);
    }
  }
  if (!failed.empty()) {
    throw EcErrorException(
        EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
        "Cannot restore " + file_id_ + ": stripes " + JoinNumbers(failed) +
            ", which hold bytes of a hole, could not be emptied for their "
            "rebuild " +
            ec_state_holder_.ShortDescription());
  }
}

void CodedSegment::PrepareEncryptedTruncate(int64_t segment_size) {
  const int64_t block_row_bytes = int64_t{data_blocks_} * block_size_;
  if (!IsEncrypted() || segment_size % block_row_bytes == 0 ||
      segment_size <= block_row_bytes) {
    return;
  }
  // The whole block row before the one of the new end is written once more,
  // so that its row is encoded again with what the truncation leaves.
  const int64_t begin = (segment_size / block_row_bytes - 1) * block_row_bytes;
  BufferView buffer = GetBufferPool()->AllocateView(block_row_bytes);
  std::memset(buffer.memory(), 0, block_row_bytes);
  for (int64_t done = 0; done < block_row_bytes;) {
    const int64_t at = begin + done;
    const int64_t object_no = at / object_size_;
    const int64_t in_object = at % object_size_;
    const int64_t piece =
        std::min(block_row_bytes - done, object_size_ - in_object);
    ReadResultCollector collector(piece, buffer.memory() + done);
    Read(object_no, Range(in_object, piece), collector.GetView(),
         ReadOptions{.pattern = AccessPattern::kRandom}, {});
    done += piece;
  }
  for (int64_t done = 0; done < block_row_bytes;) {
    const int64_t at = begin + done;
    const int64_t object_no = at / object_size_;
    const int64_t in_object = at % object_size_;
    const int64_t piece =
        std::min(block_row_bytes - done, object_size_ - in_object);
    Write(object_no, Range(in_object, piece), buffer.memory() + done,
          WriteOptions{.pattern = AccessPattern::kRandom}, {});
    done += piece;
  }
}

}  // namespace varnelo
