// Copyright the libvarnelo authors.
//
// The entry points through which the segment layer reads and writes one
// object of a stripe, choosing per call between the cached path and a
// direct transfer, and the stripe's sync.

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/read_result.h"
#include "cache/common/spinning_mutex_lock.h"
#include "cache/object_cache_io.h"
#include "cache/sync_attempt_routes.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/histogram_metric.h"
#include "net/monitored_endpoint.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_control.h"
#include "threads/call_on_destruct.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// Holds the caller's reference on a cached object until the scope ends.
class ObjectReference {
 public:
  explicit ObjectReference(CachedObject* object) : object_(object) {}
  ~ObjectReference() { Release(); }
  ObjectReference(const ObjectReference&) = delete;
  ObjectReference& operator=(const ObjectReference&) = delete;

  CachedObject* get() const { return object_; }
  CachedObject* operator->() const { return object_; }
  void Release() {
    if (object_ != nullptr) object_->refcount()->Decrease();
    object_ = nullptr;
  }

 private:
  CachedObject* object_;
};

// How long a sync waits for the ping that names the run of the endpoint
// that answered it.
constexpr int64_t kRunProbeTimeoutMs = 1000;

// After a sync's answer that left writes uncovered: the run its endpoint
// answers a ping with now, once per endpoint and sync.
void ProbeAnsweringRun(const rpc::ConnectionEpoch& sync,
                       std::vector<UnsyncedWrites::ProbedRun>* runs) {
  for (const UnsyncedWrites::ProbedRun& known : *runs) {
    if (known.endpoint == sync.endpoint) return;
  }
  std::shared_ptr<rpc::MonitoredEndpoint> endpoint = sync.monitored.lock();
  if (sync.endpoint == 0 || endpoint == nullptr) return;
  const int64_t run = endpoint->ProbeRun(kRunProbeTimeoutMs);
  if (run != 0) runs->push_back({sync.endpoint, run});
}

}  // namespace

int64_t ObjectCacheIO::AdjustObjectNumber(int64_t object_no) const {
  if (!has_object_offset_) return object_no;
  VN_CHECK(object_no >= 0 && object_no < std::numeric_limits<int64_t>::max())
      << object_no;
  return object_no + 1;
}

bool ObjectCacheIO::IsDirectMode(bool direct) const {
  return config_->EffectiveDirectIo(direct);
}

int64_t ObjectCacheIO::EofOffsetInObject(int64_t object_no) {
  const int64_t size =
      file_size_holder_.GetFileSizeRecord().logical_size_in_bytes();
  const int64_t eof_object = size / object_size_;
  if (object_no > eof_object) return 0;
  if (object_no == eof_object) return size % object_size_;
  return object_size_;
}

CachedObject* ObjectCacheIO::GetObjectIfCached(int64_t object_no, Range range,
                                               AccessPattern pattern) {
  CachedObject* object;
  {
    SpinningMutexLock lock(&cache_mutex_);
    if (cache_.find(object_no) == cache_.end()) return nullptr;
    object =
        GetOrCreateUnmutexed(object_no, false, false, std::nullopt, pattern);
  }
  if (const int64_t reserved = object->ReserveMemory(range); reserved != 0) {
    current_cache_size_allocated_bytes_.fetch_add(reserved);
  }
  return object;
}

bool ObjectCacheIO::MayBypassCacheForWrite(int pattern, bool aligned,
                                           bool deallocate, bool direct,
                                           int64_t eof_offset_in_object) {
  if (is_ec_file_) return false;
  if (config_->persistent_block_length() || !enable_unaligned_direct_io.Get()) {
    if (!aligned || switched_to_direct_.load()) return false;
  }
  if (!deallocate) {
    return pattern == static_cast<int>(AccessPattern::kRandom) || direct;
  }
  return aligned && direct && eof_offset_in_object % block_size_ == 0;
}

