// Copyright the libvarnelo authors.

#include "file/coded/segment_preparation.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "file/coded/raised_flag.h"
#include "io/file_size_updater.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

// ===== Preparation for writing ==============================================

EcLeaseReference SegmentPreparation::EnsureWriteableUnmutexed() {
  TraceScope trace("CodedSegment::EnsureWriteableUnmutexed");
  EcLeaseReference reference;
  // Failed passes in a row that found locks of the segment's stripes with
  // another owner. A failed pass gives its lease back (unless another
  // reference keeps it), which forgets who kept which lock: the count
  // lives here, across the retry loop's passes.
  int32_t passes_kept_out = 0;
  EcGenericOperation operation(
      segment_->file_id_, "Prepare for write",
      [this, &reference, &passes_kept_out] {
        bool kept_out = false;
        if (EnsureAvailableDevices(&reference, &kept_out)) return true;
        passes_kept_out = kept_out ? passes_kept_out + 1 : 0;
        ThrowWhenKeptOutTooLong(passes_kept_out);
        return false;
      });
  EcRetryLoop(segment_->file_id_).Run(operation);
  return reference;
}

void SegmentPreparation::ThrowWhenKeptOutTooLong(int32_t passes) {
  // A device that is away comes back, and the retry mode says how long to
  // wait for it. A lock that another owner keeps does not come back by
  // itself: that owner renews it, and a caller that retries for ever
  // (a flush's restore among them) would wait for it for ever with every
  // device up. The same bound as for the operations over stripes.
  if (passes < EcOperation::kPassesAwaitingLocksBeforeGivingUp) return;
  const std::string text =
      "Prepare for write on " + segment_->file_id_ + " gives up after " +
      std::to_string(passes) +
      " passes in a row that another owner's locks of its stripes kept "
      "from going through " +
      segment_->ec_state_holder_.ShortDescription();
  VN_LOG(kLogWarning) << text;
  throw PosixErrorException(EIO, text);
}

EcLeaseReference SegmentPreparation::EnsureWriteable() {
  MutexLock lock(&segment_->mutex_);
  return EnsureWriteableUnmutexed();
}

