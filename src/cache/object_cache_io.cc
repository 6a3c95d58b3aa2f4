// Copyright the libvarnelo authors.
//
// The object table of a stripe cache: construction, get-or-create, close,
// drops, eviction within the memory budget, the periodic cleanup and the
// bypass switchers.

#include "cache/object_cache_io.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/cached_object.h"
#include "cache/common/cache_metrics.h"
#include "cache/common/cache_tunables.h"
#include "cache/common/object_cache_allocator.h"
#include "cache/common/prefetch_thread_pool.h"
#include "cache/common/spinning_mutex_lock.h"
#include "tasks/registered_timer.h"
#include "tasks/task_group.h"
#include "threads/call_on_destruct.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {

namespace {

int64_t NowNanos() { return Clock::Get()->NowSteadyNanos(); }
int64_t NowCoarseSeconds() {
  return Clock::Get()->SteadyCoarseNanos() / 1000000000;
}

}  // namespace

ObjectCacheIO::ObjectCacheIO(
    osd::StorageService* stub, const std::string& file_id, int64_t object_size,
    int32_t block_size, int64_t segment_start_offset, int32_t stripe_index,
    bool is_ec_file, bool has_object_offset, CacheConfiguration* config,
    FileSizeSink* file_size_sink, StorageIo* storage_io,
    StorageWriteIo* storage_write_io, BlockCrypto* crypto,
    UpdateSegmentSizeCallback update_segment_size,
    PrepareRequestCallback prepare_request_cb,
    FinishRequestCallback finish_request_cb,
    ObjectDroppedCallback object_dropped_cb,
    PagecacheStoreCallback pagecache_store_cb)
    : file_id_(file_id),
      object_size_(object_size),
      block_size_(block_size),
      segment_start_offset_(segment_start_offset),
      stripe_index_(stripe_index),
      is_ec_file_(is_ec_file),
      has_object_offset_(has_object_offset),
      config_(config),
      file_size_holder_(object_size, file_id,
                        config->handle_concurrent_appends(), file_size_sink,
                        has_object_offset),
      stub_(stub),
      update_segment_size_(std::move(update_segment_size)),
      unsynced_copies_(object_size),
      prepare_request_cb_(std::move(prepare_request_cb)),
      finish_request_cb_(std::move(finish_request_cb)),
      object_dropped_cb_(std::move(object_dropped_cb)),
      pagecache_store_cb_(std::move(pagecache_store_cb)),
      last_limit_adjustment_ns_(NowNanos()),
      storage_io_(storage_io),
      storage_write_io_(storage_write_io),
      crypto_(crypto),
      allocator_(ObjectCacheAllocator::Get()),
      piggyback_truncate_on_write_(
          encryption_piggyback_truncate_on_write.IsEnabled()),
      last_refused_prefetch_ns_(Clock::Get()->SteadyCoarseNanos() -
                                5 * 1000 * 1000),
      prefetch_tasks_(std::make_unique<TaskGroup>(GetPrefetchThreadPool())) {
  cache_.max_load_factor(1.0);
  config_->set_block_caching_threshold(force_block_caching_up_to_bytes.Get());
  VN_CHECK((config_->is_file_encrypted() && crypto != nullptr) ||
           (!config_->is_file_encrypted() && crypto == nullptr))
      << "is_file_encrypted=" << config_->is_file_encrypted()
      << " crypto=" << static_cast<const void*>(crypto);
  VN_CHECK(prepare_request_cb_);
  VN_CHECK(finish_request_cb_);
  VN_CHECK(update_segment_size_);
  VN_CHECK(object_size_ > 0 && block_size_ > 0 &&
           object_size_ % block_size_ == 0)
      << "object size " << object_size_ << " block size " << block_size_;
}

ObjectCacheIO::~ObjectCacheIO() {
  {
    MutexLock lock(&prefetch_queue_mutex_);
    prefetch_queue_.clear();
  }
  prefetch_tasks_->Join();
  MutexLock lock(&cache_mutex_);
  for (const auto& [object_no, object] : cache_) {
    VN_LOG(kLogError) << file_id_ << " object " << object_no
                      << " in cache on close. Pinned: " << object->IsPinned()
                      << " dirty: " << object->is_dirty();
  }
  VN_CHECK(cache_.empty()) << cache_.size() << " objects left";
  lock.Unlock();
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&timer_mutex_);
    timer = std::move(eviction_timer_);
  }
  if (timer) timer->Cancel();
}

int32_t ObjectCacheIO::BlockTweak(int64_t object_no,
                                  int32_t block_no_in_object) const {
  int64_t tweak = block_no_in_object;
  if (!config_->tweak_within_object()) {
    tweak += object_no * (object_size_ / block_size_);
  }
  return static_cast<int32_t>(tweak);
}

std::unique_ptr<EncryptDecryptBufferOperations>
ObjectCacheIO::CreateEncryptDecryptOperations(int64_t object_no,
                                              int32_t block_no_in_object,
                                              int64_t start_offset) {
  VN_CHECK(crypto_ != nullptr) << file_id_;
  const int32_t tweak = BlockTweak(object_no, block_no_in_object);
  return std::make_unique<EncryptDecryptBufferOperations>(start_offset, tweak,
                                                          block_size_, crypto_);
}

