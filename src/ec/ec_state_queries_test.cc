// Copyright the libvarnelo authors.

#include <cerrno>
#include <functional>
#include <optional>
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

// 4 data and 2 code stripes, one required code stripe write.
struct QueryCase {
  std::vector<StripeHealth> healths;
  bool can_read;
  bool can_write;
  bool tolerates_failed_for_write;
  int32_t required_parity_writes;
};

TEST(EcStateQueriesTest, ReadabilityAndWritabilityTable) {
  const std::vector<QueryCase> cases = {
      {{H, H, H, H, H, H}, true, true, true, 1},
      {{H, H, H, H, O, L}, true, false, false, 1},
      {{H, H, O, O, H, H}, true, false, false, 3},
      {{H, H, H, H, H, O}, true, true, true, 1},
      {{H, H, H, U, H, H}, true, true, true, 2},
      {{N, N, N, N, N, U}, true, true, true, 1},
      {{H, O, O, O, H, H}, false, false, false, 4},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.healths));
    auto holder = HolderWith(Geometry{}, c.healths);
    EXPECT_EQ(holder->CanRead(), c.can_read);
    EXPECT_EQ(holder->CanWrite(), c.can_write);
    EXPECT_EQ(holder->CanTolerateFailedStripesForWrite(),
              c.tolerates_failed_for_write);
    EXPECT_EQ(holder->GetRequiredParityWrites(), c.required_parity_writes);
  }
}

