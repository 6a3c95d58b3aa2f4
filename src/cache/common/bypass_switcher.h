// Copyright the libvarnelo authors.
//
// BypassSwitcher lets one object of a stripe's cache be served through the
// cache or directly, never both at once: cached and bypass (direct)
// operations on the object exclude each other, and the first bypass
// operation after cached use has the object evicted first. The owning
// cache keeps one per object number and removes idle ones.
//
// Thread-safety: it has no lock of its own; every call but
// EndCachedOperation must run under the owning cache's mutex for it (the
// mutex of the switcher's shard), which the waiting calls take as the lock
// to wait with. EndCachedOperation may run without it (the count of cached
// operations and the last use are atomics, and nothing waits for cached
// operations to end); once it has returned the owner may remove the
// switcher, so the caller must not touch it any more.

#ifndef VARNELO_CACHE_COMMON_BYPASS_SWITCHER_H_
#define VARNELO_CACHE_COMMON_BYPASS_SWITCHER_H_

#include <atomic>
#include <cstdint>

#include "threads/mutex.h"

namespace varnelo {

// One object's switch between cached and bypass operation. States: cached
// (no bypass in flight; after cached use the next bypass must evict),
// evicting (new operations wait), bypass (cached operations wait), bypass
// disabled (after a failed eviction every bypass request is refused).
class BypassSwitcher {
 public:
  // Last used now.
  BypassSwitcher();

  BypassSwitcher(const BypassSwitcher&) = delete;
  BypassSwitcher& operator=(const BypassSwitcher&) = delete;

  // Counts a cached operation, then waits while bypass operations are in
  // flight; from then on the next bypass must evict. `owner_lock` holds
  // the owner's mutex.
  void StartCachedOperation(MutexLock* owner_lock);
  // With or without the owner's mutex (see above).
  void EndCachedOperation();

  // Waits while an eviction runs. Refuses (false: go through the cache)
  // while cached operations are in flight or bypass is disabled. Else
  // counts the bypass operation and returns true; when it is the first in
  // flight after cached use, sets `must_evict`: the owner then evicts the
  // object outside its mutex and reports EvictionDone or EvictionFailed.
  bool TryStartBypassOperation(MutexLock* owner_lock, bool* must_evict);
  void EndBypassOperation();

  void EvictionDone();
  // Also ends the bypass operation that asked for the eviction; the object
  // stays in cached mode for the switcher's lifetime.
  void EvictionFailed();

  // Operations are in flight, or the last one ended less than
  // "cache-cleanup-bypass-switcher-timeout-s" seconds before `now_s`
  // (monotonic seconds). The owner's cleanup removes switchers not in use.
  bool InUse(int64_t now_s) const;

  int32_t bypass_ops() const { return bypass_ops_; }
  int32_t cached_ops() const { return cached_ops_.load(); }
  bool needs_eviction() const { return needs_eviction_; }
  bool evicting() const { return evicting_; }
  bool bypass_disabled() const { return bypass_disabled_; }
  int64_t last_used_s() const { return last_used_s_.load(); }

 private:
  void Touch();

  int32_t bypass_ops_ = 0;
  // Raised under the owner's mutex, lowered with or without it. Bypass
  // requests are refused while it is above 0.
  std::atomic<int32_t> cached_ops_{0};
  ConditionVariable condition_;
  bool needs_eviction_ = true;
  bool evicting_ = false;
  bool bypass_disabled_ = false;
  std::atomic<int64_t> last_used_s_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_BYPASS_SWITCHER_H_
