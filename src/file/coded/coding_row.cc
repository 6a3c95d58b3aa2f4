// Copyright the libvarnelo authors.

#include "file/coded/coding_row.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_configuration.h"
#include "cache/object_cache_io.h"
#include "ec/ec_state_holder.h"
#include "file/coded/coded_metrics.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/coding_row_segment.h"
#include "file/coded/ec_memory_holder.h"
#include "metrics/histogram_metric.h"
#include "net/buffer_pool.h"
#include "tasks/task_group.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

namespace {

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Clears a flag on every way out of a scope.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>* flag) : flag_(flag) { flag_->store(true); }
  ~FlagGuard() { flag_->store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>* const flag_;
};

}  // namespace

CodingRow::CodingRow(CodingRowManager* manager, EcStateHolder* ec_state_holder,
                     CodingRowSegment* segment, int64_t row,
                     int32_t num_block_rows, int32_t data_blocks,
                     int32_t code_blocks, int32_t block_size, bool block_level,
                     std::string owner_id)
    : coding_row_manager_(manager),
      ec_state_holder_(ec_state_holder),
      segment_(segment),
      row_(row),
      num_block_rows_(num_block_rows),
      data_blocks_(data_blocks),
      code_blocks_(code_blocks),
      stripes_(data_blocks + code_blocks),
      block_size_(block_size),
      block_level_(block_level),
      data_bytes_in_coding_row_(int64_t{data_blocks} * block_size *
                                num_block_rows),
      bytes_per_block_row_(int64_t{data_blocks} * block_size),
      write_record_(data_blocks, num_block_rows, block_size),
      owner_id_(std::move(owner_id)),
      referenced_objects_(data_blocks + code_blocks, nullptr),
      encoder_(data_blocks, code_blocks, block_size) {}

CodingRow::~CodingRow() {
  VN_CHECK(!IsDoingWriteback());
  VN_CHECK(!HasReferences());
  ReleaseReferencedObjects(CodingRowManager::kReleaseKeep);
}

// --- Objects ----------------------------------------------------------------

void CodingRow::PinObjects(int64_t memory_request, bool all_stripes_blocked,
                           std::optional<int64_t> value,
                           AccessPattern pattern) {
  const bool encrypted =
      segment_->GetStripeCache(0)->GetCacheConfiguration()->is_file_encrypted();
  std::vector<CachedObject*> objects(stripes_, nullptr);
  for (int stripe = 0; stripe < stripes_; ++stripe) {
    const bool blocked =
        all_stripes_blocked || (encrypted && stripe >= data_blocks_);
    objects[stripe] = segment_->GetStripeCache(stripe)->GetOrCreateEcObject(
        row_, /*force_blocked_a=*/false, memory_request, /*no_eviction=*/true,
        /*pin=*/true, blocked, value, pattern);
  }
  MutexLock lock(&objects_mutex_);
  referenced_objects_ = std::move(objects);
}

void CodingRow::ReleaseReferencedObjects(int kind) {
  MutexLock lock(&objects_mutex_);
  for (int stripe = 0; stripe < stripes_; ++stripe) {
    CachedObject* object = std::exchange(referenced_objects_[stripe], nullptr);
    if (object == nullptr) continue;
    segment_->GetStripeCache(stripe)->ReleaseEcObject(row_, object, kind);
  }
}

void CodingRow::SetObjectValue(std::optional<int64_t> value) {
  if (!value.has_value()) return;
  MutexLock lock(&objects_mutex_);
  for (CachedObject* object : referenced_objects_) {
    if (object != nullptr) object->SetOptionalValue(value);
  }
}

CachedObject* CodingRow::referenced_object(int stripe) {
  MutexLock lock(&objects_mutex_);
  return referenced_objects_.at(stripe);
}

std::vector<CachedObject*> CodingRow::referenced_objects() {
  MutexLock lock(&objects_mutex_);
  return referenced_objects_;
}

void CodingRow::TouchAndRelease() {
  last_use_ms_.store(Clock::Get()->NowRealtimeMillis());
  references_.Decrease();
}

// --- Write state ------------------------------------------------------------

void CodingRow::MarkWritten(int stripe, int32_t first, int32_t last,
                            bool reaches_end) {
  MutexLock lock(&state_mutex_);
  write_record_.MarkWritten(stripe, first, last, reaches_end);
}

void CodingRow::MarkRewritten(int stripe, int32_t first, int32_t last) {
  MutexLock lock(&state_mutex_);
  write_record_.MarkWritten(stripe, first, last, /*reaches_end=*/true);
}

bool CodingRow::IsCompletelyWritten() const {
  MutexLock lock(&state_mutex_);
  return write_record_.IsCompletelyWritten();
}

bool CodingRow::IsDirty() const {
  MutexLock lock(&state_mutex_);
  return write_record_.dirty();
}

bool CodingRow::IsEncoded() const {
  MutexLock lock(&state_mutex_);
  return write_record_.encoded();
}

bool CodingRow::IsBlockRowWritten(int32_t block_row) const {
  MutexLock lock(&state_mutex_);
  return write_record_.IsBlockRowWritten(block_row);
}

void CodingRow::MarkEncoded() {
  MutexLock lock(&state_mutex_);
  write_record_.MarkEncoded();
}

void CodingRow::ResetWrittenState() {
  bool drop_snapshots;
  {
    MutexLock lock(&state_mutex_);
    drop_snapshots = write_record_.Reset();
  }
  if (drop_snapshots) DropDataSnapshots();
}

void CodingRow::DropDataSnapshots() {
  for (int stripe = 0; stripe < data_blocks_; ++stripe) {
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropAllSnapshots();
  }
}

// --- Geometry ---------------------------------------------------------------

