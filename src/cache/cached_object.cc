// Copyright the libvarnelo authors.

#include "cache/cached_object.h"

#include <google/protobuf/arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/object_cache_allocator.h"
#include "cache/common/read_answer_bound.h"
#include "cache/common/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/call_on_destruct.h"
#include "time/clock.h"

namespace varnelo {
namespace {

// A prefetched full object keeps this tail out of the page cache: the
// application is about to read it through the cache.
constexpr int64_t kPagecacheInjectionTail = 131072;
constexpr int kReadAttempts = 3;
constexpr int kAsyncWriteThreads = 30;
// Rounds of reload and retry after concurrent modifications before the
// error goes to the caller: a service that always answers so must not keep
// the writer forever.
constexpr int kMaxConcurrentModificationRounds = 16;

Executor* PagecachePool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("pagecache", std::max(1, threads_pagecache.Get()));
  return pool;
}

int64_t NowNs() { return Clock::Get()->SteadyNanos(); }
int64_t NowMs() { return Clock::Get()->NowSteadyMillis(); }

int64_t RoundUp(int64_t value, int64_t unit) {
  return (value + unit - 1) / unit * unit;
}

google::protobuf::ArenaOptions RequestArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 256;
  options.max_block_size = 8192;
  return options;
}

const google::protobuf::RepeatedPtrField<osd::BlockMetadata>&
NoBlockMetadata() {
  static const google::protobuf::RepeatedPtrField<osd::BlockMetadata>* empty =
      new google::protobuf::RepeatedPtrField<osd::BlockMetadata>();
  return *empty;
}

// The part of `a` that lies in `b` (empty when they do not meet).
Range Intersect(Range a, Range b) {
  const int64_t begin = std::max(a.Begin(), b.Begin());
  const int64_t end = std::min(a.End(), b.End());
  return end > begin ? Range(begin, end - begin) : Range(begin, 0);
}

}  // namespace

Executor* AsyncWritePool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("async_writes", kAsyncWriteThreads);
  return pool;
}

// ---------------------------------------------------------------------------
// Construction and destruction

CachedObject::CachedObject(std::shared_ptr<CachedObjectOwner> cache,
                           osd::StorageService* storage,
                           const std::string* file_id, int64_t object_no,
                           int64_t object_size, int32_t block_size,
                           int64_t segment_start, bool is_ec_file,
                           CacheConfiguration* config,
                           FileSizeHolder* file_size_holder,
                           StorageIo* storage_io,
                           StorageWriteIo* storage_write_io,
                           std::optional<int64_t> value,
                           std::function<bool()> prepare_request_cb,
                           std::function<void(bool)> finish_request_cb)
    : object_no_(object_no),
      object_size_(object_size),
      block_size_(block_size),
      segment_start_(segment_start),
      is_ec_file_(is_ec_file),
      cache_(cache),
      buffer_operation_factory_(cache.get()),
      config_(config),
      file_size_holder_(file_size_holder),
      storage_(storage),
      file_id_(file_id),
      dirty_blocks_(object_size, block_size),
      allocated_blocks_(object_size, block_size),
      read_blocks_(object_size, block_size),
      padding_blocks_(object_size, block_size),
      last_writeback_ms_(NowMs()),
      last_access_ns_(NowNs()),
      prepare_request_cb_(std::move(prepare_request_cb)),
      finish_request_cb_(std::move(finish_request_cb)),
      storage_io_(storage_io),
      storage_write_io_(storage_write_io),
      value_(value) {
  VN_CHECK(prepare_request_cb_) << "prepare_request_cb_";
  VN_CHECK(finish_request_cb_) << "finish_request_cb_";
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
  if (!range.empty()) read_blocks_.SetMarkerForRange(range);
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
  bool read_from_cache = false;
  const int64_t bytes =
      ReadUnmutexed(range, result, is_prefetch, &read_from_cache, already_read);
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
  VN_CHECK(block_range.size() == block_size_) << "to_read.size() == block_size_";
  VN_CHECK(read_bytes != nullptr) << "read_bytes != nullptr";
  VN_CHECK(is_padding_block != nullptr) << "is_padding_block != nullptr";
  const int64_t start_ns = NowNs();
  data_users_.fetch_add(1);
  CallOnDestruct end_use([this] { data_users_.fetch_sub(1); });

  MutexLock lock(&mutex_);
  bool read_from_cache = false;
  *read_bytes =
      ReadUnmutexed(block_range, nullptr, false, &read_from_cache, nullptr);
  if (read_from_cache) {
    GetCacheMetrics().cache_read_latency.Add(NowNs() - start_ns, 1);
  }
  VN_CHECK(*read_bytes >= 0) << "*read_bytes >= 0";
  *is_padding_block = padding_blocks_.IsRangeMarked(block_range);
  return GetDataOfBlock(static_cast<int32_t>(block_range.Begin() / block_size_));
}

void CachedObject::ReadDirtyAndDiscard(Range range, ReadResultView* result,
                                       BlockMarkerView* read_blocks) {
  MutexLock lock(&mutex_);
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
      const int64_t bytes_read =
          ReadUnmutexed(piece, &view, false, &read_from_cache, nullptr);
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
  fresh_prefetch_.store(false);
  WriteUnmutexed(&lock, range, data, deallocate_blocks, false);
  RecordWriteRangeUnmutexed(range, deallocate_blocks);
}

void CachedObject::WriteVolatile(Range range, const char* data,
                                 const BlockMarker& padding) {
  VN_CHECK(data != nullptr) << "buffer != nullptr";
  MutexLock lock(&mutex_);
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

int64_t CachedObject::ReadBlocksFromOSD(const std::vector<int32_t>& blocks) {
  const Range to_read =
      blocks.empty()
          ? Range(0, object_size_)
          : Range(int64_t{blocks.front()} * block_size_,
                  (int64_t{blocks.back()} - blocks.front() + 1) * block_size_);
  VN_CHECK(to_read.IsAligned(block_size_))
      << "to_read.IsAligned(block_size_): " << to_read;
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    int64_t result;
    try {
      result = ReadDataToCache(to_read, blocks, attempt > 1);
    } catch (const VarneloException&) {
      ResetUnmutexed(blocks);
      throw;
    }
    if (result >= 0) return result;
    GetCacheMetrics().read_crc_errors.Increment();
  }
  ResetUnmutexed(blocks);
  GetCacheMetrics().read_crc_errors_fatal.Increment();
  throw ErrorResponseException(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                               "Persistent checksum error while reading object.",
                               pbrpc::POSIX_ERROR_NONE);
}

BufferView CachedObject::SendRead(const Range& to_read, bool verify_crc,
                                  osd::StorageServiceRequest* request,
                                  osd::StorageServiceResponse* response,
                                  RpcControl* rpc) {
  osd::ReadRequest* read = request->mutable_read_request();
  read->set_object_number(object_no_);
  read->set_offset_in_object(static_cast<int32_t>(to_read.Begin()));
  read->set_bytes_to_read(static_cast<int32_t>(to_read.size()));
  read->set_verify_crc(verify_crc);
  rpc->SetPriority(config_->priority());
  BoundReadAnswerBlocks(
      rpc, BlocksCovered(to_read.Begin(), to_read.size(), block_size_));
  {
    const bool prepared = PrepareRequest();
    CallOnDestruct finish([this, prepared] { FinishRequest(prepared); });
    storage_->read(rpc, request, response,
                   static_cast<uint32_t>(to_read.size()));
    rpc->Wait();
  }
  BufferView data = rpc->data();
  VN_THROW_UNLESS(data.size() <= to_read.size(),
                  "Received too much data: " << data.size() << " vs. "
                                             << to_read << " from "
                                             << file_id());
  return data;
}

int64_t CachedObject::ReadDataToCache(Range to_read,
                                      const std::vector<int32_t>& blocks,
                                      bool verify_crc) {
  StorageMetrics& metrics = GetStorageMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
  google::protobuf::Arena arena(RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          &arena);
  auto* response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          &arena);
  if (config_->persistent_block_length()) {
    VN_CHECK(to_read.IsAligned(block_size_))
        << "to_read.IsAligned(block_size_): " << to_read;
  }
  RpcControl rpc;
  const BufferView data =
      SendRead(to_read, verify_crc, request, response, &rpc);
  VN_THROW_UNLESS(!is_file_encrypted() || data.size() % block_size_ == 0,
                  "Encrypted read of " << file_id() << " object "
                                       << object_no_ << " returned "
                                       << data.size()
                                       << " bytes, not whole blocks");
  metrics.read_operations.Increment();
  return AbsorbReadResponse(blocks, &rpc,
                            response->has_read_response()
                                ? response->read_response().block_metadata()
                                : NoBlockMetadata());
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
      result->Add(done, GetBlockData(block).CreateView(
                            Range(offset_in_block, length)));
    }
    done += length;
  }
}

// ---------------------------------------------------------------------------
// Memory

int64_t CachedObject::AllocateMemory(int64_t bytes, bool already_charged) {
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() == 0) {
    const int64_t aligned = RoundUp(bytes, block_size_);
    if (aligned <= 0) return 0;
    VN_CHECK(aligned <= object_size_)
        << file_id() << " asks " << bytes << " for an object of "
        << object_size_;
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
  VN_CHECK(!dirty_blocks_.IsBlockMarked(block_no))
      << "!dirty_blocks_.IsBlockMarked(block_no)";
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
  ResetUnmutexed(blocks);
}