int64_t ObjectCacheIO::Read(int64_t object_no, Range range,
                            ReadResultView* view, const ReadOptions& options,
                            int64_t expected_object_commit_id,
                            IoCallback callback) {
  const bool direct = options.direct;
  const AccessPattern pattern = options.pattern;
  BlockMarkerView* const already_read = options.markers;
  object_no = AdjustObjectNumber(object_no);
  VN_CHECK(range.End() <= object_size_) << range << " " << object_size_;
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.read_operations.Increment();
  const int64_t size_snapshot = file_size_holder_.GetLogicalSize();
  const bool aligned = range.IsAligned(block_size_);
  const bool direct_mode = IsDirectMode(direct);

  std::optional<ReadMostlyReaderLock> switch_lock;
  std::optional<BlockMutexLock> block_lock;
  std::optional<ReadMostlyReaderLock> io_lock;
  bool direct_state = false;
  bool first_small = false;
  // A random read's object when the cache held it already (with the
  // read's reference and cached operation).
  CachedObject* held = nullptr;
  // The object's switcher while the read's cached operation runs.
  BypassSwitcher* switcher = nullptr;
  const int64_t blocks_per_object = object_size_ / block_size_;
  auto lock_block_range = [&] {
    const int64_t first =
        object_no * blocks_per_object + range.Begin() / block_size_;
    const int64_t last =
        object_no * blocks_per_object + (range.End() - 1) / block_size_;
    block_lock.emplace(&block_mutex_, first, std::max(first, last));
  };
  auto read_directly = [&]() -> int64_t {
    const int64_t count = ReadDirectlyFromDataService(
        object_no, range, view, expected_object_commit_id, nullptr, callback,
        already_read, 1);
    metrics.read_operations_bytes.IncrementBy(count);
    return ClampReadToLocalFileSize(object_no, range.Begin(), range.size(),
                                    count);
  };
  // A granted bypass ends on every path, also when the read throws.
  auto try_bypass = [&](int64_t* result) -> bool {
    if (!MaybeStartBypassOperationAndMaybeWait(object_no)) return false;
    CallOnDestruct end_bypass([&] { EndBypassOperation(object_no); });
    *result = read_directly();
    return true;
  };

  if (direct_mode) {
    if (!read_.load()) read_.store(true);
    if (aligned) {
      metrics.read_operations_direct.Increment();
    } else if (!enable_unaligned_direct_io.Get()) {
      metrics.unaligned_direct_read.Increment();
    }
    switch_lock.emplace(&direct_switch_mutex_);
    if (switched_to_direct_.load()) {
      lock_block_range();
      direct_state = true;
    } else {
      io_lock.emplace(&io_mutex_);
      if (is_ec_file_) return read_directly();
      int64_t result;
      if (try_bypass(&result)) return result;
      direct_state = true;
    }
  } else {
    // Only the first read writes the flag: a store on every read would
    // bounce its cache line between the readers' cores.
    first_small = !read_.load() && !read_.exchange(true) &&
                  range.size() < config_->block_caching_threshold();
    switch_lock.emplace(&direct_switch_mutex_);
    if (pattern == AccessPattern::kRandom && !is_ec_file_ &&
        !switched_to_direct_.load()) {
      io_lock.emplace(&io_mutex_);
      // A random read of an object the cache holds is served from it
      // before the object goes (below): going round the cache would drop
      // it just the same (the switch to uncached operation drops the
      // object) and fetch the bytes it holds from the data service.
      held = StartCachedOperationOnCachedObject(object_no, &switcher);
      if (held != nullptr) {
        held = UseFoundObject(held, false, false, pattern, range);
      }
      if (held == nullptr) held = GetObjectIfCached(object_no, range, pattern);
      if (held == nullptr) {
        EndCachedOperationOf(switcher);
        int64_t result;
        if (try_bypass(&result)) return result;
      }
    }
  }
  const bool cached_hit = held != nullptr;

  // Cached path (and the fall-backs of the direct path).
  if (switched_to_direct_.load() && !block_lock.has_value()) {
    lock_block_range();
  }
  if (!io_lock.has_value()) io_lock.emplace(&io_mutex_);
  // A replicated stripe's object that the table holds comes with the
  // cached operation.
  CachedObject* found = nullptr;
  if (!cached_hit && is_ec_file_) {
    switcher = StartCachedOperation(object_no);
  } else if (!cached_hit) {
    found = StartCachedOperationOnCachedObject(object_no, &switcher);
  }
  CallOnDestruct end_cached([&] { EndCachedOperationOf(switcher); });
  if (found != nullptr) {
    found = UseFoundObject(found, direct_state, first_small, pattern, range);
  }

  ObjectReference object(
      cached_hit         ? held
      : found != nullptr ? found
      : is_ec_file_
          ? GetOrCreateEcObject(object_no, direct_state, object_size_, false,
                                false, false, std::nullopt, pattern)
          : GetOrCreateObject(object_no, range.Begin(), range.size(),
                              direct_state, first_small, false, std::nullopt,
                              pattern));
  int64_t read = object->Read(range, view, false, already_read);
  const bool all_read = object->fully_read();
  // Random and direct reads let go of the object at once, so that they
  // displace nothing, and so does the read that finishes an object:
  // streamed data seldom comes back, and the memory it frees serves the
  // objects the stream reads next.
  bool drop = false;
  if (pattern == AccessPattern::kRandom || direct_state || all_read) {
    drop = true;
  } else if (direct || first_small) {
    drop = object->IsBlockGranular();
  }
  if (drop && all_read) metrics.evict_fully_read_object.Increment();
  object.Release();
  if (drop && all_read) {
    LetGoOfFinishedObject(object_no);
  } else if (drop) {
    DropIfCleanByNumber(object_no);
  }

  if (read < range.size()) {
    if (view != nullptr) view->AddZeroRange(read, range.size() - read);
    if (object_no < size_snapshot / object_size_) {
      read = range.size();
    }
  }
  const int64_t result =
      ClampReadToLocalFileSize(object_no, range.Begin(), range.size(), read);
  metrics.read_operations_bytes.IncrementBy(result);
  if (callback) callback(result);
  VN_CHECK(result <= range.size()) << "read_bytes " << result << " " << range;
  return result;
}

