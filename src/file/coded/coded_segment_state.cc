// Copyright the libvarnelo authors.
//
// The erasure-coding state of a coded segment: retrieval from the stripes,
// restore and catch-up of stripes that lag behind, the state text and the
// health report.

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/base_file.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "data/STORAGESERVICE.stub.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row.h"
#include "file/coded/raised_flag.h"
#include "io/file_size_updater.h"
#include "rpc/rpc_control.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

// ===== Reading the state ====================================================

void CodedSegment::UpdateEcStateUnmutexed(std::vector<int>* silent) {
  stripe_requests_.UpdateEveryStripeState(silent);
}

void CodedSegment::DiscardRowsChangedElsewhere() {
  if (!ec_state_holder_.HasChangedRows()) return;
  const std::set<int64_t> rows = ec_state_holder_.TakeChangedRows();
  std::set<int64_t> busy;
  for (const int64_t row : rows) {
    if (coding_row_manager_.MarkDirtyRowForWholeRewrite(row)) {
      // Our own unwritten data over objects that changed at the data
      // services (a restart dropped a write-back of ours, or someone else
      // wrote): the row's clean cached blocks no longer match the stored
      // ones. Its write-back expects the commit ids just read, so nothing
      // at the data services refuses it, and dirty blocks alone with
      // parity encoded from the cache would leave parity that codes other
      // data than the stripes hold. Only the whole row written again
      // keeps the two coding each other. After a lost write-back of ours
      // the cache holds the newer copy, and the rewrite stores it; after
      // someone else's write the stored bytes are newer, and the row's
      // holder forgets its clean blocks before the rewrite loads them.
      VN_LOG(kLogWarning) << "Coding row " << row << " of " << file_id_
                          << " holds unwritten data while its objects "
                             "changed at the data services; it is written "
                             "back whole";
      if (ec_state_holder_.RowChangedByOthers(row)) busy.insert(row);
      continue;
    }
    if (coding_row_manager_.IsRowOpen(row, nullptr)) {
      busy.insert(row);
      continue;
    }
    for (int stripe = 0; stripe < static_cast<int>(stripes_.size()); ++stripe) {
      if (!GetObjectCacheIO(stripe)->DropCleanObject(row)) busy.insert(row);
    }
  }
  // A copy in use now goes at the next operation that looks.
  ec_state_holder_.ReturnChangedRows(busy);
  RefreshFileSizesChangedElsewhere();
}