void CachedObject::ForgetCleanBlocks(const std::vector<int32_t>& blocks) {
  MutexLock lock(&mutex_);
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
  return refcount_.value() ==
         1 + (write_to_osd_in_progress_.load() ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Write-back

void CachedObject::WaitForAsyncWrite(MutexLock* lock) {
  while (write_to_osd_in_progress_.load()) {
    VN_CHECK(lock != nullptr) << "lock != nullptr";
    GetCacheMetrics().blocked_waiting_for_async_write.Increment();
    write_back_done_.Wait(lock);
  }
}

bool CachedObject::WriteBackUnmutexed(MutexLock* lock, bool sync, bool direct,
                                      bool notify_close) {
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  WaitForAsyncWrite(lock);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  for (int round = 0;; ++round) {
    try {
      WriteDirtyBlocksToOSD(sync, direct, 0, notify_close, 0, false, nullptr);
      return true;
    } catch (const ErrorResponseException& e) {
      if (e.error_type() != pbrpc::CONCURRENT_MODIFICATION) throw;
      if (config_->handle_concurrent_appends() &&
          round < kMaxConcurrentModificationRounds) {
        GetCacheMetrics().handled_concurrent_modification_errors.Increment();
        HandleConcurrentModification(lock);
        continue;
      }
      VN_LOG(kLogError) << "Cannot append " << file_id()
                        << " as it was modified "
                        << "concurrently. Local file size "
                        << rpc::ToShortTextRedacted(
                               file_size_holder_->MaybeAdjustFileSize())
                        << ". End of dirty data: "
                        << dirty_blocks_.GetMarkedEnd();
      GetCacheMetrics().concurrent_modification_errors.Increment();
      throw;
    }
  }
}

bool CachedObject::WriteBackEc(int64_t commit_id, bool repair_overwrite,
                               int64_t expected_commit_id,
                               const std::string* lock_owner_id) {
  MutexLock lock(&mutex_);
  VN_CHECK(is_ec_file_) << "is_ec_file_";
  WaitForAsyncWrite(&lock);
  if (!dirty_blocks_.IsAnyBlockMarked()) return false;
  WriteDirtyBlocksToOSD(false, false, expected_commit_id, false, commit_id,
                        repair_overwrite, lock_owner_id);
  return true;
}

void CachedObject::WriteDirtyBlocksToOSD(bool sync, bool direct,
                                         int64_t expected_commit_id,
                                         bool notify_close, int64_t commit_id,
                                         bool repair_overwrite,
                                         const std::string* lock_owner_id) {
  StorageMetrics& metrics = GetStorageMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  // One arena for the request, its answer and the block list, handed to
  // the block list's builder below: the list then moves into the request
  // instead of being copied entry by entry.
  auto arena = std::make_unique<google::protobuf::Arena>(RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          arena.get());
  auto* response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          arena.get());
  osd::WriteRequest* write = request->mutable_write_request();
  write->set_object_number(object_no_);
  write->set_sync(sync);
  write->set_direct(config_->send_direct_flag() &&
                    (direct || config_->enable_direct_writebacks()));
  write->set_notifyclose(notify_close);
  if (value_.has_value()) {
    write->set_overwrite_only_padding_blocks(true);
    write->mutable_expected_filesize()->set_truncate_epoch(*value_);
  }
  if (is_ec_file_) {
    VN_CHECK(commit_id > 0) << "ec_object_commit_id > 0 " << file_id();
    osd::WriteEcOptions* ec = write->mutable_write_ec_options();
    ec->set_object_commit_id(commit_id);
    ec->set_repair_overwrite(repair_overwrite);
    if (expected_commit_id > 0) {
      ec->add_expected_object_commit_id(expected_commit_id);
    }
  }
  if (lock_owner_id != nullptr) request->set_lock_owner_id(*lock_owner_id);
  if (sync) metrics.write_with_sync.Increment();

  const int64_t length =
      std::max<int64_t>(PrepareWriteAndMaybeLockEofObject(),
                        dirty_blocks_.GetMarkedEnd());
  // Releases the end-of-file token, whatever happens below.
  CallOnDestruct release_token([this] { file_size_holder_->CommitWrite(object_no_); });

  std::unique_ptr<StorageWriteRequest> blocks =
      storage_write_io_->CreateWriteRequest(length, this, std::move(arena));
  blocks->Process(0);
  if (blocks->entries_added() == 0) {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "no block to write but dirty: " << dirty_blocks_.ToString();
    return;
  }
  const int64_t bytes = int64_t{block_size_} * blocks->entries_added();
  write->mutable_block_metadata()->Swap(blocks->block_metadata());

  RpcControl rpc;
  rpc.SetPriority(config_->priority());
  CacheMetrics& cache_metrics = GetCacheMetrics();
  cache_metrics.writes_in_progress.Increment();
  {
    CallOnDestruct done([&] { cache_metrics.writes_in_progress.DecrementBy(1); });
    const bool prepared = PrepareRequest();
    CallOnDestruct finish([this, prepared] { FinishRequest(prepared); });
    storage_->write(&rpc, request, response, blocks->data_views());
    // A failure leaves every dirty mark in place.
    rpc.Wait();
  }
  if (!sync) NoteUnsyncedWrite(rpc);
  if (response->has_file_size_update()) {
    file_size_holder_->UpdateAndReportFileSize(response->file_size_update());
  } else {
    file_size_holder_->NotifyFileSizeSink();
  }
  metrics.write_size.Add(bytes, 1);
  metrics.bytes_written.IncrementBy(bytes);
  metrics.write_operations.Increment();

  dirty_blocks_.ClearMarkerForRange(Range(0, RoundUp(length, block_size_)));
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
      << " written " << length << " max dirty is "
      << dirty_blocks_.GetMarkedEnd();
  cache_metrics.current_dirty_objects.DecrementBy(1);
  is_dirty_.store(false);
  unaligned_writes_.clear();
  last_writeback_ms_.store(NowMs());
}

// The state of one asynchronous write-back between its task and its
// response handler.
struct CachedObject::AsyncWrite {
  // The request and its answer live on the block list's arena: the list
  // moves into the request instead of being copied entry by entry.
  std::unique_ptr<StorageWriteRequest> blocks;
  osd::StorageServiceRequest* request = nullptr;
  osd::StorageServiceResponse* response = nullptr;
  RpcControl rpc;
  // Keeps the cache alive until the handler has run.
  std::shared_ptr<CachedObjectOwner> cache;
  std::unique_ptr<LatencyHistogramMetric::ScopeTimer> timer;
  bool prepared = false;
  int64_t length = 0;
  // The answer and the sending thread's return from the send, in either
  // order: the sending thread may still read the blocks after the answer
  // came, and writers change them as soon as the write-back has ended.
  std::atomic<int> parties{2};
};

void CachedObject::NoteUnsyncedWrite(const RpcControl& rpc) {
  if (std::shared_ptr<CachedObjectOwner> cache = cache_.lock()) {
    cache->UnsyncedWriteAnswered(rpc.connection_epoch());
  }
}

void CachedObject::StartAsyncWriteDirtyBlocksToOSD() {
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  write_to_osd_in_progress_.store(true);
  refcount_.Increase();
  SubmitTask("CachedObject::AsyncWriteDirtyBlocksToOSD", AsyncWritePool(),
             [this] { AsyncWriteDirtyBlocksToOSD(); });
}

void CachedObject::MaybeStartAsyncWriteBack() {
  if (!mutex_.TryLock()) return;
  AdoptedLock lock(&mutex_);
  if (write_to_osd_in_progress_.load() ||
      !config_->last_async_writeback_succeeded()) {
    return;
  }
  GetCacheMetrics().async_writes.Increment();
  StartAsyncWriteDirtyBlocksToOSD();
}

void CachedObject::EndAsyncWriteUnmutexed() {
  file_size_holder_->CommitWrite(object_no_);
  write_to_osd_in_progress_.store(false);
  write_back_done_.NotifyAll();
  last_writeback_ms_.store(NowMs());
  refcount_.Decrease();
}

void CachedObject::AsyncWriteDirtyBlocksToOSD() {
  auto state = std::make_unique<AsyncWrite>();
  MutexLock lock(&mutex_);
  VN_CHECK(write_to_osd_in_progress_.load())
      << "write_to_osd_in_progress_: Set by path deciding that we get here";
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  try {
    state->length = PrepareWriteAndMaybeLockEofObject();
    state->blocks = storage_write_io_->CreateWriteRequest(
        state->length, this,
        std::make_unique<google::protobuf::Arena>(RequestArenaOptions()));
    state->blocks->Process(0);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Async. write of " << file_id() << " ("
                        << object_no_ << ") has failed: " << e.what();
    config_->set_last_async_writeback_succeeded(false);
    EndAsyncWriteUnmutexed();
    return;
  }
  if (state->blocks->entries_added() == 0) {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarkedInRange(Range(0, state->length)))
        << "File: " << file_id() << " with size: "
        << rpc::ToShortTextRedacted(file_size_holder_->GetFileSizeRecord())
        << ". "
        << dirty_blocks_.ToString();
    EndAsyncWriteUnmutexed();
    return;
  }
  StorageMetrics& metrics = GetStorageMetrics();
  state->timer =
      std::make_unique<LatencyHistogramMetric::ScopeTimer>(&metrics.write_latency);
  state->request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          state->blocks->arena());
  state->response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          state->blocks->arena());
  osd::WriteRequest* write = state->request->mutable_write_request();
  write->set_object_number(object_no_);
  write->mutable_block_metadata()->Swap(state->blocks->block_metadata());
  write->set_sync(false);
  write->set_direct(config_->send_direct_flag() &&
                    config_->enable_direct_writebacks());
  state->cache = cache_.lock();
  const int64_t bytes = int64_t{block_size_} * state->blocks->entries_added();
  GetCacheMetrics().writes_in_progress.Increment();
  metrics.write_size.Add(bytes, 1);
  metrics.bytes_written.IncrementBy(bytes);
  metrics.write_operations.Increment();
  state->rpc.SetPriority(config_->priority());
  // Writers of this object wait for the in-flight flag, not for the mutex:
  // let it go before sending, so that a completion that runs at once on
  // this thread can take it.
  lock.Unlock();
  state->prepared = PrepareRequest();
  AsyncWrite* raw = state.release();
  // Whichever comes last ends the write-back; the acquire-release count
  // orders the send's last read of the blocks before the writers' changes.
  auto arrive = [this, raw] {
    if (raw->parties.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      AsyncWriteDirtyBlocksResponseHandler(raw);
    }
  };
  raw->rpc.SetCallback(arrive,
                       "CachedObject::AsyncWriteDirtyBlocksResponseHandler");
  storage_->write(&raw->rpc, raw->request, raw->response,
                  raw->blocks->data_views());
  arrive();
}