void ObjectCacheIO::Write(int64_t object_no, Range range, const char* data,
                          const WriteOptions& options, IoCallback callback) {
  const bool sync = options.sync;
  const bool direct = options.direct;
  const bool deallocate = options.deallocate;
  const std::optional<int64_t>& value = options.expected_truncate_epoch;
  const AccessPattern pattern = options.pattern;
  object_no = AdjustObjectNumber(object_no);
  VN_CHECK(range.End() <= object_size_) << range << " " << object_size_;
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.write_operations.Increment();
  metrics.write_operations_bytes.IncrementBy(range.size());
  if (sync) metrics.write_operations_sync.Increment();

  const bool effective_sync =
      config_->force_sync() || config_->EffectiveSyncWrites(sync);
  if (effective_sync) metrics.write_operations_sync_effective.Increment();

  const bool direct_mode = !is_ec_file_ && IsDirectMode(direct);
  const bool aligned = range.IsAligned(block_size_);
  bool first_small = false;
  if (!direct_mode) {
    first_small = !written_.exchange(true) &&
                  range.size() < config_->block_caching_threshold();
    close_notice_delivered_.store(false);
  } else {
    written_.store(true);
    close_notice_delivered_.store(false);
    if (aligned) {
      metrics.write_operations_direct.Increment();
    } else {
      // From the first unaligned direct write on, every operation of the
      // stripe locks its blocks, so the data service's read-modify-write
      // never races with another direct transfer of the same block.
      bool switched;
      {
        ReadMostlyReaderLock switch_lock(&direct_switch_mutex_);
        switched = switched_to_direct_.load();
      }
      if (!switched) {
        ReadMostlyWriterLock switch_lock(&direct_switch_mutex_);
        operations_in_flight_.WaitForNoReferences();
        switched_to_direct_.store(true);
      }
      if (object_no * object_size_ + range.End() >
              file_size_holder_.GetFileSizeRecord().logical_size_in_bytes() &&
          !is_ec_file_) {
        metrics.unaligned_direct_appends.Increment();
        UpdateCurrentFileSizeFromStorage(false);
      }
      metrics.unaligned_direct_write.Increment();
    }
  }

  ReadMostlyReaderLock switch_lock(&direct_switch_mutex_);
  const int64_t eof_offset = EofOffsetInObject(object_no);
  const bool bypass = MayBypassCacheForWrite(
      static_cast<int>(pattern), aligned, deallocate, direct_mode, eof_offset);
  std::optional<BlockMutexLock> block_lock;
  if (switched_to_direct_.load()) {
    const int64_t blocks_per_object = object_size_ / block_size_;
    const int64_t first =
        object_no * blocks_per_object + range.Begin() / block_size_;
    const int64_t last =
        object_no * blocks_per_object +
        std::max<int64_t>(range.End() - 1, range.Begin()) / block_size_;
    block_lock.emplace(&block_mutex_, first, last);
  }

  const int64_t write_end = object_no * object_size_ + range.End();
  const int64_t local_size =
      GetCurrentLocalRealFileSize().logical_size_in_bytes();
  if (deallocate && write_end > local_size) {
    range = Range(range.Begin(), eof_offset - range.Begin());
    if (range.size() <= 0) {
      if (callback) callback(0);
      return;
    }
  }

  if (bypass) {
    VN_CHECK(!is_ec_file_);
    if (MaybeStartBypassOperationAndMaybeWait(object_no)) {
      file_size_holder_.PrepareWriteAndMaybeLockEofObject(object_no);
      CallOnDestruct commit([&] {
        file_size_holder_.CommitWrite(object_no, range.Begin(), range.size());
      });
      // The bypass lasts until the data service has answered, also for an
      // asynchronous write that returns at once.
      WriteDirectlyToDataService(
          object_no, range.Begin(), range.size(), data, effective_sync,
          callback, deallocate,
          [this, object_no] { EndBypassOperation(object_no); });
      if (write_end > local_size)
        update_segment_size_(GetCurrentLocalFileSize());
      return;
    }
  }

  StartCachedOperation(object_no);
  CallOnDestruct end_cached([&] { EndCachedOperation(object_no); });
  if (deallocate) {
    Deallocate(object_no, range.Begin(), range.size(), callback);
    return;
  }
  ReadMostlyReaderLock io_lock(&io_mutex_);
  ObjectReference object(
      is_ec_file_ ? GetOrCreateEcObject(object_no, direct_mode, object_size_,
                                        false, false, !aligned, value, pattern)
                  : GetOrCreateObject(object_no, range.Begin(), range.size(),
                                      direct_mode, !aligned || first_small,
                                      true, value, pattern));
  const int64_t now_ms = Clock::Get()->NowSteadyMillis();
  const bool write_back_now =
      effective_sync || !config_->last_async_writeback_succeeded() ||
      direct_mode || (direct && object->IsBlockGranular()) ||
      (now_ms - object->last_writeback_ms()) / 1000 >
          cache_cleanup_dirty_data_timeout_s.Get();
  object->Write(range, data, false);
  if (write_end > local_size) update_segment_size_(GetCurrentLocalFileSize());
  {
    MutexLock lock(&cache_mutex_);
    MutexLock object_lock(object->mutex());
    if (object->RefreshIsDirtyUnmutexed()) {
      dirty_objects_.insert({object->last_access_time(), object_no});
    }
  }
  if (!is_ec_file_) {
    MutexLock object_lock(object->mutex());
    if (write_back_now) {
      object->WriteBackUnmutexed(&object_lock, effective_sync, direct, false);
    } else if (config_->last_async_writeback_succeeded() &&
               object->AreDirtyBlocksComplete()) {
      object->WaitForAsyncWrite(&object_lock);
      // The wait released the mutex: another writer may have written the
      // blocks back meanwhile.
      if (object->RefreshIsDirtyUnmutexed() &&
          !object->write_to_osd_in_progress()) {
        metrics.async_writes.Increment();
        object->StartAsyncWriteDirtyBlocksToOSD();
      }
    }
  }
  object.Release();
  config_->set_last_async_writeback_succeeded(true);
  if (!is_ec_file_) {
    if (write_back_now) {
      DropIfCleanByNumber(object_no);
    } else {
      EvictForObjectAllocation(true);
    }
  }
  if (callback) callback(range.size());
}

