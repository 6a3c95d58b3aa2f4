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

// ===== Repair preparation ===================================================

EcLeaseReference CodedSegment::EnsureRepairableUnmutexed() {
  StripeSizes responses(stripes_.size());
  EcLeaseReference reference =
      ec_lease_holder_.TryAcquireFastLease(true, &responses);
  reference.SetUnlockOnLastRelease(true);
  // A restore rewrites rows from what this client holds.
  state_loader_.DiscardRowsChangedElsewhere();
  try {
    if (GetCodedMetrics().enable_fix_graceful_closed_on_open.Get()) {
      state_commit_.RecommitUngracefullyClosedStripes();
    }
    if (ec_state_holder_.NeedsRestore()) {
      preparation_.RestoreUnmutexed(responses);
    } else {
      sizes_.ApplyFileSizeUpdates(responses);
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
        preparation_.RestoreUnmutexed(responses);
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
        SegmentRepair::RethrowAsTransient(e);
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
    if (!without_ids.empty()) segment_repair_.RebuildStripes(without_ids, true);
    for (const int stripe : with_ids)
      segment_repair_.RebuildStripes({stripe}, true);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "RebuildStripes for " << file_id_
                        << " failed with error: " << e.what();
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
  sizes_.PropagateFileSizeRecord(sizes_.GetLatestFileSize());
  try {
    segment_repair_.PerformConsistencyCheck(timestamp_s, true,
                                            stripe_replica_set_version);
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

}  // namespace varnelo
