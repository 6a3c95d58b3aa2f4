// Copyright the libvarnelo authors.

#include "file/coded/segment_repair.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "file/coded/coded_check_metrics.h"
#include "file/coded/coding_row.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

SegmentRepair::SegmentRepair(Segment segment)
    : geometry_(*segment.geometry),
      file_id_(segment.geometry->GetFileId()),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      requests_(segment.requests),
      rows_(segment.rows),
      catch_up_(segment.catch_up),
      data_stripes_(segment.geometry->data_blocks()),
      parity_stripes_(segment.geometry->coding_blocks()),
      object_size_(segment.geometry->object_size()) {}

void SegmentRepair::RethrowAsTransient(const EcErrorException& e) {
  throw EcErrorException(EAGAIN, e.ec_error(), e.what());
}

void SegmentRepair::RebuildStripes(const std::vector<int>& stripes_to_rebuild,
                                   bool catch_up) {
  VN_CHECK(!stripes_to_rebuild.empty()) << "!stripes_to_rebuild.empty()";
  const int64_t size = geometry_.GetFileSizeRecord().logical_size_in_bytes();
  if (state_->GetCurrentCommitId() == 0) {
    VN_CHECK(!state_->HasDirtyStripe())
        << "!state_->HasDirtyStripe() File was not restored " << file_id_ << " "
        << state_->Description();
    if (size > 0) {
      throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_LOST,
                             "None of the remaining stripes contains data");
    }
    return;
  }
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  state_->ThrowIfNotReadable();
  auto count_lost = [this] { return state_->CountLostStripes(); };
  if (!state_->CanRebuild(stripes_to_rebuild)) {
    std::vector<int> outdated;
    for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
      if (state_->IsStripeOutdated(i)) outdated.push_back(i);
    }
    if (!outdated.empty()) catch_up_->CatchUp(outdated, true);
    if (!state_->CanRebuild(stripes_to_rebuild)) {
      const std::string text =
          "Cannot rebuild stripes " + JoinNumbers(stripes_to_rebuild) +
          " of file " + file_id_ +
          " Not enough healthy stripes available for " +
          "repair: " + state_->ShortDescription() +
          " Please make sure that all devices and services are available and " +
          " run according maintenance tasks.";
      VN_LOG(kLogError) << text;
      throw EcErrorException(parity_stripes_ < count_lost() ? EPERM : EAGAIN,
                             EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                             text);
    }
  }
  for (const int stripe : stripes_to_rebuild) {
    EcIOResponse result = EcIOResponse::NONE;
    requests_->ResetStripeForRebuild(
        stripe, geometry_.GetFileSizeRecord().truncate_epoch(), &result);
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
              state_->ShortDescription());
    }
    state_->ResetStripeToOutdated(stripe);
  }
  try {
    catch_up_->CatchUp(stripes_to_rebuild, catch_up);
  } catch (const EcErrorException& e) {
    if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
        e.posix_errno() != EAGAIN && count_lost() <= parity_stripes_) {
      RethrowAsTransient(e);
    }
    throw;
  }
}

