// Copyright the libvarnelo authors.
//
// SegmentFlush: the flush-and-commit of a coded segment and the passes
// that recover it when the stripes' state turned out stale. A flush closes
// the commit gate, writes back every coding row that holds unwritten data
// and commits the state (StateCommit); when its write-backs or its commit
// found the stripes holding other objects than the state expects (a
// restart of the data services lost write-backs), it reads the state again
// and repairs, in the steps StripeSetRecovery chooses (RetryAfterStaleState
// runs their actions). It also runs the asynchronous flush-and-commits the
// coding rows ask for, counts them, and syncs the stripes at the data
// services.
//
// What it needs of the segment: it keeps a pointer to the segment and works
// on its parts (state holder, lease holder, row manager, commit gate,
// recovery flags, state commits) and on its siblings SegmentPreparation
// (the preparation for writing and the repair), StateLoader (the reads of
// the state again) and RelockedStripesCatchUp (the catch-up before a flush
// runs again).
//
//   segment.flush()->FlushCommitAndReleaseLease(/*from_async=*/false);
//
// Thread-safety and lock order (the segment's, see coded_segment.h):
// FlushAndCommit, FlushCommitAndReleaseLease, FlushCommitAndSync and
// SyncStripes are for a caller that holds neither the segment's mutex nor
// the commit gate; they take the gate (and SyncStripes the segment's
// mutex) themselves. The AsGateOwner methods are for a caller that holds
// the segment's mutex and owns the commit gate (a truncation, a lease
// given back for lost locks); the lock analysis cannot tie the segment's
// mutex held through this class's pointer to the caller's, so those say it
// here instead of in annotations. The asynchronous count locks itself.

#ifndef VARNELO_FILE_CODED_SEGMENT_FLUSH_H_
#define VARNELO_FILE_CODED_SEGMENT_FLUSH_H_

#include <cstdint>
#include <functional>

#include "file/coded/coding_row_manager.h"
#include "file/coded/stripe_set_recovery.h"
#include "threads/reference_count.h"

namespace varnelo {

class CodedSegment;

class SegmentFlush {
 public:
  // `segment` owns this and outlives it.
  explicit SegmentFlush(CodedSegment* segment) : segment_(segment) {}

  SegmentFlush(const SegmentFlush&) = delete;
  SegmentFlush& operator=(const SegmentFlush&) = delete;

  // The sequence behind every sync and flush; it closes the commit gate for
  // its run. A row in `holder` is released as written before the gate is
  // waited for, so that a writer never holds a row while it waits for a
  // flush that waits for rows. `from_async` gives back one asynchronous
  // count at the end, also on failure; `release_lease` gives the lease
  // back. Throws EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY "Cannot
  // commit <file> as too many stripes are outdated." before any commit
  // request, and what write-backs and the commit throw (failed rows stay
  // dirty). While the state is stale (the recovery flags) it commits
  // nothing and throws EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY: a
  // commit on the stripes that still match would move them past the
  // others, which then no longer count. Callers hold neither the segment's
  // mutex nor a coding row's manager lock other than through `holder`.
  void FlushAndCommit(bool from_async, bool release_lease,
                      CodingRowHolder* holder);
  // FlushAndCommit giving the lease back; a synchronous one recovers from
  // a stale state (RetryAfterStaleState with the writer's steps).
  void FlushCommitAndReleaseLease(bool from_async);
  void FlushCommitAndSync();
  // The flush-and-commit of a truncation (or of a lease given back for
  // lost locks), run as the gate's owner with the segment's mutex held by
  // the caller: every dirty row written back, the state committed. A
  // commit that finds the state stale repairs and flushes once more.
  void FlushAndCommitAsGateOwner();
  void FlushAndCommitAsGateOwnerOnce();

