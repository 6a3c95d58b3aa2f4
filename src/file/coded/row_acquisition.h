// Copyright the libvarnelo authors.
//
// RowAcquisition: how a write or a read of a coded segment comes to hold
// the coding row it needs, as an explicit state machine beside the flush's
// (StripeSetRecovery), and its interpreter.
//
// A write takes the row lock of its row (kTake), which may wait for room
// behind open rows; then it loads the block rows it writes into (kPrepare).
// Either can fail for the stripe set's sake rather than the write's:
//   - the wait for room ended because the open rows' background
//     write-backs gave up on stripes behind the state: the writer writes
//     the open rows back itself, as a flush does (kFlushForRoom, at most
//     kWriterFlushesForRoom times, never for an interactive caller), and
//     takes the row again;
//   - the load found the row's sources at different write-backs that no
//     commit covers (RowToRestoreException), or gave up with EIO on
//     stripes behind the state (EcErrorException EIO
//     TOO_MANY_STRIPES_NOT_HEALTHY), or failed with another EIO: a writer
//     that wrote all of the row since its last sync takes the row from
//     those bytes (kTakeKept); else, but for the other EIO, the row is let
//     go and the segment restored (kRestore, at most kRestoresForOneWrite
//     times), and the row taken again.
// A read only takes the row: a wait for room that ends so is no failure
// of the read (kNoRoom), which restores before it tries again.
//
// Next() is the transition function, pure: from the state and the outcome
// of the last action (an event) to the next state and the actions to run
// in order. Run() is the interpreter: it runs the actions through a
// RowAcquisition::Steps, turns every action's outcome, exceptions among
// them, into the next event (EventOf, the one place that looks at them)
// and throws the failure the machine names when it ends in kFailed.
//
//   RowAcquisition::Steps steps;
//   steps.take = [&] { reference =
//   manager->MaybeGetLockedCodingRowForRead(...); }; if
//   (!RowAcquisition::Run(RowAcquisition::Purpose::kRead, steps)) ...
//
// Thread-safety: everything here is stateless or belongs to the thread
// that runs it; the Steps say which locks their actions take.

#ifndef VARNELO_FILE_CODED_ROW_ACQUISITION_H_
#define VARNELO_FILE_CODED_ROW_ACQUISITION_H_

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace varnelo {

class RowAcquisition {
 public:
  // Restores one write (or a read short of room) runs before it fails.
  static constexpr int32_t kRestoresForOneWrite = 2;
  // Flushes of the open rows that one write runs itself when the
  // background write-backs that were to make room for its row gave up.
  static constexpr int32_t kWriterFlushesForRoom = 3;

  enum class Purpose { kWrite, kRead };

  enum class State {
    // The row lock is taken (a read: its read reference).
    kTake,
    // The writer writes the open rows back itself, then takes the row again.
    kFlushForRoom,
    // The block rows the write needs are loaded.
    kPrepare,
    // The row is taken from what this client wrote into it since its last
    // sync, if that is all of it.
    kTakeKept,
    // The block rows are prepared over the bytes kept.
    kPrepareKept,
    // The row let go, the segment restored; the row is taken again.
    kRestore,
    // The row is held.
    kDone,
    // A read found no room for its row behind open rows that cannot be
    // written back; it restores before it reads again.
    kNoRoom,
    // The failure named by the last action (kRethrow or kRethrowKept) is
    // the caller's.
    kFailed,
  };

  // An action's outcome.
  enum class Event {
    // The action went through (true for one that answers).
    kDone,
    // An action that answers said false.
    kDeclined,
    // RowToRestoreException: the row's sources disagree.
    kRowToRestore,
    // EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY: the open rows'
    // write-backs, or the row's load, gave up on stripes behind the state.
    kStripesBehind,
    // EcErrorException EAGAIN (other than kRowToRestore): for the moment.
    kFailedForNow,
    // Any other PosixErrorException EIO.
    kEio,
    // Anything else.
    kFailed,
  };

  // What the caller sees when an event happens.
  struct Facts {
    // The caller is interactive: it gives up with the background
    // write-backs instead of writing the open rows back itself.
    bool interactive = false;
  };

  enum class Action {
    kTake,
    kFlushForRoom,
    kPrepare,
    // Keeps the failure just met as the one to throw when the recovery
    // that follows cannot help.
    kKeepFailure,
    kTakeKeptWhole,
    // Lets the row go (the restore takes it itself).
    kRelease,
    kRestore,
    // Throws the failure just met.
    kRethrow,
    // Throws the failure kept (kKeepFailure).
    kRethrowKept,
  };

  struct Step {
    State state = State::kTake;
    std::vector<Action> actions;
    // Why the acquisition goes on this way, for the log; empty for none.
    const char* note = "";

    bool operator==(const Step& other) const {
      return state == other.state && actions == other.actions;
    }
  };

  // How the load that the recovery follows failed.
  enum class LoadFailure { kNone, kRowToRestore, kStripesBehind, kEio };

  // An acquisition so far.
  struct Progress {
    Purpose purpose = Purpose::kWrite;
    State state = State::kTake;
    // Flushes for room since the row was last taken after a restore.
    int32_t flushes = 0;
    int32_t restores = 0;
    LoadFailure load_failure = LoadFailure::kNone;
  };

  // The first step (the row taken) and its progress.
  static Step Start(Purpose purpose, Progress* progress);
  // The step after `event`, seen with `facts`; updates `*progress`.
  static Step Next(Progress* progress, Event event, const Facts& facts);
  // Every acquisition ends within this many steps: between two restores
  // a take, up to kWriterFlushesForRoom flushes and takes again, a
  // prepare, a take of the bytes kept and its prepare, and the restore.
  static constexpr int32_t kMostSteps =
      (kRestoresForOneWrite + 1) * (2 * kWriterFlushesForRoom + 5) + 1;

  static const char* StateName(State state);
  static const char* ActionName(Action action);
  static const char* EventName(Event event);

  // The event that the exception `failure` makes of an action's failure.
  static Event EventOf(const std::exception_ptr& failure);

  // What the interpreter runs, one function per action; a read needs only
  // `take`. Each throws what it met; Run turns that into the next event.
  struct Steps {
    std::function<void()> take;
    std::function<void()> flush_for_room;
    std::function<void()> prepare;
    // True when the row was taken whole from the bytes kept; its argument
    // is the load's error, for the log.
    std::function<bool(const std::string&)> take_kept_whole;
    std::function<void()> release;
    // False when the segment cannot be restored by this caller.
    std::function<bool()> restore;
    // Whether the caller is interactive (Facts::interactive).
    std::function<bool()> interactive;
    // The row and file, for the log.
    std::function<std::string()> describe;
  };

  // Runs the machine from Start(purpose) to its end: true once the row is
  // held (kDone), false for kNoRoom; throws the failure of kFailed.
  static bool Run(Purpose purpose, const Steps& steps);
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_ROW_ACQUISITION_H_
