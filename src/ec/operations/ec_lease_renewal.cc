// Copyright the libvarnelo authors.
//
// Keeping the lease: the periodic renewal, single renewals and what their
// answers change; giving the lease back; destruction.

#include <algorithm>
#include <limits>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/time_format.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/lease_call.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/registered_timer.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

// Renewals and unlocks go out with this priority.
constexpr int32_t kLeaseRequestPriority = 4;
// The timer wheel takes delays below one day.
constexpr int64_t kMaxTimerDelayMs = kSecondsInDay * 1000 - 1;
// The earliest next run when a lock is about to time out.
constexpr int64_t kMinRenewalDelayMs = 50;

int64_t GlobalNowMs() { return TimeSync::Get()->GetGlobalTimeMs(); }

int64_t RenewalIntervalMs() {
  return std::clamp<int64_t>(GetEcMetrics().lease_renewal_interval_ms.Get(), 1,
                             kMaxTimerDelayMs);
}

}  // namespace

// ---- Lock timeouts and the timer
// ---------------------------------------------

void EcLeaseHolder::UpdateLeaseTimeoutUnmutexed(int32_t stripe,
                                                int64_t timeout_ms) {
  MutexLock timer_lock(&timer_mutex_);
  if (timeout_ms > 0) {
    lease_timeout_ms_.at(stripe) = timeout_ms;
    if (IsLogLevelEnabled(kLogWarning)) {
      const int64_t remaining = timeout_ms - GlobalNowMs();
      if (remaining < GetEcMetrics().lease_renewal_interval_ms.Get()) {
        VN_LOG(kLogWarning)
            << "Lease for stripe " << stripe << " of " << file_name_
            << " times out in " << remaining << " ms";
      }
    }
  }
  if (renewal_timer_ != nullptr || destroying_) return;
  const uint64_t generation = ++timer_generation_;
  renewal_timer_ = std::make_shared<RegisteredTimer>(
      "EcLeaseHolder::ExecutePeriodicRenewal",
      [guard = timer_guard_, generation] {
        MutexLock guard_lock(&guard->mutex);
        if (guard->holder != nullptr) {
          guard->holder->ExecutePeriodicRenewal(generation);
        }
      },
      /*non_blocking=*/true);
  // The delay is clamped below a day: the wheel cannot refuse it. The
  // callback takes state_mutex_ under the timer's mutex, hence the start
  // from the wheel's own thread.
  GetDefaultTimer()->ScheduleAsync(renewal_timer_,
                                   NextRenewalDelayMsUnmutexed());
}

int64_t EcLeaseHolder::NextRenewalDelayMsUnmutexed() const {
  const int64_t interval = RenewalIntervalMs();
  int64_t delay = interval;
  const int64_t now = GlobalNowMs();
  for (int32_t i = 0; i < num_stripes_; ++i) {
    const int64_t timeout = lease_timeout_ms_[i];
    if (lock_states_[i] != StripeLeaseState::LOCKED || timeout <= 0) {
      continue;
    }
    // A data service that grants less than two intervals would see its
    // lock run out between two runs: renew it halfway through instead. A
    // stripe whose renewal is still out counts with its old timeout, so
    // that the run after its answer comes early enough for the new one.
    const int64_t remaining = timeout - now;
    if (remaining < 2 * interval) {
      delay = std::min(delay, std::max(remaining / 2, kMinRenewalDelayMs));
    }
  }
  return delay;
}

void EcLeaseHolder::StopRenewalTimer() {
  MutexLock timer_lock(&timer_mutex_);
  if (renewal_timer_ == nullptr) return;
  ++timer_generation_;
  renewal_timer_.reset();
}

