// Copyright the libvarnelo authors.
//
// The two ways to acquire the lease: the fast lease (one round of lock
// requests that do not wait) and the negotiation (rounds of waiting lock
// requests, a bounded window after the first lock, everything given back
// after a lost round, pauses after many).

#include <cerrno>
#include <sstream>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/ec_metrics.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_retry_loop.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"

namespace varnelo {
namespace {

// Raises a gauge for the lifetime of the scope.
class ScopedGauge {
 public:
  explicit ScopedGauge(GaugeMetric* gauge) : gauge_(gauge) {
    gauge_->IncrementBy(1);
  }
  ~ScopedGauge() { gauge_->DecrementBy(1); }
  ScopedGauge(const ScopedGauge&) = delete;
  ScopedGauge& operator=(const ScopedGauge&) = delete;

 private:
  GaugeMetric* const gauge_;
};

int32_t CountLost(const std::vector<StripeState>& states) {
  int32_t lost = 0;
  for (const StripeState& state : states) {
    if (state.health == StripeHealth::LOST) ++lost;
  }
  return lost;
}

std::optional<pbrpc::OSDWriteResponse>* FileSizeEntry(
    FileSizeRecords* file_sizes, int32_t stripe) {
  return file_sizes == nullptr ? nullptr : &file_sizes->at(stripe);
}

}  // namespace

// ---- Fast lease
// ------------------------------------------------------------------

EcLeaseReference EcLeaseHolder::TryAcquireFastLease(
    bool exclusive, FileSizeRecords* file_sizes) {
  MutexLock acquire_lock(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  if (HasValidLeaseUnmutexed()) {
    throw PosixErrorException(EAGAIN, "Lease already held for " + file_name_);
  }
  LatencyHistogramMetric::ScopeTimer timer(
      &GetEcMetrics().lease_negotiation_time);
  std::vector<StripeState> stripe_states(num_stripes_);
  int outstanding = 0;
  ConditionVariable answered;
  try {
    for (int32_t i = 0; i < num_stripes_; ++i) {
      std::optional<pbrpc::OSDWriteResponse>* file_size =
          FileSizeEntry(file_sizes, i);
      lock_states_[i] = StripeLeaseState::WAITING;
      ++outstanding;
      GetFileSizeAndEcStateAndLeaseForStripe(
          i, /*wait_for_lock=*/false, exclusive, file_size, &stripe_states[i],
          [this, i, &outstanding, &answered](StripeLeaseState result,
                                             int64_t timeout_ms) {
            MutexLock answer_lock(&state_mutex_);
            lock_states_[i] = result;
            kept_elsewhere_[i] = result == StripeLeaseState::CANCELLED;
            if (result == StripeLeaseState::LOCKED) {
              UpdateLeaseTimeoutUnmutexed(i, timeout_ms);
            }
            PublishLeaseStateUnmutexed();
            if (--outstanding == 0) answered.NotifyAll();
          });
    }
  } catch (...) {
    // The answers of the requests sent so far refer to this frame: wait
    // for them and give their locks back before the error leaves.
    while (outstanding > 0) answered.Wait(&lock);
    timer.Cancel();
    UnlockAllUnmutexed(&lock);
    throw;
  }
  while (outstanding > 0) answered.Wait(&lock);
  VN_CHECK(outstanding == 0)
      << file_name_ << " " << LockStatesToStringUnmutexed();

  if (HasRequiredLocksUnmutexed()) {
    GetEcMetrics().fast_leases_acquired.Increment();
    OnLeaseAcquiredUnmutexed(&stripe_states);
    fast_lease_ = true;
    exclusive_ = exclusive;
    return EcLeaseReference(this);
  }

  timer.Cancel();
  GetEcMetrics().fast_leases_failed.Increment();
  const int32_t cancelled =
      CountLockStatesUnmutexed(StripeLeaseState::CANCELLED);
  const int32_t deleted =
      CountLockStatesUnmutexed(StripeLeaseState::FILE_DELETED);
  const int32_t lost = CountLost(stripe_states);
  UnlockAllUnmutexed(&lock);
  ThrowFastLeaseFailure(cancelled, deleted, lost);
}

void EcLeaseHolder::ThrowFastLeaseFailure(int32_t cancelled, int32_t deleted,
                                          int32_t lost) const {
  if (deleted > 0) {
    throw PosixErrorException(ENOENT,
                              "File " + file_name_ + " has been deleted");
  }
  if (lost > num_stripes_ - required_locks_) {
    throw EcErrorException(EPERM, EcErrorException::TOO_MANY_STRIPES_LOST,
                           "Cannot acquire lease for file " + file_name_ +
                               " as there are too many stripes lost.");
  }
  if (cancelled > 0) {
    throw EcErrorException(EAGAIN, EcErrorException::LEASE_LOCKED,
                           "Cannot acquire lease for file " + file_name_ +
                               " as it is currently in use.");
  }
  throw EcErrorException(
      EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
      "Cannot acquire lease for file " + file_name_ + ". Retry later");
}

// ---- Negotiation
// ---------------------------------------------------------------

std::pair<EcLeaseReference, bool> EcLeaseHolder::AcquireLease(
    bool exclusive, FileSizeRecords* file_sizes) {
  MutexLock acquire_lock(&acquire_mutex_);
  MutexLock lock(&state_mutex_);
  if (HasValidLeaseUnmutexed()) return {EcLeaseReference(this), false};

  EcMetrics& metrics = GetEcMetrics();
  ScopedGauge waiting(&metrics.current_waiting_segment_lease);
  LatencyHistogramMetric::ScopeTimer timer(&metrics.lease_negotiation_time);
  std::vector<StripeState> stripe_states(num_stripes_);
  const int64_t start_ms = Clock::Get()->NowSteadyMillis();

  const RpcRetryMode retry_mode = GetRpcRetryMode();
  float delay_s = metrics.initial_retry_delay.Get();
  bool throttled = false;
  for (int32_t round = 0;; ++round) {
    // A stripe whose lock was lost (a data service restarted, or a device
    // was away for longer than the lock lasts) is asked again like a free
    // one: its data service may be back. Refusing instead would fail every
    // later write of the segment for good. What another writer may have
    // done in the meantime is no risk: the acquisition reads every
    // stripe's state anew, and the state holder keeps the stripes that lag
    // behind outdated until they are caught up. In every round: a renewal
    // may declare a lock lost while a round runs, and while references are
    // held nothing is given back between rounds, so the stripes a round
    // did not get keep their answer's state; asked no more, they kept the
    // negotiation going for ever behind a writer that waited for it.
    for (StripeLeaseState& state : lock_states_) {
      if (state == StripeLeaseState::LOST_LOCK ||
          state == StripeLeaseState::UNAVAILABLE ||
          state == StripeLeaseState::CANCELLED) {
        state = StripeLeaseState::NONE;
      }
    }
    int outstanding = 0;
    int64_t first_lock_ms = 0;
    ConditionVariable answered;
    auto on_answer = [this, &outstanding, &first_lock_ms, &answered](
                         int32_t stripe, StripeLeaseState result,
                         int64_t timeout_ms) {
      MutexLock answer_lock(&state_mutex_);
      VN_CHECK(result == StripeLeaseState::LOCKED ||
               result == StripeLeaseState::UNAVAILABLE ||
               result == StripeLeaseState::CANCELLED ||
               result == StripeLeaseState::LOST_LOCK ||
               result == StripeLeaseState::STRIPE_LOST ||
               result == StripeLeaseState::FILE_DELETED)
          << "lock_state_result " << static_cast<int32_t>(result);
      bool wake = false;
      if (lock_states_[stripe] == StripeLeaseState::CANCELLING) {
        lock_states_[stripe] = StripeLeaseState::CANCELLED;
        if (result == StripeLeaseState::LOCKED) {
          // Granted after it was withdrawn (the data service let it wait
          // past the unlock): give it back, or it blocks every writer
          // until it times out.
          ++outstanding;
          ReleaseLeaseForStripe(
              stripe, [this, &outstanding, &answered](StripeLeaseState) {
                MutexLock unlock_lock(&state_mutex_);
                if (--outstanding == 0) answered.NotifyAll();
              });
        }
      } else {
        lock_states_[stripe] = result;
        // The data service answered that another owner holds the lock (a
        // request withdrawn meanwhile is the branch above): the lease
        // taken without the stripe gets it back only when that owner lets
        // it go, as LocksKeptByAnotherOwner tells from the start.
        kept_elsewhere_[stripe] = result == StripeLeaseState::CANCELLED;
        if (result == StripeLeaseState::LOCKED) {
          last_renew_ns_[stripe] = Clock::Get()->NowSteadyNanos();
          UpdateLeaseTimeoutUnmutexed(stripe, timeout_ms);
          if (first_lock_ms == 0) {
            first_lock_ms = TimeSync::Get()->GetGlobalTimeMs();
            wake = true;
          }
        }
      }
      PublishLeaseStateUnmutexed();
      if (--outstanding == 0 || wake) answered.NotifyAll();
    };

    try {
      for (int32_t i = 0; i < num_stripes_; ++i) {
        if (lock_states_[i] != StripeLeaseState::NONE) continue;
        std::optional<pbrpc::OSDWriteResponse>* file_size =
            FileSizeEntry(file_sizes, i);
        lock_states_[i] = StripeLeaseState::WAITING;
        ++outstanding;
        GetFileSizeAndEcStateAndLeaseForStripe(
            i, /*wait_for_lock=*/true, exclusive, file_size, &stripe_states[i],
            [on_answer, i](StripeLeaseState result, int64_t timeout_ms) {
              on_answer(i, result, timeout_ms);
            });
      }
    } catch (...) {
      while (outstanding > 0) answered.Wait(&lock);
      timer.Cancel();
      WaitForRenewalsAndUnlockUnmutexed(&lock, &outstanding, &answered);
      throw;
    }

    const int64_t max_cancel_timeout_ms = metrics.max_cancel_timeout_ms.Get();
    int64_t wait_ms = max_cancel_timeout_ms;
    while (outstanding > 0 && wait_ms > 0) {
      if (IsCurrentOperationInterrupted() || HasRequiredLocksUnmutexed()) {
        break;
      }
      answered.WaitForMilliseconds(&lock, wait_ms);
      if (first_lock_ms != 0) {
        wait_ms = first_lock_ms + CalculateNegotiationTimeMs(lock_states_) -
                  TimeSync::Get()->GetGlobalTimeMs();
      } else {
        wait_ms = max_cancel_timeout_ms;
      }
    }

    const bool interrupted = IsCurrentOperationInterrupted();
    if (HasRequiredLocksUnmutexed() && !interrupted) {
      while (outstanding > 0) answered.Wait(&lock);
      if (throttled) {
        VN_LOG(kLogWarning)
            << "Successfully acquired lease for file " << file_name_
            << " after waiting for available devices "
            << LockStatesToStringUnmutexed();
      }
      metrics.lease_negotiation_rounds.Add(round, 1);
      OnLeaseAcquiredUnmutexed(&stripe_states);
      exclusive_ = exclusive;
      return {EcLeaseReference(this), true};
    }

    const int32_t ok = CountLockStatesUnmutexed(StripeLeaseState::LOCKED);
    const int32_t conflicts =
        CountLockStatesUnmutexed(StripeLeaseState::CANCELLED);
    const int32_t unavailable =
        CountLockStatesUnmutexed(StripeLeaseState::UNAVAILABLE);
    const int32_t deleted =
        CountLockStatesUnmutexed(StripeLeaseState::FILE_DELETED);
    // Stripes still waiting for their answer are written by it right now:
    // only the answered ones count.
    int32_t lost = 0;
    for (int32_t i = 0; i < num_stripes_; ++i) {
      if (lock_states_[i] != StripeLeaseState::WAITING &&
          stripe_states[i].health == StripeHealth::LOST) {
        ++lost;
      }
    }
    const std::string lock_states = LockStatesToStringUnmutexed();
    const int64_t elapsed_ms = Clock::Get()->NowSteadyMillis() - start_ms;
    if (conflicts > 0 && elapsed_ms > 60000) {
      OperationContext* context = OperationContext::Current();
      metrics.blocked_waiting_for_lease.IncrementBy(
          "username=" +
              (context == nullptr ? std::string() : context->user_name()),
          1);
    }
    metrics.acquire_timeout_unlock_all.Increment();
    WaitForRenewalsAndUnlockUnmutexed(&lock, &outstanding, &answered);
    // Nothing is given back while references are held; the answers still
    // expected refer to this frame all the same.
    while (outstanding > 0) answered.Wait(&lock);

    if (IsCurrentOperationInterrupted()) {
      timer.Cancel();
      throw PosixErrorException(EINTR, "Acquire Lease operation interrupted ");
    }
    // The file was removed (by another client, while this one holds it
    // open): its stripes are gone for good, no later round can lock them.
    if (deleted > 0) {
      timer.Cancel();
      throw PosixErrorException(ENOENT,
                                "File " + file_name_ + " has been deleted");
    }
    if (retry_mode == kRpcRetryModeOnlyRedirect ||
        retry_mode == kRpcRetryModeNever ||
        (retry_mode == kRpcRetryModeInteractive &&
         elapsed_ms >
             int64_t{metrics.interactive_time_to_wait_s.Get()} * 1000)) {
      VN_LOG(kLogError) << "Could not acquire lease for " << file_name_ << ": "
                        << lock_states;
      timer.Cancel();
      throw PosixErrorException(EAGAIN, "Could not acquire lease");
    }
    // Work that nobody waits for in person negotiates for a bounded time: a
    // background write-back must not hold its row for ever while another
    // writer keeps the stripes or the devices stay away. The rounds before
    // the pauses may follow one another at once (stripes that refuse at
    // once), so the budget counts the paused ones, like the retry loop's
    // attempts.
    const int32_t budget = ScopedEcRetryBudget::Current();
    if (budget > 0 &&
        round >= metrics.throttle_after_num_attempts.Get() + budget) {
      VN_LOG(kLogWarning) << "Could not acquire lease for " << file_name_
                          << " within " << round + 1
                          << " rounds: " << lock_states;
      timer.Cancel();
      throw PosixErrorException(
          EAGAIN, "Could not acquire lease for " + file_name_ + " within " +
                      std::to_string(round + 1) + " rounds");
    }
    if (lost > num_stripes_ - required_locks_) {
      throw VarneloException("Cannot acquire lease for file " + file_name_ +
                             " because too many stripes are lost");
    }
    if (round > metrics.throttle_after_num_attempts.Get()) {
      std::ostringstream message;
      message << "Cannot acquire lease for file " << file_name_ << " (" << ok
              << " OK, " << conflicts << " lock conflicts, " << unavailable
              << " unavailable, " << lost << " lost).";
      if (conflicts > 0) {
        message << " Use replication for files that are written to "
                   "concurrently by applications on several clients.";
      }
      message << " Next retry in " << static_cast<int64_t>(delay_s)
              << " seconds.";
      VN_LOG(kLogWarning) << message.str();
      {
        // The pause lasts up to a minute. Held through it, state_mutex_
        // would stop the renewals of the locks that references keep and
        // the handling of their answers (a lock would run out meanwhile),
        // and every query of the lease. acquire_mutex_ stays held: no
        // other negotiation, fast lease or giving back starts meanwhile.
        // Every answer of this round was waited for, and the next round
        // reads the lock states anew.
        MutexUnlock unlocked(&state_mutex_);
        delay_s = WaitForAvailableDevices(file_name_, delay_s);
      }
      throttled = true;
    }
  }
}

EcLeaseReference EcLeaseHolder::GetOrAcquireLease() {
  bool fast_lease;
  bool exclusive;
  {
    MutexLock lock(&state_mutex_);
    fast_lease = fast_lease_;
    exclusive = exclusive_;
  }
  if (fast_lease) return GetLeaseReference();
  FileSizeRecords file_sizes(num_stripes_);
  return AcquireLease(exclusive, &file_sizes).first;
}

}  // namespace varnelo
