// Copyright the libvarnelo authors.

#include "rpc/retry_policy.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/feature_flag.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo::rpc {
namespace {

using pbrpc::ErrorType;

// The classes as numbers, written out independently of the enumeration's
// names so that a renumbered or misnamed value shows.
const std::set<int> kRetryable = {5,  7,  10, 11, 12, 13, 15, 16, 17, 18, 19,
                                  20, 21, 25, 26, 27, 30, 33, 38, 41, 43, 46,
                                  47, 49, 50, 51, 52, 53, 54, 55, 56, 100};
const std::set<int> kNotOnOtherTarget = {7, 11, 13, 20, 27, 33, 41};
const std::set<int> kFailover = {7, 10, 16, 19, 25, 26, 33, 49};
const std::set<int> kInternal = {7, 13, 25, 26};

TEST(RetryPolicyClasses, EveryNumberBelongsToExactlyItsClasses) {
  for (int t = -3; t <= 130; ++t) {
    SCOPED_TRACE(t);
    const bool retryable = kRetryable.count(t) > 0;
    EXPECT_EQ(IsRetryableErrorType(t), retryable);
    EXPECT_EQ(IsRetryableOnOtherTarget(t),
              retryable && kNotOnOtherTarget.count(t) == 0);
    EXPECT_EQ(IsFailoverErrorType(t), kFailover.count(t) > 0);
    EXPECT_EQ(IsInternalErrorType(t), kInternal.count(t) > 0);
  }
  // Values the schema has but that are never retried.
  for (int t : {1,  2,  3,  4,  6,  8,  9,  14, 22, 23, 24, 28, 29,
                31, 32, 34, 35, 36, 37, 39, 40, 42, 44, 45, 48}) {
    EXPECT_TRUE(pbrpc::ErrorType_IsValid(t)) << t;
    EXPECT_FALSE(IsRetryableErrorType(t)) << t;
  }
}

pbrpc::RPCHeader::ErrorResponse Error(int type) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(static_cast<ErrorType>(type));
  error.set_error_message("from the test");
  return error;
}

std::shared_ptr<const RPCOptions> Options(int mode, int max_attempts,
                                          int delay_s = 2) {
  auto options = std::make_shared<RPCOptions>();
  options->retry_mode = mode;
  options->max_attempts = max_attempts;
  options->retry_delay_s = delay_s;
  return options;
}

// Sets the flag for one test and puts its default back.
class ScopedMaintenanceInteractive {
 public:
  explicit ScopedMaintenanceInteractive(bool on) {
    EXPECT_TRUE(FeatureFlag::ApplyByName(on ? "maintenanceInteractive"
                                            : "nomaintenanceInteractive"));
  }
  ~ScopedMaintenanceInteractive() {
    FeatureFlag::ApplyByName("maintenanceInteractive");
  }
};

// One error type repeated: after its n-th error, is the call retried?
struct RetryCase {
  const char* name;
  int mode;
  int max_attempts;
  int error_type;
  bool maintenance_interactive;
  // Entry i: ShouldRetry after error i + 1.
  std::vector<bool> retried;
};

const int kNotSet = RPCOptions::kNotSet;
const int kTimeout = pbrpc::TIMEOUT;
const int kInternalError = pbrpc::INTERNAL_SERVER_ERROR;
const int kFull = pbrpc::DEVICE_FULL;
const int kQuota = pbrpc::OUT_OF_QUOTA;
const int kMajority = pbrpc::MAJORITY_INACCESSIBLE;
const int kRedirect = pbrpc::REDIRECT;