int64_t CodingRow::GetNumBytesOnRowForStripe(int64_t segment_size,
                                             int stripe) const {
  const int64_t object_size = this->object_size();
  const int64_t row_begin = row_ * data_blocks_ * object_size;
  if (row_begin >= segment_size) return 0;
  if (segment_size >= row_begin + data_blocks_ * object_size) {
    return object_size;
  }
  const int64_t bytes = segment_size % data_bytes_in_coding_row_;
  VN_CHECK(0 < bytes && bytes < data_bytes_in_coding_row_)
      << "0 < bytes_in_coding_row && bytes_in_coding_row < "
         "data_bytes_in_coding_row_ "
      << bytes << " " << segment_size << " " << row_begin << " - "
      << row_begin + data_blocks_ * object_size;
  if (stripe >= data_blocks_) {
    if (block_level_) {
      return block_size_ * CeilDiv(bytes, bytes_per_block_row_);
    }
    return block_size_ *
           std::min<int64_t>(CeilDiv(bytes, block_size_), num_block_rows_);
  }
  if (block_level_) {
    const int64_t full = bytes / bytes_per_block_row_;
    const int64_t rest =
        bytes % bytes_per_block_row_ - int64_t{stripe} * block_size_;
    const int64_t result =
        full * block_size_ + std::clamp<int64_t>(rest, 0, block_size_);
    VN_CHECK(result <= object_size) << "bytes_on_stripe <= object_size";
    return result;
  }
  if (bytes < (stripe + 1) * object_size) {
    return bytes < stripe * object_size ? 0 : bytes % object_size;
  }
  return object_size;
}

int64_t CodingRow::GetRowShareOfLength(int64_t segment_size) const {
  const int64_t row_begin = row_ * data_bytes_in_coding_row_;
  if (segment_size <= row_begin) return 0;
  return std::min(data_bytes_in_coding_row_, segment_size - row_begin);
}

// --- Read-modify-write ------------------------------------------------------

void CodingRow::PrepareBlockRowsForWrite(int64_t segment_size,
                                         Range range_in_row) {
  const std::vector<int32_t> loaded =
      LoadBlockRowsIfRequired(segment_size, range_in_row);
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
                                                        Range range_in_row) {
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
                                              range_in_row);
  }
  return LoadRequiredBlockRowsObjectStriping(segment_size, range_in_row);
}

