// Copyright the libvarnelo authors.
//
// StripeSetRecovery: how a coded segment's stripe set recovers when a flush
// fails or its state turns out stale, as an explicit state machine, and the
// recovery flags that outlive one operation.
//
// A flush (write-backs of the dirty rows, then the commit) fails either for
// a reason that waiting cannot change (the failure is the caller's), or
// because the stripe set is not as the client's erasure-coding state says:
//   - stripes locked again behind the others (a data service restarted and
//     forgot the lock while the lease stood), or OUTDATED stripes without
//     which no write-back or commit can succeed: a catch-up under the
//     standing lease brings them back (kCatchUp);
//   - stripes holding other objects than the state expects (a restart lost
//     write-backs that no commit had made durable): the state is stale. No
//     commit goes out before the state was read again. While rows hold
//     unwritten data they are first written back whole over what the
//     stripes really hold, the state read again without a repair (kReread,
//     at most kStaleStateReads reads); once no row holds unwritten data the
//     state is read again and the segment restored from it (kRestore).
// Next() is the transition function: from the state a flush's recovery is
// in and an event (the flush went through or failed, a catch-up caught a
// stripe up or none), with
// the facts the segment saw when it happened, to the next state and the
// actions the segment runs in order. It is pure; CodedSegment runs the
// actions (RetryAfterStaleState) and reports each action's outcome as the
// next event. The last action of a step is the one whose outcome is the
// next event, unless the step is final.
//
//   StripeSetRecovery::Progress progress;
//   StripeSetRecovery::Step step = StripeSetRecovery::Start();
//   ... run step.actions; on the outcome:
//   step = StripeSetRecovery::Next(&progress, event, facts);
//
// The flags that outlive an operation are members under mutex_: the state
// found stale (set by a commit or write-back refused for object commit ids
// the stripes no longer hold, cleared by the read of the state that
// repairs), the row write-backs that gave up so, the restores put off in a
// row for rows still to be written back against the state read again, and
// the stripes a repair that failed for the moment left gone.
//
// Thread-safety: Start and Next are pure and may be called from any thread;
// every other method may be called from any thread and takes mutex_, which
// is innermost (nothing is called while it is held).

#ifndef VARNELO_FILE_CODED_STRIPE_SET_RECOVERY_H_
#define VARNELO_FILE_CODED_STRIPE_SET_RECOVERY_H_

