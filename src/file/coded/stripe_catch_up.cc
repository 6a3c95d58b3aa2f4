// Copyright the libvarnelo authors.

#include "file/coded/stripe_catch_up.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/base_file.h"
#include "ec/operations/ec_commit_operation.h"
#include "ec/operations/ec_retry_loop.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/raised_flag.h"
#include "io/file_size_updater.h"

namespace varnelo {

StripeCatchUp::StripeCatchUp(Segment segment)
    : geometry_(*segment.geometry),
      file_id_(segment.geometry->GetFileId()),
      stripes_(*segment.stripes),
      state_(segment.state),
      lease_(segment.lease),
      requests_(segment.requests),
      rows_(segment.rows),
      gate_(segment.gate),
      commit_(segment.commit),
      segment_(std::move(segment)) {}

void StripeCatchUp::CatchUp(const std::vector<int>& stripes,
                            bool size_bounded) {
  // More stripes than there are parity stripes may lag only on rows this
  // client holds unwritten (a restart of the data services took a
  // write-back in flight from all but one of them): too few are current to
  // read from, yet those rows go to them whole below.
  if (!CanCatchUpByWritingRowsWhole()) {
    state_->ThrowIfNotReadable();
  }
  RaisedFlag catching_up(segment_.restoring);
  for (const int stripe : stripes) {
    if (!state_->IsStripeAvailable(stripe)) {
      throw EcErrorException(
          EAGAIN, EcErrorException::CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE,
          "Stripe " + std::to_string(stripe) + " of file " + file_id_ +
              " is unavailable or lost");
    }
  }
  if (!state_->NeedsCatchUp()) return;
  GetCodedMetrics().catchedup_segments.Increment();
  CommitGate::WritebacksOut writebacks_out(gate_);

  const int num_stripes = static_cast<int>(stripes_.size());
  StripeRequests::StripeSizes sizes(num_stripes);
  std::vector<int> flags(num_stripes, 0);
  requests_->RetrieveFileSizeAndEcStateFromStorage(&sizes, &flags);
  segment_.discard_rows_changed_elsewhere();

  const int64_t layout_version =
      geometry_.GetBaseFile(0)->GetFileLayoutVersion();
  const int64_t commit_id = state_->GetCurrentCommitId();
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      geometry_.GetFileSizeRecord();
  const int64_t size = record.logical_size_in_bytes();
  const int64_t epoch = record.truncate_epoch();
  if (requests_->IsTruncateAheadOfStripes(sizes, epoch)) {
    // A record taken from the metadata service while another client's
    // truncate is under way, or was given up. Caught up to that epoch,
    // every stripe would count as one that missed a truncation and be
    // emptied for a rebuild from stripes emptied too.
    throw EcErrorException(
        EAGAIN, EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
        "Catch-up of " + file_id_ + " waits for its truncate to epoch " +
            std::to_string(epoch) + ", which no healthy stripe has yet " +
            state_->ShortDescription());
  }

  std::set<int> to_commit;
  std::set<int> failures;
  for (int i = 0; i < num_stripes; ++i) {
    if (!sizes[i].has_value()) {
      failures.insert(i);
      continue;
    }
    if (state_->IsStripeOutdated(i)) to_commit.insert(i);
    const int64_t wanted = stripes_[i]->GetStripeSizeForSegmentSize(size);
    if (sizes[i]->truncate_epoch() == epoch) {
      if (wanted < sizes[i]->size_in_bytes()) {
        requests_->TruncateOnCatchup(i, wanted, epoch, commit_id, &to_commit,
                                     &failures);
      }
    } else {
      EcIOResponse answer = EcIOResponse::NONE;
      requests_->ResetStripeForRebuild(i, epoch, &answer);
      if (answer != EcIOResponse::SUCCESS) {
        failures.insert(i);
        to_commit.erase(i);
      }
      state_->ResetStripeToOutdated(i);
    }
  }

  const std::map<int64_t, std::set<int>> written_whole =
      WriteBackRowsToStripesThatLag(size_bounded, &to_commit, &failures);
  if (!state_->CanRead()) {
    // The rows left are rebuilt from k current stripes: those that lagged
    // on the rows just written alone must count among them first.
    TakeBackStripesThatCaughtUp(&to_commit);
    state_->ThrowIfNotReadable();
  }
  const CatchUpRepairPlan plan = state_->GetCatchUpRepairPlan(size);
  const std::string owner_id = lease_->GetOwnerId();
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
    const int64_t row_commit_id = state_->GetMaxObjectCommitIdForRow(row);
    if (row_commit_id <= 0) continue;
    CodingRowHolder holder;
    {
      MutexLock lock(rows_->read_references_mutex());
      holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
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
  TakeBackStripesThatCaughtUp(&to_commit);

  for (const int stripe : to_commit) {
    VN_CHECK(failures.count(stripe) == 0)
        << file_id_ << " to commit: " << JoinNumbers(to_commit)
        << ", failed: " << JoinNumbers(failures);
  }
  CommitCatchUp(to_commit, commit_id);
  for (const int stripe : stripes) {
    if (!state_->IsStripeUpToDate(stripe)) {
      throw EcErrorException(EAGAIN,
                             EcErrorException::CATCHUP_DID_NOT_YIELD_HEALTHY,
                             "Stripe not healthy after catchup");
    }
  }
  if (!state_->NeedsCatchUp() && segment_.file_size_updater != nullptr) {
    segment_.file_size_updater->MarkSegmentCaughtUp(
        geometry_.segment_start_offset(), layout_version);
  }
  if (!size_bounded) {
    VN_LOG(kLogInfo) << "Catchup on " << file_id_ << " completed "
                     << state_->ShortDescription();
  }
}

void StripeCatchUp::CommitCatchUp(const std::set<int>& caught_up,
                                  int64_t commit_id) {
  // Rows written back since the segment's last commit were rebuilt onto
  // the stripes caught up under those write-backs' object commit ids: a
  // commit at the segment's id would not cover them, and the state refuses
  // it. The current stripes hold the same write-backs; they commit them
  // first, as a flush does, and the stripes caught up take that commit.
  int64_t newest = commit_id;
  for (const int stripe : caught_up) {
    for (const int64_t id : state_->GetObjectCommitIdsForStripe(stripe)) {
      newest = std::max(newest, id);
    }
  }
  if (newest > commit_id) {
    std::set<int> current;
    for (const int stripe : state_->GetCurrentHealthyStripes()) {
      if (caught_up.count(stripe) == 0) current.insert(stripe);
    }
    commit_id = std::max(newest, state_->GetMaxWrittenCommitId());
    commit_->RunCommitOperation(
        current, commit_id, static_cast<int32_t>(current.size()), false, false);
  }
  commit_->RunCommitOperation(
      caught_up, commit_id, static_cast<int32_t>(caught_up.size()), true, true);
}

std::set<int> StripeCatchUp::GetStripesBehindOnlySinceCommit(
    const std::set<int>& stripes) {
  const int64_t commit_id = state_->GetCurrentCommitId();
  const std::vector<int64_t> commit_ids = state_->GetStripeCommitIds();
  std::set<int> behind;
  for (const int stripe : stripes) {
    if (state_->IsStripeOutdated(stripe) &&
        commit_ids.at(static_cast<size_t>(stripe)) == commit_id) {
      behind.insert(stripe);
    }
  }
  return behind;
}

bool StripeCatchUp::CanCatchUpByWritingRowsWhole() {
  if (state_->CanRead() || !rows_->HasDirtyRows()) {
    return false;
  }
  std::set<int> all;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) all.insert(i);
  return state_->CanTolerateFailedStripesForWrite(
      GetStripesBehindOnlySinceCommit(all));
}

std::map<int64_t, std::set<int>> StripeCatchUp::WriteBackRowsToStripesThatLag(
    bool size_bounded, std::set<int>* to_commit, std::set<int>* failures) {
  std::map<int64_t, std::set<int>> written;
  // While the write-backs can do without the stripes that lag, the rows
  // are written back as usual and the catch-up waits for them.
  if (state_->CanTolerateFailedStripesForWrite() || !rows_->HasDirtyRows()) {
    return written;
  }
  // Otherwise neither could ever go first: a row that holds unwritten data
  // is not rebuilt on them from this client's copy (it is no stored
  // state), and its write-back needs them. Such a row goes to them whole
  // along with the others, and they hold it as the others do. Only
  // stripes that took the segment's last commit can: the row's next
  // object commit id lies above it, which a catch-up commit at that id
  // would not cover.
  std::set<int> lagging = GetStripesBehindOnlySinceCommit(*to_commit);
  if (!state_->CanTolerateFailedStripesForWrite(lagging)) {
    return written;
  }
  const std::string owner_id = lease_->GetOwnerId();
  // The rows load what they do not hold from the stripes that count, which
  // the state read that led here may have found silent while their
  // services came back.
  segment_.with_rows_under_mutex([&] {
    for (const int64_t row : rows_->GetDirtyRows()) {
      CodingRowHolder holder;
      {
        MutexLock lock(rows_->read_references_mutex());
        holder = rows_->GetOrCreateLockedCodingRowUnmutexed(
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
  });
  return written;
}

void StripeCatchUp::WriteRowsWholeToStripesBehind() {
  if (!rows_->HasDirtyRows() || state_->CanTolerateFailedStripesForWrite()) {
    return;
  }
  std::set<int> outdated;
  for (int i = 0; i < static_cast<int>(stripes_.size()); ++i) {
    if (state_->IsStripeOutdated(i)) outdated.insert(i);
  }
  std::set<int> failures;
  try {
    CommitGate::Owned gate(gate_, {.pass_if_owned = true});
    CommitGate::WritebacksOut writebacks_out(gate_);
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
         WriteBackRowsToStripesThatLag(false, &outdated, &failures)) {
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
                       << " " << state_->ShortDescription();
    }
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == EINTR) throw;
    VN_LOG(kLogWarning) << "Cannot write the rows of " << file_id_
                        << " that hold unwritten data whole to the stripes "
                           "behind since the last commit: "
                        << e.what() << " " << state_->ShortDescription();
  }
}

void StripeCatchUp::TakeBackStripesThatCaughtUp(std::set<int>* to_commit) {
  // A stripe that took the segment's last commit lags only on rows
  // written back since, whose object commit ids lie above that commit:
  // a catch-up commit at it would not cover them. Once it took them it
  // holds what the current stripes hold, and the next commit covers it
  // with them; what it reports now tells whether it does.
  const std::set<int> behind = GetStripesBehindOnlySinceCommit(*to_commit);
  if (behind.empty()) return;
  const std::vector<int> asked(behind.begin(), behind.end());
  for (const int stripe : state_->RelearnLockedStripes(
           asked, requests_->RetrieveEcStatesFromStorage(asked))) {
    to_commit->erase(stripe);
  }
}

}  // namespace varnelo
