// Copyright the libvarnelo authors.

#include "file/coded/restore_wait.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"

namespace varnelo {
namespace restore_wait_test {
namespace {

using State = RestoreWait::State;
using Event = RestoreWait::Event;
using Action = RestoreWait::Action;

// Two parity stripes.
constexpr int32_t kParities = 2;

struct Pass {
  Event event;
  bool silent = false;
  int32_t gone = 0;
};

std::string Describe(const RestoreWait::Step& step) {
  std::string text = RestoreWait::StateName(step.state);
  text += ":";
  for (const Action action : step.actions) {
    text += " ";
    text += RestoreWait::ActionName(action);
  }
  return text;
}

struct WaitCase {
  const char* name;
  std::vector<Pass> passes;
  // The state and actions after the last pass.
  State state;
  std::vector<Action> actions;
};

const Pass kRestored = {Event::kRestored};
const Pass kRestoredSilent = {Event::kRestored, true};
const Pass kFailedForNow = {Event::kFailedForNow};

const WaitCase kCases[] = {
    {"RestoredIsDone", {kRestored}, State::kDone, {}},
    {"DeclinedEnds", {{Event::kDeclined}}, State::kDeclined, {}},
    {"OtherFailureIsTheCallers",
     {{Event::kFailed}},
     State::kFailed,
     {Action::kRethrow}},
    {"SilentStripesMarkStaleAndWait",
     {kRestoredSilent},
     State::kPause,
     {Action::kMarkStale}},
    {"SilentStripesWithTooManyGoneForGoodAreDone",
     {{Event::kRestored, true, kParities + 1}},
     State::kDone,
     {}},
    {"FailedForNowWaits", {kFailedForNow}, State::kPause, {}},
    {"FailedForNowWithTooManyGoneForGoodIsThrown",
     {{Event::kFailedForNow, false, kParities + 1}},
     State::kFailed,
     {Action::kRethrow}},
    {"FailedForNowWithAsManyGoneAsParitiesWaits",
     {{Event::kFailedForNow, false, kParities}},
     State::kPause,
     {}},
    {"RestoredAfterAWaitIsDone", {kFailedForNow, kRestored}, State::kDone, {}},
    {"FiveWaitsAtMostThenThrown",
     {kFailedForNow, kFailedForNow, kFailedForNow, kFailedForNow, kFailedForNow,
      kFailedForNow},
     State::kFailed,
     {Action::kRethrow}},
    {"WaitsForSilentStripesAndFailuresCountTogether",
     {kRestoredSilent, kFailedForNow, kRestoredSilent, kFailedForNow,
      kRestoredSilent, kRestoredSilent},
     State::kDone,
     {}},
    // A pass refused for too many gone for good does not count.
    {"RefusedPassesDoNotCount",
     {{Event::kRestored, true, kParities + 1},
      kFailedForNow,
      kFailedForNow,
      kFailedForNow,
      kFailedForNow,
      kFailedForNow},
     State::kPause,
     {}},
};

class RestoreWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(RestoreWaitTest, StepAfterPasses) {
  const WaitCase& c = GetParam();
  RestoreWait::Progress progress;
  RestoreWait::Step step;
  for (const Pass& pass : c.passes) {
    ASSERT_NE(State::kFailed, step.state) << "ended before every pass";
    step = RestoreWait::Start(&progress);
    ASSERT_EQ(State::kRestore, step.state);
    RestoreWait::Facts facts;
    facts.silent_stripes_hold_up = pass.silent;
    facts.gone_for_good = pass.gone;
    facts.parity_stripes = kParities;
    step = RestoreWait::Next(&progress, pass.event, facts);
  }
  const RestoreWait::Step expected = {c.state, c.actions, ""};
  EXPECT_EQ(Describe(expected), Describe(step));
}

INSTANTIATE_TEST_SUITE_P(Sequences, RestoreWaitTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RestoreWaitEventTest, ExceptionsBecomeEvents) {
  EXPECT_EQ(
      Event::kFailedForNow,
      RestoreWait::EventOf(std::make_exception_ptr(EcErrorException(
          EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "away"))));
  EXPECT_EQ(Event::kFailed,
            RestoreWait::EventOf(std::make_exception_ptr(EcErrorException(
                EIO, EcErrorException::TOO_MANY_STRIPES_LOST, "lost"))));
  // Only the coded EAGAIN is a restore's failure for the moment.
  EXPECT_EQ(Event::kFailed, RestoreWait::EventOf(std::make_exception_ptr(
                                PosixErrorException(EAGAIN, "a"))));
  EXPECT_EQ(
      Event::kFailed,
      RestoreWait::EventOf(std::make_exception_ptr(std::runtime_error("x"))));
}

// The interpreter over passes: silent stripes hold up the first, the restore
// fails for the moment in the next four and goes through in the sixth; the
// stale mark is set once, for the silent stripes.
TEST(RestoreWaitRunTest, PassesWaitThenTheRestoreGoesThrough) {
  int restores = 0;
  int stale = 0;
  RestoreWait::Steps steps;
  steps.restore = [&]() -> bool {
    if (++restores == 1) return true;
    if (restores < 6) {
      throw EcErrorException(
          EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "away");
    }
    return true;
  };
  steps.silent_stripes_hold_up = [&] { return restores == 1; };
  steps.gone_after_read = [] { return 0; };
  steps.gone_after_failed_repair = [] { return 0; };
  steps.mark_stale = [&] { ++stale; };
  steps.parity_stripes = kParities;
  RestoreWait::Progress progress;
  std::vector<RestoreWait::Outcome> outcomes;
  for (int pass = 0; pass < 6; ++pass)
    outcomes.push_back(RestoreWait::RunPass(&progress, steps));
  using Outcome = RestoreWait::Outcome;
  EXPECT_EQ((std::vector<Outcome>{Outcome::kPause, Outcome::kPause,
                                  Outcome::kPause, Outcome::kPause,
                                  Outcome::kPause, Outcome::kRestored}),
            outcomes);
  EXPECT_EQ(1, stale);
  // A sixth wait is refused: the failure is thrown.
  steps.restore = []() -> bool {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "away");
  };
  EXPECT_THROW(RestoreWait::RunPass(&progress, steps), EcErrorException);
}

}  // namespace
}  // namespace restore_wait_test
}  // namespace varnelo
