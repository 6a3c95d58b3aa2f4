// Copyright the libvarnelo authors.
//
// CodedSegment: the preparation for writing and reading, and the reads of
// the stripes' state again after a flush met a stale state.

#include "file/coded/coded_segment.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "io/file_size_updater.h"
#include "tasks/thread_pool_executor.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/sleep.h"

namespace varnelo {

// ===== Access preparation ===================================================

EcLeaseReference CodedSegment::EnsureWriteableUnmutexed() {
  TraceScope trace("CodedSegment::EnsureWriteableUnmutexed");
  EcLeaseReference reference;
  EcGenericOperation operation(file_id_, "Prepare for write",
                               [this, &reference] {
                                 mutex_.AssertHeld();
                                 return EnsureAvailableDevices(&reference);
                               });
  EcRetryLoop(file_id_).Run(operation);
  return reference;
}

EcLeaseReference CodedSegment::EnsureWriteable() {
  MutexLock lock(&mutex_);
  return EnsureWriteableUnmutexed();
}

bool CodedSegment::EnsureAvailableDevices(EcLeaseReference* out) {
  StripeSizes sizes(stripes_.size());
  // Before the writes that need them, and before a lease with such
  // stripes is given back: while a writer keeps its reference it would
  // not be, and giving it back first flushes what they are needed for.
  CatchUpRelockedStripesUnmutexed();
  // Every write passes here: the lease holder's own test comes first.
  if (ec_lease_holder_.HoldsLeaseWithLostLocks()) {
    GiveBackLeaseWithLostLocksUnmutexed();
  }
  std::pair<EcLeaseReference, bool> acquired =
      ec_lease_holder_.AcquireLease(true, &sizes);
  EcLeaseReference reference = std::move(acquired.first);
  const bool fresh = acquired.second;
  // A commit or write-back found the stripes holding other objects than
  // the state says: they are repaired as after taking the lease, from
  // their state read anew (a fresh lease has just read it).
  // A restore must not run over rows that hold unwritten data: their
  // repair waits until a flush has written them back.
  const bool stale =
      recovery_.TakeStaleToRepair(coding_row_manager_.HasDirtyRows());
  auto give_back = [this, &reference, stale] {
    if (stale) recovery_.MarkStale();
    { EcLeaseReference drop(std::move(reference)); }
    ec_lease_holder_.ReleaseLease();
  };
  if (fresh || stale) {
    try {
      if (stale && !fresh) {
        std::vector<int> flags;
        stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags);
      }
      if (stale) ForgetSilentStripesUnmutexed(sizes);
      // Whoever held the lease before may have changed rows this client
      // has cached; restore, catch-up and the writes to come must not
      // build on those copies.
      DiscardRowsChangedElsewhere();
      if (GetCodedMetrics().enable_fix_graceful_closed_on_open.Get()) {
        state_commit_.RecommitUngracefullyClosedStripes();
      }
      // Not only the first lease: stripes whose locks were lost under an
      // earlier one (a data service restarted, a device was away) come
      // back outdated, and nothing else brings them up to the segment's
      // commit before the writes that need them.
      const bool lagging = fresh && (ec_state_holder_.NeedsRestore() ||
                                     ec_state_holder_.NeedsCatchUp());
      if (!lease_acquired_.load() || stale || lagging) {
        if (!RepairStripesUnmutexed(sizes)) {
          give_back();
          return false;
        }
        if (!lease_acquired_.load()) segment_repair_.CheckOnFirstAccess();
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogError) << "Error when preparing write for " << file_id_ << ": "
                        << e.what() << ". Releasing lease";
      give_back();
      throw;
    }
  } else {
    DiscardRowsChangedElsewhere();
  }
  if (ec_state_holder_.CanWrite()) {
    if (fresh) coding_row_manager_.StartPeriodicEncodeAndWriteback();
    lease_acquired_.store(true);
    *out = std::move(reference);
    return true;
  }
  give_back();
  ec_state_holder_.CheckErroneousStripes(true);
  VN_LOG(kLogInfo) << file_id_ << " is currently blocked waiting for "
                   << "available devices "
                   << ec_state_holder_.ShortDescription();
  return false;
}