void CachedObject::AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* raw) {
  std::unique_ptr<AsyncWrite> state(raw);
  GetCacheMetrics().writes_in_progress.DecrementBy(1);
  FinishRequest(state->prepared);
  const bool ok = state->rpc.GetResponseInto(state->response);
  const int64_t length = state->length;
  std::shared_ptr<CachedObjectOwner> cache = std::move(state->cache);
  std::optional<pbrpc::RPCHeader_ErrorResponse> error;
  std::optional<pbrpc::OSDWriteResponse> size_update;
  if (!ok) {
    error = state->rpc.error();
  } else if (cache != nullptr) {
    cache->UnsyncedWriteAnswered(state->rpc.connection_epoch());
  }
  if (ok && state->response->has_file_size_update()) {
    size_update = state->response->file_size_update();
  }
  // The request's buffers go back before the write-back ends: once it
  // has, the object and everything it holds may go.
  state.reset();

  if (error.has_value()) {
    std::ostringstream message;
    message << "Async. write of " << file_id() << " (" << object_no_
            << ") has failed";
    if (error->error_type() == pbrpc::OUT_OF_QUOTA) {
      message << " because quota is exceeded.";
    } else {
      message << ": " << rpc::ToShortTextRedacted(*error);
    }
    if (error->error_type() != pbrpc::FILE_IS_NOT_FROZEN) {
      VN_LOG(kLogWarning) << message.str();
    }
    // The next cached write of the file writes back synchronously and
    // learns of the failure; the data stays dirty for it.
    config_->set_last_async_writeback_succeeded(false);
    MutexLock lock(&mutex_);
    EndAsyncWriteUnmutexed();
    return;
  }
  config_->set_last_async_writeback_succeeded(true);
  if (size_update.has_value()) {
    try {
      file_size_holder_->UpdateAndReportFileSize(*size_update);
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Async. write of " << file_id() << " ("
                          << object_no_ << ") returned a bad size: "
                          << e.what();
    }
  } else {
    file_size_holder_->NotifyFileSizeSink();
  }
  const int64_t object_no = object_no_;
  int64_t references;
  {
    MutexLock lock(&mutex_);
    // A last block written only in part stays dirty: its rest was written
    // after the length was fixed.
    dirty_blocks_.ClearMarkerForRange(Range(0, length));
    if (!dirty_blocks_.IsAnyBlockMarked()) {
      GetCacheMetrics().current_dirty_objects.DecrementBy(1);
      is_dirty_.store(false);
      unaligned_writes_.clear();
    }
    references = refcount_.value();
    EndAsyncWriteUnmutexed();
  }
  // The object may be gone from here on.
  if (references < 3 && cache != nullptr) {
    cache->TryDropIfClean(object_no, false);
  }
}

int64_t CachedObject::ReadFromServiceInto(Range to_read, BufferView* target) {
  StorageMetrics& metrics = GetStorageMetrics();
  for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
    LatencyHistogramMetric::ScopeTimer timer(&metrics.read_latency);
    google::protobuf::Arena arena(RequestArenaOptions());
    auto* request =
        google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
            &arena);
    auto* response =
        google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
            &arena);
    RpcControl rpc;
    const BufferView data =
        SendRead(to_read, /*verify_crc=*/attempt > 1, request, response, &rpc);
    metrics.read_operations.Increment();
    DirectReadTarget direct(block_size_, to_read.Begin(), target);
    std::string error;
    const int64_t result = storage_io_->Process(
        data,
        response->has_read_response()
            ? response->read_response().block_metadata()
            : NoBlockMetadata(),
        nullptr, &direct, false, nullptr, &error);
    if (result >= 0) return result;
    VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                      << " " << error;
    GetCacheMetrics().read_crc_errors.Increment();
  }
  GetCacheMetrics().read_crc_errors_fatal.Increment();
  throw ErrorResponseException(pbrpc::OBJECT_CHECKSUM_MISMATCH,
                               "Persistent checksum error while reading object.",
                               pbrpc::POSIX_ERROR_NONE);
}

void CachedObject::HandleConcurrentModification(MutexLock* lock) {
  const int64_t valid = LocalSizeOfObject();
  FileSizeRecord record = file_size_holder_->MaybeAdjustFileSize();

  // This client's data: the ranges it wrote since the last write-back.
  // Only what is still dirty: a truncate may have cut a recorded range.
  std::vector<Range> written;
  const std::vector<Range> recorded =
      unaligned_writes_.empty() ? std::vector<Range>{Range(0, object_size_)}
                                : unaligned_writes_;
  for (const Range& range : recorded) {
    if (range.empty() || !dirty_blocks_.IsAnyBlockMarkedInRange(range)) {
      continue;
    }
    for (const Range& run : dirty_blocks_.GetMarkedRanges(range)) {
      const Range piece = Intersect(run, range);
      if (!piece.empty()) written.push_back(piece);
    }
  }
  BufferView saved = GetBufferPool()->AllocateView(object_size_);
  {
    ReadResultCollector collector(object_size_, saved.memory());
    for (const Range& range : written) {
      ReadResultView view(collector.GetView(), range.Begin(), range.size());
      bool from_cache = false;
      ReadUnmutexed(range, &view, false, &from_cache, nullptr);
      VN_CHECK(from_cache) << "read_from_cache: written data is cached";
    }
  }

  // What the data service holds now, read before anything here changes:
  // a failed read leaves the object dirty as it was.
  const int64_t to_read =
      std::min(RoundUp(std::max<int64_t>(valid, 1), block_size_), object_size_);
  BufferView stored =
      is_file_encrypted()
          ? GetBufferPool()->AllocateViewWithOperations(
                object_size_, buffer_operation_factory_->CreateDecryptRpcOperations(
                                  object_no_, 0, 0))
          : GetBufferPool()->AllocateView(object_size_);
  std::memset(stored.memory(), 0, object_size_);
  BufferView stored_range = stored.CreateView(Range(0, to_read));
  const int64_t bytes_read = ReadFromServiceInto(Range(0, to_read), &stored_range);

  // Every block becomes present: reserve what is not yet charged.
  int64_t new_blocks = 0;
  for (int32_t b = 0; b < object_size_ / block_size_; ++b) {
    if (!allocated_blocks_.IsBlockMarked(b)) ++new_blocks;
  }
  ChargeToBudget(new_blocks * block_size_);
  charged_blocks_.fetch_add(new_blocks);
  allocated_blocks_.SetMarkerForRange(Range(0, object_size_));
  allocated_memory_.store(object_size_);

  ClearDirtyBlocksUnmutexed(false);
  InstallCleanDataUnmutexed(stored);

  pbrpc::OSDWriteResponse update;
  update.set_size_in_bytes(std::max<int64_t>(
      0, record.logical_size_in_bytes() - valid + bytes_read));
  if (record.has_truncate_epoch()) {
    update.set_truncate_epoch(record.truncate_epoch());
  }
  int64_t allocated = 0;
  for (const auto& entry : record.allocated_size_record()) {
    allocated += entry.allocated_size_in_bytes();
  }
  if (allocated > 0) update.set_allocated_size_in_bytes(allocated);
  try {
    file_size_holder_->UpdateFileSize(update, false, false);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "File " << file_id() << " object " << object_no_
                        << ": size after a concurrent modification not taken: "
                        << e.what();
  }

  // Every block is present now: writing the ranges again loads nothing.
  for (const Range& range : written) {
    WriteUnmutexed(lock, range, saved.memory() + range.Begin(), false, false);
    RecordWriteRangeUnmutexed(range, false);
  }
}

void CachedObject::UpdateEcObjectCommit(const std::string* lock_owner_id,
                                        int64_t expected_commit_id,
                                        int64_t new_commit_id) {
  if (expected_commit_id == new_commit_id) return;
  MutexLock lock(&mutex_);
  VN_CHECK(expected_commit_id > 0)
      << "expected_object_commit_id > 0 " << file_id();
  VN_CHECK(expected_commit_id < new_commit_id)
      << "expected_object_commit_id < new_object_commit_id "
      << expected_commit_id << " >= " << new_commit_id;
  google::protobuf::Arena arena(RequestArenaOptions());
  auto* request =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
          &arena);
  auto* response =
      google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
          &arena);
  osd::UpdateEcObjectCommitIdRequest* update =
      request->mutable_update_ec_object_commit_id_request();
  update->set_object_number(object_no_);
  update->set_new_object_commit_id(new_commit_id);
  update->set_expected_object_commit_id(expected_commit_id);
  if (lock_owner_id != nullptr) request->set_lock_owner_id(*lock_owner_id);
  RpcControl rpc;
  rpc.SetPriority(config_->priority());
  LatencyHistogramMetric::ScopeTimer timer(&GetStorageMetrics().write_latency);
  const bool prepared = PrepareRequest();
  CallOnDestruct finish([this, prepared] { FinishRequest(prepared); });
  storage_->updateEcObjectCommitId(&rpc, request, response);
  rpc.Wait();
}

