// Copyright the libvarnelo authors.

#include "file/coded/relocked_stripes_catch_up.h"

#include <numeric>
#include <string>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "file/coded/coded_segment.h"

namespace varnelo {

bool RelockedStripesCatchUp::CatchUpRelockedStripesUnmutexed() {
  if (segment_->ec_lease_holder_.GetRelockedStripesThatLag().empty())
    return false;
  return AsGateOwnerUnderTheLease(
      &RelockedStripesCatchUp::CatchUpRelockedStripesAsGateOwner);
}

bool RelockedStripesCatchUp::AsGateOwnerUnderTheLease(
    bool (RelockedStripesCatchUp::*catch_up)()) {
  EcLeaseReference reference;
  try {
    reference = segment_->ec_lease_holder_.GetLeaseReference();
  } catch (const VarneloException&) {
    // Too few locks left: the negotiation that follows takes a new lease,
    // and its repair catches the stripes up.
    return false;
  }
  CommitGate::Owned gate(&segment_->commit_gate_);
  return (this->*catch_up)();
}

bool RelockedStripesCatchUp::CatchUpRelockedStripesAsGateOwner() {
  const std::vector<int> relocked =
      segment_->ec_lease_holder_.GetRelockedStripesThatLag();
  auto lagging_of = [this](const std::vector<int>& stripes) {
    std::vector<int> outdated;
    for (const int stripe : stripes) {
      if (segment_->ec_state_holder_.IsStripeOutdated(stripe))
        outdated.push_back(stripe);
    }
    return outdated;
  };
  std::vector<int> lagging = lagging_of(relocked);
  if (segment_->ec_state_holder_.WasCommittedElsewhere()) {
    // A stripe locked again holds a commit this client never made: another
    // writer held the lease while the locks were away. Caught up to what
    // this client recorded, the stripes would go back to older bytes; read
    // again as a new lease reads them, every stripe counts with what it
    // holds, and rows changed meanwhile are loaded anew.
    std::vector<int> every(segment_->stripes_.size());
    std::iota(every.begin(), every.end(), 0);
    VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(lagging) << " of "
                     << segment_->file_id_
                     << " locked again hold another writer's commit";
    try {
      if (!RelearnRelockedStripesUnmutexed(every)) return false;
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Cannot read the state of " << segment_->file_id_
                          << " again after another writer's commit: "
                          << e.what();
      return false;
    }
    lagging = lagging_of(relocked);
  }
  if (!lagging.empty()) {
    try {
      if (segment_->ec_state_holder_.CanRead()) {
        try {
          CatchUpUnderLeaseUnmutexed(lagging);
        } catch (const EcErrorException& e) {
          // The catch-up's own read of the state found more stripes behind
          // (a restart kept or dropped each stripe's unsynced write-backs
          // on its own, or one missed a write-back since): too few are
          // current to rebuild from, yet most rows still have k stripes
          // that agree on them. They are read again row by row below.
          if (segment_->ec_state_holder_.CanRead()) throw;
          VN_LOG(kLogInfo) << "Catching up the stripes of "
                           << segment_->file_id_
                           << " locked again behind left too few current: "
                           << e.what();
        }
      } else if (segment_->stripe_catch_up_.CanCatchUpByWritingRowsWhole()) {
        try {
          CatchUpUnderLeaseUnmutexed(lagging);
        } catch (const EcErrorException& e) {
          // Rows the stripes lag on that this client does not hold: they
          // are read again below.
          if (segment_->ec_state_holder_.CanRead()) throw;
          VN_LOG(kLogInfo) << "Writing rows whole to the stripes of "
                           << segment_->file_id_
                           << " locked again behind did not "
                           << "catch them up: " << e.what();
        }
      }
      if (!segment_->ec_state_holder_.CanRead() &&
          !RelearnRelockedStripesUnmutexed(
              GetRelockedStripesTooManyToCatchUpUnmutexed())) {
        return false;
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Stripes " << JoinNumbers(lagging) << " of "
                          << segment_->file_id_
                          << " locked again lag behind and could not be "
                             "caught up: "
                          << e.what() << " "
                          << segment_->ec_state_holder_.ShortDescription();
      return false;
    }
  }
  std::vector<int> caught_up;
  for (const int stripe : relocked) {
    if (segment_->ec_state_holder_.IsStripeUpToDate(stripe))
      caught_up.push_back(stripe);
  }
  segment_->ec_lease_holder_.NoteRelockedStripesCaughtUp(caught_up);
  return !caught_up.empty();
}

bool RelockedStripesCatchUp::CatchUpStripesForFlush() {
  MutexLock lock(&segment_->mutex_);
  if (segment_->ec_lease_holder_.GetRelockedStripesThatLag().empty() &&
      GetOutdatedStripesWritesNeed().empty()) {
    return false;
  }
  return AsGateOwnerUnderTheLease(
      &RelockedStripesCatchUp::CatchUpStripesForFlushAsGateOwner);
}

bool RelockedStripesCatchUp::CatchUpStripesForFlushAsGateOwner() {
  const bool relocked =
      !segment_->ec_lease_holder_.GetRelockedStripesThatLag().empty() &&
      CatchUpRelockedStripesAsGateOwner();
  return CatchUpOutdatedStripesWritesNeedAsGateOwner() || relocked;
}

std::vector<int> RelockedStripesCatchUp::GetOutdatedStripesWritesNeed() const {
  if (segment_->ec_state_holder_.CanTolerateFailedStripesForWrite()) return {};
  return GetStripesOutdatedNow();
}

bool RelockedStripesCatchUp::CatchUpOutdatedStripesWritesNeedAsGateOwner() {
  const std::vector<int> outdated = GetOutdatedStripesWritesNeed();
  if (outdated.empty()) return false;
  if (!segment_->ec_state_holder_.CanRead() &&
      !segment_->stripe_catch_up_.CanCatchUpByWritingRowsWhole()) {
    return false;
  }
  VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(outdated) << " of "
                   << segment_->file_id_
                   << " are outdated and every write-back needs them; "
                      "catching them up under the standing lease "
                   << segment_->ec_state_holder_.ShortDescription();
  try {
    try {
      CatchUpUnderLeaseUnmutexed(outdated);
    } catch (const EcErrorException& e) {
      // The catch-up's own read of the state (which locks lost stripes
      // again) left too few current to rebuild from: stripes locked again
      // behind count as a whole, yet most rows still have k stripes that
      // agree on them. Read again row by row, as the flush's restore reads
      // them, the rows are restored from those.
      if (segment_->ec_state_holder_.CanRead()) throw;
      const std::vector<int> behind = GetStripesOutdatedNow();
      VN_LOG(kLogInfo) << "Catching up the stripes of " << segment_->file_id_
                       << " that the write-backs need left too few current: "
                       << e.what();
      if (!RelearnRelockedStripesUnmutexed(behind)) return false;
    }
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Stripes " << JoinNumbers(outdated) << " of "
                        << segment_->file_id_
                        << " that the write-backs need could not "
                        << "be caught up: " << e.what() << " "
                        << segment_->ec_state_holder_.ShortDescription();
    return false;
  }
  for (const int stripe : outdated) {
    if (segment_->ec_state_holder_.IsStripeUpToDate(stripe)) return true;
  }
  return false;
}

std::vector<int> RelockedStripesCatchUp::GetStripesOutdatedNow() const {
  std::vector<int> outdated;
  for (int i = 0; i < static_cast<int>(segment_->stripes_.size()); ++i) {
    if (segment_->ec_state_holder_.IsStripeOutdated(i)) outdated.push_back(i);
  }
  return outdated;
}

std::vector<int>
RelockedStripesCatchUp::GetRelockedStripesTooManyToCatchUpUnmutexed() {
  std::vector<int> lagging;
  if (segment_->ec_state_holder_.CanRead()) return lagging;
  for (const int stripe :
       segment_->ec_lease_holder_.GetRelockedStripesThatLag()) {
    if (segment_->ec_state_holder_.IsStripeOutdated(stripe))
      lagging.push_back(stripe);
  }
  return lagging;
}

void RelockedStripesCatchUp::CatchUpUnderLeaseUnmutexed(
    const std::vector<int>& lagging) {
  try {
    segment_->stripe_catch_up_.CatchUp(lagging, false);
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::INCOMPLETE_REPAIR) throw;
    if (!segment_->ec_state_holder_.CanTolerateFailedStripesForWrite()) {
      // The stripes to rebuild a row from hold different write-backs (a
      // restart kept each stripe's on its own), or a row holds unwritten
      // data that needs the stripes that lag: only the restore that
      // follows a state read again weighs the stripes' write-backs against
      // each other, after writing such rows back whole.
      segment_->recovery_.MarkStale();
      throw;
    }
    // A row that holds unwritten data is repaired only once written back;
    // the stripes that are current take it and its commit when they are
    // enough without the ones that lag.
    segment_->flush_.FlushAndCommitAsGateOwnerOnce();
    segment_->stripe_catch_up_.CatchUp(lagging, false);
  }
}

bool RelockedStripesCatchUp::RelearnRelockedStripesUnmutexed(
    const std::vector<int>& lagging) {
  // Locked again, a stripe that shows anything else than recorded lags as
  // a whole, and a restart of the data services leaves most of them so:
  // each stripe keeps or loses its unsynced write-backs on its own. Yet
  // they mostly lag on different rows, and most rows still have k stripes
  // that agree on them. Read again as a new lease reads them, a stripe
  // stays outdated only where k others hold a write-back it lost, the
  // rows that no k stripes agree on are restored, and what was lost is
  // recorded for the sync to report.
  VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(lagging) << " of "
                   << segment_->file_id_
                   << " locked again: reading their state again row by row "
                   << segment_->ec_state_holder_.ShortDescription();
  StripeRequests::StripeSizes sizes(segment_->stripes_.size());
  std::vector<int> flags;
  segment_->stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags, lagging);
  segment_->state_loader_.ForgetSilentStripesUnmutexed(sizes);
  segment_->state_loader_.DiscardRowsChangedElsewhere();
  if (segment_->preparation_.RepairStripesUnmutexed(sizes)) return true;
  // The restore of what was read met a passing failure (a read that
  // failed once, a stripe away for a moment) and changed nothing: the
  // state stays stale, so that the caller reads it again and restores
  // with the pauses a restore is given, rather than failing its operation
  // over stripes that answer the next time.
  segment_->recovery_.MarkStale();
  return false;
}

}  // namespace varnelo