bool SegmentPreparation::EnsureAvailableDevices(EcLeaseReference* out,
                                                bool* kept_out) {
  StripeSizes sizes(segment_->stripes_.size());
  // Before the writes that need them, and before a lease with such
  // stripes is given back: while a writer keeps its reference it would
  // not be, and giving it back first flushes what they are needed for.
  segment_->relocked_catch_up_.CatchUpRelockedStripesUnmutexed();
  // Every write passes here: the lease holder's own test comes first.
  if (segment_->ec_lease_holder_.HoldsLeaseWithLostLocks()) {
    GiveBackLeaseWithLostLocksUnmutexed();
  }
  std::pair<EcLeaseReference, bool> acquired =
      segment_->ec_lease_holder_.AcquireLease(true, &sizes);
  EcLeaseReference reference = std::move(acquired.first);
  const bool fresh = acquired.second;
  // The repair of a fresh lease failed for the moment, and another
  // reference kept the lease from being given back: no new lease comes
  // while it stands, so this one repairs again, from the state read anew.
  const bool repair_owed =
      !fresh && lease_owing_repair_ != 0 &&
      lease_owing_repair_ == segment_->ec_lease_holder_.GetCurrentLease();
  lease_owing_repair_ = 0;
  // A commit or write-back found the stripes holding other objects than
  // the state says: they are repaired as after taking the lease, from
  // their state read anew (a fresh lease has just read it).
  // A restore must not run over rows that hold unwritten data: their
  // repair waits until a flush has written them back.
  const bool stale = segment_->recovery_.TakeStaleToRepair(
      segment_->coding_row_manager_.HasDirtyRows());
  auto give_back = [this, &reference, stale, kept_out] {
    // Asked before the lease goes: giving it back forgets who kept which
    // lock.
    if (kept_out != nullptr) {
      *kept_out = segment_->ec_lease_holder_.LocksKeptByAnotherOwner();
    }
    if (stale) segment_->recovery_.MarkStale();
    { EcLeaseReference drop(std::move(reference)); }
    segment_->ec_lease_holder_.ReleaseLease();
  };
  if (fresh || stale || repair_owed) {
    try {
      if ((stale || repair_owed) && !fresh) {
        std::vector<int> flags;
        segment_->stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(
            &sizes, &flags);
      }
      if (stale) segment_->state_loader_.ForgetSilentStripesUnmutexed(sizes);
      // Whoever held the lease before may have changed rows this client
      // has cached; restore, catch-up and the writes to come must not
      // build on those copies.
      segment_->state_loader_.DiscardRowsChangedElsewhere();
      if (GetCodedMetrics().enable_fix_graceful_closed_on_open.Get()) {
        segment_->state_commit_.RecommitUngracefullyClosedStripes();
      }
      // Not only the first lease: stripes whose locks were lost under an
      // earlier one (a data service restarted, a device was away) come
      // back outdated, and nothing else brings them up to the segment's
      // commit before the writes that need them.
      const bool lagging = (fresh || repair_owed) &&
                           (segment_->ec_state_holder_.NeedsRestore() ||
                            segment_->ec_state_holder_.NeedsCatchUp());
      if (!segment_->lease_acquired_.load() || stale || lagging) {
        if (!RepairStripesUnmutexed(sizes)) {
          give_back();
          if (lagging && segment_->ec_lease_holder_.HasValidLease()) {
            lease_owing_repair_ = segment_->ec_lease_holder_.GetCurrentLease();
          }
          return false;
        }
        if (!segment_->lease_acquired_.load())
          segment_->segment_repair_.CheckOnFirstAccess();
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Error when preparing write for "
                        << segment_->file_id_ << ": " << e.what()
                        << ". Releasing lease";
      give_back();
      throw;
    }
  } else {
    segment_->state_loader_.DiscardRowsChangedElsewhere();
  }
  if (segment_->ec_state_holder_.CanWrite()) {
    if (fresh || repair_owed) {
      segment_->coding_row_manager_.StartPeriodicEncodeAndWriteback();
    }
    segment_->lease_acquired_.store(true);
    *out = std::move(reference);
    return true;
  }
  give_back();
  segment_->ec_state_holder_.CheckErroneousStripes(true);
  VN_LOG(kLogInfo) << segment_->file_id_ << " is currently blocked waiting for "
                   << "available devices "
                   << segment_->ec_state_holder_.ShortDescription();
  return false;
}

void SegmentPreparation::GiveBackLeaseWithLostLocksUnmutexed() {
  // Rows that hold unwritten data, or write-backs not committed yet, are
  // flushed under the lease that still stands: giving it back over them
  // would let another writer in before they are written. Waiting for a
  // moment without them instead never comes under a steady stream of
  // cached writes, and the writer went on without the stripe until a
  // second outage stopped the segment.
  if (segment_->coding_row_manager_.HasDirtyRows() ||
      segment_->ec_state_holder_.NeedsCommit()) {
    EcLeaseReference reference;
    try {
      reference = segment_->ec_lease_holder_.GetLeaseReference();
    } catch (const VarneloException&) {
      // Too few locks left: the lease is void already and the negotiation
      // that follows takes a new one over the rows, as after any loss.
      return;
    }
    CommitGate::Owned gate(&segment_->commit_gate_);
    segment_->flush_.FlushAndCommitAsGateOwner();
  }
  segment_->ec_lease_holder_.ReleaseLeaseWithLostLocks();
}

bool SegmentPreparation::RepairStripesUnmutexed(const StripeSizes& sizes) {
  StripeSizes written_back;
  const StripeSizes* current = &sizes;
  if (segment_->ec_state_holder_.NeedsRestore()) {
    try {
      if (segment_->coding_row_manager_.HasDirtyRows()) {
        written_back.resize(segment_->stripes_.size());
        WriteBackRowsBeforeRestoreUnmutexed(&written_back);
        current = &written_back;
      }
      if (segment_->ec_state_holder_.NeedsRestore()) {
        RestoreUnmutexed(*current);
        segment_->recovery_.RepairWentThrough();
        VN_LOG(kLogInfo) << segment_->file_id_ << " retored successfully "
                         << segment_->ec_state_holder_.ShortDescription();
        return true;
      }
    } catch (const EcErrorException& e) {
      if (e.posix_errno() != EAGAIN) throw;
      VN_LOG(kLogInfo) << "Restore failed with temporary error, retrying: "
                       << e.what();
      return false;
    }
  }
  segment_->recovery_.RepairWentThrough();
  segment_->sizes_.ApplyFileSizeUpdates(*current);
  if (segment_->ec_state_holder_.NeedsCatchUp() &&
      segment_->ec_state_holder_.CanRead()) {
    try {
      segment_->stripe_catch_up_.CatchUp({}, false);
    } catch (const VarneloException& e) {
      // Stripes that do not code the same data stay so however long the
      // caller waits for devices: the error is the caller's to see.
      const auto* ec_error = dynamic_cast<const EcErrorException*>(&e);
      if (ec_error != nullptr &&
          ec_error->ec_error() ==
              EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) {
        throw;
      }
      VN_LOG(kLogWarning) << "EnsureAvailableDevices failed to CatchUp on "
                          << "file " << segment_->file_id_ << ": " << e.what();
    }
  }
  return true;
}

void SegmentPreparation::WriteBackRowsBeforeRestoreUnmutexed(
    StripeSizes* sizes) {
  // A restore rebuilds a row from the cache it loads the stripes into and
  // writes it back under the commit id the other stripes store. A row that
  // holds this client's unwritten data (its lease was lost over it, and a
  // new one found stripes to restore) would be rebuilt from bytes that no
  // stripe stores, and a crash before its write-back would leave parity
  // that does not code the stored data. Written back first, the row is
  // what the stripes store; the restore then works on their state read
  // again. No commit: the restore commits what it restored.
  const int64_t stale_before = segment_->recovery_.stale_state_writebacks();
  try {
    CommitGate::Owned gate(&segment_->commit_gate_, {.pass_if_owned = true});
    segment_->coding_row_manager_.WaitForAllRowsReleased();
    segment_->coding_row_manager_.SyncEncodeAll();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EINTR) throw;
    // A write-back needs stripes that only the restore brings back (one
    // that missed the earlier write-back, with no parity to spare). The
    // stripes it did write hold the cache's content, from which the
    // restore rebuilds the others.
    VN_LOG(kLogWarning) << "Cannot write back the rows of "
                        << segment_->file_id_
                        << " before its restore: " << e.what() << " "
                        << segment_->ec_state_holder_.ShortDescription();
    // Rebuilt from stripes that took only part of such a write-back, the
    // row would code neither what they stored nor what this client holds.
    segment_->stripe_catch_up_.WriteRowsWholeToStripesBehind();
  }
  std::vector<int> flags;
  segment_->stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(sizes,
                                                                   &flags);
  // The rows went out against objects the stripes no longer hold, so
  // none of them reached the stripes that needed them. The restore would
  // load its rows beside them into a table they may fill, waiting for
  // write-backs that only the next pass can make: one that failed the
  // writer with EIO over rows it still held. The next pass writes them
  // back against the state just read, then restores.
  if (segment_->coding_row_manager_.HasDirtyRows() &&
      segment_->recovery_.stale_state_writebacks() != stale_before &&
      segment_->recovery_.PutOffRestore(
          CodedSegment::kPassesWhileStripesAway)) {
    VN_LOG(kLogWarning) << "Restore of " << segment_->file_id_
                        << " waits for a pass "
                        << "that writes back its rows against the state read "
                        << "again "
                        << segment_->ec_state_holder_.ShortDescription();
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot restore " + segment_->file_id_ +
                               " before its rows are written back against "
                               "the stripes' state read again.");
  }
}

