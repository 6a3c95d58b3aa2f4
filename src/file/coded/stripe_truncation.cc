// Copyright the libvarnelo authors.

#include "file/coded/stripe_truncation.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/object_cache_io.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coding_row.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"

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

StripeTruncation::StripeTruncation(Segment segment)
    : file_id_(std::move(segment.file_id)),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      requests_(segment.requests),
      rows_(segment.rows),
      data_stripes_(segment.data_stripes),
      required_code_stripe_writes_(segment.required_code_stripe_writes),
      object_size_(segment.object_size),
      block_size_(segment.block_size),
      chunk_size_(segment.chunk_size),
      block_level_(segment.block_level),
      executor_(segment.executor) {}

bool StripeTruncation::CutStripes(const Cut& cut) {
  const int64_t effective_size = cut.effective_size;
  const bool encrypted = cut.encrypted;
  const int64_t truncate_epoch = cut.truncate_epoch;
  const int64_t commit_id = cut.commit_id;
  const std::vector<int64_t>& new_sizes = cut.new_sizes;
  const RpcRetryMode caller_mode = cut.caller_mode;
  const int stripe_count = static_cast<int>(stripes_.size());
  const int32_t required = data_stripes_ + required_code_stripe_writes_;
  float delay = GetEcMetrics().initial_retry_delay.Get();
  int32_t passes = 0;
  // Passes in a row that fell short while another owner held locks of
  // the segment's stripes (see EcOperation::AwaitedLocksTooLong).
  int32_t passes_awaiting_locks = 0;
  int32_t ok_awaiting_locks = 0;
  bool blocked = false;
  std::vector<EcIOResponse> answers(stripe_count, EcIOResponse::NONE);
  std::vector<int> succeeded;
  while (true) {
    // Stripes outdated only because a restarted data service forgot their
    // locks take part again once locked again and found as recorded (or as
    // this truncation cut them).
    lease_->RelockLostStripes();
    for (int i = 0; i < stripe_count; ++i) {
      if (answers[i] == EcIOResponse::OUTDATED &&
          state_->IsStripeHealthyOrUnused(i)) {
        answers[i] = EcIOResponse::NONE;
      }
    }
    // Plain parity is written back before the first pass's stripe truncates
    // and needs no second time; a later pass could not even load the end
    // row, whose stripes that did cut carry the new commit id already. An
    // encrypted parity stripe is written together with its truncate, so it
    // goes again in every pass until it answered.
    if (effective_size > 0 && (encrypted || passes == 0)) {
      RewriteParitiesForTruncate(cut, &answers);
    }
    {
      TaskGroup group(executor_, OperationContext::Current());
      for (int i = 0; i < stripe_count; ++i) {
        // Encrypted parity stripes are cut by their parity write.
        if (new_sizes[i] != 0 && encrypted && i >= data_stripes_) continue;
        if (effective_size > 0 && !state_->IsStripeHealthyOrUnused(i)) {
          VN_LOG(kLogInfo) << "Truncate skipped unavailable or outdated stripe "
                           << i << ", " << file_id_ << " "
                           << state_->ShortDescription();
          // A stripe outdated only for a lock its data service forgot
          // counts again once locked again: the truncate waits for it.
          answers[i] = lease_->AsksLockAgain(i) ? EcIOResponse::RETRY
                                                : EcIOResponse::OUTDATED;
          continue;
        }
        if (answers[i] != EcIOResponse::NONE &&
            answers[i] != EcIOResponse::RETRY) {
          continue;
        }
        EcIOResponse* answer = &answers[i];
        const int64_t size = new_sizes[i];
        group.Add("StripeTruncation::CutStripes",
                  [this, i, size, truncate_epoch, commit_id, answer] {
                    requests_->TruncateStripeOnStorage(
                        i, size, truncate_epoch, commit_id, false, answer);
                  });
      }
      group.Join();
    }
    succeeded.clear();
    int32_t retryable = 0;
    for (int i = 0; i < stripe_count; ++i) {
      switch (answers[i]) {
        case EcIOResponse::OUTDATED:
          state_->MarkOutdated(i);
          break;
        case EcIOResponse::LOST:
          state_->MarkLost(i);
          break;
        case EcIOResponse::SUCCESS:
          // A cut stripe whose lock was lost meanwhile would not take the
          // commit: it counts once the next pass locked it again.
          if (effective_size > 0 && !state_->IsStripeHealthyOrUnused(i)) {
            if (lease_->AsksLockAgain(i)) ++retryable;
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
    if (lease_->LocksKeptByAnotherOwner()) {
      // A pass in which a further stripe was cut made progress.
      if (ok > ok_awaiting_locks) passes_awaiting_locks = 0;
      ok_awaiting_locks = ok;
      if (++passes_awaiting_locks >=
          EcOperation::kPassesAwaitingLocksBeforeGivingUp) {
        const std::string text =
            "Cannot truncate " + file_id_ +
            ": another owner keeps the locks of stripes it needs " +
            state_->ShortDescription();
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
          " Not enough available data stripes: " + state_->ShortDescription() +
          " Please make sure that all devices and services are available.";
      VN_LOG(kLogError) << text;
      throw EcErrorException(
          EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
    }
    const std::string waiting =
        "Truncate of " + file_id_ + " is blocked waiting " +
        "for available devices. " + std::to_string(ok) + " of the required " +
        std::to_string(required) + " stripes returned successful. " +
        state_->ShortDescription() + " Retry in " +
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
    stripes_[i]->GetObjectCacheIO()->TruncateCache(new_sizes[i],
                                                   truncate_epoch);
    state_->MarkOutdated(i);
  }
  state_->ReflectTruncate(commit_id, new_sizes, succeeded);
  return blocked;
}

void StripeTruncation::RewriteParitiesForTruncate(
    const Cut& cut, std::vector<EcIOResponse>* answers) {
  const int64_t current_size = cut.current_size;
  const int64_t effective_size = cut.effective_size;
  const bool encrypted = cut.encrypted;
  const int64_t commit_id = cut.commit_id;
  const int64_t truncate_epoch = cut.truncate_epoch;
  const std::vector<int64_t>& new_stripe_sizes = cut.new_sizes;
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  const int eof_stripe =
      static_cast<int>(((effective_size - 1) / chunk_size_) % data_stripes_);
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
      LastObject(new_stripe_sizes[data_stripes_], object_size_);
  bool ends_earlier = false;
  for (const int64_t size : new_stripe_sizes) {
    if (LastObject(size, object_size_) != parity_last) ends_earlier = true;
  }
  if (ends_earlier && eof_row > 0 && eof_stripe < data_stripes_ - 1) {
    CodingRowHolder holder;
    {
      MutexLock lock(rows_->read_references_mutex());
      holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
          &lock, eof_row - 1, false, false, AccessPattern::kRandom,
          std::nullopt, lease_->GetOwnerId());
    }
    std::set<int> stripes;
    for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
      if ((i >= data_stripes_ || i <= eof_stripe) &&
          state_->IsStripeHealthyOrUnused(i)) {
        stripes.insert(i);
      }
    }
    holder->UpdateObjectCommitIds(stripes, commit_id);
    holder.Release();
  }

  const int64_t full_rows_bytes = int64_t{data_stripes_} * chunk_size_;
  const bool needs_rewrite =
      encrypted ||
      (effective_size < current_size && effective_size % full_rows_bytes != 0);
  if (!needs_rewrite) return;
  if (block_level_) {
    RewriteParitiesForBlockLevelTruncate(eof_stripe, eof_row,
                                         bytes_on_eof_stripe, commit_id,
                                         encrypted, truncate_epoch, answers);
  } else {
    RewriteParitiesForObjectLevelTruncate(effective_size, current_size,
                                          eof_stripe, eof_row,
                                          bytes_on_eof_stripe, commit_id);
  }
}

void StripeTruncation::RewriteParitiesForBlockLevelTruncate(
    int eof_stripe, int64_t row, int64_t bytes_on_eof_stripe, int64_t commit_id,
    bool encrypted, int64_t truncate_epoch,
    std::vector<EcIOResponse>* answers) {
  CodingRowHolder holder;
  {
    MutexLock lock(rows_->read_references_mutex());
    holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, AccessPattern::kRandom, std::nullopt,
        lease_->GetOwnerId());
  }
  const std::string owner_id = lease_->GetOwnerId();
  CodingRow* coding_row = holder.row();
  EcGenericOperation operation(file_id_, "Rewrite for truncate", [&]() -> bool {
    const bool ok = encrypted
                        ? coding_row->RewriteParitiesForBlockLevelTruncate(
                              eof_stripe, bytes_on_eof_stripe, truncate_epoch,
                              commit_id, false, &owner_id, answers)
                        : coding_row->RewriteParitiesForBlockLevelTruncate(
                              eof_stripe, bytes_on_eof_stripe);
    if (ok) return true;
    // The truncation holds the segment's mutex: the state is read anew.
    requests_->UpdateEveryStripeState(nullptr);
    // Reading the state again does not lock anything: stripes whose
    // locks a restarted data service forgot count again only once
    // locked again, and nothing else does that while the lease stands.
    lease_->RelockLostStripes();
    // The forced retry mode sets no limit on the attempts, so one that
    // no pause can help ends here. The rows were written back before
    // the cut began: the caller's data is on the stripes already.
    if (!EnoughStripesMayStillTakeWrites(
            *state_, *lease_, static_cast<int>(stripes_.size()),
            data_stripes_ + required_code_stripe_writes_)) {
      ThrowTooManyStripesUnrecoverable(file_id_);
    }
    return false;
  });
  EcRetryLoop(file_id_).Run(operation);
  if (!encrypted) coding_row->WriteBackParitiesForTruncate(commit_id);
  holder.Release();
}

void StripeTruncation::RewriteParitiesForObjectLevelTruncate(
    int64_t new_segment_size, int64_t current_segment_size, int eof_stripe,
    int64_t row, int64_t bytes_on_eof_stripe, int64_t commit_id) {
  CodingRowHolder holder;
  {
    MutexLock lock(rows_->read_references_mutex());
    holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, AccessPattern::kRandom, std::nullopt,
        lease_->GetOwnerId());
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

void StripeTruncation::TruncateStripesForRestore(
    int64_t new_segment_size, int64_t truncate_epoch, int64_t commit_id,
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
  StripeRequests::SendAgainAfterPassingFailures([&] {
    if (to_cut.empty()) return false;
    TaskGroup group(executor_, OperationContext::Current());
    for (const int i : to_cut) {
      const int64_t target =
          stripes_[i]->GetStripeSizeForSegmentSize(new_segment_size);
      EcIOResponse* answer = &answers[i];
      *answer = EcIOResponse::NONE;
      group.Add(
          "StripeTruncation::TruncateStripesForRestore",
          [this, i, target, truncate_epoch, commit_id, answer, stripe_count] {
            requests_->TruncateStripeOnStorage(i, target, truncate_epoch,
                                               commit_id, true, answer);
            std::vector<int64_t> sizes(stripe_count, 0);
            sizes[i] = target;
            state_->ReflectTruncate(commit_id, sizes, {i});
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
                             state_->ShortDescription();
    VN_LOG(kLogError) << "Throwing as " << text;
    throw VarneloException(text);
  }
}

void StripeTruncation::RewriteEndParityAfterRestoreCut(int64_t new_segment_size,
                                                       int64_t truncate_epoch,
                                                       int64_t commit_id,
                                                       bool encrypted) {
  const int64_t block_row_bytes = int64_t{data_stripes_} * block_size_;
  if (!block_level_ || new_segment_size <= 0 ||
      new_segment_size % block_row_bytes == 0) {
    return;
  }
  const int eof_stripe =
      static_cast<int>(((new_segment_size - 1) / chunk_size_) % data_stripes_);
  const int64_t eof_stripe_size =
      stripes_[eof_stripe]->GetStripeSizeForSegmentSize(new_segment_size);
  int64_t row = eof_stripe_size / object_size_;
  int64_t bytes_on_eof_stripe = eof_stripe_size % object_size_;
  if (bytes_on_eof_stripe == 0) {
    row -= 1;
    bytes_on_eof_stripe = object_size_;
  }
  const int stripe_count = static_cast<int>(stripes_.size());
  std::set<int> usable;
  for (int p = data_stripes_; p < stripe_count; ++p) {
    if (state_->IsStripeHealthyOrUnused(p)) usable.insert(p);
  }
  const std::string owner_id = lease_->GetOwnerId();
  CodingRowHolder holder;
  {
    MutexLock lock(rows_->read_references_mutex());
    holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
        &lock, row, false, false, AccessPattern::kRandom, std::nullopt,
        owner_id);
  }
  std::vector<EcIOResponse> answers(stripe_count, EcIOResponse::NONE);
  std::set<int> written;
  const bool encoded =
      encrypted ? holder->RewriteParitiesForBlockLevelTruncate(
                      eof_stripe, bytes_on_eof_stripe, truncate_epoch,
                      commit_id, /*repair=*/true, &owner_id, &answers)
                : holder->RewriteParitiesForBlockLevelTruncate(
                      eof_stripe, bytes_on_eof_stripe);
  if (encoded) {
    if (encrypted) {
      for (const int p : usable) {
        if (answers[p] == EcIOResponse::SUCCESS) written.insert(p);
      }
    } else {
      written = holder->WriteBackParitiesForTruncate(commit_id);
    }
  }
  holder.Release();
  std::set<int> missed;
  for (const int p : usable) {
    if (written.count(p) == 0) missed.insert(p);
  }
  if (encoded && missed.empty()) return;
  throw EcErrorException(
      EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
      "Cannot restore " + file_id_ + ": the parity of its new end" +
          (missed.empty() ? std::string(" could not be encoded")
                          : " did not reach stripes " + JoinNumbers(missed)) +
          " " + state_->ShortDescription());
}

void StripeTruncation::ResetStripesLeftOutOfTheRestore(
    const std::set<int>& stripes, int64_t truncate_epoch, StripeSizes* sizes) {
  if (stripes.empty()) return;
  std::vector<EcIOResponse> answers(stripes_.size(), EcIOResponse::NONE);
  std::vector<int> to_reset(stripes.begin(), stripes.end());
  StripeRequests::SendAgainAfterPassingFailures([&] {
    std::vector<int> again;
    for (const int i : to_reset) {
      requests_->ResetStripeForRebuild(i, truncate_epoch, &answers[i]);
      if (answers[i] != EcIOResponse::RETRY) continue;
      // The restore holds a reference to the lease: a lock the data
      // service forgot (LOCK_EXPECTED) is asked for at once, or no pass
      // would find it taken again.
      lease_->RenewLeaseForStripeNow(i);
      again.push_back(i);
    }
    to_reset = std::move(again);
    return !to_reset.empty();
  });
  std::set<int> failed;
  for (const int i : stripes) {
    if (answers[i] == EcIOResponse::SUCCESS) {
      state_->ResetStripeToOutdated(i);
      pbrpc::OSDWriteResponse empty;
      empty.set_size_in_bytes(0);
      empty.set_truncate_epoch(truncate_epoch);
      (*sizes)[i] = empty;
    } else if (answers[i] == EcIOResponse::LOST) {
      state_->MarkLost(i);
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
            state_->ShortDescription());
  }
}

}  // namespace varnelo
