// Copyright the libvarnelo authors.

#include "file/coded/stripe_set_recovery.h"

namespace varnelo {

namespace {

using RecoveryState = StripeSetRecovery::State;
using RecoveryAction = StripeSetRecovery::Action;
using RecoveryStep = StripeSetRecovery::Step;

RecoveryStep RecoveryFinished(StripeSetRecovery::Progress* progress) {
  progress->state = RecoveryState::kDone;
  return {RecoveryState::kDone, {}, ""};
}

RecoveryStep RecoveryFail(StripeSetRecovery::Progress* progress,
                          RecoveryAction rethrow) {
  progress->state = RecoveryState::kFailed;
  return {RecoveryState::kFailed, {rethrow}, ""};
}

// The stale state read again and the segment restored from it, then the
// last flush.
RecoveryStep EnterRecoveryRestore(StripeSetRecovery::Progress* progress) {
  progress->state = RecoveryState::kRestore;
  return {RecoveryState::kRestore,
          {RecoveryAction::kRestore, RecoveryAction::kLiftRetryLimit,
           RecoveryAction::kFlush},
          "reading the stripes' state again and restoring"};
}

// A restore must not run over rows that hold unwritten data: they are
// written back whole over what the stripes hold first.
RecoveryStep EnterRecoveryStale(StripeSetRecovery::Progress* progress,
                                const StripeSetRecovery::Facts& facts) {
  if (!facts.rows_unwritten) return EnterRecoveryRestore(progress);
  progress->state = RecoveryState::kReread;
  progress->reads = 1;
  return {RecoveryState::kReread,
          {RecoveryAction::kReread, RecoveryAction::kCatchUp},
          "found the stripes' state stale; reading it again"};
}

RecoveryStep RecoveryFromHealthy(StripeSetRecovery::Progress* progress,
                                 StripeSetRecovery::Event event,
                                 const StripeSetRecovery::Facts& facts) {
  if (event == StripeSetRecovery::Event::kFlushed) {
    return RecoveryFinished(progress);
  }
  if (facts.state_stale) return EnterRecoveryStale(progress, facts);
  // Only a stripe locked again behind the others, or an outdated one that
  // every write-back needs, fails the flush for as long as this lease
  // stands; anything else is the caller's.
  if (!facts.stripes_to_catch_up) {
    return RecoveryFail(progress, RecoveryAction::kRethrow);
  }
  progress->state = RecoveryState::kCatchUp;
  progress->after_catch_up = false;
  return {RecoveryState::kCatchUp, {RecoveryAction::kCatchUp}, ""};
}

RecoveryStep RecoveryFromCatchUp(StripeSetRecovery::Progress* progress,
                                 StripeSetRecovery::Event event,
                                 const StripeSetRecovery::Facts& facts) {
  using Event = StripeSetRecovery::Event;
  if (!progress->after_catch_up) {
    if (event == Event::kCaughtUp) {
      progress->after_catch_up = true;
      return {RecoveryState::kCatchUp,
              {RecoveryAction::kFlush},
              "failed before stripes locked again or outdated were caught "
              "up; flushing again"};
    }
    // A catch-up that found rows only a restore brings back marked the
    // state stale; so did one that could not read stripes that did not
    // answer (a restart reset their connections): the restore waits for
    // them.
    if (!facts.state_stale && !facts.silent_stripes_hold_up) {
      return RecoveryFail(progress, RecoveryAction::kRethrow);
    }
    return EnterRecoveryStale(progress, facts);
  }
  if (event == Event::kFlushed) return RecoveryFinished(progress);
  // The stripes caught up made the commit possible, and it found objects
  // other than recorded (a restart dropped write-backs the state still
  // counts): the state is read again.
  if (facts.interrupted || !facts.state_stale) {
    return RecoveryFail(progress, RecoveryAction::kRethrow);
  }
  return EnterRecoveryStale(progress, facts);
}

RecoveryStep RecoveryFromReread(StripeSetRecovery::Progress* progress,
                                StripeSetRecovery::Event event,
                                const StripeSetRecovery::Facts& facts) {
  using Event = StripeSetRecovery::Event;
  if (event == Event::kFlushed) return RecoveryFinished(progress);
  if (event == Event::kFlushFailed) {
    if (!facts.state_stale) {
      return RecoveryFail(progress, RecoveryAction::kRethrow);
    }
    if (!facts.rows_unwritten) return EnterRecoveryRestore(progress);
    if (facts.interrupted ||
        progress->reads >= StripeSetRecovery::kStaleStateReads) {
      return RecoveryFail(progress, RecoveryAction::kRethrow);
    }
    // What the last read found was not what the stripes hold by the time
    // the rows went out: a stripe that did not answer it kept the record
    // of write-backs the restart dropped, or lost its lock after it.
    ++progress->reads;
    return {RecoveryState::kReread,
            {RecoveryAction::kKeepFailure, RecoveryAction::kLimitRetries,
             RecoveryAction::kRelockLostStripes, RecoveryAction::kReread,
             RecoveryAction::kCatchUp},
            "failed again after reading the stripes' state; its rows still "
            "hold unwritten data, reading the state once more"};
  }
  // The read and its catch-up ended. The rows went out whole with it:
  // whatever still lags is the restore's to bring back.
  if (!facts.rows_unwritten) return EnterRecoveryRestore(progress);
  // Too few current stripes to load the rows from: only a new lease
  // brings the others back, and a row loaded now would wait for it for
  // good.
  if (progress->reads > 1 && !facts.can_read) {
    return RecoveryFail(progress, RecoveryAction::kRethrowLast);
  }
  return {RecoveryState::kReread, {RecoveryAction::kFlush}, ""};
}

}  // namespace

StripeSetRecovery::Step StripeSetRecovery::Start() {
  return {RecoveryState::kHealthy, {RecoveryAction::kFlush}, ""};
}

StripeSetRecovery::Step StripeSetRecovery::Next(Progress* progress, Event event,
                                                const Facts& facts) {
  switch (progress->state) {
    case RecoveryState::kHealthy:
      return RecoveryFromHealthy(progress, event, facts);
    case RecoveryState::kCatchUp:
      return RecoveryFromCatchUp(progress, event, facts);
    case RecoveryState::kReread:
      return RecoveryFromReread(progress, event, facts);
    case RecoveryState::kRestore:
      if (event == Event::kFlushed) return RecoveryFinished(progress);
      return RecoveryFail(progress, RecoveryAction::kRethrow);
    case RecoveryState::kDone:
    case RecoveryState::kFailed:
      break;
  }
  // A run that ended takes no more events.
  return {progress->state, {}, ""};
}

const char* StripeSetRecovery::StateName(RecoveryState state) {
  switch (state) {
    case RecoveryState::kHealthy:
      return "healthy";
    case RecoveryState::kCatchUp:
      return "catch-up";
    case RecoveryState::kReread:
      return "reread";
    case RecoveryState::kRestore:
      return "restore";
    case RecoveryState::kDone:
      return "done";
    case RecoveryState::kFailed:
      return "failed";
  }
  return "?";
}

const char* StripeSetRecovery::ActionName(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::kFlush:
      return "flush";
    case RecoveryAction::kCatchUp:
      return "catch-up";
    case RecoveryAction::kRelockLostStripes:
      return "relock";
    case RecoveryAction::kLimitRetries:
      return "limit-retries";
    case RecoveryAction::kLiftRetryLimit:
      return "lift-retry-limit";
    case RecoveryAction::kReread:
      return "reread";
    case RecoveryAction::kRestore:
      return "restore";
    case RecoveryAction::kKeepFailure:
      return "keep-failure";
    case RecoveryAction::kRethrow:
      return "rethrow";
    case RecoveryAction::kRethrowLast:
      return "rethrow-last";
  }
  return "?";
}

