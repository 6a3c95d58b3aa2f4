// Copyright the libvarnelo authors.

#include "ec/ec_state_holder.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/exceptions.h"
#include "ec/ec_metrics.h"
#include "ec/ec_state_testing.h"

namespace varnelo {
namespace {

using namespace testing_ec;  // NOLINT: the health letters
using ::testing::HasSubstr;

std::vector<StripeHealth> Healths(const EcStateHolder& holder) {
  const std::vector<int> healthy = holder.GetCurrentHealthyStripes();
  std::vector<StripeHealth> healths;
  for (int i = 0; i < holder.GetNumDataStripes() + holder.GetNumCodeStripes();
       ++i) {
    if (holder.IsStripeUnknown(i)) {
      healths.push_back(U);
    } else if (holder.IsStripeLost(i)) {
      healths.push_back(L);
    } else if (holder.IsStripeOutdated(i)) {
      healths.push_back(O);
    } else {
      healths.push_back(std::count(healthy.begin(), healthy.end(), i) ? H : N);
    }
  }
  return healths;
}

TEST(ClampEcVersionTest, KnownValues) {
  for (const auto& [reported, clamped] :
       std::vector<std::pair<int32_t, int32_t>>{
           {-1, 0}, {0, 0}, {1, 1}, {2, 1}, {5, 4}}) {
    EXPECT_EQ(ClampEcVersion(reported), clamped) << reported;
  }
}

TEST(EcStateHolderTest, UnusableLayoutsThrow) {
  const auto make = [](int32_t k, int32_t m, int32_t required, int32_t block,
                       int64_t object, int64_t rows) {
    EcStateHolder holder("f", 0, 0, k, m, block, object, required, rows, false,
                         0, nullptr);
  };
  EXPECT_THROW(make(4, 2, 3, 4096, 4096, 1), VarneloException);  // required > m
  EXPECT_THROW(make(0, 2, 1, 4096, 4096, 1), VarneloException);
  EXPECT_THROW(make(4, -1, 0, 4096, 4096, 1), VarneloException);
  EXPECT_THROW(make(4, 2, -1, 4096, 4096, 1), VarneloException);
  EXPECT_THROW(make(4, 2, 1, 0, 4096, 1), VarneloException);
  EXPECT_THROW(make(4, 2, 1, 4096, 0, 1), VarneloException);
  EXPECT_THROW(make(4, 2, 1, 4096, 4096, -1), VarneloException);
  EXPECT_THROW(make(4, 2, 1, 4096, std::numeric_limits<int64_t>::max() / 2, 1),
               VarneloException);
  EXPECT_NO_THROW(make(4, 2, 2, 4096, 4096, 0));
}

TEST(EcStateHolderTest, FreshHolderKnowsNoStripe) {
  auto holder = MakeHolder({});
  EXPECT_FALSE(holder->IsInitialized());
  EXPECT_FALSE(holder->HasDirtyStripe());
  EXPECT_FALSE(holder->HasUnavailableStripe());
  EXPECT_THROW(holder->IsStripeUpToDate(0), std::out_of_range);
  EXPECT_THROW(holder->ReflectWrite(0, 0, 1), std::out_of_range);
  EXPECT_THROW(holder->GetMaxObjectCommitIdForRow(0), VarneloException);
  EXPECT_THROW(holder->GetRestorePlan(1), VarneloException);
}

TEST(EcStateHolderTest, FirstUpdateOfUnwrittenStripesMakesThemUnused) {
  Geometry g;
  g.ec_version = 3;
  auto holder = MakeHolder(g);
  holder->Update(Uniform({H, H, H, H, H, H}, 0));
  EXPECT_TRUE(holder->IsInitialized());
  EXPECT_EQ(holder->ShortDescription(), "[0] 0_ 0_ 0_ 0_ || 0_ 0_");
  EXPECT_EQ(holder->GetCurrentCommitId(), 0);
  EXPECT_EQ(holder->GetEcVersion(), 1);
}

TEST(EcStateHolderTest, FirstUpdateMarksLaggingStripesOutdated) {
  Geometry g{.k = 2, .m = 1};
  auto holder = MakeHolder(g);
  holder->Update(MakeStates({{H, 7, {7}}, {H, 7, {7}}, {H, 6, {6}}}));
  EXPECT_EQ(holder->ShortDescription(), "[7] 7H 7H || 6O");
  EXPECT_EQ(holder->GetCurrentCommitId(), 7);
  EXPECT_EQ(holder->GetMaxSeenCommitId(), 7);
  EXPECT_EQ(holder->GetEcVersion(), 2);
}

TEST(EcStateHolderTest, ShortRenderingMarksDirtyUngracefulAndCodeStripes) {
  Geometry g{.k = 2, .m = 1};
  auto holder = MakeHolder(g);
  holder->Update(MakeStates({{H, 5, {5}}, {H, 5, {5}, true}, {H, 4, {4}}}));
  EXPECT_EQ(holder->ShortDescription(), "[5] 5H 5Hd || 4O");

  Geometry g32{.k = 3, .m = 2};
  auto other = MakeHolder(g32);
  other->Update(MakeStates({{H, 2, {}},
                            {U, std::nullopt, {}},
                            {H, 2, {}},
                            {L, std::nullopt, {}},
                            {H, 2, {}, false, true}}));
  EXPECT_EQ(other->ShortDescription(), "[2] 2H 0U 2H || 0L 2Ou");
}

// Stripe 0 of a 2+1 segment goes from each held health through each
// reported health; stripes 1 and 2 stay healthy at commit id 3.
TEST(EcStateHolderTest, MergeTableOfHealths) {
  const auto report = [](StripeHealth health) -> StateSpec {
    switch (health) {
      case StripeHealth::UNUSED:
        return {N, 3, {}};
      case StripeHealth::HEALTHY:
        return {H, 3, {3}};
      case StripeHealth::OUTDATED:
        return {H, 2, {2}};  // a commit behind: normalised to OUTDATED
      default:
        return {health, std::nullopt, {}};
    }
  };
  const std::vector<StripeHealth> all = {U, N, H, O, L};
  // expected[held][reported]
  const StripeHealth expected[5][5] = {
      /* U */ {U, N, H, O, L},
      /* N */ {N, N, H, O, L},
      /* H */ {H, O, H, O, L},
      /* O */ {O, O, H, O, L},
      /* L */ {L, L, L, L, L},
  };
  for (int h = 0; h < 5; ++h) {
    for (int n = 0; n < 5; ++n) {
      SCOPED_TRACE(testing::Message()
                   << "held " << StripeHealthName(all[h]) << " reported "
                   << StripeHealthName(all[n]));
      auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
      holder->Update(MakeStates({report(all[h]), {H, 3, {3}}, {H, 3, {3}}}));
      ASSERT_EQ(Healths(*holder)[0], all[h]);
      holder->Update(MakeStates({report(all[n]), {H, 3, {3}}, {H, 3, {3}}}));
      EXPECT_EQ(Healths(*holder)[0], expected[h][n]);
      EXPECT_EQ(holder->GetCurrentCommitId(), 3);
    }
  }
}

TEST(EcStateHolderTest, ResetStripeIsOutdatedAndTakesTheReportedState) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 3, {3}}, {H, 3, {3}}, {H, 3, {3}}}));
  holder->Update(MakeStates({{N, 3, {}}, {H, 3, {3}}, {H, 3, {3}}}));
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(0), 0);
}