void CodedSegment::GiveBackLeaseWithLostLocksUnmutexed() {
  // Rows that hold unwritten data, or write-backs not committed yet, are
  // flushed under the lease that still stands: giving it back over them
  // would let another writer in before they are written. Waiting for a
  // moment without them instead never comes under a steady stream of
  // cached writes, and the writer went on without the stripe until a
  // second outage stopped the segment.
  if (coding_row_manager_.HasDirtyRows() || ec_state_holder_.NeedsCommit()) {
    EcLeaseReference reference;
    try {
      reference = ec_lease_holder_.GetLeaseReference();
    } catch (const VarneloException&) {
      // Too few locks left: the lease is void already and the negotiation
      // that follows takes a new one over the rows, as after any loss.
      return;
    }
    CommitGate::Owned gate(&commit_gate_);
    FlushAndCommitAsGateOwner();
  }
  ec_lease_holder_.ReleaseLeaseWithLostLocks();
}

bool CodedSegment::RepairStripesUnmutexed(const StripeSizes& sizes) {
  StripeSizes written_back;
  const StripeSizes* current = &sizes;
  if (ec_state_holder_.NeedsRestore()) {
    try {
      if (coding_row_manager_.HasDirtyRows()) {
        written_back.resize(stripes_.size());
        WriteBackRowsBeforeRestoreUnmutexed(&written_back);
        current = &written_back;
      }
      if (ec_state_holder_.NeedsRestore()) {
        RestoreUnmutexed(*current);
        recovery_.RepairWentThrough();
        VN_LOG(kLogInfo) << file_id_ << " retored successfully "
                         << ec_state_holder_.ShortDescription();
        return true;
      }
    } catch (const EcErrorException& e) {
      if (e.posix_errno() != EAGAIN) throw;
      VN_LOG(kLogInfo) << "Restore failed with temporary error, retrying: "
                       << e.what();
      return false;
    }
  }
  recovery_.RepairWentThrough();
  sizes_.ApplyFileSizeUpdates(*current);
  if (ec_state_holder_.NeedsCatchUp() && ec_state_holder_.CanRead()) {
    try {
      stripe_catch_up_.CatchUp({}, false);
    } catch (const VarneloException& e) {
      // Stripes that do not code the same data stay so however long the
      // caller waits for devices: the error is the caller's to see.
      const auto* ec_error = dynamic_cast<const EcErrorException*>(&e);
      if (ec_error != nullptr &&
          ec_error->ec_error() ==
              EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT) {
        throw;
      }
      VN_LOG(kLogWarning) << "EnsureAvailableDevices failed to CatchUp on "
                          << "file " << file_id_ << ": " << e.what();
    }
  }
  return true;
}

