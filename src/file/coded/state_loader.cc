// Copyright the libvarnelo authors.

#include "file/coded/state_loader.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/object_cache_io.h"
#include "file/coded/coded_segment.h"

namespace varnelo {

StateLoader::StripeSizes StateLoader::ReadStripeStateUnmutexed() {
  StripeSizes sizes(segment_->stripes_.size());
  std::vector<int> flags;
  // The rows loaded after this read load from the stripes that count:
  // locked again behind on rows of their own, too many of them left too
  // few to load from.
  segment_->stripe_requests_.RetrieveFileSizeAndEcStateFromStorage(
      &sizes, &flags,
      segment_->relocked_catch_up_
          .GetRelockedStripesTooManyToCatchUpUnmutexed());
  ForgetSilentStripesUnmutexed(sizes);
  return sizes;
}

void StateLoader::RereadStripeStateUnmutexed() {
  ReadStripeStateUnmutexed();
  segment_->recovery_.MarkStale();
  segment_->stripe_catch_up_.WriteRowsWholeToStripesBehind();
}

void StateLoader::RereadStripeState() {
  EcLeaseReference reference = segment_->ec_lease_holder_.GetOrAcquireLease();
  MutexLock lock(&segment_->mutex_);
  RereadStripeStateUnmutexed();
}

void StateLoader::ForgetSilentStripesUnmutexed(const StripeSizes& sizes) {
  // The services went back since this state was recorded: a stripe that
  // does not answer now may have lost write-backs the record says it
  // holds, and counted with the record it would let a restore or commit
  // seal them (and a sync vouch for them).
  std::vector<int> silent;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i].has_value()) silent.push_back(static_cast<int>(i));
  }
  segment_->ec_state_holder_.ForgetSilentStripes(silent);
}

void StateLoader::DiscardRowsChangedElsewhere() {
  if (!segment_->ec_state_holder_.HasChangedRows()) return;
  const std::set<int64_t> rows = segment_->ec_state_holder_.TakeChangedRows();
  std::set<int64_t> busy;
  for (const int64_t row : rows) {
    if (segment_->coding_row_manager_.MarkDirtyRowForWholeRewrite(row)) {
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
      VN_LOG(kLogWarning) << "Coding row " << row << " of "
                          << segment_->file_id_
                          << " holds unwritten data while its objects "
                             "changed at the data services; it is written "
                             "back whole";
      if (segment_->ec_state_holder_.RowChangedByOthers(row)) busy.insert(row);
      continue;
    }
    if (segment_->coding_row_manager_.IsRowOpen(row, nullptr)) {
      busy.insert(row);
      continue;
    }
    for (int stripe = 0; stripe < static_cast<int>(segment_->stripes_.size());
         ++stripe) {
      if (!segment_->GetObjectCacheIO(stripe)->DropCleanObject(row))
        busy.insert(row);
    }
  }
  // A copy in use now goes at the next operation that looks.
  segment_->ec_state_holder_.ReturnChangedRows(busy);
  RefreshFileSizesChangedElsewhere();
}

void StateLoader::RefreshFileSizesChangedElsewhere() {
  // Rows written elsewhere may reach beyond the size this client knew, and
  // a stripe's cache serves no byte past its own idea of the stripe's end.
  if (segment_->sizes_.CanAskMetadataService()) {
    try {
      const pbrpc::UpdateFileSizeRequest_FileSizeRecord latest =
          segment_->sizes_.GetLatestFileSize();
      const int64_t truncating = segment_->truncating_to_epoch_.load();
      if (truncating < 0 || latest.truncate_epoch() < truncating) {
        segment_->sizes_.PropagateFileSizeRecord(latest);
      }
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Cannot learn the size of " << segment_->file_id_
                          << " after other writes: " << e.what();
    }
  }
  const pbrpc::UpdateFileSizeRequest_FileSizeRecord record =
      segment_->GetFileSizeRecord();
  for (auto& stripe : segment_->stripes_) {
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
                          << segment_->file_id_ << ": " << e.what();
    }
  }
}

}  // namespace varnelo