void ObjectCacheIO::WriteVolatile(int64_t object_no, Range range,
                                  const char* data, bool inject,
                                  const BlockMarker& blocks) {
  VN_CHECK(range.End() <= object_size_) << range << " " << object_size_;
  VN_CHECK(range.Begin() % block_size_ == 0) << range;
  StartCachedOperation(object_no);
  CallOnDestruct end_cached([&] { EndCachedOperation(object_no); });
  ObjectReference object(GetOrCreateEcObject(object_no, false, object_size_,
                                             false, false, false, std::nullopt,
                                             AccessPattern::kSequential));
  const int64_t eof_offset = EofOffsetInObject(object_no);
  object->WriteVolatile(range, data, blocks);
  if (eof_offset < range.End()) {
    update_segment_size_(file_size_holder_.GetFileSizeRecord());
  }
  if (inject && range.size() > pagecache_injection_threshold_bytes.Get()) {
    object->TriggerPagecacheInjection(range);
  }
}

int64_t ObjectCacheIO::ReadDirtyAndDiscard(int64_t object_no, Range range,
                                           ReadResultView* view,
                                           BlockMarkerView* blocks) {
  object_no = AdjustObjectNumber(object_no);
  VN_CHECK(range.End() <= object_size_) << range << " " << object_size_;
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  // The bytes go elsewhere: no sync of this stripe may send them again.
  unsynced_copies_.Drop();
  auto it = cache_.find(object_no);
  if (it != cache_.end()) it->second->ReadDirtyAndDiscard(range, view, blocks);
  const int64_t eof_offset = EofOffsetInObject(object_no);
  return std::max<int64_t>(0,
                           std::min(eof_offset, range.End()) - range.Begin());
}

