// Copyright the libvarnelo authors.
//
// Keeping the locks alive: the renewal timer, the renewal and its answer,
// and the I/O path's check for lost locks.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/time_format.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/advisory_lock.h"
#include "file/advisory_lock_manager.h"
#include "file/advisory_lock_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/registered_timer.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"
#include "util/oft/open_file_info.h"

namespace varnelo {
namespace {

constexpr int32_t kRenewalPriority = 4;
// The timer wheel takes delays below one day.
constexpr int64_t kMaxTimerDelayMs = kSecondsInDay * 1000 - 1;
// CheckForLostLocks waits in slices this long, to notice an interruption.
constexpr int64_t kWaitSliceMs = 250;

int64_t GlobalNowMs() { return TimeSync::Get()->GetGlobalTimeMs(); }

}  // namespace

struct AdvisoryLockManager::RenewalCall {
  RpcControl control;
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
  int64_t start_ns = 0;
};

// ---- The timer
// -------------------------------------------------------------------

int64_t AdvisoryLockManager::RenewalTargetMs(int64_t lock_timeout_ms,
                                             int64_t now_ms) {
  const int64_t timeout =
      lock_timeout_ms > 0 ? lock_timeout_ms : now_ms + kDefaultLockTimeoutMs;
  // A timeout nearer than twice the lead is renewed halfway; one already
  // passed soon, but not in a loop.
  const int64_t remaining = timeout > now_ms ? timeout - now_ms : 0;
  const int64_t lead = std::min(kRenewIfLockIsInvalidInTimeMs, remaining / 2);
  const int64_t delay =
      std::clamp(remaining - lead, kMinRenewalDelayMs, kMaxTimerDelayMs);
  return now_ms + delay;
}

int64_t AdvisoryLockManager::RenewalRetryDelayMs(int32_t failures) {
  int64_t delay = kRenewalRetryDelayMs;
  for (int32_t i = 1; i < failures && delay < kMaxRenewalRetryDelayMs; ++i) {
    delay *= 2;
  }
  return std::min(delay, kMaxRenewalRetryDelayMs);
}

void AdvisoryLockManager::MaybeRescheduleRenewTimer(int64_t lock_timeout_ms) {
  ArmRenewalTimer(RenewalTargetMs(lock_timeout_ms, GlobalNowMs()));
}

std::shared_ptr<RegisteredTimer>
AdvisoryLockManager::RescheduleRenewTimerUnmutexed(int64_t timeout_ms) {
  const int64_t now = GlobalNowMs();
  return ArmRenewalTimerUnmutexed(
      std::max(timeout_ms - kRenewIfLockIsInvalidInTimeMs, now));
}

void AdvisoryLockManager::ArmRenewalTimer(int64_t target_ms) {
  std::shared_ptr<RegisteredTimer> replaced;
  {
    MutexLock timer_lock(&timer_mutex_);
    replaced = ArmRenewalTimerUnmutexed(target_ms);
  }
  if (replaced != nullptr) replaced->Cancel();
}

std::shared_ptr<RegisteredTimer> AdvisoryLockManager::ArmRenewalTimerUnmutexed(
    int64_t target_ms) {
  if (destroying_) return nullptr;
  TimeSync* time = TimeSync::Get();
  if (renew_timer_ != nullptr) {
    const int64_t due = renew_timer_->due_ms();
    if (due > 0 && due < time->GlobalToLocalMs(target_ms)) return nullptr;
  }
  std::shared_ptr<RegisteredTimer> replaced = std::move(renew_timer_);
  renew_timer_ = std::make_shared<RegisteredTimer>(
      "AdvisoryLockManager::ExecutePeriodicRenewal",
      [this] { ExecutePeriodicRenewal(); }, /*non_blocking=*/true);
  const int64_t delay = std::clamp<int64_t>(target_ms - time->GetGlobalTimeMs(),
                                            0, kMaxTimerDelayMs);
  GetDefaultTimer()->Schedule(renew_timer_, delay);
  return replaced;
}

void AdvisoryLockManager::RescheduleRenewalIfRequested() {
  if (!renew_requested_.exchange(false)) return;
  if (renewals_in_flight_.HasReferences()) return;
  // Due at once: the renewal fell due during the unlock.
  ArmRenewalTimer(GlobalNowMs());
}

// ---- Renewing
// -----------------------------------------------------------------

void AdvisoryLockManager::ExecutePeriodicRenewal() {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  MutexLock guard(&mutex_);
  renew_requested_.store(true);
  if (unlocks_in_flight_.HasReferences()) return;
  renew_requested_.store(false);
  osd::StorageService* client = client_.load();
  if (active_locks_.empty() || client == nullptr || local_only_.load()) return;
  renewals_in_flight_.Increase();
  const int64_t now = GlobalNowMs();
  auto call = std::make_unique<RenewalCall>();
  osd::SetLockRequest* set = call->request.mutable_set_lock_request();
  set->set_is_lock_renew(true);
  for (const auto& [owner_key, owner] : active_locks_) {
    for (const osd::Lock& lock : owner.locks) *set->add_lock() = lock;
    const int64_t left_ms = std::max<int64_t>(owner.lock_timeout - now, 0);
    metrics.time_to_timeout.Add(left_ms * 1000000, 1);
  }
  call->control.SetPriority(kRenewalPriority);
  call->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  call->control.SetResponseMessage(&call->response);
  call->start_ns = Clock::Get()->NowSteadyNanos();
  RenewalCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw] {
        PerformPeriodicResponseHandler(std::unique_ptr<RenewalCall>(raw));
      },
      "AdvisoryLockManager::PerformPeriodicResponseHandler");
  metrics.periodic_renews_in_flight.IncrementBy(1);
  // Sent with mutex_ let go: a call that fails at once may run its
  // callback on this thread. An unlock waits for the count taken above.
  guard.Unlock();
  client->setLock(&raw->control, &raw->request, &raw->response);
}

