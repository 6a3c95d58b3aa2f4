// Copyright the libvarnelo authors.
//
// RestoreWait: how a restore of a coded segment (the state read again and
// the segment repaired from it, for a flush or for a read whose row's
// sources disagree) waits for stripes that are only away, as an explicit
// state machine beside RowAcquisition and StripeSetRecovery, and its
// interpreter.
//
// One pass restores (kRestore). It can end
//   - restored: done, unless stripes that did not answer the state's read
//     hold the caller up (a restart reset their connections; the state
//     read without them may take a commit that reached one stripe alone
//     for the segment's): then the state is marked stale and the pass
//     waits (kPause);
//   - declined: the caller cannot restore (a reader opened read-only);
//   - failed for the moment (EcErrorException EAGAIN): the restore needs
//     stripes that are away (a device that refused one read, a service not
//     back yet); the pass waits;
//   - failed otherwise: the failure is the caller's.
// A pass waits only while the stripes gone for good (that no wait brings
// back) are no more than the parity stripes, and for at most
// kPassesWhileStripesAway passes; then a restore that went through is
// done and one that failed is thrown. The pause itself is the caller's
// retry loop (EcRetryLoop), which the caller's retry mode bounds as well.
//
// Next() is the transition function, pure; RunPass() is the interpreter
// of one pass: it runs the restore through RestoreWait::Steps, turns its
// outcome, exceptions among them, into the event (EventOf, the one place
// that looks at them), and runs the actions the machine names.
//
//   RestoreWait::Progress progress;
//   EcGenericOperation operation(file_id, "Restore", [&] {
//     return RestoreWait::RunPass(&progress, steps) !=
//     RestoreWait::Outcome::kPause;
//   });
//
// Thread-safety: everything here is stateless or belongs to the thread
// that runs it.

#ifndef VARNELO_FILE_CODED_RESTORE_WAIT_H_
#define VARNELO_FILE_CODED_RESTORE_WAIT_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace varnelo {

class RestoreWait {
 public:
  // Passes that may wait for stripes only away: with the retry loop's
  // pauses about seven seconds, as long as a write-back waits for refusing
  // stripes and longer than a lock lasts unrenewed.
  static constexpr int32_t kPassesWhileStripesAway = 5;

  enum class State { kRestore, kPause, kDone, kDeclined, kFailed };

  enum class Event { kRestored, kDeclined, kFailedForNow, kFailed };

  // What the caller sees when an event happens.
  struct Facts {
    // After kRestored: stripes that did not answer the state's read hold
    // the caller up.
    bool silent_stripes_hold_up = false;
    // Stripes no wait brings back: after kRestored those the read left
    // gone, after kFailedForNow those the failed repair left gone.
    int32_t gone_for_good = 0;
    // The segment's parity stripes.
    int32_t parity_stripes = 0;
  };

  enum class Action {
    kRestore,
    // Marks the state stale: no commit goes out before it is read again.
    kMarkStale,
    // Throws the restore's failure.
    kRethrow,
  };

  struct Step {
    State state = State::kRestore;
    std::vector<Action> actions;
    // Why the pass waits, for the log; empty for none.
    const char* note = "";

    bool operator==(const Step& other) const {
      return state == other.state && actions == other.actions;
    }
  };

  // The passes so far; one Progress for every pass of one restore.
  struct Progress {
    State state = State::kRestore;
    // Passes that waited, or were refused a wait while the stripes gone
    // for good were few enough.
    int32_t passes = 0;
  };

  static Step Start(Progress* progress);
  // The step after `event`, seen with `facts`; updates `*progress`.
  static Step Next(Progress* progress, Event event, const Facts& facts);

  static const char* StateName(State state);
  static const char* ActionName(Action action);
  static const char* EventName(Event event);

  // The event that the exception `failure` of the restore makes.
  static Event EventOf(const std::exception_ptr& failure);

  // What one pass runs.
  struct Steps {
    // False when the caller cannot restore.
    std::function<bool()> restore;
    // Facts::silent_stripes_hold_up; unset for never.
    std::function<bool()> silent_stripes_hold_up;
    // Facts::gone_for_good after the restore went through, and after it
    // failed for the moment.
    std::function<int32_t()> gone_after_read;
    std::function<int32_t()> gone_after_failed_repair;
    std::function<void()> mark_stale;
    int32_t parity_stripes = 0;
    // The caller, for the log ("Read of <file>").
    std::function<std::string()> describe;
  };

  enum class Outcome {
    // The restore went through (and the caller needs no wait).
    kRestored,
    // The caller cannot restore.
    kDeclined,
    // The caller's retry loop pauses, and the next pass restores again.
    kPause,
  };

  // One pass from the state in `*progress`; throws the restore's failure
  // when the machine ends in kFailed.
  static Outcome RunPass(Progress* progress, const Steps& steps);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_RESTORE_WAIT_H_
