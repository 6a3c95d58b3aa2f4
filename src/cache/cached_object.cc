// Copyright the libvarnelo authors.

#include "cache/cached_object.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_blocked_object.h"
#include "cache/cached_full_object.h"
#include "cache/cached_object_internal.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/object_cache_allocator.h"
#include "cache/common/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "net/buffer_pool.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

using cached_object_internal::Intersect;
using cached_object_internal::NowMs;
using cached_object_internal::NowNs;
using cached_object_internal::RoundUp;

namespace {

// Loads without the mutex that a read plans again after the object changed
// while their answer was on its way, before it loads under the mutex.
constexpr int kMaxDiscardedLoads = 2;

}  // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

CachedObject::CachedObject(CachedObjectParams params)
    : object_no_(params.object_no),
      object_size_(params.object_size),
      block_size_(params.block_size),
      segment_start_(params.segment_start),
      is_ec_file_(params.is_ec_file),
      cache_(params.cache),
      buffer_operation_factory_(params.cache.get()),
      config_(params.config),
      file_size_holder_(params.file_size_holder),
      file_id_(params.file_id),
      transfer_(params.storage, params.file_id, params.object_no,
                params.block_size, params.config,
                std::move(params.prepare_request_cb),
                std::move(params.finish_request_cb)),
      loading_blocks_(object_size_, block_size_),
      dirty_blocks_(object_size_, block_size_),
      allocated_blocks_(object_size_, block_size_),
      read_blocks_(object_size_, block_size_),
      padding_blocks_(object_size_, block_size_),
      last_writeback_ms_(NowMs()),
      last_access_ns_(NowNs()),
      storage_io_(params.storage_io),
      storage_write_io_(params.storage_write_io),
      value_(params.value) {
  VN_CHECK(block_size_ > 0 && object_size_ >= block_size_ &&
           object_size_ % block_size_ == 0)
      << "object size " << object_size_ << " block size " << block_size_;
  snapshotted_blocks_.max_load_factor(1.0);
}

CachedObject::~CachedObject() {
  if (fresh_prefetch_.load()) {
    GetCacheMetrics().prefetched_but_unused_objects.Increment();
  }
  DropAllSnapshots();
  // The owner gives the charged memory back when it drops the object;
  // whatever is left still goes back to the budget.
  ReleaseMemory();
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  VN_CHECK(refcount_.value() == 0)
      << "refcount_.value() == 0: " << refcount_.value();
  MutexLock lock(&mutex_);
  // An object dropped while dirty (discarded data) leaves the gauge too.
  if (dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
}

// ---------------------------------------------------------------------------
// Small helpers

bool CachedObject::is_file_encrypted() const {
  return config_->is_file_encrypted();
}

bool CachedObject::is_padding_block_bookkeeping_enabled() const {
  return config_->is_padding_block_bookkeeping_enabled();
}

int64_t CachedObject::BlockLength(int32_t block_no, int64_t length) const {
  const int64_t rest = length - int64_t{block_no} * block_size_;
  const int64_t result = std::min<int64_t>(block_size_, rest);
  return result > 0 ? result : -1;
}

int64_t CachedObject::LocalSizeOfObject() const {
  return file_size_holder_->GetCurrentSizeOfObject(object_no_);
}

int64_t CachedObject::PrepareWriteAndMaybeLockEofObject() {
  return file_size_holder_->PrepareWriteAndMaybeLockEofObject(object_no_);
}

void CachedObject::CommitWrite(int64_t offset, int64_t size) {
  file_size_holder_->CommitWrite(object_no_, offset, size);
}

void CachedObject::CommitFileSizeUpToBlock(int32_t block_no) {
  file_size_holder_->CommitWrite(object_no_, 0,
                                 (int64_t{block_no} + 1) * block_size_);
}

void CachedObject::ChargeToBudget(int64_t bytes) {
  if (bytes <= 0) return;
  // Never waits: the object's mutex is held. Bytes the process-wide
  // budget cannot take now still count in the owner's share (the return
  // values of ReserveMemory and AllocateMemory), so the owner's eviction
  // brings its cache back under its limit.
  if (ObjectCacheAllocator::Get()->TryAllocate(bytes)) {
    budget_bytes_ += bytes;
  }
}

std::unique_ptr<BufferOperations> CachedObject::MakeBufferOperations(
    int32_t block_no, int64_t data_offset) {
  VN_CHECK(buffer_operation_factory_ != nullptr)
      << "an encrypted object needs its cache: " << file_id();
  return buffer_operation_factory_->CreateEncryptDecryptOperations(
      object_no_, block_no, data_offset);
}

void CachedObject::NoteFirstDirtyBlockUnmutexed() {
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.Increment();
  }
}

