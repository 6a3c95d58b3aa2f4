// Copyright the libvarnelo authors.

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "ec/ec_state_testing.h"

namespace varnelo {
namespace {

using namespace testing_ec;  // NOLINT: the health letters
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 4 data and 2 code stripes, one row of 4 objects of 1 MiB.
constexpr int64_t kRowBytes = 4 * (1 << 20);

// All six stripes healthy at commit id 5, row 0 holding `row_values`; a
// stripe whose object is newer than the commit is dirty (written since).
std::unique_ptr<EcStateHolder> RowHolder(
    const std::vector<int64_t>& row_values) {
  auto holder = MakeHolder(Geometry{});
  std::vector<StateSpec> specs;
  for (const int64_t value : row_values)
    specs.push_back({H, 5, {value}, value > 5});
  holder->Update(MakeStates(specs));
  return holder;
}

TEST(EcPlansTest, RestorePlanOfOneRowByItsObjectCommitIds) {
  struct Case {
    std::vector<int64_t> values;
    bool has_entry;
    RowRestore restore;
  };
  const std::vector<Case> cases = {
      {{5, 5, 5, 5, 5, 5}, false, {}},
      // Two stripes hold a newer write: back to the agreed 5.
      {{5, 5, 5, 5, 6, 6}, true, {{4, 5}, 5}},
      // The agreed value is the newest: the two laggards are restored.
      {{6, 6, 6, 6, 5, 5}, true, {{4, 5}, 6}},
      // No four agree; six current stripes: forward to the newest.
      {{5, 5, 6, 6, 7, 7}, true, {{0, 1, 2, 3}, 7}},
      // Four hold no object of the row, two kept a write-back of it the
      // others lost: those two go back to zeros, under an id of their own
      // above every id seen (id 0 is no object).
      {{7, 0, 0, 7, 0, 0}, true, {{0, 3}, 8}},
      {{0, 0, 0, 0, 6, 6}, true, {{4, 5}, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    const RestorePlan plan = RowHolder(c.values)->GetRestorePlan(kRowBytes);
    if (!c.has_entry) {
      EXPECT_THAT(plan, IsEmpty());
      continue;
    }
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan.begin()->first, 0);
    EXPECT_EQ(plan.begin()->second.stripes, c.restore.stripes);
    EXPECT_EQ(plan.begin()->second.commit_id, c.restore.commit_id);
  }
}

TEST(EcPlansTest, RestorePlanOfAShortLastRowAlwaysNamesItsTarget) {
  // The last row uses one data stripe: with the two code stripes only
  // three candidates, which can never make a group of four.
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({{H, 5, {5, 7}, true},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5, 7}, true},
                             {H, 5, {5, 7}, true}}));
  const RestorePlan plan = holder->GetRestorePlan(kRowBytes + 100);
  ASSERT_EQ(plan.size(), 1u);
  const auto& [row, restore] = *plan.begin();
  EXPECT_EQ(row, 1);
  EXPECT_THAT(restore.stripes, IsEmpty());
  EXPECT_EQ(restore.commit_id, 7);
}

