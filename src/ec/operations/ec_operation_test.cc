// Copyright the libvarnelo authors.
//
// Operations over stripes: the frame's bookkeeping of per-stripe results
// and its verdict (with a step that replays scripted outcomes), the sync
// operation against stripes on the test cluster's peer, generic
// operations, and the retry loop with its pauses.

#include "ec/operations/ec_operation.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operations_testing.h"
#include "ec/operations/ec_retry_loop.h"
#include "net/client_connection.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "time/fake_clock.h"

namespace varnelo {
namespace {

using cluster::Reply;
using testing_ec::H;
using testing_ec::N;
using testing_ec::O;
using testing_ec::ScopedTunable;
using testing_ec::ScriptedStripes;

ErrorResponseException Failure(
    pbrpc::ErrorType type, pbrpc::POSIXErrno posix = pbrpc::POSIX_ERROR_NONE) {
  return ErrorResponseException(type, "scripted", posix);
}

// An operation whose step on each stripe replays a script: success (an
// empty entry) or a failure. A stripe without script entries succeeds.
class ScriptedOperation : public EcOperation {
 public:
  ScriptedOperation(Executor* executor, EcStateHolder* state,
                    EcLeaseHolder* lease, int num_stripes, bool repair = false)
      : EcOperation("scripted", "F", num_stripes, executor, state, lease),
        repair_(repair) {}

  void Script(int stripe,
              std::vector<std::optional<ErrorResponseException>> outcomes) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& outcome : outcomes)
      script_[stripe].push_back(std::move(outcome));
  }
  int runs(int stripe) {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_[stripe];
  }

  void RunOnStripe(int32_t stripe) override {
    std::optional<ErrorResponseException> outcome;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++runs_[stripe];
      auto& queue = script_[stripe];
      if (!queue.empty()) {
        outcome = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (outcome) {
      MarkStripeError(stripe, *outcome);
    } else {
      MarkStripeSuccessful(stripe);
    }
  }
  bool RequiresLease() const override { return false; }
  bool IsRepairOverwrite() const override { return repair_; }

 private:
  const bool repair_;
  std::mutex mutex_;
  std::map<int, std::deque<std::optional<ErrorResponseException>>> script_;
  std::map<int, int> runs_;
};

class EcOperationTest : public ::testing::Test {
 protected:
  EcOperationTest()
      : pool_("ec_stripes_test", 3),
        state_(testing_ec::MakeHolder(testing_ec::Geometry{})) {
    // 4 data and 2 code stripes, one code stripe write required: five
    // successes make an operation.
    state_->Update(testing_ec::Uniform({H, H, H, H, H, H}, 0));
  }

