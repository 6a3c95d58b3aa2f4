// Copyright the libvarnelo authors.

#include "rpc/retry_policy.h"

#include <algorithm>
#include <utility>

#include "base/feature_flag.h"
#include "base/log.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo::rpc {
namespace {

FeatureFlag maintenance_interactive("maintenanceInteractive", true);

// The service may answer any number; only the listed ones mean anything.
bool IsRedirectOrRetryOther(int32_t t) {
  return t == pbrpc::REDIRECT || t == pbrpc::RETRY_OTHER_IMMEDIATELY ||
         t == pbrpc::UNKNOWN_RPC_TARGET;
}

// The interactive mode gives up after three attempts at most.
constexpr int32_t kInteractiveMaxAttempts = 3;
// The delay never grows beyond this many base delays.
constexpr int32_t kMaxDelayFactor = 6;
// The delay after a run of fail-overs over every endpoint, and the least
// one after an attempt that found no endpoint.
constexpr int32_t kShortDelaySecs = 1;

bool IsUnlimited(int32_t max_attempts) {
  return max_attempts == 0 || max_attempts == RPCOptions::kNotSet;
}

}  // namespace

bool IsRetryableErrorType(int32_t t) {
  switch (t) {
    case pbrpc::INTERNAL_SERVER_ERROR:
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::QUEUE_FULL:
    case pbrpc::REPLICA_SET_OUTDATED:
    case pbrpc::RETRY:
    case pbrpc::STORAGE_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::DEVICE_NOT_IN_XLOC:
    case pbrpc::CAPABILITY_INVALID:
    case pbrpc::TIMEOUT:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::DEVICE_FULL:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::COMMIT_ID_MISMATCH:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::EPOCH_CHANGE_FAILED:
    case pbrpc::LOCK_EXPECTED:
    case pbrpc::MAJORITY_INACCESSIBLE:
    case pbrpc::INVALID_STATE:
    case pbrpc::DEVICE_IO_ERROR:
    case pbrpc::SERVER_TIMEOUT:
    case pbrpc::UNKNOWN_FUTURE_ERROR_24:
    case pbrpc::UNKNOWN_FUTURE_ERROR_25:
    case pbrpc::UNKNOWN_FUTURE_ERROR_26:
    case pbrpc::UNKNOWN_FUTURE_ERROR_27:
    case pbrpc::UNKNOWN_FUTURE_ERROR_28:
    case pbrpc::UNKNOWN_FUTURE_ERROR_29:
    case pbrpc::UNKNOWN_FUTURE_ERROR_30:
    case pbrpc::IO_ERROR:
      return true;
    default:
      return false;
  }
}

bool IsRetryableOnOtherTarget(int32_t t) {
  switch (t) {
    case pbrpc::REDIRECT:
    case pbrpc::QUEUE_FULL:
    case pbrpc::RETRY:
    case pbrpc::NOT_ENOUGH_RESOURCES:
    case pbrpc::OUT_OF_QUOTA:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::LOCK_EXPECTED:
      return false;
    default:
      return IsRetryableErrorType(t);
  }
}

bool IsFailoverErrorType(int32_t t) {
  switch (t) {
    case pbrpc::REDIRECT:
    case pbrpc::NETWORK_ERROR:
    case pbrpc::DEVICE_NOT_AVAILABLE:
    case pbrpc::TIMEOUT:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
    case pbrpc::RPC_CHECKSUM_ERROR:
    case pbrpc::SERVER_TIMEOUT:
      return true;
    default:
      return false;
  }
}

bool IsInternalErrorType(int32_t t) {
  switch (t) {
    case pbrpc::REDIRECT:
    case pbrpc::RETRY:
    case pbrpc::RETRY_OTHER_IMMEDIATELY:
    case pbrpc::UNKNOWN_RPC_TARGET:
      return true;
    default:
      return false;
  }
}

void RetryState::Initialize(std::shared_ptr<const RPCOptions> options) {
  VN_CHECK(options_.get() == nullptr);
  VN_CHECK(options != nullptr);
  options_ = std::move(options);
  delay_s_ = options_->retry_delay_s;
}