void CachedObject::MarkRawBlockUnmutexed(int32_t block_no, const Range& range,
                                         bool padding, bool is_volatile) {
  if (padding) {
    padding_blocks_.MarkSingleBlock(block_no);
  } else {
    padding_blocks_.UnmarkSingleBlock(block_no);
  }
  if (is_volatile) return;
  NoteFirstDirtyBlockUnmutexed();
  dirty_blocks_.SetMarkerForRange(range);
  is_dirty_.store(true);
}

void CachedObject::MarkPaddingAfterTruncateUnmutexed(
    int64_t new_size, bool last_block_not_padding) {
  if (!is_padding_block_bookkeeping_enabled()) return;
  const int64_t aligned = RoundUp(new_size, block_size_);
  if (aligned < object_size_) {
    padding_blocks_.SetMarkerForRange(Range(aligned, object_size_ - aligned));
  }
  if (new_size > 0 && last_block_not_padding) {
    padding_blocks_.UnmarkSingleBlock(
        static_cast<int32_t>(aligned / block_size_ - 1));
  }
}

void CachedObject::WriteRaw(int32_t block_no, const char* data, int64_t length,
                            bool is_volatile, bool padding) {
  VN_CHECK(is_ec_file_) << "is_ec_file_";
  if (length == 0) return;
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  const int64_t begin = int64_t{block_no} * block_size_;
  const int64_t eof = PrepareWriteAndMaybeLockEofObject();
  CallOnDestruct commit([&] { CommitWrite(begin, length); });
  BufferView block = RawBlockForWriteUnmutexed(block_no, eof);
  std::memcpy(block.memory(), data,
              std::min<int64_t>(block.size(), block_size_));
  MarkRawBlockUnmutexed(block_no, Range(begin, length), padding, is_volatile);
}

char* CachedObject::PrepareParityBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  is_dirty_.store(true);
  char* memory = ParityBlockMemoryUnmutexed(block_no);
  NoteFirstDirtyBlockUnmutexed();
  dirty_blocks_.SetMarkerForRange(
      Range(int64_t{block_no} * block_size_, block_size_));
  padding_blocks_.UnmarkSingleBlock(block_no);
  return memory;
}

bool CachedObject::RefreshIsDirtyUnmutexed() {
  const bool dirty = dirty_blocks_.IsAnyBlockMarked();
  is_dirty_.store(dirty);
  return dirty;
}

bool CachedObject::RefreshIsDirty() {
  MutexLock lock(&mutex_);
  return RefreshIsDirtyUnmutexed();
}

bool CachedObject::HasDirtyBlocks() {
  MutexLock lock(&mutex_);
  return dirty_blocks_.IsAnyBlockMarked();
}

void CachedObject::MarkReadUnmutexed(Range range) {
  if (range.empty() || fully_read_.load()) return;
  read_blocks_.SetMarkerForRange(range);
  if (read_blocks_.AreAllBlocksMarked()) fully_read_.store(true);
}

bool CachedObject::AreAllBlocksReadUnmutexed() {
  return read_blocks_.AreAllBlocksMarked();
}

bool CachedObject::IsAnyBlockReadUnmutexed() {
  return read_blocks_.IsAnyBlockMarked();
}

