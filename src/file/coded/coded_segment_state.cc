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

namespace {

// Asks of one stripe's size and state when its device answers with an I/O
// error.
constexpr int kStateReadAttempts = 2;

// A stripe with nothing stored: UNUSED at commit id 0, not dirty.
StripeState EmptyStripeState() {
  StripeState state;
  state.health = StripeHealth::UNUSED;
  state.ec_state.set_commit_id(0);
  state.ec_state.set_dirty(false);
  return state;
}

// One getEcState in flight; owned by its completion.
struct EcStateCall {
  RpcControl control;
  osd::StorageServiceRequest request;
  osd::StorageServiceResponse response;
};

}  // namespace

// ===== Reading the state ====================================================

void CodedSegment::RetrieveEcStateFromStorage(int stripe_no, StripeState* out,
                                              std::function<void()> callback) {
  VN_CHECK(callback) << "callback";
  BaseFile* file = GetBaseFile(stripe_no);
  if (file->IsJustCreated()) {
    // This client made the file: nothing to ask.
    *out = EmptyStripeState();
    callback();
    return;
  }
  auto call = std::make_unique<EcStateCall>();
  call->request.mutable_get_ec_state_request()->set_include_object_commit_ids(
      true);
  call->control.SetPriority(file->config()->priority());
  call->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  EcStateCall* raw = call.release();
  raw->control.SetCallback(
      [this, raw, stripe_no, out, callback = std::move(callback)] {
        std::unique_ptr<EcStateCall> owned(raw);
        FinishRetrieveEcStateFromStorage(&owned->control, &owned->request,
                                         &owned->response, stripe_no, out,
                                         callback);
      },
      "CodedSegment::FinishRetrieveEcStateFromStorage");
  file->GetStorageService()->getEcState(&raw->control, &raw->request,
                                        &raw->response);
}

void CodedSegment::FinishRetrieveEcStateFromStorage(
    RpcControl* control, osd::StorageServiceRequest*,
    osd::StorageServiceResponse* response, int, StripeState* out,
    const std::function<void()>& callback) {
  VN_CHECK(callback) << "callback";
  if (control->GetResponseInto(response)) {
    out->ec_state.Clear();
    if (response->has_get_ec_state_response() &&
        response->get_ec_state_response().has_ec_state()) {
      out->ec_state = response->get_ec_state_response().ec_state();
    }
    out->health = out->ec_state.ungracefully_closed() ? StripeHealth::OUTDATED
                                                      : StripeHealth::HEALTHY;
  } else {
    const pbrpc::ErrorType type = control->error().error_type();
    out->health =
        (type == pbrpc::ENTITY_NOT_FOUND || type == pbrpc::ENTITY_UNREADABLE)
            ? StripeHealth::LOST
            : StripeHealth::UNKNOWN;
    out->ec_state.Clear();
  }
  callback();
}

