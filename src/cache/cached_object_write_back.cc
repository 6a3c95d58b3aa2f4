// Copyright the libvarnelo authors.

#include "cache/cached_object.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object_internal.h"
#include "cache/common/cache_configuration.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/encrypted_buffer_operations.h"
#include "cache/common/file_size_holder.h"
#include "cache/common/read_result.h"
#include "data/STORAGESERVICE.pb.h"
#include "data/STORAGESERVICE.stub.h"
#include "net/buffer_pool.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/submit_task.h"
#include "tasks/thread_pool_executor.h"
#include "threads/call_on_destruct.h"

namespace varnelo {

using cached_object_internal::Intersect;
using cached_object_internal::NowMs;
using cached_object_internal::RoundUp;

namespace {

constexpr int kAsyncWriteThreads = 30;
// Rounds of reload and retry after concurrent modifications before the
// error goes to the caller: a service that always answers so must not keep
// the writer forever.
constexpr int kMaxConcurrentModificationRounds = 16;

}  // namespace

Executor* AsyncWritePool() {
  static ThreadPoolExecutor* pool =
      GetStaticThreadPool("async_writes", kAsyncWriteThreads);
  return pool;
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
  ObjectWriteOptions options;
  options.sync = sync;
  options.direct = direct;
  options.notify_close = notify_close;
  options.truncate_epoch = value_;
  for (int round = 0;; ++round) {
    try {
      WriteDirtyBlocksToOSD(options);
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
  ObjectWriteOptions options;
  options.truncate_epoch = value_;
  options.ec = ObjectEcWrite{.commit_id = commit_id,
                             .repair_overwrite = repair_overwrite,
                             .expected_commit_id = expected_commit_id};
  options.lock_owner_id = lock_owner_id;
  WriteDirtyBlocksToOSD(options);
  return true;
}

void CachedObject::WriteDirtyBlocksToOSD(const ObjectWriteOptions& options) {
  StorageMetrics& metrics = GetStorageMetrics();
  LatencyHistogramMetric::ScopeTimer timer(&metrics.write_latency);
  if (options.sync) metrics.write_with_sync.Increment();

  const int64_t length = std::max<int64_t>(PrepareWriteAndMaybeLockEofObject(),
                                           dirty_blocks_.GetMarkedEnd());
  // Releases the end-of-file token, whatever happens below.
  CallOnDestruct release_token(
      [this] { file_size_holder_->CommitWrite(object_no_); });

  // One arena for the request, its answer and the block list: the list
  // moves into the request instead of being copied entry by entry.
  std::unique_ptr<StorageWriteRequest> blocks =
      storage_write_io_->CreateWriteRequest(length, this,
                                            ObjectTransfer::NewRequestArena());
  blocks->Process(0);
  if (blocks->entries_added() == 0) {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarked())
        << "no block to write but dirty: " << dirty_blocks_.ToString();
    return;
  }
  const int64_t bytes = int64_t{block_size_} * blocks->entries_added();
  ObjectWriteCall call = transfer_.BuildWrite(
      std::move(blocks), ObjectWriteKind::kWriteBack, options);

  RpcControl rpc;
  CacheMetrics& cache_metrics = GetCacheMetrics();
  cache_metrics.writes_in_progress.Increment();
  {
    CallOnDestruct done(
        [&] { cache_metrics.writes_in_progress.DecrementBy(1); });
    // A failure leaves every dirty mark in place.
    transfer_.SendWrite(&call, &rpc);
  }
  osd::StorageServiceResponse* response = call.response;
  if (!options.sync) NoteUnsyncedWrite(rpc);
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
  ObjectWriteCall call;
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

void CachedObject::NoteCachedWriteUnmutexed(Range range, const char* data) {
  if (is_ec_file_) return;
  if (std::shared_ptr<CachedObjectOwner> cache = cache_.lock()) {
    cache->CachedWriteMade(object_no_, range, data);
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
  std::unique_ptr<StorageWriteRequest> blocks;
  try {
    state->length = PrepareWriteAndMaybeLockEofObject();
    blocks = storage_write_io_->CreateWriteRequest(
        state->length, this, ObjectTransfer::NewRequestArena());
    blocks->Process(0);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Async. write of " << file_id() << " (" << object_no_
                        << ") has failed: " << e.what();
    config_->set_last_async_writeback_succeeded(false);
    EndAsyncWriteUnmutexed();
    return;
  }
  if (blocks->entries_added() == 0) {
    VN_CHECK(!dirty_blocks_.IsAnyBlockMarkedInRange(Range(0, state->length)))
        << "File: " << file_id() << " with size: "
        << rpc::ToShortTextRedacted(file_size_holder_->GetFileSizeRecord())
        << ". " << dirty_blocks_.ToString();
    EndAsyncWriteUnmutexed();
    return;
  }
  StorageMetrics& metrics = GetStorageMetrics();
  state->timer = std::make_unique<LatencyHistogramMetric::ScopeTimer>(
      &metrics.write_latency);
  const int64_t bytes = int64_t{block_size_} * blocks->entries_added();
  state->call = transfer_.BuildWrite(std::move(blocks),
                                     ObjectWriteKind::kBackgroundWriteBack, {});
  state->cache = cache_.lock();
  GetCacheMetrics().writes_in_progress.Increment();
  metrics.write_size.Add(bytes, 1);
  metrics.bytes_written.IncrementBy(bytes);
  metrics.write_operations.Increment();
  // Writers of this object wait for the in-flight flag, not for the mutex:
  // let it go before sending, so that a completion that runs at once on
  // this thread can take it.
  lock.Unlock();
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
  // The handler runs only after this thread's arrival below, which
  // publishes `prepared` to it.
  raw->prepared = transfer_.StartWrite(&raw->call, &raw->rpc);
  arrive();
}

void CachedObject::AsyncWriteDirtyBlocksResponseHandler(AsyncWrite* raw) {
  std::unique_ptr<AsyncWrite> state(raw);
  GetCacheMetrics().writes_in_progress.DecrementBy(1);
  transfer_.FinishRequest(state->prepared);
  const bool ok = state->rpc.GetResponseInto(state->call.response);
  const int64_t length = state->length;
  std::shared_ptr<CachedObjectOwner> cache = std::move(state->cache);
  std::optional<pbrpc::RPCHeader_ErrorResponse> error;
  std::optional<pbrpc::OSDWriteResponse> size_update;
  if (!ok) {
    error = state->rpc.error();
  } else if (cache != nullptr) {
    cache->UnsyncedWriteAnswered(state->rpc.connection_epoch());
  }
  if (ok && state->call.response->has_file_size_update()) {
    size_update = state->call.response->file_size_update();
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
                          << object_no_
                          << ") returned a bad size: " << e.what();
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
  return transfer_.ReadWithRetry(
      to_read, [this, &to_read, target](const ObjectReadAnswer& answer) {
        DirectReadTarget direct(block_size_, to_read.Begin(), target);
        std::string error;
        const int64_t result =
            storage_io_->Process(answer.data, answer.metadata, nullptr, &direct,
                                 false, nullptr, &error);
        if (result < 0) {
          VN_LOG(kLogError) << "File " << file_id() << " object " << object_no_
                            << " " << error;
        }
        return result;
      });
}

void CachedObject::HandleConcurrentModification(MutexLock* lock) {
  NoteContentChangeUnmutexed();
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
      ReadUnmutexed(range, &view, false, &from_cache, nullptr, nullptr);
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
                object_size_,
                buffer_operation_factory_->CreateDecryptRpcOperations(
                    object_no_, 0, 0))
          : GetBufferPool()->AllocateView(object_size_);
  std::memset(stored.memory(), 0, object_size_);
  BufferView stored_range = stored.CreateView(Range(0, to_read));
  const int64_t bytes_read =
      ReadFromServiceInto(Range(0, to_read), &stored_range);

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
  transfer_.UpdateEcObjectCommit(lock_owner_id, expected_commit_id,
                                 new_commit_id);
}

int64_t CachedObject::GetStoredEcObjectCommitId() {
  VN_CHECK(is_ec_file_) << "is_ec_file_";
  // Nothing of the object's own is read or changed: its mutex stays free.
  return transfer_.GetStoredEcObjectCommitId();
}

void CachedObject::Deallocate(int64_t offset, int64_t length) {
  VN_CHECK(!is_ec_file_) << "!is_ec_file_";
  MutexLock lock(&mutex_);
  NoteContentChangeUnmutexed();
  WriteBackUnmutexed(&lock, false, false, false);
  VN_CHECK(!dirty_blocks_.IsAnyBlockMarked()) << "dirty after write-back";
  VN_CHECK(!write_to_osd_in_progress_.load()) << "!write_to_osd_in_progress_";

  const int64_t valid = LocalSizeOfObject();
  length = std::min(length, valid - offset);
  if (length <= 0) return;
  const Range to_deallocate(offset, length);
  WriteUnmutexed(&lock, to_deallocate, nullptr, true, false);
  NoteCachedWriteUnmutexed(to_deallocate, nullptr);

  const int64_t first = RoundUp(offset, block_size_);
  const int64_t end = (offset + length) / block_size_ * block_size_;
  if (end > first) {
    const Range aligned(first, end - first);
    VN_CHECK(aligned.End() <= to_deallocate.End())
        << " aligned: " << aligned << " deallocate: " << to_deallocate
        << " input deallocate:" << Range(offset, length);
    std::unique_ptr<StorageWriteRequest> blocks =
        storage_write_io_->CreateWriteRequest(aligned.size(), this, nullptr);
    blocks->AddDeallocatedBlocks(static_cast<int32_t>(first / block_size_),
                                 end);
    ObjectWriteCall call = transfer_.BuildWrite(
        std::move(blocks), ObjectWriteKind::kDeallocate, {});
    RpcControl rpc;
    {
      LatencyHistogramMetric::ScopeTimer timer(
          &GetStorageMetrics().deallocate_latency);
      transfer_.SendWrite(&call, &rpc);
    }
    NoteUnsyncedWrite(rpc);
    if (call.response->has_file_size_update()) {
      file_size_holder_->UpdateAndReportFileSize(
          call.response->file_size_update());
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

}  // namespace varnelo