TEST(EcStateHolderTest, OutdatedStripeStaysOutdatedWhileItsRowsDisagree) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 2, {2}}, {H, 3, {3}}, {H, 3, {3}}}));
  ASSERT_TRUE(holder->IsStripeOutdated(0));
  holder->Update(MakeStates({{H, 3, {2}}, {H, 3, {3}}, {H, 3, {3}}}));
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  holder->Update(MakeStates({{H, 3, {3, 1}}, {H, 3, {3}}, {H, 3, {3}}}));
  EXPECT_TRUE(holder->IsStripeOutdated(0));  // one object too many
  // The held state now carries commit id 3: only a later commit, whose
  // rows agree, revives it.
  holder->Update(MakeStates({{H, 3, {3}}, {H, 3, {3}}, {H, 3, {3}}}));
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  holder->Update(MakeStates({{H, 4, {3}}, {H, 4, {3}}, {H, 4, {3}}}));
  EXPECT_TRUE(holder->IsStripeUpToDate(0));
}

// A stripe held OUTDATED only because its lease lock was lost is judged
// again by what it reports once it is locked again: a stripe that kept up
// is up to date at once, one that missed a commit or a write-back still
// lags; a LOST stripe, and an outdated one not named, stay as held.
TEST(EcStateHolderTest, RelearnedStripeTakesWhatItReports) {
  // A health with what goes with it: UNUSED and LOST without objects,
  // UNKNOWN without a state, HEALTHY at `commit_id` with one object.
  const auto spec = [](StripeHealth health, int64_t commit_id) -> StateSpec {
    switch (health) {
      case StripeHealth::UNUSED:
        return {N, commit_id, {}};
      case StripeHealth::HEALTHY:
        return {H, commit_id, {commit_id}};
      default:
        return {health, std::nullopt, {}};
    }
  };
  struct Case {
    const char* name;
    StripeHealth held;
    StripeHealth reported;
    int64_t reported_commit_id;
    bool named;
    StripeHealth expected;
  };
  const Case cases[] = {
      {"kept up", H, H, 3, true, H},
      {"kept up, not named", H, H, 3, false, O},
      {"missed a commit", H, H, 2, true, O},
      {"never written", N, N, 3, true, N},
      {"lost", L, H, 3, true, L},
      {"did not answer", H, U, 3, true, O},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates({spec(c.held, 3), {H, 3, {3}}, {H, 3, {3}}}));
    if (c.held != L) holder->MarkOutdated(0);
    holder->Update(
        MakeStates(
            {spec(c.reported, c.reported_commit_id), {H, 3, {3}}, {H, 3, {3}}}),
        c.named ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(Healths(*holder)[0], c.expected);
    EXPECT_TRUE(holder->IsStripeUpToDate(1));
    EXPECT_EQ(holder->GetCurrentCommitId(), 3);
  }
}

// A write-back that reached the other stripes but not the relearned one:
// its state agrees with the commit, the row's objects do not, and the
// restore that the dirty stripes ask for brings it up.
TEST(EcStateHolderTest, RelearnedStripeThatMissedAWriteBackIsRestored) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 3, {3}}, {H, 3, {3}}, {H, 3, {3}}}));
  holder->MarkOutdated(2);
  holder->Update(
      MakeStates({{H, 3, {4}, true}, {H, 3, {4}, true}, {H, 3, {3}}}), {2});
  EXPECT_TRUE(holder->NeedsRestore());
  EXPECT_FALSE(holder->IsStripeOutdated(2));
}