std::vector<int32_t> CodingRow::LoadRequiredBlockRowsBlockStriping(
    int64_t segment_size, int64_t row_data, Range range_in_row) {
  const int32_t first =
      static_cast<int32_t>(range_in_row.Begin() / bytes_per_block_row_);
  const int32_t last = static_cast<int32_t>(
      CeilDiv(range_in_row.End(), bytes_per_block_row_) - 1);
  std::vector<int32_t> missing;
  {
    MutexLock lock(&state_mutex_);
    missing = write_record_.BlockRowsToLoad(first, last);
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
                              ec_state_holder_->ShortDebugStringLocked();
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
  throw PosixErrorException(EIO, text);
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
      if (object != nullptr && !object->IsBlocked() && object->HasDirtyBlocks()) {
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
  VN_LOG(kLogInfo) << "Coding row " << row_ << " of "
                   << segment_->GetFileId()
                   << " changed at the data services while open; "
                   << stale.size()
                   << " block rows of it are loaded anew";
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
  bool current =
      LoadRangeIntoCache(begin, length, 0, data_blocks_, &failed, also_readable);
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
    const bool left_out = current && LeftOutForTheirState(failed, also_readable);
    const bool state_read = segment_->UpdateEcState();
    NoteFailedPreloadPass(failed, current, state_read,
                          left_out && LeftOutForTheirState(failed, also_readable),
                          passes);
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
  const int32_t used = ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  if (for_write && ec_state_holder_->RowSourcesDisagree(row_, used, failed)) {
    const std::string text =
        "Cannot load row " + std::to_string(row_) + " of file " +
        segment_->GetFileId() + " without stripes " + JoinNumbers(failed) +
        ": the stripes to decode them from hold different write-backs that "
        "were not committed " +
        ec_state_holder_->ShortDebugStringLocked();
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
    group.Add("CachedObject::LoadToCache", [object, begin, length, response] {
      ScopedRpcRetryMode mode(kRpcRetryModeOnlyRedirect, true);
      object->LoadToCache(Range(begin, length), true, response);
    });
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
  const BlockPresence held = keep_held_blocks ? GetBlockPresence(first, last)
                                              : BlockPresence();
  auto skipped = [&](int stripe, int32_t block_row) {
    if (objects[stripe] == nullptr) return true;
    return keep_held_blocks &&
           held[stripe][static_cast<size_t>(block_row - first)];
  };
  bool any = false;
  for (int32_t i = first; i <= last; ++i) {
    for (const int s : erasures) {
      if (skipped(s, i)) continue;
      objects[s]->PrepareVolatileBlock(i);
      any = true;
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
}

// --- Recovery and repair ----------------------------------------------------

bool CodingRow::IsEncrypted() {
  return segment_->GetStripeCache(0)
      ->GetCacheConfiguration()
      ->is_file_encrypted();
}

CodingRow::RowLayout CodingRow::GetRowLayout(int64_t segment_size) const {
  RowLayout layout;
  layout.data_bytes = GetRowShareOfLength(segment_size);
  const int64_t block_rows = CeilDiv(layout.data_bytes, bytes_per_block_row_);
  for (int64_t i = 0; i < block_rows; ++i) {
    std::vector<int32_t> bytes(stripes_, 0);
    int64_t left = std::min(bytes_per_block_row_,
                            layout.data_bytes - i * bytes_per_block_row_);
    for (int s = 0; s < data_blocks_ && left > 0; ++s) {
      bytes[s] = static_cast<int32_t>(std::min<int64_t>(left, block_size_));
      left -= bytes[s];
    }
    for (int s = data_blocks_; s < stripes_; ++s) bytes[s] = block_size_;
    layout.block_rows.push_back(std::move(bytes));
  }
  return layout;
}

std::vector<int> CodingRow::GetEffectiveErasures(
    const std::vector<int>& requested) const {
  std::vector<int> effective = requested;
  auto check = [&] {
    if (static_cast<int32_t>(effective.size()) <= code_blocks_) return;
    const int32_t unknown = ec_state_holder_->CountUnknownStripes();
    const std::string prefix = "Aborting RecoverRow of row " +
                               std::to_string(row_) + " on file " +
                               segment_->GetFileId() +
                               " Too many effective erasures for repair. ";
    if (code_blocks_ < static_cast<int32_t>(effective.size()) - unknown) {
      const std::string text =
          prefix + ec_state_holder_->ShortDebugStringLocked();
      VN_LOG(kLogError) << text;
      throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                             text);
    }
    const std::string text =
        prefix + "Make sure all devices are available an try again. " +
        ec_state_holder_->ShortDebugStringLocked();
    VN_LOG(kLogError) << text;
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE, text);
  };
  check();
  for (const int stripe : ec_state_holder_->GetStripesNotHealthyOrUnused()) {
    if (std::find(effective.begin(), effective.end(), stripe) !=
        effective.end()) {
      continue;
    }
    effective.push_back(stripe);
    check();
  }
  return effective;
}

[[noreturn]] void CodingRow::ThrowInconsistent(int32_t block_row, int stripe,
                                               const std::string& suffix) {
  const std::string text =
      "File " + segment_->GetFileId() +
      " has inconsistent erasure code. Failed to verify block " +
      std::to_string(block_row) + " of object " + std::to_string(row_) +
      " of stripe " + std::to_string(stripe) + "." + suffix;
  VN_LOG(kLogError) << text;
  GetCodedMetrics().inconsistent_erasure_coding.Increment();
  throw EcErrorException(EPERM,
                         EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                         text);
}

void CodingRow::ThrowIfDataBesidePaddingParity(
    int32_t block_row, const std::vector<int>& with_data,
    const std::vector<int>& padding_parity) {
  // What the stripes hold comes from the data services: a disagreement
  // fails the operation, never the process.
  if (with_data.empty()) return;
  const std::string text =
      "File " + segment_->GetFileId() + " has stripes " +
      JoinNumbers(with_data) + " with data in block " +
      std::to_string(block_row) + " of object " + std::to_string(row_) +
      " where parity stripes " + JoinNumbers(padding_parity) +
      " hold none " + ec_state_holder_->ShortDebugStringLocked();
  VN_LOG(kLogError) << text;
  GetCodedMetrics().inconsistent_erasure_coding.Increment();
  throw EcErrorException(EIO,
                         EcErrorException::CONSISTENCY_CHECK_SEGMENT_INCONSISTENT,
                         text);
}

void CodingRow::RecoverBlocks(int64_t segment_size,
                              const std::vector<int>& deliver,
                              const std::vector<int>& erasures, int32_t first,
                              int32_t last, bool repair,
                              const RecoveryCallback& callback) {
  // The reconstruction reads the cached parity, so it must code the cached
  // data: a row written since its last encode is encoded first.
  EnsureEncoded();
  GetCodedMetrics().recover_row_count.Increment();
  const bool encrypted = IsEncrypted();

  std::vector<int> sorted_erasures = erasures;
  std::sort(sorted_erasures.begin(), sorted_erasures.end());
  std::vector<int> decoded;
  if (encrypted && deliver == erasures) {
    decoded = sorted_erasures;
  } else {
    // Every erasure plus the lowest other stripes up to m: the codec then
    // decodes from exactly k sources and the extra stripes can be compared
    // with what is stored.
    int32_t erasures_ahead = static_cast<int32_t>(sorted_erasures.size());
    for (int s = 0; s < stripes_; ++s) {
      if (std::binary_search(sorted_erasures.begin(), sorted_erasures.end(),
                             s)) {
        decoded.push_back(s);
        --erasures_ahead;
      } else if (erasures_ahead + static_cast<int32_t>(decoded.size()) <
                 code_blocks_) {
        decoded.push_back(s);
      }
    }
  }
  if (static_cast<int32_t>(decoded.size()) > code_blocks_ ||
      static_cast<int32_t>(sorted_erasures.size()) > code_blocks_) {
    // The erasures stem from what the data services reported.
    throw EcErrorException(
        EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
        "Cannot decode row " + std::to_string(row_) + " of file " +
            segment_->GetFileId() + ": erasures " + JoinNumbers(sorted_erasures) +
            " exceed the " + std::to_string(code_blocks_) + " parity stripes");
  }

  std::vector<int64_t> bytes_on_stripe(stripes_);
  for (int s = 0; s < stripes_; ++s) {
    bytes_on_stripe[s] = GetNumBytesOnRowForStripe(segment_size, s);
  }
  if (last < first) return;
  std::vector<CachedObject*> objects = referenced_objects();
  bool legacy = false;
  for (int32_t i = first; i <= last; ++i) {
    bool retry_legacy;
    do {
      retry_legacy = false;
      std::vector<int64_t> bytes(stripes_, 0);
      for (int s = 0; s < stripes_; ++s) {
        const int64_t before = int64_t{i} * block_size_;
        if (bytes_on_stripe[s] > before) {
          bytes[s] = std::min<int64_t>(block_size_, bytes_on_stripe[s] - before);
        }
      }
      EcRepairMemoryHolder memory(segment_->GetFileId(), decoded, data_blocks_,
                                  code_blocks_, block_size_);
      std::vector<BufferView> sources;
      int verify_stripe = -1;
      std::vector<int> stripes_with_data;
      std::vector<int> padding_parity;
      for (int g = 0; g < stripes_; ++g) {
        if (std::binary_search(decoded.begin(), decoded.end(), g)) continue;
        if (bytes[g] == 0) {
          BufferView zero = AllocateBlockBuffer(g, i, legacy);
          memory.SetData(g, zero.memory());
          sources.push_back(std::move(zero));
          if (encrypted) verify_stripe = g < data_blocks_ ? g : -1;
          continue;
        }
        if (objects[g] == nullptr || !objects[g]->IsBlockPresent(i)) {
          // The load before the decode did not bring this block.
          throw EcErrorException(
              EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
              "Preloading existing data for recoverToVolatile failed on file " +
                  segment_->GetFileId() + " (stripe " + std::to_string(g) +
                  ", block " + std::to_string(i) + ")");
        }
        int64_t read_bytes = 0;
        bool is_padding = false;
        BufferView raw = objects[g]->ReadRaw(
            Range(int64_t{i} * block_size_, block_size_), &read_bytes,
            &is_padding);
        if (raw.size() < block_size_) {
          BufferView full = GetBufferPool()->AllocateView(block_size_);
          std::memset(full.memory(), 0, block_size_);
          if (!raw.empty()) std::memcpy(full.memory(), raw.memory(), raw.size());
          raw = std::move(full);
        }
        memory.SetData(g, raw.memory());
        sources.push_back(std::move(raw));
        if (!is_padding) {
          stripes_with_data.push_back(g);
        } else if (g >= data_blocks_) {
          padding_parity.push_back(g);
        }
      }

      bool decoded_already = false;
      if (verify_stripe >= 0 &&
          static_cast<int32_t>(decoded.size()) < code_blocks_) {
        // An encrypted zero block must decode to itself: it tells which
        // zero-block scheme encoded the row.
        std::vector<int> with_verify = decoded;
        with_verify.push_back(verify_stripe);
        std::sort(with_verify.begin(), with_verify.end());
        BufferView expected_zero = AllocateBlockBuffer(verify_stripe, i, legacy);
        BufferView verify_buffer = GetBufferPool()->AllocateView(block_size_);
        memory.SetData(verify_stripe, verify_buffer.memory());
        if (!encoder_.Repair(with_verify, memory.data(), memory.parity())) {
          throw EcErrorException(EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
                                 "Cannot decode row " + std::to_string(row_) +
                                     " of file " + segment_->GetFileId());
        }
        if (std::memcmp(verify_buffer.memory(), expected_zero.memory(),
                        block_size_) == 0) {
          decoded_already = true;
        } else if (legacy) {
          ThrowInconsistent(i, verify_stripe, "");
        } else {
          VN_LOG(kLogWarning) << "File " << segment_->GetFileId()
                              << " uses legacy erasure code zero block "
                                 "encryption. Run EC consistency check on file.";
          legacy = true;
          retry_legacy = true;
          continue;
        }
      }
      bool is_padding = false;
      if (encrypted && !padding_parity.empty()) {
        ThrowIfDataBesidePaddingParity(i, stripes_with_data, padding_parity);
        for (const int s : decoded) {
          BufferView zero = AllocateBlockBuffer(s, i, false);
          memory.SetData(s, zero.memory());
          sources.push_back(std::move(zero));
        }
        is_padding = true;
      } else if (!decoded_already) {
        if (!encoder_.Repair(decoded, memory.data(), memory.parity())) {
          throw EcErrorException(
              EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
              "Cannot decode row " + std::to_string(row_) + " of file " +
                  segment_->GetFileId() + ": erasures " + JoinNumbers(decoded));
        }
      }
      if (repair) {
        VerifyRecoveredBlocks(memory, decoded, sorted_erasures, bytes, i);
      }
      for (const int s : deliver) {
        callback(s, i, is_padding, memory.GetData(s), bytes[s]);
      }
    } while (retry_legacy);
  }
}

void CodingRow::VerifyRecoveredBlocks(const EcEncodeMemoryHolder& memory,
                                      const std::vector<int>& decoded,
                                      const std::vector<int>& erasures,
                                      const std::vector<int64_t>& bytes,
                                      int32_t block_row) {
  for (const int h : decoded) {
    if (std::binary_search(erasures.begin(), erasures.end(), h)) continue;
    if (bytes[h] == 0) continue;
    CachedObject* object = referenced_object(h);
    if (object == nullptr) continue;
    BufferView stored = object->GetBlockBuffer(block_row);
    const int64_t n = std::min<int64_t>(bytes[h], stored.size());
    if (n < bytes[h] ||
        std::memcmp(stored.memory(), memory.GetData(h), n) != 0) {
      ThrowInconsistent(block_row, h, " Run EC consistency check on file.");
    }
  }
}

std::unordered_set<int> CodingRow::RepairRow(int64_t segment_size,
                                             const std::vector<int>& requested,
                                             const std::vector<int>& effective) {
  const RowLayout layout = GetRowLayout(segment_size);
  std::unordered_set<int> repaired;
  std::vector<CachedObject*> objects = referenced_objects();
  RecoverBlocks(segment_size, requested, effective, 0,
                static_cast<int32_t>(layout.block_rows.size()) - 1, true,
                [&](int stripe, int32_t block_row, bool is_padding,
                    const char* data, int64_t length) {
                  if (is_padding || length == 0) return;
                  if (objects[stripe] == nullptr) return;
                  objects[stripe]->WriteRaw(block_row, data, length,
                                            /*is_volatile=*/false,
                                            /*padding=*/false);
                  repaired.insert(stripe);
                });
  return repaired;
}

std::set<int> CodingRow::GetInconsistentStripes(const std::set<int>& check,
                                                const std::vector<int>& skip,
                                                int64_t segment_size) {
  int32_t unavailable = 0;
  for (int s = 0; s < stripes_; ++s) {
    if (!ec_state_holder_->IsStripeAvailable(s)) ++unavailable;
  }
  if (unavailable >= code_blocks_) {
    throw EcErrorException(EAGAIN,
                           EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
                           segment_->GetFileId() +
                               ": too many stripes unavailable for "
                               "consistency check");
  }
  const bool encrypted = IsEncrypted();
  const RowLayout layout = GetRowLayout(segment_size);
  const std::vector<int> erasures(check.begin(), check.end());
  std::vector<CachedObject*> objects = referenced_objects();
  std::set<int> inconsistent;
  for (int32_t i = 0; i < static_cast<int32_t>(layout.block_rows.size()); ++i) {
    const std::vector<int32_t>& bytes = layout.block_rows[i];
    EcRepairMemoryHolder memory(segment_->GetFileId(), data_blocks_,
                                code_blocks_, block_size_);
    std::vector<BufferView> zeros;
    std::vector<int> stripes_with_data;
    std::vector<int> padding_parity;
    for (int h = 0; h < stripes_; ++h) {
      if (check.count(h) != 0) continue;
      if (bytes[h] > 0) {
        if (objects[h] == nullptr || !objects[h]->IsBlockPresent(i)) {
          throw EcErrorException(
              EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
              segment_->GetFileId() + ": block " + std::to_string(i) +
                  " of stripe " + std::to_string(h) + " was not loaded");
        }
        int64_t read_bytes = 0;
        bool is_padding = false;
        BufferView raw = objects[h]->ReadRaw(
            Range(int64_t{i} * block_size_, block_size_), &read_bytes,
            &is_padding);
        char* target = memory.GetData(h);
        const int64_t n = std::min<int64_t>(raw.size(), bytes[h]);
        if (n > 0) std::memcpy(target, raw.memory(), n);
        std::memset(target + n, 0, block_size_ - n);
        if (!is_padding) {
          stripes_with_data.push_back(h);
        } else if (h >= data_blocks_) {
          padding_parity.push_back(h);
        }
      } else {
        BufferView zero = AllocateBlockBuffer(h, i, false);
        std::memcpy(memory.GetData(h), zero.memory(), block_size_);
      }
    }
    if (encrypted && !padding_parity.empty()) {
      ThrowIfDataBesidePaddingParity(i, stripes_with_data, padding_parity);
      continue;
    }
    if (!encoder_.Repair(erasures, memory.data(), memory.parity())) {
      throw EcErrorException(
          EIO, EcErrorException::TOO_MANY_STRIPES_LOST,
          "Cannot check row " + std::to_string(row_) + " of file " +
              segment_->GetFileId() + ": stripes " + JoinNumbers(erasures));
    }
    for (const int h : erasures) {
      if (bytes[h] < 1) continue;
      if (std::find(skip.begin(), skip.end(), h) != skip.end()) continue;
      if (objects[h] == nullptr || !objects[h]->IsBlockPresent(i)) {
        inconsistent.insert(h);
        continue;
      }
      BufferView stored = objects[h]->GetBlockBuffer(i);
      const int64_t n = std::min<int64_t>(bytes[h], stored.size());
      if (n < bytes[h] || std::memcmp(stored.memory(), memory.GetData(h), n) != 0) {
        inconsistent.insert(h);
      }
    }
  }
  return inconsistent;
}

// --- Encode and write-back --------------------------------------------------

BufferView CodingRow::AllocateBlockBuffer(int stripe, int32_t block_row,
                                          bool legacy) {
  ObjectCacheIO* cache = segment_->GetStripeCache(stripe);
  BufferView buffer;
  if (cache->GetCacheConfiguration()->is_file_encrypted()) {
    buffer = GetBufferPool()->AllocateViewWithOperations(
        block_size_, cache->CreateEncryptDecryptOperations(
                         legacy ? 0 : row_, block_row, 0));
    std::vector<char> zeros(block_size_, 0);
    buffer.CopyIn(Range(0, block_size_), zeros.data());
  } else {
    buffer = GetBufferPool()->AllocateView(block_size_);
    std::memset(buffer.memory(), 0, block_size_);
  }
  return buffer;
}

void CodingRow::Encode(int stripe_filter) {
  VN_CHECK(stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_)
      << "stripe_filter == kEncodeAllStripes || stripe_filter < data_blocks_";
  LatencyHistogramMetric::ScopeTimer timer(&GetCodedMetrics().encode_latency);
  std::vector<int32_t> block_rows;
  {
    MutexLock lock(&state_mutex_);
    block_rows = write_record_.WrittenBlockRows();
  }
  if (block_rows.empty()) return;
  const bool legacy =
      GetCodedMetrics().encode_with_legacy_zero_block_encryption.Get();
  std::vector<CachedObject*> objects = referenced_objects();
  // The views keep the blocks alive until the codec is done with them.
  std::vector<std::unique_ptr<EcEncodeMemoryHolder>> holders;
  std::vector<BufferView> views;
  for (const int32_t b : block_rows) {
    auto holder = std::make_unique<EcEncodeMemoryHolder>(
        segment_->GetFileId(), data_blocks_, code_blocks_, b);
    for (int s = 0; s < data_blocks_; ++s) {
      CachedObject* object = objects[s];
      BufferView block;
      if (object != nullptr && object->IsBlockPresent(b)) {
        block = (stripe_filter == kEncodeAllStripes || stripe_filter == s)
                    ? object->GetBlockBuffer(b)
                    : object->GetSnapshotOrBlockBuffer(b);
      }
      if (block.size() < block_size_) {
        // Absent data encodes as zeros.
        BufferView zeros = AllocateBlockBuffer(s, b, legacy);
        if (!block.empty()) {
          std::memcpy(zeros.memory(), block.memory(), block.size());
        }
        block = std::move(zeros);
      }
      holder->SetData(s, block.memory());
      views.push_back(std::move(block));
    }
    for (int p = data_blocks_; p < stripes_; ++p) {
      VN_CHECK(objects[p] != nullptr) << " parity stripe " << p;
      holder->SetData(p, objects[p]->PrepareParityBlock(b));
    }
    holders.push_back(std::move(holder));
  }
  std::vector<EcEncodeMemoryHolder*> to_encode;
  for (const auto& holder : holders) to_encode.push_back(holder.get());
  EncodeBlockRows(to_encode);
  for (int p = data_blocks_; p < stripes_; ++p) {
    objects[p]->CommitFileSizeUpToBlock(block_rows.back());
  }
}

void CodingRow::EncodeBlockRows(
    const std::vector<EcEncodeMemoryHolder*>& block_rows) {
  if (block_rows.empty()) return;
  // Below this many bytes of data a task costs more to hand over than to
  // code on the calling thread.
  constexpr int64_t kMinBytesPerTask = 256 * 1024;
  const int64_t bytes_per_row = int64_t{block_size_} * data_blocks_;
  const int64_t rows = static_cast<int64_t>(block_rows.size());
  const int64_t by_size =
      std::max<int64_t>(1, rows * bytes_per_row / kMinBytesPerTask);
  const int64_t tasks = std::min<int64_t>(
      {by_size, rows, int64_t{GetEcEncoderThreadCount()}});
  auto encode = [this, &block_rows](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      encoder_.Encode(block_rows[i]->data(), block_rows[i]->parity());
    }
  };
  if (tasks == 1) {
    encode(0, rows);
    return;
  }
  TaskGroupWithException group(GetEcEncoderThreadPool(),
                               OperationContext::Current());
  for (int64_t t = 0; t < tasks; ++t) {
    const int64_t begin = rows * t / tasks;
    const int64_t end = rows * (t + 1) / tasks;
    group.Add("ReedSolomonEncoder::Encode",
              [&encode, begin, end] { encode(begin, end); });
  }
  group.JoinAndRethrow();
}

void CodingRow::EncodeAndWriteback(bool commit_after, bool row_locked,
                                   bool lease_held) {
  if (!row_locked) LockRow();
  bool full;
  bool dirty;
  {
    MutexLock lock(&state_mutex_);
    full = write_record_.IsCompletelyWritten();
    dirty = write_record_.dirty();
  }
  const int kind = full ? CodingRowManager::kReleaseCompletelyWritten
                        : CodingRowManager::kReleaseKeep;
  try {
    if (dirty) {
      if (lease_held) {
        EncodeAndWritebackUnLocked();
      } else {
        segment_->RunWithLeaseReference([this] { EncodeAndWritebackUnLocked(); });
      }
    }
  } catch (...) {
    // The row stays dirty in the table; the caller learns of the failure,
    // and in the background a writer that waits for room does (before the
    // release, which may let the manager go).
    if (!lease_held) NoteBackgroundFailure(std::current_exception());
    writeback_queued_.store(false);
    coding_row_manager_->ReleaseRow(this, commit_after, kind);
    throw;
  }
  // Before the release, which may delete the row.
  writeback_queued_.store(false);
  coding_row_manager_->ReleaseRow(this, commit_after, kind);
}

void CodingRow::NoteBackgroundFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PosixErrorException& e) {
    coding_row_manager_->NoteFailedBackgroundWriteback(e.what());
  } catch (...) {
    // Without an errno it only stepped aside (a commit or repair held the
    // gate): the next pass or flush writes the row.
  }
}