void ObjectCacheIO::Sync() {
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.sync_operations.Increment();
  // The first reader-writer mutex before the hold: reads and prefetches
  // start their cached or uncached operation while they hold it shared, so
  // a hold taken first would wait for them while they wait for it.
  ReadMostlyWriterLock io_lock(&io_mutex_);
  HoldAllObjectsCached();
  bool held = true;
  CallOnDestruct release([&] {
    if (held) ReleaseAllObjectsCached();
  });
  MutexLock lock(&cache_mutex_);
  if (config_->opened_for_direct_io() &&
      config_->cache_invalidation_on_sync() && !written_.load()) {
    // A stripe that this client never wrote, opened for direct I/O, is
    // presumably being taken over by another host (a live migration):
    // forget what is cached and learn the size anew.
    metrics.qemu_migration_sync.Increment();
    if (!cache_.empty()) {
      VN_LOG(kLogInfo) << "Invalidating Cache for file " << file_id_;
    }
    for (auto it = cache_.begin(); it != cache_.end();) {
      {
        MutexLock object_lock(it->second->mutex());
        VN_CHECK(!it->second->RefreshIsDirtyUnmutexed())
            << file_id_ << " object " << it->first;
      }
      const bool was_dropped = DropIfClean(&it, false, true, false);
      VN_CHECK(was_dropped) << file_id_;
    }
    lock.Unlock();
    // The refresh may place a small file's data into the cache, which is a
    // cached operation: the hold must be gone by then.
    ReleaseAllObjectsCached();
    held = false;
    // This open wrote nothing here, but an earlier one may have left
    // writes unsynced, and an fsync covers every write of the file: the
    // first sync of the open sends one all the same.
    if (!synced_.load() && !is_ec_file_) {
      GetStorageMetrics().sync_operations.Increment();
      // Nothing is cached any more that a resend could leave stale.
      std::set<int64_t> resent;
      SyncFileAtDataService(&resent);
    }
    UpdateCurrentFileSizeFromStorage(true);
    return;
  }
  VN_CHECK(!is_ec_file_) << file_id_;
  GetStorageMetrics().sync_operations.Increment();
  for (auto& [object_no, object] : cache_) {
    MutexLock object_lock(object->mutex());
    object->WriteBackUnmutexed(&object_lock, false, false, false);
  }
  std::set<int64_t> resent;
  try {
    SyncFileAtDataService(&resent);
  } catch (...) {
    ForgetCachedBytesUnmutexed(resent);
    throw;
  }
  ForgetCachedBytesUnmutexed(resent);
}

