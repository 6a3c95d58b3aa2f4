// Copyright the libvarnelo authors.

#include "ec/operations/ec_retry_loop.h"

#include <cerrno>
#include <cmath>
#include <sstream>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/time_format.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_operation.h"
#include "net/client_connection.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {
namespace {

constexpr float kMaxDelaySeconds = 60.0f;

thread_local int32_t t_retry_budget = 0;

}  // namespace

ScopedEcRetryBudget::ScopedEcRetryBudget(int32_t attempts)
    : previous_(t_retry_budget) {
  VN_CHECK(attempts > 0) << " attempts " << attempts;
  t_retry_budget = attempts;
}

ScopedEcRetryBudget::~ScopedEcRetryBudget() { t_retry_budget = previous_; }

int32_t ScopedEcRetryBudget::Current() { return t_retry_budget; }

std::string EcRetryLoop::GiveUpText(const EcOperation& operation,
                                    const std::string& verdict) const {
  // The application sees this text with its errno: it names what failed.
  std::string text = "EC operation " + std::string(operation.GetName()) +
                     " on " + name_ + " " + verdict;
  // A generic operation runs on no stripes and counts none.
  if (operation.state_holder() != nullptr) {
    text += ": " + operation.ResultsToString();
  }
  return text;
}

void EcRetryLoop::Run(EcOperation& operation) {
  float delay_s = GetEcMetrics().initial_retry_delay.Get();
  const int64_t start_ms = Clock::Get()->NowRealtimeMillis();
  operation.ResetErrorCounters();
  // On the coarse steady clock, which the connections' back-offs read.
  int64_t first_failure_ns = -1;
  for (bool first = true;; first = false) {
    ++passes_;
    if (operation.Run()) {
      if (first) return;
      std::string states;
      if (EcStateHolder* state = operation.state_holder(); state != nullptr) {
        MutexLock lock(&state->mutex());
        states = state->ShortDescriptionUnmutexed();
      }
      VN_LOG(kLogWarning) << "Operation " << operation.GetName() << " on "
                          << name_ << " finished successfully after "
                          << attempts_ << " attempts and "
                          << FormatDurationMillis(
                                 Clock::Get()->NowRealtimeMillis() - start_ms)
                          << " " << states;
      return;
    }
    ++attempts_;
    if (first_failure_ns < 0) {
      first_failure_ns = Clock::Get()->SteadyCoarseNanos();
    }
    const int32_t permanent_errno = operation.GetPermanentErrno();
    if (permanent_errno != kEcNoPermanentErrno) {
      throw PosixErrorException(permanent_errno,
                                GiveUpText(operation, "cannot succeed"));
    }
    if (ErrnoAfterAttempts(attempts_) != kEcNoPermanentErrno) {
      throw PosixErrorException(
          EIO,
          GiveUpText(operation, "gave up after " + std::to_string(attempts_) +
                                    " attempts"));
    }
    VN_LOG(kLogWarning) << operation.GetName() << " on " << name_
                        << " is blocked. "
                        << "Next attempt in " << static_cast<double>(delay_s)
                        << "s";
    delay_s = WaitForAvailableDevices("", delay_s);
    if (ErrnoAfterAttempts(attempts_ + 1) != kEcNoPermanentErrno) {
      WaitOutReconnectBackoff(first_failure_ns);
    }
    operation.ResetErrorCounters();
  }
}

void EcRetryLoop::WaitOutReconnectBackoff(int64_t first_failure_ns) {
  // A connection that a failure reset waits at least its first back-off,
  // counted from its last connect, before it connects again, and fails
  // every request meanwhile at once. Its reset came no later than the
  // first failed attempt.
  const int64_t until =
      first_failure_ns + rpc::ClientConnection::kInitialBackoffNanos;
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  if (now >= until) return;
  EcMetrics& metrics = GetEcMetrics();
  metrics.waiting_for_devices.IncrementBy(1);
  Clock::Get()->SleepForNanos(until - now);
  metrics.waiting_for_devices.DecrementBy(1);
}

int32_t EcRetryLoop::ErrnoAfterAttempts(int32_t attempts) {
  if (GetRpcRetryMode() == kRpcRetryModeInteractive && attempts > 3) {
    return EIO;
  }
  const int32_t budget = ScopedEcRetryBudget::Current();
  if (budget > 0 && attempts >= budget) return EIO;
  return kEcNoPermanentErrno;
}

float WaitForAvailableDevices(const std::string& text, float delay_s) {
  return WaitForAvailableDevices(text, true, delay_s);
}

float WaitForAvailableDevices(const std::string& text, bool interruptible,
                              float delay_s) {
  EcMetrics& metrics = GetEcMetrics();
  metrics.waiting_for_devices.IncrementBy(1);
  metrics.waited_for_devices.Increment();
  // A delay from a tunable may be anything: no NaN, no endless sleep.
  const float bounded =
      std::isnan(delay_s) ? 0.0f : std::fmin(delay_s, kMaxDelaySeconds);
  const int64_t seconds = static_cast<int64_t>(bounded);
  for (int64_t i = 0; i < seconds; ++i) {
    SleepForSeconds(1);
    if (interruptible && IsCurrentOperationInterrupted()) {
      metrics.waiting_for_devices.DecrementBy(1);
      throw PosixErrorException(EINTR, "Operation interrupted " + text);
    }
  }
  metrics.waiting_for_devices.DecrementBy(1);
  const float next = bounded * 1.5f;
  return next > kMaxDelaySeconds ? kMaxDelaySeconds : next;
}

}  // namespace varnelo