void CodingRow::EncodeAndWritebackUnLocked() {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCodedMetrics().encode_and_writeback_latency);
  TraceScope trace("CodingRow::EncodeAndWriteback::begin",
                   "CodingRow::EncodeAndWriteback::end");
  const int64_t stale_before = segment_->CountStaleStateWritebacks();
  try {
    EncodeAndWritebackStripes(false, {});
  } catch (const PosixErrorException& e) {
    // A stripe the state found stale is read again by the caller first.
    if (e.posix_errno() != EIO ||
        segment_->CountStaleStateWritebacks() != stale_before) {
      throw;
    }
    const std::set<int> behind = StripesBehindThatWriteBacksNeed();
    if (behind.empty()) throw;
    VN_LOG(kLogWarning) << "Write-back of row " << row_ << " of "
                        << segment_->GetFileId() << " failed (" << e.what()
                        << "); writing it whole to stripes "
                        << JoinNumbers(behind) << " behind as well "
                        << ec_state_holder_->ShortDebugStringLocked();
    // Returns only once the write-back reached the stripes it needs.
    WriteBackWholeToStripesThatLag(behind);
  }
}

std::set<int> CodingRow::StripesBehindThatWriteBacksNeed() const {
  std::set<int> behind;
  // The blocks of the row that are not dirty load from current stripes
  // alone: one behind may hold a write-back of the row it missed. Stripes
  // that hold another writer's commit are not behind.
  if (ec_state_holder_->CanTolerateFailedStripesForWrite() ||
      !ec_state_holder_->CanRead() || ec_state_holder_->WasCommittedElsewhere()) {
    return behind;
  }
  const int64_t commit_id = ec_state_holder_->GetCurrentCommitId();
  const std::vector<int64_t> commit_ids = ec_state_holder_->GetStripeCommitIds();
  for (int s = 0; s < stripes_; ++s) {
    if (ec_state_holder_->IsStripeOutdated(s) &&
        commit_ids.at(static_cast<size_t>(s)) == commit_id) {
      behind.insert(s);
    }
  }
  if (!ec_state_holder_->CanTolerateFailedStripesForWrite(behind)) behind.clear();
  return behind;
}

