// Copyright the libvarnelo authors.

#include "file/coded/state_commit.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "io/file_size_updater.h"
#include "threads/rpc_retry_mode.h"
#include "time/sleep.h"

namespace varnelo {

StateCommit::StateCommit(Segment segment)
    : file_id_(std::move(segment.file_id)),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      gate_(segment.gate),
      recovery_(segment.recovery),
      file_size_updater_(segment.file_size_updater),
      segment_offset_(segment.segment_offset),
      data_stripes_(segment.data_stripes),
      required_code_stripe_writes_(segment.required_code_stripe_writes),
      executor_(segment.executor),
      writeback_steps_(segment.writeback_steps) {}

bool StateCommit::AskForLostLocksAgainWhile(
    const std::function<bool()>& short_of_stripes) {
  // A stripe outdated only because a restarted data service forgot its
  // lock counts again once locked again, and nothing else asks for it
  // while the lease stands: ask a few times, a little apart (the service
  // may not answer yet).
  int64_t pause_ms = kRelockPauseMs;
  int32_t attempt = 0;
  for (; attempt < kRelockAttempts && short_of_stripes() &&
         lease_->HasLostLocksToAskAgain();
       ++attempt) {
    if (attempt > 0) {
      SleepForMilliseconds(pause_ms);
      pause_ms *= 2;
    }
    lease_->RelockLostStripes();
  }
  return attempt > 0;
}

void StateCommit::ThrowUnlessEnoughStripesToCommit() {
  const int32_t required = data_stripes_ + required_code_stripe_writes_;
  const auto short_of_stripes = [this, required] {
    return state_->CountHealthyOrUninitializedStripes() < required;
  };
  const bool asked = AskForLostLocksAgainWhile(short_of_stripes);
  if (!short_of_stripes()) return;
  GetCodedMetrics().failed_ec_commits.Increment();
  // Stripes it locked again that show something else than recorded may
  // have lost write-backs in the restart: only the state read again
  // tells, and the sync must learn of such a loss.
  if (asked && !lease_->GetRelockedStripesThatLag().empty()) {
    ThrowStaleState("commit");
  }
  throw EcErrorException(
      EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
      "Cannot commit " + file_id_ + " as too many stripes are outdated.");
}

void StateCommit::CommitOnEveryStripe(bool repair_overwrite,
                                      bool all_objects_restored) {
  // The commit id is chosen from what the stripes took: a background
  // write-back must not move it in the meantime.
  CommitGate::WritebacksOut writebacks_out(gate_);
  ThrowUnlessEnoughStripesToCommit();
  const int32_t required = data_stripes_ + required_code_stripe_writes_;
  std::set<int> all;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) all.insert(i);
  RunCommitOperation(all, state_->GetMaxWrittenCommitId(), required,
                     repair_overwrite, all_objects_restored);
}

void StateCommit::RunCommitOperation(const std::set<int>& stripes,
                                     int64_t commit_id, int32_t required,
                                     bool repair_overwrite,
                                     bool all_objects_restored) {
  if (stripes.empty()) return;
  CommitGate::WritebacksOut writebacks_out(gate_);
  // A state read that a commit overtook would set the commit id back.
  std::optional<WritebackSteps::Step> step;
  if (writeback_steps_ != nullptr) step.emplace(writeback_steps_);
  EcCommitOperation operation(executor_, state_, lease_, &stripes_, file_id_,
                              stripes, required, commit_id, repair_overwrite,
                              all_objects_restored);
  std::set<int> usable;
  for (const int stripe : stripes) {
    if (state_->IsStripeHealthyOrUnused(stripe)) usable.insert(stripe);
  }
  CodedMetrics& metrics = GetCodedMetrics();
  EcRetryLoop loop(file_id_);
  try {
    loop.Run(operation);
  } catch (const PosixErrorException& e) {
    metrics.retried_ec_commits.IncrementBy(std::max(0, loop.passes() - 1));
    // An interruption is the caller's, not the stripes'.
    if (e.posix_errno() != EINTR) metrics.failed_ec_commits.Increment();
    // A stripe that turned outdated meanwhile was locked again and showed
    // a write-back lost with a restart of its data service: as with a
    // mismatch, the stripes hold other objects than the state expected.
    bool turned_outdated = false;
    for (const int stripe : usable) {
      turned_outdated |= !state_->IsStripeHealthyOrUnused(stripe);
    }
    if (operation.commit_id_mismatches() == 0 && !turned_outdated) throw;
    ThrowStaleState("commit");
  }
  metrics.retried_ec_commits.IncrementBy(loop.passes() - 1);
  const std::set<int> committed = operation.GetResults();
  if (committed.size() < stripes.size()) metrics.partial_ec_commits.Increment();
  state_->ReflectCommit(commit_id, committed, all_objects_restored);
}

void StateCommit::ThrowStaleState(const std::string& what) {
  recovery_->MarkStale();
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         "Cannot " + what + " " + file_id_ +
                             ": stripes hold other objects than its state "
                             "expects");
}

void StateCommit::RecommitUngracefullyClosedStripes() {
  const std::vector<int> closed = state_->GetUngracefullyClosedStripes();
  if (closed.empty()) return;
  VN_LOG(kLogInfo) << "Opened file " << file_id_
                   << " with ungracefully closed stripes "
                   << state_->ShortDescription();
  std::set<int> kept;
  for (const int stripe : closed) {
    if (state_->IsUngracefullyClosedStripeRecommittable(stripe)) {
      kept.insert(stripe);
    }
  }
  RunCommitOperation(kept, state_->GetCurrentCommitId(),
                     static_cast<int32_t>(kept.size()), true, true);
}

void StateCommit::ReportEcStateToFileSizeUpdater() {
  if (file_size_updater_ == nullptr) return;
  if (state_->CountHealthyOrUninitializedStripes() !=
      static_cast<int32_t>(stripes_.size())) {
    file_size_updater_->AddSegmentToCatchUp(segment_offset_);
  }
  file_size_updater_->SetEcVersion(state_->GetEcVersion());
  const RpcRetryMode mode = GetRpcRetryMode();
  file_size_updater_->PushAndWait(mode == kRpcRetryModeForever ||
                                  mode == kRpcRetryModeForeverUnlessFull ||
                                  mode == kRpcRetryModeInteractive);
}

}  // namespace varnelo
