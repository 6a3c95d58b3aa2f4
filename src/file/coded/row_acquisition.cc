// Copyright the libvarnelo authors.

#include "file/coded/row_acquisition.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/coded/coding_row.h"

namespace varnelo {

namespace {

using State = RowAcquisition::State;
using Event = RowAcquisition::Event;
using Action = RowAcquisition::Action;
using Step = RowAcquisition::Step;
using Progress = RowAcquisition::Progress;
using LoadFailure = RowAcquisition::LoadFailure;

Step Enter(Progress* progress, State state, std::vector<Action> actions,
           const char* note = "") {
  progress->state = state;
  return {state, std::move(actions), note};
}

Step Fail(Progress* progress, Action rethrow) {
  return Enter(progress, State::kFailed, {rethrow});
}

Step Take(Progress* progress) {
  return Enter(progress, State::kTake, {Action::kTake});
}

Step FromTake(Progress* progress, Event event,
              const RowAcquisition::Facts& facts) {
  if (event == Event::kDone) {
    if (progress->purpose == RowAcquisition::Purpose::kRead) {
      return Enter(progress, State::kDone, {});
    }
    return Enter(progress, State::kPrepare, {Action::kPrepare});
  }
  // The wait for room ended because the open rows' write-backs gave up
  // on stripes behind the state; after a restart that took every lock,
  // only the state read again and the restore that follows (which writes
  // such rows back whole first) bring those stripes back. The same holds
  // for the commit that a row written back under the current commit id
  // needs before it may be taken.
  if (event != Event::kStripesBehind) return Fail(progress, Action::kRethrow);
  if (progress->purpose == RowAcquisition::Purpose::kRead) {
    return Enter(progress, State::kNoRoom, {},
                 "found no room for its row behind rows that cannot be "
                 "written back; restoring the segment first");
  }
  // The background write-backs try a bounded number of times and each
  // failure ends the wait: the writer writes the open rows back itself, as
  // a flush does, catching up or restoring the stripes they need. Only an
  // interactive caller gives up with them.
  if (facts.interactive ||
      progress->flushes >= RowAcquisition::kWriterFlushesForRoom) {
    return Fail(progress, Action::kRethrow);
  }
  ++progress->flushes;
  return Enter(progress, State::kFlushForRoom, {Action::kFlushForRoom},
               "writes the open rows back itself");
}

Step FromPrepare(Progress* progress, Event event) {
  switch (event) {
    case Event::kDone:
      return Enter(progress, State::kDone, {});
    case Event::kRowToRestore:
      progress->load_failure = LoadFailure::kRowToRestore;
      break;
    case Event::kStripesBehind:
      progress->load_failure = LoadFailure::kStripesBehind;
      break;
    case Event::kEio:
      progress->load_failure = LoadFailure::kEio;
      break;
    default:
      return Fail(progress, Action::kRethrow);
  }
  // Fewer than k stripes agree on the row; a writer that wrote all of it
  // since its last sync needs no decode.
  return Enter(progress, State::kTakeKept,
               {Action::kKeepFailure, Action::kTakeKeptWhole});
}

Step FromTakeKept(Progress* progress, Event event) {
  if (event == Event::kDone) {
    return Enter(progress, State::kPrepareKept, {Action::kPrepare});
  }
  if (event != Event::kDeclined) return Fail(progress, Action::kRethrow);
  // A load that failed with another EIO is the write's failure. One that
  // gave up on stripes behind may have worked from a state out of date:
  // stripes locked again behind after a restart count as a whole until
  // their state is read again row by row, as the restore does, and most
  // rows still have k stripes that agree on them. The restore takes the
  // row itself (and writes back the rows that hold unwritten data first),
  // so the row goes back before it.
  if (progress->load_failure == LoadFailure::kEio) {
    return Fail(progress, Action::kRethrowKept);
  }
  if (progress->restores >= RowAcquisition::kRestoresForOneWrite) {
    return Enter(progress, State::kFailed,
                 {Action::kRelease, Action::kRethrowKept});
  }
  return Enter(progress, State::kRestore, {Action::kRelease, Action::kRestore},
               progress->load_failure == LoadFailure::kRowToRestore
                   ? "waits for the row's restore"
                   : "restores the segment before it loads the row again");
}

Step FromRestore(Progress* progress, Event event) {
  if (event == Event::kDone) {
    ++progress->restores;
    progress->flushes = 0;
    progress->load_failure = LoadFailure::kNone;
    return Take(progress);
  }
  if (event == Event::kDeclined) return Fail(progress, Action::kRethrowKept);
  // A restore that cannot be done for the moment leaves the load's EIO
  // as the write's failure; otherwise the restore's failure is.
  if ((event == Event::kFailedForNow || event == Event::kRowToRestore) &&
      progress->load_failure == LoadFailure::kStripesBehind) {
    return Enter(progress, State::kFailed, {Action::kRethrowKept},
                 "fails with the load's EIO: the restore failed for the "
                 "moment");
  }
  return Fail(progress, Action::kRethrow);
}

std::string Describe(const RowAcquisition::Steps& steps) {
  return steps.describe ? steps.describe() : std::string("a row");
}

}  // namespace

Step RowAcquisition::Start(Purpose purpose, Progress* progress) {
  *progress = Progress();
  progress->purpose = purpose;
  return Take(progress);
}

Step RowAcquisition::Next(Progress* progress, Event event, const Facts& facts) {
  switch (progress->state) {
    case State::kTake:
      return FromTake(progress, event, facts);
    case State::kFlushForRoom:
      // The flush's failure is the write's.
      if (event != Event::kDone) return Fail(progress, Action::kRethrow);
      return Take(progress);
    case State::kPrepare:
      return FromPrepare(progress, event);
    case State::kTakeKept:
      return FromTakeKept(progress, event);
    case State::kPrepareKept:
      if (event != Event::kDone) return Fail(progress, Action::kRethrow);
      return Enter(progress, State::kDone, {});
    case State::kRestore:
      return FromRestore(progress, event);
    case State::kDone:
    case State::kNoRoom:
    case State::kFailed:
      break;
  }
  VN_CHECK(false) << "row acquisition has ended in "
                  << StateName(progress->state) << ", event "
                  << EventName(event);
  return {};
}

const char* RowAcquisition::StateName(State state) {
  switch (state) {
    case State::kTake:
      return "take";
    case State::kFlushForRoom:
      return "flush-for-room";
    case State::kPrepare:
      return "prepare";
    case State::kTakeKept:
      return "take-kept";
    case State::kPrepareKept:
      return "prepare-kept";
    case State::kRestore:
      return "restore";
    case State::kDone:
      return "done";
    case State::kNoRoom:
      return "no-room";
    case State::kFailed:
      return "failed";
  }
  return "?";
}

const char* RowAcquisition::ActionName(Action action) {
  switch (action) {
    case Action::kTake:
      return "take";
    case Action::kFlushForRoom:
      return "flush-for-room";
    case Action::kPrepare:
      return "prepare";
    case Action::kKeepFailure:
      return "keep-failure";
    case Action::kTakeKeptWhole:
      return "take-kept-whole";
    case Action::kRelease:
      return "release";
    case Action::kRestore:
      return "restore";
    case Action::kRethrow:
      return "rethrow";
    case Action::kRethrowKept:
      return "rethrow-kept";
  }
  return "?";
}

const char* RowAcquisition::EventName(Event event) {
  switch (event) {
    case Event::kDone:
      return "done";
    case Event::kDeclined:
      return "declined";
    case Event::kRowToRestore:
      return "row-to-restore";
    case Event::kStripesBehind:
      return "stripes-behind";
    case Event::kFailedForNow:
      return "failed-for-now";
    case Event::kEio:
      return "eio";
    case Event::kFailed:
      return "failed";
  }
  return "?";
}

Event RowAcquisition::EventOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const RowToRestoreException&) {
    return Event::kRowToRestore;
  } catch (const EcErrorException& e) {
    if (e.posix_errno() == EIO &&
        e.ec_error() == EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY) {
      return Event::kStripesBehind;
    }
    if (e.posix_errno() == EAGAIN) return Event::kFailedForNow;
    return e.posix_errno() == EIO ? Event::kEio : Event::kFailed;
  } catch (const PosixErrorException& e) {
    return e.posix_errno() == EIO ? Event::kEio : Event::kFailed;
  } catch (...) {
    return Event::kFailed;
  }
}