std::set<int> CodingRow::EncodeAndWritebackStripes(
    bool whole_anyway, const std::set<int>& catch_up) {
  FlagGuard writing_back(&doing_writeback_);
  bool whole = rewrite_whole_.exchange(false);
  try {
    if (whole || whole_anyway) {
      PrepareWholeRewrite(catch_up);
    } else if (GetCodedMetrics().enable_fast_overwrites.Get() &&
               ec_state_holder_->NeedsInPlaceUpdates(row_)) {
      if (WritebackInPlace()) return {};
      // A stripe lost an earlier step: its new blocks are clean in the
      // cache but not stored, and only the whole row written again from
      // the cache codes what the row holds, now or, should this fail, at
      // the next write-back.
      whole = true;
      PrepareWholeRewrite(catch_up);
    }
    Encode(kEncodeAllStripes);
    MarkEncoded();
    return WritebackRow(catch_up, whole || whole_anyway);
  } catch (...) {
    if (whole) rewrite_whole_.store(true);
    throw;
  }
}

void CodingRow::PrepareWholeRewrite(const std::set<int>& catch_up) {
  if (ec_state_holder_->WasCommittedElsewhere()) {
    // What the cache holds clean may be older than another writer's
    // commit: marked for writing, it would go out as if written here.
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot write row " + std::to_string(row_) + " of " + segment_->GetFileId() +
            " whole before its stripes' state is read again after another "
            "writer's commit");
  }
  const int64_t segment_size = segment_->GetSegmentDataSize();
  const std::vector<std::vector<int32_t>> lengths =
      GetBlockRowLengths(segment_size);
  if (lengths.empty()) return;
  const int32_t last = static_cast<int32_t>(lengths.size()) - 1;
  // Stripes that lag behind the segment's commit only on write-backs of
  // rows this client holds unwritten still hold the committed objects,
  // and a row is committed before it is written again: for the blocks
  // that are not dirty those objects are current. They are asked only
  // when too few current stripes are left to decode from.
  PreloadBlockRows(segment_size, 0, last,
                   ec_state_holder_->CanRead() ? std::set<int>{} : catch_up);
  // Snapshots hold content the stripes may never have stored.
  DropDataSnapshots();
  std::vector<CachedObject*> objects = referenced_objects();
  std::vector<char> copy(block_size_);
  for (int32_t block_row = 0; block_row <= last; ++block_row) {
    const Range range(int64_t{block_row} * block_size_, block_size_);
    for (int d = 0; d < data_blocks_; ++d) {
      if (objects[d] == nullptr || lengths[block_row][d] == 0) continue;
      int64_t valid = 0;
      bool is_padding = false;
      BufferView raw = objects[d]->ReadRaw(range, &valid, &is_padding);
      if (is_padding) continue;
      std::fill(copy.begin(), copy.end(), 0);
      std::memcpy(copy.data(), raw.memory(),
                  std::min<int64_t>(raw.size(), block_size_));
      objects[d]->WriteRaw(block_row, copy.data(), valid, false, false);
      MarkRewritten(d, block_row, block_row);
    }
  }
}

