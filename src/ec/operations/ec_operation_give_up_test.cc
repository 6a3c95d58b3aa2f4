// Copyright the libvarnelo authors.
//
// A sync over stripes that no pass can finish while nothing inside the
// retry loop changes: too few stripes are usable. Its verdict after each
// failed pass (GetPermanentErrno) gives up after a bounded number of
// passes, in every retry mode, instead of letting the loop wait for ever;
// a stripe that is only down keeps it waiting. Against stripes on the
// test cluster's peer. (Operations whose only hope is a lock another
// owner keeps: src/file/coded/coded_device_wait_hang_test.cc.)

#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ec/ec_state_testing.h"
#include "ec/operations/ec_lease_holder.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_operations_testing.h"
#include "tasks/thread_pool_executor.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace ec_operation_give_up_test {
namespace {

using cluster::Reply;
using testing_ec::H;
using testing_ec::ScriptedStripes;

class EcOperationGiveUpTest : public ::testing::Test {
 protected:
  EcOperationGiveUpTest()
      : pool_("ec_give_up_test", 3),
        state_(testing_ec::MakeHolder(testing_ec::Geometry{})),
        stripes_(6),
        lease_(state_.get(), stripes_.Channels(), 4, "F", 0, "c", nullptr) {
    // 4 data and 2 code stripes, one code stripe write required: five
    // successes make an operation.
    state_->Update(testing_ec::Uniform({H, H, H, H, H, H}, 0));
  }

  // Passes (Run, then the verdict) until the verdict is an errno or
  // `max_passes` passes failed; the passes run, and the errno (9999 when
  // none came).
  static int PassesUntilVerdict(EcOperation* operation, int max_passes,
                                int* passes) {
    int verdict = kEcNoPermanentErrno;
    for (*passes = 0; *passes < max_passes && verdict == kEcNoPermanentErrno;) {
      ++*passes;
      if (operation->Run()) return 0;
      verdict = operation->GetPermanentErrno();
      operation->ResetErrorCounters();
    }
    return verdict;
  }

  ThreadPoolExecutor pool_;
  std::unique_ptr<EcStateHolder> state_;
  ScriptedStripes stripes_;
  EcLeaseHolder lease_;
};

// Two stripes outdated: four of the five stripes a sync needs answer, and
// no pass can change that (only a catch-up outside the loop does). The
// sync gave up with EIO after a bounded number of passes, in the mode that
// retries without limit; before, it went on for ever.
TEST_F(EcOperationGiveUpTest, SyncShortOfUsableStripesGivesUp) {
  ScopedRpcRetryMode forever(kRpcRetryModeForever, true);
  state_->MarkOutdated(1);
  state_->MarkOutdated(4);
  EcSyncOperation sync("F", &pool_, state_.get(), &lease_, stripes_.Channels());
  int passes = 0;
  EXPECT_EQ(EIO, PassesUntilVerdict(&sync, 20, &passes));
  EXPECT_EQ(EcSyncOperation::kShortPassesBeforeGivingUp, passes);
  EXPECT_EQ((std::set<int>{0, 2, 3, 5}), sync.GetResults());
}

// A stripe that is down but usable keeps the sync going: it may answer at
// the next pass, and once it does the sync succeeds.
TEST_F(EcOperationGiveUpTest, SyncWaitsForAStripeThatIsOnlyDown) {
  state_->MarkOutdated(1);
  stripes_.SetMethod(4, testing_ec::kSyncFile,
                     [calls = std::make_shared<int>(0)](int, const auto&) {
                       if (++*calls <= 8)
                         return Reply::Error(pbrpc::DEVICE_NOT_AVAILABLE,
                                             "down");
                       return Reply::Success(osd::StorageServiceResponse());
                     });
  EcSyncOperation sync("F", &pool_, state_.get(), &lease_, stripes_.Channels());
  int passes = 0;
  EXPECT_EQ(0, PassesUntilVerdict(&sync, 20, &passes));
  EXPECT_EQ(9, passes);
}

}  // namespace
}  // namespace ec_operation_give_up_test
}  // namespace varnelo