int64_t CachedObject::GetStoredEcObjectCommitId() {
  VN_CHECK(is_ec_file_) << "is_ec_file_";
  osd::StorageServiceRequest request;
  request.mutable_get_ec_state_request()->set_include_object_commit_ids(true);
  osd::StorageServiceResponse response;
  RpcControl rpc;
  rpc.SetPriority(config_->priority());
  {
    // Nothing of the object's own is read or changed: its mutex stays free.
    const bool prepared = PrepareRequest();
    CallOnDestruct finish([this, prepared] { FinishRequest(prepared); });
    storage_->getEcState(&rpc, &request, &response);
    rpc.Wait();
  }
  const osd::EcState& state = response.get_ec_state_response().ec_state();
  // The answer is outside input: an object it does not list has no id.
  if (object_no_ < 0 || object_no_ >= state.object_commit_ids_size()) return 0;
  return state.object_commit_ids(static_cast<int>(object_no_));
}

void CachedObject::Deallocate(int64_t offset, int64_t length) {
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  MutexLock lock(&mutex_);
  WriteBackUnmutexed(&lock, false, false, false);
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked()) << "dirty after write-back";
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";

  const int64_t valid = LocalSizeOfObject();
  length = std::min(length, valid - offset);
  if (length <= 0) return;
  const Range to_deallocate(offset, length);
  WriteUnmutexed(&lock, to_deallocate, nullptr, true, false);

  const int64_t first = RoundUp(offset, block_size_);
  const int64_t end = (offset + length) / block_size_ * block_size_;
  if (end > first) {
    const Range aligned(first, end - first);
    VN_CHECK(aligned.End() <= to_deallocate.End())
        << " aligned: " << aligned << " deallocate: " << to_deallocate
        << " input deallocate:" << Range(offset, length);
    google::protobuf::Arena arena(RequestArenaOptions());
    auto* request =
        google::protobuf::Arena::CreateMessage<osd::StorageServiceRequest>(
            &arena);
    auto* response =
        google::protobuf::Arena::CreateMessage<osd::StorageServiceResponse>(
            &arena);
    std::unique_ptr<StorageWriteRequest> blocks =
        storage_write_io_->CreateWriteRequest(aligned.size(), this, nullptr);
    blocks->AddDeallocatedBlocks(static_cast<int32_t>(first / block_size_),
                                 end);
    osd::WriteRequest* write = request->mutable_write_request();
    write->set_object_number(object_no_);
    write->set_deallocate_blocks(true);
    write->mutable_block_metadata()->Swap(blocks->block_metadata());
    RpcControl rpc;
    rpc.SetPriority(config_->priority());
    {
      LatencyHistogramMetric::ScopeTimer timer(
          &GetStorageMetrics().deallocate_latency);
      const bool prepared = PrepareRequest();
      CallOnDestruct finish([this, prepared] { FinishRequest(prepared); });
      storage_->write(&rpc, request, response, {});
      rpc.Wait();
    }
    NoteUnsyncedWrite(rpc);
    if (response->has_file_size_update()) {
      file_size_holder_->UpdateAndReportFileSize(response->file_size_update());
    }
    const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
    dirty_blocks_.ClearMarkerForRange(aligned);
    if (was_dirty && !dirty_blocks_.IsAnyBlockMarked()) {
      GetCacheMetrics().current_dirty_objects.DecrementBy(1);
    }
    RefreshIsDirtyUnmutexed();
    if (is_padding_block_bookkeeping_enabled()) {
      padding_blocks_.SetMarkerForRange(aligned);
    }
  }
  const bool written_back = WriteBackUnmutexed(&lock, false, false, false);
  VN_CHECK(to_deallocate.IsAligned(block_size_) || written_back)
      << "to_deallocate.IsAligned(block_size_) || written_back";
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked()) << "dirty after deallocation";
}

// ---------------------------------------------------------------------------
// CachedFullObject

CachedFullObject::CachedFullObject(
    std::shared_ptr<CachedObjectOwner> cache, osd::StorageService* storage,
    const std::string* file_id, int64_t object_no, int64_t object_size,
    int32_t block_size, int64_t segment_start, bool is_ec_file,
    CacheConfiguration* config, FileSizeHolder* file_size_holder,
    StorageIo* storage_io, StorageWriteIo* storage_write_io,
    std::optional<int64_t> value, std::function<bool()> prepare_request_cb,
    std::function<void(bool)> finish_request_cb,
    PagecacheStoreCallback pagecache_store_cb)
    : CachedObject(std::move(cache), storage, file_id, object_no, object_size,
                   block_size, segment_start, is_ec_file, config,
                   file_size_holder, storage_io, storage_write_io, value,
                   std::move(prepare_request_cb),
                   std::move(finish_request_cb)),
      present_blocks_(object_size, block_size),
      pagecache_store_cb_(std::move(pagecache_store_cb)) {
  GetCacheMetrics().current_full_objects_cached.IncrementBy(1);
  VN_CHECK(!config_->is_pagecache_injection_enabled() || pagecache_store_cb_)
      << "!config_->is_pagecache_injection_enabled() || pagecache_store_cb_";
}

CachedFullObject::~CachedFullObject() {
  MutexLock lock(&mutex_);
  if (read_blocks_.IsAnyBlockMarked() && !read_blocks_.AreAllBlocksMarked()) {
    GetCacheMetrics().partially_read_full_objects.Increment();
  }
  GetCacheMetrics().current_full_objects_cached.DecrementBy(1);
  data_.Clear();
}

void CachedFullObject::AllocateDataBuffer(int64_t size) {
  if (is_file_encrypted()) {
    VN_CHECK(size % block_size_ == 0) << "size % block_size_ == 0: " << size;
    data_ = GetBufferPool()->AllocateViewWithOperations(
        size, MakeBufferOperations(0, 0));
  } else {
    data_ = GetBufferPool()->AllocateView(size);
  }
  VN_CHECK(data_.memory() != nullptr) << "data_.get() != nullptr";
}

void CachedFullObject::MaybeInitializeDataToZero(Range range) {
  if (initialized_offset_ >= object_size_ ||
      range.End() <= initialized_offset_) {
    return;
  }
  const Range zero_range(initialized_offset_,
                         range.End() - initialized_offset_);
  VN_CHECK(zero_range.End() <= allocated_memory_.load())
      << "zero_range.End() <= allocated_memory_: " << file_id() << " "
      << zero_range << " > " << allocated_memory_.load()
      << " initialized up to " << initialized_offset_ << " original range "
      << range;
  data_.FillRange(zero_range);
  initialized_offset_ = range.End();
}

int64_t CachedFullObject::initialized_offset_for_testing() {
  MutexLock lock(&mutex_);
  return initialized_offset_;
}

BufferView CachedFullObject::GetBlockData(int32_t block_no) {
  const int64_t begin = int64_t{block_no} * block_size_;
  const int64_t end = std::min<int64_t>(begin + block_size_, data_.size());
  if (end <= begin) return BufferView();
  return data_.CreateView(Range(begin, end - begin));
}

BufferView CachedFullObject::GetDataOfBlock(int32_t block_no) {
  VN_CHECK(data_.HasBuffer()) << "no buffer for block " << block_no;
  const int64_t end = std::min<int64_t>((int64_t{block_no} + 1) * block_size_,
                                        allocated_memory_.load());
  MaybeInitializeDataToZero(Range(0, end));
  fresh_prefetch_.store(false);
  return GetBlockData(block_no);
}

BufferView CachedFullObject::GetBlockBufferUnmutexed(int32_t block_no) {
  return GetDataOfBlock(block_no);
}

BufferView CachedFullObject::GetBlockBuffer(int32_t block_no) {
  MutexLock lock(&mutex_);
  return GetDataOfBlock(block_no);
}

bool CachedFullObject::IsBlockPresentUnmutexed(int32_t block_no) {
  return present_blocks_.IsBlockMarked(block_no);
}

bool CachedFullObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

BufferView CachedFullObject::GetBlockDataForRead(int32_t block_no,
                                                 int64_t* offset_in_block) {
  // The copy step of a load runs under the object's mutex.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  VN_THROW_UNLESS(block_no >= 0 && block_no < object_size_ / block_size_,
                  "Data service returned block " << block_no << " of "
                                                 << file_id() << " object "
                                                 << object_no_
                                                 << ", which has "
                                                 << object_size_ / block_size_
                                                 << " blocks");
  const int64_t begin = int64_t{block_no} * block_size_;
  if (begin >= allocated_memory_.load()) return BufferView();
  if (dirty_blocks_.IsBlockMarked(block_no)) {
    MaybeInitializeDataToZero(
        Range(0, std::min<int64_t>(begin + block_size_,
                                   allocated_memory_.load())));
    return BufferView();
  }
  return GetBlockData(block_no);
}

