// Copyright the libvarnelo authors.

#include "ec/operations/ec_commit_operation.h"

#include <cerrno>
#include <sstream>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_lease_holder.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

thread_local bool t_mismatches_final = false;

std::string JoinSet(const std::set<int>& stripes) {
  std::string text;
  for (int stripe : stripes) {
    if (!text.empty()) text += ",";
    text += std::to_string(stripe);
  }
  return text;
}

}  // namespace

ScopedEcMismatchesFinal::ScopedEcMismatchesFinal()
    : previous_(t_mismatches_final) {
  t_mismatches_final = true;
}

ScopedEcMismatchesFinal::~ScopedEcMismatchesFinal() {
  t_mismatches_final = previous_;
}

bool ScopedEcMismatchesFinal::Active() { return t_mismatches_final; }

// ---- EcCommitOperation
// --------------------------------------------------------------

EcCommitOperation::EcCommitOperation(
    Executor* executor, EcStateHolder* state_holder,
    EcLeaseHolder* lease_holder, std::unique_ptr<EcStripeChannels> stripes,
    std::string name, std::set<int> stripes_to_commit,
    int32_t nr_required_successful_stripes, int64_t commit_id, bool repair,
    bool all_objects_restored)
    : EcOperation("commit", std::move(name), stripes->size(), executor,
                  state_holder, lease_holder),
      stripes_(std::move(stripes)),
      stripes_to_commit_(std::move(stripes_to_commit)),
      nr_required_successful_stripes_(nr_required_successful_stripes),
      commit_id_(commit_id),
      repair_(repair),
      all_objects_restored_(all_objects_restored) {
  if (stripes_to_commit_.size() <
      static_cast<size_t>(std::max(0, nr_required_successful_stripes_))) {
    std::string states;
    {
      MutexLock lock(&state_holder->mutex());
      states = state_holder->ShortDescriptionUnmutexed();
    }
    VN_CHECK(false) << "stripes_to_commit_.size() >= "
                       "size_cast(nr_required_successful_stripes) "
                    << states << "; " << JoinSet(stripes_to_commit_) << "; "
                    << nr_required_successful_stripes_;
  }
  state_holder->ValidateStripesAreCommitable(stripes_to_commit_, commit_id_,
                                             repair_);
}

bool EcCommitOperation::IsStripeRetryable(int32_t stripe) const {
  return stripes_to_commit_.count(stripe) == 1 &&
         EcOperation::IsStripeRetryable(stripe);
}

void EcCommitOperation::RunOnStripe(int32_t stripe) {
  VN_CHECK(stripes_to_commit_.count(stripe) == 1) << "stripe " << stripe;
  if (!repair_) {
    bool usable;
    {
      MutexLock lock(&state_holder()->mutex());
      usable = state_holder()->IsStripeHealthyOrUnusedUnmutexed(stripe);
    }
    if (!usable) {
      MarkStripeError(stripe, StripeIsOutdatedError());
      return;
    }
  }
  ScopedRpcRetryMode only_redirect(kRpcRetryModeOnlyRedirect, true);
  try {
    osd::StorageServiceRequest request;
    request.set_lock_owner_id(lease_holder()->GetLockOwnerId());
    osd::CommitEcStateRequest* commit =
        request.mutable_commit_ec_state_request();
    commit->set_commit_id(commit_id_);
    if (repair_) commit->set_repair_overwrite(true);
    if (all_objects_restored_) commit->set_all_objects_restored(true);
    for (int64_t id : state_holder()->GetObjectCommitIdsForStripe(stripe)) {
      commit->add_expected_object_commit_id(id);
    }
    GetEcMetrics().commits_sent.Increment();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(stripes_->GetPriority(stripe));
    stripes_->GetStorageService(stripe)->commitEcState(&control, &request,
                                                       &response);
    control.Wait();
    if (response.has_file_size_update()) {
      if (FileSizeHolder* sizes = stripes_->GetFileSizeHolder(stripe)) {
        sizes->UpdateAndReportFileSize(response.file_size_update());
      }
    }
    MarkStripeSuccessful(stripe);
  } catch (const ErrorResponseException& e) {
    GetEcMetrics().commits_failed.Increment();
    if (e.error_type() == pbrpc::COMMIT_ID_MISMATCH) {
      commit_id_mismatch_count_.fetch_add(1);
    }
    MarkStripeError(stripe, e);
  } catch (const PosixErrorException& e) {
    GetEcMetrics().commits_failed.Increment();
    MarkStripeError(stripe, ToErrorResponse(e));
  }
}

int32_t EcCommitOperation::GetPermanentErrno() {
  if (commit_id_mismatch_count_.load() > 0) return EIO;
  if (AwaitedLocksTooLong()) return EIO;
  return CanStillSucceed() ? kEcNoPermanentErrno : EIO;
}

