// Copyright the libvarnelo authors.
//
// Read-modify-write on a coding row: before a write changes part of a
// block row, the block rows it needs are made present in the data stripes'
// caches, loaded under the erasure-coding retry loop and, where a stripe
// cannot deliver them, reconstructed from the others into volatile blocks;
// their old content is kept as snapshots for the in-place write-back.

#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"

namespace varnelo {

void CodingRow::PrepareBlockRowsForWrite(int64_t segment_size,
                                         Range range_in_row,
                                         AccessPattern pattern) {
  const std::vector<int32_t> loaded =
      LoadBlockRowsIfRequired(segment_size, range_in_row, pattern);
  if (loaded.empty() || !GetCodedMetrics().enable_fast_overwrites.Get()) {
    return;
  }
  // The in-place write-back encodes every other stripe against its old
  // content: keep it before the write changes it.
  for (int stripe = 0; stripe < data_blocks_; ++stripe) {
    CachedObject* object = referenced_object(stripe);
    if (object == nullptr) continue;
    for (const int32_t block_row : loaded) {
      if (object->IsBlockPresent(block_row)) {
        object->CreateSnapshotOfBlock(block_row);
      }
    }
  }
}

std::vector<int32_t> CodingRow::LoadBlockRowsIfRequired(int64_t segment_size,
                                                        Range range_in_row,
                                                        AccessPattern pattern) {
  VN_CHECK(range_in_row.End() <=
           int64_t{data_blocks_} * num_block_rows_ * block_size_)
      << "range_in_row.End() <= data_blocks_ * num_block_rows_ * block_size_";
  {
    MutexLock lock(&state_mutex_);
    if (write_record_.nothing_to_load()) return {};
    const int64_t start = row_ * data_bytes_in_coding_row_;
    if (segment_size <= start) {
      write_record_.MarkNothingToLoad();
      return {};
    }
  }
  const int64_t row_data = GetRowShareOfLength(segment_size);
  if (block_level_) {
    return LoadRequiredBlockRowsBlockStriping(segment_size, row_data,
                                              range_in_row, pattern);
  }
  return LoadRequiredBlockRowsObjectStriping(segment_size, range_in_row);
}

std::vector<int32_t> CodingRow::LoadRequiredBlockRowsBlockStriping(
    int64_t segment_size, int64_t row_data, Range range_in_row,
    AccessPattern pattern) {
  const int32_t first =
      static_cast<int32_t>(range_in_row.Begin() / bytes_per_block_row_);
  int32_t last = static_cast<int32_t>(
      CeilDiv(range_in_row.End(), bytes_per_block_row_) - 1);
  std::vector<int32_t> missing;
  {
    MutexLock lock(&state_mutex_);
    missing = write_record_.BlockRowsToLoad(first, last);
    const int32_t last_with_data =
        static_cast<int32_t>(CeilDiv(row_data, bytes_per_block_row_) - 1);
    if (pattern == AccessPattern::kSequential && first == 0 &&
        !missing.empty() && missing.front() == 0 && last < last_with_data) {
      last = last_with_data;
      missing = write_record_.BlockRowsToLoad(first, last);
    }
  }
  if (missing.empty()) return {};
  PreloadRetried(segment_size, missing.front(), missing.back(), {}, true);
  MutexLock lock(&state_mutex_);
  for (const int32_t i : missing) write_record_.MarkLoaded(i, i);
  if (last >= CeilDiv(row_data, bytes_per_block_row_) - 1) {
    // No stripe holds data behind the written range: those block rows
    // never need loading.
    write_record_.MarkLoaded(last, num_block_rows_ - 1);
  }
  return missing;
}

std::vector<int32_t> CodingRow::LoadRequiredBlockRowsObjectStriping(
    int64_t segment_size, Range range_in_row) {
  const int64_t object_size = this->object_size();
  VN_CHECK(range_in_row.size() <= object_size)
      << "range_in_row.size() <= object_size Write request cannot be larger "
         "than configured object size. "
      << range_in_row;
  const int64_t stripe = range_in_row.Begin() / object_size;
  VN_CHECK(stripe <= data_blocks_) << "stripe <= data_blocks_";
  VN_CHECK(range_in_row.last() / object_size == stripe)
      << "range_in_row.last() / object_size == stripe";
  const int32_t first =
      static_cast<int32_t>((range_in_row.Begin() % object_size) / block_size_);
  const int64_t end = range_in_row.End() % object_size;
  const int32_t last = end != 0
                           ? static_cast<int32_t>(CeilDiv(end, block_size_) - 1)
                           : num_block_rows_ - 1;
  std::vector<int32_t> missing;
  {
    MutexLock lock(&state_mutex_);
    missing = write_record_.BlockRowsToLoad(first, last);
  }
  if (missing.empty()) return {};
  PreloadRetried(segment_size, first, last, {}, true);
  MutexLock lock(&state_mutex_);
  write_record_.MarkLoaded(first, last);
  // Only the block rows loaded now get their old content kept: one that an
  // earlier write loaded was kept then, and its blocks may be dirty since.
  return missing;
}

void CodingRow::PreloadBlockRows(int64_t segment_size, int32_t first,
                                 int32_t last,
                                 const std::set<int>& also_readable) {
  PreloadRetried(segment_size, first, last, also_readable, false);
}

void CodingRow::PreloadRetried(int64_t segment_size, int32_t first,
                               int32_t last, const std::set<int>& also_readable,
                               bool for_write) {
  TraceScope trace("CodingRow::PreloadBlockRows::begin",
                   "CodingRow::PreloadBlockRows::end");
  GetCodedMetrics().rmw_on_coding_row.Increment();
  PreloadPasses passes;
  segment_->RunRetried("Preload", [&] {
    return PreloadAttempt(segment_size, first, last, also_readable, for_write,
                          &passes);
  });
}

void CodingRow::NoteFailedPreloadPass(const std::vector<int>& failed,
                                      bool current, bool state_read,
                                      bool left_out, PreloadPasses* passes) {
  const std::string failure = "stripes " + JoinNumbers(failed) +
                              (current ? "" : " (other objects)") + " at " +
                              ec_state_holder_->ShortDescription();
  // A state read that left the same stripes out changed nothing either.
  const bool alike = !state_read || left_out;
  if (!alike || failure != passes->last_failure) {
    passes->unchanged = alike ? 1 : 0;
    passes->last_failure = failure;
    return;
  }
  const int32_t limit =
      state_read ? kPreloadPassesLeftOut : kPreloadPassesUnchanged;
  if (++passes->unchanged < limit) return;
  const std::string text =
      "Cannot load row " + std::to_string(row_) + " of " +
      segment_->GetFileId() + ": " + std::to_string(passes->unchanged) +
      " passes failed on " + failure +
      (state_read ? " that reading the stripes' state again left behind"
                  : " while the stripes' state could not be read again");
  VN_LOG(kLogWarning) << text;
  throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_NOT_HEALTHY,
                         text);
}

