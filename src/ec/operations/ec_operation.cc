// Copyright the libvarnelo authors.

#include "ec/operations/ec_operation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sstream>
#include <utility>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/operations/ec_lease_holder.h"
#include "rpc/rpc_control.h"
#include "tasks/executor.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

std::atomic<int32_t> g_next_operation_id{1};

}  // namespace

// ---- EcOperation
// ----------------------------------------------------------------

EcOperation::EcOperation(const char* kind, std::string name,
                         int32_t num_stripes, Executor* executor,
                         EcStateHolder* state_holder,
                         EcLeaseHolder* lease_holder)
    : name_(std::move(name)),
      id_(g_next_operation_id.fetch_add(1)),
      kind_(kind),
      num_stripes_(num_stripes),
      executor_(executor),
      state_holder_(state_holder),
      lease_holder_(lease_holder) {}

EcOperation::~EcOperation() = default;

int32_t EcOperation::GetNumRequiredSuccessfulStripes() const {
  return state_holder_->GetNumRequiredStripesForWrite();
}

bool EcOperation::IsRetryableError(const ErrorResponseException& error) {
  switch (error.error_type()) {
    case pbrpc::ENTITY_NOT_FOUND:
    case pbrpc::CONCURRENT_MODIFICATION:
    case pbrpc::LOST_LOCK:
    case pbrpc::UNGRACEFULLY_CLOSED:
    case pbrpc::MAJORITY_INACCESSIBLE:
      return false;
    case pbrpc::ERRNO:
      return error.posix_errno() != pbrpc::POSIX_ERROR_ENOENT;
    default:
      return true;
  }
}

ErrorResponseException EcOperation::ToErrorResponse(
    const PosixErrorException& e) {
  // The schema's errno numbers are the system's.
  return ErrorResponseException(
      pbrpc::ERRNO, e.what(), static_cast<pbrpc::POSIXErrno>(e.posix_errno()));
}

ErrorResponseException EcOperation::StripeIsOutdatedError() {
  return ErrorResponseException(pbrpc::IO_ERROR, "Stripe is outdated",
                                pbrpc::POSIX_ERROR_NONE);
}

bool EcOperation::IsStripeRetryable(int32_t stripe) const {
  MutexLock lock(&mutex_);
  return IsStripeRetryableUnmutexed(stripe);
}

bool EcOperation::IsStripeRetryableUnmutexed(int32_t stripe) const {
  auto it = last_result_.find(stripe);
  if (it == last_result_.end()) return true;
  if (it->second.success) return false;
  VN_CHECK(it->second.error);
  return IsRetryableError(*it->second.error);
}

std::set<int> EcOperation::GetResults() const {
  MutexLock lock(&mutex_);
  std::set<int> succeeded;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) succeeded.insert(stripe);
  }
  return succeeded;
}

bool EcOperation::AwaitsLockVerdict() const {
  MutexLock lock(&mutex_);
  for (const auto& [stripe, result] : last_result_) {
    if (!result.success && result.error != nullptr &&
        result.error->error_type() == pbrpc::LOCK_EXPECTED) {
      return true;
    }
  }
  return false;
}

bool EcOperation::LocksMayYetBeTakenAgain() const {
  return (lease_holder_ != nullptr &&
          lease_holder_->HasLostLocksToAskAgain()) ||
         AwaitsLockVerdict();
}

bool EcOperation::AwaitedLocksTooLong() {
  // A lock whose data service does not answer comes back with the device,
  // as long as the thread's retry mode waits for devices. One that another
  // owner holds is asked for again and again while the stripe's lock state
  // goes from lost (asked again) to unavailable (its reacquisition
  // refused) and back: neither the lost-lock rules nor those for stripes
  // left out ever see enough passes in a row to give up.
  if (lease_holder_ == nullptr || !lease_holder_->LocksKeptByAnotherOwner()) {
    passes_awaiting_locks_ = 0;
    return false;
  }
  // A pass in which a further stripe took its step made progress: the
  // count starts again.
  const size_t successes = GetResults().size();
  if (passes_awaiting_locks_ == 0 || successes > successes_awaiting_locks_) {
    passes_awaiting_locks_ = 0;
    successes_awaiting_locks_ = successes;
  }
  if (++passes_awaiting_locks_ < kPassesAwaitingLocksBeforeGivingUp) {
    return false;
  }
  VN_LOG(kLogWarning) << "EC operation " << kind_ << " (id: " << id_ << ") on "
                      << name_ << " gives up after " << passes_awaiting_locks_
                      << " passes in a row that waited for locks that "
                         "another owner keeps. "
                      << ResultsToString();
  return true;
}

