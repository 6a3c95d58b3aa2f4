// Copyright the libvarnelo authors.
//
// Maintenance of coded segments: the repair preparation, rebuild of objects
// and stripes, encryption conversion and the consistency check.

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "JNI/JNI.pb.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "file/coded/coded_check_metrics.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "file/coded/raised_flag.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

namespace {

// The same failure with errno EAGAIN: with no more than m stripes really
// gone, the repair can succeed once the devices return.
[[noreturn]] void RethrowAsTransient(const EcErrorException& e) {
  throw EcErrorException(EAGAIN, e.ec_error(), e.what());
}

}  // namespace

// ===== Repair preparation ===================================================

EcLeaseReference CodedSegment::EnsureRepairableUnmutexed() {
  StripeSizes responses(stripes_.size());
  EcLeaseReference reference =
      ec_lease_holder_.TryAcquireFastLease(true, &responses);
  reference.SetUnlockOnLastRelease(true);
  // A restore rewrites rows from what this client holds.
  DiscardRowsChangedElsewhere();
  try {
    if (GetCodedMetrics().enable_fix_graceful_closed_on_open.Get()) {
      state_commit_.RecommitUngracefullyClosedStripes();
    }
    if (ec_state_holder_.NeedsRestore()) {
      RestoreUnmutexed(responses);
    } else {
      ApplyFileSizeUpdates(responses);
    }
  } catch (const PosixErrorException&) {
    throw;
  } catch (const VarneloException& e) {
    throw EcErrorException(
        EIO, EcErrorException::INCOMPLETE_REPAIR,
        "File " + file_id_ + " cannot be restored: " + e.what());
  }
  ec_state_holder_.CheckErroneousStripes(true);
  VN_CHECK(ec_state_holder_.IsInitialized())
      << "ec_state_holder_.IsInitialized()";
  return reference;
}

EcLeaseReference CodedSegment::EnsureRepairable() {
  MutexLock lock(&mutex_);
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  try {
    return EnsureRepairableUnmutexed();
  } catch (const PosixErrorException& e) {
    const int32_t error = e.posix_errno();
    if (error == ENOENT || error == EAGAIN) throw;
    const std::string detail =
        file_id_ + ": " + e.what() + "(" + std::to_string(error) + ")";
    if (error == EIO) {
      throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR,
                             "Error during restore file " + detail);
    }
    throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR,
                           "Unexpected error for file " + detail);
  }
}

// ===== Rebuild state, rebuild of objects and stripes ========================

void CodedSegment::GetRebuildState(jni::EcRebuildState* state) {
  state->set_required_number_of_stripes(data_blocks_);
  EcLeaseReference reference;
  StripeSizes responses(stripes_.size());
  try {
    reference = ec_lease_holder_.TryAcquireFastLease(true, &responses);
    reference.SetUnlockOnLastRelease(true);
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::LEASE_LOCKED) throw;
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EAGAIN) throw;
    if (e.posix_errno() != EPERM) {
      VN_LOG(kLogError) << "Unexpected error during getRebuildState of "
                        << file_id_ << ": " << e.what();
      throw EcErrorException(EIO, EcErrorException::INCOMPLETE_REPAIR,
                             e.what());
    }
  }
  try {
    if (ec_lease_holder_.HasLease()) {
      ec_state_holder_.CheckErroneousStripes(false);
      if (ec_state_holder_.NeedsRestore()) {
        MutexLock lock(&mutex_);
        RestoreUnmutexed(responses);
      }
    } else {
      UpdateEcState();
      if (!ec_state_holder_.CanRead()) {
        ec_state_holder_.CheckErroneousStripes(false);
        throw EcErrorException(EAGAIN,
                               EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                               "Cannot read " + file_id_ + " for repair.");
      }
    }
    for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
      if (ec_state_holder_.IsStripeHealthyOrUnused(i)) {
        state->add_healthy_stripes(i);
      } else if (ec_state_holder_.IsStripeUnknown(i)) {
        state->set_has_unavailable_stripes(true);
      }
    }
  } catch (const EcErrorException& e) {
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "GetRebuildState for " << file_id_
                        << " failed with error: " << e.what();
      throw;
    }
    if (e.posix_errno() == EAGAIN) throw;
    VN_LOG(kLogError) << "GetRebuildState for " << file_id_
                      << " failed with unexpected error: " << e.what();
    throw EcErrorException(EPERM, e.ec_error(), e.what());
  }
}