void CodedSegment::RefreshFileSizesChangedElsewhere() {
  // Rows written elsewhere may reach beyond the size this client knew, and
  // a stripe's cache serves no byte past its own idea of the stripe's end.
  if (sizes_.CanAskMetadataService()) {
    try {
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
          sizes_.GetLatestFileSize();
      const int64_t truncating = truncating_to_epoch_.load();
      if (truncating < 0 || latest.truncate_epoch() < truncating) {
        sizes_.PropagateFileSizeRecord(latest);
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Cannot learn the size of " << file_id_
                          << " after other writes: " << e.what();
    }
  }
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      GetFileSizeRecord();
  for (auto& stripe : stripes_) {
    pbrpc::OSDWriteResponse share;
    share.set_size_in_bytes(
        stripe->GetStripeSizeForSegmentSize(record.logical_size_in_bytes()));
    share.set_truncate_epoch(record.truncate_epoch());
    try {
      // Only a newer size replaces what the stripe's cache knows.
      stripe->GetObjectCacheIO()->file_size_holder().UpdateFileSize(share,
                                                                    true);
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Cannot update the size of a stripe of "
                          << file_id_ << ": " << e.what();
    }
  }
}

void CodedSegment::UpdateEcState() {
  MutexLock lock(&mutex_);
  UpdateEcStateUnmutexed();
}

void CodedSegment::UpdateEcStateAfterOtherWriters() {
  {
    MutexLock lock(&mutex_);
    std::vector<int> silent;
    UpdateEcStateUnmutexed(&silent);
    // The other writer's write-backs may have changed any row of a stripe
    // that did not answer, also when no commit followed them or when no
    // stripe answered at all (so nothing told of a change). Kept as
    // recorded, such a stripe would be read, and the rows cached from it
    // served, as they were before the other writer's turn. Unknown, its
    // rows are decoded from the stripes that answered, or the reader waits
    // until enough answer, and its next answer is compared with the record.
    ec_state_holder_.ForgetSilentStripes(silent);
  }
  // The changed rows are no sign of a new size here: a state read for the
  // first time since the open (a client that opened the file and waited for
  // its lock) counts no row as changed, and the other writer may have moved
  // the end by a truncate alone. The size of this client's open stayed, and
  // its reads ended there, or went past a cut end.
  RefreshFileSizesChangedElsewhere();
}

void CodedSegment::RefreshEcState(const std::vector<int>& stripes) {
  MutexLock lock(&mutex_);
  std::vector<StripeState> states;
  // Answers that a row's write-back overtook would set its ids back.
  writeback_steps_.ReadUndisturbed(
      [&] { states = stripe_requests_.RetrieveEcStatesFromStorage(stripes); });
  ec_state_holder_.UpdateStripes(stripes, std::move(states));
}

// ===== Restore ==============================================================

void CodedSegment::RestoreUnmutexed(const StripeSizes& sizes) {
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  RaisedFlag restoring(&ec_file_restored_);
  // The plan and its commit rest on the object commit ids read here; a
  // row released below must not be written back before that commit.
  CommitGate::WritebacksOut writebacks_out(&commit_gate_);

  // A truncation under way announced its size to the metadata service
  // before it cuts the stripes: the restore runs inside it, on stripes
  // that still hold what the segment held before.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
      sizes_.GetLatestFileSize();
  const int64_t truncating = truncating_to_epoch_.load();
  if (truncating >= 0 && latest.truncate_epoch() >= truncating) {
    latest = GetFileSizeRecord();
  }
  const int64_t latest_size = latest.logical_size_in_bytes();

  // The size to restore to: the stripes may hold rows the metadata service
  // has not heard of yet (written, not committed); those count when the
  // healthy stripes agree on them. The size is the last data stripe's: the
  // stripes before it and the parity may hold whole objects of the row
  // that ends the file, so without its own answer their sizes would grow
  // the file to that row's end.
  FileStripe* last_data = stripes_[data_blocks_ - 1].get();
  int64_t d = last_data->GetStripeSizeForSegmentSize(segment_max_length_);
  bool last_data_answered = false;
  for (const int i : ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!sizes[i].has_value()) continue;
    d = std::min(d, sizes[i]->size_in_bytes() / block_size_ * block_size_);
    if (i == data_blocks_ - 1) last_data_answered = true;
  }
  int64_t restore_size = latest_size;
  if (last_data_answered) {
    const int64_t s = last_data->GetSegmentSize(d);
    const int64_t h = int64_t{data_blocks_} * block_size_;
    const int64_t row_of_s = (s > 0 && s % h == 0) ? s / h - 1 : s / h;
    if (row_of_s > latest_size / h) restore_size = s;
  }

  // A stripe that lagged already and whose device is away now is caught up
  // once it is back; demanding it here failed the whole restore (and the
  // operation that needed it) although the others could take writes.
  const std::set<int> left_behind =
      stripe_requests_.GetStripesThatDidNotAnswer(sizes);
  // One held as usable from an earlier read of the state is no different:
  // it holds no lock of this lease, and what was held of it may predate a
  // restart that cost it write-backs. Counted as held, the plan agreed on
  // its record and the commit sealed what it holds past the restored size,
  // which its cut, for want of its size, never removed (a failed commit
  // check).
  ec_state_holder_.ForgetSilentStripes(
      std::vector<int>(left_behind.begin(), left_behind.end()));
  const std::vector<int> missed_truncation =
      stripe_requests_.GetStripesThatMissedATruncation(sizes,
                                                       latest.truncate_epoch());
  const RestorePlan plan = ec_state_holder_.GetRestorePlan(restore_size);
  int64_t max_commit_id = ec_state_holder_.GetHighestCommitId();
  const std::string owner_id = ec_lease_holder_.GetOwnerId();
  std::set<int> not_vouched;
  for (const auto& [row, restore] : plan) {
    const std::vector<int> all(restore.stripes.begin(), restore.stripes.end());
    std::vector<int> available;
    for (const int stripe : all) {
      if (ec_state_holder_.IsStripeAvailable(stripe) &&
          left_behind.count(stripe) == 0) {
        available.push_back(stripe);
      }
    }
    if (all.empty() || restore.commit_id == 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, false, false, AccessPattern::kSequential, std::nullopt,
          owner_id);
    }
    if (restore.to_zeros) {
      if (!holder->RestoreRowToZeros(all, available, restore_size,
                                     restore.commit_id)) {
        // Plain zeros stored in an encrypted row decrypt to noise: its
        // stripes that hold bytes of it stay out of the commit, outdated,
        // rather than vouched for, and go back empty below.
        for (const int stripe : all) {
          if (ec_state_holder_.GetObjectCommitId(stripe, row) > 0) {
            not_vouched.insert(stripe);
          }
        }
      } else {
        max_commit_id = std::max(max_commit_id, restore.commit_id);
      }
    } else {
      holder->RestoreRow(all, available, restore_size, restore.commit_id,
                         missed_truncation);
      max_commit_id = std::max(max_commit_id, restore.commit_id);
    }
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
    holder.Release();
  }

  // An encrypted stripe that missed a truncation goes back empty as well,
  // out of the commit: the rows restored above leave in place what it
  // holds of block rows that the current stripes hold nothing of, bytes
  // that truncation took, and cut up to the file's epoch it would keep
  // them through the catch-up.
  if (IsEncrypted()) {
    for (int i = 0; i < static_cast<int>(sizes.size()); ++i) {
      if (sizes[i].has_value() &&
          sizes[i]->truncate_epoch() < latest.truncate_epoch()) {
        not_vouched.insert(i);
      }
    }
  }
  StripeSizes cut_sizes = sizes;
  stripe_truncation_.ResetStripesLeftOutOfTheRestore(
      not_vouched, latest.truncate_epoch(), &cut_sizes);
  // Stripes longer than the restored size, or of another truncation, are
  // cut to it.
  const int64_t rows_bytes = int64_t{data_blocks_} * object_size_;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (!cut_sizes[i].has_value()) continue;
    const bool too_long =
        cut_sizes[i]->size_in_bytes() >
        stripes_[i]->GetStripeSizeForSegmentSize(restore_size);
    const bool other_epoch =
        cut_sizes[i]->truncate_epoch() != latest.truncate_epoch();
    if (!too_long && !other_epoch) continue;
    const int64_t last_row = (restore_size - 1) / rows_bytes;
    const int64_t u = ec_state_holder_.GetMaxObjectCommitIdForRestore(last_row);
    if (u > 0) {
      stripe_truncation_.TruncateStripesForRestore(
          restore_size, latest.truncate_epoch(), u, cut_sizes);
      pbrpc::UpdateFileSizeRequest_FileSizeRecord record;
      record.set_logical_size_in_bytes(restore_size);
      record.set_truncate_epoch(latest.truncate_epoch());
      SetFileSizeRecord(record);
    }
  }

  std::set<int> to_commit;
  for (const int stripe : ec_state_holder_.GetAvailableStripes()) {
    if (left_behind.count(stripe) == 0 && not_vouched.count(stripe) == 0) {
      to_commit.insert(stripe);
    }
  }
  state_commit_.RunCommitOperation(to_commit, max_commit_id,
                                   static_cast<int32_t>(to_commit.size()), true,
                                   true);
  ec_state_holder_.ForgetHalfWrittenRows();
  if (file_size_updater_ != nullptr) file_size_updater_->MarkRestoredEcFile();
  state_commit_.ReportEcStateToFileSizeUpdater();
  GetCodedMetrics().restored_segments.Increment();
}