// Stripes outdated because a restarted data service forgot their locks,
// locked again while the lease stood. The writer had written row 0 back at
// id 4 on the stripes in `written` (the write-back of the third failed on
// it alone where it is left out). Only a stripe that holds what was
// recorded, and what the healthy stripes hold, counts again.
TEST(EcStateHolderTest, StripeLockedAgainCountsOnlyWhenItHoldsWhatWasRecorded) {
  struct Case {
    const char* name;
    std::vector<int> written;
    std::vector<int> outdated;
    std::vector<StateSpec> reported;
    std::vector<StripeHealth> expected;
  };
  const StateSpec kept{H, 3, {4}, true};
  const Case cases[] = {
      {"holds the write-back", {0, 1, 2}, {0}, {kept, {}, {}}, {H, H, H}},
      {"the restart dropped the write-back",
       {0, 1, 2},
       {0},
       {{H, 3, {3}}, {}, {}},
       {O, H, H}},
      {"took this writer's commit in flight",
       {0, 1, 2},
       {0},
       {{H, 4, {4}}, {}, {}},
       {H, H, H}},
      {"took a commit this writer never stamped",
       {0, 1, 2},
       {0},
       {{H, 5, {4}}, {}, {}},
       {O, H, H}},
      {"ungracefully closed",
       {0, 1, 2},
       {0},
       {{H, 3, {4}, true, true}, {}, {}},
       {O, H, H}},
      {"did not answer",
       {0, 1, 2},
       {0},
       {{U, std::nullopt, {}}, {}, {}},
       {O, H, H}},
      {"every lock lost", {0, 1, 2}, {0, 1, 2}, {kept, kept, kept}, {H, H, H}},
      {"every lock lost, one stripe missed the write-back",
       {0, 1},
       {0, 1, 2},
       {kept, kept, {H, 3, {3}}},
       {H, H, O}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates({{H, 3, {3}}, {H, 3, {3}}, {H, 3, {3}}}));
    for (const int stripe : c.written) holder->ReflectWrite(stripe, 0, 4);
    for (const int stripe : c.outdated) holder->MarkOutdated(stripe);
    const std::vector<int> taken =
        holder->RelearnLockedStripes(c.outdated, MakeStates(c.reported));
    EXPECT_EQ(Healths(*holder), c.expected);
    for (const int stripe : taken) {
      EXPECT_EQ(c.expected[static_cast<size_t>(stripe)], H) << stripe;
    }
    EXPECT_EQ(holder->GetCurrentCommitId(), 3);
  }
}

// A data stripe that never held an object of a committed row (a hole)
// holds no id there while the others do: no lag. A row written since the
// commit that it misses is one.
TEST(EcStateHolderTest, StripeLockedAgainWithAHoleInACommittedRowCounts) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(
      MakeStates({{H, 3, {3, 3, 3}}, {H, 3, {3, 0, 3}}, {H, 3, {3, 3, 3}}}));
  holder->ReflectWrite(0, 2, 4);
  holder->ReflectWrite(2, 2, 4);
  holder->MarkOutdated(1);
  EXPECT_EQ(holder->RelearnLockedStripes(
                {1}, MakeStates({{}, {H, 3, {3, 0, 3}}, {}})),
            std::vector<int>{});
  EXPECT_EQ(Healths(*holder), (std::vector<StripeHealth>{H, O, H}));

  auto hole_only = MakeHolder(Geometry{.k = 2, .m = 1});
  hole_only->Update(
      MakeStates({{H, 3, {3, 3}}, {H, 3, {3, 0}}, {H, 3, {3, 3}}}));
  hole_only->MarkOutdated(1);
  EXPECT_EQ(hole_only->RelearnLockedStripes(
                {1}, MakeStates({{}, {H, 3, {3, 0}}, {}})),
            std::vector<int>{1});
  EXPECT_EQ(Healths(*hole_only), (std::vector<StripeHealth>{H, H, H}));
}

// A write-back of row 2 past the stripes' last row reached all three; a
// restart dropped it from data stripe 1 and the parity before the retry
// of data stripe 0's failed step wrote it there. Locked again, both show
// the rows they held before it: the data stripe may have held no object
// of that row, but the parity must code it, so it lags.
TEST(EcStateHolderTest, ParityLockedAgainShortOfARowWrittenSinceTheCommitLags) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 3, {3, 3}}, {H, 3, {3, 3}}, {H, 3, {3, 3}}}));
  holder->ReflectWrite(0, 2, 4);
  holder->MarkOutdated(1);
  holder->MarkOutdated(2);
  EXPECT_EQ(holder->RelearnLockedStripes(
                {1, 2}, MakeStates({{}, {H, 3, {3, 3}}, {H, 3, {3, 3}}})),
            std::vector<int>{1});
  EXPECT_EQ(Healths(*holder), (std::vector<StripeHealth>{H, H, O}));
}

