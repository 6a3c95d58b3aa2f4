// Copyright the libvarnelo authors.
//
// ObjectCacheAllocator: the process-wide memory budget of the object
// caches.
//
// Every stripe's object cache draws the memory of its cached data from this
// one budget: it reserves bytes before it fills an object and gives them
// back when the object goes. Allocate waits while the budget is exhausted;
// each cache learns its share (the total divided by the active caches) and
// evicts down to it.
//
//   std::shared_ptr<ObjectCacheAllocator> budget = ObjectCacheAllocator::Get();
//   ObjectCacheReservation memory = budget->Reserve(object_size);  // may wait
//   ...                          // given back when `memory` goes
//
// The total is sized from the usable memory of the process (the smaller of
// its control group's limit and the machine's memory): 128 MiB below
// 640 MiB, else a fifth of it.
//
// Waiting: every release, every reservation and every raise of the total
// wakes all waiters, and each takes its bytes only when they fit, so a
// waiter that fits is never left asleep behind one that does not. A
// request larger than the whole total can never fit: it is granted when
// nothing else is reserved, so it delays others instead of waiting for
// ever.
//
// Thread-safety: every method may be called from any thread; mutex_
// guards every member but the atomic share, which it only serialises the
// writes of. Lock order: a cached object's mutex may be held
// while calling in; the allocator calls nothing outside itself but metrics
// and the log while holding mutex_.

#ifndef VARNELO_CACHE_COMMON_OBJECT_CACHE_ALLOCATOR_H_
#define VARNELO_CACHE_COMMON_OBJECT_CACHE_ALLOCATOR_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class ObjectCacheReservation;

class ObjectCacheAllocator {
 public:
  // Usable memory below this gives the fixed total kSmallMemoryCacheSize.
  static constexpr int64_t kSmallMemoryLimit = int64_t{640} << 20;
  static constexpr int64_t kSmallMemoryCacheSize = int64_t{128} << 20;

  // The process's instance, made on first use with GetDefaultTotalCacheSize.
  static std::shared_ptr<ObjectCacheAllocator> Get();
  // The total that Get would choose now.
  static int64_t GetDefaultTotalCacheSize();
  // The total for `usable_memory` bytes of usable memory.
  static int64_t TotalCacheSizeForMemory(int64_t usable_memory);

  // A budget of its own (Get's instance, or one for a test); sets the
  // gauge "/client/cache/max_cache_size_bytes".
  explicit ObjectCacheAllocator(int64_t total_cache_size);
  ~ObjectCacheAllocator();

  ObjectCacheAllocator(const ObjectCacheAllocator&) = delete;
  ObjectCacheAllocator& operator=(const ObjectCacheAllocator&) = delete;

  // Reserves `size` (>= 0) bytes, waiting until they fit. Pair every call
  // with Deallocate(size), or use Reserve. Never wait here holding a
  // cached object's mutex: the eviction that would give memory back may
  // need that very mutex. Under it, use TryAllocate and let eviction catch
  // up.
  void Allocate(int64_t size) EXCLUDES(mutex_);
  // Reserves `size` bytes only when they fit now.
  bool TryAllocate(int64_t size) EXCLUDES(mutex_);
  // Gives back `size` reserved bytes; more than is reserved fails an
  // internal check.
  void Deallocate(int64_t size) EXCLUDES(mutex_);

  // Allocate / TryAllocate whose bytes go back when the result is
  // destroyed. TryReserve's result is empty (size 0) when they did not fit.
  // The allocator must outlive the reservation.
  ObjectCacheReservation Reserve(int64_t size);
  ObjectCacheReservation TryReserve(int64_t size);

  // One cache's share: the total divided by the active caches, or the
  // total when none is active. Takes no lock (the caches ask on every
  // read of an object read to its end): the share as of the last change
  // of the total or of the active caches that this thread can see.
  int64_t GetCurrentMaxCacheSizeBytes() const;
  // Counts a cache as active (gauge "/client/cache/current_active_caches").
  void RegisterCache() EXCLUDES(mutex_);
  void UnregisterCache() EXCLUDES(mutex_);

  // Replaces the total; waiters that fit under a raised total go on.
  void SetTotalCacheSize(int64_t bytes) EXCLUDES(mutex_);

  int64_t GetTotalCacheSize() const EXCLUDES(mutex_);
  int64_t GetCurrentCacheSize() const EXCLUDES(mutex_);
  int64_t GetPeakCacheSize() const EXCLUDES(mutex_);
  int32_t GetNumberOfActiveCaches() const EXCLUDES(mutex_);
  // Allocators waiting in Allocate now.
  int32_t GetNumberOfWaiters() const EXCLUDES(mutex_);
  // Current size divided by the total.
  double GetUtilization() const EXCLUDES(mutex_);

 private:
  bool FitsUnmutexed(int64_t size) const REQUIRES(mutex_);
  void AccountReservationUnmutexed(int64_t size) REQUIRES(mutex_);
  // Recomputes share_bytes_ after the total or the active caches changed.
  void UpdateShareUnmutexed() REQUIRES(mutex_);

  mutable Mutex mutex_;
  int64_t total_cache_size_ GUARDED_BY(mutex_);
  int64_t current_cache_size_ GUARDED_BY(mutex_) = 0;
  int64_t peak_cache_size_ GUARDED_BY(mutex_) = 0;
  int32_t number_of_active_caches_ GUARDED_BY(mutex_) = 0;
  int32_t waiters_ GUARDED_BY(mutex_) = 0;
  // total_cache_size_ / number_of_active_caches_ (the total when none is
  // active); written under mutex_, read without it.
  std::atomic<int64_t> share_bytes_;
  ConditionVariable condition_;
};

// Bytes reserved from an ObjectCacheAllocator, given back on destruction.
// Movable, not copyable; an empty reservation holds nothing.
//
// Thread-safety: one reservation belongs to one owner at a time.
class ObjectCacheReservation {
 public:
  ObjectCacheReservation() = default;
  ~ObjectCacheReservation() { Release(); }

  ObjectCacheReservation(ObjectCacheReservation&& other) noexcept;
  ObjectCacheReservation& operator=(ObjectCacheReservation&& other) noexcept;
  ObjectCacheReservation(const ObjectCacheReservation&) = delete;
  ObjectCacheReservation& operator=(const ObjectCacheReservation&) = delete;

  int64_t size() const { return size_; }
  bool empty() const { return allocator_ == nullptr; }
  // Gives the bytes back now.
  void Release();

 private:
  friend class ObjectCacheAllocator;
  ObjectCacheReservation(ObjectCacheAllocator* allocator, int64_t size)
      : allocator_(allocator), size_(size) {}

  ObjectCacheAllocator* allocator_ = nullptr;
  int64_t size_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_OBJECT_CACHE_ALLOCATOR_H_