std::set<int> SegmentRepair::PerformConsistencyCheck(
    int64_t timestamp_s, bool repair,
    const std::vector<int64_t>& stripe_replica_set_version) {
  const std::string name =
      file_id_ + "#" + std::to_string(geometry_.segment_start_offset());
  VN_THROW_UNLESS(static_cast<int32_t>(stripe_replica_set_version.size()) ==
                      data_stripes_ + parity_stripes_,
                  "sz_cast(stripe_replica_set_version.size()) == data_blocks_ "
                  "+ coding_blocks_ for "
                      << name);
  VN_CHECK(state_->IsInitialized())
      << "state_->IsInitialized() Required to call UpdateEcState "
         "before using CatchUp";
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  metrics.executed.Increment();
  state_->ThrowIfNotReadable();
  const int64_t size = geometry_.GetFileSizeRecord().logical_size_in_bytes();
  if (state_->GetNumStripesForSize(size) == 0) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
        "Skipping consistency check for " + name + " as file is too small");
  }
  int32_t regenerated = 0;
  for (const int64_t version : stripe_replica_set_version) {
    if (version > 1) ++regenerated;
  }
  const int32_t possibly = state_->CountPossiblyRegeneratedStripes();
  const int64_t row_bytes = int64_t{data_stripes_} * object_size_;
  std::vector<int64_t> rows;
  for (int64_t r = 0; r < (size + row_bytes - 1) / row_bytes; ++r) {
    rows.push_back(r);
  }
  const std::set<int> bad = CheckConsistencyOfRows(rows, true);
  if (!bad.empty()) {
    const std::string found = "Inconsistent stripes: " + JoinNumbers(bad) + ".";
    if (parity_stripes_ < static_cast<int32_t>(bad.size())) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EcErrorException::kNoPosixErrno,
          EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name + " failed. " + found +
              " File needs manual inspection. " + state_->ShortDescription());
    }
    if (!repair) return bad;
    try {
      RebuildStripes(std::vector<int>(bad.begin(), bad.end()), false);
    } catch (const VarneloException& e) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name + " failed to repair: " + e.what() +
              "; " + found + " File needs manual inspection. " +
              state_->ShortDescription());
    } catch (...) {
      metrics.unable_to_repair.Increment();
      throw EcErrorException(
          EPERM, EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
          "EC consistency check of " + name +
              " failed to repair with unspecified error. " + found +
              " File needs manual inspection. " + state_->ShortDescription());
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
  if (q < parity_stripes_ && state_->GetCurrentCommitId() == 1) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_SKIPPED,
        "File " + name +
            " does not show inconsistency and number of regenerated stripes "
            "is less than number of parity stripes. Skipping");
  }
  if (q < parity_stripes_ && timestamp_s < metrics.install_timestamp_s.Get()) {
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

std::set<int> SegmentRepair::CheckConsistencyOfRows(
    const std::vector<int64_t>& rows, bool size_bounded) {
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  const std::string name =
      file_id_ + "#" + std::to_string(geometry_.segment_start_offset());
  rows_->SyncEncodeAll();
  // The check compares what storage holds.
  geometry_.DropAllCachedObjects();
  const int64_t size = geometry_.GetFileSizeRecord().logical_size_in_bytes();
  const int32_t needed = state_->GetNumStripesForSize(size);
  std::set<int> result;
  if (needed == 0) return result;
  if (static_cast<int32_t>(state_->GetCurrentHealthyStripes().size()) <=
      needed) {
    throw EcErrorException(
        EcErrorException::kNoPosixErrno,
        EcErrorException::CONSISTENCY_CHECK_SEGMENT_UNDECIDED,
        "EC consistency check of file " + name + " cannot run. Need at least " +
            std::to_string(needed) + " healthy stripes to work.  " +
            state_->ShortDescription());
  }
  for (const int stripe : requests_->GetIncompleteStripes(size)) {
    metrics.found_incomplete_stripe.Increment();
    result.insert(stripe);
    state_->ResetStripeToOutdated(stripe);
  }
  for (const int64_t row : rows) {
    if (state_->GetMaxObjectCommitIdForRow(row) == 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(rows_->read_references_mutex());
      holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, size_bounded, false, AccessPattern::kSequential,
          std::nullopt, lease_->GetOwnerId());
    }
    for (const int stripe : holder->CheckRow(size)) result.insert(stripe);
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
  }
  if (!result.empty()) metrics.inconsistency_detected.Increment();
  return result;
}

void SegmentRepair::CheckOnFirstAccess() {
  CodedCheckMetrics& metrics = GetCodedCheckMetrics();
  const bool every_row = metrics.check_on_first_access.Get();
  if (!every_row && !metrics.check_of_sparse_files.Get()) return;
  const int64_t size = geometry_.GetFileSizeRecord().logical_size_in_bytes();
  std::vector<int64_t> rows;
  if (every_row) {
    for (int64_t r = 0; r < state_->GetNumCodingRows(size); ++r) {
      rows.push_back(r);
    }
  } else {
    rows = state_->GetSparseRows(size);
  }
  if (rows.empty()) return;
  try {
    for (const int stripe : CheckConsistencyOfRows(rows, false)) {
      VN_LOG(kLogWarning) << "Stripe " << stripe << " of " << file_id_
                          << " was found to be inconsistent. Disabling.";
      state_->ResetStripeToOutdated(stripe);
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