void CodedSegment::RebuildObject(int64_t row, const std::vector<int>& stripes) {
  TraceScope trace("CodingRowManager::RebuildObject::begin",
                   "CodingRowManager::RebuildObject::end");
  try {
    EcLeaseReference reference = EnsureRepairable();
    ec_state_holder_.ThrowIfNotReadable();
    const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
    if (ec_state_holder_.NeedsCatchUp()) {
      throw PosixErrorException(EPERM, "File needs catchup");
    }
    const int64_t commit_id = ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    if (commit_id <= 0) return;
    VN_THROW_UNLESS(row >= 0 && row <= GetLastCodingRow(),
                    "Row " << row << " is not a row of " << file_id_);
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, true, false, AccessPattern::kSequential, std::nullopt,
          ec_lease_holder_.GetOwnerId());
    }
    try {
      holder->RecoverRow(stripes, stripes, size, commit_id);
    } catch (const EcErrorException& e) {
      if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.posix_errno() != EAGAIN &&
          ec_state_holder_.CountLostStripes() <= coding_blocks_) {
        RethrowAsTransient(e);
      }
      throw;
    }
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "RebuildObject for " << file_id_
                        << " failed with error: " << e.what();
    }
    throw;
  }
}

void CodedSegment::RebuildStripes(const std::vector<int>& stripes) {
  if (coding_blocks_ < static_cast<int32_t>(stripes.size())) {
    const std::string text =
        "Cannot rebuild stripes of file " + file_id_ + "Asked to repair " +
        std::to_string(stripes.size()) + " stripes, but only " +
        std::to_string(coding_blocks_) + " parity blocks are available." +
        " Please make sure that all devices and services are available and " +
        " run according maintenance tasks.";
    VN_LOG(kLogError) << text;
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           text);
  }
  for (const int stripe : stripes) {
    VN_THROW_UNLESS(stripe >= 0 && stripe < static_cast<int>(stripes_.size()),
                    "Stripe " << stripe << " is not a stripe of " << file_id_);
  }
  TraceScope trace("CodingRowManager::RebuildStripes::begin",
                   "CodingRowManager::RebuildStripes::end");
  VN_CHECK(is_writeable())
      << "is_writeable() Crashing as segment is not writable for "
         "RebuildStripes";
  RaisedFlag rebuilding(&ec_file_restored_);
  try {
    EcLeaseReference reference = EnsureRepairable();
    MutexLock lock(&mutex_);
    std::vector<int> without_ids;
    std::vector<int> with_ids;
    for (const int stripe : stripes) {
      if (ec_state_holder_.GetNumObjectCommitIdsForStripe(stripe) == 0) {
        without_ids.push_back(stripe);
      } else {
        with_ids.push_back(stripe);
      }
    }
    if (!without_ids.empty()) RebuildStripesUnmutexed(without_ids, true);
    for (const int stripe : with_ids) RebuildStripesUnmutexed({stripe}, true);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "RebuildStripes for " << file_id_
                        << " failed with error: " << e.what();
    }
    throw;
  }
}

void CodedSegment::RebuildStripesUnmutexed(
    const std::vector<int>& stripes_to_rebuild, bool catch_up) {
  VN_CHECK(!stripes_to_rebuild.empty()) << "!stripes_to_rebuild.empty()";
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  if (ec_state_holder_.GetCurrentCommitId() == 0) {
    VN_CHECK(!ec_state_holder_.HasDirtyStripe())
        << "!ec_state_holder_.HasDirtyStripe() File was not restored "
        << file_id_ << " " << ec_state_holder_.Description();
    if (size > 0) {
      throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_LOST,
                             "None of the remaining stripes contains data");
    }
    return;
  }
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  ec_state_holder_.ThrowIfNotReadable();
  auto count_lost = [this] { return ec_state_holder_.CountLostStripes(); };
  if (!ec_state_holder_.CanRebuild(stripes_to_rebuild)) {
    std::vector<int> outdated;
    for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
      if (ec_state_holder_.IsStripeOutdated(i)) outdated.push_back(i);
    }
    if (!outdated.empty()) CatchUpUnmutexed(outdated, true);
    if (!ec_state_holder_.CanRebuild(stripes_to_rebuild)) {
      const std::string text =
          "Cannot rebuild stripes " + JoinNumbers(stripes_to_rebuild) +
          " of file " + file_id_ +
          " Not enough healthy stripes available for " +
          "repair: " + ec_state_holder_.ShortDescription() +
          " Please make sure that all devices and services are available and " +
          " run according maintenance tasks.";
      VN_LOG(kLogError) << text;
      throw EcErrorException(coding_blocks_ < count_lost() ? EPERM : EAGAIN,
                             EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                             text);
    }
  }
  for (const int stripe : stripes_to_rebuild) {
    EcIOResponse result = EcIOResponse::NONE;
    stripe_requests_.ResetStripeForRebuild(
        stripe, GetFileSizeRecord().truncate_epoch(), &result);
    if (result != EcIOResponse::SUCCESS) {
      int32_t error = EAGAIN;
      if (result == EcIOResponse::OUTDATED || result == EcIOResponse::LOST) {
        error = EPERM;
      } else if (result == EcIOResponse::NOT_FOUND) {
        error = ENOENT;
      }
      throw EcErrorException(
          error, EcErrorException::REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE,
          "Could not truncate stripe " + std::to_string(stripe) +
              " for rebuild on file " + file_id_ + " " +
              ec_state_holder_.ShortDescription());
    }
    ec_state_holder_.ResetStripeToOutdated(stripe);
  }
  try {
    CatchUpUnmutexed(stripes_to_rebuild, catch_up);
  } catch (const EcErrorException& e) {
    if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
        e.posix_errno() != EAGAIN && count_lost() <= coding_blocks_) {
      RethrowAsTransient(e);
    }
    throw;
  }
}

