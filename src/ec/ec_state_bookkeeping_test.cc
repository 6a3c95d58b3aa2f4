// Copyright the libvarnelo authors.

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_testing.h"

namespace varnelo {
namespace {

using namespace testing_ec;  // NOLINT: the health letters
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(EcBookkeepingTest, WriteAppendsZerosUpToTheObjectAndMarksTheStripe) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, N}, 4, {4});
  holder->ReflectWrite(0, 3, 6);
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(0), ElementsAre(4, 0, 0, 6));
  holder->ReflectWrite(0, 1, 6);
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(0), ElementsAre(4, 6, 0, 6));
  EXPECT_TRUE(holder->IsStripeDirty(0));
  EXPECT_TRUE(holder->NeedsCommit());
  EXPECT_EQ(holder->GetMaxWrittenCommitId(), 6);

  // An UNUSED stripe becomes HEALTHY by its first write.
  holder->ReflectWrite(2, 0, 6);
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0, 1, 2));
}

TEST(EcBookkeepingTest, WriteAtTheSegmentCommitIdKeepsTheNeedForACommit) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, H}, 4, {4});
  holder->ReflectWrite(0, 0, 4);
  EXPECT_FALSE(holder->NeedsCommit());
  holder->ReflectWrite(0, 0, 5);
  EXPECT_TRUE(holder->NeedsCommit());
  holder->ReflectWrite(1, 0, 4);
  EXPECT_TRUE(holder->NeedsCommit());
}

TEST(EcBookkeepingTest, CommitMakesStripesHealthyAndClearsTheRowsWritten) {
  Geometry g{.k = 2, .m = 1};
  g.coding_rows = 4;
  auto holder = HolderWith(g, {H, H, O}, 4, {4});
  holder->ReflectWrite(0, 0, 5);
  holder->MarkCodingRowWritten(3);
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(3));
  EXPECT_THROW(holder->MarkCodingRowWritten(4), std::out_of_range);
  EXPECT_THROW(holder->CodingRowWasWrittenOnCurrentCommitId(-1),
               std::out_of_range);

  holder->ReflectCommit(5, {0, 1, 2}, false);
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);
  EXPECT_FALSE(holder->NeedsCommit());
  EXPECT_FALSE(holder->HasDirtyStripe());
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(3));
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0, 1, 2));
}

// A catch-up commits the stripes it caught up at the segment's commit id.
// Write-backs of this client's at a higher id stay uncommitted, and so
// not durable, on the stripes that took them: the next flush must still
// commit them, and a state read must still learn which rows they wrote.
TEST(EcBookkeepingTest, CommitBelowTheWriteBacksLeavesThemToCommit) {
  Geometry g{.k = 2, .m = 1};
  g.coding_rows = 4;
  auto holder = HolderWith(g, {H, H, H}, 4, {4});
  holder->ReflectWrite(0, 1, 5);
  holder->ReflectWrite(2, 1, 5);
  holder->MarkCodingRowWrittenBack(1);

  holder->ReflectCommit(4, {1}, true);
  EXPECT_TRUE(holder->NeedsCommit());
  EXPECT_TRUE(holder->CodingRowWasWrittenOnCurrentCommitId(1));
  EXPECT_TRUE(holder->IsStripeDirty(0));
  EXPECT_FALSE(holder->IsStripeDirty(1));

  holder->ReflectCommit(5, {0, 1, 2}, false);
  EXPECT_FALSE(holder->NeedsCommit());
  EXPECT_FALSE(holder->CodingRowWasWrittenOnCurrentCommitId(1));
  EXPECT_EQ(holder->GetCurrentCommitId(), 5);
}

TEST(EcBookkeepingTest, CommitTakesTheHighestStripeCommitId) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 4, {4}}, {H, 4, {4}}, {L, 9, {}}}));
  holder->ReflectCommit(5, {0, 1}, true);
  EXPECT_EQ(holder->GetCurrentCommitId(), 9);
}