void EcLeaseHolder::ExecutePeriodicRenewal(uint64_t timer_generation) {
  {
    MutexLock timer_lock(&timer_mutex_);
    if (timer_generation != timer_generation_) return;
  }
  MutexLock lock(&state_mutex_);
  if (unlock_in_flight_.HasReferences()) return;
  {
    MutexLock timer_lock(&timer_mutex_);
    if (timer_generation != timer_generation_) return;
  }
  const int64_t now = GlobalNowMs();
  const int64_t interval = GetEcMetrics().lease_renewal_interval_ms.Get();
  // Each stripe waits only for its own renewal: one data service that is
  // slow to answer must not keep the others' locks from being renewed.
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (lock_states_[i] != StripeLeaseState::LOCKED &&
        lock_states_[i] != StripeLeaseState::UNAVAILABLE) {
      continue;
    }
    const int64_t timeout = lease_timeout_ms_[i];
    if (timeout <= 0) {
      if (!renew_pending_[i]) RenewLeaseForStripeUnmutexed(i, false);
      continue;
    }
    if (timeout < now + interval) GetEcMetrics().late_renewal.Increment();
    if (!renew_pending_[i]) {
      RenewLeaseForStripeUnmutexed(i, false);
    } else if (timeout <= now) {
      GetEcMetrics().timed_out_lease_renewals.Increment();
    }
  }
  // This run is the timer's callback and holds the timer's mutex already,
  // so rescheduling here adds no lock-order edge.
  MutexLock timer_lock(&timer_mutex_);
  if (timer_generation == timer_generation_ && renewal_timer_ != nullptr) {
    renewal_timer_->Reschedule(NextRenewalDelayMsUnmutexed());
  }
}

// ---- Renewals
// --------------------------------------------------------------------

void EcLeaseHolder::RenewLeaseForStripeNow(int32_t stripe) {
  MutexLock lock(&state_mutex_);
  if (unlock_in_flight_.HasReferences()) return;
  RenewLeaseForStripeUnmutexed(stripe, false);
}

void EcLeaseHolder::RenewLeaseForStripeIfUnreferenced(int32_t stripe) {
  if (lease_references_.load() > 0) return;
  RenewLeaseForStripeNow(stripe);
}

void EcLeaseHolder::RenewLeaseForStripeUnmutexed(int32_t stripe,
                                                 bool reacquire) {
  VN_CHECK(stripe >= 0 && stripe < num_stripes_) << "stripe " << stripe;
  VN_CHECK(!unlock_in_flight_.HasReferences()) << LockStatesToStringUnmutexed();
  renew_pending_[stripe] = true;
  renewals_in_flight_.Increase();
  SetLockForStripeUnmutexed(
      stripe, reacquire,
      [this, stripe, reacquire](StripeLeaseState state, int64_t timeout_ms) {
        HandleRenewResult(stripe, reacquire, state, timeout_ms);
      });
}

void EcLeaseHolder::SetLockForStripeUnmutexed(int32_t stripe, bool reacquire,
                                              LeaseStateCallback callback) {
  osd::StorageService* stub = stripes_->GetStorageService(stripe);
  auto call = std::make_unique<LeaseCall>();
  osd::SetLockRequest* set_lock = call->request.mutable_set_lock_request();
  *set_lock->add_lock() = MakeLeaseLock();
  if (lease_timeout_ms_[stripe] == 0) {
    // Never locked in this holder's life: a fresh lock that may wait.
    set_lock->set_is_lock_renew(false);
    set_lock->set_wait_for_lock(true);
  } else if (reacquire) {
    set_lock->set_is_lock_renew(false);
    set_lock->set_wait_for_lock(false);
  } else {
    set_lock->set_is_lock_renew(true);
  }
  call->control.SetPriority(kLeaseRequestPriority);
  call->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  LeaseCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw, stripe, callback = std::move(callback)] {
        std::unique_ptr<LeaseCall> owned(raw);
        FinishRenewLease(stripe, &owned->control, &owned->request,
                         &owned->response, callback);
      },
      "EcLeaseHolder::FinishRenewLease");
  stub->setLock(&raw->control, &raw->request, &raw->response);
}

