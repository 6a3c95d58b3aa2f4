// Copyright the libvarnelo authors.
//
// The sizes of a coded segment on their own (its SegmentSizes), against
// the test cluster's data service: the stripes' answers to a lease vote
// on the size when every stripe is healthy, and the metadata service
// decides, once per lease, when one is not.

#include "file/coded/segment_sizes.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"
#include "file/coded/stripe_requests.h"
#include "threads/mutex.h"

namespace varnelo {
namespace {

using testing_segments::Pattern;

class SegmentSizesTest : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  // A new client's segment, its record empty, under its lease with the
  // stripes' state read: `answers_` are the stripes' size answers.
  CodedSegment* Lease(const std::string& prefix) {
    if (coded_ != nullptr) {
      // One writer at a time: the last client gives its lease back.
      { EcLeaseReference dropped = std::move(lease_); }
      coded_->ec_lease_holder()->ReleaseLease();
    }
    coded_ = Coded(Open(prefix, false));
    stripes_.clear();
    for (int i = 0; i < kK + kM; ++i) stripes_.push_back(coded_->GetStripe(i));
    answers_.assign(kK + kM, std::nullopt);
    lease_ = coded_->ec_lease_holder()->AcquireLease(true, &answers_).first;
    requests_ = std::make_unique<StripeRequests>(StripeRequests::Segment{
        testing_segments::SegmentCluster::kFileId, &stripes_,
        coded_->ec_state_holder(), coded_->ec_lease_holder(), kK, 1, kObject,
        GetEcStripesThreadPool()});
    requests_->UpdateEveryStripeState(nullptr);
    return coded_;
  }

  void Apply() {
    MutexLock lock(coded_->mutex());
    coded_->segment_sizes()->ApplyFileSizeUpdates(answers_);
  }

  int64_t RecordedSize() {
    return coded_->GetFileSizeRecord().logical_size_in_bytes();
  }

  const std::string data_ = Pattern(kRowBytes + 700, 3);
  CodedSegment* coded_ = nullptr;
  std::vector<FileStripe*> stripes_;
  SegmentSizes::StripeSizes answers_;
  EcLeaseReference lease_;
  std::unique_ptr<StripeRequests> requests_;
};

TEST_F(SegmentSizesTest, HealthyStripesVoteWithoutTheMetadataService) {
  WriteFile(data_);
  // A metadata answer this large would win over the stripes' if asked.
  metadata_size_.store(kLength);
  Lease("voter");
  ASSERT_EQ(kK + kM,
            coded_->ec_state_holder()->CountHealthyOrUninitializedStripes());
  Apply();
  EXPECT_EQ(static_cast<int64_t>(data_.size()), RecordedSize());

  // A stripe that answers with an older truncate epoch than the others
  // missed a truncation: it no longer counts.
  Lease("epochs");
  for (int i = 0; i < kK + kM; ++i) {
    ASSERT_TRUE(answers_[i].has_value()) << i;
    answers_[i]->set_truncate_epoch(i == kK ? 1 : 2);
  }
  Apply();
  EXPECT_TRUE(coded_->ec_state_holder()->IsStripeOutdated(kK));
  EXPECT_EQ(static_cast<int64_t>(data_.size()), RecordedSize());
  EXPECT_EQ(2, coded_->GetFileSizeRecord().truncate_epoch());
}

TEST_F(SegmentSizesTest, StripeBehindLeavesTheSizeToTheMetadataService) {
  WriteFile(data_);
  struct Case {
    const char* name;
    int64_t metadata_epoch;
    int64_t expected_size;
  };
  // The stripes have taken no truncation (epoch 0): an answer of a later
  // epoch announces one they do not hold yet, and is not taken; what the
  // healthy stripes hold stands until the cut.
  const int64_t held = static_cast<int64_t>(data_.size());
  for (const Case& c :
       {Case{"same epoch", 0, 1000},
        Case{"truncation the stripes have not taken", 1, held}}) {
    SCOPED_TRACE(c.name);
    metadata_size_.store(1000);
    metadata_epoch_.store(c.metadata_epoch);
    Lease(std::string("behind-") + c.name);
    coded_->ec_state_holder()->ResetStripeToOutdated(kK + 1);
    Apply();
    EXPECT_EQ(c.expected_size, RecordedSize());
    // Asked once per lease: a later answer is not fetched.
    metadata_size_.store(2000);
    metadata_epoch_.store(0);
    Apply();
    EXPECT_EQ(c.expected_size, RecordedSize());
  }
}

}  // namespace
}  // namespace varnelo