bool EcCommitOperation::CanStillSucceed() const {
  // A repair commits stripes in any state; a stripe whose lock was lost
  // may show what was recorded once locked again, at the next pass.
  if (repair_) return true;
  if (LocksMayYetBeTakenAgain()) return true;
  const std::set<int> succeeded = GetResults();
  int32_t possible = 0;
  for (const int stripe : stripes_to_commit_) {
    if (succeeded.count(stripe) != 0 ||
        (IsStripeRetryable(stripe) &&
         state_holder()->IsStripeHealthyOrUnused(stripe))) {
      ++possible;
    }
  }
  return possible >= nr_required_successful_stripes_;
}

void EcCommitOperation::ResetErrorCounters() {
  commit_id_mismatch_count_.exchange(0);
}

// ---- EcWritebackOperation
// ------------------------------------------------------------

EcWritebackOperation::EcWritebackOperation(
    std::string name, Executor* executor, EcStateHolder* state_holder,
    EcLeaseHolder* lease_holder, std::set<int> writeback_stripes,
    SuccessCallback on_success, std::set<int> object_commit_id_stripes,
    const std::vector<CachedObject*>* objects, int64_t object_no,
    int32_t required_successes, int64_t new_object_commit_id,
    bool repair_overwrite, const std::string* lock_owner_id)
    : EcOperation(
          "write", std::move(name),
          state_holder->GetNumDataStripes() + state_holder->GetNumCodeStripes(),
          executor, state_holder, lease_holder),
      objects_(objects),
      lock_owner_id_(lock_owner_id),
      object_no_(object_no),
      new_object_commit_id_(new_object_commit_id),
      repair_overwrite_(repair_overwrite),
      writeback_stripes_(std::move(writeback_stripes)),
      object_commit_id_stripes_(std::move(object_commit_id_stripes)),
      required_successes_(required_successes),
      on_success_(std::move(on_success)),
      unanswered_(std::make_unique<std::atomic<bool>[]>(
          static_cast<size_t>(state_holder->GetNumDataStripes() +
                              state_holder->GetNumCodeStripes()))),
      mismatched_(std::make_unique<std::atomic<bool>[]>(
          static_cast<size_t>(state_holder->GetNumDataStripes() +
                              state_holder->GetNumCodeStripes()))) {}

bool EcWritebackOperation::IsStripeRetryable(int32_t stripe) const {
  return (writeback_stripes_.count(stripe) == 1 ||
          object_commit_id_stripes_.count(stripe) == 1) &&
         EcOperation::IsStripeRetryable(stripe);
}

void EcWritebackOperation::ResetErrorCounters() {
  out_of_quota_.exchange(false);
  device_full_count_.exchange(0);
  commit_id_mismatch_count_.exchange(0);
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    mismatched_[static_cast<size_t>(stripe)].store(false);
  }
}

void EcWritebackOperation::RunOnStripe(int32_t stripe) {
  if (!repair_overwrite_ && catch_up_stripes_.count(stripe) == 0 &&
      !state_holder()->IsStripeHealthyOrUnused(stripe)) {
    MarkStripeError(stripe, StripeIsOutdatedError());
    return;
  }
  ScopedRpcRetryMode only_redirect(kRpcRetryModeOnlyRedirect, true);
  try {
    try {
      SendToStripe(stripe,
                   state_holder()->GetObjectCommitId(stripe, object_no_));
    } catch (const ErrorResponseException& e) {
      if (!HoldsOwnUnansweredStep(stripe, e)) throw;
      // An earlier try of this step reached the stripe and only its answer
      // was lost (a restart of the data service, a connection gone): the
      // same step once more, expecting what that try left, settles it.
      SendToStripe(stripe, new_object_commit_id_);
    }
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::NETWORK_ERROR ||
        e.error_type() == pbrpc::TIMEOUT) {
      unanswered_[static_cast<size_t>(stripe)].store(true);
    }
    RecordError(stripe, e);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOSPC) device_full_count_.fetch_add(1);
    if (e.posix_errno() == EDQUOT) out_of_quota_.store(true);
    MarkStripeError(stripe, ToErrorResponse(e));
  }
}

void EcWritebackOperation::SendToStripe(int32_t stripe, int64_t expected) {
  CachedObject* object = objects_->at(stripe);
  if (writeback_stripes_.count(stripe) == 1) {
    if (object->WriteBackEc(new_object_commit_id_, repair_overwrite_, expected,
                            lock_owner_id_)) {
      on_success_(stripe);
    }
  } else if (object_commit_id_stripes_.count(stripe) == 1 && expected >= 1) {
    VN_CHECK(!repair_overwrite_) << "Must not update EC OCIds during "
                                    "repair to avoid getting FILE_IS_FROZEN "
                                    "errors";
    if (expected > new_object_commit_id_) {
      // The stripe reported a later write of the object than this step's
      // (another writer's, read with its state): moving the id back would
      // hide it. The step is refused as a data service refuses a write
      // under an id it has passed, not ended with the process.
      throw ErrorResponseException(
          pbrpc::COMMIT_ID_MISMATCH,
          "object " + std::to_string(object_no_) + " of stripe " +
              std::to_string(stripe) + " holds commit id " +
              std::to_string(expected) + ", above the write-back's " +
              std::to_string(new_object_commit_id_),
          pbrpc::POSIX_ERROR_NONE);
    }
    object->UpdateEcObjectCommit(lock_owner_id_, expected,
                                 new_object_commit_id_);
    on_success_(stripe);
  }
  MarkStripeSuccessful(stripe);
}