void EcLeaseHolder::FinishRenewLease(int32_t stripe, RpcControl* control,
                                     osd::StorageServiceRequest* request,
                                     osd::StorageServiceResponse* response,
                                     const LeaseStateCallback& callback) {
  VN_CHECK(callback) << "no callback for stripe " << stripe;
  if (control->GetResponseInto(response)) {
    if (response->has_set_lock_response()) {
      const osd::SetLockResponse& answer = response->set_lock_response();
      for (const osd::Lock& lock : answer.locks()) {
        if (IsLeaseLock(lock)) {
          callback(StripeLeaseState::LOCKED,
                   answer.lock_timeout_timestamp_ms());
          return;
        }
      }
    }
    callback(StripeLeaseState::UNAVAILABLE, 0);
    return;
  }
  const pbrpc::RPCHeader_ErrorResponse error = control->error();
  VN_LOG(kLogWarning) << "Could not "
                      << (request->set_lock_request().is_lock_renew()
                              ? "renew"
                              : "acquire")
                      << " EC lease for " << file_name_
                      << " (stripe: " << stripe
                      << "): " << rpc::ToShortTextRedacted(error);
  if (error.posix_errno() == pbrpc::POSIX_ERROR_ENOENT) {
    VN_LOG(kLogInfo) << "File " << file_name_ << " has been deleted. "
                     << "Aborting lease renewal.";
    callback(StripeLeaseState::FILE_DELETED, 0);
  } else if (error.error_type() == pbrpc::ENTITY_NOT_FOUND ||
             error.error_type() == pbrpc::MAJORITY_INACCESSIBLE) {
    callback(StripeLeaseState::STRIPE_LOST, 0);
  } else if (error.error_type() == pbrpc::LOST_LOCK) {
    callback(StripeLeaseState::LOST_LOCK, 0);
  } else {
    if (error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
      // The data service answers and another owner holds the lock: the
      // stripe counts as unavailable like a device away, but unlike one it
      // does not come back by itself.
      MutexLock lock(&state_mutex_);
      kept_elsewhere_[stripe] = true;
    }
    callback(StripeLeaseState::UNAVAILABLE, 0);
  }
}

void EcLeaseHolder::HandleRenewResult(int32_t stripe, bool reacquire,
                                      StripeLeaseState state,
                                      int64_t timeout_ms) {
  MutexLock lock(&state_mutex_);
  lock_states_[stripe] = state;
  switch (state) {
    case StripeLeaseState::LOCKED:
      last_renew_ns_[stripe] = Clock::Get()->NowSteadyNanos();
      renew_pending_[stripe] = false;
      kept_elsewhere_[stripe] = false;
      break;
    case StripeLeaseState::LOST_LOCK: {
      const std::string last_renew =
          last_renew_ns_[stripe] == 0
              ? std::string("never")
              : FormatDuration(Clock::Get()->NowSteadyNanos() -
                               last_renew_ns_[stripe]) +
                    " ago";
      // A stripe whose state this client relies on is never taken back
      // blindly, not even while the other locks still count: after a
      // restart of the data services those count as held only until their
      // own renewals answer, and another writer may have taken the lease
      // and written meanwhile. Locked again with its state
      // (RelockLostStripes, or the next negotiation), it shows what it
      // holds first. One already outdated is relied on for nothing until
      // it is caught up.
      bool relied_on = !ec_state_installed_;
      if (ec_state_installed_) {
        MutexLock state_lock(&state_holder_->mutex());
        relied_on = state_holder_->IsStripeHealthyOrUnusedUnmutexed(stripe);
      }
      if (!relied_on && HasRequiredLocksUnmutexed() && !reacquire) {
        VN_LOG(kLogInfo) << "Reacquire lease for stripe " << stripe
                         << " as segment lease is still valid. "
                         << "Last successful renew: " << last_renew;
        // Counted before this answer's own count is dropped below.
        RenewLeaseForStripeUnmutexed(stripe, true);
      } else {
        VN_LOG(kLogWarning)
            << "Lease for stripe " << stripe << " of file " << file_name_
            << " is considered lost. If too many stripes "
            << "are lost, the file will become inaccessible"
            << " and must be reopened. Last successful "
            << "renew: " << last_renew;
        if (ec_state_installed_) {
          MutexLock state_lock(&state_holder_->mutex());
          // Only a stripe that was usable until now lags for the lost lock
          // alone; one outdated before (a write that failed on it) stays so.
          if (relied_on) relearn_[stripe] = true;
          state_holder_->MarkOutdatedUnmutexed(stripe);
        }
        renew_pending_[stripe] = false;
      }
      break;
    }
    case StripeLeaseState::STRIPE_LOST:
      if (ec_state_installed_) {
        MutexLock state_lock(&state_holder_->mutex());
        state_holder_->MarkLostUnmutexed(stripe);
      }
      // The answer came: a later acquisition may renew the stripe again.
      renew_pending_[stripe] = false;
      break;
    case StripeLeaseState::FILE_DELETED:
      if (ec_state_installed_) {
        MutexLock state_lock(&state_holder_->mutex());
        state_holder_->MarkOutdatedUnmutexed(stripe);
      }
      renew_pending_[stripe] = false;
      break;
    default:
      renew_pending_[stripe] = false;
      break;
  }
  UpdateLeaseTimeoutUnmutexed(stripe, timeout_ms);
  PublishLeaseStateUnmutexed();
  // Last: the destructor waits for this count and then for state_mutex_,
  // so nothing of the holder is touched after it.
  if (renewals_in_flight_.Decrease()) renewals_done_.NotifyAll();
}