// ===== Flags that outlive an operation ======================================

void StripeSetRecovery::MarkStale() {
  MutexLock lock(&mutex_);
  stale_ = true;
}

bool StripeSetRecovery::IsStale() {
  MutexLock lock(&mutex_);
  return stale_;
}

void StripeSetRecovery::ClearStale() {
  MutexLock lock(&mutex_);
  stale_ = false;
}

bool StripeSetRecovery::TakeStaleToRepair(bool rows_unwritten) {
  MutexLock lock(&mutex_);
  if (rows_unwritten || !stale_) return false;
  stale_ = false;
  return true;
}

void StripeSetRecovery::CountStaleStateWriteback() {
  MutexLock lock(&mutex_);
  ++stale_state_writebacks_;
}

int64_t StripeSetRecovery::stale_state_writebacks() {
  MutexLock lock(&mutex_);
  return stale_state_writebacks_;
}

bool StripeSetRecovery::PutOffRestore(int32_t most_in_a_row) {
  MutexLock lock(&mutex_);
  return restores_put_off_++ < most_in_a_row;
}

void StripeSetRecovery::RepairWentThrough() {
  MutexLock lock(&mutex_);
  restores_put_off_ = 0;
}

void StripeSetRecovery::RepairFailedForNow(int32_t gone) {
  MutexLock lock(&mutex_);
  stripes_gone_after_failed_repair_ = gone;
  stale_ = true;
}

int32_t StripeSetRecovery::stripes_gone_after_failed_repair() {
  MutexLock lock(&mutex_);
  return stripes_gone_after_failed_repair_;
}

}  // namespace varnelo