void ObjectCacheIO::ForgetCachedBytesUnmutexed(
    const std::set<int64_t>& objects) {
  if (objects.empty()) return;
  std::vector<int32_t> blocks(static_cast<size_t>(object_size_ / block_size_));
  for (size_t b = 0; b < blocks.size(); ++b)
    blocks[b] = static_cast<int32_t>(b);
  for (const int64_t object_no : objects) {
    auto it = cache_.find(object_no);
    if (it != cache_.end()) it->second->ForgetCleanBlocks(blocks);
  }
}

bool ObjectCacheIO::KeepsUnsyncedCopies() const {
  return !is_ec_file_ && !config_->persistent_block_length() &&
         enable_unaligned_direct_io.Get();
}

void ObjectCacheIO::KeepUnsyncedCopy(int64_t object_no, Range range,
                                     const char* data) {
  if (!KeepsUnsyncedCopies()) {
    unsynced_copies_.Drop();
    return;
  }
  const int64_t limit =
      std::min<int64_t>(cache_max_unsynced_copy_bytes.Get(), MemoryLimit());
  unsynced_copies_.Add(object_no, range, data, limit);
}

void ObjectCacheIO::ResendUnsyncedCopies(std::set<int64_t>* resent) {
  for (const UnsyncedWriteCopies::Piece& piece : unsynced_copies_.Pieces()) {
    resent->insert(piece.object_no);
    WriteDirectlyToDataService(piece.object_no, piece.offset,
                               static_cast<int64_t>(piece.bytes.size()),
                               piece.bytes.data(), /*sync=*/false, IoCallback(),
                               /*deallocate=*/false);
  }
}