void AdvisoryLockManager::PerformPeriodicResponseHandler(
    std::unique_ptr<RenewalCall> call) {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  metrics.renew_latency.Add(Clock::Get()->NowSteadyNanos() - call->start_ns, 1);
  metrics.periodic_renews_in_flight.DecrementBy(1);
  // Last: the count drops and the waiters are woken under mutex_, so that
  // an unlock, which tests the count under mutex_, either sees it drop or
  // is woken after it dropped. (Woken first, it could test the count
  // before the drop and wait for a wake-up that never comes.) The
  // destructor waits for the count and then for mutex_: nothing touches
  // the manager once mutex_ is let go.
  CallOnDestruct done([this] {
    MutexLock guard(&mutex_);
    renewals_in_flight_.Decrease();
    locks_renewed_.NotifyAll();
  });
  if (!call->control.GetResponseInto(&call->response)) {
    HandleRenewalFailure(*call);
    return;
  }
  const osd::SetLockResponse& answer = call->response.set_lock_response();
  const int64_t now = GlobalNowMs();
  // A service that names no timeout is taken to grant the default one.
  const int64_t timeout = answer.lock_timeout_timestamp_ms() > 0
                              ? answer.lock_timeout_timestamp_ms()
                              : now + kDefaultLockTimeoutMs;
  std::unordered_map<std::string, std::vector<osd::Lock>> by_owner;
  for (const osd::Lock& lock : answer.locks()) {
    if (lock.lock_namespace() == osd::Lock::EC_LEASE) continue;
    const std::optional<ParsedOwnerId> parsed =
        ParseGlobalOwnerId(lock.owner_id());
    if (!parsed.has_value()) {
      VN_LOG(kLogWarning) << "Invalid global owner id: " << lock.owner_id()
                          << " file: " << file_name_ << ". Lock left out.";
      continue;
    }
    if (parsed->client_uuid == client_uuid_) {
      by_owner[parsed->local_owner].push_back(lock);
    }
  }
  std::shared_ptr<OpenFileInfo> open_file_info;
  {
    MutexLock guard(&mutex_);
    if (last_renew_error_ != nullptr) {
      VN_LOG(kLogWarning) << "Renew locklist "
                          << rpc::ToShortTextRedacted(
                                 call->request.set_lock_request())
                          << " for file " << file_name_
                          << " is back to normal after error "
                          << rpc::ToShortTextRedacted(*last_renew_error_);
      last_renew_error_.reset();
    }
    renewal_failures_ = 0;
    open_file_info = open_file_info_;
    last_successful_renew_ = Clock::Get()->NowSteadyNanos();
    for (auto& [owner_key, locks] : by_owner) {
      OwnerLocks& owner = active_locks_[owner_key];
      owner.locks = std::move(locks);
      owner.lock_timeout = timeout;
    }
    if (timeout < next_lock_timeout_.load()) next_lock_timeout_.store(timeout);
  }
  if (open_file_info != nullptr) open_file_info->SetLockTimeout(timeout);
  if (!renewals_stopped_.load()) MaybeRescheduleRenewTimer(timeout);
}