// ===== Encryption conversion ================================================

bool CodedSegment::ConvertEcEncryption() {
  RaisedFlag converting(&ec_file_restored_);
  EcLeaseReference reference = EnsureRepairable();
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  ec_state_holder_.ThrowIfNotReadable();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  if (!IsEncrypted() || size < int64_t{data_blocks_} * object_size_) {
    return false;
  }
  bool changed = false;
  const int64_t rows = ec_state_holder_.GetNumCodingRows(size);
  for (int64_t row = 0; row < rows; ++row) {
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) <= 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, true, false, AccessPattern::kSequential, std::nullopt,
          ec_lease_holder_.GetOwnerId());
    }
    changed |= holder->ConvertEcEncryption(size);
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
  }
  if (changed) {
    TraceScope trace("CodedSegment::CommitEcState::begin",
                     "CodedSegment::CommitEcState::end");
    MutexLock lock(&mutex_);
    CommitEcStateUnmutexed(false, false);
    state_commit_.ReportEcStateToFileSizeUpdater();
  }
  return changed;
}

// ===== Consistency check ====================================================

void CodedSegment::CheckConsistencyAndRepair(
    int64_t timestamp_s,
    const std::vector<int64_t>& stripe_replica_set_version) {
  EcLeaseReference reference = EnsureRepairable();
  if (static_cast<int32_t>(ec_state_holder_.GetAvailableStripes().size()) <
      data_blocks_ + coding_blocks_) {
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Skipping consistency check for " + file_id_ +
                               " as there are stripes unavailable");
  }
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  MutexLock lock(&mutex_);
  PropagateFileSizeRecord(GetLatestFileSize());
  try {
    PerformConsistencyCheck(timestamp_s, true, stripe_replica_set_version);
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED &&
        e.posix_errno() != EAGAIN) {
      VN_LOG(kLogWarning) << "EC consistency check on " << file_id_ << "#"
                          << segment_start_offset_ << " returned: " << e.what();
    }
    throw;
  }
  // A check that found bad stripes without repairing them returns them;
  // with repair on every outcome is an exception, so this is not reached.
  throw EcErrorException(EcErrorException::kNoPosixErrno,
                         EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
                         "No inconsistency found for " + file_id_ + "#" +
                             std::to_string(segment_start_offset_) +
                             ". Unclear result");
}