bool CachedObject::AreAllBlocksRead() {
  MutexLock lock(&mutex_);
  return read_blocks_.AreAllBlocksMarked();
}

// ---------------------------------------------------------------------------
// WriteFromCacheSource

BufferView CachedObject::GetBlockDataForWrite(int32_t block_no) {
  // Called by the block-write step of a write-back, which holds the mutex.
  mutex_.AssertHeld();
  if (!dirty_blocks_.IsBlockMarked(block_no)) return BufferView();
  return GetDataOfBlock(block_no);
}

// ---------------------------------------------------------------------------
// Reads

int64_t CachedObject::Read(Range range, ReadResultView* result,
                           bool is_prefetch, BlockMarkerView* already_read) {
  VN_CHECK(result != nullptr || is_prefetch)
      << "result != nullptr || (is_prefetch && result == nullptr)";
  const int64_t start_ns = NowNs();
  data_users_.fetch_add(1);
  CallOnDestruct end_use([this] { data_users_.fetch_sub(1); });
  CacheMetrics& metrics = GetCacheMetrics();
  if (is_prefetch) metrics.prefetches_in_flight.IncrementBy(1);
  CallOnDestruct end_prefetch([&] {
    if (is_prefetch) metrics.prefetches_in_flight.DecrementBy(1);
  });

  MutexLock lock(&mutex_);
  if (!is_prefetch) MarkReadUnmutexed(range);
  const std::optional<DetachedLoad> loaded = LoadWithoutMutex(&lock, range);
  bool read_from_cache = false;
  const int64_t bytes =
      ReadUnmutexed(range, result, is_prefetch, &read_from_cache, already_read,
                    loaded.has_value() ? &*loaded : nullptr);
  if (read_from_cache) {
    metrics.cache_read_latency.Add(NowNs() - start_ns, 1);
  } else if (is_prefetch) {
    metrics.objects_prefetched.Increment();
  }
  return bytes;
}

void CachedObject::LoadToCache(Range range, bool read_modify_write,
                               EcIOResponse* response) {
  VN_CHECK(range.End() <= object_size_)
      << "range_in_object.End() <= object_size_: " << range
      << ", objects_size: " << object_size_;
  try {
    const int64_t bytes = Read(range, nullptr, true, nullptr);
    StorageMetrics& metrics = GetStorageMetrics();
    (read_modify_write ? metrics.rmw_preloaded_bytes
                       : metrics.recovery_preloaded_bytes)
        .IncrementBy(bytes);
    *response = EcIOResponse::SUCCESS;
  } catch (const ErrorResponseException& e) {
    switch (e.error_type()) {
      case pbrpc::OBJECT_CHECKSUM_MISMATCH:
      case pbrpc::UNGRACEFULLY_CLOSED:
      case pbrpc::ENTITY_UNREADABLE:
      case pbrpc::MAJORITY_INACCESSIBLE:
      case pbrpc::DEVICE_IO_ERROR:
        *response = EcIOResponse::OUTDATED;
        break;
      case pbrpc::ENTITY_NOT_FOUND:
        *response = EcIOResponse::LOST;
        break;
      case pbrpc::COMMIT_ID_MISMATCH:
        *response = EcIOResponse::COMMIT_ID_MISMATCH;
        break;
      default:
        *response = EcIOResponse::RETRY;
    }
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) {
      *response = EcIOResponse::NOT_FOUND;
    } else {
      VN_LOG(kLogWarning) << "Unexpected posix error on read " << e.what();
      *response = EcIOResponse::RETRY;
    }
  } catch (const VarneloException&) {
    *response = EcIOResponse::RETRY;
  }
}