void AdvisoryLockManager::HandleRenewalFailure(const RenewalCall& call) {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  const pbrpc::RPCHeader_ErrorResponse error = call.control.error();
  const std::string request_text =
      rpc::ToShortTextRedacted(call.request.set_lock_request());
  int64_t retry_delay = 0;
  {
    MutexLock guard(&mutex_);
    const bool repeated =
        last_renew_error_ != nullptr &&
        last_renew_error_->error_type() == error.error_type() &&
        last_renew_error_->posix_errno() == error.posix_errno();
    last_renew_error_ = std::make_unique<pbrpc::RPCHeader_ErrorResponse>(error);
    if (error.error_type() == pbrpc::LOST_LOCK) {
      if (!repeated) {
        const std::string last =
            last_successful_renew_ == 0
                ? std::string("never")
                : FormatDuration(Clock::Get()->NowSteadyNanos() -
                                 last_successful_renew_) +
                      " ago";
        VN_LOG(kLogError) << "Lock list "
                          << " for file " << file_name_
                          << "could not be renewed due to error "
                          << rpc::ToShortTextRedacted(error)
                          << ". Last successful renew: " << last
                          << ". Request: " << request_text;
      }
      locks_lost_.store(true);
      return;
    }
    if (error.error_type() == pbrpc::ERRNO &&
        error.posix_errno() == pbrpc::POSIX_ERROR_EAGAIN) {
      if (!repeated) {
        VN_LOG(kLogWarning)
            << "Lock conflict detected for locklist " << request_text
            << " for file " << file_name_ << ". "
            << rpc::ToShortTextRedacted(error) << ". Retrying silently";
      }
      metrics.renew_failed_due_conflict.Increment();
    } else {
      if (!repeated) {
        VN_LOG(kLogWarning)
            << "RPC failed for renew locklist " << request_text << " for file "
            << file_name_ << ". " << rpc::ToShortTextRedacted(error)
            << ". Retrying silently";
      }
      metrics.renew_failed_due_rpc_error.Increment();
    }
    // Retried at once, the renewal would spin against a service that
    // refuses it: the pause doubles with each failure in a row, and ends
    // no later than halfway to the earliest timeout.
    retry_delay = RenewalRetryDelayMs(++renewal_failures_);
    HasExpiredLocksUnmutexed();  // next_lock_timeout_: the earliest
    const int64_t left = next_lock_timeout_.load() - GlobalNowMs();
    if (left > 0)
      retry_delay =
          std::min(retry_delay, std::max(left / 2, kMinRenewalDelayMs));
  }
  if (renewals_stopped_.load()) return;
  ArmRenewalTimer(GlobalNowMs() + retry_delay);
}

// ---- The I/O path's check
// ----------------------------------------------------------

bool AdvisoryLockManager::WaitForRenewalUnmutexed(MutexLock* lock) {
  bool woken = false;
  for (int64_t waited = 0; waited < kRenewalWaitMs && !woken;
       waited += kWaitSliceMs) {
    woken = locks_renewed_.WaitForMilliseconds(lock, kWaitSliceMs);
    if (IsCurrentOperationInterrupted()) {
      throw PosixErrorException(EINTR, "request cancelled");
    }
  }
  return woken;
}

void AdvisoryLockManager::RestartRenewalTimer() {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  std::shared_ptr<RegisteredTimer> replaced;
  MutexLock timer_lock(&timer_mutex_);
  if (renew_timer_ == nullptr || !renew_timer_->is_scheduled()) {
    metrics.renew_wait_during_canceled_timer.Increment();
    VN_LOG(kLogWarning)
        << "Waiting for lock renewal without a timer in flight. "
        << "Starting timer. File " << file_name_;
  } else {
    const int64_t in_ms =
        renew_timer_->due_ms() - Clock::Get()->NowSteadyMillis();
    metrics.renew_wait_timer_scheduled_in.Add(in_ms * 1000000, 1);
    VN_LOG(kLogWarning) << "Waiting for lock renewal while a timer is "
                        << "scheduled in " << FormatDurationMillis(in_ms)
                        << ". Rescheduling timer.";
  }
  replaced = RescheduleRenewTimerUnmutexed(GlobalNowMs());
  timer_lock.Unlock();
  if (replaced != nullptr) replaced->Cancel();
}

bool AdvisoryLockManager::CheckForLostLocks() {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  if (GlobalNowMs() >= next_lock_timeout_.load()) {
    bool woken = true;
    bool gave_up = false;
    const int64_t give_up_at =
        Clock::Get()->NowSteadyMillis() + kMaxRenewalWaitMs;
    for (;;) {
      {
        MutexLock guard(&mutex_);
        if (!HasExpiredLocksUnmutexed() || locks_lost_.load()) break;
        metrics.block_waiting_for_replay_events.Increment();
        metrics.block_waiting_for_replay.Increment();
        CallOnDestruct lower(
            [&metrics] { metrics.block_waiting_for_replay.DecrementBy(1); });
        woken = WaitForRenewalUnmutexed(&guard);
        if (!HasExpiredLocksUnmutexed() || locks_lost_.load()) break;
        // Bounded: a renewal that never succeeds (a data service that
        // stays away) must not hold the I/O for ever.
        if (Clock::Get()->NowSteadyMillis() >= give_up_at) {
          gave_up = true;
          break;
        }
        if (woken || renewals_in_flight_.HasReferences()) continue;
      }
      RestartRenewalTimer();
      woken = false;
    }
    if (gave_up) {
      VN_LOG(kLogError) << "Locks of file " << file_name_
                        << " timed out and could not be renewed for "
                        << FormatDurationMillis(kMaxRenewalWaitMs);
      metrics.lost_locks.Increment();
      return true;
    }
    if (!woken) {
      metrics.renew_wait_without_notification.Increment();
      VN_LOG(kLogWarning)
          << "Lock renewal missed notification. Continuing. File "
          << file_name_;
    }
  }
  const bool lost = locks_lost_.load();
  if (lost) metrics.lost_locks.Increment();
  return lost;
}

}  // namespace varnelo
