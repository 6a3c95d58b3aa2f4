// Copyright the libvarnelo authors.

#include "cache/common/block_mutex.h"

#include "base/log.h"
#include "cache/common/cache_metrics.h"

namespace varnelo {

BlockMutex::~BlockMutex() {
  MutexLock lock(&mutex_);
  VN_CHECK(locked_blocks_.empty())
      << locked_blocks_.size() << " blocks still locked, first "
      << *locked_blocks_.begin();
}

bool BlockMutex::IsAnyBlockLockedUnmutexed(int64_t first, int64_t last) const {
  auto it = locked_blocks_.lower_bound(first);
  return it != locked_blocks_.end() && *it <= last;
}

bool BlockMutex::IsAnyBlockLocked(int64_t first, int64_t last) const {
  MutexLock lock(&mutex_);
  return IsAnyBlockLockedUnmutexed(first, last);
}

void BlockMutex::Lock(int64_t first, int64_t last) {
  VN_CHECK(first <= last) << "blocks " << first << ".." << last;
  MutexLock lock(&mutex_);
  while (IsAnyBlockLockedUnmutexed(first, last)) {
    GaugeMetricWithStats& waiting =
        GetCacheMetrics().blocked_waiting_for_same_block_direct_io;
    waiting.Increment();
    condition_.Wait(&lock);
    waiting.DecrementBy(1);
  }
  for (int64_t block = first; block <= last; ++block) {
    VN_CHECK(locked_blocks_.insert(block).second == true) << "block " << block;
  }
}

void BlockMutex::Unlock(int64_t first, int64_t last) {
  VN_CHECK(first <= last) << "blocks " << first << ".." << last;
  MutexLock lock(&mutex_);
  for (int64_t block = first; block <= last; ++block) {
    VN_CHECK(locked_blocks_.erase(block) == 1) << "block " << block;
  }
  condition_.NotifyAll();
}

}  // namespace varnelo
