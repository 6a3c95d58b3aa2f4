// Copyright the libvarnelo authors.
//
// The commit operation against stripes on the test cluster's peer: what a
// commit request carries, which stripes it skips, how failures count, and
// the size reports it passes to the stripes' size holders.

#include "ec/operations/ec_commit_operation.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "cache/common/file_size_holder.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_testing.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operations_testing.h"
#include "ec/operations/ec_retry_loop.h"
#include "tasks/thread_pool_executor.h"

namespace varnelo {
namespace {

using cluster::Reply;
using testing_ec::H;
using testing_ec::kCommitEcState;
using testing_ec::ScriptedStripes;

class EcCommitOperationTest : public ::testing::Test {
 protected:
  EcCommitOperationTest()
      : pool_("ec_stripes_test", 3),
        stripes_(6),
        state_(testing_ec::MakeHolder(testing_ec::Geometry{})),
        lease_(state_.get(), stripes_.Channels(), 4, "F", 0, "c", nullptr) {
    testing_ec::FileSizeRecordsHolder sizes(6);
    reference_.emplace(lease_.TryAcquireFastLease(false, &sizes.records));
    // Row 0 written on every stripe with commit id 1.
    for (int stripe = 0; stripe < 6; ++stripe)
      state_->ReflectWrite(stripe, 0, 1);
  }
  ~EcCommitOperationTest() override {
    reference_.reset();
    lease_.ReleaseLease();
  }

  std::unique_ptr<EcCommitOperation> Commit(std::set<int> stripes,
                                            int32_t required, int64_t id,
                                            bool repair = false,
                                            bool restored = false) {
    return std::make_unique<EcCommitOperation>(
        &pool_, state_.get(), &lease_, stripes_.Channels(), "F",
        std::move(stripes), required, id, repair, restored);
  }