  // Runs `flush`; when it failed because its write-backs or its commit
  // found the stripes holding other objects than the state expects (a
  // restart of the data services lost write-backs), `relearn` reads the
  // state again and repairs, and `flush` runs once more. Other failures are
  // thrown. A restore must not run over rows that hold unwritten data:
  // while there are such rows, `reread` first reads the state without
  // repairing anything and `flush` runs, writing those rows back whole over
  // the objects the stripes really hold (the commit stays refused); only
  // when that left no such row do `relearn` and `flush` follow. A failure
  // while the state is not stale runs `flush` once more only when
  // `catch_up` (RelockedStripesCatchUp::CatchUpStripesForFlush or its gate
  // owner's form) caught up a stripe that was locked again behind the
  // others, or an outdated one that every write-back needs: the commit or
  // write-back may have failed for that stripe alone. A catch-up that
  // marked the state stale (rows only a restore brings back) goes on as a
  // stale state.
  // A `flush` after `reread` that fails again while rows still hold
  // unwritten data (a stripe silent at the read, or whose lock went after
  // it, holds other objects than read) asks the lost locks again and
  // repeats `reread`, `catch_up` and `flush`, up to
  // StripeSetRecovery::kStaleStateReads reads in all; then its failure is
  // thrown. A `reread` (with its `catch_up`)
  // that leaves no row holding unwritten data goes on to `relearn` and
  // `flush` at once: the restore brings back what still lags, also when
  // too few stripes are current to read from. A repetition that leaves
  // rows unwritten and too few current stripes to load them from throws
  // the last failure at once. Each retry loop of such a repetition, and
  // of the `relearn` after it, gives up after kStaleStateReadAttempts
  // failed attempts, so that it fails as the first read did rather than
  // wait for stripes that only a new lease brings back.
  // A `relearn` whose restore needs stripes that are away for the moment
  // (EcErrorException EAGAIN) runs again after the retry loop's pause, as
  // long as CodedSegment::MayWaitForStripesAway allows, before its failure
  // is thrown. The steps and their order are StripeSetRecovery's (its
  // Next); this runs their actions.
  static constexpr int32_t kStaleStateReadAttempts = 6;
  void RetryAfterStaleState(const std::function<void()>& flush,
                            const std::function<void()>& relearn,
                            const std::function<void()>& reread,
                            const std::function<bool()>& catch_up);
  // Rows or a commit wait to go out, too few stripes are current for them,
  // and some stripe is UNKNOWN (did not answer the last read of the state):
  // what it holds may change which stripes are current at all.
  bool SilentStripesHoldUpTheFlush();

  // --- Asynchronous flush-and-commits ---

  // The caller added one asynchronous count for it.
  void StartAsyncFlushAndCommit();
  // Asynchronous flush-and-commits and committing row write-backs that still
  // use the segment.
  void WaitForAsyncFlushAndCommits();
  void IncreaseAsyncFlushAndCommits() {
    async_flush_and_commits_in_flight_.Increase();
  }
  void DecreaseAsyncFlushAndCommits() {
    async_flush_and_commits_in_flight_.Decrease();
  }
  int64_t async_flush_and_commits_in_flight() const {
    return async_flush_and_commits_in_flight_.value();
  }

  // Data-service sync of every stripe; takes the segment's mutex.
  void SyncStripes();

 private:
  // The task: failures are logged and swallowed (the state keeps needing a
  // commit, so the next flush or periodic pass commits again).
  void AsyncFlushAndCommit();
  // Runs `relearn` as RetryAfterStaleState does, waiting for stripes that
  // are only away: also when `relearn` succeeded but stripes that did not
  // answer its read leave too few current for the rows or the commit that
  // wait to go out (SilentStripesHoldUpTheFlush); such a pass marks the
  // state stale and runs `relearn` again after the retry loop's pause.
  void RelearnWhileStripesAway(const std::function<void()>& relearn);
  // What the recovery's next step depends on, as the segment sees it now;
  // `interrupted` tells whether the last flush failed with EINTR.
  StripeSetRecovery::Facts GetRecoveryFacts(bool interrupted);

  CodedSegment* const segment_;
  ReferenceCount async_flush_and_commits_in_flight_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_FLUSH_H_