// Every lock was lost while a truncation to commit id 4 was under way:
// 1.5 objects on stripe 0, one on stripe 1, two on the parity. The
// truncation records its cuts at its end; a stripe it cut already shows
// the cut (its last object stamped 4), one it has not cut yet shows what
// was recorded. Either counts again, and the record stays the one before
// the cuts until the truncation records them.
TEST(EcStateHolderTest, StripeLockedAgainDuringATruncationMayShowItsCut) {
  constexpr int64_t kObject = 1 << 20;
  const std::vector<int64_t> new_sizes = {kObject + kObject / 2, kObject,
                                          2 * kObject};
  const StateSpec uncut{H, 3, {3, 3, 3}, true};
  const std::vector<StateSpec> cut = {
      {H, 3, {3, 4}, true}, {H, 3, {4}, true}, {H, 3, {3, 4}, true}};
  struct Case {
    const char* name;
    bool in_flight;
    std::vector<StateSpec> reported;
    std::vector<StripeHealth> expected;
  };
  const Case cases[] = {
      {"every stripe cut", true, cut, {H, H, H}},
      {"one stripe not cut yet", true, {cut[0], uncut, cut[2]}, {H, H, H}},
      {"cut elsewhere than this truncation's end",
       true,
       {cut[0], {H, 3, {3, 3, 4}, true}, cut[2]},
       {H, O, H}},
      {"cut by a truncation this client does not know of",
       false,
       {cut[0], uncut, cut[2]},
       {O, H, O}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates({uncut, uncut, uncut}));
    if (c.in_flight) holder->NoteTruncationInFlight(4, new_sizes);
    for (int stripe = 0; stripe < 3; ++stripe) holder->MarkOutdated(stripe);
    holder->RelearnLockedStripes({0, 1, 2}, MakeStates(c.reported));
    EXPECT_EQ(Healths(*holder), c.expected);
    for (int stripe = 0; stripe < 3; ++stripe) {
      EXPECT_EQ(holder->GetObjectCommitIdsForStripe(stripe),
                (std::vector<int64_t>{3, 3, 3}))
          << stripe;
    }
    if (!c.in_flight) continue;
    holder->ReflectTruncate(4, new_sizes, {0, 1, 2});
    holder->ForgetTruncationInFlight();
    EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0),
              (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1),
              (std::vector<int64_t>{4}));
  }

  // Once the truncation ended, a cut it did not record is a change again.
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({uncut, uncut, uncut}));
  holder->NoteTruncationInFlight(4, new_sizes);
  holder->ForgetTruncationInFlight();
  holder->MarkOutdated(1);
  EXPECT_EQ(holder->RelearnLockedStripes({1}, MakeStates({{}, cut[1], {}})),
            std::vector<int>{});
}

// A truncation to commit id 4 cut stripes 0 and 2 but not stripe 1, whose
// lock was lost meanwhile (its cut may have been lost by a restart, or it
// was never sent). Locked again before the truncation ends, the stripe
// counts again only if it shows the cut: with the length it had before it
// would be taken for a stripe holding rows the others dropped.
TEST(EcStateHolderTest, StripeThatATruncationLeftBehindCountsAgainOnlyCut) {
  constexpr int64_t kObject = 1 << 20;
  const std::vector<int64_t> new_sizes = {kObject + kObject / 2, kObject,
                                          2 * kObject};
  const StateSpec uncut{H, 3, {3, 3, 3}, true};
  const StateSpec cut_1{H, 3, {4}, true};
  struct Case {
    const char* name;
    StateSpec reported;
    std::vector<StripeHealth> expected;
    std::vector<int64_t> recorded;
  };
  const Case cases[] = {
      {"still uncut", uncut, {H, O, H}, {4}},
      {"shows the cut", cut_1, {H, H, H}, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates({uncut, uncut, uncut}));
    holder->NoteTruncationInFlight(4, new_sizes);
    holder->MarkOutdated(1);
    holder->ReflectTruncate(4, new_sizes, {0, 2});
    holder->RelearnLockedStripes({1}, MakeStates({{}, c.reported, {}}));
    holder->ForgetTruncationInFlight();
    EXPECT_EQ(Healths(*holder), c.expected);
    EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1), c.recorded);
  }

  // A truncation of one stripe alone (a catch-up's) records nothing on the
  // others.
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({uncut, uncut, uncut}));
  holder->MarkOutdated(1);
  holder->ReflectTruncate(4, {kObject, 0, 0}, {0});
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(1),
            (std::vector<int64_t>{3, 3, 3}));
}

TEST(EcStateHolderTest, ObjectCommitIdAboveStripeCommitIdIsDemotedUnlessDirty) {
  CounterMetric& illegal = GetEcMetrics().illegal_stripe_commit_id;
  const int64_t before = illegal.Get();
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(MakeStates({{H, 4, {5}}, {H, 4, {4}}, {H, 4, {4}}}));
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(holder->GetStripeCommitIds(), (std::vector<int64_t>{0, 4, 4}));
  EXPECT_FALSE(holder->IsStripeDirty(0));
  EXPECT_EQ(illegal.Get(), before + 1);
  EXPECT_EQ(holder->GetMaxSeenCommitId(), 5);

  auto dirty = MakeHolder(Geometry{.k = 2, .m = 1});
  dirty->Update(MakeStates({{H, 4, {5}, true}, {H, 4, {4}}, {H, 4, {4}}}));
  EXPECT_TRUE(dirty->IsStripeUpToDate(0));
  EXPECT_TRUE(dirty->IsStripeDirty(0));
  EXPECT_EQ(illegal.Get(), before + 1);
}

