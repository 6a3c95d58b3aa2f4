// Copyright the libvarnelo authors.

#include "file/coded/segment_flush.h"

#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "threads/trace_log.h"

namespace varnelo {

void SegmentFlush::FlushAndCommit(bool from_async, bool release_lease,
                                  CodingRowHolder* holder) {
  // A writer gives its row back before it waits for a flush: the flush
  // waits until no row is held.
  if (holder != nullptr && holder->HasRow()) {
    holder->MarkForReleaseAsDirty();
    holder->Release();
  }
  // Whatever way the sequence ends, an asynchronous count is given back
  // (after the gate opened again).
  struct EndGuard {
    ReferenceCount* in_flight;
    bool from_async;
    ~EndGuard() {
      if (from_async) in_flight->Decrease();
    }
  } end_guard{&async_flush_and_commits_in_flight_, from_async};
  // A truncation that owns the gate flushes inside it (a row it looks up
  // may need the flush first); the gate stays closed for it.
  CommitGate::Closed closed(&segment_->commit_gate_);

  EcLeaseReference reference;
  if (segment_->coding_row_manager_.HasCodingRows() ||
      segment_->ec_state_holder_.NeedsCommit()) {
    reference = segment_->ec_lease_holder_.GetOrAcquireLease();
    segment_->coding_row_manager_.WaitForAllRowsReleased();
    segment_->coding_row_manager_.SyncEncodeAll();
    if (segment_->ec_state_holder_.NeedsCommit()) {
      segment_->state_commit_.ThrowUnlessEnoughStripesToCommit();
      // The stripes that still hold what the state expects would take the
      // commit and leave the others behind for good; the state is read
      // again first.
      if (segment_->recovery_.IsStale())
        segment_->state_commit_.ThrowStaleState("commit");
      // A restart kept a write-back on some stripes and not on others: the
      // commit would seal rows whose stripes no longer code the same data.
      // The state read again restores them first.
      if (segment_->ec_state_holder_.HasHalfWrittenRows())
        segment_->state_commit_.ThrowStaleState("commit");
      TraceScope trace("CodedSegment::CommitEcState");
      segment_->state_commit_.CommitOnEveryStripe(false, false);
      segment_->state_commit_.ReportEcStateToFileSizeUpdater();
    }
  }
  { EcLeaseReference drop(std::move(reference)); }
  if (release_lease) segment_->ec_lease_holder_.ReleaseLease();
}

void SegmentFlush::FlushCommitAndReleaseLease(bool from_async) {
  auto flush = [this](bool async) {
    CodingRowHolder holder;
    FlushAndCommit(async, true, &holder);
    holder.Release();
  };
  if (from_async) {
    // The asynchronous count is given back with the failure; a repair here
    // would outlive it. The next writer or sync repairs.
    flush(true);
    return;
  }
  RetryAfterStaleState(
      [&flush] { flush(false); },
      [this] { segment_->preparation_.EnsureWriteable(); },
      [this] { segment_->state_loader_.RereadStripeState(); },
      [this] { return segment_->relocked_catch_up_.CatchUpStripesForFlush(); });
}

void SegmentFlush::FlushCommitAndSync() {
  CodingRowHolder holder;
  FlushAndCommit(false, true, &holder);
  holder.Release();
  SyncStripes();
}

void SegmentFlush::FlushAndCommitAsGateOwner() {
  RetryAfterStaleState(
      [this] { FlushAndCommitAsGateOwnerOnce(); },
      [this] { segment_->preparation_.RelearnStripeStateUnmutexed(); },
      [this] { segment_->state_loader_.RereadStripeStateUnmutexed(); },
      [this] {
        return segment_->relocked_catch_up_.CatchUpStripesForFlushAsGateOwner();
      });
}

void SegmentFlush::FlushAndCommitAsGateOwnerOnce() {
  segment_->coding_row_manager_.WaitForAllRowsReleased();
  segment_->coding_row_manager_.SyncEncodeAll();
  if (!segment_->ec_state_holder_.NeedsCommit()) return;
  segment_->state_commit_.ThrowUnlessEnoughStripesToCommit();
  TraceScope trace("CodedSegment::CommitEcState");
  segment_->state_commit_.CommitOnEveryStripe(false, false);
  segment_->state_commit_.ReportEcStateToFileSizeUpdater();
}

void SegmentFlush::RetryAfterStaleState(const std::function<void()>& flush,
                                        const std::function<void()>& relearn,
                                        const std::function<void()>& reread,
                                        const std::function<bool()>& catch_up) {
  using Action = StripeSetRecovery::Action;
  using Event = StripeSetRecovery::Event;
  StripeSetRecovery::Progress progress;
  StripeSetRecovery::Step step = StripeSetRecovery::Start();
  // The last flush's failure, and the one kept to throw when reading the
  // state once more cannot help.
  std::exception_ptr failure;
  std::exception_ptr kept;
  std::string failure_text;
  bool interrupted = false;
  // Bounds the waits of a read once more, and of the restore that follows
  // it: its rows may need stripes that only a new lease brings back, and
  // none comes while this flush holds the lease.
  std::optional<ScopedEcRetryBudget> budget;
  for (int32_t taken = 0; taken < StripeSetRecovery::kMostSteps; ++taken) {
    std::optional<Event> event;
    for (const Action action : step.actions) {
      switch (action) {
        case Action::kFlush:
          try {
            flush();
            event = Event::kFlushed;
          } catch (const PosixErrorException& e) {
            failure = std::current_exception();
            failure_text = e.what();
            interrupted = e.posix_errno() == EINTR;
            event = Event::kFlushFailed;
          }
          break;
        case Action::kCatchUp:
          event = catch_up() ? Event::kCaughtUp : Event::kNothingCaughtUp;
          break;
        case Action::kRelockLostStripes:
          segment_->ec_lease_holder_.RelockLostStripes();
          break;
        case Action::kLimitRetries:
          budget.emplace(kStaleStateReadAttempts);
          break;
        case Action::kLiftRetryLimit:
          budget.reset();
          break;
        case Action::kReread:
          reread();
          break;
        case Action::kRestore:
          RelearnWhileStripesAway(relearn);
          break;
        case Action::kKeepFailure:
          kept = failure;
          break;
        case Action::kRethrow:
          std::rethrow_exception(failure);
        case Action::kRethrowLast:
          std::rethrow_exception(kept);
      }
    }
    if (step.state == StripeSetRecovery::State::kDone) return;
    VN_CHECK(event.has_value())
        << " recovery of " << segment_->file_id_ << " in "
        << StripeSetRecovery::StateName(step.state);
    // A flush that went through may hold a row (a writer's row look-up):
    // the facts, which take the row manager's locks, are not asked then.
    const StripeSetRecovery::Facts facts = *event == Event::kFlushed
                                               ? StripeSetRecovery::Facts{}
                                               : GetRecoveryFacts(interrupted);
    step = StripeSetRecovery::Next(&progress, *event, facts);
    if (*step.note != '\0') {
      VN_LOG(kLogWarning) << "Flush of " << segment_->file_id_ << " "
                          << step.note << " (" << failure_text << ") "
                          << segment_->ec_state_holder_.ShortDescription();
    }
  }
  VN_CHECK(false) << " recovery of " << segment_->file_id_ << " ran "
                  << StripeSetRecovery::kMostSteps << " steps, in "
                  << StripeSetRecovery::StateName(step.state);
}

void SegmentFlush::RelearnWhileStripesAway(
    const std::function<void()>& relearn) {
  // A stripe whose connection a restart reset refuses requests for a
  // moment. Read without it, the state may take a commit that reached one
  // stripe alone for the segment's, and the stripes that missed it for
  // outdated: the flush would fail with EIO over stripes that only did not
  // answer. Read once more after the pause instead; when the passes run
  // out the flush fails as before. A restore that needs stripes away for
  // the moment is worth the same few pauses as a read gives them.
  RestoreWait::Progress progress;
  const RestoreWait::Steps steps =
      segment_->preparation_.RestoreWaitSteps("Flush of", true, [&relearn] {
        relearn();
        return true;
      });
  EcGenericOperation operation(segment_->file_id_, "Restore for flush", [&] {
    return RestoreWait::RunPass(&progress, steps) !=
           RestoreWait::Outcome::kPause;
  });
  EcRetryLoop(segment_->file_id_).Run(operation);
}

StripeSetRecovery::Facts SegmentFlush::GetRecoveryFacts(bool interrupted) {
  StripeSetRecovery::Facts facts;
  facts.state_stale = segment_->recovery_.IsStale();
  facts.stripes_to_catch_up =
      !segment_->ec_lease_holder_.GetRelockedStripesThatLag().empty() ||
      !segment_->relocked_catch_up_.GetOutdatedStripesWritesNeed().empty();
  facts.silent_stripes_hold_up = SilentStripesHoldUpTheFlush();
  facts.rows_unwritten = segment_->coding_row_manager_.HasDirtyRows();
  facts.can_read = segment_->ec_state_holder_.CanRead();
  facts.interrupted = interrupted;
  return facts;
}

bool SegmentFlush::SilentStripesHoldUpTheFlush() {
  if (segment_->ec_state_holder_.CountUnknownStripes() == 0) return false;
  if (!segment_->ec_state_holder_.NeedsCommit() &&
      !segment_->coding_row_manager_.HasCodingRows()) {
    return false;
  }
  return segment_->ec_state_holder_.CountHealthyOrUninitializedStripes() <
         segment_->data_blocks_ + segment_->required_code_stripe_writes_;
}

void SegmentFlush::StartAsyncFlushAndCommit() {
  GetCodedMetrics().async_commits_triggered.Increment();
  GetEcStripesAsyncThreadPool()->Add("CodedSegment::AsyncFlushAndCommit",
                                     [this] { AsyncFlushAndCommit(); });
}

void SegmentFlush::AsyncFlushAndCommit() {
  try {
    CodingRowHolder holder;
    FlushAndCommit(true, true, &holder);
    holder.Release();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to flush and commit segment "
                      << segment_->file_id_ << "#"
                      << segment_->segment_start_offset_ << ": " << e.what()
                      << " " << segment_->ec_state_holder_.ShortDescription();
  }
}

void SegmentFlush::SyncStripes() {
  MutexLock lock(&segment_->mutex_);
  if (!segment_->ec_state_holder_.IsInitialized()) return;
  EcSyncOperation operation(
      GetEcStripesThreadPool(), &segment_->ec_state_holder_,
      &segment_->ec_lease_holder_, &segment_->stripe_list_, segment_->file_id_);
  EcRetryLoop(segment_->file_id_).Run(operation);
}

void SegmentFlush::WaitForAsyncFlushAndCommits() {
  async_flush_and_commits_in_flight_.WaitForNoReferences();
}

}  // namespace varnelo