void SegmentPreparation::RelearnStripeStateUnmutexed() {
  segment_->recovery_.ClearStale();
  const StripeSizes sizes = segment_->state_loader_.ReadStripeStateUnmutexed();
  segment_->state_loader_.DiscardRowsChangedElsewhere();
  // A stripe that a request of the repair finds damaged or gone is marked
  // so, or turns unusable under it; those unusable already are what a
  // restore brings back from the others.
  const std::vector<bool> unusable = UnusableStripes();
  const int64_t found_bad = segment_->ec_state_holder_.CountStripesFoundBad();
  if (!RepairStripesUnmutexed(sizes)) {
    int32_t lost = 0;
    bool found_gone =
        segment_->ec_state_holder_.CountStripesFoundBad() != found_bad;
    const std::vector<bool> now = UnusableStripes();
    for (size_t i = 0; i < now.size(); ++i) {
      if (segment_->ec_state_holder_.IsStripeLost(static_cast<int>(i))) ++lost;
      if (now[i] && !unusable[i]) found_gone = true;
    }
    segment_->recovery_.RepairFailedForNow(
        found_gone ? segment_->CountStripesGoneForGood() : lost);
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           "Cannot repair " + segment_->file_id_ +
                               " as too many stripes are unavailable.");
  }
}