void CodedSegment::UpdateEcStateUnmutexed(std::vector<int>* silent) {
  const int stripes = static_cast<int>(stripes_.size());
  std::vector<StripeState> states(stripes);
  // Answers that a row's write-back overtook would set its ids back.
  coding_row_manager_.writeback_steps()->ReadUndisturbed([&] {
    states.assign(stripes, StripeState());
    ReferenceCount pending;
    for (int i = 0; i < stripes; ++i) {
      pending.Increase();
      RetrieveEcStateFromStorage(i, &states[i],
                                 [&pending] { pending.Decrease(); });
    }
    pending.WaitForNoReferences();
  });
  if (silent != nullptr) {
    silent->clear();
    for (int i = 0; i < stripes; ++i) {
      if (states[i].health == StripeHealth::UNKNOWN) silent->push_back(i);
    }
  }
  ec_state_holder_.Update(std::move(states));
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
  if (file_size_retriever_) {
    try {
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
          GetLatestFileSize();
      const int64_t truncating = truncating_to_epoch_.load();
      if (truncating < 0 || latest.truncate_epoch() < truncating) {
        PropagateFileSizeRecord(latest);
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

std::vector<StripeState> CodedSegment::RetrieveEcStatesFromStorage(
    const std::vector<int>& stripes) {
  std::vector<StripeState> states(stripes_.size());
  ReferenceCount pending;
  for (const int stripe : stripes) {
    pending.Increase();
    RetrieveEcStateFromStorage(stripe, &states.at(stripe),
                               [&pending] { pending.Decrease(); });
  }
  pending.WaitForNoReferences();
  return states;
}

void CodedSegment::RefreshEcState(const std::vector<int>& stripes) {
  MutexLock lock(&mutex_);
  std::vector<StripeState> states;
  coding_row_manager_.writeback_steps()->ReadUndisturbed(
      [&] { states = RetrieveEcStatesFromStorage(stripes); });
  ec_state_holder_.UpdateStripes(stripes, std::move(states));
}

void CodedSegment::RetrieveFileSizeAndEcStateOfStripe(
    int stripe_no, std::optional<pbrpc::OSDWriteResponse>* size,
    StripeState* out, int* ungracefully_closed) {
  BaseFile* file = GetBaseFile(stripe_no);
  ObjectCacheIO* cache = GetObjectCacheIO(stripe_no);
  if (file->IsJustCreated()) {
    *out = EmptyStripeState();
    size->reset();
    return;
  }
  ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
  try {
    osd::StorageServiceRequest request;
    request.mutable_get_file_size_request();
    osd::StorageServiceResponse response;
    for (int attempt = 1;; ++attempt) {
      RpcControl control;
      control.SetPriority(file->config()->priority());
      control.SetRetryMode(kRpcRetryModeOnlyRedirect);
      try {
        file->GetStorageService()->getFileSize(&control, &request, &response);
        control.Wait();
        break;
      } catch (const ErrorResponseException& e) {
        // A stripe that cannot be asked counts for nothing until the state
        // is read again, which under a standing lease may be never: a
        // writer with no parity to spare then fails. A device that
        // answered with an I/O error once may well answer the next time;
        // one that is away would only make the caller wait again.
        if (e.error_type() != pbrpc::IO_ERROR ||
            attempt >= kStateReadAttempts) {
          throw;
        }
        response.Clear();
      }
    }

    const osd::EcState ec_state =
        response.has_get_file_size_response()
            ? response.get_file_size_response().ec_state()
            : osd::EcState();
    const bool state_present =
        response.has_get_file_size_response() &&
        response.get_file_size_response().has_ec_state() &&
        ec_state.has_dirty();
    const pbrpc::OSDWriteResponse written = response.has_file_size_update()
                                                ? response.file_size_update()
                                                : pbrpc::OSDWriteResponse();
    const bool empty =
        written.size_in_bytes() == 0 && written.truncate_epoch() == 0;
    bool adopt = false;
    if (empty) {
      adopt = state_present && (ec_state.commit_id() != 0 || ec_state.dirty() ||
                                ec_state.ungracefully_closed() ||
                                ec_state.object_commit_ids_size() > 0);
    } else {
      adopt = state_present && (ec_state.commit_id() != 0 || ec_state.dirty());
    }
    if (adopt) {
      out->ec_state = ec_state;
      out->health = StripeHealth::HEALTHY;
      if (ec_state.ungracefully_closed()) {
        *ungracefully_closed = 1;
        out->health = StripeHealth::OUTDATED;
      }
    } else if (empty) {
      *out = EmptyStripeState();
    } else {
      // Data without a state this client can use.
      out->ec_state.Clear();
      out->health = StripeHealth::OUTDATED;
    }
    *size = written;
  } catch (const ErrorResponseException& e) {
    out->health = e.error_type() == pbrpc::ENTITY_NOT_FOUND
                      ? StripeHealth::LOST
                      : StripeHealth::UNKNOWN;
    cache->InitializeEmptyFileSize();
  } catch (const VarneloException&) {
    out->health = StripeHealth::UNKNOWN;
    cache->InitializeEmptyFileSize();
  }
}

void CodedSegment::RetrieveFileSizeAndEcStateFromStorage(
    StripeSizes* sizes, std::vector<int>* ungracefully_closed,
    const std::vector<int>& relearned) {
  const int stripes = static_cast<int>(stripes_.size());
  sizes->resize(stripes);
  ungracefully_closed->assign(stripes, 0);
  std::vector<StripeState> states(stripes);
  {
    TaskGroup group(GetEcStripesThreadPool(), OperationContext::Current());
    for (int i = 0; i < stripes; ++i) {
      group.Add("CodedSegment::RetrieveFileSizeAndEcStateFromStorage",
                [this, i, sizes, &states, ungracefully_closed] {
                  RetrieveFileSizeAndEcStateOfStripe(
                      i, &(*sizes)[i], &states[i], &(*ungracefully_closed)[i]);
                });
    }
    group.Join();
  }
  ec_state_holder_.Update(std::move(states), relearned);
  if (!relearned.empty()) {
    std::vector<int> current;
    for (const int stripe : relearned) {
      if (ec_state_holder_.IsStripeUpToDate(stripe)) current.push_back(stripe);
    }
    ec_lease_holder_.NoteRelockedStripesCaughtUp(current);
  }

  std::set<int> flagged;
  for (int i = 0; i < stripes; ++i) {
    if ((*ungracefully_closed)[i] == 1) flagged.insert(i);
  }
  if (!flagged.empty()) {
    VN_LOG(kLogInfo) << "Retrieving state of " << file_id_
                     << " revealed ungracefully closed stripes: ["
                     << JoinNumbers(flagged) << "] "
                     << ec_state_holder_.Description()
                     << " Will be fixed with Restore() on file open,"
                     << " or Scrub/CatchUp task.";
  }

  // The newest truncate epoch among the healthy stripes wins; a stripe
  // that missed a truncation holds bytes the file no longer has.
  int64_t epoch = 0;
  std::vector<int> voters;
  for (const int i : ec_state_holder_.GetCurrentHealthyStripes()) {
    if (!(*sizes)[i].has_value()) continue;
    voters.push_back(i);
    epoch = std::max(epoch, (*sizes)[i]->truncate_epoch());
  }
  for (const int i : voters) {
    const int64_t stripe_epoch = (*sizes)[i]->truncate_epoch();
    if (stripe_epoch == epoch) continue;
    VN_LOG(kLogError)
        << "Stripe " << i << " of file " << file_id_
        << " has outdated truncate epoch " << stripe_epoch
        << " (expected: " << epoch << "). "
        << "Marked as empty and outdated. Scrub/Catchup required.";
    ec_state_holder_.ResetStripeToOutdated(i);
  }

  // A stripe's size tells its cache where it ends, and a data stripe's cache
  // the segment where it ends: not one that lags. Such a stripe may hold a
  // row past the file's end that no commit covers (a write-back that a
  // restart kept on it alone); the file grew by it, and the catch-up, now
  // taking that row for the file's, neither cut the stripe nor coded the
  // row, and committed it current.
  for (int i = 0; i < stripes; ++i) {
    if (!(*sizes)[i].has_value() || ec_state_holder_.IsStripeOutdated(i)) {
      continue;
    }
    GetObjectCacheIO(i)->UpdateFileSizeFromTruncate(*(*sizes)[i]);
  }
}

// ===== Restore ==============================================================

std::set<int> CodedSegment::GetStripesThatDidNotAnswer(
    const StripeSizes& sizes) const {
  std::set<int> silent;
  bool any_answered = false;
  bool any_usable = false;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int stripe = static_cast<int>(i);
    if (sizes[i].has_value()) {
      any_answered = true;
    } else if (ec_state_holder_.IsStripeOutdated(stripe)) {
      silent.insert(stripe);
    } else if (ec_state_holder_.IsStripeHealthyOrUnused(stripe) &&
               !GetBaseFile(stripe)->IsJustCreated()) {
      silent.insert(stripe);
      any_usable = true;
    }
  }
  // Sizes that nobody was asked for say nothing about the devices.
  if (!any_answered) return {};
  // The restore commits what is left; too few for a write, it cannot leave
  // them behind and fails for now instead. Those usable as held cannot
  // even take part: they would be committed without their locks, over
  // write-backs they may have lost and rows they hold past the size.
  const int64_t left =
      static_cast<int64_t>(ec_state_holder_.GetAvailableStripes().size()) -
      static_cast<int64_t>(silent.size());
  if (left >= data_blocks_ + required_code_stripe_writes_) return silent;
  if (any_usable) {
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "File " + file_id_ + " cannot be restored while stripes " +
            JoinNumbers(silent) + " do not answer.");
  }
  return {};
}

std::vector<int> CodedSegment::GetStripesThatMissedATruncation(
    const StripeSizes& sizes, int64_t truncate_epoch) const {
  bool reached = false;
  std::vector<int> missed;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].has_value()) continue;
    const int64_t epoch = sizes[i]->truncate_epoch();
    if (epoch >= truncate_epoch) reached = true;
    if (epoch < truncate_epoch &&
        ec_state_holder_.IsStripeOutdated(static_cast<int>(i))) {
      missed.push_back(static_cast<int>(i));
    }
  }
  return reached ? missed : std::vector<int>{};
}