  ThreadPoolExecutor pool_;
  std::unique_ptr<EcStateHolder> state_;
};

TEST_F(EcOperationTest, RetryableAndUnretryableFailures) {
  struct Case {
    ErrorResponseException error;
    bool retryable;
    bool marks_lost;  // else marked OUTDATED when unretryable
  };
  const Case cases[] = {
      {Failure(pbrpc::RETRY), true, false},
      {Failure(pbrpc::DEVICE_NOT_AVAILABLE), true, false},
      {Failure(pbrpc::LOCK_EXPECTED), true, false},
      {Failure(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EIO), true, false},
      {Failure(static_cast<pbrpc::ErrorType>(57)), true, false},
      {Failure(pbrpc::ENTITY_NOT_FOUND), false, true},
      {Failure(pbrpc::CONCURRENT_MODIFICATION), false, false},
      {Failure(pbrpc::LOST_LOCK), false, false},
      {Failure(pbrpc::UNGRACEFULLY_CLOSED), false, false},
      {Failure(pbrpc::MAJORITY_INACCESSIBLE), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(pbrpc::ErrorType_Name(c.error.error_type()));
    state_ = testing_ec::MakeHolder(testing_ec::Geometry{});
    state_->Update(testing_ec::Uniform({H, H, H, H, H, H}, 0));
    ScriptedOperation op(&pool_, state_.get(), nullptr, 6);
    op.Script(3, {c.error});
    // Five successes suffice whatever stripe 3 says.
    EXPECT_TRUE(op.Run());
    EXPECT_EQ(c.retryable, op.IsStripeRetryable(3));
    EXPECT_FALSE(op.IsStripeRetryable(0));
    if (!c.retryable) {
      EXPECT_EQ(c.marks_lost, state_->IsStripeLost(3));
      EXPECT_EQ(!c.marks_lost, state_->IsStripeOutdated(3));
    }
    EXPECT_EQ((std::set<int>{0, 1, 2, 4, 5}), op.GetResults());
  }
}

TEST_F(EcOperationTest, TooFewSuccessesRetryOnlyTheFailedStripes) {
  ScriptedOperation op(&pool_, state_.get(), nullptr, 6);
  op.Script(3, {Failure(pbrpc::RETRY), std::nullopt});
  op.Script(5, {Failure(pbrpc::DEVICE_NOT_AVAILABLE),
                Failure(pbrpc::DEVICE_NOT_AVAILABLE)});
  EXPECT_FALSE(op.Run());
  EXPECT_EQ(
      "4 out of 5 required stripes were successful [0,1,2,4], failed "
      "stripes: [3,5]",
      op.ResultsToString());
  // The second pass runs stripes 3 and 5 only; 3's success replaces its
  // failure and makes five.
  EXPECT_TRUE(op.Run());
  for (int stripe : {0, 1, 2, 4}) EXPECT_EQ(1, op.runs(stripe));
  EXPECT_EQ(2, op.runs(3));
  EXPECT_EQ(2, op.runs(5));
  EXPECT_EQ(
      "5 out of 5 required stripes were successful [0,1,2,3,4], failed "
      "stripes: [5]",
      op.ResultsToString());
  // The state holder marked the stripe that failed.
  EXPECT_TRUE(state_->IsStripeOutdated(5));
}

TEST_F(EcOperationTest, NothingLeftToRetryEndsTheOperation) {
  ScriptedOperation op(&pool_, state_.get(), nullptr, 6);
  op.Script(0, {Failure(pbrpc::LOST_LOCK)});
  op.Script(1, {Failure(pbrpc::ENTITY_NOT_FOUND)});
  EXPECT_FALSE(op.Run());
  // Both failures are final; only four stripes succeeded.
  try {
    op.Run();
    ADD_FAILURE() << "no failure";
  } catch (const VarneloException& e) {
    EXPECT_STREQ(
        "Unable to proceed with EC operation scripted as there are too many "
        "unretriable errors. Total number of results is 6",
        e.what());
  }
  EXPECT_TRUE(state_->IsStripeOutdated(0));
  EXPECT_TRUE(state_->IsStripeLost(1));
}

TEST_F(EcOperationTest, ADeletedFileIsReportedBeforeAnythingElse) {
  ScriptedOperation op(&pool_, state_.get(), nullptr, 6);
  op.Script(0, {Failure(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOENT)});
  op.Script(1, {Failure(pbrpc::RETRY)});
  try {
    op.Run();
    ADD_FAILURE() << "no failure";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(ENOENT, e.posix_errno());
    EXPECT_STREQ("File F has been deleted", e.what());
  }
  EXPECT_TRUE(state_->IsStripeOutdated(0));
}

TEST_F(EcOperationTest, EnoughSuccessesOnUnusableStripesCanNeverSucceed) {
  // Two stripes already outdated: successes on them do not count unless
  // the operation repairs.
  state_->MarkOutdated(0);
  state_->MarkOutdated(1);
  ScriptedOperation op(&pool_, state_.get(), nullptr, 6);
  op.Script(2, {Failure(pbrpc::CONCURRENT_MODIFICATION)});
  EXPECT_THROW(op.Run(), EcErrorException);

  ScriptedOperation repair(&pool_, state_.get(), nullptr, 6, /*repair=*/true);
  EXPECT_TRUE(repair.Run());
}

TEST_F(EcOperationTest,
       AnOperationWithoutStripesSucceedsOnlyOnEarlierSuccesses) {
  ScriptedOperation op(&pool_, state_.get(), nullptr, 0);
  EXPECT_THROW(op.Run(), VarneloException);
}

TEST_F(EcOperationTest, AnExceptionThatEscapesAStepEndsRunAfterAllSteps) {
  class Throwing : public ScriptedOperation {
   public:
    using ScriptedOperation::ScriptedOperation;
    void RunOnStripe(int32_t stripe) override {
      ScriptedOperation::RunOnStripe(stripe);
      if (stripe == 2) throw std::runtime_error("step broke");
    }
  };
  Throwing op(&pool_, state_.get(), nullptr, 6);
  EXPECT_THROW(op.Run(), std::runtime_error);
  for (int stripe = 0; stripe < 6; ++stripe) EXPECT_EQ(1, op.runs(stripe));
}

TEST_F(EcOperationTest, GenericOperationsRunTheirFunction) {
  int calls = 0;
  EcGenericOperation op("Prepare for write", [&calls] { return ++calls == 2; });
  EXPECT_FALSE(op.Run());
  EXPECT_TRUE(op.Run());
  EXPECT_STREQ("Prepare for write", op.GetName());
  EcGenericOperation empty("Read", nullptr);
  EXPECT_THROW(empty.Run(), std::bad_function_call);
}

// ---- The sync operation against stripes on the peer
// --------------------------------

class EcSyncOperationTest : public EcOperationTest {
 protected:
  EcSyncOperationTest()
      : stripes_(6),
        lease_(state_.get(), stripes_.Channels(), 4, "F", 0, "c", nullptr) {}

  ScriptedStripes stripes_;
  EcLeaseHolder lease_;
};

TEST_F(EcSyncOperationTest, SyncsEveryUsableStripeAndRetriesFailures) {
  state_->MarkOutdated(1);
  stripes_.SetMethod(4, testing_ec::kSyncFile,
                     [calls = std::make_shared<std::atomic<int>>(0)](
                         int, const osd::StorageServiceRequest&) {
                       if (calls->fetch_add(1) == 0) {
                         return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                                             "down");
                       }
                       return Reply::Success(osd::StorageServiceResponse());
                     });
  EcSyncOperation sync("F", &pool_, state_.get(), &lease_, stripes_.Channels());
  EXPECT_FALSE(sync.RequiresLease());
  EXPECT_STREQ("sync", sync.GetName());
  // Stripe 1 is outdated (no request) and stripe 4 down: four successes.
  EXPECT_FALSE(sync.Run());
  EXPECT_EQ(0, stripes_.CountSeen(testing_ec::kSyncFile, 1));
  EXPECT_TRUE(sync.Run());
  EXPECT_EQ((std::set<int>{0, 2, 3, 4, 5}), sync.GetResults());
  EXPECT_EQ(2, stripes_.CountSeen(testing_ec::kSyncFile, 4));
  for (const auto& s : stripes_.Seen(testing_ec::kSyncFile)) {
    EXPECT_TRUE(s.request.has_sync_file_request());
    EXPECT_FALSE(s.request.has_set_lock_request());
  }
}

TEST_F(EcSyncOperationTest, ServiceErrnoIsRecordedAndTheCallersRetryModeKept) {
  stripes_.SetMethod(0, testing_ec::kSyncFile, [](int, const auto&) {
    return Reply::Error(pbrpc::ERRNO, "gone", pbrpc::POSIX_ERROR_ENOENT);
  });
  // The RPC layer would retry a redirect-less failure forever in this mode;
  // the step must not.
  ScopedRpcRetryMode forever(kRpcRetryModeForever, false);
  EcSyncOperation sync("F", &pool_, state_.get(), &lease_, stripes_.Channels());
  EXPECT_TRUE(sync.Run());
  EXPECT_TRUE(state_->IsStripeOutdated(0));
  EXPECT_EQ(kRpcRetryModeForever, GetRpcRetryMode());
}

TEST_F(EcSyncOperationTest, LockExpectedRenewsThatStripeAtOnce) {
  stripes_.SetMethod(2, testing_ec::kSyncFile, [](int, const auto&) {
    return Reply::Error(pbrpc::LOCK_EXPECTED, "no lock");
  });
  EcSyncOperation sync("F", &pool_, state_.get(), &lease_, stripes_.Channels());
  EXPECT_TRUE(sync.Run());
  ASSERT_TRUE(stripes_.WaitForSeen(testing_ec::kSetLock, 1));
  EXPECT_EQ(2, stripes_.Seen(testing_ec::kSetLock)[0].stripe);
  EXPECT_TRUE(sync.IsStripeRetryable(2));
  lease_.ReleaseLease();
}

// ---- The retry loop
// ----------------------------------------------------------------

TEST(EcRetryLoopTest, SucceedsSilentlyAtOnceOrCountsTheFailedAttempts) {
  ScopedTunable delay("ec-initial-retry-delay", "0.1");
  EcGenericOperation at_once("op", [] { return true; });
  EcRetryLoop first("F");
  first.Run(at_once);
  EXPECT_EQ(0, first.attempts());

  int calls = 0;
  EcGenericOperation third("op", [&calls] { return ++calls == 3; });
  EcRetryLoop loop("F");
  loop.Run(third);
  EXPECT_EQ(2, loop.attempts());
}

TEST(EcRetryLoopTest, InteractiveModeGivesUpAfterTheFourthFailure) {
  ScopedTunable delay("ec-initial-retry-delay", "0.1");
  ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, true);
  int calls = 0;
  EcGenericOperation never("op", [&calls] {
    ++calls;
    return false;
  });
  EcRetryLoop loop("F");
  try {
    loop.Run(never);
    ADD_FAILURE() << "no failure";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    // The application's EIO says what gave up.
    EXPECT_STREQ("EC operation op on F gave up after 4 attempts", e.what());
  }
  EXPECT_EQ(4, calls);
  EXPECT_EQ(EIO, EcRetryLoop::ErrnoAfterAttempts(4));
  EXPECT_EQ(kEcNoPermanentErrno, EcRetryLoop::ErrnoAfterAttempts(3));
}