TEST(EcStateHolderTest,
     UngracefullyClosedStripesAreOutdatedAndCountedPerUpdate) {
  CounterMetric& opened = GetEcMetrics().open_ungracefully_closed_stripe;
  const int64_t before = opened.Get();
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  const auto states =
      MakeStates({{H, 4, {4}, false, true}, {H, 4, {4}}, {H, 4, {4}}});
  holder->Update(states);
  EXPECT_TRUE(holder->IsStripeOutdated(0));
  EXPECT_EQ(opened.Get(), before + 1);
  holder->Update(states);
  EXPECT_EQ(opened.Get(), before + 2);
  EXPECT_EQ(holder->GetUngracefullyClosedStripes(), std::vector<int>{0});
}

TEST(EcStateHolderTest, DecreasingCommitIdThrowsOnlyWhenSomeStripeIsKnown) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(Uniform({H, H, H}, 9, {9}));
  holder->Update(MakeStates({{U, 3, {}}, {L, 2, {}}, {U, std::nullopt, {}}}));
  EXPECT_EQ(holder->GetCurrentCommitId(), 9);

  try {
    holder->Update(Uniform({H, H, H}, 8, {8}));
    FAIL() << "no exception";
  } catch (const VarneloException& e) {
    EXPECT_STREQ(e.what(), "EC commit ID of file decreased from 9 to 8");
  }
  EXPECT_EQ(holder->GetCurrentCommitId(), 9);
  // The merge's changes stay: the stripes now hold the lower commit id.
  EXPECT_EQ(holder->GetStripeCommitIds(), (std::vector<int64_t>{8, 0, 8}));
  EXPECT_FALSE(holder->IsStripeUpToDate(0));
  EXPECT_TRUE(holder->IsStripeLost(1));
}

// Stripes that missed commits may answer while those that took them do
// not: they lag, and the segment keeps its commit id. Only a stripe held
// at that id that now reports less tells that the services went back.
TEST(EcStateHolderTest, LaggingStripesAnsweringAloneDoNotLowerTheCommitId) {
  struct Case {
    const char* name;
    std::vector<StateSpec> held;
    std::vector<StateSpec> report;
    bool throws;
    const char* after;
  };
  const Case cases[] = {
      {"a stripe seen lagging answers alone",
       {{H, 9, {9}}, {H, 9, {9}}, {H, 5, {5}}},
       {{U, std::nullopt, {}}, {U, std::nullopt, {}}, {H, 5, {5}}},
       false,
       "[9] 9H 9H || 5O"},
      {"a stripe never heard from answers alone",
       {{H, 9, {9}}, {H, 9, {9}}, {U, std::nullopt, {}}},
       {{U, std::nullopt, {}}, {U, std::nullopt, {}}, {H, 5, {5}}},
       false,
       "[9] 9H 9H || 5O"},
      {"a lagging and a lost stripe answer",
       {{H, 9, {9}}, {H, 5, {5}}, {H, 9, {9}}},
       {{L, std::nullopt, {}}, {H, 5, {5}}, {U, std::nullopt, {}}},
       false,
       "[9] 0L 5O || 9H"},
      {"a stripe held up to date reports less",
       {{H, 9, {9}}, {H, 9, {9}}, {H, 9, {9}}},
       {{H, 8, {8}}, {U, std::nullopt, {}}, {U, std::nullopt, {}}},
       true,
       "[9] 8O 9H || 9H"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates(c.held));
    ASSERT_EQ(holder->GetCurrentCommitId(), 9);
    if (c.throws) {
      EXPECT_THROW(holder->Update(MakeStates(c.report)), VarneloException);
    } else {
      EXPECT_NO_THROW(holder->Update(MakeStates(c.report)));
    }
    EXPECT_EQ(holder->GetCurrentCommitId(), 9);
    EXPECT_EQ(holder->ShortDescription(), c.after);
  }
}

// A stripe that does not answer keeps its usable state only while the
// others report no commit past what was held of it: another writer may
// have committed in between, and what the stripe holds now is unknown.
TEST(EcStateHolderTest, UnansweredStripeBehindTheReportedCommitIsUnknown) {
  struct Case {
    const char* name;
    std::vector<StateSpec> held;
    std::vector<StateSpec> report;
    const char* after;
  };
  const std::vector<StateSpec> held_at_7 = {
      {H, 7, {7}}, {H, 7, {7}}, {H, 7, {7}}};
  const Case cases[] = {
      {"nothing committed since",
       held_at_7,
       {{H, 7, {7}}, {H, 7, {7}}, {U, std::nullopt, {}}},
       "[7] 7H 7H || 7H"},
      {"another writer committed since",
       held_at_7,
       {{H, 9, {7, 9}}, {H, 9, {7, 9}}, {U, std::nullopt, {}}},
       "[9] 9H 9H || 7U"},
      {"unused until another writer committed",
       {{H, 0, {}}, {H, 0, {}}, {H, 0, {}}},
       {{H, 9, {9}}, {H, 9, {9}}, {U, std::nullopt, {}}},
       "[9] 9H 9H || 0U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    holder->Update(MakeStates(c.held));
    holder->Update(MakeStates(c.report));
    EXPECT_EQ(holder->ShortDescription(), c.after);
  }
}

TEST(EcStateHolderTest, ReportOfWrongLengthThrowsAndChangesNothing) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  EXPECT_THROW(holder->Update(Uniform({H, H}, 1, {1})), VarneloException);
  EXPECT_THROW(holder->Update(Uniform({H, H, H, H}, 1, {1})), VarneloException);
  EXPECT_FALSE(holder->IsInitialized());
}