bool CodingRow::ForgetBlocksChangedElsewhere() {
  if (!ec_state_holder_->TakeChangedRow(row_)) return false;
  const std::vector<CachedObject*> objects = referenced_objects();
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_->GetSegmentDataSize());
  std::vector<int32_t> stale;
  if (ec_state_holder_->RowChangedByOthers(row_)) {
    // Newer than this client's copy at the data services (another writer
    // held the lease meanwhile): every clean block is older than what is
    // stored, parity too, also in block rows written since the last
    // write-back. Rewritten from the cache, they would store the older
    // bytes over the other's. Only this client's unwritten blocks stay.
    for (int32_t i = 0; i < static_cast<int32_t>(lengths.size()); ++i) {
      stale.push_back(i);
    }
  } else {
    // A full-layout object that holds dirty bytes keeps its clean ones
    // here: they may hold the newest copy of the row.
    for (CachedObject* object : objects) {
      if (object != nullptr && !object->IsBlocked() &&
          object->HasDirtyBlocks()) {
        ec_state_holder_->ReturnChangedRows({row_});
        return false;
      }
    }
    // The clean blocks may hold a write-back of ours that a restart
    // dropped at the data services, the newest copy of the row. A block
    // row whose data blocks are all held is a copy of its own that the
    // whole rewrite stores again. In one that lacks some, a decode takes
    // the held blocks beside blocks loaded now and yields bytes no write
    // held: every stripe (parity too) forgets its clean blocks there, for
    // the next load to bring the stored ones. A block row written since the
    // last write-back stays: its parity codes this client's copy of it.
    for (int32_t i = 0; i < static_cast<int32_t>(lengths.size()); ++i) {
      if (IsBlockRowWritten(i)) continue;
      for (int d = 0; d < data_blocks_; ++d) {
        if (lengths[i][d] > 0 &&
            (objects[d] == nullptr || !objects[d]->IsBlockPresent(i))) {
          stale.push_back(i);
          break;
        }
      }
    }
  }
  if (stale.empty()) {
    ec_state_holder_->ReturnChangedRows({row_});
    return false;
  }
  // Only all stripes together: stale data beside parity loaded anew mixes
  // as badly as the other way round.
  for (CachedObject* object : objects) {
    if (object != nullptr) object->ForgetCleanBlocks(stale);
  }
  MarkForWholeRewrite();
  VN_LOG(kLogInfo) << "Coding row " << row_ << " of " << segment_->GetFileId()
                   << " changed at the data services while open; "
                   << stale.size() << " block rows of it are loaded anew";
  return true;
}