int64_t CachedFullObject::ReserveMemory(Range) {
  const Range range(0, object_size_);
  if (allocated_memory_.load() >= range.End()) return 0;
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() >= range.End()) return 0;
  int64_t new_blocks = 0;
  for (int32_t b = 0; b < object_size_ / block_size_; ++b) {
    if (!allocated_blocks_.IsBlockMarked(b)) ++new_blocks;
  }
  ChargeToBudget(new_blocks * block_size_);
  charged_blocks_.fetch_add(new_blocks);
  allocated_blocks_.SetMarkerForRange(range);
  allocated_memory_.store(range.End());
  return new_blocks * block_size_;
}

bool CachedFullObject::AreDirtyBlocksComplete() {
  return dirty_blocks_.AreAllBlocksMarked() &&
         dirty_blocks_.GetMarkedEnd() == object_size_ &&
         !write_to_osd_in_progress_.load();
}

int64_t CachedFullObject::ReadUnmutexed(Range range, ReadResultView* result,
                                        bool is_prefetch,
                                        bool* read_from_cache,
                                        BlockMarkerView* already_read) {
  int64_t valid = LocalSizeOfObject();
  if (range.empty() || present_blocks_.IsRangeMarked(range)) {
    *read_from_cache = true;
  } else {
    if (!is_prefetch) GetStorageMetrics().read_cache_misses.Increment();
    *read_from_cache = false;
    VN_CHECK(allocated_memory_.load() > 0)
        << "memory is reserved before a load: " << file_id() << " object "
        << object_no_;
    const int64_t loaded = ReadBlocksFromOSD({});
    valid = std::max(valid, loaded);
  }
  valid = std::min(valid, allocated_memory_.load());
  const int64_t served =
      std::max<int64_t>(0, std::min(range.size(), valid - range.Begin()));
  if (valid > 0 && served > 0) {
    MaybeInitializeDataToZero(Range(range.Begin(), served));
    if (already_read != nullptr) {
      CopyToReadResult(range.Begin(), served, result, already_read);
    } else if (!is_prefetch && result != nullptr) {
      result->Add(0, data_.CreateView(Range(range.Begin(), served)));
      fresh_prefetch_.store(false);
      if (prefetch_time_ns_ != 0) {
        GetCacheMetrics().accessed_after_prefetch.Add(
            NowNs() - prefetch_time_ns_, 1);
        prefetch_time_ns_ = 0;
      }
      return served;
    } else if (!is_ec_file_ && valid > kPagecacheInjectionTail) {
      TriggerPagecacheInjection(Range(0, valid - kPagecacheInjectionTail));
    }
  }
  fresh_prefetch_.store(is_prefetch);
  if (is_prefetch) {
    prefetch_time_ns_ = NowNs();
    return served;
  }
  if (prefetch_time_ns_ != 0) {
    GetCacheMetrics().accessed_after_prefetch.Add(NowNs() - prefetch_time_ns_,
                                                  1);
    prefetch_time_ns_ = 0;
  }
  return served;
}

bool CachedFullObject::IsWholeObjectInOrder(
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata,
    int64_t length) const {
  // The answer's data can serve as the buffer only when slot i holds
  // block i; an answer that leaves blocks out is copied block by block.
  if (int64_t{metadata.size()} * block_size_ != RoundUp(length, block_size_)) {
    return false;
  }
  for (int i = 0; i < metadata.size(); ++i) {
    if (metadata[i].block_number() != i) return false;
  }
  return true;
}

int64_t CachedFullObject::AbsorbReadResponse(
    const std::vector<int32_t>& blocks, RpcControl* rpc,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  VN_CHECK(blocks.empty()) << "a full object loads whole";
  const BufferView data = rpc->data();
  const int64_t length = data.size();
  std::string error;
  int64_t result;
  if (!dirty_blocks_.IsAnyBlockMarked()) {
    // The old buffer goes: nothing in it is present until the copy step
    // has checked the new data.
    present_blocks_.ClearMarkerForRange(Range(0, object_size_));
    initialized_offset_ = 0;
    if (length == allocated_memory_.load() && length > 0 &&
        data.HasBuffer() && IsWholeObjectInOrder(metadata, length)) {
      data_ = data;
      if (is_file_encrypted()) {
        data_.buffer()->SetBufferOperations(MakeBufferOperations(
            0, data_.memory() - data_.buffer()->memory()));
      }
      result = storage_io_->Process(data, metadata, nullptr, this, true,
                                    nullptr, &error);
      if (result >= 0) initialized_offset_ = length;
    } else {
      AllocateDataBuffer(allocated_memory_.load());
      result = storage_io_->Process(data, metadata, nullptr, this, false,
                                    nullptr, &error);
      if (result >= 0) initialized_offset_ = std::min(result, length);
    }
  } else {
    VN_CHECK(data_.HasBuffer()) << "data_.get() != nullptr";
    VN_CHECK(present_blocks_.IsAnyBlockMarked())
        << "present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!present_blocks_.AreAllBlocksMarked())
        << "!present_blocks_.AreAllBlocksMarked()";
    GetStorageMetrics().full_object_read_gaps.Increment();
    // Bytes past the initialised offset that the copy step does not write
    // read as zeros.
    MaybeInitializeDataToZero(
        Range(0, std::min<int64_t>(RoundUp(length, block_size_),
                                   allocated_memory_.load())));
    result = storage_io_->Process(data, metadata, nullptr, this, false,
                                  nullptr, &error);
  }
  if (result == -1) {
    VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                      << " " << error;
    return -1;
  }
  if (is_padding_block_bookkeeping_enabled()) HandlePaddingBlocks(metadata);
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_full_object.Increment();
  metrics.read_size.Add(length, 1);
  metrics.bytes_read.IncrementBy(length);
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
  return length;
}

void CachedFullObject::HandlePaddingBlocks(
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  const int32_t blocks = static_cast<int32_t>(object_size_ / block_size_);
  if (metadata.size() != blocks) {
    const int32_t first = metadata.empty() ? blocks : metadata[0].block_number();
    const int32_t last =
        metadata.empty() ? -1 : metadata[metadata.size() - 1].block_number();
    for (int32_t b = 0; b < blocks; ++b) {
      if ((b < first || b > last) && !dirty_blocks_.IsBlockMarked(b)) {
        padding_blocks_.MarkSingleBlock(b);
      }
    }
  }
  for (const osd::BlockMetadata& md : metadata) {
    const int32_t b = md.block_number();
    if (b < 0 || b >= blocks || dirty_blocks_.IsBlockMarked(b)) continue;
    if (md.padding_block()) {
      padding_blocks_.MarkSingleBlock(b);
    } else {
      padding_blocks_.UnmarkSingleBlock(b);
    }
    if (!is_file_encrypted()) continue;
    const int64_t begin = int64_t{b} * block_size_;
    if (begin + block_size_ > data_.size()) continue;
    if (md.padding_block() || md.deallocated()) {
      data_.FillRange(Range(begin, block_size_));
    } else if (md.has_block_length() && md.block_length() >= 0 &&
               md.block_length() < block_size_) {
      data_.FillRange(Range(begin + md.block_length(),
                            block_size_ - md.block_length()));
    }
  }
}

void CachedFullObject::PrepareForWrite(int64_t offset, int64_t size,
                                       int64_t eof) {
  VN_CHECK(!present_blocks_.IsAnyBlockMarked())
      << "!present_blocks_.IsAnyBlockMarked()";
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
      << "!dirty_blocks_.IsAnyBlockMarked()";
  const int64_t memory = allocated_memory_.load();
  if (offset == 0 && size == object_size_) {
    AllocateDataBuffer(memory);
    initialized_offset_ = object_size_;
    VN_CHECK(memory == object_size_) << "allocated_memory_ == object_size_";
    return;
  }
  if (eof == 0) {
    AllocateDataBuffer(memory);
    initialized_offset_ = 0;
    return;
  }
  const int64_t end = offset + size;
  if ((offset != 0 && offset % block_size_ != 0) ||
      (size % block_size_ != 0 && end < eof)) {
    GetStorageMetrics().read_modify_write.Increment();
    if (is_ec_file_) {
      AllocateDataBuffer(memory);
      data_.FillRange(Range(0, offset));
      if (end < memory) data_.FillRange(Range(end, memory - end));
      initialized_offset_ = object_size_;
    } else {
      ReadBlocksFromOSD({});
    }
    return;
  }
  AllocateDataBuffer(memory);
  data_.FillRange(Range(0, offset));
  initialized_offset_ = end;
}