TEST(EcPlansTest, RestorePlanRestoresStripesThatAreNotCurrent) {
  auto holder = HolderWith(Geometry{}, {H, H, O, H, H, L}, 5, {5});
  const RestorePlan plan = holder->GetRestorePlan(kRowBytes);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan.at(0), (RowRestore{{2, 5}, 5}));

  // Stripe 3 missed a truncation that took the row from the current ones:
  // it goes back to zeros, under an id above every id seen.
  auto missed_truncation = MakeHolder(Geometry{});
  missed_truncation->Update(MakeStates({{H, 5, {0}},
                                        {H, 5, {0}},
                                        {H, 5, {0}},
                                        {O, 4, {4}},
                                        {H, 5, {0}},
                                        {H, 5, {0}}}));
  EXPECT_EQ(missed_truncation->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{3}, 6}));
  // One that holds nothing of it either has nothing to restore.
  auto nothing_anywhere = MakeHolder(Geometry{});
  nothing_anywhere->Update(MakeStates({{H, 5, {0}},
                                       {H, 5, {0}},
                                       {H, 5, {0}},
                                       {O, 4, {0}},
                                       {H, 5, {0}},
                                       {H, 5, {0}}}));
  EXPECT_EQ(nothing_anywhere->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{3}, 0}));

  // Fewer than k stripes are current and none holds an object of the row,
  // a stripe to restore does: the row is a hole, written as zeros.
  auto hole_behind = MakeHolder(Geometry{});
  hole_behind->Update(MakeStates({{H, 5, {0}},
                                  {H, 5, {0}},
                                  {H, 5, {0}},
                                  {O, 4, {4}},
                                  {O, 4, {0}},
                                  {O, 4, {0}}}));
  EXPECT_EQ(hole_behind->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{3, 4, 5}, 6, true}));
  // No current stripe holds an object of the row, but more than m
  // stripes behind hold one write-back they committed: the current data
  // stripes' parts of the row are holes, the row is that write-back. It
  // stays on them, and a stripe behind that lacks it is decoded to it; one
  // that is not committed where it is held is no evidence of it.
  auto committed_behind = MakeHolder(Geometry{});
  committed_behind->Update(MakeStates({{O, 5, {4}},
                                       {H, 6, {0}},
                                       {H, 6, {0}},
                                       {H, 6, {0}},
                                       {O, 5, {4}},
                                       {O, 5, {4}}}));
  EXPECT_EQ(committed_behind->GetRestorePlan(kRowBytes).count(0), 0u);
  auto committed_behind_but_one = MakeHolder(Geometry{});
  committed_behind_but_one->Update(MakeStates({{O, 5, {4}},
                                               {H, 6, {0}},
                                               {H, 6, {0}},
                                               {O, 5, {0}},
                                               {O, 5, {4}},
                                               {O, 5, {4}}}));
  EXPECT_EQ(committed_behind_but_one->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{3}, 4}));
  auto uncommitted_behind = MakeHolder(Geometry{});
  uncommitted_behind->Update(MakeStates({{O, 3, {4}, true},
                                         {H, 5, {0}},
                                         {H, 5, {0}},
                                         {H, 5, {0}},
                                         {O, 3, {4}, true},
                                         {O, 3, {4}, true}}));
  EXPECT_EQ(uncommitted_behind->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{0, 4, 5}, 6, true}));
  // A write-back whose commit failed, held by k stripes behind (the
  // current data stripes' parts are holes): the row decodes from them
  // alone, so it stays, rather than zeros over what was synced before it.
  auto whole_uncommitted_behind = MakeHolder(Geometry{});
  whole_uncommitted_behind->Update(MakeStates({{H, 5, {0}},
                                               {H, 5, {0}},
                                               {O, 3, {4}, true},
                                               {O, 3, {4}, true},
                                               {O, 3, {4}, true},
                                               {O, 3, {4}, true}}));
  EXPECT_EQ(whole_uncommitted_behind->GetRestorePlan(kRowBytes).count(0), 0u);
  auto hole_everywhere = MakeHolder(Geometry{});
  hole_everywhere->Update(MakeStates({{H, 5, {0}},
                                      {H, 5, {0}},
                                      {H, 5, {0}},
                                      {O, 4, {0}},
                                      {O, 4, {0}},
                                      {O, 4, {0}}}));
  EXPECT_EQ(hole_everywhere->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{3, 4, 5}, 0}));

  auto nothing_current = HolderWith(Geometry{}, {O, O, O, O, L, L}, 5, {5});
  EXPECT_EQ(nothing_current->GetRestorePlan(kRowBytes).at(0),
            (RowRestore{{0, 1, 2, 3, 4, 5}, 0}));
}

// At most k stripes are current and they hold different write-backs (a
// restart kept each stripe's unsynced write or not on its own): those
// that differ from the newest are restored with the others, so that no
// stripe is decoded from stripes that do not code together.
TEST(EcPlansTest,
     RestorePlanRestoresCurrentStripesThatDisagreeWithoutAMajority) {
  struct Case {
    std::vector<StateSpec> specs;
    RowRestore restore;
  };
  const std::vector<Case> cases = {
      // Both parities lag; data stripe 0 alone kept the newest write.
      {{{H, 5, {7}, true},
        {H, 5, {6}, true},
        {H, 5, {6}, true},
        {H, 5, {6}, true},
        {H, 4, {4}},
        {H, 4, {4}}},
       {{1, 2, 3, 4, 5}, 7}},
      // A data stripe and a parity lag; the parity alone kept the write.
      {{{H, 5, {5}},
        {H, 5, {5}},
        {H, 4, {4}},
        {H, 5, {5}},
        {H, 5, {6}, true},
        {H, 4, {4}}},
       {{0, 1, 2, 3, 5}, 6}},
  };
  for (const Case& c : cases) {
    auto holder = MakeHolder(Geometry{});
    holder->Update(MakeStates(c.specs));
    const RestorePlan plan = holder->GetRestorePlan(kRowBytes);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan.at(0), c.restore);
  }
}

