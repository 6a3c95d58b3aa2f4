// Copyright the libvarnelo authors.

#include "file/coded/stripe_set_recovery.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace varnelo {
namespace stripe_set_recovery_test {
namespace {

using State = StripeSetRecovery::State;
using Event = StripeSetRecovery::Event;
using Action = StripeSetRecovery::Action;
using Facts = StripeSetRecovery::Facts;

// What the segment saw, by name.
Facts Saw(std::initializer_list<const char*> seen) {
  Facts facts;
  for (const std::string what : seen) {
    if (what == "stale") facts.state_stale = true;
    if (what == "to catch up") facts.stripes_to_catch_up = true;
    if (what == "silent") facts.silent_stripes_hold_up = true;
    if (what == "rows") facts.rows_unwritten = true;
    if (what == "unreadable") facts.can_read = false;
    if (what == "EINTR") facts.interrupted = true;
  }
  return facts;
}

struct Happening {
  Event event;
  Facts facts;
};

Happening Flushed() { return {Event::kFlushed, {}}; }
Happening FlushFailed(std::initializer_list<const char*> seen = {}) {
  return {Event::kFlushFailed, Saw(seen)};
}
Happening CaughtUp(std::initializer_list<const char*> seen = {}) {
  return {Event::kCaughtUp, Saw(seen)};
}
Happening NothingCaughtUp(std::initializer_list<const char*> seen = {}) {
  return {Event::kNothingCaughtUp, Saw(seen)};
}

std::string Describe(const StripeSetRecovery::Step& step) {
  std::string text = StripeSetRecovery::StateName(step.state);
  text += ":";
  for (const Action action : step.actions) {
    text += " ";
    text += StripeSetRecovery::ActionName(action);
  }
  return text;
}

struct RecoveryCase {
  const char* name;
  std::vector<Happening> happenings;
  // The state and actions after the last happening.
  State state;
  std::vector<Action> actions;
};

// Each case starts from the first flush (StripeSetRecovery::Start).
const RecoveryCase kCases[] = {
    {"FlushGoesThrough", {Flushed()}, State::kDone, {}},
    {"FailureWithNothingToRecoverIsTheCallers",
     {FlushFailed({"rows", "silent"})},
     State::kFailed,
     {Action::kRethrow}},
    // A stripe locked again behind, or an outdated one the write-backs need.
    {"StripesThatLagAreCaughtUp",
     {FlushFailed({"to catch up"})},
     State::kCatchUp,
     {Action::kCatchUp}},
    {"FlushRunsAgainOnceAStripeCaughtUp",
     {FlushFailed({"to catch up"}), CaughtUp()},
     State::kCatchUp,
     {Action::kFlush}},
    {"FlushAfterTheCatchUpGoesThrough",
     {FlushFailed({"to catch up"}), CaughtUp(), Flushed()},
     State::kDone,
     {}},
    {"NothingCaughtUpFailsWithTheFirstFailure",
     {FlushFailed({"to catch up"}), NothingCaughtUp({"rows"})},
     State::kFailed,
     {Action::kRethrow}},
    // Stripes that did not answer may change which stripes are current.
    {"NothingCaughtUpWithSilentStripesRereadsForTheRows",
     {FlushFailed({"to catch up"}), NothingCaughtUp({"silent", "rows"})},
     State::kReread,
     {Action::kReread, Action::kCatchUp}},
    {"CatchUpThatFoundRowsOnlyARestoreBringsBackRestores",
     {FlushFailed({"to catch up"}), NothingCaughtUp({"stale"})},
     State::kRestore,
     {Action::kRestore, Action::kLiftRetryLimit, Action::kFlush}},
    {"FlushAfterTheCatchUpFailingOtherwiseIsTheCallers",
     {FlushFailed({"to catch up"}), CaughtUp(), FlushFailed({"rows"})},
     State::kFailed,
     {Action::kRethrow}},
    {"FlushAfterTheCatchUpInterruptedIsTheCallers",
     {FlushFailed({"to catch up"}), CaughtUp(),
      FlushFailed({"stale", "rows", "EINTR"})},
     State::kFailed,
     {Action::kRethrow}},
    {"FlushAfterTheCatchUpFindingTheStateStaleRereads",
     {FlushFailed({"to catch up"}), CaughtUp(), FlushFailed({"stale", "rows"})},
     State::kReread,
     {Action::kReread, Action::kCatchUp}},
    // A stale state: rows holding unwritten data go out whole first.
    {"StaleStateWithoutUnwrittenRowsRestores",
     {FlushFailed({"stale", "to catch up"})},
     State::kRestore,
     {Action::kRestore, Action::kLiftRetryLimit, Action::kFlush}},
    {"FlushAfterTheRestoreGoesThrough",
     {FlushFailed({"stale"}), Flushed()},
     State::kDone,
     {}},
    {"FlushAfterTheRestoreFailingIsTheCallers",
     {FlushFailed({"stale"}), FlushFailed({"stale"})},
     State::kFailed,
     {Action::kRethrow}},
    {"StaleStateWithUnwrittenRowsRereads",
     {FlushFailed({"stale", "rows"})},
     State::kReread,
     {Action::kReread, Action::kCatchUp}},
    {"ReadThatLeftRowsUnwrittenFlushes",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows", "unreadable"})},
     State::kReread,
     {Action::kFlush}},
    {"ReadThatWroteTheRowsRestores",
     {FlushFailed({"stale", "rows"}), CaughtUp({"stale", "unreadable"})},
     State::kRestore,
     {Action::kRestore, Action::kLiftRetryLimit, Action::kFlush}},
    {"FlushAfterTheReadGoesThrough",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}), Flushed()},
     State::kDone,
     {}},
    {"FlushAfterTheReadFailingAgainReadsOnceMore",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale", "rows"})},
     State::kReread,
     {Action::kKeepFailure, Action::kLimitRetries, Action::kRelockLostStripes,
      Action::kReread, Action::kCatchUp}},
    {"FlushAfterTheReadFailingWithTheStateNoLongerStaleIsTheCallers",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"rows"})},
     State::kFailed,
     {Action::kRethrow}},
    {"FlushAfterTheReadThatWroteTheRowsRestores",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale"})},
     State::kRestore,
     {Action::kRestore, Action::kLiftRetryLimit, Action::kFlush}},
    {"FlushAfterTheReadInterruptedIsTheCallers",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale", "rows", "EINTR"})},
     State::kFailed,
     {Action::kRethrow}},
    {"SecondReadLeavingTooFewStripesToLoadFromFailsAsTheFirst",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows", "unreadable"})},
     State::kFailed,
     {Action::kRethrowLast}},
    {"ThirdFailedFlushAfterAReadIsTheCallers",
     {FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale", "rows"}), CaughtUp({"rows"}),
      FlushFailed({"stale", "rows"}), NothingCaughtUp({"rows"}),
      FlushFailed({"stale", "rows"})},
     State::kFailed,
     {Action::kRethrow}},
    {"RunThatEndedTakesNoMoreEvents",
     {FlushFailed(), FlushFailed({"stale", "rows"})},
     State::kFailed,
     {}},
};

class StripeSetRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(StripeSetRecoveryTest, EventsLeadToTheStateAndItsActions) {
  const RecoveryCase& c = GetParam();
  StripeSetRecovery::Progress progress;
  StripeSetRecovery::Step step = StripeSetRecovery::Start();
  ASSERT_EQ("healthy: flush", Describe(step));
  for (const Happening& happening : c.happenings) {
    step = StripeSetRecovery::Next(&progress, happening.event, happening.facts);
    // The progress is where the step says the recovery is.
    EXPECT_EQ(StripeSetRecovery::StateName(step.state),
              std::string(StripeSetRecovery::StateName(progress.state)));
  }
  EXPECT_EQ(Describe(StripeSetRecovery::Step{c.state, c.actions, ""}),
            Describe(step));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StripeSetRecoveryTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<RecoveryCase>& info) {
      return std::string(info.param.name);
    });

// Every recovery ends within StripeSetRecovery::kMostSteps steps, whatever
// the outcomes and facts: the longest run from each progress reached, over
// every outcome of the step's last action (a flush went through or failed,
// a catch-up caught a stripe up or none) and every combination of facts.
int32_t LongestRecovery(
    const StripeSetRecovery::Progress& progress,
    const StripeSetRecovery::Step& step, int32_t depth,
    std::map<std::tuple<int, int, bool, int>, int32_t>* memo) {
  if (step.state == State::kDone || step.state == State::kFailed) return 1;
  if (depth > 2 * StripeSetRecovery::kMostSteps)
    return 4 * StripeSetRecovery::kMostSteps;
  const Action last = step.actions.back();
  const auto key =
      std::make_tuple(static_cast<int>(progress.state), progress.reads,
                      progress.after_catch_up, static_cast<int>(last));
  if (const auto it = memo->find(key); it != memo->end()) return it->second;
  const std::vector<Event> outcomes =
      last == Action::kCatchUp
          ? std::vector<Event>{Event::kCaughtUp, Event::kNothingCaughtUp}
          : std::vector<Event>{Event::kFlushed, Event::kFlushFailed};
  int32_t longest = 0;
  for (const Event event : outcomes) {
    for (int bits = 0; bits < 64; ++bits) {
      Facts facts;
      facts.state_stale = (bits & 1) != 0;
      facts.stripes_to_catch_up = (bits & 2) != 0;
      facts.silent_stripes_hold_up = (bits & 4) != 0;
      facts.rows_unwritten = (bits & 8) != 0;
      facts.can_read = (bits & 16) != 0;
      facts.interrupted = (bits & 32) != 0;
      StripeSetRecovery::Progress next = progress;
      const StripeSetRecovery::Step following =
          StripeSetRecovery::Next(&next, event, facts);
      longest = std::max(longest,
                         1 + LongestRecovery(next, following, depth + 1, memo));
    }
  }
  (*memo)[key] = longest;
  return longest;
}