void CachedFullObject::WriteUnmutexed(MutexLock* lock, Range range,
                                      const char* data, bool deallocate_blocks,
                                      bool is_volatile) {
  // Set after the wait: a write-back that ends meanwhile may clean the
  // object, and this write must leave it dirty.
  bool was_dirty = true;
  try {
    WaitForAsyncWrite(lock);
    was_dirty = is_volatile ? false : is_dirty_.exchange(true);
    VN_CHECK(range.End() <= allocated_memory_.load())
        << "range.End()<= allocated_memory_: " << range << " "
        << allocated_memory_.load();
    const int64_t eof = PrepareWriteAndMaybeLockEofObject();
    CallOnDestruct commit([&] { CommitWrite(range.Begin(), range.size()); });
    if (range.empty()) return;
    const int32_t first_block = static_cast<int32_t>(range.Begin() / block_size_);
    const int32_t last_block = static_cast<int32_t>((range.End() - 1) / block_size_);
    auto clear_padding = [&] {
      mutex_.AssertHeld();
      for (int32_t b = first_block; b <= last_block; ++b) {
        padding_blocks_.UnmarkSingleBlock(b);
      }
    };
    if (!data_.HasBuffer()) {
      if (deallocate_blocks) {
        const bool needs_buffer =
            range.Begin() == 0
                ? (range.End() < object_size_ && eof != 0 &&
                   range.size() % block_size_ != 0)
                : (eof != 0 && !range.IsAligned(block_size_));
        if (!needs_buffer) {
          clear_padding();
          return;
        }
      }
      PrepareForWrite(range.Begin(), range.size(), eof);
    } else if (!is_ec_file_) {
      VN_CHECK(last_block < object_size_ / block_size_)
          << "Block out of range end_block=" << last_block << " " << range
          << " block_size=" << block_size_ << " object_size=" << object_size_;
      const bool read_first =
          (!present_blocks_.IsBlockMarked(first_block) &&
           range.Begin() % block_size_ != 0) ||
          (range.End() % block_size_ != 0 &&
           !present_blocks_.IsBlockMarked(last_block) && range.End() < eof);
      if (read_first && !present_blocks_.AreAllBlocksMarked()) {
        GetStorageMetrics().read_modify_write.Increment();
        ReadBlocksFromOSD({});
      }
    }
    VN_CHECK(data_.HasBuffer()) << "data_.get() != nullptr";
    VN_CHECK(range.End() <= object_size_) << "range.End() <= object_size_";
    if (deallocate_blocks) {
      if (range.End() < initialized_offset_) {
        data_.FillRange(range);
      } else {
        initialized_offset_ = std::min(initialized_offset_, range.Begin());
      }
    } else {
      MaybeInitializeDataToZero(Range(0, range.Begin()));
      data_.CopyIn(range, data);
      initialized_offset_ = std::max(initialized_offset_, range.End());
    }
    clear_padding();
    if (!is_volatile) {
      NoteFirstDirtyBlockUnmutexed();
      dirty_blocks_.SetMarkerForRange(range);
    }
    present_blocks_.SetMarkerForRange(range);
  } catch (...) {
    if (!is_volatile && !was_dirty) RefreshIsDirtyUnmutexed();
    throw;
  }
}

BufferView CachedFullObject::RawBlockForWriteUnmutexed(int32_t block_no,
                                                      int64_t eof) {
  if (!data_.HasBuffer()) {
    PrepareForWrite(int64_t{block_no} * block_size_, block_size_, eof);
  }
  return GetDataOfBlock(block_no);
}

char* CachedFullObject::ParityBlockMemoryUnmutexed(int32_t block_no) {
  const Range block(int64_t{block_no} * block_size_, block_size_);
  VN_CHECK(block.End() <= allocated_memory_.load())
      << "parity block " << block_no << " beyond " << allocated_memory_.load();
  if (data_.HasBuffer()) {
    MaybeInitializeDataToZero(Range(0, block.End()));
  } else {
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    data_ = GetBufferPool()->AllocateView(allocated_memory_.load());
    data_.FillRange(Range(0, data_.size()));
    initialized_offset_ = object_size_;
  }
  present_blocks_.SetMarkerForRange(block);
  return data_.memory() + block.Begin();
}

void CachedFullObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  fresh_prefetch_.store(false);
  const Range block(int64_t{block_no} * block_size_, block_size_);
  VN_CHECK(block.End() <= allocated_memory_.load())
      << "volatile block " << block_no << " beyond "
      << allocated_memory_.load();
  if (data_.HasBuffer()) {
    MaybeInitializeDataToZero(Range(0, block.End()));
  } else {
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    AllocateDataBuffer(allocated_memory_.load());
    data_.FillRange(Range(0, data_.size()));
    initialized_offset_ = object_size_;
  }
  data_.FillRange(block);
  present_blocks_.SetMarkerForRange(block);
}

void CachedFullObject::Truncate(int64_t old_size, int64_t new_size,
                                bool last_block_not_padding) {
  MutexLock lock(&mutex_);
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  MarkPaddingAfterTruncateUnmutexed(new_size, last_block_not_padding);
  if (data_.HasBuffer()) {
    if (old_size != new_size) {
      const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
      dirty_blocks_.ClearMarkerBetween(old_size, new_size);
      if (new_size < old_size) {
        present_blocks_.ClearMarkerForRange(
            Range(new_size, RoundUp(old_size, block_size_) - new_size));
      }
      initialized_offset_ = std::min({initialized_offset_, old_size, new_size});
      if (was_dirty && !RefreshIsDirtyUnmutexed()) {
        GetCacheMetrics().current_dirty_objects.DecrementBy(1);
      }
    }
  } else {
    VN_CHECK(initialized_offset_ == 0) << "initialized_offset_ == 0";
  }
}

void CachedFullObject::ClearDirtyBlocksUnmutexed(bool keep_data) {
  if (dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
  dirty_blocks_.ClearMarkerForRange(Range(0, object_size_));
  is_dirty_.store(false);
  unaligned_writes_.clear();
  if (!keep_data) {
    present_blocks_.ClearMarkerForRange(Range(0, object_size_));
    data_.Clear();
    initialized_offset_ = 0;
  }
}

void CachedFullObject::ClearDirtyBlocks(bool keep_data) {
  MutexLock lock(&mutex_);
  ClearDirtyBlocksUnmutexed(keep_data);
}

void CachedFullObject::ResetUnmutexed(const std::vector<int32_t>& blocks) {
  VN_CHECK(blocks.empty()) << "blocks_to_reset.empty()";
  if (data_.HasBuffer()) {
    const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
    for (int32_t b = 0; int64_t{b} * block_size_ < data_.size(); ++b) {
      if (present_blocks_.IsBlockMarked(b)) continue;
      dirty_blocks_.UnmarkSingleBlock(b);
      const int64_t begin = int64_t{b} * block_size_;
      data_.FillRange(
          Range(begin, std::min<int64_t>(block_size_, data_.size() - begin)));
    }
    if (was_dirty && !RefreshIsDirtyUnmutexed()) {
      GetCacheMetrics().current_dirty_objects.DecrementBy(1);
    }
  } else {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "!dirty_blocks_.IsAnyBlockMarked()";
    VN_CHECK(!present_blocks_.IsAnyBlockMarked())
        << "!present_blocks_.IsAnyBlockMarked()";
  }
}

void CachedFullObject::ForgetCleanBlocksUnmutexed(
    const std::vector<int32_t>& blocks) {
  // A load of an object that holds dirty blocks stores what it reads into
  // every other block, so a forgotten block next to dirty ones comes back
  // with the stored bytes as well; one past the stored end gets none and
  // must read as zeros then, not as the bytes forgotten. Cleared as
  // ranges, not bit by bit: a single unmarked bit leaves the marker's
  // hints, which would still count every block present, and a load that
  // fills the gaps around dirty bytes would find none to fill.
  const bool beside_dirty = dirty_blocks_.IsAnyBlockMarked();
  for (const int32_t b : blocks) {
    if (dirty_blocks_.IsBlockMarked(b)) continue;
    const Range block(int64_t{b} * block_size_, block_size_);
    present_blocks_.ClearMarkerForRange(block);
    if (beside_dirty && data_.HasBuffer() && block.Begin() < data_.size()) {
      data_.FillRange(Range(block.Begin(),
                            std::min<int64_t>(block.size(), data_.size() - block.Begin())));
    }
  }
}

void CachedFullObject::TriggerPagecacheInjection(Range range) {
  if (!enable_experimental_pagecache_injection.Get()) return;
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  if (range.empty() || !pagecache_store_cb_) return;
  refcount_.Increase();
  data_users_.fetch_add(1);
  SubmitTask("pagecache_injection", PagecachePool(),
             [this, range] { InjectIntoPagecache(range); });
}

void CachedFullObject::InjectIntoPagecache(Range range) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCacheMetrics().pagecache_injection_time);
  const bool last_user = data_users_.fetch_sub(1) == 1;
  if (last_user) {
    BufferView data;
    {
      MutexLock lock(&mutex_);
      if (!read_blocks_.IsAnyBlockMarked() && data_.HasBuffer() &&
          range.End() <= allocated_memory_.load()) {
        MaybeInitializeDataToZero(range);
        if (is_file_encrypted()) {
          data = GetBufferPool()->AllocateView(range.size());
          data_.CopyOut(range, data.memory());
        } else {
          data = data_.CreateView(range);
        }
      }
    }
    if (data.HasBuffer()) {
      pagecache_store_cb_(object_no_, data.memory(), range);
      MutexLock lock(&mutex_);
      read_blocks_.SetMarkerForRange(range);
    }
  }
  bool all_read;
  {
    MutexLock lock(&mutex_);
    all_read = read_blocks_.AreAllBlocksMarked();
  }
  const int64_t object_no = object_no_;
  std::shared_ptr<CachedObjectOwner> cache = cache_.lock();
  // The object may be gone once the reference is.
  refcount_.Decrease();
  if (all_read && cache != nullptr) cache->TryDropIfClean(object_no, false);
}

void CachedFullObject::InstallCleanDataUnmutexed(const BufferView& data) {
  const int64_t memory = allocated_memory_.load();
  AllocateDataBuffer(memory);
  std::string plain(static_cast<size_t>(memory), '\0');
  data.CopyOut(Range(0, memory), plain.data());
  data_.CopyIn(Range(0, memory), plain.data());
  initialized_offset_ = object_size_;
  present_blocks_.SetMarkerForRange(Range(0, object_size_));
}

BufferView CachedFullObject::GetRangeUnmutexed(Range range) {
  MaybeInitializeDataToZero(range);
  return data_.CreateView(range);
}

// ---------------------------------------------------------------------------
// CachedBlockedObject