void CodedSegment::RestoreUnmutexed(const StripeSizes& sizes) {
  ScopedRpcRetryMode mode(kRpcRetryModeInteractive, true);
  RaisedFlag restoring(&ec_file_restored_);
  // The plan and its commit rest on the object commit ids read here; a
  // row released below must not be written back before that commit.
  CommitGate::WritebacksOut writebacks_out(&commit_gate_);

  // A truncation under way announced its size to the metadata service
  // before it cuts the stripes: the restore runs inside it, on stripes
  // that still hold what the segment held before.
  pbrpc::UpdateFileSizeRequest_FileSizeRecord latest = GetLatestFileSize();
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
  const std::set<int> left_behind = GetStripesThatDidNotAnswer(sizes);
  // One held as usable from an earlier read of the state is no different:
  // it holds no lock of this lease, and what was held of it may predate a
  // restart that cost it write-backs. Counted as held, the plan agreed on
  // its record and the commit sealed what it holds past the restored size,
  // which its cut, for want of its size, never removed (a failed commit
  // check).
  ec_state_holder_.ForgetSilentStripes(
      std::vector<int>(left_behind.begin(), left_behind.end()));
  const std::vector<int> missed_truncation =
      GetStripesThatMissedATruncation(sizes, latest.truncate_epoch());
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
  ResetStripesLeftOutOfTheRestore(not_vouched, latest.truncate_epoch(),
                                  &cut_sizes);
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
      TruncateStripesForRestore(restore_size, latest.truncate_epoch(), u,
                                cut_sizes);
    }
  }

  std::set<int> to_commit;
  for (const int stripe : ec_state_holder_.GetAvailableStripes()) {
    if (left_behind.count(stripe) == 0 && not_vouched.count(stripe) == 0) {
      to_commit.insert(stripe);
    }
  }
  CommitEcStateOnStripes(to_commit, max_commit_id,
                         static_cast<int32_t>(to_commit.size()), true, true);
  ec_state_holder_.ForgetHalfWrittenRows();
  if (file_size_updater_ != nullptr) file_size_updater_->MarkRestoredEcFile();
  ReportEcStateToFileSizeUpdater();
  GetCodedMetrics().restored_segments.Increment();
}