BufferView CachedObject::ReadRaw(Range block_range, int64_t* read_bytes,
                                 bool* is_padding_block) {
  VN_CHECK(block_range.IsAligned(block_size_))
      << "to_read.IsAligned(block_size_): " << block_range
      << " blocksize: " << block_size_;
  VN_CHECK(block_range.size() == block_size_)
      << "to_read.size() == block_size_";
  VN_CHECK(read_bytes != nullptr) << "read_bytes != nullptr";
  VN_CHECK(is_padding_block != nullptr) << "is_padding_block != nullptr";
  const int64_t start_ns = NowNs();
  data_users_.fetch_add(1);
  CallOnDestruct end_use([this] { data_users_.fetch_sub(1); });

  MutexLock lock(&mutex_);
  bool read_from_cache = false;
  *read_bytes = ReadUnmutexed(block_range, nullptr, false, &read_from_cache,
                              nullptr, nullptr);
  if (read_from_cache) {
    GetCacheMetrics().cache_read_latency.Add(NowNs() - start_ns, 1);
  }
  VN_CHECK(*read_bytes >= 0) << "*read_bytes >= 0";
  *is_padding_block = padding_blocks_.IsRangeMarked(block_range);
  return GetDataOfBlock(
      static_cast<int32_t>(block_range.Begin() / block_size_));
}

void CachedObject::ReadDirtyAndDiscard(Range range, ReadResultView* result,
                                       BlockMarkerView* read_blocks) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  WaitForAsyncWrite(&lock);
  if (range.empty() || !dirty_blocks_.IsAnyBlockMarkedInRange(range)) return;
  VN_CHECK(read_blocks != nullptr) << "read_blocks != nullptr";
  for (const Range& run : dirty_blocks_.GetMarkedRanges(range)) {
    // A run begins at a block boundary and may start before the range;
    // only its part inside the range has a place in the result.
    const Range piece = Intersect(run, range);
    if (!piece.empty()) {
      ReadResultView view(result, piece.Begin() - range.Begin(), piece.size());
      bool read_from_cache = false;
      const int64_t bytes_read = ReadUnmutexed(
          piece, &view, false, &read_from_cache, nullptr, nullptr);
      VN_CHECK(bytes_read == piece.size())
          << "bytes_read == range.size(): " << bytes_read << " " << piece;
      VN_CHECK(read_from_cache) << "read_from_cache";
      read_blocks->SetMarkerForRange(
          Range(piece.Begin() - range.Begin(), piece.size()));
    }
    dirty_blocks_.ClearMarkerForRange(run);
  }
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    is_dirty_.store(false);
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
    unaligned_writes_.clear();
  }
}

// ---------------------------------------------------------------------------
// Writes

void CachedObject::RecordWriteRangeUnmutexed(Range range, bool zeroes) {
  if (zeroes || range.empty() || !config_->handle_concurrent_appends()) return;
  // Every write is kept, aligned ones too: after a concurrent modification
  // the object is reloaded and exactly these ranges are written again.
  unaligned_writes_.push_back(range);
}

void CachedObject::Write(Range range, const char* data,
                         bool deallocate_blocks) {
  VN_CHECK(data != nullptr || deallocate_blocks) << "buffer != nullptr";
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  fresh_prefetch_.store(false);
  WriteUnmutexed(&lock, range, data, deallocate_blocks, false);
  RecordWriteRangeUnmutexed(range, deallocate_blocks);
  NoteCachedWriteUnmutexed(range, deallocate_blocks ? nullptr : data);
}

void CachedObject::WriteVolatile(Range range, const char* data,
                                 const BlockMarker& padding) {
  VN_CHECK(data != nullptr) << "buffer != nullptr";
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  fresh_prefetch_.store(false);
  WriteUnmutexed(&lock, range, data, false, true);
  padding_blocks_ = padding;
}

void CachedObject::SetOptionalValue(std::optional<int64_t> value) {
  MutexLock lock(&mutex_);
  SetOptionalValueUnmutexed(value);
}

void CachedObject::SetOptionalValueUnmutexed(std::optional<int64_t> value) {
  if (value.has_value()) value_ = value;
}

// ---------------------------------------------------------------------------
// Loading from the data service