CachedBlockedObject::CachedBlockedObject(
    std::shared_ptr<CachedObjectOwner> cache, osd::StorageService* storage,
    const std::string* file_id, int64_t object_no, int64_t object_size,
    int32_t block_size, int64_t segment_start, bool is_ec_file,
    CacheConfiguration* config, FileSizeHolder* file_size_holder,
    StorageIo* storage_io, StorageWriteIo* storage_write_io,
    std::optional<int64_t> value, std::function<bool()> prepare_request_cb,
    std::function<void(bool)> finish_request_cb)
    : CachedObject(std::move(cache), storage, file_id, object_no, object_size,
                   block_size, segment_start, is_ec_file, config,
                   file_size_holder, storage_io, storage_write_io, value,
                   std::move(prepare_request_cb),
                   std::move(finish_request_cb)),
      data_(std::max<size_t>(1, object_size / block_size / 10)) {
  MutexLock lock(&mutex_);
  data_.max_load_factor(1.0);
  GetCacheMetrics().current_blocked_objects_cached.IncrementBy(1);
}

CachedBlockedObject::~CachedBlockedObject() {
  GetCacheMetrics().current_blocked_objects_cached.DecrementBy(1);
  MutexLock lock(&mutex_);
  data_.clear();
}

BufferView* CachedBlockedObject::FindBlock(int32_t block_no) {
  auto it = data_.find(block_no);
  return it == data_.end() ? nullptr : &it->second;
}

bool CachedBlockedObject::RemoveBlock(int32_t block_no) {
  return data_.erase(block_no) > 0;
}

void CachedBlockedObject::AllocateDataBuffer(int64_t size, int32_t block_no) {
  VN_CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << "block_no >= 0 && block_no < object_size_ / block_size_: "
      << block_no << " < " << object_size_ << " / " << block_size_;
  BufferView& slot = data_[block_no];
  if (is_file_encrypted()) {
    VN_CHECK(size % block_size_ == 0) << "size % block_size_ == 0: " << size;
    slot = GetBufferPool()->AllocateViewWithOperations(
        size, MakeBufferOperations(block_no, 0));
  } else {
    slot = GetBufferPool()->AllocateView(size);
  }
  VN_CHECK(slot.memory() != nullptr) << "data_[block_no].get() != nullptr";
}

BufferView CachedBlockedObject::GetBlockData(int32_t block_no) {
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr) << "it != data_.end(): Block not allocated: "
                             << block_no;
  return *block;
}

BufferView CachedBlockedObject::GetDataOfBlock(int32_t block_no) {
  fresh_prefetch_.store(false);
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr) << "result != nullptr: Block not allocated: "
                             << block_no;
  return *block;
}

BufferView CachedBlockedObject::GetBlockBufferUnmutexed(int32_t block_no) {
  fresh_prefetch_.store(false);
  if (FindBlock(block_no) == nullptr) AllocateDataBuffer(block_size_, block_no);
  return *FindBlock(block_no);
}

BufferView CachedBlockedObject::GetBlockBuffer(int32_t block_no) {
  MutexLock lock(&mutex_);
  return GetBlockBufferUnmutexed(block_no);
}

bool CachedBlockedObject::IsBlockPresentUnmutexed(int32_t block_no) {
  return FindBlock(block_no) != nullptr;
}

bool CachedBlockedObject::IsBlockPresent(int32_t block_no) {
  MutexLock lock(&mutex_);
  return IsBlockPresentUnmutexed(block_no);
}

BufferView CachedBlockedObject::GetBlockDataForRead(int32_t block_no,
                                                    int64_t* offset_in_block) {
  // The copy step of a load runs under the object's mutex, with a filter of
  // the listed blocks, all of which have a clean buffer.
  mutex_.AssertHeld();
  *offset_in_block = 0;
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr) << "it != data_.end(): Block not allocated: "
                             << block_no;
  VN_CHECK(!dirty_blocks_.IsBlockMarked(block_no))
      << "!dirty_blocks_.IsBlockMarked(block_no): Was about to over-read "
         "dirty data: "
      << block_no;
  return *block;
}

int64_t CachedBlockedObject::ReserveMemory(Range range) {
  if (allocated_memory_.load() >= range.End()) return 0;
  MutexLock lock(&mutex_);
  if (allocated_memory_.load() >= range.End() || range.empty()) return 0;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>((range.End() - 1) / block_size_);
  int64_t new_blocks = 0;
  for (int32_t b = first; b <= last; ++b) {
    if (!allocated_blocks_.IsBlockMarked(b)) ++new_blocks;
  }
  ChargeToBudget(new_blocks * block_size_);
  charged_blocks_.fetch_add(new_blocks);
  allocated_blocks_.SetMarkerForRange(range);
  if (allocated_blocks_.IsRangeMarked(Range(0, range.End()))) {
    allocated_memory_.store(
        std::max(allocated_memory_.load(), RoundUp(range.End(), block_size_)));
  }
  return new_blocks * block_size_;
}

bool CachedBlockedObject::AreDirtyBlocksComplete() {
  if (config_->opened_for_direct_io()) return true;
  return dirty_blocks_.GetMarkedEnd() == object_size_;
}

std::vector<int32_t> CachedBlockedObject::PrepareForRead(int64_t offset,
                                                         int64_t size) {
  std::vector<int32_t> to_load;
  if (size <= 0) return to_load;
  const int32_t first = static_cast<int32_t>(offset / block_size_);
  const int32_t last = static_cast<int32_t>((offset + size - 1) / block_size_);
  for (int32_t b = first; b <= last; ++b) {
    if (FindBlock(b) != nullptr) continue;
    VN_CHECK(allocated_blocks_.IsBlockMarked(b))
        << "allocated_blocks_.IsBlockMarked(block_number): " << b;
    AllocateDataBuffer(block_size_, b);
    to_load.push_back(b);
  }
  return to_load;
}

int64_t CachedBlockedObject::ReadUnmutexed(Range range, ReadResultView* result,
                                           bool is_prefetch,
                                           bool* read_from_cache,
                                           BlockMarkerView* already_read) {
  const std::vector<int32_t> to_load =
      PrepareForRead(range.Begin(), range.size());
  int64_t loaded = 0;
  int64_t first = 0;
  if (!to_load.empty()) {
    loaded = ReadBlocksFromOSD(to_load);
    first = int64_t{to_load.front()} * block_size_;
    *read_from_cache = false;
  } else {
    *read_from_cache = true;
  }
  const int64_t local = LocalSizeOfObject();
  const int64_t valid =
      (loaded > 0 && local < first + loaded) ? first + loaded : local;
  const int64_t served =
      std::max<int64_t>(0, std::min(range.size(), valid - range.Begin()));
  CopyToReadResult(range.Begin(), served, result, already_read);
  fresh_prefetch_.store(is_prefetch);
  return served;
}

int64_t CachedBlockedObject::AbsorbReadResponse(
    const std::vector<int32_t>& blocks, RpcControl* rpc,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  const BufferView data = rpc->data();
  std::string error;
  const int64_t result = storage_io_->Process(data, metadata, &blocks, this,
                                              false, nullptr, &error);
  if (result == -1) {
    VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                      << " " << error;
    return -1;
  }
  HandlePaddingBlocks(blocks, metadata);
  StorageMetrics& metrics = GetStorageMetrics();
  metrics.read_from_osd_blocks.Increment();
  metrics.read_size.Add(data.size(), 1);
  metrics.bytes_read.IncrementBy(data.size());
  return result;
}

void CachedBlockedObject::HandlePaddingBlocks(
    const std::vector<int32_t>& blocks,
    const google::protobuf::RepeatedPtrField<osd::BlockMetadata>& metadata) {
  const bool bookkeeping = is_padding_block_bookkeeping_enabled();
  // A listed block without an answer holds nothing at the data service.
  auto nothing_stored = [&](int32_t block_no) {
    mutex_.AssertHeld();
    BufferView* block = FindBlock(block_no);
    if (block != nullptr) block->FillRange(Range(0, block->size()));
    if (bookkeeping) padding_blocks_.MarkSingleBlock(block_no);
  };
  size_t next = 0;
  for (const osd::BlockMetadata& md : metadata) {
    while (next < blocks.size() && blocks[next] < md.block_number()) {
      nothing_stored(blocks[next++]);
    }
    if (next == blocks.size()) return;
    if (md.block_number() != blocks[next]) continue;
    const int32_t block_no = blocks[next++];
    if (!bookkeeping) continue;
    if (md.padding_block()) {
      padding_blocks_.MarkSingleBlock(block_no);
    } else {
      padding_blocks_.UnmarkSingleBlock(block_no);
    }
    if (!is_file_encrypted()) continue;
    BufferView* block = FindBlock(block_no);
    if (block == nullptr) continue;
    if (md.deallocated()) {
      VN_THROW_UNLESS(md.block_length() == block_size_,
                      "Deallocated block " << block_no << " of " << file_id()
                                           << " has length "
                                           << md.block_length());
      block->FillRange(Range(0, block->size()));
    } else if (!md.has_block_length() || md.block_length() < block_size_) {
      VN_THROW_UNLESS(md.has_block_length(),
                      "md.has_block_length(): block " << block_no << " of "
                                                       << file_id());
      VN_THROW_UNLESS(md.block_length() >= 0,
                      "Negative block length " << md.block_length()
                                               << " of " << file_id());
      block->FillRange(Range(md.block_length(),
                             block->size() - md.block_length()));
    }
  }
  while (next < blocks.size()) nothing_stored(blocks[next++]);
}