void RetryState::GrowDelay() {
  // Single precision and truncation, so that the steps stay the same
  // everywhere (2, 3, 4, 6, 9, ...).
  const int32_t grown =
      static_cast<int32_t>(static_cast<float>(delay_s_) * 1.5f);
  delay_s_ = std::min(grown, kMaxDelayFactor * options_->retry_delay_s);
}

void RetryState::AbsorbErrorResponse(
    const pbrpc::RPCHeader::ErrorResponse& error, int32_t endpoint_count) {
  VN_CHECK(options_.get() != nullptr);
  const int32_t t = error.error_type();
  endpoints_ = endpoint_count + 1;
  retry_other_run_ =
      t == pbrpc::RETRY_OTHER_IMMEDIATELY ? retry_other_run_ + 1 : 0;
  failover_run_ = IsFailoverErrorType(t) ? failover_run_ + 1 : 0;
  // The run of fail-over errors has gone past every endpoint and one more.
  const bool exceeded = endpoints_ < failover_run_;

  if (!IsRetryableErrorType(t)) {
    GrowDelay();
  } else if (!IsRedirectOrRetryOther(t) || exceeded) {
    ++attempts_;
    GrowDelay();
  }

  if (t != last_error_type_) {
    delay_s_ = t == pbrpc::REPLICA_SET_OUTDATED ? 1 : options_->retry_delay_s;
  }
  last_error_type_ = t;
}

bool RetryState::WithinAttemptLimit() const {
  const int32_t max = options_->max_attempts;
  return IsUnlimited(max) || attempts_ <= max;
}

bool RetryState::WithinInteractiveLimit() const {
  const int32_t max = options_->max_attempts;
  const int32_t limit = IsUnlimited(max)
                            ? kInteractiveMaxAttempts
                            : std::min(max, kInteractiveMaxAttempts);
  return attempts_ <= limit;
}

bool RetryState::ShouldRetry() const {
  VN_CHECK(options_.get() != nullptr);
  const int32_t t = last_error_type_;
  if (!IsRetryableErrorType(t)) return false;
  switch (options_->retry_mode) {
    case kRpcRetryModeUndefined:
    case kRpcRetryModeForever:
      return WithinAttemptLimit();
    case kRpcRetryModeForeverUnlessFull:
      if (t == pbrpc::DEVICE_FULL || t == pbrpc::OUT_OF_QUOTA) return false;
      return WithinAttemptLimit();
    case kRpcRetryModeInteractive:
      if (t == pbrpc::OUT_OF_QUOTA) return false;
      return WithinInteractiveLimit();
    case kRpcRetryModeOnlyRedirect:
      return attempts_ == 1;
    case kRpcRetryModeNever:
      return false;
    case kRpcRetryModeMaintenance:
      if (t == pbrpc::MAJORITY_INACCESSIBLE) return false;
      if (maintenance_interactive.IsEnabled()) {
        if (t == pbrpc::OUT_OF_QUOTA) return false;
        return WithinInteractiveLimit();
      }
      return WithinAttemptLimit();
    default:
      return false;
  }
}

bool RetryState::ShouldDelay() {
  if (failover_run_ >= endpoints_) {
    ForceShortDelay();
    return true;
  }
  return !IsFailoverErrorType(last_error_type_);
}

bool RetryState::ShouldDelayUnresolved() {
  if (!ShouldDelay()) return false;
  delay_s_ = std::max(delay_s_, kShortDelaySecs);
  return true;
}

int32_t RetryState::retry_delay_secs() const {
  VN_CHECK(options_.get() != nullptr);
  return delay_s_;
}

void RetryState::ForceShortDelay() {
  VN_CHECK(options_.get() != nullptr);
  delay_s_ = kShortDelaySecs;
}

void RetryState::ResetFailover() {
  retry_other_run_ = 0;
  if (options_ != nullptr) delay_s_ = options_->retry_delay_s;
}

}  // namespace varnelo::rpc