// ===== Catch-up =============================================================

void CodedSegment::CatchUpUnmutexed(const std::vector<int>& stripes,
                                    bool size_bounded) {
  // More stripes than there are parity stripes may lag only on rows this
  // client holds unwritten (a restart of the data services took a
  // write-back in flight from all but one of them): too few are current to
  // read from, yet those rows go to them whole below.
  if (!CanCatchUpByWritingRowsWholeUnmutexed()) {
    ec_state_holder_.ThrowIfNotReadable();
  }
  RaisedFlag catching_up(&ec_file_restored_);
  for (const int stripe : stripes) {
    if (!ec_state_holder_.IsStripeAvailable(stripe)) {
      throw EcErrorException(
          EAGAIN, EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE,
          "Stripe " + std::to_string(stripe) + " of file " + file_id_ +
              " is unavailable or lost");
    }
  }
  if (!ec_state_holder_.NeedsCatchUp()) return;
  GetCodedMetrics().catchedup_segments.Increment();
  CommitGate::WritebacksOut writebacks_out(&commit_gate_);

  const int num_stripes = static_cast<int>(stripes_.size());
  StripeSizes sizes(num_stripes);
  std::vector<int> flags(num_stripes, 0);
  RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags);
  DiscardRowsChangedElsewhere();

  const int64_t layout_version = GetBaseFile(0)->GetFileLayoutVersion();
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      GetFileSizeRecord();
  const int64_t size = record.logical_size_in_bytes();
  const int64_t epoch = record.truncate_epoch();
  if (IsTruncateAheadOfStripes(sizes, epoch)) {
    // A record taken from the metadata service while another client's
    // truncate is under way, or was given up. Caught up to that epoch,
    // every stripe would count as one that missed a truncation and be
    // emptied for a rebuild from stripes emptied too.
    throw EcErrorException(
        EAGAIN, EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
        "Catch-up of " + file_id_ + " waits for its truncate to epoch " +
            std::to_string(epoch) + ", which no healthy stripe has yet " +
            ec_state_holder_.ShortDescription());
  }

  std::set<int> to_commit;
  std::set<int> failures;
  for (int i = 0; i < num_stripes; ++i) {
    if (!sizes[i].has_value()) {
      failures.insert(i);
      continue;
    }
    if (ec_state_holder_.IsStripeOutdated(i)) to_commit.insert(i);
    const int64_t wanted = stripes_[i]->GetStripeSizeForSegmentSize(size);
    if (sizes[i]->truncate_epoch() == epoch) {
      if (wanted < sizes[i]->size_in_bytes()) {
        TruncateOnCatchup(i, wanted, epoch, commit_id, &to_commit, &failures);
      }
    } else {
      EcIOResponse answer = EcIOResponse::NONE;
      ResetStripeForRebuild(i, epoch, &answer);
      if (answer != EcIOResponse::SUCCESS) {
        failures.insert(i);
        to_commit.erase(i);
      }
      ec_state_holder_.ResetStripeToOutdated(i);
    }
  }

  const std::map<int64_t, std::set<int>> written_whole =
      WriteBackRowsToStripesThatLagUnmutexed(size_bounded, &to_commit,
                                             &failures);
  if (!ec_state_holder_.CanRead()) {
    // The rows left are rebuilt from k current stripes: those that lagged
    // on the rows just written alone must count among them first.
    TakeBackStripesThatCaughtUpUnmutexed(&to_commit);
    ec_state_holder_.ThrowIfNotReadable();
  }
  const CatchUpRepairPlan plan = ec_state_holder_.GetCatchUpRepairPlan(size);
  const std::string owner_id = ec_lease_holder_.GetOwnerId();
  for (const auto& [row, planned] : plan) {
    // Stripes that took the row whole with the others hold it already;
    // any other that lags on it, one behind since before the last commit
    // above all, is rebuilt from them.
    const auto whole = written_whole.find(row);
    std::vector<int> repair;
    for (const int stripe : planned) {
      if (failures.count(stripe) != 0) continue;
      to_commit.insert(stripe);
      if (whole != written_whole.end() && whole->second.count(stripe) != 0) {
        continue;
      }
      repair.push_back(stripe);
    }
    if (repair.empty()) continue;
    const int64_t row_commit_id =
        ec_state_holder_.GetMaxObjectCommitIdForRow(row);
    if (row_commit_id <= 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, size_bounded, false, AccessPattern::kSequential,
          std::nullopt, owner_id);
    }
    const std::vector<int> failed =
        holder->RecoverRow(repair, stripes, size, row_commit_id);
    for (const int stripe : failed) {
      VN_CHECK(std::find(stripes.begin(), stripes.end(), stripe) ==
               stripes.end())
          << file_id_ << " ";
      failures.insert(stripe);
      to_commit.erase(stripe);
    }
    if (holder->IsDirty()) holder.MarkForReleaseAsDirty();
    holder.Release();
  }
  TakeBackStripesThatCaughtUpUnmutexed(&to_commit);

  for (const int stripe : to_commit) {
    VN_CHECK(failures.count(stripe) == 0)
        << file_id_ << " to commit: " << JoinNumbers(to_commit)
        << ", failed: " << JoinNumbers(failures);
  }
  CommitCatchUpUnmutexed(to_commit, commit_id);
  for (const int stripe : stripes) {
    if (!ec_state_holder_.IsStripeUpToDate(stripe)) {
      throw EcErrorException(EAGAIN,
                             EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
                             "Stripe not healthy after catchup");
    }
  }
  if (!ec_state_holder_.NeedsCatchUp() && file_size_updater_ != nullptr) {
    file_size_updater_->MarkSegmentCaughtUp(segment_start_offset_,
                                            layout_version);
  }
  if (!size_bounded) {
    VN_LOG(kLogInfo) << "Catchup on " << file_id_ << " completed "
                     << ec_state_holder_.ShortDescription();
  }
}

