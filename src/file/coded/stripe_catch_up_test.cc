// Copyright the libvarnelo authors.
//
// The catch-up of lagging stripes on its own, over the parts of a coded
// segment opened against the test cluster's data service: the stripe that
// missed rows and their commit is rebuilt from the others and committed,
// a stripe lost fails it before anything changes, and a segment
// with nothing lagging is left alone.

#include "file/coded/stripe_catch_up.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/state_commit.h"
#include "file/coded/stripe_requests.h"
#include "file/coded/stripe_set_recovery.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class StripeCatchUpTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  // Two rows written; the last parity stripe (device k + m) missed the
  // second and its commit. `coded_` is a new client's segment under its
  // lease, with the stripes' state read.
  void WriteWithTheLastParityAway() {
    FileSegment* writer = Open("writer", true);
    Write(writer, 0, first_);
    writer->base_segment()->Sync();
    cluster_.data().SetDeviceDown(kK + kM, false);
    Write(writer, kRowBytes, second_);
    writer->base_segment()->Sync();
    cluster_.data().SetDeviceUp(kK + kM);
    commit_id_ = StoredEcState(0).commit_id();
    ASSERT_GT(commit_id_, StoredEcState(kK + kM - 1).commit_id());
    Lease();
  }

  void Lease() {
    coded_ = Coded(OpenExisting("catcher"));
    for (int i = 0; i < kK + kM; ++i) stripes_.push_back(coded_->GetStripe(i));
    StripeRequests::StripeSizes sizes(kK + kM);
    lease_ = coded_->ec_lease_holder()->AcquireLease(true, &sizes).first;
    requests_ = std::make_unique<StripeRequests>(StripeRequests::Segment{
        testing_segments::SegmentCluster::kFileId, &stripes_,
        coded_->ec_state_holder(), coded_->ec_lease_holder(), kK, 1, kObject,
        GetEcStripesThreadPool()});
    requests_->UpdateEveryStripeState(nullptr);
    commit_ = std::make_unique<StateCommit>(StateCommit::Segment{
        testing_segments::SegmentCluster::kFileId, &stripes_,
        coded_->ec_state_holder(), coded_->ec_lease_holder(),
        coded_->commit_gate(), &recovery_, nullptr, 0, kK, 1,
        GetEcStripesThreadPool()});
    catch_up_ = std::make_unique<StripeCatchUp>(StripeCatchUp::Segment{
        coded_, &stripes_, coded_->ec_state_holder(), coded_->ec_lease_holder(),
        requests_.get(), coded_->coding_row_manager(), coded_->commit_gate(),
        commit_.get(), nullptr, &restoring_, [] {},
        [](const std::function<void()>& body) { body(); }});
  }

  void CatchUp(const std::vector<int>& stripes) {
    MutexLock lock(coded_->mutex());
    catch_up_->CatchUp(stripes, true);
  }

  const std::string first_ = Pattern(kRowBytes, 40);
  const std::string second_ = Pattern(kRowBytes / 2 + 300, 50);
  int64_t commit_id_ = 0;
  CodedSegment* coded_ = nullptr;
  std::vector<FileStripe*> stripes_;
  EcLeaseReference lease_;
  std::unique_ptr<StripeRequests> requests_;
  StripeSetRecovery recovery_;
  std::unique_ptr<StateCommit> commit_;
  std::atomic<bool> restoring_{false};
  std::unique_ptr<StripeCatchUp> catch_up_;
};

TEST_F(StripeCatchUpTest, RebuildsAndCommitsTheStripeThatMissedRows) {
  WriteWithTheLastParityAway();
  ASSERT_FALSE(coded_->ec_state_holder()->IsStripeUpToDate(kK + kM - 1));
  const int64_t caught_up = GetCodedMetrics().catchedup_segments.Get();
  CatchUp({kK + kM - 1});
  EXPECT_EQ(caught_up + 1, GetCodedMetrics().catchedup_segments.Get());
  EXPECT_FALSE(restoring_.load());
  ExpectEveryStripeUpToDate(coded_, commit_id_);
  ExpectParityMatches(1);

  // The stripe caught up serves both rows with one data stripe.
  cluster_.data().SetDeviceDown(1, false);
  cluster_.data().SetDeviceDown(kK + 1, false);
  FileSegment* reader = OpenExisting("reader", false);
  EXPECT_EQ(first_ + second_, Read(reader, 0, kRowBytes + second_.size()));
  cluster_.data().SetDeviceUp(1);
  cluster_.data().SetDeviceUp(kK + 1);
}

TEST_F(StripeCatchUpTest, ALostStripeFailsTheCatchUpBeforeAnythingChanges) {
  WriteWithTheLastParityAway();
  // Data stripe 0 (device 1) lost its file.
  ASSERT_TRUE(cluster_.data().LoseFile(
      1, BaseSegment::StorageFileId(testing_segments::SegmentCluster::kFileId,
                                    0, 0)));
  requests_->UpdateEveryStripeState(nullptr);
  ASSERT_TRUE(coded_->ec_state_holder()->IsStripeLost(0));
  const int64_t caught_up = GetCodedMetrics().catchedup_segments.Get();
  const int64_t commits = cluster_.data().calls("commitEcState");
  try {
    CatchUp({0, kK + kM - 1});
    ADD_FAILURE() << "no failure";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(),
              EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE);
  }
  EXPECT_EQ(caught_up, GetCodedMetrics().catchedup_segments.Get());
  EXPECT_EQ(commits, cluster_.data().calls("commitEcState"));
  EXPECT_FALSE(restoring_.load());
  EXPECT_GT(commit_id_, StoredEcState(kK + kM - 1).commit_id());
}

TEST_F(StripeCatchUpTest, NothingLaggingIsLeftAlone) {
  FileSegment* writer = Open("writer", true);
  Write(writer, 0, first_);
  writer->base_segment()->Sync();
  Lease();
  const int64_t commits = cluster_.data().calls("commitEcState");
  const int64_t caught_up = GetCodedMetrics().catchedup_segments.Get();
  CatchUp({});
  EXPECT_EQ(caught_up, GetCodedMetrics().catchedup_segments.Get());
  EXPECT_EQ(commits, cluster_.data().calls("commitEcState"));
}

}  // namespace
}  // namespace varnelo