// States from storage can leave every stripe below the segment commit id;
// a commit that would lower it is refused, not the end of the process.
TEST(EcBookkeepingTest, CommitThatWouldLowerTheSegmentCommitIdThrows) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, H}, 9, {9});
  holder->Update(MakeStates({{L, 2, {}}, {L, 2, {}}, {U, 2, {}}}));
  ASSERT_EQ(holder->ShortDescription(), "[9] 2L 2L || 9H");
  try {
    holder->ReflectCommit(3, {0, 2}, false);
    FAIL() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_THAT(
        e.what(),
        StartsWith("max_stripe_commit_id >= current_commit_id_ has failed: "
                   "file new_commit_id: 3 committed_stripes: 0,2 {"));
  }
  EXPECT_EQ(holder->ShortDescription(), "[9] 2L 2L || 9H");
  EXPECT_THROW(holder->ReflectCommit(10, {0, 3}, false), std::out_of_range);
  EXPECT_EQ(holder->ShortDescription(), "[9] 2L 2L || 9H");
}

TEST(EcBookkeepingTest, TruncateLeavingCodeStripesWithOtherObjectCountsThrows) {
  Geometry g{.k = 2, .m = 1};
  auto holder = MakeHolder(g);
  holder->Update(
      MakeStates({{H, 5, {5, 5, 5}}, {H, 5, {5, 5, 5}}, {H, 5, {5}}}));
  const int64_t size = 3 * g.object_size;
  EXPECT_THROW(holder->ReflectTruncate(6, {size, size, size}, {0, 1}),
               VarneloException);
  EXPECT_EQ(holder->ShortDescription(), "[5] 5Hd 5Hd || 5H");
  // Truncating all three agrees.
  EXPECT_NO_THROW(holder->ReflectTruncate(7, {size, size, size}, {0, 1, 2}));
}

TEST(EcBookkeepingTest, CommitOfRestoredObjectsClearsTheUngracefulClose) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(
      MakeStates({{H, 4, {4}, false, true}, {H, 4, {4}}, {H, 4, {4}}}));
  holder->ReflectCommit(5, {0}, false);
  EXPECT_THAT(holder->GetUngracefullyClosedStripes(), ElementsAre(0));
  holder->ReflectCommit(6, {0}, true);
  EXPECT_TRUE(holder->GetUngracefullyClosedStripes().empty());
}

TEST(EcBookkeepingTest, TruncateToZeroLeavesAHealthyDirtyStripeWithoutObjects) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, L, H}, 4, {4, 4});
  holder->ReflectTruncate(7, {0, 0, 0}, {0, 1, 2});
  for (int stripe = 0; stripe < 3; ++stripe) {
    EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(stripe), 0);
    EXPECT_TRUE(holder->IsStripeDirty(stripe));
  }
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0, 1, 2));
  EXPECT_EQ(holder->GetMaxSeenCommitId(), 7);
}

TEST(EcBookkeepingTest, TruncatePastAnObjectBoundaryStampsTheLastObject) {
  Geometry g{.k = 2, .m = 1};
  auto holder = HolderWith(g, {H, H, H}, 4, {4});
  holder->ReflectTruncate(
      7, {g.object_size + 1, g.object_size + 1, g.object_size + 1}, {0, 1, 2});
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(0), ElementsAre(4, 7));
  auto fresh = HolderWith(g, {H, H, H}, 4, {});
  fresh->ReflectTruncate(
      7, {g.object_size + 1, g.object_size + 1, g.object_size + 1}, {0, 1, 2});
  EXPECT_THAT(fresh->GetObjectCommitIdsForStripe(2), ElementsAre(0, 7));
  // Shrinking cuts the list.
  auto longer = HolderWith(g, {H, H, H}, 4, {4, 4, 4});
  longer->ReflectTruncate(8, {1, 1, 1}, {0, 1, 2});
  EXPECT_THAT(longer->GetObjectCommitIdsForStripe(1), ElementsAre(8));
}

TEST(EcBookkeepingTest, TruncateOfNoStripeOnlyRaisesTheHighestCommitId) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, H}, 4, {4});
  holder->ReflectTruncate(9, {0, 0, 0}, {});
  EXPECT_EQ(holder->GetMaxSeenCommitId(), 9);
  EXPECT_FALSE(holder->HasDirtyStripe());
  holder->ReflectCatchUpTruncate(2, 1, 10);
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(2), ElementsAre(10));
  EXPECT_TRUE(holder->IsStripeDirty(2));
}