std::string EcOperation::ResultsToString() const {
  MutexLock lock(&mutex_);
  return ResultsToStringUnmutexed();
}

std::string EcOperation::ResultsToStringUnmutexed() const {
  std::vector<int32_t> succeeded;
  std::vector<int32_t> failed;
  for (const auto& [stripe, result] : last_result_) {
    (result.success ? succeeded : failed).push_back(stripe);
  }
  std::sort(succeeded.begin(), succeeded.end());
  std::sort(failed.begin(), failed.end());
  std::ostringstream text;
  text << succeeded.size() << " out of " << GetNumRequiredSuccessfulStripes()
       << " required stripes were successful [" << JoinNumbers(succeeded)
       << "]";
  if (!failed.empty())
    text << ", failed stripes: [" << JoinNumbers(failed) << "]";
  return text.str();
}

int32_t EcOperation::CountSuccessesUnmutexed() const {
  int32_t successes = 0;
  for (const auto& entry : last_result_) {
    if (entry.second.success) ++successes;
  }
  return successes;
}

void EcOperation::MarkStripeSuccessful(int32_t stripe) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.success = true;
  result.error.reset();
}

void EcOperation::MarkStripeError(int32_t stripe,
                                  const ErrorResponseException& error) {
  MutexLock lock(&mutex_);
  StripeResult& result = last_result_[stripe];
  result.error = std::make_unique<ErrorResponseException>(error);
  result.success = false;
  if (error.error_type() == pbrpc::LOCK_EXPECTED && lease_holder_ != nullptr) {
    lease_holder_->RenewLeaseForStripeNow(stripe);
  }
  if (!IsRetryableError(error)) MarkFailedStripeUnmutexed(stripe);
}

void EcOperation::MarkFailedStripeUnmutexed(int32_t stripe) {
  auto it = last_result_.find(stripe);
  VN_CHECK(it != last_result_.end());
  VN_CHECK(!it->second.success);
  VN_CHECK(it->second.error);
  if (state_holder_ == nullptr) return;
  MutexLock state_lock(&state_holder_->mutex());
  if (it->second.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
    state_holder_->MarkLostUnmutexed(stripe);
  } else {
    state_holder_->MarkOutdatedUnmutexed(stripe);
  }
}

bool EcOperation::Run() {
  if (RequiresLease()) lease_holder_->VerifyReference();
  // A data service that restarted forgot this client's locks; the stripes
  // it serves were outdated for that alone and count again once locked
  // and found holding what was recorded, before and after this pass (the
  // pass's own successes on them included).
  if (lease_holder_ != nullptr) lease_holder_->RelockLostStripes();
  bool scheduled_any = false;
  {
    TaskGroupWithException group(executor_, OperationContext::Current());
    for (int32_t stripe = 0; stripe < num_stripes_; ++stripe) {
      if (!IsStripeRetryable(stripe)) continue;
      group.Add("EcOperation::RunOnStripe",
                [this, stripe] { RunOnStripe(stripe); });
      scheduled_any = true;
    }
    group.JoinAndRethrow();
  }
  if (lease_holder_ != nullptr) lease_holder_->RelockLostStripes();
  MutexLock lock(&mutex_);
  return EvaluateUnmutexed(scheduled_any);
}

bool EcOperation::EvaluateUnmutexed(bool scheduled_any) {
  const int32_t required = GetNumRequiredSuccessfulStripes();
  if (CountSuccessesUnmutexed() >= required) {
    std::set<int> succeeded;
    std::set<int> to_mark_outdated;
    std::set<int> to_mark_lost;
    for (const auto& [stripe, result] : last_result_) {
      if (result.success) {
        succeeded.insert(stripe);
        // Outdated since it took its step only for a lock lost meanwhile (a
        // restart of its data service forgot it): locked again, it shows
        // what it took and counts at the next pass, as a failed stripe may.
        if (IsOutdatedForItsLockAlone(stripe)) {
          to_mark_outdated.insert(stripe);
        }
      } else if (result.error->error_type() == pbrpc::ENTITY_NOT_FOUND) {
        to_mark_lost.insert(stripe);
      } else {
        to_mark_outdated.insert(stripe);
      }
    }
    return state_holder_->ApplyOperationResult(succeeded, to_mark_outdated,
                                               to_mark_lost, required,
                                               CountsOutdatedSuccesses());
  }

  bool file_deleted = false;
  for (const auto& [stripe, result] : last_result_) {
    if (result.success) continue;
    const ErrorResponseException& error = *result.error;
    VN_LOG(kLogInfo) << "EC operation " << kind_ << " (id: " << id_
                     << ") on stripe " << stripe << " of " << name_
                     << " failed with: "
                     << pbrpc::ErrorType_Name(error.error_type()) << ": "
                     << error.what();
    if (error.error_type() == pbrpc::ERRNO &&
        error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
      file_deleted = true;
    }
  }
  LogFailureUnmutexed(scheduled_any);
  if (file_deleted) {
    throw PosixErrorException(ENOENT, "File " + name_ + " has been deleted");
  }
  if (!scheduled_any) {
    throw VarneloException(
        std::string("Unable to proceed with EC operation ") + kind_ +
        " as there are too many unretriable errors. Total number of results "
        "is " +
        std::to_string(last_result_.size()));
  }
  return false;
}