std::set<int> CodingRow::WriteBackWholeToStripesThatLag(
    const std::set<int>& lagging) {
  const std::set<int> succeeded = EncodeAndWritebackStripes(true, lagging);
  std::set<int> missed;
  for (const int stripe : lagging) {
    if (succeeded.count(stripe) == 0) missed.insert(stripe);
  }
  return missed;
}

std::set<int> CodingRow::WritebackRow(const std::set<int>& catch_up,
                                      bool rewritten_whole) {
  LatencyHistogramMetric::ScopeTimer timer(&GetCodedMetrics().writeback_latency);
  std::set<int> write_set;
  std::set<int> update_set;
  std::vector<CachedObject*> objects = referenced_objects();
  for (int s = 0; s < stripes_; ++s) {
    if (s >= data_blocks_ || (objects[s] != nullptr && objects[s]->HasDirtyBlocks()) ||
        ec_state_holder_->GetObjectCommitId(s, row_) < 1) {
      write_set.insert(s);
    } else {
      update_set.insert(s);
    }
  }
  CodingRowSegment::RowWriteback writeback;
  writeback.write_stripes = std::move(write_set);
  writeback.update_stripes = std::move(update_set);
  writeback.commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_);
  writeback.required = data_blocks_ + segment_->GetRequiredCodeStripeWrites();
  writeback.catch_up_stripes = catch_up;
  const int64_t started = NoteWritebackStarted();
  std::set<int> succeeded =
      segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
  // Every data block went out from the copy that held what the row's
  // unfinished write-backs sent, with parity encoded from all of them:
  // whatever of those a restart dropped is stored again.
  if (rewritten_whole) {
    ec_state_holder_->ForgetLostWriteBacksRewrittenWhole(row_, started);
  }
  FinishWriteback(succeeded);
  return succeeded;
}