TEST(EcBookkeepingTest, MarksAndResets) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, H}, 4, {4});
  holder->MarkLost(0);
  holder->MarkOutdated(0);  // LOST stays LOST
  EXPECT_TRUE(holder->IsStripeLost(0));
  holder->MarkOutdated(1);
  EXPECT_TRUE(holder->IsStripeOutdated(1));
  holder->ResetStripeToOutdated(0);
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(0), 0);
  holder->ResetStripeToUnused(2);
  EXPECT_TRUE(holder->IsStripeHealthyOrUnused(2));
  EXPECT_FALSE(holder->IsStripeUpToDate(2));
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(2), ElementsAre(4));
}

// k = 4, m = 2; required successes 4.
TEST(EcBookkeepingTest, OperationResultMarksOnlyWhenEnoughStripesSucceeded) {
  {
    auto holder = HolderWith(Geometry{}, {H, H, H, H, H, H});
    EXPECT_FALSE(holder->ApplyOperationResult({0, 1, 2}, {3}, {5}, 4, false));
    EXPECT_TRUE(holder->IsStripeUpToDate(3));
    EXPECT_TRUE(holder->IsStripeUpToDate(5));
  }
  {
    auto holder = HolderWith(Geometry{}, {H, H, H, H, H, H});
    EXPECT_TRUE(holder->ApplyOperationResult({0, 1, 2, 3}, {4}, {5}, 4, false));
    EXPECT_TRUE(holder->IsStripeOutdated(4));
    EXPECT_TRUE(holder->IsStripeLost(5));
  }
  {
    auto holder = HolderWith(Geometry{}, {H, H, H, H, H, H});
    try {
      holder->ApplyOperationResult({0, 1}, {2}, {}, 4, false);
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.posix_errno(), EIO);
      EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_LOST);
      EXPECT_THAT(
          e.what(),
          StartsWith("Operation cannot succeed, too many stripes lost [5] "));
    }
    EXPECT_TRUE(holder->IsStripeUpToDate(2));
  }
  {
    // Outdated stripes count only when the operation says so.
    auto holder = HolderWith(Geometry{}, {H, H, H, O, H, H});
    EXPECT_FALSE(holder->ApplyOperationResult({0, 1, 2, 3}, {4}, {}, 4, false));
    EXPECT_TRUE(holder->ApplyOperationResult({0, 1, 2, 3}, {}, {}, 4, true));
  }
}

// A stripe that took its step while outdated for a lost lock alone comes in
// both sets. When it was locked again and relearned before the result is
// applied (another operation's relock), it is healthy: it counts and stays
// so; marked outdated it lagged with nothing left to lock it again. One
// still outdated stays outdated and only keeps the operation going.
TEST(EcBookkeepingTest, OperationResultKeepsAStripeLockedAgainMeanwhile) {
  struct Case {
    const char* name;
    std::vector<StripeHealth> healths;
    bool applied;
    bool stripe_3_outdated;
  };
  const Case cases[] = {
      {"locked again meanwhile", {H, H, H, H, H, H}, true, false},
      {"still outdated", {H, H, H, O, H, H}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = HolderWith(Geometry{}, c.healths);
    EXPECT_EQ(c.applied,
              holder->ApplyOperationResult({0, 1, 2, 3}, {3, 4}, {}, 4, false));
    EXPECT_EQ(c.stripe_3_outdated, holder->IsStripeOutdated(3));
    EXPECT_EQ(c.applied, holder->IsStripeOutdated(4));
  }
}

TEST(EcBookkeepingTest,
     UngracefullyClosedStripeIsRecommittableUnlessAheadOfTheSegment) {
  const int64_t before = GetEcMetrics().illegal_stripe_commit_id.Get();
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates(
      {{H, 4, {4}, false, true}, {H, 4, {4}}, {H, 4, {4}, true, true}}));
  EXPECT_TRUE(holder->IsUngracefullyClosedStripeRecommittable(0));
  EXPECT_FALSE(holder->IsUngracefullyClosedButHealthy(1));  // not ungraceful
  EXPECT_FALSE(holder->IsUngracefullyClosedButHealthy(2));  // dirty
  holder->ReflectWrite(0, 1, 5);
  holder->ReflectCommit(4, {0}, false);  // clean again, object 1 at 5
  EXPECT_FALSE(holder->IsUngracefullyClosedButHealthy(0));
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(holder->GetStripeCommitIds()[0], 0);
  EXPECT_EQ(GetEcMetrics().illegal_stripe_commit_id.Get(), before + 1);
}