const RetryCase kRetryCases[] = {
    // Forever and not set: bounded only by max_attempts (0 and -2: none).
    {"forever unlimited",
     kRpcRetryModeForever,
     0,
     kInternalError,
     true,
     {true, true, true, true, true, true}},
    {"forever not set",
     kRpcRetryModeForever,
     kNotSet,
     kTimeout,
     true,
     {true, true, true, true, true, true}},
    {"undefined max 3",
     kRpcRetryModeUndefined,
     3,
     kInternalError,
     true,
     {true, true, false, false}},
    {"forever max 1", kRpcRetryModeForever, 1, kInternalError, true, {false}},
    {"forever full", kRpcRetryModeForever, 0, kFull, true, {true, true, true}},
    {"forever not retryable",
     kRpcRetryModeForever,
     0,
     pbrpc::ERRNO,
     true,
     {false, false}},
    // Forever unless full.
    {"unless full device full",
     kRpcRetryModeForeverUnlessFull,
     0,
     kFull,
     true,
     {false}},
    {"unless full quota",
     kRpcRetryModeForeverUnlessFull,
     0,
     kQuota,
     true,
     {false}},
    {"unless full storage",
     kRpcRetryModeForeverUnlessFull,
     2,
     pbrpc::STORAGE_ERROR,
     true,
     {true, false}},
    // Interactive: three attempts at most.
    {"interactive unlimited",
     kRpcRetryModeInteractive,
     0,
     kTimeout,
     true,
     {true, true, false, false}},
    {"interactive not set",
     kRpcRetryModeInteractive,
     kNotSet,
     kInternalError,
     true,
     {true, true, false}},
    {"interactive max 2",
     kRpcRetryModeInteractive,
     2,
     kTimeout,
     true,
     {true, false}},
    {"interactive max 10",
     kRpcRetryModeInteractive,
     10,
     kTimeout,
     true,
     {true, true, false}},
    {"interactive quota", kRpcRetryModeInteractive, 0, kQuota, true, {false}},
    {"interactive full",
     kRpcRetryModeInteractive,
     0,
     kFull,
     true,
     {true, true, false}},
    // Only redirects: errors that do not count are retried, the first
    // counted one ends the call.
    {"only redirect timeout",
     kRpcRetryModeOnlyRedirect,
     0,
     kInternalError,
     true,
     {false}},
    // With no endpoint known, the second redirect in a row exceeds the run
    // and counts.
    {"only redirect redirect",
     kRpcRetryModeOnlyRedirect,
     0,
     kRedirect,
     true,
     {true, false}},
    {"never", kRpcRetryModeNever, 0, kRedirect, true, {false}},
    // Maintenance: interactive or forever by the flag.
    {"maintenance interactive",
     kRpcRetryModeMaintenance,
     0,
     kTimeout,
     true,
     {true, true, false}},
    {"maintenance forever",
     kRpcRetryModeMaintenance,
     0,
     kTimeout,
     false,
     {true, true, true, true}},
    {"maintenance forever bounded",
     kRpcRetryModeMaintenance,
     2,
     kTimeout,
     false,
     {true, false}},
    {"maintenance quota interactive",
     kRpcRetryModeMaintenance,
     0,
     kQuota,
     true,
     {false}},
    {"maintenance quota forever",
     kRpcRetryModeMaintenance,
     0,
     kQuota,
     false,
     {true, true}},
    {"maintenance majority",
     kRpcRetryModeMaintenance,
     0,
     kMajority,
     false,
     {false}},
    {"unknown mode", 7, 0, kInternalError, true, {false}},
    {"negative mode", -1, 0, kInternalError, true, {false}},
};

TEST(RetryPolicyTable, ModeAttemptAndErrorTypeDecideTheRetry) {
  for (const RetryCase& c : kRetryCases) {
    SCOPED_TRACE(c.name);
    ScopedMaintenanceInteractive flag(c.maintenance_interactive);
    RetryState state;
    state.Initialize(Options(c.mode, c.max_attempts));
    for (size_t i = 0; i < c.retried.size(); ++i) {
      SCOPED_TRACE("error " + std::to_string(i + 1));
      state.AbsorbErrorResponse(Error(c.error_type), 0);
      EXPECT_EQ(state.ShouldRetry(), c.retried[i]);
    }
  }
}

// A sequence of errors, with what the state says after each.
struct Step {
  int error_type;
  int attempts;
  int delay_s;
  bool delayed;  // ShouldDelay (which may force the delay to 1 first)
};

struct DelayCase {
  const char* name;
  int base_delay_s;
  int endpoint_count;
  std::vector<Step> steps;
  // The attempts found no endpoint for their target: ShouldDelayUnresolved.
  bool unresolved = false;
};

const int kStorage = pbrpc::STORAGE_ERROR;
const int kOther = pbrpc::RETRY_OTHER_IMMEDIATELY;
const int kQueue = pbrpc::QUEUE_FULL;
const int kOutdated = pbrpc::REPLICA_SET_OUTDATED;
const int kIoError = pbrpc::IO_ERROR;