// ===== Catch-up =============================================================

void CodedSegment::CatchUp(const std::vector<int>& stripes) {
  try {
    EcLeaseReference reference;
    try {
      reference = EnsureRepairable();
    } catch (const EcErrorException& e) {
      // Another client holds the lease: its own catch-up is its business.
      if (e.ec_error() == EcErrorException::LEASE_LOCKED) return;
      throw;
    }
    MutexLock lock(&mutex_);
    try {
      stripe_catch_up_.CatchUp(stripes, true);
    } catch (const EcErrorException& e) {
      if (e.ec_error() == EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE &&
          e.posix_errno() != EAGAIN &&
          ec_state_holder_.CountLostStripes() <= coding_blocks_) {
        // The stripes are not gone, only away: worth trying again later.
        throw EcErrorException(EAGAIN, e.ec_error(), e.what());
      }
      throw;
    }
  } catch (const PosixErrorException& e) {
    GetCodedMetrics().catchedup_segments_fails.Increment();
    if (e.posix_errno() == EPERM) {
      VN_LOG(kLogError) << "CatchUp for " << file_id_
                        << " failed with error: " << e.what();
    }
    throw;
  }
}

bool CodedSegment::CatchUpRelockedStripesUnmutexed() {
  if (ec_lease_holder_.GetRelockedStripesThatLag().empty()) return false;
  EcLeaseReference reference;
  try {
    reference = ec_lease_holder_.GetLeaseReference();
  } catch (const VarneloException&) {
    // Too few locks left: the negotiation that follows takes a new lease,
    // and its repair catches the stripes up.
    return false;
  }
  CommitGate::Owned gate(&commit_gate_);
  return CatchUpRelockedStripesAsGateOwner();
}