TEST(EcPlansTest, RestoreWithTooManyUnknownStripesIsRetriedLater) {
  auto holder = HolderWith(Geometry{}, {H, H, H, U, U, U}, 5, {5});
  EXPECT_THAT(holder->GetRestorePlan(0), IsEmpty());
  try {
    holder->GetRestorePlan(1);
    FAIL() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(e.posix_errno(), EAGAIN);
    EXPECT_EQ(e.ec_error(), EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE);
    EXPECT_STREQ(
        e.what(),
        "File file cannot be restored as too many stripes are unavailable.");
  }
}

TEST(EcPlansTest, CatchUpPlanListsOutdatedStripesBehindTheirRows) {
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({{H, 5, {5, 5, 0}},
                             {H, 5, {5, 5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 4, {4, 4}},
                             {H, 5, {5, 5}}}));
  ASSERT_TRUE(holder->IsStripeOutdated(4));
  const CatchUpRepairPlan plan = holder->GetCatchUpRepairPlan(3 * kRowBytes);
  EXPECT_THAT(plan,
              ElementsAre(std::pair<const int64_t, std::vector<int>>{0, {4}},
                          std::pair<const int64_t, std::vector<int>>{1, {4}}));
  EXPECT_THAT(holder->GetCatchUpRepairPlan(0), IsEmpty());
  EXPECT_THAT(holder->GetCatchUpRepairPlan(-5), IsEmpty());
}

TEST(EcPlansTest, WriteBackCommitIdAndInPlaceUpdates) {
  auto holder = MakeHolder(Geometry{});
  holder->Update(Uniform({H, H, H, H, H, H}, 9, {3, 9}));
  EXPECT_EQ(holder->GetCommitIdToWriteBack(0), 10);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(1), 9);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(2), 0);
  holder->ReflectWrite(0, 1, 11);
  EXPECT_EQ(holder->GetCommitIdToWriteBack(1), 12);

  // Rows holding committed data need in-place parity updates; a row never
  // written needs them only once it was written since the commit.
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(0));
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(3));
  holder->MarkCodingRowWritten(3);
  EXPECT_TRUE(holder->NeedsInPlaceUpdates(3));
  // A row whose newest object is beyond the segment commit id: the bit.
  EXPECT_FALSE(holder->NeedsInPlaceUpdates(1));
}

TEST(EcPlansTest, RestoreMaximumIncludesOutdatedAndLostStripes) {
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({{H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {8}, true},
                             {U, std::nullopt, {}}}));
  holder->MarkLost(4);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRow(0), 5);
  EXPECT_EQ(holder->GetMaxObjectCommitIdForRestore(0), 8);
}

TEST(EcPlansTest, SparseRowsNameEachDataStripeWithoutTheRowsObject) {
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({{H, 5, {5, 5}},
                             {H, 5, {0, 5}},
                             {H, 5, {5, 0}},
                             {H, 5, {0}},
                             {H, 5, {5, 5}},
                             {H, 5, {5, 5}}}));
  // Row 0: stripes 1 and 3 miss it; row 1 (used by all four): 2 and 3.
  EXPECT_THAT(holder->GetRowsWithMissingObjectCommitIds(2 * kRowBytes),
              ElementsAre(0, 0, 1, 1));
  // A short last row only asks its used data stripes.
  EXPECT_THAT(holder->GetSparseRows(kRowBytes + 2 * (1 << 20)),
              ElementsAre(0, 0));
  EXPECT_THAT(holder->GetSparseRows(kRowBytes + 2 * (1 << 20) + 1),
              ElementsAre(0, 0, 1));
  EXPECT_THAT(holder->GetSparseRows(0), IsEmpty());
}

}  // namespace
}  // namespace varnelo