bool EcOperation::IsOutdatedForItsLockAlone(int32_t stripe) const {
  return lease_holder_ != nullptr && !IsRepairOverwrite() &&
         !state_holder_->IsStripeHealthyOrUnused(stripe) &&
         lease_holder_->AsksLockAgain(stripe);
}

void EcOperation::LogFailureUnmutexed(bool will_retry) const {
  const std::string text =
      std::string("EC operation ") + kind_ + " (id: " + std::to_string(id_) +
      ") " + "failed on " + name_ + (will_retry ? " will" : " cannot") +
      " retry. " + ResultsToStringUnmutexed();
  if (will_retry) {
    VN_LOG(kLogInfo) << text;
  } else {
    VN_LOG(kLogError) << text;
  }
}

// ---- EcGenericOperation
// -----------------------------------------------------------

EcGenericOperation::EcGenericOperation(const char* kind,
                                       std::function<bool()> step)
    : EcGenericOperation(std::string(), kind, std::move(step)) {}

EcGenericOperation::EcGenericOperation(std::string name, const char* kind,
                                       std::function<bool()> step)
    : EcOperation(kind, std::move(name), 0, nullptr, nullptr, nullptr),
      step_(std::move(step)) {}

bool EcGenericOperation::Run() { return step_(); }

void EcGenericOperation::RunOnStripe(int32_t stripe) {
  VN_CHECK(false) << "Unreachable code";
}

// ---- EcSyncOperation
// -------------------------------------------------------------

EcSyncOperation::EcSyncOperation(std::string name, Executor* executor,
                                 EcStateHolder* state_holder,
                                 EcLeaseHolder* lease_holder,
                                 std::unique_ptr<EcStripeChannels> stripes)
    : EcOperation("sync", std::move(name), stripes->size(), executor,
                  state_holder, lease_holder),
      stripes_(std::move(stripes)) {}

int32_t EcSyncOperation::GetPermanentErrno() {
  if (AwaitedLocksTooLong()) return EIO;
  const bool relock_pending = LocksMayYetBeTakenAgain();
  const std::set<int> succeeded = GetResults();
  int32_t possible = 0;
  for (int32_t stripe = 0; stripe < num_stripes(); ++stripe) {
    if (succeeded.count(stripe) != 0 ||
        (IsStripeRetryable(stripe) &&
         (relock_pending || state_holder()->IsStripeHealthyOrUnused(stripe)))) {
      ++possible;
    }
  }
  if (possible >= GetNumRequiredSuccessfulStripes()) {
    passes_short_of_stripes_ = 0;
    return kEcNoPermanentErrno;
  }
  return ++passes_short_of_stripes_ >= kShortPassesBeforeGivingUp
             ? EIO
             : kEcNoPermanentErrno;
}

void EcSyncOperation::RunOnStripe(int32_t stripe) {
  if (!state_holder()->IsStripeHealthyOrUnused(stripe)) {
    MarkStripeError(stripe, StripeIsOutdatedError());
    return;
  }
  ScopedRpcRetryMode only_redirect(kRpcRetryModeOnlyRedirect, true);
  try {
    osd::StorageServiceRequest request;
    request.mutable_sync_file_request();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(stripes_->GetPriority(stripe));
    stripes_->GetStorageService(stripe)->syncFile(&control, &request,
                                                  &response);
    control.Wait();
    MarkStripeSuccessful(stripe);
  } catch (const ErrorResponseException& e) {
    MarkStripeError(stripe, e);
  } catch (const PosixErrorException& e) {
    MarkStripeError(stripe, ToErrorResponse(e));
  }
}

}  // namespace varnelo
