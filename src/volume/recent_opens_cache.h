// Copyright the libvarnelo authors.
//
// A small map with least-recently-used eviction: the recent opens of the
// files of one volume, keyed by file id, each with the global time of its
// last open and the size and truncate epoch it had then. The page-cache
// decision of the open path compares them with what the next open finds.
//
//   RecentOpensCache recent(cache.GetMaxSize());
//   RecentOpen previous;
//   if (recent.Update(file_id, {now_ms, size, epoch}, &previous)) ... compare
//   ...
//
// Thread-safety: every method may be called from any thread; mutex_ guards
// the map and the list, and eviction happens inside the same critical
// section as the update that caused it.

#ifndef VARNELO_VOLUME_RECENT_OPENS_CACHE_H_
#define VARNELO_VOLUME_RECENT_OPENS_CACHE_H_

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

struct RecentOpen {
  int64_t open_time_ms = 0;
  int64_t size_in_bytes = 0;
  int64_t truncate_epoch = 0;

  friend bool operator==(const RecentOpen&, const RecentOpen&) = default;
};

class RecentOpensCache {
 public:
  // At most `capacity` entries; a capacity of 0 or less keeps none.
  explicit RecentOpensCache(int64_t capacity) : capacity_(capacity) {}
  RecentOpensCache(const RecentOpensCache&) = delete;
  RecentOpensCache& operator=(const RecentOpensCache&) = delete;

  // Stores `value` as the most recent use of the key. When the key was
  // present, its old value goes to `previous` (not null) and the result is
  // true; a new key beyond the capacity evicts the least recently used.
  bool Update(int64_t key, const RecentOpen& value, RecentOpen* previous)
      EXCLUDES(mutex_);

  int64_t size() const EXCLUDES(mutex_);
  bool Contains(int64_t key) const EXCLUDES(mutex_);

 private:
  using Order = std::list<std::pair<int64_t, RecentOpen>>;

  // Removes the least recently used entry; the cache must not be empty.
  void EraseLruUnmutexed() REQUIRES(mutex_);

  const int64_t capacity_;
  mutable Mutex mutex_;
  // Most recently used first.
  Order order_ GUARDED_BY(mutex_);
  std::unordered_map<int64_t, Order::iterator> map_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_RECENT_OPENS_CACHE_H_