std::unique_ptr<DecryptRpcBufferOperations>
ObjectCacheIO::CreateDecryptRpcOperations(int64_t object_no,
                                          int32_t block_no_in_object,
                                          int64_t start_offset) {
  VN_CHECK(crypto_ != nullptr) << file_id_;
  const int32_t tweak = BlockTweak(object_no, block_no_in_object);
  return std::make_unique<DecryptRpcBufferOperations>(start_offset, tweak,
                                                      block_size_, crypto_);
}

int64_t ObjectCacheIO::MemoryLimit() const {
  return allocator_->GetCurrentMaxCacheSizeBytes();
}

// --- Object table ---------------------------------------------------------

CachedObject* ObjectCacheIO::GetOrCreateUnmutexed(int64_t object_no,
                                                  bool force_blocked_a,
                                                  bool force_blocked_b,
                                                  std::optional<int64_t> value,
                                                  AccessPattern pattern) {
  CacheMetrics& metrics = GetCacheMetrics();
  const bool pattern_asks_blocks = PatternAsksBlocks(pattern);
  const bool wants_blocks = force_block_level_caching.Get() ||
                            force_blocked_a || force_blocked_b ||
                            pattern_asks_blocks;
  CachedObject* object = nullptr;
  auto it = cache_.find(object_no);
  if (it != cache_.end()) {
    object = it->second;
    CountLayoutOfExistingObject(object, wants_blocks, pattern_asks_blocks);
  } else {
    // Fails with std::bad_weak_ptr before anything is made when the cache
    // is not owned by a shared pointer.
    std::shared_ptr<ObjectCacheIO> self = shared_from_this();
    CachedObjectParams params{.cache = std::move(self),
                              .storage = stub_,
                              .file_id = &file_id_,
                              .object_no = object_no,
                              .object_size = object_size_,
                              .block_size = block_size_,
                              .segment_start = segment_start_offset_,
                              .is_ec_file = is_ec_file_,
                              .config = config_,
                              .file_size_holder = &file_size_holder_,
                              .storage_io = storage_io_,
                              .storage_write_io = storage_write_io_,
                              .value = value,
                              .prepare_request_cb = prepare_request_cb_,
                              .finish_request_cb = finish_request_cb_};
    object =
        NewCachedObject(wants_blocks, std::move(params), pagecache_store_cb_)
            .release();
    if (wants_blocks) {
      metrics.cached_as_blocks.Increment();
    } else {
      metrics.cached_as_full_object.Increment();
    }
    object->refcount()->Increase();  // the table's reference
    if (cache_.empty()) {
      allocator_->RegisterCache();
      MaybeStartEvictionTimer();
    }
    cache_.emplace(object_no, object);
    PublishObjectUnmutexed(object);
    number_of_objects_.fetch_add(1);
    metrics.current_cache_size_objects.IncrementBy(1);
  }
  if (value.has_value()) {
    MutexLock object_lock(object->mutex());
    object->SetOptionalValueUnmutexed(value);
  }
  TouchObjectUnmutexed(object);
  object->refcount()->Increase();  // the caller's reference
  return object;
}

bool ObjectCacheIO::PatternAsksBlocks(AccessPattern pattern) const {
  return config_->io_policy().has_enable_prefetching() &&
                 !config_->io_policy().enable_prefetching()
             ? pattern != AccessPattern::kSequential
             : pattern == AccessPattern::kRandom;
}

void ObjectCacheIO::CountLayoutOfExistingObject(
    const CachedObject* object, bool wants_blocks,
    bool pattern_asks_blocks) const {
  CacheMetrics& metrics = GetCacheMetrics();
  if (!object->IsBlocked() && wants_blocks) {
    metrics.full_object_instead_of_blocked.Increment();
  } else if (object->IsBlocked() && !pattern_asks_blocks) {
    metrics.blocked_object_instead_of_full.Increment();
  }
}

CachedObject* ObjectCacheIO::UseFoundObject(CachedObject* object,
                                            bool force_blocked_a,
                                            bool force_blocked_b,
                                            AccessPattern pattern,
                                            Range range) {
  const bool pattern_asks_blocks = PatternAsksBlocks(pattern);
  CountLayoutOfExistingObject(object,
                              force_block_level_caching.Get() ||
                                  force_blocked_a || force_blocked_b ||
                                  pattern_asks_blocks,
                              pattern_asks_blocks);
  if (object->is_dirty()) {
    // Its entry in the dirty-object index moves with its access time,
    // under the cache mutex; a drop that holds that mutex may be waiting
    // for this reference.
    object->refcount()->Decrease();
    return nullptr;
  }
  // A clean object has no entry to move, short of a stale one, which the
  // throttle drops (it looks the objects up).
  object->ExchangeLastAccessTime(NowNanos());
  if (const int64_t reserved = object->ReserveMemory(range); reserved != 0) {
    current_cache_size_allocated_bytes_.fetch_add(reserved);
  }
  return object;
}

void ObjectCacheIO::PublishObjectUnmutexed(CachedObject* object) {
  SwitcherShard& shard = ShardOf(object->object_no());
  MutexLock lock(&shard.mutex);
  shard.objects[object->object_no()] = object;
}