bool CodedSegment::CatchUpRelockedStripesAsGateOwner() {
  const std::vector<int> relocked =
      ec_lease_holder_.GetRelockedStripesThatLag();
  auto lagging_of = [this](const std::vector<int>& stripes) {
    std::vector<int> outdated;
    for (const int stripe : stripes) {
      if (ec_state_holder_.IsStripeOutdated(stripe)) outdated.push_back(stripe);
    }
    return outdated;
  };
  std::vector<int> lagging = lagging_of(relocked);
  if (ec_state_holder_.WasCommittedElsewhere()) {
    // A stripe locked again holds a commit this client never made: another
    // writer held the lease while the locks were away. Caught up to what
    // this client recorded, the stripes would go back to older bytes; read
    // again as a new lease reads them, every stripe counts with what it
    // holds, and rows changed meanwhile are loaded anew.
    std::vector<int> every(stripes_.size());
    std::iota(every.begin(), every.end(), 0);
    VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(lagging) << " of " << file_id_
                     << " locked again hold another writer's commit";
    try {
      if (!RelearnRelockedStripesUnmutexed(every)) return false;
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Cannot read the state of " << file_id_
                          << " again after another writer's commit: "
                          << e.what();
      return false;
    }
    lagging = lagging_of(relocked);
  }
  if (!lagging.empty()) {
    try {
      if (ec_state_holder_.CanRead()) {
        try {
          CatchUpUnderLeaseUnmutexed(lagging);
        } catch (const EcErrorException& e) {
          // The catch-up's own read of the state found more stripes behind
          // (a restart kept or dropped each stripe's unsynced write-backs
          // on its own, or one missed a write-back since): too few are
          // current to rebuild from, yet most rows still have k stripes
          // that agree on them. They are read again row by row below.
          if (ec_state_holder_.CanRead()) throw;
          VN_LOG(kLogInfo) << "Catching up the stripes of " << file_id_
                           << " locked again behind left too few current: "
                           << e.what();
        }
      } else if (stripe_catch_up_.CanCatchUpByWritingRowsWhole()) {
        try {
          CatchUpUnderLeaseUnmutexed(lagging);
        } catch (const EcErrorException& e) {
          // Rows the stripes lag on that this client does not hold: they
          // are read again below.
          if (ec_state_holder_.CanRead()) throw;
          VN_LOG(kLogInfo) << "Writing rows whole to the stripes of "
                           << file_id_ << " locked again behind did not "
                           << "catch them up: " << e.what();
        }
      }
      if (!ec_state_holder_.CanRead() &&
          !RelearnRelockedStripesUnmutexed(
              GetRelockedStripesTooManyToCatchUpUnmutexed())) {
        return false;
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Stripes " << JoinNumbers(lagging) << " of "
                          << file_id_
                          << " locked again lag behind and could not be "
                             "caught up: "
                          << e.what() << " "
                          << ec_state_holder_.ShortDescription();
      return false;
    }
  }
  std::vector<int> caught_up;
  for (const int stripe : relocked) {
    if (ec_state_holder_.IsStripeUpToDate(stripe)) caught_up.push_back(stripe);
  }
  ec_lease_holder_.NoteRelockedStripesCaughtUp(caught_up);
  return !caught_up.empty();
}

bool CodedSegment::CatchUpStripesForFlush() {
  MutexLock lock(&mutex_);
  if (ec_lease_holder_.GetRelockedStripesThatLag().empty() &&
      GetOutdatedStripesWritesNeed().empty()) {
    return false;
  }
  EcLeaseReference reference;
  try {
    reference = ec_lease_holder_.GetLeaseReference();
  } catch (const VarneloException&) {
    // The negotiation that follows takes a new lease, whose repair
    // catches the stripes up.
    return false;
  }
  CommitGate::Owned gate(&commit_gate_);
  return CatchUpStripesForFlushAsGateOwner();
}

bool CodedSegment::CatchUpStripesForFlushAsGateOwner() {
  const bool relocked = !ec_lease_holder_.GetRelockedStripesThatLag().empty() &&
                        CatchUpRelockedStripesAsGateOwner();
  return CatchUpOutdatedStripesWritesNeedAsGateOwner() || relocked;
}

std::vector<int> CodedSegment::GetOutdatedStripesWritesNeed() const {
  if (ec_state_holder_.CanTolerateFailedStripesForWrite()) return {};
  return GetStripesOutdatedNow();
}

bool CodedSegment::CatchUpOutdatedStripesWritesNeedAsGateOwner() {
  const std::vector<int> outdated = GetOutdatedStripesWritesNeed();
  if (outdated.empty()) return false;
  if (!ec_state_holder_.CanRead() &&
      !stripe_catch_up_.CanCatchUpByWritingRowsWhole()) {
    return false;
  }
  VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(outdated) << " of " << file_id_
                   << " are outdated and every write-back needs them; "
                      "catching them up under the standing lease "
                   << ec_state_holder_.ShortDescription();
  try {
    try {
      CatchUpUnderLeaseUnmutexed(outdated);
    } catch (const EcErrorException& e) {
      // The catch-up's own read of the state (which locks lost stripes
      // again) left too few current to rebuild from: stripes locked again
      // behind count as a whole, yet most rows still have k stripes that
      // agree on them. Read again row by row, as the flush's restore reads
      // them, the rows are restored from those.
      if (ec_state_holder_.CanRead()) throw;
      const std::vector<int> behind = GetStripesOutdatedNow();
      VN_LOG(kLogInfo) << "Catching up the stripes of " << file_id_
                       << " that the write-backs need left too few current: "
                       << e.what();
      if (!RelearnRelockedStripesUnmutexed(behind)) return false;
    }
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Stripes " << JoinNumbers(outdated) << " of "
                        << file_id_ << " that the write-backs need could not "
                        << "be caught up: " << e.what() << " "
                        << ec_state_holder_.ShortDescription();
    return false;
  }
  for (const int stripe : outdated) {
    if (ec_state_holder_.IsStripeUpToDate(stripe)) return true;
  }
  return false;
}

std::vector<int> CodedSegment::GetStripesOutdatedNow() const {
  std::vector<int> outdated;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeOutdated(i)) outdated.push_back(i);
  }
  return outdated;
}