void CodedSegment::WriteBackRowsBeforeRestoreUnmutexed(StripeSizes* sizes) {
  // A restore rebuilds a row from the cache it loads the stripes into and
  // writes it back under the commit id the other stripes store. A row that
  // holds this client's unwritten data (its lease was lost over it, and a
  // new one found stripes to restore) would be rebuilt from bytes that no
  // stripe stores, and a crash before its write-back would leave parity
  // that does not code the stored data. Written back first, the row is
  // what the stripes store; the restore then works on their state read
  // again. No commit: the restore commits what it restored.
  const int64_t stale_before = recovery_.stale_state_writebacks();
  try {
    CommitGate::Owned gate(&commit_gate_, {.pass_if_owned = true});
    coding_row_manager_.WaitForAllRowsReleased();
    coding_row_manager_.SyncEncodeAll();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EINTR) throw;
    // A write-back needs stripes that only the restore brings back (one
    // that missed the earlier write-back, with no parity to spare). The
    // stripes it did write hold the cache's content, from which the
    // restore rebuilds the others.
    VN_LOG(kLogWarning) << "Cannot write back the rows of " << file_id_
                        << " before its restore: " << e.what() << " "
                        << ec_state_holder_.ShortDescription();
    // Rebuilt from stripes that took only part of such a write-back, the
    // row would code neither what they stored nor what this client holds.
    stripe_catch_up_.WriteRowsWholeToStripesBehind();
  }
  std::vector<int> flags;
  stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(sizes, &flags);
  // The rows went out against objects the stripes no longer hold, so
  // none of them reached the stripes that needed them. The restore would
  // load its rows beside them into a table they may fill, waiting for
  // write-backs that only the next pass can make: one that failed the
  // writer with EIO over rows it still held. The next pass writes them
  // back against the state just read, then restores.
  if (coding_row_manager_.HasDirtyRows() &&
      recovery_.stale_state_writebacks() != stale_before &&
      recovery_.PutOffRestore(kPassesWhileStripesAway)) {
    VN_LOG(kLogWarning) << "Restore of " << file_id_ << " waits for a pass "
                        << "that writes back its rows against the state read "
                        << "again " << ec_state_holder_.ShortDescription();
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                           "Cannot restore " + file_id_ +
                               " before its rows are written back against "
                               "the stripes' state read again.");
  }
}

void CodedSegment::RelearnStripeStateUnmutexed() {
  recovery_.ClearStale();
  StripeSizes sizes(stripes_.size());
  std::vector<int> flags;
  stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags, GetRelockedStripesTooManyToCatchUpUnmutexed());
  ForgetSilentStripesUnmutexed(sizes);
  DiscardRowsChangedElsewhere();
  // A stripe that a request of the repair finds damaged or gone is marked
  // so, or turns unusable under it; those unusable already are what a
  // restore brings back from the others.
  const std::vector<bool> unusable = UnusableStripes();
  const int64_t found_bad = ec_state_holder_.CountStripesFoundBad();
  if (!RepairStripesUnmutexed(sizes)) {
    int32_t lost = 0;
    bool found_gone = ec_state_holder_.CountStripesFoundBad() != found_bad;
    const std::vector<bool> now = UnusableStripes();
    for (size_t i = 0; i < now.size(); ++i) {
      if (ec_state_holder_.IsStripeLost(static_cast<int>(i))) ++lost;
      if (now[i] && !unusable[i]) found_gone = true;
    }
    recovery_.RepairFailedForNow(found_gone ? CountStripesGoneForGood() : lost);
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot repair " + file_id_ + " as too many stripes are unavailable.");
  }
}

std::vector<bool> CodedSegment::UnusableStripes() {
  std::vector<bool> unusable(stripes_.size());
  for (size_t i = 0; i < unusable.size(); ++i) {
    const int stripe = static_cast<int>(i);
    unusable[i] = ec_state_holder_.IsStripeOutdated(stripe) ||
                  ec_state_holder_.IsStripeLost(stripe);
  }
  return unusable;
}

void CodedSegment::RereadStripeStateUnmutexed() {
  StripeSizes sizes(stripes_.size());
  std::vector<int> flags;
  // The rows written back whole after this read load from the stripes
  // that count: locked again behind on rows of their own, too many of them
  // left too few to load from.
  stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags, GetRelockedStripesTooManyToCatchUpUnmutexed());
  ForgetSilentStripesUnmutexed(sizes);
  recovery_.MarkStale();
  stripe_catch_up_.WriteRowsWholeToStripesBehind();
}