void ObjectCacheIO::UnpublishObjectUnmutexed(int64_t object_no) {
  SwitcherShard& shard = ShardOf(object_no);
  MutexLock lock(&shard.mutex);
  shard.objects.erase(object_no);
}

void ObjectCacheIO::TouchObjectUnmutexed(CachedObject* object) {
  const int64_t now = NowNanos();
  const int64_t previous = object->ExchangeLastAccessTime(now);
  dirty_objects_.erase({previous, object->object_no()});
  // An object whose mutex is busy is mostly one being loaded or written
  // back, which holds it for a whole round trip to the data service: waiting
  // for it here would hold the cache mutex that long and stall every other
  // reader and prefetch of the stripe behind one transfer. Its last known
  // state serves instead; a stale entry is dropped by the throttle, and a
  // write enters its object again after writing. An object whose flag says
  // clean is taken at its word without its mutex (every read of a cached
  // object comes here): a write that dirtied it and has not refreshed the
  // flag yet enters the object itself when it does.
  bool dirty = object->is_dirty();
  if (dirty && object->mutex()->TryLock()) {
    dirty = object->RefreshIsDirtyUnmutexed();
    object->mutex()->Unlock();
  }
  if (dirty) dirty_objects_.insert({now, object->object_no()});
}

CachedObject* ObjectCacheIO::GetOrCreateObject(int64_t object_no, int64_t begin,
                                               int64_t size, bool no_eviction,
                                               bool force_blocked,
                                               bool throttle,
                                               std::optional<int64_t> value,
                                               AccessPattern pattern) {
  CachedObject* object = nullptr;
  {
    // A cached object is taken under one hold of the mutex.
    SpinningMutexLock lock(&cache_mutex_);
    if (cache_.find(object_no) != cache_.end()) {
      object = GetOrCreateUnmutexed(object_no, no_eviction, force_blocked,
                                    value, pattern);
    } else if (throttle) {
      ThrottleDirtyObjects();
    }
  }
  if (object == nullptr) {
    if (!no_eviction) EvictForObjectAllocation(1, true);
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, no_eviction, force_blocked, value,
                                  pattern);
  }
  // Most reads reserve nothing new; the shared count is left alone then.
  if (const int64_t reserved = object->ReserveMemory(Range(begin, size));
      reserved != 0) {
    current_cache_size_allocated_bytes_.fetch_add(reserved);
  }
  return object;
}

CachedObject* ObjectCacheIO::GetOrCreateEcObject(
    int64_t object_no, bool force_blocked_a, int64_t memory_request,
    bool no_eviction, bool pin, bool force_blocked_b,
    std::optional<int64_t> value, AccessPattern pattern) {
  bool missing;
  {
    MutexLock lock(&cache_mutex_);
    missing = cache_.find(object_no) == cache_.end();
  }
  if (missing && !no_eviction) EvictForObjectAllocation(true);
  CachedObject* object;
  {
    MutexLock lock(&cache_mutex_);
    object = GetOrCreateUnmutexed(object_no, force_blocked_a, force_blocked_b,
                                  value, pattern);
    if (pin) object->Pin();
  }
  current_cache_size_allocated_bytes_.fetch_add(
      object->AllocateMemory(memory_request, no_eviction));
  return object;
}

void ObjectCacheIO::Close() {
  operations_in_flight_.WaitForNoReferences();
  {
    // Queued prefetches would fill the table again behind the drops.
    MutexLock lock(&prefetch_queue_mutex_);
    prefetch_queue_.clear();
  }
  while (prefetch_tasks_->tasks_running() > 0) SleepForMicroseconds(1000);
  DropAllObjects();
  {
    // What is still dirty now could not be written back: the flush that
    // failed has told the caller. Nobody can write it any more, so it goes,
    // loudly; objects that users still hold or pin stay for them.
    ReadMostlyWriterLock io_lock(&io_mutex_);
    MutexLock lock(&cache_mutex_);
    for (auto it = cache_.begin(); it != cache_.end();) {
      CachedObject* object = it->second;
      if (object->IsPinned() || object->refcount()->value() > 1) {
        ++it;
        continue;
      }
      VN_LOG(kLogError) << "Discarding unwritten data of file " << file_id_;
      GetCacheMetrics().dropped_data_due_to_close_error.Increment();
      DropForce(&it);
    }
  }
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    timer = eviction_timer_;
  }
  if (timer) timer->Cancel();
}

void ObjectCacheIO::DropAllObjects() {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    CachedObject* object = it->second;
    const int64_t object_no = it->first;
    if (IsLogLevelEnabled(kLogError)) {
      bool dirty;
      {
        MutexLock object_lock(object->mutex());
        dirty = object->RefreshIsDirtyUnmutexed();
      }
      if (dirty) {
        VN_LOG(kLogError) << file_id_ << " Object " << object_no
                          << " is still dirty on close.";
      }
    }
    const bool pinned = object->IsPinned();
    const bool has_references = object->refcount()->value() > 0;
    if (!DropIfClean(&it, false, true, false)) {
      VN_LOG(kLogError) << "Object " << object_no
                        << " was not dropped. Object pinned: " << pinned
                        << " has references: " << has_references;
    }
  }
}