// ---- Giving back
// ---------------------------------------------------------------

bool EcLeaseHolder::UnlockNoWaitForTimerUnmutexed(
    MutexLock* lock, int* counter, ConditionVariable* condition) {
  if (lease_references_.load() > 0) return false;
  unlock_in_flight_.Increase();
  StopRenewalTimer();
  bool sent = false;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (lock_states_[i] == StripeLeaseState::WAITING) {
      lock_states_[i] = StripeLeaseState::CANCELLING;
    } else if (lock_states_[i] != StripeLeaseState::LOCKED) {
      continue;
    }
    ++*counter;
    sent = true;
    ReleaseLeaseForStripe(i, [this, i, counter, condition](StripeLeaseState) {
      MutexLock answer_lock(&state_mutex_);
      --*counter;
      if (lock_states_[i] != StripeLeaseState::CANCELLING) {
        lock_states_[i] = StripeLeaseState::NONE;
        last_renew_ns_[i] = 0;
      }
      if (*counter == 0) condition->NotifyAll();
    });
  }
  while (*counter > 0) condition->Wait(lock);
  for (int32_t i = 0; i < num_stripes_; ++i) {
    const StripeLeaseState state = lock_states_[i];
    VN_CHECK(state == StripeLeaseState::NONE ||
             state == StripeLeaseState::UNAVAILABLE ||
             state == StripeLeaseState::CANCELLED ||
             state == StripeLeaseState::LOST_LOCK ||
             state == StripeLeaseState::STRIPE_LOST ||
             state == StripeLeaseState::FILE_DELETED)
        << "Unexpected state for stripe " << i << ": "
        << LockStatesToStringUnmutexed() << " " << owner_id_ << " "
        << file_name_;
    if (state != StripeLeaseState::LOST_LOCK) {
      lock_states_[i] = StripeLeaseState::NONE;
    }
    kept_elsewhere_[i] = false;
  }
  PublishLeaseStateUnmutexed();
  unlock_in_flight_.Decrease();
  // The gauge counts holders whose lease is held, however it ends: also a
  // lease whose stripes all became unavailable, which needs no unlock.
  if (lease_held_) {
    GetEcMetrics().current_active_segment_leases.DecrementBy(1);
  }
  lease_held_ = false;
  return sent;
}

bool EcLeaseHolder::WaitForRenewalsAndUnlockUnmutexed(
    MutexLock* lock, int* counter, ConditionVariable* condition) {
  while (renewals_in_flight_.HasReferences()) renewals_done_.Wait(lock);
  return UnlockNoWaitForTimerUnmutexed(lock, counter, condition);
}

bool EcLeaseHolder::UnlockAllUnmutexed(MutexLock* lock) {
  int counter = 0;
  ConditionVariable condition;
  return WaitForRenewalsAndUnlockUnmutexed(lock, &counter, &condition);
}