void ObjectCacheIO::SyncFileAtDataService(std::set<int64_t>* resent) {
  for (int round = 0;; ++round) {
    // Everything written without sync before this point is what the
    // answers must vouch for; writes answered meanwhile wait for the next
    // sync.
    const int64_t copies_mark = unsynced_copies_.Mark();
    const UnsyncedWrites::Snapshot unsynced = unsynced_writes_.Take();
    osd::StorageServiceResponse response;
    // Every sync's answer: each vouches for the writes its run answered,
    // and a later answer on a write's connection may show that an earlier
    // sync reached the write's run.
    std::vector<rpc::ConnectionEpoch> answers;
    // Runs that pings after those answers found alive.
    std::vector<UnsyncedWrites::ProbedRun> runs;
    std::vector<rpc::ConnectionEpoch> uncovered;
    const int targets = stub_->channel()->GetTargetCount();
    std::optional<SyncAttemptRoutes> routes(std::in_place, targets);
    bool resend = false;
    // The attempts of this round of routes, and the first of its answers.
    int attempts_to_vouch = kSyncAttemptsToVouch;
    size_t round_answers = 0;
    int64_t paused_ms = 0;
    for (int attempt = 1;; ++attempt) {
      osd::StorageServiceRequest request;
      request.mutable_sync_file_request();
      response.Clear();
      RpcControl control;
      control.SetPriority(config_->priority());
      // The first by call id; the others through the socket client of a
      // write not vouched for yet, or each socket client in turn.
      if (attempt > 1) {
        const SyncAttemptRoutes::Route route = routes->Next(uncovered);
        if (route.move_to_next_target) stub_->channel()->MoveToNextTarget();
        control.SetSocketClientTurn(route.socket_client_turn);
      }
      {
        LatencyHistogramMetric::ScopeTimer timer(
            &GetStorageMetrics().sync_latency);
        const bool prepared = prepare_request_cb_();
        CallOnDestruct finish([&] { finish_request_cb_(prepared); });
        stub_->syncFile(&control, &request, &response);
        control.Wait();
      }
      answers.push_back(control.connection_epoch());
      uncovered = UnsyncedWrites::Uncovered(unsynced, answers);
      if (!uncovered.empty()) {
        ProbeAnsweringRun(answers.back(), &runs);
        uncovered = UnsyncedWrites::UncoveredByRuns(std::move(uncovered), runs);
      }
      if (uncovered.empty()) break;
      const bool can_resend = round < kResendRounds && KeepsUnsyncedCopies() &&
                              unsynced_copies_.Complete();
      if (attempt < attempts_to_vouch &&
          !(can_resend &&
            UnsyncedWrites::LeftUnderOtherRuns(uncovered, runs))) {
        continue;
      }
      if (can_resend) {
        resend = true;
        break;
      }
      if (paused_ms < kUnreachedReplicaWaitMs &&
          UnsyncedWrites::ReachedNoneOfTheirEndpoints(
              uncovered, std::span<const rpc::ConnectionEpoch>(answers).subspan(
                             round_answers))) {
        // Their replica may answer again in a moment: the routes anew
        // after a pause, rather than EIO for writes nothing lost.
        Clock::Get()->SleepForNanos(kUnreachedReplicaPauseMs * 1000 * 1000);
        paused_ms += kUnreachedReplicaPauseMs;
        routes.emplace(targets);
        attempts_to_vouch = attempt + kSyncAttemptsToVouch;
        round_answers = answers.size();
        continue;
      }
      // Reported once, as a failed fsync is: the writes it concerns are
      // forgotten.
      unsynced_writes_.Forget(unsynced);
      unsynced_copies_.ForgetUpTo(copies_mark);
      VN_LOG(kLogError) << "Sync of file " << file_id_ << " stripe "
                        << stripe_index_ << " reached the data service "
                        << control.GetLatestTargetAndAddress() << " " << attempt
                        << " times over connections made after "
                        << "some of " << unsynced.pending
                        << " unsynced writes were sent: the service may "
                           "have restarted and lost them, and "
                        << (round > 0 ? "sending them again did not help"
                                      : "their bytes are not kept");
      throw PosixErrorException(
          EIO, "Sync of file " + file_id_ +
                   " cannot vouch for writes a data service may have lost");
    }
    if (resend) {
      // Every write of the snapshot is kept: the copies sent again stand
      // for them, and the next round vouches for those.
      unsynced_writes_.Forget(unsynced);
      VN_LOG(kLogWarning) << "Sync of file " << file_id_ << " stripe "
                          << stripe_index_ << " cannot vouch for some of "
                          << unsynced.pending << " unsynced writes (the data "
                          << "service may have restarted): sending "
                          << unsynced_copies_.bytes() << " bytes again";
      try {
        ResendUnsyncedCopies(resent);
      } catch (...) {
        // What was sent again is kept anew for the next sync; the writes
        // before it are reported lost by this failure.
        unsynced_copies_.ForgetUpTo(copies_mark);
        throw;
      }
      continue;
    }
    unsynced_writes_.Forget(unsynced);
    unsynced_copies_.ForgetUpTo(copies_mark);
    synced_.store(true);
    if (response.has_file_size_update()) {
      file_size_holder_.UpdateFileSize(response.file_size_update(), false,
                                       false);
      file_size_holder_.ReportFileSize(response.file_size_update());
    }
    return;
  }
}

}  // namespace varnelo