bool ObjectCacheIO::has_eviction_timer() {
  MutexLock lock(&timer_mutex_);
  return eviction_timer_ != nullptr;
}

bool ObjectCacheIO::eviction_timer_scheduled() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&timer_mutex_);
    timer = eviction_timer_;
  }
  // Not under timer_mutex_: the timer's callback takes it under the
  // timer's mutex, which is_scheduled takes.
  return timer != nullptr && timer->is_scheduled();
}

// --- Drops ------------------------------------------------------------------

void ObjectCacheIO::AccountDroppedObjectUnmutexed(CachedObject* object) {
  CacheMetrics& metrics = GetCacheMetrics();
  dirty_objects_.erase({object->last_access_time(), object->object_no()});
  number_of_objects_.fetch_sub(1);
  metrics.current_cache_size_objects.DecrementBy(1);
  const int64_t released = object->ReleaseMemory();
  const int64_t remaining =
      current_cache_size_allocated_bytes_.fetch_sub(released) - released;
  VN_CHECK(remaining >= 0) << file_id_ << " object " << object->object_no()
                           << " current_cache_size_allocated_bytes_ "
                           << remaining;
  if (cache_.empty()) allocator_->UnregisterCache();
}

bool ObjectCacheIO::DropIfClean(CacheTable::iterator* it, bool force_pinned,
                                bool wait, bool holding_reference) {
  VN_CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  if (object->IsPinned() && !force_pinned) {
    ++*it;
    return false;
  }
  // Out of its shard's list first: from here on only the cache mutex's
  // holders find it, and the references TryRemove counts are all taken.
  UnpublishObjectUnmutexed(object->object_no());
  bool removed = false;
  // Runs before this function returns or throws, cache_mutex_ still held.
  CallOnDestruct keep([&] {
    cache_mutex_.AssertHeld();
    if (!removed) PublishObjectUnmutexed(object);
  });
  removed = object->TryRemove(wait, holding_reference);
  if (!removed) {
    ++*it;
    return false;
  }
  *it = cache_.erase(*it);
  AccountDroppedObjectUnmutexed(object);
  VN_CHECK(!object->is_dirty())
      << file_id_ << " object " << object->object_no();
  delete object;
  AnalyseAndMaybeStartHandlePrefetchQueue();
  return true;
}

bool ObjectCacheIO::DropForce(CacheTable::iterator* it) {
  VN_CHECK(*it != cache_.end());
  CachedObject* object = (*it)->second;
  bool dirty;
  {
    MutexLock object_lock(object->mutex());
    object->WaitForAsyncWrite(&object_lock);
    dirty = object->RefreshIsDirtyUnmutexed();
  }
  UnpublishObjectUnmutexed(object->object_no());
  *it = cache_.erase(*it);
  AccountDroppedObjectUnmutexed(object);
  object->refcount()->Decrease();
  // Users that still hold a reference (coding rows) must be gone before the
  // object is; the table no longer hands it out.
  object->refcount()->WaitForNoReferences();
  delete object;
  return !dirty;
}

bool ObjectCacheIO::DropIfCleanByNumber(int64_t object_no) {
  return DropIfCleanOrAbsent(object_no, /*if_absent=*/false);
}

void ObjectCacheIO::LetGoOfFinishedObject(int64_t object_no) {
  MutexLock lock(&cache_mutex_);
  const int64_t n = finished_objects_let_go_.load();
  recent_let_gos_[n % kRecentLetGos] = object_no;
  finished_objects_let_go_.store(n + 1);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return;
  // A busy object stays; whoever holds it lets it go (see
  // ReleasePrefetchedObject).
  try {
    DropIfClean(&it, false, false, false);
  } catch (const MutexNotAcquiredException&) {
  }
}

bool ObjectCacheIO::LetGoSinceUnmutexed(int64_t object_no,
                                        int64_t planned) const {
  const int64_t n = finished_objects_let_go_.load();
  // Let-gos older than the ring are forgotten: the prefetch runs then.
  for (int64_t i = std::max(planned, n - kRecentLetGos); i < n; ++i) {
    if (recent_let_gos_[i % kRecentLetGos] == object_no) return true;
  }
  return false;
}

void ObjectCacheIO::ReleasePrefetchedObject(CachedObject* object,
                                            std::optional<int64_t> planned) {
  const int64_t object_no = object->object_no();
  object->refcount()->Decrease();
  // The reference is given back before the cache mutex is taken, and a
  // finishing read marks the object before it takes the mutex to drop it:
  // whichever of the two comes second sees what the other did, so the
  // object never stays behind both.
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return;
  if (!it->second->fully_read() &&
      !(planned.has_value() && LetGoSinceUnmutexed(object_no, *planned))) {
    return;
  }
  try {
    DropIfClean(&it, false, false, false);
  } catch (const MutexNotAcquiredException&) {
  }
}

bool ObjectCacheIO::DropCleanObject(int64_t object_no) {
  return DropIfCleanOrAbsent(object_no, /*if_absent=*/true);
}