std::optional<CachedObject::DetachedLoad> CachedObject::LoadWithoutMutex(
    MutexLock* lock, Range range) {
  // A load staged while the object changed is planned again; after this
  // many the read loads under the mutex, so that steady writes to the
  // object cannot keep a reader from its data.
  int discarded = 0;
  while (discarded < kMaxDiscardedLoads) {
    std::optional<DetachedLoad> load = PlanDetachedLoadUnmutexed(range);
    if (!load.has_value()) return std::nullopt;
    if (IsAnyPlannedBlockLoadingUnmutexed(*load)) {
      // Parks behind the load in flight: it installs what this read needs,
      // or this read plans again once it has ended.
      load_done_.Wait(lock);
      continue;
    }
    MarkLoadingUnmutexed(*load, true);
    const int64_t epoch = content_epoch_;
    {
      // Declared first, run last: after the mutex is taken again, however
      // the load ended.
      CallOnDestruct end_loading([this, &load] {
        mutex_.AssertHeld();
        MarkLoadingUnmutexed(*load, false);
        load_done_.NotifyAll();
      });
      MutexUnlock unlocked(&mutex_);
      RunDetachedLoad(&*load);
    }
    if (epoch == content_epoch_) {
      InstallDetachedLoadUnmutexed(&*load);
      return load;
    }
    ++discarded;
  }
  return std::nullopt;
}

bool CachedObject::IsAnyPlannedBlockLoadingUnmutexed(const DetachedLoad& load) {
  if (!loading_blocks_.IsAnyBlockMarked()) return false;
  if (load.blocks.empty()) return true;
  for (const int32_t b : load.blocks) {
    if (loading_blocks_.IsBlockMarked(b)) return true;
  }
  return false;
}

void CachedObject::MarkLoadingUnmutexed(const DetachedLoad& load,
                                        bool loading) {
  const Range whole(0, object_size_);
  if (load.blocks.empty()) {
    if (loading) {
      loading_blocks_.SetMarkerForRange(whole);
    } else {
      loading_blocks_.ClearMarkerForRange(whole);
    }
    return;
  }
  for (const int32_t b : load.blocks) {
    const Range block(int64_t{b} * block_size_, block_size_);
    if (loading) {
      loading_blocks_.SetMarkerForRange(block);
    } else {
      loading_blocks_.ClearMarkerForRange(block);
    }
  }
}

void CachedObject::CheckWholeEncryptedBlocks(const BufferView& data) const {
  VN_THROW_UNLESS(!is_file_encrypted() || data.size() % block_size_ == 0,
                  "Encrypted read of " << file_id() << " object " << object_no_
                                       << " returned " << data.size()
                                       << " bytes, not whole blocks");
}

int64_t CachedObject::ReadBlocksFromOSD(const std::vector<int32_t>& blocks) {
  const Range to_read =
      blocks.empty()
          ? Range(0, object_size_)
          : Range(int64_t{blocks.front()} * block_size_,
                  (int64_t{blocks.back()} - blocks.front() + 1) * block_size_);
  VN_CHECK(to_read.IsAligned(block_size_))
      << "to_read.IsAligned(block_size_): " << to_read;
  try {
    return transfer_.ReadWithRetry(
        to_read, [this, &blocks](const ObjectReadAnswer& answer) {
          // The transfer calls back on this thread, which holds the mutex.
          mutex_.AssertHeld();
          CheckWholeEncryptedBlocks(answer.data);
          return AbsorbReadResponse(blocks, answer);
        });
  } catch (const VarneloException&) {
    ResetUnmutexed(blocks);
    throw;
  }
}