  ThreadPoolExecutor pool_;
  ScriptedStripes stripes_;
  std::unique_ptr<EcStateHolder> state_;
  EcLeaseHolder lease_;
  std::optional<EcLeaseReference> reference_;
};

TEST_F(EcCommitOperationTest, CommitsCarryTheOwnerAndTheExpectedObjectIds) {
  const int64_t sent = GetEcMetrics().commits_sent.Get();
  auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
  EXPECT_STREQ("commit", commit->GetName());
  EcRetryLoop("F").Run(*commit);
  EXPECT_EQ((std::set<int>{0, 1, 2, 3, 4, 5}), commit->GetResults());
  EXPECT_EQ(sent + 6, GetEcMetrics().commits_sent.Get());
  const auto seen = stripes_.Seen(kCommitEcState);
  ASSERT_EQ(6u, seen.size());
  for (const auto& s : seen) {
    EXPECT_EQ(lease_.GetLockOwnerId(), s.request.lock_owner_id());
    const osd::CommitEcStateRequest& request =
        s.request.commit_ec_state_request();
    EXPECT_EQ(1, request.commit_id());
    EXPECT_FALSE(request.has_repair_overwrite());
    EXPECT_FALSE(request.has_all_objects_restored());
    EXPECT_FALSE(request.has_expected_stripe_length());
    ASSERT_EQ(1, request.expected_object_commit_id_size());
    EXPECT_EQ(1, request.expected_object_commit_id(0));
  }
  state_->ReflectCommit(1, commit->GetResults(), false);
  EXPECT_EQ(1, state_->GetCurrentCommitId());
}

TEST_F(EcCommitOperationTest, AnOutdatedStripeIsSkippedUnlessTheCommitRepairs) {
  state_->MarkOutdated(5);
  auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
  EXPECT_TRUE(commit->Run());
  EXPECT_EQ(0, stripes_.CountSeen(kCommitEcState, 5));
  EXPECT_FALSE(commit->GetResults().count(5));

  stripes_.ClearSeen();
  auto repair = Commit({5}, 1, 1, /*repair=*/true, /*restored=*/true);
  EXPECT_TRUE(repair->IsRepairOverwrite());
  EXPECT_TRUE(repair->Run());
  const auto seen = stripes_.Seen(kCommitEcState);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(5, seen[0].stripe);
  EXPECT_TRUE(seen[0].request.commit_ec_state_request().repair_overwrite());
  EXPECT_TRUE(seen[0].request.commit_ec_state_request().all_objects_restored());
}

TEST_F(EcCommitOperationTest, OnlyTheChosenStripesAreCommitted) {
  auto commit = Commit({1, 3}, 2, 1);
  EXPECT_FALSE(commit->IsStripeRetryable(0));
  EXPECT_TRUE(commit->Run());
  EXPECT_EQ(1, stripes_.CountSeen(kCommitEcState, 1));
  EXPECT_EQ(1, stripes_.CountSeen(kCommitEcState, 3));
  EXPECT_EQ(2u, stripes_.Seen(kCommitEcState).size());
}

TEST_F(EcCommitOperationTest, FailuresAreCountedAndRetriedOnTheirStripe) {
  stripes_.SetMethod(2, kCommitEcState, [](int, const auto&) {
    return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE, "down");
  });
  stripes_.SetMethod(3, kCommitEcState, [](int, const auto&) {
    return Reply::Error(pbrpc::ERRNO, "busy", pbrpc::POSIX_ERROR_EIO);
  });
  const int64_t failed = GetEcMetrics().commits_failed.Get();
  auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
  EXPECT_FALSE(commit->Run());
  EXPECT_EQ(failed + 2, GetEcMetrics().commits_failed.Get());
  EXPECT_TRUE(commit->IsStripeRetryable(2));
  EXPECT_TRUE(commit->IsStripeRetryable(3));
  stripes_.SetMethod(3, kCommitEcState, nullptr);
  EXPECT_TRUE(commit->Run());
  EXPECT_EQ(2, stripes_.CountSeen(kCommitEcState, 3));
  EXPECT_EQ(1, stripes_.CountSeen(kCommitEcState, 0));
}

// A stripe that refuses the expected object commit ids refuses them again
// on every retry: the commit gives up with EIO as soon as such a refusal
// leaves it short of its required stripes, so that the caller reads the
// state again instead of retrying for ever.
TEST_F(EcCommitOperationTest,
       RefusedObjectCommitIdsEndTheRetryLoopWhenTheyMatter) {
  struct Case {
    const char* name;
    std::set<int> refusing;
    bool succeeds;
  };
  const Case cases[] = {
      // Nothing is marked when the commit gives up; a success marks the
      // refusing stripe outdated, so it comes last.
      {"two refusals, too few stripes left", {1, 4}, false},
      {"one refusal, enough stripes left", {4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stripes_.ClearSeen();
    for (int stripe = 0; stripe < 6; ++stripe) {
      stripes_.SetMethod(stripe, kCommitEcState, nullptr);
      if (c.refusing.count(stripe) == 0) continue;
      stripes_.SetMethod(stripe, kCommitEcState, [](int, const auto&) {
        return Reply::Error(pbrpc::COMMIT_ID_MISMATCH, "other objects");
      });
    }
    auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
    if (c.succeeds) {
      EcRetryLoop("F").Run(*commit);
      EXPECT_EQ(5u, commit->GetResults().size());
    } else {
      try {
        EcRetryLoop("F").Run(*commit);
        ADD_FAILURE() << "a commit refused by too many stripes succeeded";
      } catch (const PosixErrorException& e) {
        EXPECT_EQ(EIO, e.posix_errno());
        // The application's EIO says what failed and where.
        const std::string text = e.what();
        EXPECT_NE(text.find("EC operation commit on F cannot succeed"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("failed stripes: [1,4]"), std::string::npos)
            << text;
      }
      EXPECT_EQ(static_cast<int32_t>(c.refusing.size()),
                commit->commit_id_mismatches());
      // One attempt only.
      EXPECT_EQ(6u, stripes_.Seen(kCommitEcState).size());
    }
  }
}

// A commit sends nothing to a stripe that is not healthy, and nothing
// makes one healthy while the commit retries: with too few stripes left
// that took it or still may, it gives up with EIO after the attempt
// instead of retrying for ever. A stripe that is only away may come back.
TEST_F(EcCommitOperationTest, TooFewStripesLeftToTakeTheCommitEndTheRetryLoop) {
  struct Case {
    const char* name;
    std::set<int> outdated;  // cumulative: a case keeps the ones before
    std::set<int> away;
    int32_t errno_after_attempt;
  };
  const Case cases[] = {
      {"one outdated, one away", {5}, {4}, kEcNoPermanentErrno},
      {"two outdated", {4, 5}, {}, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int stripe = 0; stripe < 6; ++stripe) {
      stripes_.SetMethod(stripe, kCommitEcState, nullptr);
    }
    for (const int stripe : c.outdated) state_->MarkOutdated(stripe);
    for (const int stripe : c.away) {
      stripes_.SetMethod(stripe, kCommitEcState, [](int, const auto&) {
        return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE, "down");
      });
    }
    auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
    EXPECT_FALSE(commit->Run());
    EXPECT_EQ(c.errno_after_attempt, commit->GetPermanentErrno());
  }
}

TEST_F(EcCommitOperationTest, ASizeReportReachesTheStripesSizeHolder) {
  FileSizeHolder with_report(1 << 20, "F#0,0", false, nullptr, false);
  FileSizeHolder without_report(1 << 20, "F#0,1", false, nullptr, false);
  stripes_.SetFileSizeHolder(0, &with_report);
  stripes_.SetFileSizeHolder(1, &without_report);
  stripes_.SetMethod(0, kCommitEcState, [](int, const auto&) {
    osd::StorageServiceResponse response;
    response.mutable_file_size_update()->set_size_in_bytes(12345);
    response.mutable_file_size_update()->set_truncate_epoch(2);
    return Reply::Success(response);
  });
  auto commit = Commit({0, 1, 2, 3, 4, 5}, 5, 1);
  EXPECT_TRUE(commit->Run());
  EXPECT_TRUE(with_report.file_size_initialized());
  EXPECT_EQ(12345, with_report.GetFileSizeRecord().logical_size_in_bytes());
  EXPECT_EQ(2, with_report.GetFileSizeRecord().truncate_epoch());
  EXPECT_FALSE(without_report.file_size_initialized());
}

TEST_F(EcCommitOperationTest, ImpossibleCommitsFailBeforeAnyRequest) {
  // Commit id 0 is for repairs only.
  EXPECT_THROW(Commit({0, 1, 2, 3, 4, 5}, 5, 0), VarneloException);
  EXPECT_TRUE(stripes_.Seen(kCommitEcState).empty());
  // A forked child of this threaded fixture could inherit a held lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Commit({0, 1}, 3, 1), "stripes_to_commit_.size\\(\\) >= ");
}

}  // namespace
}  // namespace varnelo