TEST(EcStateQueriesTest, EnsureReadableTellsLostDataFromUnavailableDevices) {
  EXPECT_NO_THROW(HolderWith(Geometry{}, {H, H, O, O, H, H})->EnsureReadable());
  const std::vector<
      std::tuple<std::vector<StripeHealth>, int, int, std::string>>
      cases = {
          {{H, O, O, O, H, H},
           EPERM,
           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
           "File file is not readable as too many stripes are outdated or "
           "lost."},
          {{H, O, O, U, H, H},
           EAGAIN,
           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
           "File file is not readable. Please make sure that all devices and "
           "services are available."},
      };
  for (const auto& [healths, posix_errno, code, text] : cases) {
    auto holder = HolderWith(Geometry{}, healths);
    try {
      holder->ThrowIfNotReadable();
      ADD_FAILURE() << "no exception";
    } catch (const EcErrorException& e) {
      EXPECT_EQ(e.posix_errno(), posix_errno);
      EXPECT_EQ(e.ec_error(), code);
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(EcStateQueriesTest, CountsAndListsByHealth) {
  auto holder = HolderWith(Geometry{}, {H, U, O, L, N, H});
  EXPECT_EQ(holder->CountHealthyOrUninitializedStripes(), 3);
  EXPECT_EQ(holder->CountUnknownStripes(), 1);
  EXPECT_EQ(holder->CountLostStripes(), 1);
  EXPECT_EQ(holder->CountOutdatedOrLostStripes(), 2);
  EXPECT_THAT(holder->GetCurrentHealthyStripes(), ElementsAre(0, 5));
  EXPECT_THAT(holder->GetCurrentUnhealthyStripes(), ElementsAre(1, 2, 3, 4));
  EXPECT_THAT(holder->GetStripesNotHealthyOrUnused(), ElementsAre(1, 2, 3));
  EXPECT_THAT(holder->GetAvailableStripes(), ElementsAre(0, 2, 4, 5));
  EXPECT_THAT(holder->GetStripeCommitIds(), ElementsAre(5, 0, 5, 0, 0, 5));
  EXPECT_TRUE(holder->NeedsCatchUp());
  EXPECT_TRUE(holder->HasUnavailableStripe());
  EXPECT_TRUE(holder->HasUnavailableDataStripe());
  // Data stripes below 2 and the code stripes, without stripe 5.
  EXPECT_THAT(holder->GetReadableStripesForRecovery(2, {5}), ElementsAre(0, 4));
  EXPECT_FALSE(holder->CanTolerateAdditionalFailures({0}));
  EXPECT_TRUE(HolderWith(Geometry{}, {H, H, H, O, H, H})->CanRebuild({3, 4}));
  EXPECT_FALSE(HolderWith(Geometry{}, {H, H, H, O, H, H})->CanRebuild({0, 4}));

  auto healthy = HolderWith(Geometry{}, {H, H, H, H, H, H});
  EXPECT_FALSE(healthy->NeedsCatchUp());
  EXPECT_FALSE(healthy->HasUnknownOutdatedOrLostStripe());
  auto code_only = HolderWith(Geometry{}, {H, H, H, H, U, L});
  EXPECT_FALSE(code_only->HasUnavailableDataStripe());
  EXPECT_TRUE(code_only->HasUnavailableStripe());
}

TEST(EcStateQueriesTest, SingleStripeTests) {
  auto holder = HolderWith(Geometry{}, {H, U, O, L, N, H});
  EXPECT_TRUE(holder->IsStripeUpToDate(0));
  EXPECT_FALSE(holder->IsStripeUpToDate(2));
  EXPECT_FALSE(holder->IsStripeUpToDate(4));  // UNUSED at commit id 0
  EXPECT_TRUE(holder->IsStripeAvailable(2));
  EXPECT_FALSE(holder->IsStripeAvailable(1));
  EXPECT_FALSE(holder->IsStripeAvailable(3));
  EXPECT_TRUE(holder->ShouldRegenerateTruncateZero(0));  // unset
  EXPECT_EQ(holder->CountPossiblyRegeneratedStripes(), 6);
}

TEST(EcStateQueriesTest, NeedsRestoreForDirtyStripesAtTheSegmentCommitId) {
  auto holder = MakeHolder(Geometry{});
  holder->Update(MakeStates({{H, 5, {5}, true},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}},
                             {H, 5, {5}}}));
  EXPECT_TRUE(holder->NeedsRestore());
  EXPECT_TRUE(holder->HasDirtyStripe());
  EXPECT_FALSE(HolderWith(Geometry{}, {H, H, H, H, O, O})->NeedsRestore());
  // Unreadable with fewer unknown stripes than code stripes: restore.
  EXPECT_TRUE(HolderWith(Geometry{}, {H, H, H, O, L, U})->NeedsRestore());
  // Unreadable because devices are missing: nothing to restore yet.
  EXPECT_FALSE(HolderWith(Geometry{}, {H, H, H, O, U, U})->NeedsRestore());
}

// Two data and two code stripes at commit 5; object commit id 6 of row 0 is
// a write-back that no commit covers, which a crash kept on some stripes.
TEST(EcStateQueriesTest, CodeStripesOffTheRowsWriteBack) {
  struct Case {
    const char* name;
    std::vector<StateSpec> stripes;
    std::vector<int> excluded;
    std::optional<std::vector<int>> off;
  };
  const StateSpec kept = {H, 5, {6}, true};
  const StateSpec missed = {H, 5, {5}};
  const StateSpec lost = {L, 5, {6}, true};
  const std::vector<Case> cases = {
      {"the last parity missed it",
       {kept, kept, kept, missed},
       {0},
       std::vector<int>{3}},
      {"both parities missed it",
       {kept, kept, missed, missed},
       {},
       std::vector<int>{2, 3}},
      {"every source holds it",
       {kept, kept, kept, kept},
       {0},
       std::vector<int>{}},
      {"a data stripe missed it",
       {kept, missed, kept, kept},
       {0},
       std::nullopt},
      {"too few stripes left",
       {kept, kept, kept, missed},
       {0, 2},
       std::nullopt},
      {"a lost stripe is an erasure",
       {kept, kept, lost, missed},
       {0},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 2, .m = 2});
    holder->Update(MakeStates(c.stripes));
    if (c.stripes[2].health == L) holder->MarkLost(2);
    EXPECT_EQ(holder->CodeStripesOffTheRowsWriteBack(0, 2, c.excluded), c.off);
  }
}

