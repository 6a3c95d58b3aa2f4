// Copyright the libvarnelo authors.

#include "cache/common/object_cache_allocator.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/system_info.h"
#include "cache/common/cache_metrics.h"
#include "time/clock.h"

namespace varnelo {

std::shared_ptr<ObjectCacheAllocator> ObjectCacheAllocator::Get() {
  static const std::shared_ptr<ObjectCacheAllocator> instance =
      std::make_shared<ObjectCacheAllocator>(GetDefaultTotalCacheSize());
  return instance;
}

int64_t ObjectCacheAllocator::GetDefaultTotalCacheSize() {
  return TotalCacheSizeForMemory(GetPhysicalMemory());
}

int64_t ObjectCacheAllocator::TotalCacheSizeForMemory(int64_t usable_memory) {
  if (usable_memory < kSmallMemoryLimit) return kSmallMemoryCacheSize;
  return usable_memory / 5;
}

ObjectCacheAllocator::ObjectCacheAllocator(int64_t total_cache_size)
    : total_cache_size_(total_cache_size), share_bytes_(total_cache_size) {
  VN_CHECK(total_cache_size >= 0) << "total cache size " << total_cache_size;
  GetCacheMetrics().max_cache_size_bytes.Set(total_cache_size);
}

ObjectCacheAllocator::~ObjectCacheAllocator() {
  MutexLock lock(&mutex_);
  VN_CHECK(waiters_ == 0) << "allocator destroyed with " << waiters_
                          << " waiters";
}

bool ObjectCacheAllocator::FitsUnmutexed(int64_t size) const {
  // Written so that no sum can overflow, whatever size the caller asks.
  return size <= total_cache_size_ - current_cache_size_;
}

void ObjectCacheAllocator::AccountReservationUnmutexed(int64_t size) {
  CacheMetrics& metrics = GetCacheMetrics();
  metrics.allocation_size.Add(size, 1);
  current_cache_size_ += size;
  peak_cache_size_ = std::max(peak_cache_size_, current_cache_size_);
  metrics.current_cache_size_bytes.IncrementBy(size);
}

void ObjectCacheAllocator::Allocate(int64_t size) {
  VN_CHECK(size >= 0) << "size " << size;
  MutexLock lock(&mutex_);
  // A request beyond the whole total never fits: it goes on alone, once
  // nothing else is reserved, instead of waiting for ever. Nothing at all
  // never waits, also while a lowered total is still exceeded.
  auto may_proceed = [&]() REQUIRES(mutex_) {
    return size == 0 || FitsUnmutexed(size) || current_cache_size_ == 0;
  };
  if (!may_proceed()) {
    CacheMetrics& metrics = GetCacheMetrics();
    metrics.blocked_waiting_for_memory.Increment();
    metrics.current_blocked_waiting_for_memory.IncrementBy(1);
    ++waiters_;
    const int64_t started = Clock::Get()->NowSteadyNanos();
    while (!may_proceed()) condition_.Wait(&lock);
    metrics.blocked_waiting_for_memory_time.Add(
        Clock::Get()->NowSteadyNanos() - started, 1);
    --waiters_;
    metrics.current_blocked_waiting_for_memory.DecrementBy(1);
  }
  AccountReservationUnmutexed(size);
}

bool ObjectCacheAllocator::TryAllocate(int64_t size) {
  VN_CHECK(size >= 0) << "size " << size;
  MutexLock lock(&mutex_);
  if (!FitsUnmutexed(size)) return false;
  AccountReservationUnmutexed(size);
  return true;
}

void ObjectCacheAllocator::Deallocate(int64_t size) {
  VN_CHECK(size >= 0) << "size " << size;
  MutexLock lock(&mutex_);
  VN_CHECK(current_cache_size_ >= size)
      << "current " << current_cache_size_ << ", released " << size;
  current_cache_size_ -= size;
  GetCacheMetrics().current_cache_size_bytes.DecrementBy(size);
  // All, not one: the waiter woken first may still not fit and would keep
  // the turn from a smaller one behind it that does.
  if (waiters_ > 0) condition_.NotifyAll();
}

ObjectCacheReservation ObjectCacheAllocator::Reserve(int64_t size) {
  Allocate(size);
  return ObjectCacheReservation(this, size);
}

ObjectCacheReservation ObjectCacheAllocator::TryReserve(int64_t size) {
  if (!TryAllocate(size)) return ObjectCacheReservation();
  return ObjectCacheReservation(this, size);
}

int64_t ObjectCacheAllocator::GetCurrentMaxCacheSizeBytes() const {
  return share_bytes_.load(std::memory_order_relaxed);
}

void ObjectCacheAllocator::UpdateShareUnmutexed() {
  VN_CHECK(number_of_active_caches_ >= 0) << number_of_active_caches_;
  share_bytes_.store(number_of_active_caches_ == 0
                         ? total_cache_size_
                         : total_cache_size_ / number_of_active_caches_,
                     std::memory_order_relaxed);
}

void ObjectCacheAllocator::RegisterCache() {
  MutexLock lock(&mutex_);
  GetCacheMetrics().current_active_caches.IncrementBy(1);
  ++number_of_active_caches_;
  UpdateShareUnmutexed();
}

void ObjectCacheAllocator::UnregisterCache() {
  MutexLock lock(&mutex_);
  GetCacheMetrics().current_active_caches.DecrementBy(1);
  --number_of_active_caches_;
  UpdateShareUnmutexed();
}

void ObjectCacheAllocator::SetTotalCacheSize(int64_t bytes) {
  VN_CHECK(bytes >= 0) << "total cache size " << bytes;
  VN_LOG(kLogInfo) << "Setting total object cache size to " << bytes
                   << " bytes";
  MutexLock lock(&mutex_);
  total_cache_size_ = bytes;
  UpdateShareUnmutexed();
  GetCacheMetrics().max_cache_size_bytes.Set(bytes);
  // A raised total may let waiters go on; nothing else would wake them.
  if (waiters_ > 0) condition_.NotifyAll();
}

int64_t ObjectCacheAllocator::GetTotalCacheSize() const {
  MutexLock lock(&mutex_);
  return total_cache_size_;
}

int64_t ObjectCacheAllocator::GetCurrentCacheSize() const {
  MutexLock lock(&mutex_);
  return current_cache_size_;
}

int64_t ObjectCacheAllocator::GetPeakCacheSize() const {
  MutexLock lock(&mutex_);
  return peak_cache_size_;
}

int32_t ObjectCacheAllocator::GetNumberOfActiveCaches() const {
  MutexLock lock(&mutex_);
  return number_of_active_caches_;
}

int32_t ObjectCacheAllocator::GetNumberOfWaiters() const {
  MutexLock lock(&mutex_);
  return waiters_;
}

double ObjectCacheAllocator::GetUtilization() const {
  MutexLock lock(&mutex_);
  if (total_cache_size_ == 0) return current_cache_size_ > 0 ? 1.0 : 0.0;
  return static_cast<double>(current_cache_size_) /
         static_cast<double>(total_cache_size_);
}

ObjectCacheReservation::ObjectCacheReservation(
    ObjectCacheReservation&& other) noexcept
    : allocator_(std::exchange(other.allocator_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ObjectCacheReservation& ObjectCacheReservation::operator=(
    ObjectCacheReservation&& other) noexcept {
  if (this != &other) {
    Release();
    allocator_ = std::exchange(other.allocator_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void ObjectCacheReservation::Release() {
  if (allocator_ == nullptr) return;
  allocator_->Deallocate(size_);
  allocator_ = nullptr;
  size_ = 0;
}

}  // namespace varnelo