void CodingRow::EnsureEncoded() {
  if (IsEncoded()) return;
  // Reconstruction reads the cached parity: it must match the cached data
  // first.
  Encode(kEncodeAllStripes);
  MarkEncoded();
}

bool CodingRow::PreloadAttempt(int64_t segment_size, int32_t first,
                               int32_t last, const std::set<int>& also_readable,
                               bool for_write, PreloadPasses* passes) {
  ForgetBlocksChangedElsewhere();
  const int64_t begin = int64_t{first} * block_size_;
  const int64_t length = int64_t{last - first + 1} * block_size_;
  std::vector<int> failed;
  bool current = LoadRangeIntoCache(begin, length, 0, data_blocks_, &failed,
                                    also_readable);
  if (!failed.empty()) {
    // Only a reconstruction reads the cached parity. Encoding the row
    // before every load cost a whole encode of what the row holds so far
    // for each write into it; the data stripes' loads do not touch what it
    // encodes (written block rows were loaded before they were written).
    EnsureEncoded();
    current = LoadRangeIntoCache(begin, length, data_blocks_, stripes_, &failed,
                                 also_readable) &&
              current;
  }
  // More than m stripes out leave too few to write the row to as well:
  // the state is read again even when nothing needs a decode.
  if (!current || static_cast<int32_t>(failed.size()) > code_blocks_) {
    // Left out by this pass and by the state read after it alike.
    const bool left_out =
        current && LeftOutForTheirState(failed, also_readable);
    const bool state_read = segment_->UpdateEcState();
    NoteFailedPreloadPass(
        failed, current, state_read,
        left_out && LeftOutForTheirState(failed, also_readable), passes);
    return false;
  }
  // A stripe that did not answer but whose blocks this client holds needs
  // no decode: those blocks are this client's copy of the row, and a
  // decode agrees with them only when every source codes that same copy.
  // The stripes may hold another: a restart dropped a write-back that the
  // copy still holds.
  if (!HasBlocksToRecover(failed, first, last)) return true;
  // A block rebuilt from stripes at different unsynced write-backs holds
  // bytes that no write held, and the write would encode them into the
  // parity of its block row, whose other block rows code another
  // write-back of the row.
  const int32_t used =
      ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  if (for_write && ec_state_holder_->WriteSourcesDisagree(row_, used, failed)) {
    const std::string text =
        "Cannot load row " + std::to_string(row_) + " of file " +
        segment_->GetFileId() + " without stripes " + JoinNumbers(failed) +
        ": the stripes to decode them from hold different write-backs that "
        "were not committed " +
        ec_state_holder_->ShortDescription();
    VN_LOG(kLogWarning) << text;
    throw RowToRestoreException(text);
  }
  // A state read on another thread since the loads began.
  if (ForgetBlocksChangedElsewhere()) return false;
  RecoverToVolatile(segment_size, failed, first, last,
                    /*keep_held_blocks=*/true);
  return true;
}

bool CodingRow::LeftOutForTheirState(const std::vector<int>& stripes,
                                     const std::set<int>& also_readable) const {
  for (const int stripe : stripes) {
    if (ec_state_holder_->IsStripeHealthyOrUnused(stripe) ||
        also_readable.count(stripe) > 0) {
      return false;
    }
  }
  return true;
}

CodingRow::BlockPresence CodingRow::GetBlockPresence(int32_t first,
                                                     int32_t last) {
  const std::vector<CachedObject*> objects = referenced_objects();
  BlockPresence presence(static_cast<size_t>(stripes_));
  for (int s = 0; s < stripes_; ++s) {
    if (objects[s] == nullptr) continue;
    for (int32_t i = first; i <= last; ++i) {
      presence[s].push_back(objects[s]->IsBlockPresent(i));
    }
  }
  return presence;
}

bool CodingRow::HasBlocksToRecover(const std::vector<int>& erasures,
                                   int32_t first, int32_t last) {
  const std::vector<CachedObject*> objects = referenced_objects();
  const int64_t begin = static_cast<int64_t>(first) * block_size_;
  const int64_t length = static_cast<int64_t>(last - first + 1) * block_size_;
  for (const int s : erasures) {
    if (objects[s] != nullptr && !AreBlocksPresent(objects[s], begin, length)) {
      return true;
    }
  }
  return false;
}