void CodedSegment::ForgetSilentStripesUnmutexed(const StripeSizes& sizes) {
  // The services went back since this state was recorded: a stripe that
  // does not answer now may have lost write-backs the record says it
  // holds, and counted with the record it would let a restore or commit
  // seal them (and a sync vouch for them).
  std::vector<int> silent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].has_value()) silent.push_back(static_cast<int>(i));
  }
  ec_state_holder_.ForgetSilentStripes(silent);
}

void CodedSegment::RereadStripeState() {
  EcLeaseReference reference = ec_lease_holder_.GetOrAcquireLease();
  MutexLock lock(&mutex_);
  RereadStripeStateUnmutexed();
}

void CodedSegment::RetryAfterStaleState(const std::function<void()>& flush,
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
          ec_lease_holder_.RelockLostStripes();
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
    VN_CHECK(event.has_value()) << " recovery of " << file_id_ << " in "
                                << StripeSetRecovery::StateName(step.state);
    // A flush that went through may hold a row (a writer's row look-up):
    // the facts, which take the row manager's locks, are not asked then.
    const StripeSetRecovery::Facts facts = *event == Event::kFlushed
                                               ? StripeSetRecovery::Facts{}
                                               : GetRecoveryFacts(interrupted);
    step = StripeSetRecovery::Next(&progress, *event, facts);
    if (*step.note != '\0') {
      VN_LOG(kLogWarning) << "Flush of " << file_id_ << " " << step.note << " ("
                          << failure_text << ") "
                          << ec_state_holder_.ShortDescription();
    }
  }
  VN_CHECK(false) << " recovery of " << file_id_ << " ran "
                  << StripeSetRecovery::kMostSteps << " steps, in "
                  << StripeSetRecovery::StateName(step.state);
}

StripeSetRecovery::Facts CodedSegment::GetRecoveryFacts(bool interrupted) {
  StripeSetRecovery::Facts facts;
  facts.state_stale = recovery_.IsStale();
  facts.stripes_to_catch_up =
      !ec_lease_holder_.GetRelockedStripesThatLag().empty() ||
      !GetOutdatedStripesWritesNeed().empty();
  facts.silent_stripes_hold_up = SilentStripesHoldUpTheFlush();
  facts.rows_unwritten = coding_row_manager_.HasDirtyRows();
  facts.can_read = ec_state_holder_.CanRead();
  facts.interrupted = interrupted;
  return facts;
}

void CodedSegment::RelearnWhileStripesAway(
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
      RestoreWaitSteps("Flush of", true, [&relearn] {
        relearn();
        return true;
      });
  EcGenericOperation operation(file_id_, "Restore for flush", [&] {
    return RestoreWait::RunPass(&progress, steps) !=
           RestoreWait::Outcome::kPause;
  });
  EcRetryLoop(file_id_).Run(operation);
}

RestoreWait::Steps CodedSegment::RestoreWaitSteps(
    const char* what, bool for_flush, std::function<bool()> restore) {
  RestoreWait::Steps steps;
  steps.restore = std::move(restore);
  if (for_flush) {
    steps.silent_stripes_hold_up = [this] {
      return SilentStripesHoldUpTheFlush();
    };
  }
  steps.gone_after_read = [this] { return CountStripesGoneForGood(); };
  steps.gone_after_failed_repair = [this] {
    return recovery_.stripes_gone_after_failed_repair();
  };
  steps.mark_stale = [this] { recovery_.MarkStale(); };
  steps.parity_stripes = coding_blocks_;
  steps.describe = [this, what] {
    return std::string(what) + " " + file_id_ + " " +
           ec_state_holder_.ShortDescription();
  };
  return steps;
}

bool CodedSegment::SilentStripesHoldUpTheFlush() {
  if (ec_state_holder_.CountUnknownStripes() == 0) return false;
  if (!ec_state_holder_.NeedsCommit() && !coding_row_manager_.HasCodingRows()) {
    return false;
  }
  return ec_state_holder_.CountHealthyOrUninitializedStripes() <
         data_blocks_ + required_code_stripe_writes_;
}

}  // namespace varnelo