std::vector<int> CodedSegment::GetRelockedStripesTooManyToCatchUpUnmutexed() {
  std::vector<int> lagging;
  if (ec_state_holder_.CanRead()) return lagging;
  for (const int stripe : ec_lease_holder_.GetRelockedStripesThatLag()) {
    if (ec_state_holder_.IsStripeOutdated(stripe)) lagging.push_back(stripe);
  }
  return lagging;
}

void CodedSegment::CatchUpUnderLeaseUnmutexed(const std::vector<int>& lagging) {
  try {
    stripe_catch_up_.CatchUp(lagging, false);
  } catch (const EcErrorException& e) {
    if (e.ec_error() != EcErrorException::INCOMPLETE_REPAIR) throw;
    if (!ec_state_holder_.CanTolerateFailedStripesForWrite()) {
      // The stripes to rebuild a row from hold different write-backs (a
      // restart kept each stripe's on its own), or a row holds unwritten
      // data that needs the stripes that lag: only the restore that
      // follows a state read again weighs the stripes' write-backs against
      // each other, after writing such rows back whole.
      recovery_.MarkStale();
      throw;
    }
    // A row that holds unwritten data is repaired only once written back;
    // the stripes that are current take it and its commit when they are
    // enough without the ones that lag.
    FlushAndCommitAsGateOwnerOnce();
    stripe_catch_up_.CatchUp(lagging, false);
  }
}