// Work that nobody waits for in person runs inside a budget: the loop
// gives up in the forever mode too, the innermost scope counts, and the
// thread's budget is gone with the scope.
TEST(EcRetryLoopTest, ABudgetEndsTheLoopInAnyMode) {
  ScopedTunable delay("ec-initial-retry-delay", "0.1");
  ScopedRpcRetryMode forever(kRpcRetryModeForever, true);
  int calls = 0;
  EcGenericOperation never("op", [&calls] {
    ++calls;
    return false;
  });
  {
    ScopedEcRetryBudget outer(5);
    {
      ScopedEcRetryBudget inner(2);
      try {
        EcRetryLoop("F").Run(never);
        ADD_FAILURE() << "no failure";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno());
        EXPECT_STREQ("EC operation op on F gave up after 2 attempts", e.what());
      }
      EXPECT_EQ(2, calls);
    }
    EXPECT_EQ(5, ScopedEcRetryBudget::Current());
    EXPECT_EQ(kEcNoPermanentErrno, EcRetryLoop::ErrnoAfterAttempts(4));
    EXPECT_EQ(EIO, EcRetryLoop::ErrnoAfterAttempts(5));
  }
  EXPECT_EQ(0, ScopedEcRetryBudget::Current());
  EXPECT_EQ(kEcNoPermanentErrno, EcRetryLoop::ErrnoAfterAttempts(100));
}