bool CodingRow::AreBlocksPresent(CachedObject* object, int64_t begin,
                                 int64_t length) const {
  for (int64_t at = begin - begin % block_size_; at < begin + length;
       at += block_size_) {
    if (!object->IsBlockPresent(static_cast<int32_t>(at / block_size_))) {
      return false;
    }
  }
  return true;
}

bool CodingRow::LoadRangeIntoCache(int64_t begin, int64_t length, int first,
                                   int end, std::vector<int>* failed,
                                   const std::set<int>& also_readable) {
  const int count = end - first;
  if (count <= 0) return true;
  std::vector<EcIOResponse> responses(count, EcIOResponse::NONE);
  std::vector<CachedObject*> objects = referenced_objects();
  // The last load runs on this thread, which waits for the others anyway:
  // a write that needs one block row of one stripe hands nothing over.
  CachedObject* load_here = nullptr;
  EcIOResponse* load_here_response = nullptr;
  TaskGroupWithException group(GetEcCodingRowsThreadPool(),
                               OperationContext::Current());
  for (int stripe = first; stripe < end; ++stripe) {
    if ((!ec_state_holder_->IsStripeHealthyOrUnused(stripe) &&
         also_readable.count(stripe) == 0) ||
        objects[stripe] == nullptr) {
      continue;
    }
    CachedObject* object = objects[stripe];
    EcIOResponse* response = &responses[stripe - first];
    // A sequential writer's later writes into a row find its objects
    // loaded already: a task per stripe only to find that cost more than
    // the write itself.
    if (AreBlocksPresent(object, begin, length)) {
      *response = EcIOResponse::SUCCESS;
      continue;
    }
    if (load_here != nullptr) {
      group.Add("CachedObject::LoadToCache", [object = load_here, begin, length,
                                              response = load_here_response] {
        ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
        object->LoadToCache(Range(begin, length), true, response);
      });
    }
    load_here = object;
    load_here_response = response;
  }
  if (load_here != nullptr) {
    ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
    load_here->LoadToCache(Range(begin, length), true, load_here_response);
  }
  group.JoinAndRethrow();
  bool current = true;
  for (int stripe = first; stripe < end; ++stripe) {
    const EcIOResponse response = responses[stripe - first];
    if (response == EcIOResponse::SUCCESS) continue;
    failed->push_back(stripe);
    if (response == EcIOResponse::OUTDATED) {
      ec_state_holder_->MarkOutdated(stripe);
    } else if (response == EcIOResponse::LOST) {
      ec_state_holder_->MarkLost(stripe);
    } else if (response == EcIOResponse::COMMIT_ID_MISMATCH) {
      current = false;
    }
  }
  return current;
}

void CodingRow::RecoverToVolatile(int64_t segment_size,
                                  const std::vector<int>& erasures,
                                  int32_t first, int32_t last,
                                  bool keep_held_blocks) {
  TraceScope trace("CodingRow::RecoverToVolatile::begin",
                   "CodingRow::RecoverToVolatile::end");
  std::vector<CachedObject*> objects = referenced_objects();
  // A block this client holds is its copy of the row (written, loaded or
  // rebuilt before), and a decode only agrees with it when every source
  // codes that same copy.
  const BlockPresence held =
      keep_held_blocks ? GetBlockPresence(first, last) : BlockPresence();
  auto skipped = [&](int stripe, int32_t block_row) {
    if (objects[stripe] == nullptr) return true;
    return keep_held_blocks &&
           held[stripe][static_cast<size_t>(block_row - first)];
  };
  bool any = false;
  // The objects that get at least one block reconstructed.
  std::set<int> recovered;
  for (int32_t i = first; i <= last; ++i) {
    for (const int s : erasures) {
      if (skipped(s, i)) continue;
      objects[s]->PrepareVolatileBlock(i);
      any = true;
      recovered.insert(s);
    }
  }
  if (!any && keep_held_blocks) return;
  RecoverBlocks(segment_size, erasures, erasures, first, last, false,
                [&](int stripe, int32_t block_row, bool is_padding,
                    const char* data, int64_t length) {
                  if (skipped(stripe, block_row)) return;
                  objects[stripe]->WriteRaw(block_row, data, length,
                                            /*is_volatile=*/true, is_padding);
                });
  CountRecoveredObjects(recovered);
}
}  // namespace varnelo