void CachedObject::CopyToReadResult(int64_t offset, int64_t size,
                                    ReadResultView* result,
                                    BlockMarkerView* already_read) {
  int64_t done = 0;
  while (done < size) {
    const int64_t position = offset + done;
    const int32_t block = static_cast<int32_t>(position / block_size_);
    const int64_t offset_in_block = position % block_size_;
    const int64_t length =
        std::min<int64_t>(block_size_ - offset_in_block, size - done);
    const Range piece(done, length);
    if (already_read != nullptr) {
      if (already_read->IsRangeMarked(piece)) {
        done += length;
        continue;
      }
      // A piece of a padding block is served but not recorded: the caller
      // may still find real data for it elsewhere.
      if (!padding_blocks_.IsBlockMarked(block)) {
        already_read->SetMarkerForRange(piece);
      }
    }
    if (result != nullptr) {
      result->Add(
          done, GetBlockData(block).CreateView(Range(offset_in_block, length)));
    }
    done += length;
  }
}

// ---------------------------------------------------------------------------
// Memory

int64_t CachedObject::AllocateMemory(int64_t bytes, bool already_charged) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  if (allocated_memory_.load() == 0) {
    const int64_t aligned = RoundUp(bytes, block_size_);
    if (aligned <= 0) return 0;
    VN_CHECK(aligned <= object_size_) << file_id() << " asks " << bytes
                                      << " for an object of " << object_size_;
    // Blocks reserved earlier stay charged once.
    int64_t new_blocks = 0;
    for (int64_t b = 0; b < aligned / block_size_; ++b) {
      if (!allocated_blocks_.IsBlockMarked(static_cast<int32_t>(b))) {
        ++new_blocks;
      }
    }
    const int64_t new_bytes = new_blocks * block_size_;
    if (already_charged) {
      VN_CHECK(bytes == aligned)
          << "bytes_to_allocate == aligned_bytes_to_allocate: " << file_id()
          << " " << bytes;
      if (aligned > new_bytes) {
        ObjectCacheAllocator::Get()->Deallocate(aligned - new_bytes);
      }
      budget_bytes_ += new_bytes;
    } else {
      ChargeToBudget(new_bytes);
    }
    allocated_memory_.store(bytes);
    allocated_blocks_.SetMarkerForRange(Range(0, aligned));
    charged_blocks_.fetch_add(new_blocks);
    return new_bytes;
  }
  if (already_charged && bytes > 0) {
    ObjectCacheAllocator::Get()->Deallocate(bytes);
  }
  return 0;
}

int64_t CachedObject::ReleaseMemory() {
  if (charged_blocks_.load() <= 0) return 0;
  MutexLock lock(&mutex_);
  const int64_t bytes = charged_blocks_.exchange(0) * block_size_;
  if (budget_bytes_ > 0) ObjectCacheAllocator::Get()->Deallocate(budget_bytes_);
  budget_bytes_ = 0;
  return bytes;
}

// ---------------------------------------------------------------------------
// Snapshots

BufferView CachedObject::GetSnapshotOrBlockBuffer(int32_t block_no) {
  MutexLock lock(&mutex_);
  auto it = snapshotted_blocks_.find(block_no);
  if (it != snapshotted_blocks_.end()) return it->second;
  return GetBlockBufferUnmutexed(block_no);
}

void CachedObject::CreateSnapshotOfBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  VN_CHECK(IsBlockPresentUnmutexed(block_no))
      << "IsBlockPresentUnmutexed(block_no)";
  VN_CHECK(snapshotted_blocks_.find(block_no) == snapshotted_blocks_.end())
      << "snapshotted_blocks_.find(block_no) == snapshotted_blocks_.end()";
  // A dirty block is taken as it is (see the header).
  ObjectCacheAllocator::Get()->Allocate(block_size_);
  BufferView snapshot = GetBufferPool()->AllocateView(block_size_);
  const BufferView current = GetBlockBufferUnmutexed(block_no);
  const int64_t length = std::min<int64_t>(current.size(), block_size_);
  std::memcpy(snapshot.memory(), current.memory(), length);
  if (length < block_size_) {
    std::memset(snapshot.memory() + length, 0, block_size_ - length);
  }
  snapshotted_blocks_[block_no] = std::move(snapshot);
}