bool RowAcquisition::Run(Purpose purpose, const Steps& steps) {
  Progress progress;
  Step step = Start(purpose, &progress);
  // The failure of the last action that failed, and the one kept.
  std::exception_ptr failure;
  std::exception_ptr kept;
  std::string failure_text;
  std::string kept_text;
  for (int32_t taken = 0; taken < kMostSteps; ++taken) {
    std::optional<Event> event;
    for (const Action action : step.actions) {
      try {
        switch (action) {
          case Action::kTake:
            steps.take();
            event = Event::kDone;
            break;
          case Action::kFlushForRoom:
            steps.flush_for_room();
            event = Event::kDone;
            break;
          case Action::kPrepare:
            steps.prepare();
            event = Event::kDone;
            break;
          case Action::kKeepFailure:
            kept = failure;
            kept_text = failure_text;
            break;
          case Action::kTakeKeptWhole:
            event = steps.take_kept_whole(kept_text) ? Event::kDone
                                                     : Event::kDeclined;
            break;
          case Action::kRelease:
            steps.release();
            break;
          case Action::kRestore:
            event = steps.restore() ? Event::kDone : Event::kDeclined;
            break;
          case Action::kRethrow:
            std::rethrow_exception(failure);
          case Action::kRethrowKept:
            std::rethrow_exception(kept);
        }
      } catch (const std::exception& e) {
        if (action == Action::kRethrow || action == Action::kRethrowKept) {
          throw;
        }
        // The one place where an action's exception becomes an event.
        failure = std::current_exception();
        failure_text = e.what();
        event = EventOf(failure);
        break;
      }
    }
    if (step.state == State::kDone) return true;
    if (step.state == State::kNoRoom) return false;
    VN_CHECK(event.has_value()) << "row acquisition of " << Describe(steps)
                                << " in " << StateName(step.state);
    Facts facts;
    facts.interactive = steps.interactive && steps.interactive();
    step = Next(&progress, *event, facts);
    if (*step.note != '\0') {
      VN_LOG(kLogWarning) << (purpose == Purpose::kRead ? "Read of "
                                                        : "Write into ")
                          << Describe(steps) << " " << step.note << ": "
                          << failure_text;
    }
  }
  VN_CHECK(false) << "row acquisition of " << Describe(steps) << " ran "
                  << kMostSteps << " steps, in " << StateName(step.state);
  return false;
}

}  // namespace varnelo