void CodedSegment::CommitCatchUpUnmutexed(const std::set<int>& caught_up,
                                          int64_t commit_id) {
  // Rows written back since the segment's last commit were rebuilt onto
  // the stripes caught up under those write-backs' object commit ids: a
  // commit at the segment's id would not cover them, and the state refuses
  // it. The current stripes hold the same write-backs; they commit them
  // first, as a flush does, and the stripes caught up take that commit.
  int64_t newest = commit_id;
  for (const int stripe : caught_up) {
    for (const int64_t id :
         ec_state_holder_.GetObjectCommitIdsForStripe(stripe)) {
      newest = std::max(newest, id);
    }
  }
  if (newest > commit_id) {
    std::set<int> current;
    for (const int stripe : ec_state_holder_.GetCurrentHealthyStripes()) {
      if (caught_up.count(stripe) == 0) current.insert(stripe);
    }
    commit_id = std::max(newest, ec_state_holder_.GetMaxWrittenCommitId());
    CommitEcStateOnStripes(current, commit_id,
                           static_cast<int32_t>(current.size()), false, false);
  }
  CommitEcStateOnStripes(caught_up, commit_id,
                         static_cast<int32_t>(caught_up.size()), true, true);
}

std::set<int> CodedSegment::GetStripesBehindOnlySinceCommitUnmutexed(
    const std::set<int>& stripes) {
  const int64_t commit_id = ec_state_holder_.GetCurrentCommitId();
  const std::vector<int64_t> commit_ids = ec_state_holder_.GetStripeCommitIds();
  std::set<int> behind;
  for (const int stripe : stripes) {
    if (ec_state_holder_.IsStripeOutdated(stripe) &&
        commit_ids.at(static_cast<size_t>(stripe)) == commit_id) {
      behind.insert(stripe);
    }
  }
  return behind;
}