bool CodingRow::WritebackInPlace() {
  int64_t commit_id = ec_state_holder_->GetCommitIdToWriteBack(row_);
  std::vector<CachedObject*> objects = referenced_objects();
  std::set<int> succeeded;
  // The object commit id each stripe took from an earlier step. A step
  // builds on all of them: it moves the other data stripes' ids without
  // sending their blocks, and the parity it writes holds their deltas.
  std::map<int, int64_t> stamped;
  for (int d = 0; d < data_blocks_; ++d) {
    if (objects[d] == nullptr || !objects[d]->HasDirtyBlocks()) continue;
    if (LostEarlierStep(stamped)) return false;
    Encode(d);
    std::set<int> write_set = {d};
    std::set<int> update_set;
    for (int s = 0; s < stripes_; ++s) {
      if (s >= data_blocks_) {
        write_set.insert(s);
      } else if (s != d) {
        update_set.insert(s);
      }
    }
    CodingRowSegment::RowWriteback writeback;
    writeback.write_stripes = std::move(write_set);
    writeback.update_stripes = std::move(update_set);
    writeback.commit_id = commit_id;
    writeback.required =
        data_blocks_ + segment_->GetRequiredCodeStripeWrites();
    // What the stripes hold before the step: a data stripe that holds no
    // object of the row keeps none, as only ids of objects that exist are
    // moved.
    std::map<int, int64_t> before;
    for (int s = 0; s < stripes_; ++s) {
      const auto it = stamped.find(s);
      before[s] = it != stamped.end()
                      ? it->second
                      : ec_state_holder_->GetObjectCommitId(s, row_);
    }
    NoteWritebackStarted();
    succeeded =
        segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
    for (const int stripe : succeeded) {
      const bool moved =
          stripe == d || stripe >= data_blocks_ || before[stripe] >= 1;
      stamped[stripe] = moved ? commit_id : before[stripe];
    }
    // Written back since the last commit from the first step on, so that
    // a state read that shows a step lost records the loss.
    ec_state_holder_->MarkCodingRowWritten(row_);
    ++commit_id;
    // The next stripe is encoded against d's new content.
    objects[d]->DropAllSnapshots();
  }
  FinishWriteback(succeeded);
  MarkEncoded();
  return true;
}

bool CodingRow::LostEarlierStep(const std::map<int, int64_t>& stamped) const {
  for (const auto& [stripe, commit_id] : stamped) {
    if (ec_state_holder_->GetObjectCommitId(stripe, row_) != commit_id) {
      VN_LOG(kLogWarning)
          << "Stripe " << stripe << " of row " << row_ << " of file "
          << segment_->GetFileId()
          << " lost a step of the row's write-back in place; the row is "
             "written back whole "
          << ec_state_holder_->ShortDebugStringLocked();
      return true;
    }
  }
  return false;
}