void CachedObject::DropAllSnapshots() {
  MutexLock lock(&mutex_);
  if (snapshotted_blocks_.empty()) return;
  ObjectCacheAllocator::Get()->Deallocate(
      static_cast<int64_t>(snapshotted_blocks_.size()) * block_size_);
  snapshotted_blocks_.clear();
}

void CachedObject::DropSnapshots(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  int64_t erased = 0;
  for (int32_t block : blocks) erased += snapshotted_blocks_.erase(block);
  if (erased > 0) {
    ObjectCacheAllocator::Get()->Deallocate(erased * block_size_);
  }
}

void CachedObject::DropSnapshotsAndClearDirty(bool keep_data) {
  DropAllSnapshots();
  ClearDirtyBlocks(keep_data);
}

void CachedObject::Reset(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  ResetUnmutexed(blocks);
}

void CachedObject::ForgetCleanBlocks(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  ForgetCleanBlocksUnmutexed(blocks);
}

// ---------------------------------------------------------------------------
// Lifecycle

bool CachedObject::TryRemove(bool wait, bool holding_reference) {
  if (!wait) {
    const int64_t references = refcount_.value();
    if (holding_reference) {
      if (references > 2) return false;
      refcount_.Decrease();
    } else if (references > 1) {
      return false;
    }
  } else if (holding_reference) {
    refcount_.Decrease();
  }
  VN_CHECK(refcount_.value() > 0)
      << "refcount_.value() > 0 refcount=" << refcount_.value()
      << " ec=" << is_ec_file_ << " object=" << object_no_
      << " file-id=" << file_id() << " pinned=" << pinned_.load()
      << " last_writeback_ms=steady_ms_t{" << last_writeback_ms_.load() << "}"
      << " holding_reference=" << holding_reference;
  refcount_.DecreaseAndWaitForNoReferences();
  // An object that stays keeps the table's reference and the caller's.
  auto keep = [this, holding_reference] {
    refcount_.Increase();
    if (holding_reference) refcount_.Increase();
  };
  if (wait) {
    mutex_.Lock();
  } else if (!mutex_.TryLock()) {
    keep();
    throw MutexNotAcquiredException();
  }
  AdoptedLock lock(&mutex_);
  if (dirty_blocks_.IsAnyBlockMarked()) {
    keep();
    return false;
  }
  return true;
}

bool CachedObject::AllPrefetchRangesDiscarded() {
  MutexLock lock(&mutex_);
  if (prefetch_ranges_.empty()) return false;
  for (const PrefetchOperation::Range& range : prefetch_ranges_) {
    if (!range.IsExpired()) return false;
  }
  return true;
}

bool CachedObject::IsBusyOrRecentlyUsed(int64_t now_ns) {
  if (refcount_.value() > 1 || pinned_.load()) return true;
  if (AllPrefetchRangesDiscarded()) return false;
  const int64_t idle = std::max<int64_t>(now_ns - last_access_ns_.load(), 0);
  const int64_t timeout_ns =
      (fresh_prefetch_.load() ? evict_prefetched_data_timeout_s.Get()
                              : cache_cleanup_interval_s.Get()) *
      1000000000LL;
  return idle <= timeout_ns;
}

void CachedObject::AttachPrefetchRangeUnmutexed(
    PrefetchOperation::Range range) {
  prefetch_ranges_.push_back(std::move(range));
}

bool CachedObject::OnlyReferencedByWriteBack() {
  if (refcount_.value() > 2) return false;
  MutexLock lock(&mutex_);
  return refcount_.value() == 1 + (write_to_osd_in_progress_.load() ? 1 : 0);
}

std::unique_ptr<CachedObject> NewCachedObject(
    bool blocks, CachedObjectParams params,
    PagecacheStoreCallback pagecache_store_cb) {
  if (blocks) return std::make_unique<CachedBlockedObject>(std::move(params));
  return std::make_unique<CachedFullObject>(std::move(params),
                                            std::move(pagecache_store_cb));
}

}  // namespace varnelo