void EcLeaseHolder::ReleaseLeaseForStripe(int32_t stripe,
                                          ReleaseCallback callback) {
  osd::StorageService* stub = stripes_->GetStorageService(stripe);
  auto call = std::make_unique<LeaseCall>();
  *call->request.mutable_unlock_request()->mutable_lock() = MakeLeaseLock();
  call->control.SetPriority(kLeaseRequestPriority);
  call->control.SetRetryMode(kRpcRetryModeInteractive);
  LeaseCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw, stripe, callback = std::move(callback)] {
        std::unique_ptr<LeaseCall> owned(raw);
        FinishReleaseLease(stripe, &owned->control, &owned->request,
                           &owned->response, callback);
      },
      "EcLeaseHolder::FinishReleaseLease");
  stub->unlock(&raw->control, &raw->request, &raw->response);
}

void EcLeaseHolder::FinishReleaseLease(int32_t stripe, RpcControl* control,
                                       osd::StorageServiceRequest* request,
                                       osd::StorageServiceResponse* response,
                                       const ReleaseCallback& callback) {
  VN_CHECK(callback) << "no callback for stripe " << stripe;
  callback(control->GetResponseInto(response) ? StripeLeaseState::CANCELLED
                                              : StripeLeaseState::UNAVAILABLE);
}

void EcLeaseHolder::ReleaseLease() {
  MutexLock acquire_lock(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  UnlockAllUnmutexed(&lock);
}

bool EcLeaseHolder::HoldsLeaseWithLostLocks() const {
  MutexLock lock(&state_mutex_);
  return HoldsLeaseWithLostLocksUnmutexed();
}

bool EcLeaseHolder::HoldsLeaseWithLostLocksUnmutexed() const {
  if (!lease_held_) return false;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    // An outdated stripe whose lock is being asked for again while the
    // rest of the lease stands (renew_pending_ with LOST_LOCK) is not lost
    // yet: only a refusal makes it so. Counted as lost, it would make a
    // writer that comes along in that window flush its rows and give the
    // lease back, where one a moment later goes on under it.
    const bool asked_again =
        lock_states_[i] == StripeLeaseState::LOST_LOCK && renew_pending_[i];
    if ((lock_states_[i] == StripeLeaseState::LOST_LOCK && !asked_again) ||
        (lock_states_[i] == StripeLeaseState::LOCKED && relearn_[i])) {
      return true;
    }
  }
  return false;
}

bool EcLeaseHolder::HasLostLocksToAskAgain() const {
  MutexLock lock(&state_mutex_);
  return HasLostLocksToAskAgainUnmutexed();
}

bool EcLeaseHolder::HasLostLocksToAskAgainUnmutexed() const {
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (IsLostLockToAskAgainUnmutexed(i)) return true;
  }
  return false;
}

bool EcLeaseHolder::IsLostLockToAskAgainUnmutexed(int32_t stripe) const {
  return lock_states_[stripe] == StripeLeaseState::LOST_LOCK &&
         relearn_[stripe];
}

bool EcLeaseHolder::AsksLockAgain(int32_t stripe) const {
  MutexLock lock(&state_mutex_);
  return lease_held_ && stripe >= 0 && stripe < num_stripes_ &&
         IsLostLockToAskAgainUnmutexed(stripe);
}

bool EcLeaseHolder::LocksKeptByAnotherOwner() const {
  MutexLock lock(&state_mutex_);
  if (!lease_held_) return false;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (kept_elsewhere_[i] && lock_states_[i] != StripeLeaseState::LOCKED) {
      return true;
    }
  }
  return false;
}