TEST(EcRetryLoopTest, APermanentErrnoEndsTheLoopAndCountersResetPerAttempt) {
  class Full : public EcGenericOperation {
   public:
    Full() : EcGenericOperation("op", [] { return false; }) {}
    int32_t GetPermanentErrno() override {
      return ++failures_ == 2 ? ENOSPC : 9999;
    }
    void ResetErrorCounters() override { ++resets_; }
    int failures_ = 0;
    int resets_ = 0;
  };
  ScopedTunable delay("ec-initial-retry-delay", "0.1");
  Full op;
  EcRetryLoop loop("F");
  try {
    loop.Run(op);
    ADD_FAILURE() << "no failure";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(ENOSPC, e.posix_errno());
    EXPECT_STREQ("EC operation op on F cannot succeed", e.what());
  }
  // Once before the first attempt and once after the pause.
  EXPECT_EQ(2, op.resets_);
}

TEST(EcRetryLoopTest, PausesGrowByHalfUpToAMinute) {
  // Below one second a pause sleeps not at all.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FLOAT_EQ(0.75f, WaitForAvailableDevices("", 0.5f));
  EXPECT_FLOAT_EQ(0.0f, WaitForAvailableDevices("", 0.0f));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(900));
  EXPECT_FLOAT_EQ(1.125f, EcWait("", false, 0.75f));
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(900));
}