TEST(StripeSetRecoveryBoundTest, EveryRecoveryEndsWithinTheMostSteps) {
  std::map<std::tuple<int, int, bool, int>, int32_t> memo;
  EXPECT_LE(LongestRecovery(StripeSetRecovery::Progress(),
                            StripeSetRecovery::Start(), 0, &memo),
            StripeSetRecovery::kMostSteps);
}

// The reads of the state without a repair are bounded: a flush whose rows
// keep failing ends after kStaleStateReads of them, whatever the catch-ups
// say.
TEST(StripeSetRecoveryReadsTest, RereadsEndAfterTheBound) {
  StripeSetRecovery::Progress progress;
  StripeSetRecovery::Step step = StripeSetRecovery::Start();
  int32_t reads = 0;
  for (int32_t i = 0; i < 10 && step.state != State::kFailed; ++i) {
    step = StripeSetRecovery::Next(&progress, Event::kFlushFailed,
                                   Saw({"stale", "rows"}));
    if (step.state == State::kReread) {
      ++reads;
      step = StripeSetRecovery::Next(&progress, Event::kNothingCaughtUp,
                                     Saw({"rows"}));
    }
  }
  EXPECT_EQ(State::kFailed, step.state);
  EXPECT_EQ(StripeSetRecovery::kStaleStateReads, reads);
  EXPECT_EQ(StripeSetRecovery::kStaleStateReads, progress.reads);
}

TEST(StripeSetRecoveryFlagsTest, StaleStateIsRepairedOnlyWithoutUnwrittenRows) {
  StripeSetRecovery recovery;
  EXPECT_FALSE(recovery.TakeStaleToRepair(false));
  recovery.MarkStale();
  EXPECT_TRUE(recovery.IsStale());
  EXPECT_FALSE(recovery.TakeStaleToRepair(true));
  EXPECT_TRUE(recovery.IsStale());
  EXPECT_TRUE(recovery.TakeStaleToRepair(false));
  EXPECT_FALSE(recovery.IsStale());
  recovery.MarkStale();
  recovery.ClearStale();
  EXPECT_FALSE(recovery.IsStale());
}

TEST(StripeSetRecoveryFlagsTest, RestoresArePutOffABoundedNumberOfTimesInARow) {
  StripeSetRecovery recovery;
  for (int32_t i = 0; i < 3; ++i) EXPECT_TRUE(recovery.PutOffRestore(3)) << i;
  EXPECT_FALSE(recovery.PutOffRestore(3));
  EXPECT_FALSE(recovery.PutOffRestore(3));
  recovery.RepairWentThrough();
  EXPECT_TRUE(recovery.PutOffRestore(3));
}

TEST(StripeSetRecoveryFlagsTest, RepairFailedForNowLeavesTheStateStale) {
  StripeSetRecovery recovery;
  EXPECT_EQ(0, recovery.stripes_gone_after_failed_repair());
  recovery.RepairFailedForNow(2);
  EXPECT_TRUE(recovery.IsStale());
  EXPECT_EQ(2, recovery.stripes_gone_after_failed_repair());
  recovery.CountStaleStateWriteback();
  recovery.CountStaleStateWriteback();
  EXPECT_EQ(2, recovery.stale_state_writebacks());
}

}  // namespace
}  // namespace stripe_set_recovery_test
}  // namespace varnelo
