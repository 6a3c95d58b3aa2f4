// Copyright the libvarnelo authors.

#include "file/coded/row_acquisition.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/exceptions.h"
#include "file/coded/coding_row.h"

namespace varnelo {
namespace row_acquisition_test {
namespace {

using State = RowAcquisition::State;
using Event = RowAcquisition::Event;
using Action = RowAcquisition::Action;
using Purpose = RowAcquisition::Purpose;

struct Happening {
  Event event;
  bool interactive = false;
};

std::string Describe(const RowAcquisition::Step& step) {
  std::string text = RowAcquisition::StateName(step.state);
  text += ":";
  for (const Action action : step.actions) {
    text += " ";
    text += RowAcquisition::ActionName(action);
  }
  return text;
}

struct AcquisitionCase {
  const char* name;
  Purpose purpose;
  std::vector<Happening> happenings;
  // The state and actions after the last happening.
  State state;
  std::vector<Action> actions;
};

constexpr Happening kDone = {Event::kDone};
constexpr Happening kDeclined = {Event::kDeclined};
constexpr Happening kRowToRestore = {Event::kRowToRestore};
constexpr Happening kStripesBehind = {Event::kStripesBehind};
constexpr Happening kStripesBehindInteractive = {Event::kStripesBehind, true};
constexpr Happening kFailedForNow = {Event::kFailedForNow};
constexpr Happening kEio = {Event::kEio};
constexpr Happening kFailed = {Event::kFailed};

constexpr Purpose kWrite = Purpose::kWrite;
constexpr Purpose kRead = Purpose::kRead;

// Each case starts from the take (RowAcquisition::Start).
const AcquisitionCase kCases[] = {
    // --- A read only takes the row ---
    {"ReadHoldsTheRow", kRead, {kDone}, State::kDone, {}},
    {"ReadShortOfRoomRestoresFirst",
     kRead,
     {kStripesBehind},
     State::kNoRoom,
     {}},
    {"ReadShortOfRoomInteractiveRestoresFirstToo",
     kRead,
     {kStripesBehindInteractive},
     State::kNoRoom,
     {}},
    {"ReadFailureIsTheReaders",
     kRead,
     {kEio},
     State::kFailed,
     {Action::kRethrow}},
    {"ReadRowToRestoreAtTheTakeIsTheReaders",
     kRead,
     {kRowToRestore},
     State::kFailed,
     {Action::kRethrow}},

    // --- The take of a write ---
    {"WriteTakesThenPrepares",
     kWrite,
     {kDone},
     State::kPrepare,
     {Action::kPrepare}},
    {"WriteHoldsThePreparedRow", kWrite, {kDone, kDone}, State::kDone, {}},
    {"WriteShortOfRoomFlushesItself",
     kWrite,
     {kStripesBehind},
     State::kFlushForRoom,
     {Action::kFlushForRoom}},
    {"WriteTakesAgainAfterItsFlush",
     kWrite,
     {kStripesBehind, kDone},
     State::kTake,
     {Action::kTake}},
    {"WriteFlushFailureIsTheWrites",
     kWrite,
     {kStripesBehind, kEio},
     State::kFailed,
     {Action::kRethrow}},
    {"InteractiveWriteGivesUpWithTheWriteBacks",
     kWrite,
     {kStripesBehindInteractive},
     State::kFailed,
     {Action::kRethrow}},
    {"WriteFlushesForRoomThreeTimesAtMost",
     kWrite,
     {kStripesBehind, kDone, kStripesBehind, kDone, kStripesBehind, kDone,
      kStripesBehind},
     State::kFailed,
     {Action::kRethrow}},
    {"WriteTakeOtherFailureIsTheWrites",
     kWrite,
     {kFailedForNow},
     State::kFailed,
     {Action::kRethrow}},

    // --- The load of a write's block rows ---
    {"RowToRestoreTriesTheBytesKept",
     kWrite,
     {kDone, kRowToRestore},
     State::kTakeKept,
     {Action::kKeepFailure, Action::kTakeKeptWhole}},
    {"LoadThatGaveUpTriesTheBytesKept",
     kWrite,
     {kDone, kStripesBehind},
     State::kTakeKept,
     {Action::kKeepFailure, Action::kTakeKeptWhole}},
    {"LoadEioTriesTheBytesKept",
     kWrite,
     {kDone, kEio},
     State::kTakeKept,
     {Action::kKeepFailure, Action::kTakeKeptWhole}},
    {"LoadOtherFailureIsTheWrites",
     kWrite,
     {kDone, kFailed},
     State::kFailed,
     {Action::kRethrow}},
    {"LoadFailedForNowIsTheWrites",
     kWrite,
     {kDone, kFailedForNow},
     State::kFailed,
     {Action::kRethrow}},
    {"BytesKeptArePreparedOver",
     kWrite,
     {kDone, kRowToRestore, kDone},
     State::kPrepareKept,
     {Action::kPrepare}},
    {"BytesKeptHoldTheRow",
     kWrite,
     {kDone, kEio, kDone, kDone},
     State::kDone,
     {}},
    {"PrepareOverBytesKeptFailureIsTheWrites",
     kWrite,
     {kDone, kRowToRestore, kDone, kRowToRestore},
     State::kFailed,
     {Action::kRethrow}},
    {"LoadEioWithoutBytesKeptIsTheWrites",
     kWrite,
     {kDone, kEio, kDeclined},
     State::kFailed,
     {Action::kRethrowKept}},

    // --- The restore ---
    {"RowToRestoreWithoutBytesKeptRestores",
     kWrite,
     {kDone, kRowToRestore, kDeclined},
     State::kRestore,
     {Action::kRelease, Action::kRestore}},
    {"LoadThatGaveUpWithoutBytesKeptRestores",
     kWrite,
     {kDone, kStripesBehind, kDeclined},
     State::kRestore,
     {Action::kRelease, Action::kRestore}},
    {"TakesAgainAfterTheRestore",
     kWrite,
     {kDone, kRowToRestore, kDeclined, kDone},
     State::kTake,
     {Action::kTake}},
    {"RestoreRefusedKeepsTheLoadsFailure",
     kWrite,
     {kDone, kRowToRestore, kDeclined, kDeclined},
     State::kFailed,
     {Action::kRethrowKept}},
    {"RestoreFailureIsTheWritesForRowsToRestore",
     kWrite,
     {kDone, kRowToRestore, kDeclined, kFailedForNow},
     State::kFailed,
     {Action::kRethrow}},
    {"RestoreFailedForNowKeepsTheLoadsEio",
     kWrite,
     {kDone, kStripesBehind, kDeclined, kFailedForNow},
     State::kFailed,
     {Action::kRethrowKept}},
    {"RestoreRowToRestoreKeepsTheLoadsEio",
     kWrite,
     {kDone, kStripesBehind, kDeclined, kRowToRestore},
     State::kFailed,
     {Action::kRethrowKept}},
    {"RestoreEioAfterALoadThatGaveUpIsTheRestores",
     kWrite,
     {kDone, kStripesBehind, kDeclined, kEio},
     State::kFailed,
     {Action::kRethrow}},
    {"TwoRestoresAtMost",
     kWrite,
     {kDone, kRowToRestore, kDeclined, kDone, kDone, kRowToRestore, kDeclined,
      kDone, kDone, kRowToRestore, kDeclined},
     State::kFailed,
     {Action::kRelease, Action::kRethrowKept}},
    {"FlushesForRoomCountAgainAfterARestore",
     kWrite,
     {kStripesBehind, kDone, kStripesBehind, kDone, kStripesBehind, kDone,
      kDone, kRowToRestore, kDeclined, kDone, kStripesBehind},
     State::kFlushForRoom,
     {Action::kFlushForRoom}},
};

class RowAcquisitionTest : public ::testing::TestWithParam<AcquisitionCase> {};

TEST_P(RowAcquisitionTest, StepAfterEvents) {
  const AcquisitionCase& c = GetParam();
  RowAcquisition::Progress progress;
  RowAcquisition::Step step = RowAcquisition::Start(c.purpose, &progress);
  EXPECT_EQ(State::kTake, step.state);
  for (const Happening& happening : c.happenings) {
    ASSERT_NE(State::kDone, step.state) << "ended before every event";
    ASSERT_NE(State::kNoRoom, step.state) << "ended before every event";
    ASSERT_NE(State::kFailed, step.state) << "ended before every event";
    RowAcquisition::Facts facts;
    facts.interactive = happening.interactive;
    step = RowAcquisition::Next(&progress, happening.event, facts);
  }
  const RowAcquisition::Step expected = {c.state, c.actions, ""};
  EXPECT_EQ(Describe(expected), Describe(step));
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RowAcquisitionTest, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<AcquisitionCase>& info) {
      return std::string(info.param.name);
    });

// Every acquisition ends, within RowAcquisition::kMostSteps steps, whatever
// the events and facts: the longest run from each progress reached, over
// every event and fact (a progress decides all that follows; a cycle would
// run into the depth bound).
int32_t LongestRun(
    const RowAcquisition::Progress& progress, int32_t depth,
    std::map<std::tuple<int, int, int, int, int>, int32_t>* memo) {
  if (progress.state == State::kDone || progress.state == State::kNoRoom ||
      progress.state == State::kFailed) {
    return 1;
  }
  if (depth > 2 * RowAcquisition::kMostSteps)
    return 4 * RowAcquisition::kMostSteps;
  const auto key = std::make_tuple(static_cast<int>(progress.purpose),
                                   static_cast<int>(progress.state),
                                   progress.flushes, progress.restores,
                                   static_cast<int>(progress.load_failure));
  if (const auto it = memo->find(key); it != memo->end()) return it->second;
  int32_t longest = 0;
  for (int e = 0; e <= static_cast<int>(Event::kFailed); ++e) {
    for (const bool interactive : {false, true}) {
      RowAcquisition::Progress next = progress;
      RowAcquisition::Facts facts;
      facts.interactive = interactive;
      RowAcquisition::Next(&next, static_cast<Event>(e), facts);
      longest = std::max(longest, 1 + LongestRun(next, depth + 1, memo));
    }
  }
  (*memo)[key] = longest;
  return longest;
}

TEST(RowAcquisitionBoundTest, EveryAcquisitionEndsWithinTheMostSteps) {
  for (const Purpose purpose : {kWrite, kRead}) {
    RowAcquisition::Progress progress;
    RowAcquisition::Start(purpose, &progress);
    std::map<std::tuple<int, int, int, int, int>, int32_t> memo;
    EXPECT_LE(LongestRun(progress, 0, &memo), RowAcquisition::kMostSteps);
  }
}

// The one place that turns exceptions into events.
TEST(RowAcquisitionEventTest, ExceptionsBecomeEvents) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    Event event;
  };
  const Case cases[] = {
      {"row to restore", std::make_exception_ptr(RowToRestoreException("r")),
       Event::kRowToRestore},
      {"stripes behind",
       std::make_exception_ptr(EcErrorException(
           EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY, "b")),
       Event::kStripesBehind},
      {"other coded EIO",
       std::make_exception_ptr(EcErrorException(
           EIO, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "u")),
       Event::kEio},
      {"coded EAGAIN",
       std::make_exception_ptr(
           EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, "a")),
       Event::kFailedForNow},
      {"coded EPERM",
       std::make_exception_ptr(
           EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR, "p")),
       Event::kFailed},
      {"EIO", std::make_exception_ptr(PosixErrorException(EIO, "e")),
       Event::kEio},
      {"EINTR", std::make_exception_ptr(PosixErrorException(EINTR, "i")),
       Event::kFailed},
      {"other", std::make_exception_ptr(std::runtime_error("x")),
       Event::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(RowAcquisition::EventName(c.event),
                 RowAcquisition::EventName(RowAcquisition::EventOf(c.failure)));
  }
}