bool EcWritebackOperation::HoldsOwnUnansweredStep(
    int32_t stripe, const ErrorResponseException& error) {
  // Only a try of this operation, with its data, whose answer never came
  // can have left this operation's id: another operation's write of the
  // row under the same id would carry other data.
  return error.error_type() == pbrpc::COMMIT_ID_MISMATCH &&
         !repair_overwrite_ &&
         unanswered_[static_cast<size_t>(stripe)].load() &&
         objects_->at(stripe)->GetStoredEcObjectCommitId() ==
             new_object_commit_id_;
}

void EcWritebackOperation::RecordError(int32_t stripe,
                                       const ErrorResponseException& error) {
  switch (error.error_type()) {
    case pbrpc::COMMIT_ID_MISMATCH:
      mismatched_[static_cast<size_t>(stripe)].store(true);
      commit_id_mismatch_count_.fetch_add(1);
      break;
    case pbrpc::DEVICE_FULL:
      device_full_count_.fetch_add(1);
      break;
    case pbrpc::OUT_OF_QUOTA:
      out_of_quota_.store(true);
      break;
    case pbrpc::CONCURRENT_MODIFICATION:
      concurrent_modification_count_.fetch_add(1);
      VN_LOG(kLogWarning) << "Failed to write back stripe " << stripe
                          << " of file " << name()
                          << " due to unexpected error: " << error.what();
      break;
    default:
      break;
  }
  MarkStripeError(stripe, error);
}

bool EcWritebackOperation::CanStillSucceed(bool without_mismatches,
                                           bool relock_pending) const {
  const std::set<int> succeeded = GetResults();
  int32_t possible = 0;
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    if (succeeded.count(stripe) != 0) {
      ++possible;
      continue;
    }
    if ((without_mismatches &&
         mismatched_[static_cast<size_t>(stripe)].load()) ||
        !IsStripeRetryable(stripe)) {
      continue;
    }
    if (repair_overwrite_ || relock_pending ||
        catch_up_stripes_.count(stripe) != 0 ||
        state_holder()->IsStripeHealthyOrUnused(stripe)) {
      ++possible;
    }
  }
  return possible >= required_successes_;
}

int32_t EcWritebackOperation::GetPermanentErrno() {
  EcStateHolder* state = state_holder();
  if (AwaitedLocksTooLong()) return EIO;
  // A stripe to catch up that refused its step for good stays behind.
  const std::set<int> succeeded = GetResults();
  std::set<int> catching_up;
  for (const int stripe : catch_up_stripes_) {
    if (succeeded.count(stripe) != 0 || IsStripeRetryable(stripe)) {
      catching_up.insert(stripe);
    }
  }
  // A stripe outdated for a lost lock alone may count again once locked
  // again, at the next pass; so may one whose lock was just refused.
  if (!state->CanTolerateFailedStripesForWrite(catching_up) &&
      !LocksMayYetBeTakenAgain()) {
    return EIO;
  }
  const int32_t code_stripes = state->GetNumCodeStripes();
  if (commit_id_mismatch_count_.load() > code_stripes) return EIO;
  // Fewer refusals can still leave the step short of its required
  // successes for good (a restart of the data services dropped the row's
  // object on a stripe while another lags). The lease may not have seen
  // the restart yet: once it finds the locks lost, it locks the stripes
  // again and reads what they hold, and the refusals end. Past a few
  // passes without that, the caller reads the state again instead of
  // asking the same stripes for ever.
  // A stripe outdated for a lost lock alone may count again once locked
  // again; one that refused the expected object commit id does not.
  if (commit_id_mismatch_count_.load() > 0 &&
      !CanStillSucceed(/*without_mismatches=*/true,
                       lease_holder() != nullptr &&
                           lease_holder()->HasLostLocksToAskAgain())) {
    const int32_t passes =
        ScopedEcMismatchesFinal::Active() ? 1 : kMismatchPassesBeforeGivingUp;
    if (++passes_short_for_mismatches_ >= passes) {
      return EIO;
    }
  } else {
    passes_short_for_mismatches_ = 0;
  }
  // A stripe this step leaves out (behind, or not known since the services
  // went back) stays out while it runs: only the segment's catch-up or
  // state read, once the step has failed, brings it back. Short of the
  // required successes without such stripes for as many passes, the step
  // fails instead of waiting for them for ever.
  if (!CanStillSucceed(/*without_mismatches=*/false,
                       LocksMayYetBeTakenAgain())) {
    if (++passes_short_of_stripes_ >= kMismatchPassesBeforeGivingUp) {
      return EIO;
    }
  } else {
    passes_short_of_stripes_ = 0;
  }
  if (GetRpcRetryMode() != kRpcRetryModeForeverUnlessFull) {
    return kEcNoPermanentErrno;
  }
  if (out_of_quota_.load()) return EDQUOT;
  if (device_full_count_.load() + state->CountLostStripes() >= code_stripes) {
    return ENOSPC;
  }
  return kEcNoPermanentErrno;
}

}  // namespace varnelo