bool CodedSegment::CanCatchUpByWritingRowsWholeUnmutexed() {
  if (ec_state_holder_.CanRead() || !coding_row_manager_.HasDirtyRows()) {
    return false;
  }
  std::set<int> all;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) all.insert(i);
  return ec_state_holder_.CanTolerateFailedStripesForWrite(
      GetStripesBehindOnlySinceCommitUnmutexed(all));
}

std::map<int64_t, std::set<int>>
CodedSegment::WriteBackRowsToStripesThatLagUnmutexed(bool size_bounded,
                                                     std::set<int>* to_commit,
                                                     std::set<int>* failures) {
  std::map<int64_t, std::set<int>> written;
  // While the write-backs can do without the stripes that lag, the rows
  // are written back as usual and the catch-up waits for them.
  if (ec_state_holder_.CanTolerateFailedStripesForWrite() ||
      !coding_row_manager_.HasDirtyRows()) {
    return written;
  }
  // Otherwise neither could ever go first: a row that holds unwritten data
  // is not rebuilt on them from this client's copy (it is no stored
  // state), and its write-back needs them. Such a row goes to them whole
  // along with the others, and they hold it as the others do. Only
  // stripes that took the segment's last commit can: the row's next
  // object commit id lies above it, which a catch-up commit at that id
  // would not cover.
  std::set<int> lagging = GetStripesBehindOnlySinceCommitUnmutexed(*to_commit);
  if (!ec_state_holder_.CanTolerateFailedStripesForWrite(lagging)) {
    return written;
  }
  const std::string owner_id = ec_lease_holder_.GetOwnerId();
  // The rows load what they do not hold from the stripes that count, which
  // the state read that led here may have found silent while their
  // services came back.
  ScopedRowsUnderMutex rows_under_mutex(this);
  for (const int64_t row : coding_row_manager_.GetDirtyRows()) {
    CodingRowHolder holder;
    {
      MutexLock lock(coding_row_manager_.read_references_mutex());
      holder = coding_row_manager_.GetOrCreateLockedCodingRowUnmutexed(
          &lock, row, size_bounded, false, AccessPattern::kSequential,
          std::nullopt, owner_id);
    }
    if (!holder->IsDirty()) continue;
    for (const int stripe : holder->WriteBackWholeToStripesThatLag(lagging)) {
      lagging.erase(stripe);
      failures->insert(stripe);
      to_commit->erase(stripe);
    }
    written.emplace(row, lagging);
  }
  return written;
}