bool CodedSegment::RelearnRelockedStripesUnmutexed(
    const std::vector<int>& lagging) {
  // Locked again, a stripe that shows anything else than recorded lags as
  // a whole, and a restart of the data services leaves most of them so:
  // each stripe keeps or loses its unsynced write-backs on its own. Yet
  // they mostly lag on different rows, and most rows still have k stripes
  // that agree on them. Read again as a new lease reads them, a stripe
  // stays outdated only where k others hold a write-back it lost, the
  // rows that no k stripes agree on are restored, and what was lost is
  // recorded for the sync to report.
  VN_LOG(kLogInfo) << "Stripes " << JoinNumbers(lagging) << " of " << file_id_
                   << " locked again: reading their state again row by row "
                   << ec_state_holder_.ShortDescription();
  StripeSizes sizes(stripes_.size());
  std::vector<int> flags;
  stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags,
                                                         lagging);
  ForgetSilentStripesUnmutexed(sizes);
  DiscardRowsChangedElsewhere();
  if (RepairStripesUnmutexed(sizes)) return true;
  // The restore of what was read met a passing failure (a read that
  // failed once, a stripe away for a moment) and changed nothing: the
  // state stays stale, so that the caller reads it again and restores
  // with the pauses a restore is given, rather than failing its operation
  // over stripes that answer the next time.
  recovery_.MarkStale();
  return false;
}

// ===== Texts and reports ====================================================

std::string CodedSegment::GetEcStateString() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  return ec_state_holder_.Description();
}

nlohmann::json CodedSegment::GetHealthReport() {
  if (!ec_state_holder_.IsInitialized()) UpdateEcState();
  nlohmann::json report;
  report["redundancy"] = "EC" + std::to_string(data_blocks_) + "+" +
                         std::to_string(coding_blocks_);
  report["segment_start_offset"] = segment_start_offset_;
  report["segment_length"] = segment_max_length_;
  const nlohmann::ordered_json status = ec_state_holder_.GetEcStatus();
  report["status"] = status.at("status");
  report["details"] = status.at("details");
  return report;
}

nlohmann::json CodedSegment::GetRedundancyStatus() { return GetHealthReport(); }

}  // namespace varnelo
