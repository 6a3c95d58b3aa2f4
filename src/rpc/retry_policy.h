// Copyright the libvarnelo authors.
//
// When a failed call is tried again, and after how long.
//
// Error types fall into fixed classes: retryable at all, retryable at
// another target, fail-over (the next endpoint or target is tried at once)
// and internal (the call layer's own moves: redirects and "try elsewhere").
// RetryState keeps, per call, the counters that the retry context consults
// after every error response:
//
//   RetryState state;
//   state.Initialize(options);                    // at the call's first error
//   state.AbsorbErrorResponse(error, endpoints);  // after every error
//   if (!state.ShouldRetry()) ... give up
//   if (state.ShouldDelay()) ... wait state.retry_delay_secs() seconds
//
// Thread-safety: RetryState has no lock; one thread at a time (the one
// handling the call's current error) uses it. The classification functions
// are pure.

#ifndef VARNELO_RPC_RETRY_POLICY_H_
#define VARNELO_RPC_RETRY_POLICY_H_

#include <cstdint>
#include <memory>

#include "pbrpc/RPC.pb.h"
#include "rpc/common/rpc_options.h"

namespace varnelo {

namespace rpc {

// The classes of error types. Any int is accepted: numbers that are no
// pbrpc::ErrorType value belong to no class.
bool IsRetryableErrorType(int32_t error_type);
// Retryable, except for errors that another target would answer the same
// (queue full, quota, locks, checksums, redirects and plain "retry").
bool IsRetryableOnOtherTarget(int32_t error_type);
// Errors after which the next endpoint or target is tried at once.
bool IsFailoverErrorType(int32_t error_type);
// The call layer's own moves, not failures of the service.
bool IsInternalErrorType(int32_t error_type);

class RetryState {
 public:
  RetryState() = default;
  RetryState(const RetryState&) = delete;
  RetryState& operator=(const RetryState&) = delete;

  // Takes the call's effective options; the delay starts at their base
  // delay. Initialising twice is a programming error.
  void Initialize(std::shared_ptr<const RPCOptions> options);

  // Counts one error response of the call; `endpoint_count` is the number
  // of endpoints the channel knows for its current target.
  void AbsorbErrorResponse(const pbrpc::RPCHeader::ErrorResponse& error,
                           int32_t endpoint_count);

  // Whether the latest error is tried again under the retry mode and the
  // attempt limit of the options. The maintenance mode retries like the
  // interactive mode while the feature flag "maintenanceInteractive" is on
  // (its default), else like "forever".
  bool ShouldRetry() const;
  // Whether the next attempt waits retry_delay_secs(); a run of fail-over
  // errors over every endpoint forces the delay to one second.
  bool ShouldDelay();
  // ShouldDelay for an attempt that never went out: its target had no
  // endpoint (the resolution failed or found none). A delayed attempt then
  // waits at least the short delay, whatever the base delay: nothing was
  // tried that the next attempt could try differently at once, and a
  // registry that cannot be reached answers at once, so without a pause
  // the attempts would be used up within milliseconds. With a base delay
  // of a second or more this changes nothing.
  bool ShouldDelayUnresolved();

  int32_t retry_delay_secs() const;
  void ForceShortDelay();
  // After a success on another endpoint: the "retry other" run ends and
  // the delay starts again from the base delay.
  void ResetFailover();
  // After an interim response of a streaming call.
  void ResetAttempts() { attempts_ = 1; }

  int32_t attempts() const { return attempts_; }
  bool FirstAttemptWasSuccessful() const {
    return attempts_ == 1 && failover_run_ == 0;
  }
  bool LastErrorIsInternal() const {
    return IsInternalErrorType(last_error_type_);
  }
  bool LastErrorRetryableOnOtherTarget() const {
    return IsRetryableOnOtherTarget(last_error_type_);
  }
  int32_t last_error_type() const { return last_error_type_; }
  bool RetryOtherRunExhausted() const { return retry_other_run_ >= endpoints_; }
  bool FailoverRunExhausted() const {
    return failover_run_ == 0 || failover_run_ > endpoints_;
  }

 private:
  // Attempts are within max_attempts (0 or kNotSet: no limit).
  bool WithinAttemptLimit() const;
  // Within max_attempts and never more than three attempts.
  bool WithinInteractiveLimit() const;
  void GrowDelay();

  std::shared_ptr<const RPCOptions> options_;
  // Starts as QUEUE_FULL, so that a first QUEUE_FULL is no change of type.
  int32_t last_error_type_ = pbrpc::QUEUE_FULL;
  // The number of the running attempt, as far as attempts count.
  int32_t attempts_ = 1;
  // One more than the endpoints of the current target at the last error.
  int32_t endpoints_ = 0;
  // Consecutive errors of the fail-over class.
  int32_t failover_run_ = 0;
  // Consecutive RETRY_OTHER_IMMEDIATELY errors.
  int32_t retry_other_run_ = 0;
  int32_t delay_s_ = -1;
};

}  // namespace rpc
}  // namespace varnelo

#endif  // VARNELO_RPC_RETRY_POLICY_H_