std::vector<int32_t> CachedBlockedObject::PrepareForWrite(
    Range range, int64_t eof, bool deallocate_blocks) {
  std::vector<int32_t> to_read;
  if (range.empty()) return to_read;
  const int32_t first = static_cast<int32_t>(range.Begin() / block_size_);
  const int32_t last = static_cast<int32_t>((range.End() - 1) / block_size_);
  const int32_t last_stored =
      eof < range.End() ? static_cast<int32_t>((eof - 1) / block_size_) : last;
  if (eof > 0) {
    for (int32_t b = first; b <= last_stored; ++b) {
      if (FindBlock(b) != nullptr) continue;
      const int64_t block_begin = int64_t{b} * block_size_;
      const int64_t stored = std::min<int64_t>(block_size_, eof - block_begin);
      VN_CHECK(stored > 0) << "actual_size_of_block > 0";
      const bool partial = range.Begin() > block_begin ||
                           range.End() < block_begin + stored;
      // Only whole blocks go as deallocations; a block the range covers up
      // to the end of the object's data is shorter than a block and must be
      // written as zeros instead.
      if (!partial && deallocate_blocks && stored == block_size_) continue;
      VN_CHECK(allocated_blocks_.IsBlockMarked(b))
          << "allocated_blocks_.IsBlockMarked(block_number): " << b;
      AllocateDataBuffer(block_size_, b);
      BufferView* block = FindBlock(b);
      VN_CHECK(block != nullptr) << "block_data != nullptr";
      if (!partial) {
        if (stored < block_size_) block->FillRange(Range(0, block_size_));
      } else if (is_ec_file_) {
        block->FillRange(Range(0, block_size_));
      } else {
        to_read.push_back(b);
      }
    }
  }
  for (int32_t b = std::max(first, last_stored); b <= last; ++b) {
    if (FindBlock(b) != nullptr) continue;
    if (eof > 0 && b <= last_stored && deallocate_blocks) continue;
    VN_CHECK(allocated_blocks_.IsBlockMarked(b))
        << "allocated_blocks_.IsBlockMarked(block_number): " << b;
    AllocateDataBuffer(block_size_, b);
    FindBlock(b)->FillRange(Range(0, block_size_));
  }
  return to_read;
}

void CachedBlockedObject::WriteBlock(int32_t block_no, int64_t offset_in_block,
                                     int64_t length, const char* data,
                                     bool deallocate_blocks,
                                     bool is_volatile) {
  BufferView* block = FindBlock(block_no);
  VN_CHECK(block != nullptr || deallocate_blocks)
      << "buffer_view != nullptr || deallocate_blocks: " << block_no;
  padding_blocks_.UnmarkSingleBlock(block_no);
  if (!deallocate_blocks) {
    block->CopyIn(Range(offset_in_block, length), data);
  } else if (block != nullptr) {
    block->FillRange(Range(offset_in_block, length));
  }
  if (!is_volatile && block != nullptr) {
    NoteFirstDirtyBlockUnmutexed();
    dirty_blocks_.SetMarkerForRange(
        Range(int64_t{block_no} * block_size_ + offset_in_block, length));
  }
}

void CachedBlockedObject::WriteUnmutexed(MutexLock* lock, Range range,
                                         const char* data,
                                         bool deallocate_blocks,
                                         bool is_volatile) {
  // Set after the wait: a write-back that ends meanwhile may clean the
  // object, and this write must leave it dirty.
  bool was_dirty = true;
  try {
    WaitForAsyncWrite(lock);
    was_dirty = is_volatile ? false : is_dirty_.exchange(true);
    VN_CHECK(range.empty() || allocated_blocks_.IsRangeMarked(range))
        << "range.empty() || allocated_blocks_.IsRangeMarked(range): "
        << range;
    const int64_t eof = PrepareWriteAndMaybeLockEofObject();
    CallOnDestruct commit([&] { CommitWrite(range.Begin(), range.size()); });
    const std::vector<int32_t> to_read =
        PrepareForWrite(range, eof, deallocate_blocks);
    if (!to_read.empty()) {
      GetStorageMetrics().read_modify_write.Increment();
      VN_CHECK(!is_ec_file_) << "!is_ec_file_: Read before write for EC files";
      ReadBlocksFromOSD(to_read);
    }
    int64_t done = 0;
    while (done < range.size()) {
      const int64_t position = range.Begin() + done;
      const int32_t block = static_cast<int32_t>(position / block_size_);
      const int64_t offset_in_block = position % block_size_;
      const int64_t length =
          std::min<int64_t>(block_size_ - offset_in_block, range.size() - done);
      WriteBlock(block, offset_in_block, length,
                 deallocate_blocks ? nullptr : data + done, deallocate_blocks,
                 is_volatile);
      done += length;
    }
    if (!is_volatile && !dirty_blocks_.IsAnyBlockMarked()) {
      // A deallocating write over blocks without buffers dirties nothing.
      is_dirty_.store(false);
    }
  } catch (...) {
    if (!is_volatile && !was_dirty) RefreshIsDirtyUnmutexed();
    throw;
  }
}

BufferView CachedBlockedObject::RawBlockForWriteUnmutexed(int32_t block_no,
                                                         int64_t /*eof*/) {
  fresh_prefetch_.store(false);
  if (FindBlock(block_no) == nullptr) AllocateDataBuffer(block_size_, block_no);
  return *FindBlock(block_no);
}

char* CachedBlockedObject::ParityBlockMemoryUnmutexed(int32_t block_no) {
  VN_CHECK(allocated_blocks_.IsBlockMarked(block_no))
      << "allocated_blocks_.IsBlockMarked(block_no): " << block_no;
  VN_CHECK(block_no >= 0 && block_no < object_size_ / block_size_)
      << "parity block " << block_no;
  BufferView& slot = data_[block_no];
  slot = GetBufferPool()->AllocateView(block_size_);
  return slot.memory();
}

void CachedBlockedObject::PrepareVolatileBlock(int32_t block_no) {
  MutexLock lock(&mutex_);
  fresh_prefetch_.store(false);
  VN_CHECK(allocated_blocks_.IsBlockMarked(block_no))
      << "allocated_blocks_.IsBlockMarked(block_no): " << block_no;
  AllocateDataBuffer(block_size_, block_no);
  FindBlock(block_no)->FillRange(Range(0, block_size_));
}

void CachedBlockedObject::Truncate(int64_t old_size, int64_t new_size,
                                   bool last_block_not_padding) {
  MutexLock lock(&mutex_);
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";
  MarkPaddingAfterTruncateUnmutexed(new_size, last_block_not_padding);
  if (old_size == new_size) return;
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  const int64_t smaller = std::min(old_size, new_size);
  const int64_t larger = std::max(old_size, new_size);
  dirty_blocks_.ClearMarkerForRange(
      Range(smaller, RoundUp(larger, block_size_) - smaller));
  if (old_size < new_size) {
    const int32_t first = static_cast<int32_t>(old_size / block_size_);
    const int32_t end = static_cast<int32_t>(new_size / block_size_);
    for (int32_t b = first; b < end; ++b) {
      BufferView* block = FindBlock(b);
      if (block == nullptr) continue;
      const int64_t from = b == first ? old_size % block_size_ : 0;
      block->FillRange(Range(from, block_size_ - from));
    }
  } else {
    const int32_t first =
        static_cast<int32_t>(RoundUp(new_size, block_size_) / block_size_);
    const int32_t last = static_cast<int32_t>((old_size - 1) / block_size_);
    for (int32_t b = first; b <= last; ++b) RemoveBlock(b);
    const int64_t tail = new_size % block_size_;
    BufferView* block =
        FindBlock(static_cast<int32_t>(new_size / block_size_));
    if (tail > 0 && block != nullptr) {
      block->FillRange(Range(tail, block_size_ - tail));
    }
  }
  if (was_dirty && !RefreshIsDirtyUnmutexed()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
}

void CachedBlockedObject::InstallCleanDataUnmutexed(const BufferView& data) {
  std::string plain(static_cast<size_t>(block_size_), '\0');
  for (int32_t b = 0; b < object_size_ / block_size_; ++b) {
    AllocateDataBuffer(block_size_, b);
    data.CopyOut(Range(int64_t{b} * block_size_, block_size_), plain.data());
    FindBlock(b)->CopyIn(Range(0, block_size_), plain.data());
  }
}

void CachedBlockedObject::ClearDirtyBlocksUnmutexed(bool keep_data) {
  if (dirty_blocks_.IsAnyBlockMarked()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
  dirty_blocks_.ClearMarkerForRange(Range(0, object_size_));
  is_dirty_.store(false);
  unaligned_writes_.clear();
  if (!keep_data) data_.clear();
}

void CachedBlockedObject::ClearDirtyBlocks(bool keep_data) {
  MutexLock lock(&mutex_);
  ClearDirtyBlocksUnmutexed(keep_data);
}

void CachedBlockedObject::ResetUnmutexed(const std::vector<int32_t>& blocks) {
  const bool was_dirty = dirty_blocks_.IsAnyBlockMarked();
  for (int32_t b : blocks) {
    dirty_blocks_.ClearMarkerForRange(
        Range(int64_t{b} * block_size_, block_size_));
    RemoveBlock(b);
  }
  if (was_dirty && !RefreshIsDirtyUnmutexed()) {
    GetCacheMetrics().current_dirty_objects.DecrementBy(1);
  }
}

void CachedBlockedObject::ForgetCleanBlocksUnmutexed(
    const std::vector<int32_t>& blocks) {
  for (const int32_t b : blocks) {
    if (dirty_blocks_.IsAnyBlockMarkedInRange(
            Range(int64_t{b} * block_size_, block_size_))) {
      continue;
    }
    RemoveBlock(b);
  }
}

}  // namespace varnelo