void EcLeaseHolder::RelockLostStripes() {
  {
    MutexLock lock(&state_mutex_);
    if (!lease_held_ || !HasLostLocksToAskAgainUnmutexed()) return;
  }
  MutexLock acquire_lock(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  if (!lease_held_ || !HasLostLocksToAskAgainUnmutexed() ||
      !ec_state_installed_ || unlock_in_flight_.HasReferences()) {
    return;
  }
  std::vector<StripeState> fresh(num_stripes_);
  std::vector<StripeLeaseState> answers(num_stripes_, StripeLeaseState::NONE);
  int outstanding = 0;
  ConditionVariable answered;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    // A stripe lost for another reason than its lock is not this one's
    // business: its state was not outdated for the lock alone.
    if (!IsLostLockToAskAgainUnmutexed(i)) continue;
    ++outstanding;
    GetFileSizeAndEcStateAndLeaseForStripe(
        i, /*wait_for_lock=*/false, exclusive_, nullptr, &fresh[i],
        [this, i, &answers, &outstanding, &answered](StripeLeaseState result,
                                                     int64_t timeout_ms) {
          MutexLock answer_lock(&state_mutex_);
          answers[i] = result;
          if (result == StripeLeaseState::LOCKED) {
            lock_states_[i] = StripeLeaseState::LOCKED;
            last_renew_ns_[i] = Clock::Get()->NowSteadyNanos();
            UpdateLeaseTimeoutUnmutexed(i, timeout_ms);
          }
          if (--outstanding == 0) answered.NotifyAll();
        });
  }
  while (outstanding > 0) answered.Wait(&lock);
  std::vector<int> relocked;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (answers[i] == StripeLeaseState::LOCKED) {
      relocked.push_back(i);
      kept_elsewhere_[i] = false;
    } else if (answers[i] == StripeLeaseState::CANCELLED) {
      kept_elsewhere_[i] = true;
    }
  }
  if (relocked.empty()) return;
  VN_LOG(kLogInfo) << "Locked stripes of " << file_name_
                   << " again after their locks were lost: "
                   << LockStatesToStringUnmutexed();
  PublishLeaseStateUnmutexed();
  // A stripe that shows something else than recorded stays marked: the
  // next negotiation lets it take its state, and the lease's repair
  // catches it up.
  for (const int stripe :
       state_holder_->RelearnLockedStripes(relocked, fresh)) {
    relearn_[stripe] = false;
  }
}

std::vector<int> EcLeaseHolder::GetRelockedStripesThatLag() const {
  MutexLock lock(&state_mutex_);
  std::vector<int> lagging;
  if (!lease_held_) return lagging;
  for (int32_t i = 0; i < num_stripes_; ++i) {
    if (lock_states_[i] == StripeLeaseState::LOCKED && relearn_[i]) {
      lagging.push_back(i);
    }
  }
  return lagging;
}

void EcLeaseHolder::NoteRelockedStripesCaughtUp(
    const std::vector<int>& stripes) {
  MutexLock lock(&state_mutex_);
  for (const int stripe : stripes) {
    if (stripe < 0 || stripe >= num_stripes_) continue;
    // A lock lost again since the catch-up is asked for again.
    if (lock_states_[stripe] == StripeLeaseState::LOCKED) {
      relearn_[stripe] = false;
    }
  }
}

bool EcLeaseHolder::ReleaseLeaseWithLostLocks() {
  MutexLock acquire_lock(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  if (lease_references_.load() > 0 || !HoldsLeaseWithLostLocksUnmutexed()) {
    return false;
  }
  UnlockAllUnmutexed(&lock);
  return !lease_held_;
}

// ---- Destruction
// ------------------------------------------------------------------

EcLeaseHolder::~EcLeaseHolder() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&timer_mutex_);
    destroying_ = true;
    ++timer_generation_;
    timer = std::move(renewal_timer_);
  }
  if (timer != nullptr) timer->Cancel();
  {
    // Waits for a timer run in progress; later runs find no holder.
    MutexLock guard_lock(&timer_guard_->mutex);
    timer_guard_->holder = nullptr;
  }
  renewals_in_flight_.WaitForNoReferences();
  {
    MutexLock destruction_lock(&destruction_mutex_);
    unlock_in_flight_.WaitForNoReferences();
  }
  // The last answer drops its count under state_mutex_: wait until it has
  // let the mutex go.
  MutexLock lock(&state_mutex_);
}

}  // namespace varnelo