// A pause sleeps its whole seconds, at most a minute, and the next one is
// half as long again, at most a minute too. The fake clock steps the sleeps.
TEST(EcRetryLoopTest, PausesSleepTheirWholeSecondsUpToAMinute) {
  struct Case {
    float delay_s;
    int64_t slept_ms;
    float next_s;
  } cases[] = {
      {1.0f, 1000, 1.5f},     {2.5f, 2000, 3.75f},      {45.0f, 45000, 60.0f},
      {100.0f, 60000, 60.0f}, {std::nanf(""), 0, 0.0f},
  };
  FakeClock::Install(FakeClock::Sleeps::kStepTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay_s);
    const int64_t before = Clock::Get()->NowSteadyMillis();
    EXPECT_FLOAT_EQ(c.next_s, WaitForAvailableDevices("", false, c.delay_s));
    EXPECT_EQ(c.slept_ms, Clock::Get()->NowSteadyMillis() - before);
  }
  FakeClock::Shutdown();
}

// Pauses of a fraction of a second sleep nothing, yet the last attempt a
// loop may make comes only once a connection that the first failure reset
// may have reconnected: until then it fails every request at once. In the
// interactive mode that is the fourth attempt, inside a budget its last.
TEST(EcRetryLoopTest, TheLastAttemptWaitsOutAReconnectBackoff) {
  struct Case {
    const char* name;
    RpcRetryMode mode;
    int32_t budget;
    size_t attempts;
  } cases[] = {
      {"interactive", kRpcRetryModeInteractive, 0, 4},
      {"budget", kRpcRetryModeForever, 3, 3},
  };
  ScopedTunable delay("ec-initial-retry-delay", "0.1");
  FakeClock::Install(FakeClock::Sleeps::kStepTime);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRpcRetryMode mode(c.mode, true);
    std::optional<ScopedEcRetryBudget> budget;
    if (c.budget > 0) budget.emplace(c.budget);
    std::vector<int64_t> at;
    EcGenericOperation never("op", [&at] {
      at.push_back(Clock::Get()->SteadyCoarseNanos());
      return false;
    });
    EcRetryLoop loop("F");
    EXPECT_THROW(loop.Run(never), PosixErrorException);
    ASSERT_EQ(c.attempts, at.size());
    EXPECT_EQ(at.front(), at[at.size() - 2]);
    EXPECT_EQ(at.front() + rpc::ClientConnection::kInitialBackoffNanos,
              at.back());
  }
  FakeClock::Shutdown();
}

TEST(EcRetryLoopTest, AnInterruptedPauseLeavesTheGaugeAsItWas) {
  FakeClock::Install(FakeClock::Sleeps::kStepTime);
  OperationContext context;
  ScopedOperationContext scope(&context);
  context.SetInterrupted(true);
  const int64_t before = GetEcMetrics().waiting_for_devices.Get();
  try {
    WaitForAvailableDevices("F", 1.0f);
    ADD_FAILURE() << "no interruption";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.posix_errno());
    EXPECT_STREQ("Operation interrupted F", e.what());
  }
  // The interruption is seen after the first second.
  EXPECT_EQ(1000, Clock::Get()->NowSteadyMillis());
  EXPECT_EQ(before, GetEcMetrics().waiting_for_devices.Get());
  // Not interruptible: sleeps the second and goes on.
  EXPECT_FLOAT_EQ(1.5f, WaitForAvailableDevices("F", false, 1.0f));
  EXPECT_EQ(2000, Clock::Get()->NowSteadyMillis());
  FakeClock::Shutdown();
}

}  // namespace
}  // namespace varnelo