// What a broken or hostile data service may report: each such stripe is
// taken as one that did not answer, and the others still count.
TEST(EcStateHolderTest, ImpossibleReportedStatesCountAsUnavailableStripes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::vector<std::pair<std::string, StripeState>> cases;
  StripeState bad_health = MakeState({H, 4, {4}});
  bad_health.health = static_cast<StripeHealth>(9);
  cases.emplace_back("health 9", bad_health);
  StripeState negative_health = MakeState({H, 4, {4}});
  negative_health.health = static_cast<StripeHealth>(-1);
  cases.emplace_back("health -1", negative_health);
  cases.emplace_back("negative commit id", MakeState({H, -4, {}}));
  cases.emplace_back("maximal commit id", MakeState({H, kMax, {}}));
  cases.emplace_back("negative object id", MakeState({H, 4, {4, -1}}));
  cases.emplace_back("maximal object id", MakeState({H, 4, {kMax}, true}));
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
    std::vector<StripeState> states = Uniform({H, H, H}, 4, {4});
    states[1] = state;
    holder->Update(states);
    EXPECT_TRUE(holder->IsStripeUnknown(1));
    EXPECT_EQ(holder->GetCurrentCommitId(), 4);
    EXPECT_EQ(holder->GetMaxSeenCommitId(), 4);
    EXPECT_TRUE(holder->CanRead());
    EXPECT_EQ(holder->GetCommitIdToWriteBack(0), 5);
  }
}

TEST(EcStateHolderTest,
     EmergencyResetMakesEveryStripeReadableAndReplacesLaterStates) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(
      MakeStates({{H, 4, {4}, true}, {L, std::nullopt, {}}, {H, 3, {3}}}));
  holder->ResetForEmergencyReading();
  EXPECT_EQ(holder->ShortDescription(), "[4] 0H 0H || 0H");
  EXPECT_TRUE(holder->CanRead());
  EXPECT_FALSE(holder->CanWrite());
  holder->Update(MakeStates({{O, 7, {7}, true}, {L, 2, {}}, {U, 5, {}}}));
  EXPECT_EQ(holder->ShortDescription(), "[4] 1H 0L || 0U");
  EXPECT_EQ(holder->GetCurrentCommitId(), 4);
  EXPECT_EQ(holder->GetMaxSeenCommitId(), 4);
}

TEST(EcStateHolderTest, RefreshTakesStripesOneCommitBehindAndOutdatesOthers) {
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1});
  holder->Update(Uniform({H, H, H}, 6, {6}));
  const auto fresh = MakeStates({{H, 5, {5, 5}}, {N, 6, {}}, {U, 5, {}}});
  holder->RefreshStripes({0, 1, 2}, fresh);
  EXPECT_EQ(holder->GetObjectCommitIdsForStripe(0),
            (std::vector<int64_t>{5, 5}));
  EXPECT_TRUE(holder->IsStripeHealthyOrUnused(0));
  EXPECT_TRUE(holder->IsStripeOutdated(1));
  EXPECT_TRUE(holder->IsStripeUpToDate(2));
  EXPECT_THROW(holder->RefreshStripes({3}, fresh), std::out_of_range);
}