std::vector<bool> SegmentPreparation::UnusableStripes() {
  std::vector<bool> unusable(segment_->stripes_.size());
  for (size_t i = 0; i < unusable.size(); ++i) {
    const int stripe = static_cast<int>(i);
    unusable[i] = segment_->ec_state_holder_.IsStripeOutdated(stripe) ||
                  segment_->ec_state_holder_.IsStripeLost(stripe);
  }
  return unusable;
}

// ===== Restore ==============================================================

void SegmentPreparation::RestoreUnmutexed(const StripeSizes& sizes) {
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  RaisedFlag restoring(&segment_->ec_file_restored_);
  // The plan and its commit rest on the object commit ids read here; a
  // row released below must not be written back before that commit.
  CommitGate::WritebacksOut writebacks_out(&segment_->commit_gate_);

  // A truncation under way announced its size to the metadata service
  // before it cuts the stripes: the restore runs inside it, on stripes
  // that still hold what the segment held before.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
      segment_->sizes_.GetLatestFileSize();
  const int64_t truncating = segment_->truncating_to_epoch_.load();
  if (truncating >= 0 && latest.truncate_epoch() >= truncating) {
    latest = segment_->GetFileSizeRecord();
  }
  const int64_t latest_size = latest.logical_size_in_bytes();

  // The size to restore to: the stripes may hold rows the metadata service
  // has not heard of yet (written, not committed); those count when the
  // healthy stripes agree on them. The size is the last data stripe's: the
  // stripes before it and the parity may hold whole objects of the row
  // that ends the file, so without its own answer their sizes would grow
  // the file to that row's end.
  FileStripe* last_data = segment_->stripes_[segment_->data_blocks_ - 1].get();
  int64_t d =
      last_data->GetStripeSizeForSegmentSize(segment_->segment_max_length_);
  bool last_data_answered = false;
  for (const int i : segment_->ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!sizes[i].has_value()) continue;
    d = std::min(d, sizes[i]->size_in_bytes() / segment_->block_size_ *
                        segment_->block_size_);
    if (i == segment_->data_blocks_ - 1) last_data_answered = true;
  }
  int64_t restore_size = latest_size;
  if (last_data_answered) {
    const int64_t s = last_data->GetSegmentSize(d);
    const int64_t h = int64_t{segment_->data_blocks_} * segment_->block_size_;
    const int64_t row_of_s = (s > 0 && s % h == 0) ? s / h - 1 : s / h;
    if (row_of_s > latest_size / h) restore_size = s;
  }

  // A stripe that lagged already and whose device is away now is caught up
  // once it is back; demanding it here failed the whole restore (and the
  // operation that needed it) although the others could take writes.
  const std::set<int> left_behind =
      segment_->stripe_requests_.GetStripesThatDidNotAnswer(sizes);
  // One held as usable from an earlier read of the state is no different:
  // it holds no lock of this lease, and what was held of it may predate a
  // restart that cost it write-backs. Counted as held, the plan agreed on
  // its record and the commit sealed what it holds past the restored size,
  // which its cut, for want of its size, never removed (a failed commit
  // check).
  segment_->ec_state_holder_.ForgetSilentStripes(
      std::vector<int>(left_behind.begin(), left_behind.end()));
  const std::vector<int> missed_truncation =
      segment_->stripe_requests_.GetStripesThatMissedATruncation(
          sizes, latest.truncate_epoch());
  const RestorePlan plan =
      segment_->ec_state_holder_.GetRestorePlan(restore_size);
  int64_t max_commit_id = segment_->ec_state_holder_.GetHighestCommitId();
  const std::string owner_id = segment_->ec_lease_holder_.GetOwnerId();
  std::set<int> not_vouched;
  for (const auto& [row, restore] : plan) {
    const std::vector<int> all(restore.stripes.begin(), restore.stripes.end());
    std::vector<int> available;
    for (const int stripe : all) {
      if (segment_->ec_state_holder_.IsStripeAvailable(stripe) &&
          left_behind.count(stripe) == 0) {
        available.push_back(stripe);
      }
    }
    if (all.empty() || restore.commit_id == 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(segment_->coding_row_manager_.read_references_mutex());
      holder =
          segment_->coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
              &lock, row, false, false, AccessPattern::kSequential,
              std::nullopt, owner_id);
    }
    if (restore.to_zeros) {
      if (!holder->RestoreRowToZeros(all, available, restore_size,
                                     restore.commit_id)) {
        // Plain zeros stored in an encrypted row decrypt to noise: its
        // stripes that hold bytes of it stay out of the commit, outdated,
        // rather than vouched for, and go back empty below.
        for (const int stripe : all) {
          if (segment_->ec_state_holder_.GetObjectCommitId(stripe, row) > 0) {
            not_vouched.insert(stripe);
          }
        }
      } else {
        max_commit_id = std::max(max_commit_id, restore.commit_id);
      }
    } else {
      holder->RestoreRow(all, available, restore_size, restore.commit_id,
                         missed_truncation);
      max_commit_id = std::max(max_commit_id, restore.commit_id);
    }
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
    holder.Release();
  }

  // An encrypted stripe that missed a truncation goes back empty as well,
  // out of the commit: the rows restored above leave in place what it
  // holds of block rows that the current stripes hold nothing of, bytes
  // that truncation took, and cut up to the file's epoch it would keep
  // them through the catch-up.
  if (segment_->IsEncrypted()) {
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
      if (sizes[i].has_value() &&
          sizes[i]->truncate_epoch() < latest.truncate_epoch()) {
        not_vouched.insert(i);
      }
    }
  }
  StripeSizes cut_sizes = sizes;
  segment_->stripe_truncation_.ResetStripesLeftOutOfTheRestore(
      not_vouched, latest.truncate_epoch(), &cut_sizes);
  // Stripes longer than the restored size, or of another truncation, are
  // cut to it.
  bool needs_cut = false;
  for (int i = 0; i < static_cast<int>(segment_->stripes_.size()); ++i) {
    if (!cut_sizes[i].has_value()) continue;
    const bool too_long =
        cut_sizes[i]->size_in_bytes() >
        segment_->stripes_[i]->GetStripeSizeForSegmentSize(restore_size);
    const bool other_epoch =
        cut_sizes[i]->truncate_epoch() != latest.truncate_epoch();
    if (too_long || other_epoch) needs_cut = true;
  }
  const int64_t rows_bytes =
      int64_t{segment_->data_blocks_} * segment_->object_size_;
  const int64_t u =
      needs_cut ? segment_->ec_state_holder_.GetMaxObjectCommitIdForRestore(
                      (restore_size - 1) / rows_bytes)
                : 0;
  if (u > 0) {
    segment_->stripe_truncation_.TruncateStripesForRestore(
        restore_size, latest.truncate_epoch(), u, cut_sizes);
    // The rows restored above encoded the parity of the block row of the
    // new end from the bytes the cut just took; a cut inside a block row
    // leaves that parity coding them.
    segment_->stripe_truncation_.RewriteEndParityAfterRestoreCut(
        restore_size, latest.truncate_epoch(), u, segment_->IsEncrypted());
    pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
    record.set_logical_size_in_bytes(restore_size);
    record.set_truncate_epoch(latest.truncate_epoch());
    segment_->SetFileSizeRecord(record);
  }

  std::set<int> to_commit;
  for (const int stripe : segment_->ec_state_holder_.GetAvailableStripes()) {
    if (left_behind.count(stripe) == 0 && not_vouched.count(stripe) == 0) {
      to_commit.insert(stripe);
    }
  }
  segment_->state_commit_.RunCommitOperation(
      to_commit, max_commit_id, static_cast<int32_t>(to_commit.size()), true,
      true);
  segment_->ec_state_holder_.ForgetHalfWrittenRows();
  if (segment_->file_size_updater_ != nullptr)
    segment_->file_size_updater_->MarkRestoredEcFile();
  segment_->state_commit_.ReportEcStateToFileSizeUpdater();
  GetCodedMetrics().restored_segments.Increment();
}

RestoreWait::Steps SegmentPreparation::RestoreWaitSteps(
    const char* what, bool for_flush, std::function<bool()> restore) {
  RestoreWait::Steps steps;
  steps.restore = std::move(restore);
  if (for_flush) {
    steps.silent_stripes_hold_up = [this] {
      return segment_->flush_.SilentStripesHoldUpTheFlush();
    };
  }
  steps.gone_after_read = [this] {
    return segment_->CountStripesGoneForGood();
  };
  steps.gone_after_failed_repair = [this] {
    return segment_->recovery_.stripes_gone_after_failed_repair();
  };
  steps.mark_stale = [this] { segment_->recovery_.MarkStale(); };
  steps.parity_stripes = segment_->coding_blocks_;
  steps.describe = [this, what] {
    return std::string(what) + " " + segment_->file_id_ + " " +
           segment_->ec_state_holder_.ShortDescription();
  };
  return steps;
}

}  // namespace varnelo