#include <cstdint>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class StripeSetRecovery {
 public:
  // Reads of the state (with a flush after each) while rows hold unwritten
  // data, before the flush's failure is thrown.
  static constexpr int32_t kStaleStateReads = 3;

  // Where a flush's recovery stands.
  enum class State {
    // The flush runs as it is: nothing is known to be wrong.
    kHealthy,
    // Stripes locked again behind or outdated stripes that the write-backs
    // need are caught up under the standing lease, and the flush runs
    // again.
    kCatchUp,
    // The state is stale and rows hold unwritten data: it is read again
    // without a repair, the rows go whole to what the stripes hold, and the
    // flush runs again (its commit stays refused while the state is stale).
    kReread,
    // The state is stale and no row holds unwritten data: it is read again
    // and the segment restored; the flush runs a last time.
    kRestore,
    // The flush went through.
    kDone,
    // The failure is the caller's (kRethrow or kRethrowLast says which).
    kFailed,
  };

  enum class Event {
    kFlushed,
    kFlushFailed,
    // The catch-up brought a stripe up to date.
    kCaughtUp,
    kNothingCaughtUp,
  };

  // What the segment sees when an event happens.
  struct Facts {
    // Stripes hold other objects than the state expects.
    bool state_stale = false;
    // Stripes locked again lag, or OUTDATED stripes are needed by the
    // write-backs: a catch-up may help.
    bool stripes_to_catch_up = false;
    // Rows or a commit wait to go out, too few stripes are current for
    // them, and some stripe did not answer the last read of the state.
    bool silent_stripes_hold_up = false;
    // Rows hold unwritten data.
    bool rows_unwritten = false;
    // Enough stripes are current to read rows from.
    bool can_read = true;
    // The failure was an interruption (EINTR).
    bool interrupted = false;
  };

  enum class Action {
    kFlush,
    kCatchUp,
    // Asks the lease holder for the locks lost since the last read.
    kRelockLostStripes,
    // Bounds the retry loops of what follows (kStaleStateReadAttempts).
    kLimitRetries,
    kLiftRetryLimit,
    // Reads the state again without repairing; rows go out whole.
    kReread,
    // Reads the state again and restores, waiting for stripes only away.
    kRestore,
    // Keeps the flush's failure as the one to throw if reading once more
    // cannot help.
    kKeepFailure,
    // Throws the failure just met.
    kRethrow,
    // Throws the failure kept (kKeepFailure).
    kRethrowLast,
  };

  struct Step {
    State state = State::kHealthy;
    std::vector<Action> actions;
    // Why the recovery goes on this way, for the log; empty for none.
    const char* note = "";

    bool operator==(const Step& other) const {
      return state == other.state && actions == other.actions;
    }
  };

  // A flush's recovery so far.
  struct Progress {
    State state = State::kHealthy;
    // Reads of the state without a repair so far (kReread).
    int32_t reads = 0;
    // The flush under way follows a catch-up.
    bool after_catch_up = false;
  };

  // Every recovery ends within this many steps: a catch-up and its flush,
  // each read of the state with its flush (kStaleStateReads of them), the
  // restore and its flush, with room to spare.
  static constexpr int32_t kMostSteps = 4 * (kStaleStateReads + 2);

  // The first step: the flush.
  static Step Start();
  // The step after `event`, seen with `facts`; updates `*progress`.
  static Step Next(Progress* progress, Event event, const Facts& facts);

  static const char* StateName(State state);
  static const char* ActionName(Action action);

  StripeSetRecovery() = default;
  StripeSetRecovery(const StripeSetRecovery&) = delete;
  StripeSetRecovery& operator=(const StripeSetRecovery&) = delete;

  // ===== Flags that outlive an operation ===================================

  // A commit or write-back was refused for object commit ids the stripes no
  // longer hold; no commit goes out until the state was read again.
  void MarkStale() EXCLUDES(mutex_);
  bool IsStale() EXCLUDES(mutex_);
  // Clears the mark before a read of the state that repairs.
  void ClearStale() EXCLUDES(mutex_);
  // The preparation for writing repairs a stale state only when no row
  // holds unwritten data: true (and the mark cleared) when it is to.
  bool TakeStaleToRepair(bool rows_unwritten) EXCLUDES(mutex_);

  // A row write-back gave up for such ids.
  void CountStaleStateWriteback() EXCLUDES(mutex_);
  int64_t stale_state_writebacks() EXCLUDES(mutex_);

  // Before a restore, rows were written back and some of those write-backs
  // met stale ids: true when the restore is put off for a pass that writes
  // them back against the state read now (at most `most_in_a_row` in a
  // row); false when it goes on.
  bool PutOffRestore(int32_t most_in_a_row) EXCLUDES(mutex_);
  // A repair went through: the next restore may be put off again.
  void RepairWentThrough() EXCLUDES(mutex_);

  // A repair failed for the moment, leaving `gone` stripes that no wait
  // brings back; the state stays stale.
  void RepairFailedForNow(int32_t gone) EXCLUDES(mutex_);
  int32_t stripes_gone_after_failed_repair() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  bool stale_ GUARDED_BY(mutex_) = false;
  int64_t stale_state_writebacks_ GUARDED_BY(mutex_) = 0;
  int32_t restores_put_off_ GUARDED_BY(mutex_) = 0;
  int32_t stripes_gone_after_failed_repair_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STRIPE_SET_RECOVERY_H_