// Rows whose object commit ids the services report differently from what
// the holder recorded (another writer, a truncation, a crash) are handed
// out once; a client's own writes, recorded first, are no change.
TEST(EcStateHolderTest, ReportsRowsWhoseObjectCommitIdsChangedElsewhere) {
  const Geometry g{.k = 2, .m = 1, .coding_rows = 4};
  struct Case {
    const char* name;
    std::vector<StripeState> fresh;
    std::set<int64_t> changed;
  };
  const Case cases[] = {
      {"same ids", Uniform({H, H, H}, 6, {6, 5}), {}},
      {"one stripe rewrote row 1",
       MakeStates({{H, 7, {6, 7}}, {H, 7, {6, 5}}, {H, 7, {6, 5}}}),
       {1}},
      {"rows added and row 0 cut", Uniform({H, H, H}, 7, {0, 5, 7}), {0, 2}},
      {"truncated to nothing", Uniform({H, H, H}, 7, {}), {0, 1}},
      {"a stripe that did not answer says nothing",
       MakeStates({{U, 0, {}}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}),
       {}},
      // The report is outside input: ids past the segment's rows are no
      // rows of it.
      {"more ids than rows", Uniform({H, H, H}, 7, {6, 5, 0, 0, 9, 9, 9}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(g);
    holder->Update(Uniform({H, H, H}, 6, {6, 5}));
    EXPECT_FALSE(holder->HasChangedRows());
    holder->Update(c.fresh);
    EXPECT_EQ(holder->HasChangedRows(), !c.changed.empty());
    EXPECT_EQ(holder->TakeChangedRows(), c.changed);
    EXPECT_FALSE(holder->HasChangedRows());
    EXPECT_TRUE(holder->TakeChangedRows().empty());
  }

  auto holder = MakeHolder(g);
  holder->Update(Uniform({H, H, H}, 6, {6, 5}));
  holder->ReflectWrite(0, 1, 7);
  holder->Update(
      MakeStates({{H, 6, {6, 7}, true}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}));
  EXPECT_FALSE(holder->HasChangedRows()) << "the client's own write";
  holder->ReturnChangedRows({3});
  EXPECT_EQ(holder->TakeChangedRows(), (std::set<int64_t>{3}));
}

// A state read after this client wrote a row back, but before it committed,
// that shows the row's object at an older id on some stripe: the data
// service lost the write-back (a restart), and a sync must not vouch for
// it, unless a commit of it reached k stripes that still hold it. Changes
// to rows the client did not write since the commit are someone else's
// and lose nothing of its own. The row is half written, and needs a
// restore before a commit, only where the stripes may no longer code it
// together: fewer than k kept the write-back, yet not every stripe lost it
// alike.
TEST(EcStateHolderTest, ReportsWriteBacksTheDataServicesLost) {
  const Geometry g{.k = 2, .m = 1, .coding_rows = 4};
  struct Case {
    const char* name;
    std::vector<StripeState> fresh;
    bool lost;
    bool half_written;
  };
  const Case cases[] = {
      {"every stripe holds the write-back",
       MakeStates(
           {{H, 6, {6, 7}, true}, {H, 6, {6, 7}, true}, {H, 6, {6, 7}, true}}),
       false, false},
      {"one stripe holds the committed object again",
       MakeStates({{H, 6, {6, 7}, true}, {H, 6, {6, 5}}, {H, 6, {6, 7}, true}}),
       true, false},
      {"one stripe alone kept the write-back",
       MakeStates({{H, 6, {6, 7}, true}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}), true,
       true},
      {"every stripe lost the write-back alike", Uniform({H, H, H}, 6, {6, 5}),
       true, false},
      {"the object is gone", Uniform({H, H, H}, 6, {6}), true, false},
      {"the object is gone on one stripe, back at its commit on the others",
       MakeStates({{H, 6, {6}}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}), true, true},
      // What was held of it still counts: it may have kept the write-back.
      {"the stripes that answer lost it alike, one did not answer",
       MakeStates({{U, 0, {}}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}), true, true},
      {"a stripe that did not answer says nothing",
       MakeStates({{U, 0, {}}, {H, 6, {6, 7}, true}, {H, 6, {6, 7}, true}}),
       false, false},
      {"only a row not written since the commit changed",
       MakeStates(
           {{H, 6, {4, 7}, true}, {H, 6, {4, 7}, true}, {H, 6, {4, 7}, true}}),
       false, false},
      // A commit reached k stripes before the restart: they vouch for the
      // write-back, and the stripe that lost it lags.
      {"k stripes committed what one stripe lost",
       MakeStates({{H, 6, {6, 5}}, {H, 7, {6, 7}}, {H, 7, {6, 7}}}), false,
       false},
      {"fewer than k stripes committed it",
       MakeStates({{H, 6, {6, 5}}, {H, 6, {6, 5}}, {H, 7, {6, 7}}}), true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(g);
    holder->Update(Uniform({H, H, H}, 6, {6, 5}));
    holder->MarkCodingRowWritten(1);
    for (int stripe = 0; stripe < 3; ++stripe)
      holder->ReflectWrite(stripe, 1, 7);
    holder->Update(c.fresh);
    EXPECT_EQ(holder->HasHalfWrittenRows(), c.half_written);
    EXPECT_EQ(holder->TakeLostWriteBacks(), c.lost);
    EXPECT_FALSE(holder->TakeLostWriteBacks()) << "answered once";
  }
}

// The same loss, read in two steps after a restart: the one stripe that
// took this client's commit of the write-back answers first and raises the
// segment's commit id past the write-back's; the stripes that lost it
// answer next. One stripe's commit covers nothing: the loss stands.
TEST(EcStateHolderTest,
     LostWriteBackCountsWhenTheStripeThatTookTheCommitAloneAnsweredFirst) {
  const Geometry g{.k = 2, .m = 1, .coding_rows = 4};
  auto holder = MakeHolder(g);
  holder->Update(Uniform({H, H, H}, 6, {6, 5}));
  holder->MarkCodingRowWritten(1);
  for (int stripe = 0; stripe < 3; ++stripe) holder->ReflectWrite(stripe, 1, 7);
  holder->Update(MakeStates({{H, 7, {6, 7}}, {U, 0, {}}, {U, 0, {}}}));
  EXPECT_FALSE(holder->TakeLostWriteBacks());
  holder->Update(MakeStates({{U, 0, {}}, {H, 6, {6, 5}}, {H, 6, {6, 5}}}));
  EXPECT_TRUE(holder->TakeLostWriteBacks());
}

// A sync that failed answered for the write-backs before it: their loss,
// shown only by a later read, is not the next sync's to decline; a
// write-back of the row after that sync is again.
TEST(EcStateHolderTest, FailedSyncAnswersForLossesOfItsWriteBacksFoundLater) {
  const Geometry g{.k = 2, .m = 1, .coding_rows = 4};
  auto holder = MakeHolder(g);
  holder->Update(Uniform({H, H, H}, 6, {6, 5}));
  holder->MarkCodingRowWritten(1);
  for (int stripe = 0; stripe < 3; ++stripe) holder->ReflectWrite(stripe, 1, 7);
  holder->AnswerForWriteBacks();
  holder->Update(Uniform({H, H, H}, 6, {6, 5}));
  EXPECT_FALSE(holder->TakeLostWriteBacks()) << "answered by the failed sync";

  for (int stripe = 0; stripe < 3; ++stripe) holder->ReflectWrite(stripe, 1, 8);
  holder->MarkCodingRowWritten(1);
  holder->Update(Uniform({H, H, H}, 6, {6, 5}));
  EXPECT_TRUE(holder->TakeLostWriteBacks()) << "written back after it";
}

// A row that the client wrote back whole from its own copy after the loss
// was found makes that loss good, as long as the copy held everything the
// lost write-backs carried: they all started no earlier than the mark the
// row took, and none of the row's write-backs completed since the commit
// (it may have left the cache since). Other rows' losses still count.
TEST(EcStateHolderTest, WholeWriteBackFromTheCopyThatHeldItMakesALossGood) {
  const Geometry g{.k = 2, .m = 1, .coding_rows = 4};
  struct Case {
    const char* name;
    bool started_after_the_loss;
    bool completed_before;  // a write-back of the row since the commit
    int64_t rewritten_row;
    bool lost;
  };
  const Case cases[] = {
      {"rewritten by the write-backs that lost it", false, false, 1, false},
      {"the write-backs started after the loss was found", true, false, 1,
       true},
      {"a write-back of the row completed before", false, true, 1, true},
      {"another row rewritten", false, false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(g);
    holder->Update(Uniform({H, H, H}, 6, {6, 5, 6}));
    if (c.completed_before) holder->MarkCodingRowWrittenBack(1);
    int64_t started = holder->LossesRecorded();
    holder->MarkCodingRowWritten(1);
    for (int stripe = 0; stripe < 3; ++stripe)
      holder->ReflectWrite(stripe, 1, 7);
    holder->Update(Uniform({H, H, H}, 6, {6, 5, 6}));
    if (c.started_after_the_loss) started = holder->LossesRecorded();
    holder->ForgetLostWriteBacksRewrittenWhole(c.rewritten_row, started);
    EXPECT_EQ(holder->TakeLostWriteBacks(), c.lost);
  }
}

TEST(EcStateHolderTest, PublishesItsShortRenderingToTheOpenFileEntry) {
  auto info = MakeOpenFileInfo();
  auto holder = MakeHolder(Geometry{.k = 2, .m = 1}, info);
  holder->Update(Uniform({H, H, H}, 2, {2}));
  EXPECT_EQ(info->GetEcState(3), "[2] 2H 2H || 2H");
  holder->MarkLost(2);
  EXPECT_EQ(info->GetEcState(3), "[2] 2H 2H || 2L");
  holder->ReflectWrite(0, 1, 3);
  EXPECT_EQ(info->GetEcState(3), "[2] 2Hd 2H || 2L");
}

TEST(EcStateHolderTest, StripeNumbersAreRangeChecked) {
  auto holder = HolderWith(Geometry{.k = 2, .m = 1}, {H, H, H});
  for (const int stripe : {-1, 3, 1000}) {
    EXPECT_THROW(holder->IsStripeLost(stripe), std::out_of_range);
    EXPECT_THROW(holder->MarkLost(stripe), std::out_of_range);
    EXPECT_THROW(holder->GetObjectCommitId(stripe, 0), std::out_of_range);
    EXPECT_THROW(holder->ReflectWrite(stripe, 0, 9), std::out_of_range);
  }
}

}  // namespace
}  // namespace varnelo

namespace varnelo {
namespace {

using namespace testing_ec;  // NOLINT: the health letters

// Writers, collaborators that lock the holder's mutex for Unmutexed calls,
// readers of queries and of the open-file entry, all at once.
TEST(EcStateHolderConcurrencyTest, WritesMarksQueriesAndPublicationTogether) {
  auto info = MakeOpenFileInfo();
  Geometry g{.k = 4, .m = 2};
  g.coding_rows = 64;
  EcStateHolder holder("file", 3, g.coding_rows * g.object_size * g.k, g.k, g.m,
                       g.block_size, g.object_size, g.required_code_writes,
                       g.coding_rows, false, 2, info);
  holder.Update(Uniform({H, H, H, H, H, H}, 5, {5}));
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  for (int stripe = 0; stripe < 4; ++stripe) {
    threads.emplace_back([&, stripe] {
      for (int row = 0; row < kRounds; ++row) {
        holder.ReflectWrite(stripe, row % 64, 6);
        holder.MarkCodingRowWritten(row % 64);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      MutexLock lock(&holder.mutex());
      if (holder.IsStripeHealthyOrUnusedUnmutexed(5))
        holder.MarkOutdatedUnmutexed(5);
      (void)holder.ShortDescriptionUnmutexed();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)holder.CanRead();
      (void)holder.NeedsCommit();
      (void)holder.GetEcStatus();
      (void)holder.GetCommitIdToWriteBack(i % 64);
      (void)info->GetEcState(3);
    }
  });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(holder.NeedsCommit());
  EXPECT_TRUE(holder.IsStripeOutdated(5));
  for (int stripe = 0; stripe < 4; ++stripe) {
    EXPECT_EQ(holder.GetNumObjectCommitIdsForStripe(stripe), 64);
  }
  EXPECT_EQ(info->GetEcState(3), holder.ShortDescription());
}

}  // namespace
}  // namespace varnelo