bool ObjectCacheIO::DropIfCleanOrAbsent(int64_t object_no, bool if_absent) {
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return if_absent;
  // The drop is a courtesy: a busy object simply stays.
  try {
    return DropIfClean(&it, false, false, false);
  } catch (const MutexNotAcquiredException&) {
    return false;
  }
}

bool ObjectCacheIO::TryDropIfClean(int64_t object_no, bool holding_reference) {
  if (!cache_mutex_.TryLock()) return false;
  AdoptedLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return false;
  try {
    return DropIfClean(&it, false, false, holding_reference);
  } catch (const MutexNotAcquiredException&) {
    return false;
  }
}

void ObjectCacheIO::DiscardAllObjects() {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  DiscardAllObjectsUnmutexed();
}

void ObjectCacheIO::DiscardAllObjectsUnmutexed() {
  // What was written is given up: no sync may send it again.
  unsynced_copies_.Drop();
  while (!cache_.empty()) {
    auto it = cache_.begin();
    if (it->second->is_dirty()) {
      VN_LOG(kLogError) << "Discarding unwritten data of file " << file_id_;
    }
    DropForce(&it);
  }
}

void ObjectCacheIO::ReleaseEcObject(int64_t object_no, CachedObject* object,
                                    int kind) {
  bool dirty = false;
  if (kind != kReleaseForce) {
    MutexLock object_lock(object->mutex());
    dirty = object->RefreshIsDirtyUnmutexed();
  }
  if (kind == kReleaseForce || dirty) {
    MutexLock lock(&cache_mutex_);
    auto it = cache_.find(object_no);
    object->refcount()->Decrease();
    if (it != cache_.end()) DropForce(&it);
  } else {
    object->Unpin();
    object->refcount()->Decrease();
    if (kind == kReleaseDropIfClean) DropIfCleanByNumber(object_no);
  }
  try {
    EvictForObjectAllocation(false);
  } catch (const MutexNotAcquiredException&) {
  }
}

// --- Eviction ---------------------------------------------------------------

void ObjectCacheIO::EvictForObjectAllocation(int64_t count, bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCacheMetrics().evict_for_object_allocation);
  const int64_t limit = MemoryLimit();
  auto needs_room = [&] {
    const int64_t allocated = current_cache_size_allocated_bytes_.load();
    return allocated > 0 && limit < allocated + object_size_ * count;
  };
  if (!needs_room()) return;
  while (true) {
    const int r = EvictOneObject(wait);
    if (r != 1 && count == 0) return;
    if (r == 0) {
      // Nothing of ours can go now: users, write-backs or other caches
      // have to free memory first.
      SleepForMicroseconds(100);
      GetCacheMetrics().allocation_wait.Increment();
    }
    if (!needs_room()) return;
  }
}

void ObjectCacheIO::EvictForObjectAllocation(bool blocking) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetCacheMetrics().evict_for_object_allocation);
  const int64_t limit = std::max<int64_t>(0, MemoryLimit());
  while (current_cache_size_allocated_bytes_.load() > limit) {
    if (EvictOneObject(blocking) == 0) return;
  }
}

int ObjectCacheIO::EvictOneObject(bool blocking) {
  GetCacheMetrics().evict_object.Increment();
  while (true) {
    int64_t dropped = -1;
    int outcome;
    // Two scopes, not one lock chosen at run time: the lock analysis must
    // see the cache mutex held across the step.
    if (blocking) {
      MutexLock lock(&cache_mutex_);
      outcome = EvictOneObjectUnmutexed(blocking, &dropped);
    } else {
      MutexLock lock(&cache_mutex_, kTryLock);
      outcome = EvictOneObjectUnmutexed(blocking, &dropped);
    }
    if (outcome == kEvictAgain) continue;
    // Outside the cache mutex: the callback reaches the file's detectors.
    if (outcome == 1 && object_dropped_cb_) object_dropped_cb_(dropped);
    return outcome;
  }
}

int ObjectCacheIO::EvictOneObjectUnmutexed(bool blocking, int64_t* dropped) {
  CacheMetrics& metrics = GetCacheMetrics();
  const int64_t now = NowNanos();
  auto it = cache_.begin();
  for (; it != cache_.end(); ++it) {
    if (!it->second->is_dirty() && !it->second->IsBusyOrRecentlyUsed(now)) {
      break;
    }
  }
  if (it == cache_.end()) {
    const int64_t chosen = ChooseObjectToEvict(!blocking);
    if (chosen == -1) {
      metrics.evict_nothing_found.Increment();
      return 0;
    }
    it = cache_.find(chosen);
  }
  CachedObject* object = it->second;
  const int64_t object_no = it->first;
  if (object->IsPinned()) return 0;
  if (!is_ec_file_) {
    MutexLock object_lock(object->mutex());
    if (object->WriteBackUnmutexed(
            &object_lock, false, config_->enable_direct_writebacks(), false)) {
      metrics.evict_dirty_object.Increment();
    }
  }
  if (DropIfClean(&it, false, blocking, false)) {
    *dropped = object_no;
    return 1;
  }
  metrics.eviction_failed.Increment();
  return kEvictAgain;
}

