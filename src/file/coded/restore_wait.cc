// Copyright the libvarnelo authors.

#include "file/coded/restore_wait.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"

namespace varnelo {

namespace {

using WaitState = RestoreWait::State;
using WaitEvent = RestoreWait::Event;
using WaitAction = RestoreWait::Action;
using WaitStep = RestoreWait::Step;
using WaitProgress = RestoreWait::Progress;

WaitStep EnterWait(WaitProgress* progress, WaitState state,
                   std::vector<WaitAction> actions, const char* note = "") {
  progress->state = state;
  return {state, std::move(actions), note};
}

// Whether the pass may wait once more, which counts it.
bool MayWait(WaitProgress* progress, const RestoreWait::Facts& facts) {
  return facts.gone_for_good <= facts.parity_stripes &&
         progress->passes++ < RestoreWait::kPassesWhileStripesAway;
}

std::string DescribeWait(const RestoreWait::Steps& steps) {
  return steps.describe ? steps.describe() : std::string("A restore");
}

}  // namespace

RestoreWait::Step RestoreWait::Start(Progress* progress) {
  return EnterWait(progress, State::kRestore, {Action::kRestore});
}

RestoreWait::Step RestoreWait::Next(Progress* progress, Event event,
                                    const Facts& facts) {
  VN_CHECK(progress->state == State::kRestore)
      << "restore wait in " << StateName(progress->state) << ", event "
      << EventName(event);
  switch (event) {
    case Event::kRestored:
      if (!facts.silent_stripes_hold_up || !MayWait(progress, facts)) {
        return EnterWait(progress, State::kDone, {});
      }
      return EnterWait(progress, State::kPause, {Action::kMarkStale},
                       "waits for stripes that did not answer the read of its "
                       "state");
    case Event::kDeclined:
      return EnterWait(progress, State::kDeclined, {});
    case Event::kFailedForNow:
      if (!MayWait(progress, facts)) {
        return EnterWait(progress, State::kFailed, {Action::kRethrow});
      }
      return EnterWait(progress, State::kPause, {},
                       "waits for stripes to restore its rows");
    case Event::kFailed:
      break;
  }
  return EnterWait(progress, State::kFailed, {Action::kRethrow});
}

const char* RestoreWait::StateName(State state) {
  switch (state) {
    case State::kRestore:
      return "restore";
    case State::kPause:
      return "pause";
    case State::kDone:
      return "done";
    case State::kDeclined:
      return "declined";
    case State::kFailed:
      return "failed";
  }
  return "?";
}

const char* RestoreWait::ActionName(Action action) {
  switch (action) {
    case Action::kRestore:
      return "restore";
    case Action::kMarkStale:
      return "mark-stale";
    case Action::kRethrow:
      return "rethrow";
  }
  return "?";
}

const char* RestoreWait::EventName(Event event) {
  switch (event) {
    case Event::kRestored:
      return "restored";
    case Event::kDeclined:
      return "declined";
    case Event::kFailedForNow:
      return "failed-for-now";
    case Event::kFailed:
      return "failed";
  }
  return "?";
}

RestoreWait::Event RestoreWait::EventOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EcErrorException& e) {
    return e.posix_errno() == EAGAIN ? Event::kFailedForNow : Event::kFailed;
  } catch (...) {
    return Event::kFailed;
  }
}

RestoreWait::Outcome RestoreWait::RunPass(Progress* progress,
                                          const Steps& steps) {
  Step step = Start(progress);
  std::exception_ptr failure;
  std::string failure_text;
  Event event = Event::kRestored;
  Facts facts;
  facts.parity_stripes = steps.parity_stripes;
  try {
    event = steps.restore() ? Event::kRestored : Event::kDeclined;
    if (event == Event::kRestored) {
      facts.silent_stripes_hold_up =
          steps.silent_stripes_hold_up && steps.silent_stripes_hold_up();
      // Counted only when a wait is in question, as the count asks the
      // lease holder.
      if (facts.silent_stripes_hold_up)
        facts.gone_for_good = steps.gone_after_read();
    }
  } catch (const std::exception& e) {
    // The one place where the restore's exception becomes an event.
    failure = std::current_exception();
    failure_text = e.what();
    event = EventOf(failure);
    if (event == Event::kFailedForNow) {
      facts.gone_for_good = steps.gone_after_failed_repair();
    }
  }
  step = Next(progress, event, facts);
  if (*step.note != '\0') {
    VN_LOG(kLogWarning) << DescribeWait(steps) << " " << step.note
                        << (failure_text.empty() ? "" : ": ") << failure_text;
  }
  for (const Action action : step.actions) {
    switch (action) {
      case Action::kRestore:
        break;
      case Action::kMarkStale:
        steps.mark_stale();
        break;
      case Action::kRethrow:
        std::rethrow_exception(failure);
    }
  }
  switch (step.state) {
    case State::kPause:
      return Outcome::kPause;
    case State::kDeclined:
      return Outcome::kDeclined;
    default:
      return Outcome::kRestored;
  }
}

}  // namespace varnelo