// The interpreter: the actions run in order, the failure named is thrown,
// and a row to restore that no restore brings back ends the write within
// the restores allowed.
TEST(RowAcquisitionRunTest, RestoresTwiceThenThrowsTheLoadsFailure) {
  std::vector<std::string> ran;
  RowAcquisition::Steps steps;
  steps.take = [&] { ran.push_back("take"); };
  steps.prepare = [&] {
    ran.push_back("prepare");
    throw RowToRestoreException("sources disagree");
  };
  steps.take_kept_whole = [&](const std::string& failure) {
    ran.push_back("kept " + failure);
    return false;
  };
  steps.release = [&] { ran.push_back("release"); };
  steps.restore = [&] {
    ran.push_back("restore");
    return true;
  };
  try {
    RowAcquisition::Run(Purpose::kWrite, steps);
    ADD_FAILURE() << "no exception";
  } catch (const RowToRestoreException& e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("sources disagree"));
  }
  const std::vector<std::string> round = {"take", "prepare",
                                          "kept sources disagree", "release"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.insert(expected.end(), round.begin(), round.end());
    if (i < 2) expected.push_back("restore");
  }
  EXPECT_EQ(expected, ran);
}

TEST(RowAcquisitionRunTest, ReadShortOfRoomAnswersFalseAndOtherFailuresPassOn) {
  RowAcquisition::Steps steps;
  steps.take = [] {
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "no room");
  };
  EXPECT_FALSE(RowAcquisition::Run(Purpose::kRead, steps));
  steps.take = [] {};
  EXPECT_TRUE(RowAcquisition::Run(Purpose::kRead, steps));
  steps.take = [] { throw PosixErrorException(EINTR, "interrupted"); };
  try {
    RowAcquisition::Run(Purpose::kRead, steps);
    ADD_FAILURE() << "no exception";
  } catch (const PosixErrorException& e) {
    EXPECT_EQ(EINTR, e.posix_errno());
  }
}

// A restore that fails for the moment after a load that gave up: the
// write fails with the load's EIO, not the restore's EAGAIN.
TEST(RowAcquisitionRunTest, RestoreFailedForNowThrowsTheLoadsEio) {
  RowAcquisition::Steps steps;
  steps.take = [] {};
  steps.prepare = [] {
    throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "load");
  };
  steps.take_kept_whole = [](const std::string&) { return false; };
  steps.release = [] {};
  steps.restore = []() -> bool {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, "away");
  };
  try {
    RowAcquisition::Run(Purpose::kWrite, steps);
    ADD_FAILURE() << "no exception";
  } catch (const EcErrorException& e) {
    EXPECT_EQ(EIO, e.posix_errno());
    EXPECT_NE(std::string::npos, std::string(e.what()).find("load"));
  }
}

}  // namespace
}  // namespace row_acquisition_test
}  // namespace varnelo