void CodedSegment::WriteRowsWholeToStripesBehindUnmutexed() {
  if (!coding_row_manager_.HasDirtyRows() ||
      ec_state_holder_.CanTolerateFailedStripesForWrite()) {
    return;
  }
  std::set<int> outdated;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (ec_state_holder_.IsStripeOutdated(i)) outdated.insert(i);
  }
  std::set<int> failures;
  try {
    CommitGate::Owned gate(&commit_gate_, {.pass_if_owned = true});
    CommitGate::WritebacksOut writebacks_out(&commit_gate_);
    // While this thread holds mutex_, only the rows' own loads read the
    // stripes' state again: a write-back that waits for a stripe the state
    // read found silent, or for a lock lost with it, could wait for ever.
    ScopedEcRetryBudget budget(kWholeRewriteAttempts);
    // For the same reason a stripe that refused the object the state
    // expects of it is asked again with the same expectation at every
    // pass (locked again, it stays outdated): the write-back gives up at
    // once, and the caller reads the state again after this.
    ScopedEcMismatchesFinal mismatches_final;
    std::set<int64_t> written;
    for (const auto& [row, stripes] :
         WriteBackRowsToStripesThatLagUnmutexed(false, &outdated, &failures)) {
      written.insert(row);
    }
    if (!written.empty()) {
      VN_LOG(kLogInfo) << "Rows " << JoinNumbers(written) << " of " << file_id_
                       << " that hold unwritten data were written whole to "
                          "the stripes behind since the last commit as well"
                       << (failures.empty()
                               ? std::string()
                               : "; stripes " + JoinNumbers(failures) +
                                     " missed them")
                       << " " << ec_state_holder_.ShortDescription();
    }
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EINTR) throw;
    VN_LOG(kLogWarning) << "Cannot write the rows of " << file_id_
                        << " that hold unwritten data whole to the stripes "
                           "behind since the last commit: "
                        << e.what() << " "
                        << ec_state_holder_.ShortDescription();
  }
}

void CodedSegment::TakeBackStripesThatCaughtUpUnmutexed(
    std::set<int>* to_commit) {
  // A stripe that took the segment's last commit lags only on rows
  // written back since, whose object commit ids lie above that commit:
  // a catch-up commit at it would not cover them. Once it took them it
  // holds what the current stripes hold, and the next commit covers it
  // with them; what it reports now tells whether it does.
  const std::set<int> behind =
      GetStripesBehindOnlySinceCommitUnmutexed(*to_commit);
  if (behind.empty()) return;
  const std::vector<int> asked(behind.begin(), behind.end());
  for (const int stripe : ec_state_holder_.RelearnLockedStripes(
           asked, RetrieveEcStatesFromStorage(asked))) {
    to_commit->erase(stripe);
  }
}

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
      CatchUpUnmutexed(stripes, true);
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
      } else if (CanCatchUpByWritingRowsWholeUnmutexed()) {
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
  if (!ec_state_holder_.CanRead() && !CanCatchUpByWritingRowsWholeUnmutexed()) {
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
    CatchUpUnmutexed(lagging, false);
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
    CatchUpUnmutexed(lagging, false);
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
  RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags, lagging);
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
