// Copyright the libvarnelo authors.
//
// The per-stripe requests of a coded segment against the test cluster's
// data service: what the stripes' size and state answers tell, and what
// the restore makes of the stripes that did not answer or missed a
// truncation.

#include "file/coded/stripe_requests.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coded_segment_fixture_for_testing.h"

namespace varnelo {
namespace {

using testing_segments::SegmentCluster;

// k = 2, m = 2; a write needs k + 1 stripes (the fixture's segments ask for
// one parity stripe).
class StripeRequestsTest
    : public testing_coded::SmallCodedSegmentFixture<2, 2> {
 protected:
  // A reader of a synced file of `size` bytes whose state is loaded, and
  // requests over its stripes.
  void SetUpReader(int64_t size) {
    std::string data;
    Written(size, 7, &data);
    FileSegment* reader = OpenExisting("reader", false);
    ASSERT_EQ(data, Read(reader, 0, size));
    coded_ = Coded(reader);
    for (int i = 0; i < kK + kM; ++i) stripes_.push_back(coded_->GetStripe(i));
    requests_ = std::make_unique<StripeRequests>(StripeRequests::Segment{
        SegmentCluster::kFileId, &stripes_, coded_->ec_state_holder(),
        coded_->ec_lease_holder(), kK, 1, kObject, GetEcStripesThreadPool()});
  }

  static std::optional<pbrpc::OSDWriteResponse> Size(int64_t bytes,
                                                     int64_t epoch) {
    pbrpc::OSDWriteResponse size;
    size.set_size_in_bytes(bytes);
    size.set_truncate_epoch(epoch);
    return size;
  }

  CodedSegment* coded_ = nullptr;
  std::vector<FileStripe*> stripes_;
  std::unique_ptr<StripeRequests> requests_;
};

TEST_F(StripeRequestsTest, ReadsEachStripesSizeAndStateSilentOnesUnknown) {
  SetUpReader(kRowBytes + kBlock);
  EcStateHolder* state = coded_->ec_state_holder();
  StripeRequests::StripeSizes sizes;
  std::vector<int> flagged;
  requests_->RetrieveFileSizeAndEcStateFromStorage(&sizes, &flagged);
  ASSERT_EQ(sizes.size(), 4u);
  EXPECT_EQ(flagged, std::vector<int>(4, 0));
  for (int i = 0; i < kK + kM; ++i) {
    ASSERT_TRUE(sizes[i].has_value()) << i;
    EXPECT_EQ(sizes[i]->size_in_bytes(),
              stripes_[i]->GetStripeSizeForSegmentSize(kRowBytes + kBlock))
        << i;
    EXPECT_TRUE(state->IsStripeUpToDate(i)) << i;
  }

  // Stripe 1 lives on device 2.
  cluster_.data().SetDeviceDown(2, false);
  StripeRequests::StripeSizes again;
  requests_->RetrieveFileSizeAndEcStateFromStorage(&again, &flagged);
  EXPECT_FALSE(again[1].has_value());
  EXPECT_TRUE(again[0].has_value());
  EXPECT_TRUE(state->IsStripeUpToDate(0));

  std::vector<int> silent;
  requests_->UpdateEveryStripeState(&silent);
  EXPECT_EQ(silent, std::vector<int>{1});
  cluster_.data().SetDeviceUp(2);
  requests_->UpdateEveryStripeState(&silent);
  EXPECT_TRUE(silent.empty());
  EXPECT_TRUE(state->IsStripeUpToDate(1));
}

TEST_F(StripeRequestsTest, StripesThatDidNotAnswer) {
  SetUpReader(kRowBytes);
  struct Case {
    const char* name;
    std::vector<bool> answered;
    std::vector<int> outdated;
    std::set<int> left_behind;
    bool fails_for_now;
  };
  // In this order: a stripe marked outdated stays so.
  const std::vector<Case> cases = {
      {"every stripe answered", {true, true, true, true}, {}, {}, false},
      // Sizes nobody asked for say nothing about the devices.
      {"none answered", {false, false, false, false}, {}, {}, false},
      {"one usable silent, three left",
       {true, true, true, false},
       {},
       {3},
       false},
      {"an outdated one silent", {true, false, true, true}, {1}, {1}, false},
      // Two usable left of four: too few to write, and a usable stripe
      // cannot be committed without its lock.
      {"two usable silent", {true, true, false, false}, {1}, {}, true},
      // Too few left to write, but nothing usable among the silent: the
      // restore leaves none behind and goes on with what answered.
      {"two outdated silent", {true, false, false, true}, {1, 2}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int i : c.outdated) coded_->ec_state_holder()->MarkOutdated(i);
    StripeRequests::StripeSizes sizes(4);
    for (int i = 0; i < 4; ++i) {
      if (c.answered[i]) sizes[i] = Size(kObject, 0);
    }
    if (c.fails_for_now) {
      try {
        requests_->GetStripesThatDidNotAnswer(sizes);
        ADD_FAILURE() << "no failure";
      } catch (const EcErrorException& e) {
        EXPECT_EQ(e.posix_errno(), EAGAIN);
      }
      continue;
    }
    EXPECT_EQ(requests_->GetStripesThatDidNotAnswer(sizes), c.left_behind);
  }
}

TEST_F(StripeRequestsTest, StripesThatMissedATruncation) {
  SetUpReader(kRowBytes);
  struct Case {
    const char* name;
    // -1 for no answer.
    std::vector<int64_t> epochs;
    std::vector<int> outdated;
    int64_t file_epoch;
    std::vector<int> missed;
  };
  // In this order: a stripe marked outdated stays so.
  const std::vector<Case> cases = {
      // A healthy stripe behind is not the restore's to leave out here.
      {"a healthy one behind", {3, 2, 3, 3}, {}, 3, {}},
      {"all at the file's epoch", {3, 3, 3, 3}, {2}, 3, {}},
      {"an outdated one behind", {3, 2, 3, 3}, {1, 2}, 3, {1}},
      // Nobody holds the epoch yet: the truncation has not reached the
      // stripes at all.
      {"none at the epoch", {2, 2, 2, 2}, {0, 1, 2}, 3, {}},
      {"a later epoch counts as reached",
       {4, 2, -1, 2},
       {0, 1, 2, 3},
       3,
       {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int i : c.outdated) coded_->ec_state_holder()->MarkOutdated(i);
    StripeRequests::StripeSizes sizes(4);
    for (int i = 0; i < 4; ++i) {
      if (c.epochs[i] >= 0) sizes[i] = Size(kObject, c.epochs[i]);
    }
    EXPECT_EQ(requests_->GetStripesThatMissedATruncation(sizes, c.file_epoch),
              c.missed);
  }
}

TEST_F(StripeRequestsTest, TruncateAheadOfStripesOnlyWhileNoHealthyOneHasIt) {
  SetUpReader(kRowBytes);
  const StripeRequests::StripeSizes behind = {Size(kObject, 1), Size(0, 1),
                                              std::nullopt, Size(kObject, 1)};
  EXPECT_TRUE(requests_->IsTruncateAheadOfStripes(behind, 2));
  EXPECT_FALSE(requests_->IsTruncateAheadOfStripes(behind, 1));
  StripeRequests::StripeSizes reached = behind;
  reached[3] = Size(0, 2);
  EXPECT_FALSE(requests_->IsTruncateAheadOfStripes(reached, 2));
  // Only an outdated stripe has it: the healthy ones still hold what came
  // before.
  coded_->ec_state_holder()->MarkOutdated(3);
  EXPECT_TRUE(requests_->IsTruncateAheadOfStripes(reached, 2));
  // No healthy stripe answered: nothing tells.
  EXPECT_FALSE(requests_->IsTruncateAheadOfStripes(
      {std::nullopt, std::nullopt, std::nullopt, Size(0, 2)}, 2));
}

}  // namespace
}  // namespace varnelo