int64_t ObjectCacheIO::ChooseObjectToEvict(bool no_dirty) {
  CacheMetrics& metrics = GetCacheMetrics();
  int64_t clean = -1;
  int64_t clean_time = 0;
  int64_t dirty = -1;
  int64_t dirty_time = 0;
  for (const auto& [object_no, object] : cache_) {
    const int64_t accessed = object->last_access_time();
    if (accessed == 0 || object->IsPinned()) continue;
    const int64_t references = object->refcount()->value();
    bool dirty_candidate = false;
    if (references < 2) {
      if (object->AllPrefetchRangesDiscarded()) {
        metrics.evict_chose_prefetched_discarded_object.Increment();
        return object_no;
      }
      dirty_candidate = object->is_dirty();
      if (!dirty_candidate) {
        if (clean == -1 || accessed < clean_time) {
          clean = object_no;
          clean_time = accessed;
        }
        continue;
      }
    } else if (references == 2 && !no_dirty) {
      MutexLock object_lock(object->mutex());
      dirty_candidate = object->write_to_osd_in_progress();
    }
    if (dirty_candidate && (dirty == -1 || accessed < dirty_time)) {
      dirty = object_no;
      dirty_time = accessed;
    }
  }
  if (clean != -1) {
    metrics.evict_chose_clean_object.Increment();
    return clean;
  }
  if (!no_dirty && dirty != -1) {
    metrics.evict_chose_dirty_object.Increment();
    return dirty;
  }
  return -1;
}

void ObjectCacheIO::EvictObject(int64_t object_no) {
  VN_CHECK(!is_ec_file_);
  MutexLock lock(&cache_mutex_);
  auto it = cache_.find(object_no);
  if (it == cache_.end()) return;
  {
    CachedObject* object = it->second;
    MutexLock object_lock(object->mutex());
    if (object->WriteBackUnmutexed(
            &object_lock, false, config_->enable_direct_writebacks(), false)) {
      GetCacheMetrics().evict_dirty_object.Increment();
    }
  }
  const bool dropped = DropIfClean(&it, false, true, false);
  VN_CHECK(dropped == true) << file_id_ << " object " << object_no;
  lock.Unlock();
  if (object_dropped_cb_) object_dropped_cb_(object_no);
}

bool ObjectCacheIO::MakeRoomForObject() {
  CacheMetrics& metrics = GetCacheMetrics();
  const int64_t limit = MemoryLimit();
  int64_t allocated = current_cache_size_allocated_bytes_.load();
  while (allocated > 0 && limit < allocated + object_size_) {
    metrics.evict_object.Increment();
    MutexLock lock(&cache_mutex_);
    const int64_t now = NowNanos();
    auto it = cache_.begin();
    for (; it != cache_.end(); ++it) {
      if (!it->second->is_dirty() && !it->second->IsBusyOrRecentlyUsed(now)) {
        break;
      }
    }
    if (it == cache_.end()) {
      metrics.evict_nothing_found.Increment();
      return false;
    }
    CachedObject* object = it->second;
    const int64_t object_no = it->first;
    if (object->IsPinned()) return false;
    if (!is_ec_file_) {
      MutexLock object_lock(object->mutex());
      if (object->WriteBackUnmutexed(&object_lock, false,
                                     config_->enable_direct_writebacks(),
                                     false)) {
        metrics.evict_dirty_object.Increment();
      }
    }
    if (DropIfClean(&it, false, true, false)) {
      lock.Unlock();
      if (object_dropped_cb_) object_dropped_cb_(object_no);
      allocated = current_cache_size_allocated_bytes_.load();
    } else {
      metrics.eviction_failed.Increment();
    }
  }
  return true;
}

// --- Periodic cleanup
// ---------------------------------------------------------

void ObjectCacheIO::MaybeStartEvictionTimer() {
  if (!config_->caching_enabled() || config_->is_direct_mode() ||
      cache_cleanup_interval_s.Get() == 0) {
    return;
  }
  MutexLock lock(&timer_mutex_);
  if (eviction_timer_) return;
  std::weak_ptr<ObjectCacheIO> weak = weak_from_this();
  eviction_timer_ = std::make_shared<RegisteredTimer>(
      "ObjectCacheIO::PerformPeriodicEviction", [weak] {
        if (std::shared_ptr<ObjectCacheIO> cache = weak.lock()) {
          cache->PerformPeriodicEviction();
        }
      });
  try {
    GetDefaultTimer()->ScheduleAsync(eviction_timer_,
                                     cache_cleanup_interval_s.Get() * 1000);
  } catch (const VarneloException& e) {
    // An interval the timer refuses leaves periodic eviction off; eviction
    // on allocation still bounds the cache.
    VN_LOG(kLogError) << "Cache clean up of file " << file_id_
                      << " not scheduled: " << e.what();
  }
}