// Three data and two code stripes at commit 5. Data stripe 0 holds no
// object of row 1; the others took this client's write-back of the row
// at 6, which no commit covers. A decode of data stripe 1 (or of 1 and 2)
// reads stripe 0 beside the write-back; the load of a row to write into
// counts a hole that the write-back coded.
TEST(EcStateQueriesTest, HoleCodedByThisClientsWriteBack) {
  const StateSpec hole = {H, 5, {5}};
  const StateSpec written = {H, 5, {5, 6}, true};
  struct Case {
    const char* name;
    std::function<void(EcStateHolder*)> after;
    std::vector<int> excluded;
    bool disagree;
  };
  const std::vector<Case> cases = {
      {"no write-back coded the hole: it may be an object lost",
       [](EcStateHolder*) {},
       {1},
       true},
      {"the write-back coded it",
       [](EcStateHolder* h) { h->ReflectHoleCoded(0, 1, 6); },
       {1},
       false},
      {"a later write-back did not",
       [](EcStateHolder* h) {
         h->ReflectHoleCoded(0, 1, 6);
         for (int s = 1; s < 5; ++s) h->ReflectWrite(s, 1, 7);
       },
       {1},
       true},
      {"a state read shows it still without an object",
       [&](EcStateHolder* h) {
         h->ReflectHoleCoded(0, 1, 6);
         h->Update(MakeStates({hole, written, written, written, written}));
       },
       {1},
       false},
      {"a state read shows another stripe lost its object of the row",
       [&](EcStateHolder* h) {
         h->ReflectHoleCoded(0, 1, 6);
         h->Update(MakeStates({hole, written, hole, written, written}));
       },
       {1, 2},
       true},
      {"and no later write-back codes a hole of that row",
       [&](EcStateHolder* h) {
         h->Update(MakeStates({hole, written, hole, written, written}));
         for (const int s : {1, 3, 4}) h->ReflectWrite(s, 1, 7);
         h->ReflectHoleCoded(0, 1, 7);
       },
       {1, 2},
       true},
      {"the stripe was reset",
       [](EcStateHolder* h) {
         h->ReflectHoleCoded(0, 1, 6);
         h->ResetStripeToUnused(0);
       },
       {1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = MakeHolder(Geometry{.k = 3, .m = 2});
    const StateSpec before = {H, 5, {5, 5}};
    holder->Update(MakeStates({hole, before, before, before, before}));
    for (int s = 1; s < 5; ++s) holder->ReflectWrite(s, 1, 6);
    c.after(holder.get());
    ASSERT_TRUE(holder->IsStripeHealthyOrUnused(0));
    EXPECT_EQ(c.disagree, holder->WriteSourcesDisagree(1, 3, c.excluded));
    // Other decodes than a write's take no hole for coded.
    EXPECT_TRUE(holder->RowSourcesDisagree(1, 3, c.excluded));
  }
}

TEST(EcStateQueriesTest, EmergencyReadingNeverWrites) {
  auto holder = HolderWith(Geometry{}, {H, H, H, H, H, H});
  holder->ResetForEmergencyReading();
  EXPECT_TRUE(holder->CanRead());
  EXPECT_FALSE(holder->CanWrite());
}

TEST(EcStateQueriesTest, ObjectCommitIdsOfStripes) {
  auto holder = HolderWith(Geometry{}, {H, H, H, H, H, H}, 5, {3, 5});
  EXPECT_EQ(holder->GetObjectCommitId(0, 1), 5);
  EXPECT_EQ(holder->GetObjectCommitId(0, 2), 0);
  EXPECT_EQ(holder->GetObjectCommitId(0, 1000000), 0);
  EXPECT_THAT(holder->GetObjectCommitIdsForStripe(5), ElementsAre(3, 5));
  EXPECT_EQ(holder->GetNumObjectCommitIdsForStripe(5), 2);
  EXPECT_EQ(holder->GetMaxHealthyDataObjectRows(), 2);
}

TEST(EcStateQueriesTest, Geometry) {
  Geometry object_level{.k = 6, .m = 3};
  object_level.block_size = 4096;
  object_level.object_size = 1048576;
  auto holder = MakeHolder(object_level);
  const int64_t row = 6 * 1048576;
  EXPECT_EQ(holder->GetNumStripesForSize(10000), 1);
  EXPECT_EQ(holder->GetNumStripesForSize(0), 0);
  EXPECT_EQ(holder->GetNumStripesForSize(100 * row), 6);
  EXPECT_EQ(holder->GetStripesUsedInLastRow(row), 6);
  EXPECT_EQ(holder->GetStripesUsedInLastRow(3 * row), 6);
  EXPECT_EQ(holder->GetStripesUsedInLastRow(row + 1), 1);
  EXPECT_EQ(holder->GetStripesUsedInLastRow(row + 2 * 1048576 + 1), 3);
  EXPECT_EQ(holder->GetNumRowsForSize(0), 0);
  EXPECT_EQ(holder->GetNumRowsForSize(1), 1);
  EXPECT_EQ(holder->GetNumRowsForSize(row), 1);
  EXPECT_EQ(holder->GetNumCodingRows(row + 1), 2);
  EXPECT_EQ(holder->GetNumRequiredStripesForWrite(), 7);

  Geometry block_level = object_level;
  block_level.block_level = true;
  auto blocks = MakeHolder(block_level);
  EXPECT_EQ(blocks->GetNumStripesForSize(10000), 3);
  EXPECT_EQ(blocks->GetStripesUsedInLastRow(row + 4097), 2);
}

}  // namespace
}  // namespace varnelo