TEST(EcBookkeepingTest, CommitValidationRules) {
  Geometry g{.k = 2, .m = 1};
  g.ec_version = 2;
  struct Case {
    std::string name;
    std::vector<StateSpec> states;
    std::set<int> stripes;
    int64_t commit_id;
    bool repair;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"repair to 0 without objects",
       {{H, 0, {}}, {H, 0, {}}, {H, 0, {}}},
       {0},
       0,
       true,
       ""},
      {"repair to 0 with an object",
       {{H, 1, {1}}, {H, 1, {1}}, {H, 1, {1}}},
       {0},
       0,
       true,
       "Commit to ID 0 is only allowed for repairs"},
      {"plain commit to 0",
       {{H, 0, {}}, {H, 0, {}}, {H, 0, {}}},
       {0},
       0,
       false,
       "Commit to ID 0 is only allowed for repairs"},
      {"next commit",
       {{H, 3, {3, 3}}, {H, 3, {3, 3}}, {H, 3, {3, 3}}},
       {0, 1, 2},
       4,
       false,
       ""},
      {"dirty stripe",
       {{H, 3, {3}, true}, {H, 3, {3}}, {H, 3, {3}}},
       {0},
       4,
       false,
       ""},
      {"code stripe short of rows",
       {{H, 3, {3, 3}}, {H, 3, {3, 3}}, {H, 3, {3}}},
       {2},
       4,
       false,
       "stripe_no < num_data_stripes_ || ec_state.object_commit_ids_size() >= "
       "max_healthy_data_object_rows has failed"},
      {"outdated stripe skipped",
       {{H, 3, {3, 3}}, {H, 3, {3, 3}}, {H, 2, {2}}},
       {2},
       4,
       false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(g);
    holder->Update(MakeStates(c.states));
    if (c.error.empty()) {
      EXPECT_NO_THROW(holder->ValidateStripesAreCommitable(
          c.stripes, c.commit_id, c.repair));
    } else {
      try {
        holder->ValidateStripesAreCommitable(c.stripes, c.commit_id, c.repair);
        ADD_FAILURE() << "no exception";
      } catch (const VarneloException& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
        EXPECT_THAT(
            e.what(),
            HasSubstr("We're sorry you hit a bug! Please contact Varnelo "
                      "support and include this message: file "));
        EXPECT_THAT(e.what(), HasSubstr("\"object_commit_ids\""));
      }
    }
  }
}

TEST(EcBookkeepingTest, CommitValidationComparesObjectsOfWrittenRows) {
  Geometry g{.k = 2, .m = 1};
  auto holder = MakeHolder(g);
  holder->Update(Uniform({H, H, H}, 3, {3, 3}));
  holder->ReflectWrite(0, 1, 6);
  // Stripe 0's object 1 carries 6: committing to 5 would hide it.
  try {
    holder->ValidateStripesAreCommitable({0}, 5, false);
    ADD_FAILURE() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_THAT(
        e.what(),
        StartsWith("ec_state.object_commit_ids(i) <= commit_id has failed: "));
    EXPECT_THAT(e.what(), HasSubstr("Cannot commit to 5"));
  }
  EXPECT_NO_THROW(holder->ValidateStripesAreCommitable({0}, 6, false));
  // Stripe 1 holds 3 for object 1 while the healthy row maximum is 6.
  try {
    holder->ValidateStripesAreCommitable({1}, 6, false);
    ADD_FAILURE() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_THAT(
        e.what(),
        HasSubstr("Cannot commit stripe 1 to 6: Object 1 is not up-to-date"));
  }
  // Version 0 segments never compare object commit ids.
  g.ec_version = 0;
  auto old = MakeHolder(g);
  old->Update(Uniform({H, H, H}, 3, {3, 3}));
  old->ReflectWrite(0, 1, 6);
  EXPECT_EQ(old->GetEcVersion(), 0);
  EXPECT_NO_THROW(old->ValidateStripesAreCommitable({0, 1}, 5, false));
}

}  // namespace
}  // namespace varnelo