std::vector<int> CodingRow::WriteBackAfterRepair(
    int64_t commit_id, const std::unordered_set<int>& repaired,
    const std::vector<int>& requested, const std::vector<int>& required,
    const std::vector<int>& effective) {
  // A stripe whose state is not known (it did not answer when the lease
  // was taken: a connection a restart reset) takes no write: its success
  // counts for nothing, so the write-back failed as a whole ("too many
  // stripes lost") as soon as the stripe took it. It stays out of the
  // commit as one that failed, for a later catch-up.
  std::set<int> unknown;
  CodingRowSegment::RowWriteback writeback;
  for (const int stripe : repaired) {
    if (ec_state_holder_->IsStripeUnknown(stripe)) {
      unknown.insert(stripe);
    } else {
      writeback.write_stripes.insert(stripe);
    }
  }
  writeback.commit_id = commit_id;
  writeback.required = static_cast<int32_t>(writeback.write_stripes.size());
  writeback.repair = true;
  writeback.once = true;
  CodingRowSegment::RowWritebackResult result;
  if (!writeback.write_stripes.empty()) {
    try {
      result = segment_->WritebackRowStripes(this, std::move(writeback));
    } catch (const ErrorResponseException&) {
      // Nothing is known to have landed: every stripe counts as failed,
      // never as repaired.
      result = {};
    }
  }
  // Unknown for now, such a stripe may answer at the next try.
  result.retryable.insert(unknown.begin(), unknown.end());
  std::vector<int> failed;
  bool required_failed = false;
  int32_t retryable = 0;
  const std::set<int> ordered(repaired.begin(), repaired.end());
  for (const int stripe : ordered) {
    if (result.succeeded.count(stripe) != 0) continue;
    failed.push_back(stripe);
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropSnapshotsAndClearDirty(false);
    if (std::find(required.begin(), required.end(), stripe) != required.end()) {
      required_failed = true;
    }
    if (result.retryable.count(stripe) != 0) ++retryable;
  }
  if (!required_failed) return failed;
  bool lost = false;
  for (const int stripe : required) {
    if (ec_state_holder_->IsStripeLost(stripe)) lost = true;
  }
  const std::string prefix =
      "Not all of the requested stripes (" + JoinNumbers(requested) +
      ") repaired on row " + std::to_string(row_) + " of file " +
      segment_->GetFileId() + ". effective erasures (" + JoinNumbers(effective) + ")";
  if (lost ||
      code_blocks_ < static_cast<int32_t>(effective.size()) - retryable) {
    const std::string text =
        prefix + " " + ec_state_holder_->ShortDebugStringLocked();
    VN_LOG(kLogError) << text;
    throw EcErrorException(EPERM, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  const std::string text =
      prefix + ". Make sure all devices are available an try again. " +
      ec_state_holder_->ShortDebugStringLocked();
  VN_LOG(kLogError) << text;
  throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, text);
}

std::vector<int> CodingRow::RecoverRow(const std::vector<int>& requested,
                                       const std::vector<int>& required,
                                       int64_t segment_size,
                                       int64_t commit_id) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCodedMetrics().recover_coding_row_time);
  if (IsDirty()) {
    // The repaired stripes go back under the commit id the others store,
    // and must hold what they store: rebuilt from a cache that holds this
    // client's unwritten data as well, they would not. The repair waits
    // until the row is written back.
    throw EcErrorException(
        EAGAIN, EcErrorException::INCOMPLETE_REPAIR,
        "Cannot repair row " + std::to_string(row_) + " of file " +
            segment_->GetFileId() + " before its unwritten data is written back");
  }
  std::vector<int> effective = GetEffectiveErasures(requested);
  // A data service that went down without a sync kept or lost each
  // stripe's uncommitted write-back on its own: stripes that hold the row
  // at different write-backs need not code the same data, and a decode
  // across them rebuilds bytes that no write held. Only a restore, which
  // weighs the write-backs against each other, brings such a row back.
  const int32_t used = ec_state_holder_->GetDataStripesInRow(row_, segment_size);
  if (ec_state_holder_->RowSourcesDisagree(row_, used, effective)) {
    const std::string text =
        "Cannot repair row " + std::to_string(row_) + " of file " +
        segment_->GetFileId() +
        ": the stripes to decode it from hold different write-backs that "
        "were not committed " +
        ec_state_holder_->ShortDebugStringLocked();
    VN_LOG(kLogWarning) << text;
    throw EcErrorException(EAGAIN, EcErrorException::INCOMPLETE_REPAIR, text);
  }
  LoadForRepair(segment_size, effective);
  std::sort(effective.begin(), effective.end());
  const std::unordered_set<int> repaired =
      RepairRow(segment_size, requested, effective);
  std::vector<int> failed =
      WriteBackAfterRepair(commit_id, repaired, requested, required, effective);
  GetCodedMetrics().recovered_stripes.IncrementBy(
      static_cast<int64_t>(repaired.size() - failed.size()));
  return failed;
}

void CodingRow::LoadForRepair(int64_t segment_size,
                              const std::vector<int>& effective) {
  const int64_t length = GetNumBytesOnRowForStripe(segment_size, data_blocks_);
  if (length <= 0) return;
  std::vector<int> failed;
  for (int s = 0; s < stripes_; ++s) {
    if (std::find(effective.begin(), effective.end(), s) != effective.end()) {
      continue;
    }
    LoadRangeIntoCache(0, length, s, s + 1, &failed);
  }
  if (!failed.empty()) {
    // The decode needs every surviving stripe: let the caller retry once
    // the state says which stripes are left.
    throw EcErrorException(
        EAGAIN, EcErrorException::TOO_MANY_STRIPES_UNAVAILABLE,
        "Cannot load row " + std::to_string(row_) + " of file " +
            segment_->GetFileId() + " for repair: stripes " + JoinNumbers(failed) +
            " did not answer " + ec_state_holder_->ShortDebugStringLocked());
  }
}

void CodingRow::WriteBackParitiesForTruncate(int64_t commit_id) {
  CodingRowSegment::RowWriteback writeback;
  for (int s = data_blocks_; s < stripes_; ++s) {
    if (ec_state_holder_->IsStripeHealthyOrUnused(s)) {
      writeback.write_stripes.insert(s);
    }
  }
  const std::set<int> collected = writeback.write_stripes;
  writeback.commit_id = commit_id;
  writeback.required = ec_state_holder_->GetRequiredParityWrites();
  const std::set<int> succeeded =
      segment_->WritebackRowStripes(this, std::move(writeback)).succeeded;
  for (const int stripe : collected) {
    if (succeeded.count(stripe) != 0) continue;
    CachedObject* object = referenced_object(stripe);
    if (object != nullptr) object->DropSnapshotsAndClearDirty(false);
  }
}

void CodingRow::UpdateObjectCommitIds(const std::set<int>& stripes,
                                      int64_t commit_id) {
  CodingRowSegment::RowWriteback writeback;
  writeback.update_stripes = stripes;
  writeback.commit_id = commit_id;
  writeback.required = static_cast<int32_t>(stripes.size());
  segment_->WritebackRowStripes(this, std::move(writeback));
}

void CodingRow::FinishWriteback(const std::set<int>& succeeded) {
  if (!succeeded.empty()) segment_->PublishFileSizeRecord();
  ResetWrittenState();
  writeback_started_.store(kNoWritebackStarted);
  ec_state_holder_->MarkCodingRowWrittenBack(row_);
}

int64_t CodingRow::NoteWritebackStarted() {
  int64_t started = writeback_started_.load();
  if (started == kNoWritebackStarted) {
    started = ec_state_holder_->LossesRecorded();
    writeback_started_.store(started);
  }
  return started;
}

}  // namespace varnelo