const DelayCase kDelayCases[] = {
    {"growth by half, capped at six base delays, reset on change",
     2,
     0,
     {{kInternalError, 2, 2, true},
      {kInternalError, 3, 3, true},
      {kInternalError, 4, 4, true},
      {kInternalError, 5, 6, true},
      {kInternalError, 6, 9, true},
      {kInternalError, 7, 12, true},
      {kInternalError, 8, 12, true},
      {kStorage, 9, 2, true}}},
    {"the first QUEUE_FULL is no change of type",
     2,
     0,
     {{kQueue, 2, 3, true}, {kQueue, 3, 4, true}}},
    {"an outdated replica set waits one second",
     4,
     0,
     {{kInternalError, 2, 4, true},
      {kOutdated, 3, 1, true},
      // 1 * 1.5 truncates to 1.
      {kOutdated, 4, 1, true}}},
    {"retry others over three endpoints",
     2,
     3,
     // endpoints = 4: the fourth in a row forces a short delay, the fifth
     // goes past every endpoint and one more and counts.
     {{kOther, 1, 2, false},
      {kOther, 1, 2, false},
      {kOther, 1, 2, false},
      {kOther, 1, 1, true},
      {kOther, 2, 1, true},
      {kOther, 3, 1, true}}},
    {"timeouts count and fail over at once",
     2,
     1,
     {{kTimeout, 2, 2, false}, {kTimeout, 3, 1, true}}},
    {"a non-retryable error grows the delay without counting",
     2,
     0,
     {{kInternalError, 2, 2, true},
      {pbrpc::ERRNO, 2, 2, true},
      {pbrpc::ERRNO, 2, 3, true}}},
    {"a redirect in a run of fail-overs counts once the run is too long",
     2,
     1,
     {{kRedirect, 1, 2, false},
      {kTimeout, 2, 1, true},
      {kRedirect, 3, 1, true}}},
    {"without endpoints the first fail-over waits a second",
     2,
     0,
     {{kRedirect, 1, 1, true}}},
    // What a target that cannot be resolved gives: on its own, an I/O
    // error, a second apart even without a base delay; among replicas,
    // the next replica at once until the run has gone round.
    {"an unresolvable target waits a second without a base delay",
     0,
     1,
     {{kIoError, 2, 1, true}, {kIoError, 3, 1, true}, {kIoError, 4, 1, true}},
     true},
    {"an unresolvable target waits the grown delay",
     2,
     1,
     {{kIoError, 2, 2, true}, {kIoError, 3, 3, true}},
     true},
    {"unresolvable replicas are tried at once, then a second apart",
     0,
     1,
     {{kOther, 1, 0, false}, {kOther, 1, 1, true}},
     true},
    {"an error at the service without a base delay: no pause",
     0,
     1,
     {{kIoError, 2, 0, true}, {kIoError, 3, 0, true}}},
};

TEST(RetryPolicyTable, DelaysAndCountedAttempts) {
  for (const DelayCase& c : kDelayCases) {
    SCOPED_TRACE(c.name);
    RetryState state;
    state.Initialize(Options(kRpcRetryModeForever, 0, c.base_delay_s));
    EXPECT_EQ(state.retry_delay_secs(), c.base_delay_s);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("error " + std::to_string(i + 1));
      state.AbsorbErrorResponse(Error(step.error_type), c.endpoint_count);
      EXPECT_EQ(state.attempts(), step.attempts);
      EXPECT_EQ(
          c.unresolved ? state.ShouldDelayUnresolved() : state.ShouldDelay(),
          step.delayed);
      EXPECT_EQ(state.retry_delay_secs(), step.delay_s);
    }
  }
}

TEST(RetryPolicy, RunsAndResets) {
  RetryState state;
  EXPECT_TRUE(state.FirstAttemptWasSuccessful());
  state.Initialize(Options(kRpcRetryModeForever, 0, 5));

  // Two endpoints: the run is exhausted once it is longer than three.
  state.AbsorbErrorResponse(Error(kOther), 2);
  EXPECT_FALSE(state.FirstAttemptWasSuccessful());
  EXPECT_TRUE(state.LastErrorIsInternal());
  EXPECT_TRUE(state.LastErrorRetryableOnOtherTarget());
  EXPECT_FALSE(state.RetryOtherRunExhausted());
  EXPECT_FALSE(state.FailoverRunExhausted());
  state.AbsorbErrorResponse(Error(kOther), 2);
  state.AbsorbErrorResponse(Error(kOther), 2);
  EXPECT_TRUE(state.RetryOtherRunExhausted());
  EXPECT_FALSE(state.FailoverRunExhausted());
  state.AbsorbErrorResponse(Error(kOther), 2);
  EXPECT_TRUE(state.FailoverRunExhausted());
  EXPECT_EQ(state.attempts(), 2);

  state.ForceShortDelay();
  EXPECT_EQ(state.retry_delay_secs(), 1);
  state.ResetFailover();
  EXPECT_FALSE(state.RetryOtherRunExhausted());
  EXPECT_EQ(state.retry_delay_secs(), 5);

  state.ResetAttempts();
  EXPECT_EQ(state.attempts(), 1);

  // Any other error ends both runs.
  state.AbsorbErrorResponse(Error(kQueue), 2);
  EXPECT_TRUE(state.FailoverRunExhausted());
  EXPECT_FALSE(state.LastErrorIsInternal());
  EXPECT_FALSE(state.LastErrorRetryableOnOtherTarget());
}

TEST(RetryPolicyDeathTest, UseBeforeOrAfterInitializeIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RetryState state;
        state.AbsorbErrorResponse(Error(kTimeout), 1);
      },
      "options_.get\\(\\) != nullptr");
  EXPECT_DEATH(
      {
        RetryState state;
        state.Initialize(Options(kRpcRetryModeForever, 0));
        state.Initialize(Options(kRpcRetryModeForever, 0));
      },
      "options_.get\\(\\) == nullptr");
}

}  // namespace
}  // namespace varnelo::rpc