void ObjectCacheIO::PerformPeriodicEviction() {
  try {
    CleanupBypassSwitchers();
    EvictUnusedObjects();
    if (!config_->is_direct_mode()) EvictForObjectAllocation(false);
  } catch (const MutexNotAcquiredException&) {
    // Busy: try again next round.
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Unexpected error during cache clean up of file "
                      << file_id_ << ": " << e.what();
  }
  std::shared_ptr<RegisteredTimer> timer;
  {
    if (!cache_mutex_.TryLock()) {
      MutexLock timer_lock(&timer_mutex_);
      timer = eviction_timer_;
    } else {
      AdoptedLock lock(&cache_mutex_);
      MutexLock timer_lock(&timer_mutex_);
      if (cache_.empty()) {
        // The next first object starts a new timer. The timer object
        // lives on until this callback has returned.
        std::shared_ptr<RegisteredTimer> released = std::move(eviction_timer_);
        eviction_timer_.reset();
        return;
      }
      timer = eviction_timer_;
    }
  }
  // Close lets go of the timer before it cancels it, so a run that began
  // in between finds none here when another thread holds the cache mutex.
  if (timer == nullptr) return;
  timer->Reschedule(cache_cleanup_interval_s.Get() * 1000);
}

void ObjectCacheIO::CleanupBypassSwitchers() {
  const int64_t now = NowCoarseSeconds();
  for (SwitcherShard& shard : switcher_shards_) {
    // A busy shard is left for the next round.
    if (!shard.mutex.TryLock()) continue;
    for (auto it = shard.switchers.begin(); it != shard.switchers.end();) {
      if (it->second.InUse(now)) {
        ++it;
      } else {
        it = shard.switchers.erase(it);
      }
    }
    shard.mutex.Unlock();
  }
}

void ObjectCacheIO::EvictUnusedObjects() {
  CacheMetrics& metrics = GetCacheMetrics();
  MutexLock lock(&cache_mutex_, kTryLock);
  const int64_t now = NowNanos();
  const int64_t interval_ns = cache_cleanup_interval_s.Get() * 1000000000;
  const int64_t prefetch_ns =
      evict_prefetched_data_timeout_s.Get() * 1000000000;
  const int64_t dirty_ns =
      int64_t{cache_cleanup_dirty_data_timeout_s.Get()} * 1000000000;
  for (auto it = cache_.begin(); it != cache_.end();) {
    CachedObject* object = it->second;
    if (object->refcount()->value() > 1 || object->IsPinned()) {
      ++it;
      continue;
    }
    const int64_t idle = std::max<int64_t>(0, now - object->last_access_time());
    if (!object->AllPrefetchRangesDiscarded() &&
        idle <= (object->is_fresh_prefetch() ? prefetch_ns : interval_ns)) {
      ++it;
      continue;
    }
    metrics.evict_unused_object.Increment();
    if (idle > dirty_ns && config_->last_async_writeback_succeeded() &&
        object->is_dirty() && object->refcount()->value() <= 1) {
      object->MaybeStartAsyncWriteBack();
      ++it;
      continue;
    }
    const int64_t object_no = it->first;
    if (DropIfClean(&it, false, false, false) && object_dropped_cb_) {
      object_dropped_cb_(object_no);
    }
  }
}

// --- Write-back support
// ----------------------------------------------------------

void ObjectCacheIO::DeallocateInObject(int64_t object_no, int64_t offset,
                                       int64_t length, IoCallback callback) {
  ReadMostlyWriterLock io_lock(&io_mutex_);
  MutexLock lock(&cache_mutex_);
  for (auto& [number, object] : cache_) {
    MutexLock object_lock(object->mutex());
    object->WriteBackUnmutexed(&object_lock, false, false, false);
  }
  CachedObject* object = GetOrCreateUnmutexed(
      object_no, false, false, std::nullopt, AccessPattern::kRandom);
  CallOnDestruct release([object] { object->refcount()->Decrease(); });
  current_cache_size_allocated_bytes_.fetch_add(
      object->ReserveMemory(Range(0, object_size_)));
  object->Deallocate(offset, length);
  if (callback) callback(length);
}