std::set<int> CodedSegment::PerformConsistencyCheck(
    int64_t timestamp_s, bool repair,
    const std::vector<int64_t>& stripe_replica_set_version) {
  const std::string name =
      file_id_ + "#" + std::to_string(segment_start_offset_);
  VN_THROW_UNLESS(static_cast<int32_t>(stripe_replica_set_version.size()) ==
                      data_blocks_ + coding_blocks_,
                  "sz_cast(stripe_replica_set_version.size()) == data_blocks_ "
                  "+ coding_blocks_ for "
                      << name);
  VN_CHECK(ec_state_holder_.IsInitialized())
      << "ec_state_holder_.IsInitialized() Required to call UpdateEcState "
         "before using CatchUp";
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  metrics.executed.Increment();
  ec_state_holder_.ThrowIfNotReadable();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  if (ec_state_holder_.GetNumStripesForSize(size) == 0) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
        "Skipping consistency check for " + name + " as file is too small");
  }
  int32_t regenerated = 0;
  for (const int64_t version : stripe_replica_set_version) {
    if (version > 1) ++regenerated;
  }
  const int32_t possibly = ec_state_holder_.CountPossiblyRegeneratedStripes();
  const int64_t row_bytes = int64_t{data_blocks_} * object_size_;
  std::vector<int64_t> rows;
  for (int64_t r = 0; r < (size + row_bytes - 1) / row_bytes; ++r) {
    rows.push_back(r);
  }
  const std::set<int> bad = CheckConsistencyOfRows(rows, true);
  if (!bad.empty()) {
    const std::string found = "Inconsistent stripes: " + JoinNumbers(bad) + ".";
    if (coding_blocks_ < static_cast<int32_t>(bad.size())) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EcErrorException::kNoPosixErrno,
          EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name + " failed. " + found +
              " File needs manual inspection. " +
              ec_state_holder_.ShortDescription());
    }
    if (!repair) return bad;
    try {
      RebuildStripesUnmutexed(std::vector<int>(bad.begin(), bad.end()), false);
    } catch (const VarneloException& e) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name + " failed to repair: " + e.what() +
              "; " + found + " File needs manual inspection. " +
              ec_state_holder_.ShortDescription());
    } catch (...) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name +
              " failed to repair with unspecified error. " + found +
              " File needs manual inspection. " +
              ec_state_holder_.ShortDescription());
    }
    metrics.repaired.Increment();
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_REPAIRED,
        "EC consistency check repaired " + name + " successfully. " + found);
  }
  const int32_t q = std::min(regenerated, possibly);
  if (q == 0) {
    throw EcErrorException(EcErrorException::kNoPosixErrno,
                           EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
                           "File " + name + " was not regenerated. Skipping");
  }
  if (q < coding_blocks_ && ec_state_holder_.GetCurrentCommitId() == 1) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
        "File " + name +
            " does not show inconsistency and number of regenerated stripes "
            "is less than number of parity stripes. Skipping");
  }
  if (q < coding_blocks_ && timestamp_s < metrics.install_timestamp_s.Get()) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
        "File " + name +
            " does not show inconsistency and wasn't modified after bug was "
            "introduced. Skipping");
  }
  throw EcErrorException(
      EcErrorException::kNoPosixErrno,
      EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
      "No inconsistency found for " + name + ". Unclear result");
}

std::set<int> CodedSegment::CheckConsistencyOfRows(
    const std::vector<int64_t>& rows, bool size_bounded) {
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  const std::string name =
      file_id_ + "#" + std::to_string(segment_start_offset_);
  coding_row_manager_.SyncEncodeAll();
  // The check compares what storage holds.
  DropAllCachedObjects();
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  const int32_t needed = ec_state_holder_.GetNumStripesForSize(size);
  std::set<int> result;
  if (needed == 0) return result;
  if (static_cast<int32_t>(
          ec_state_holder_.GetCurrentHealthyStripes().size()) <= needed) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
        "EC consistency check of file " + name + " cannot run. Need at least " +
            std::to_string(needed) + " healthy stripes to work.  " +
            ec_state_holder_.ShortDescription());
  }
  for (const int stripe : stripe_requests_.GetIncompleteStripes(size)) {
    metrics.found_incomplete_stripe.Increment();
    result.insert(stripe);
    ec_state_holder_.ResetStripeToOutdated(stripe);
  }
  for (const int64_t row : rows) {
    if (ec_state_holder_.GetMaxObjectCommitIdForRow(row) == 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, size_bounded, false, AccessPattern::kSequential,
          std::nullopt, ec_lease_holder_.GetOwnerId());
    }
    for (const int stripe : holder->CheckRow(size)) result.insert(stripe);
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
  }
  if (!result.empty()) metrics.inconsistency_detected.Increment();
  return result;
}

void CodedSegment::MaybeDoConsistencyCheckOnFirstAccess() {
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  const bool every_row = metrics.check_on_first_access.Get();
  if (!every_row && !metrics.check_of_sparse_files.Get()) return;
  const int64_t size = GetFileSizeRecord().logical_size_in_bytes();
  std::vector<int64_t> rows;
  if (every_row) {
    for (int64_t r = 0; r < ec_state_holder_.GetNumCodingRows(size); ++r) {
      rows.push_back(r);
    }
  } else {
    rows = ec_state_holder_.GetSparseRows(size);
  }
  if (rows.empty()) return;
  try {
    for (const int stripe : CheckConsistencyOfRows(rows, false)) {
      VN_LOG(kLogWarning) << "Stripe " << stripe << " of " << file_id_
                          << " was found to be inconsistent. Disabling.";
      ec_state_holder_.ResetStripeToOutdated(stripe);
    }
  } catch (const EcErrorException& e) {
    const int32_t code = e.ec_error();
    if (code == EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED ||
        code == EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED) {
      return;
    }
    if (code == EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) {
      VN_LOG(kLogError) << e.what();
      throw VarneloException(e.what());
    }
    VN_LOG(kLogError) << "Unexpected error: " << e.what();
    throw VarneloException(e.what());
  }
}

}  // namespace varnelo