void ObjectCacheIO::ThrottleDirtyObjects() {
  CacheMetrics& metrics = GetCacheMetrics();
  const int64_t now = NowNanos();
  const int64_t delay = cache_max_writeback_delay_ms.Get() * 1000000;
  if (now - last_limit_adjustment_ns_ > delay && new_object_writes_ >= 3) {
    if (limit_lowered_) {
      limit_lowered_ = false;
    } else {
      const int64_t raised =
          dirty_object_limit_ <= 4
              ? dirty_object_limit_ + 2
              : dirty_object_limit_ + (dirty_object_limit_ + 1) / 2;
      dirty_object_limit_ =
          std::min<int64_t>(raised, cache_max_dirty_objects.Get());
    }
    last_limit_adjustment_ns_ = now;
    new_object_writes_ = 1;
  } else {
    ++new_object_writes_;
  }
  if (static_cast<int64_t>(dirty_objects_.size()) >= dirty_object_limit_) {
    for (auto it = dirty_objects_.begin(); it != dirty_objects_.end();) {
      auto found = cache_.find(it->second);
      if (found == cache_.end() || !found->second->is_dirty()) {
        it = dirty_objects_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto entry = dirty_objects_.begin(); entry != dirty_objects_.end();) {
    auto found = cache_.find(entry->second);
    if (found == cache_.end()) {
      entry = dirty_objects_.erase(entry);
      continue;
    }
    const int64_t age = now - entry->first;
    if (age <= delay &&
        static_cast<int64_t>(dirty_objects_.size()) < dirty_object_limit_) {
      return;
    }
    CachedObject* object = found->second;
    if (!object->RefreshIsDirty()) {
      entry = dirty_objects_.erase(entry);
      continue;
    }
    const int64_t references = object->refcount()->value();
    if (references > 2 ||
        references - 1 != (object->write_to_osd_in_progress() ? 1 : 0)) {
      object->MaybeStartAsyncWriteBack();
      ++entry;
      continue;
    }
    if (age > delay && !limit_lowered_) {
      limit_lowered_ = true;
      dirty_object_limit_ = std::max<int64_t>(
          3, std::min<int64_t>(dirty_object_limit_,
                               static_cast<int64_t>(dirty_objects_.size())) -
                 1);
    }
    dirty_objects_.erase(entry);
    {
      MutexLock object_lock(object->mutex());
      if (object->WriteBackUnmutexed(&object_lock, false,
                                     config_->enable_direct_writebacks(),
                                     false)) {
        metrics.evict_dirty_object.Increment();
      }
    }
    try {
      DropIfClean(&found, false, false, false);
    } catch (const MutexNotAcquiredException&) {
    }
    return;
  }
}

// --- Bypass switching
// -----------------------------------------------------------

ObjectCacheIO::SwitcherShard& ObjectCacheIO::ShardOf(int64_t object_no) {
  return switcher_shards_[static_cast<uint64_t>(object_no) % kSwitcherShards];
}

BypassSwitcher& ObjectCacheIO::SwitcherShard::Find(int64_t object_no) {
  auto it = switchers.find(object_no);
  VN_CHECK(it != switchers.end()) << "object " << object_no;
  return it->second;
}

BypassSwitcher* ObjectCacheIO::StartCachedOperation(int64_t object_no) {
  SwitcherShard& shard = ShardOf(object_no);
  MutexLock lock(&shard.mutex);
  while (shard.all_objects_cached) shard.all_objects_cached_cond.Wait(&lock);
  BypassSwitcher& switcher = shard.switchers[object_no];
  switcher.StartCachedOperation(&lock);
  return &switcher;
}

CachedObject* ObjectCacheIO::StartCachedOperationOnCachedObject(
    int64_t object_no, BypassSwitcher** switcher) {
  SwitcherShard& shard = ShardOf(object_no);
  MutexLock lock(&shard.mutex);
  while (shard.all_objects_cached) shard.all_objects_cached_cond.Wait(&lock);
  *switcher = &shard.switchers[object_no];
  (*switcher)->StartCachedOperation(&lock);
  auto it = shard.objects.find(object_no);
  if (it == shard.objects.end()) return nullptr;
  it->second->refcount()->Increase();
  return it->second;
}

void ObjectCacheIO::EndCachedOperation(int64_t object_no) {
  SwitcherShard& shard = ShardOf(object_no);
  MutexLock lock(&shard.mutex);
  shard.Find(object_no).EndCachedOperation();
}

bool ObjectCacheIO::MaybeStartBypassOperationAndMaybeWait(int64_t object_no) {
  SwitcherShard& shard = ShardOf(object_no);
  {
    MutexLock lock(&shard.mutex);
    while (shard.all_objects_cached) shard.all_objects_cached_cond.Wait(&lock);
    BypassSwitcher& switcher = shard.switchers[object_no];
    bool must_evict = false;
    if (!switcher.TryStartBypassOperation(&lock, &must_evict)) return false;
    if (!must_evict) return true;
    if (is_ec_file_) {
      // Coding rows manage the objects of erasure-coded stripes; nothing
      // is evicted for them.
      switcher.EvictionDone();
      return true;
    }
  }
  bool evicted = true;
  try {
    EvictObject(object_no);
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Eviction of object " << object_no << " of file "
                        << file_id_ << " for uncached I/O failed: " << e.what();
    evicted = false;
  }
  MutexLock lock(&shard.mutex);
  BypassSwitcher& switcher = shard.Find(object_no);
  if (evicted) {
    switcher.EvictionDone();
  } else {
    switcher.EvictionFailed();
  }
  return evicted;
}

void ObjectCacheIO::EndBypassOperation(int64_t object_no) {
  SwitcherShard& shard = ShardOf(object_no);
  MutexLock lock(&shard.mutex);
  shard.Find(object_no).EndBypassOperation();
}

void ObjectCacheIO::HoldAllObjectsCached() {
  // Shard by shard, always in the same order: a second holder waits at the
  // first shard the first holder took, holding none itself.
  for (SwitcherShard& shard : switcher_shards_) {
    MutexLock lock(&shard.mutex);
    // A second holder waits for the first to let go; both would otherwise
    // share one flag.
    while (shard.all_objects_cached) shard.all_objects_cached_cond.Wait(&lock);
    shard.all_objects_cached = true;
    for (auto& [object_no, switcher] : shard.switchers) {
      switcher.StartCachedOperation(&lock);
    }
  }
}

void ObjectCacheIO::ReleaseAllObjectsCached() {
  for (SwitcherShard& shard : switcher_shards_) {
    MutexLock lock(&shard.mutex);
    for (auto& [object_no, switcher] : shard.switchers) {
      switcher.EndCachedOperation();
    }
    shard.all_objects_cached = false;
    shard.all_objects_cached_cond.NotifyAll();
  }
}

}  // namespace varnelo
