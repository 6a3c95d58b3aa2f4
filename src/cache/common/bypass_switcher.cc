// Copyright the libvarnelo authors.

#include "cache/common/bypass_switcher.h"

#include "base/log.h"
#include "cache/common/cache_tunables.h"
#include "time/clock.h"

namespace varnelo {

BypassSwitcher::BypassSwitcher()
    : last_used_s_(Clock::Get()->NowSteadySeconds()) {}

void BypassSwitcher::Touch() {
  // Every cached operation on the object ends here: the stamp moves once a
  // second, and a store of the value it holds would still take the line
  // from the other readers of the object.
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  if (last_used_s_.load(std::memory_order_relaxed) != now_s) {
    last_used_s_.store(now_s);
  }
}

void BypassSwitcher::StartCachedOperation(MutexLock* owner_lock) {
  cached_ops_.fetch_add(1);
  // Counted before waiting, so that no new bypass starts meanwhile.
  while (bypass_ops_ > 0) condition_.Wait(owner_lock);
  // The cache may hold the object's data again once this operation has
  // run; no bypass (nor its eviction) starts before it has ended.
  needs_eviction_ = true;
}

void BypassSwitcher::EndCachedOperation() {
  // The last use first: once the count is down, the owner's cleanup may
  // remove the switcher (not before the stamp is old, though).
  Touch();
  const int32_t before = cached_ops_.fetch_sub(1);
  VN_CHECK(before > 0) << before;
}

bool BypassSwitcher::TryStartBypassOperation(MutexLock* owner_lock,
                                             bool* must_evict) {
  *must_evict = false;
  while (evicting_) condition_.Wait(owner_lock);
  if (cached_ops_ > 0 || bypass_disabled_) return false;
  ++bypass_ops_;
  if (bypass_ops_ == 1 && needs_eviction_) {
    *must_evict = true;
    evicting_ = true;
  }
  return true;
}

void BypassSwitcher::EndBypassOperation() {
  VN_CHECK(bypass_ops_ > 0) << bypass_ops_;
  --bypass_ops_;
  Touch();
  if (bypass_ops_ == 0) condition_.NotifyAll();
}

void BypassSwitcher::EvictionDone() {
  needs_eviction_ = false;
  evicting_ = false;
  condition_.NotifyAll();
}

void BypassSwitcher::EvictionFailed() {
  VN_CHECK(bypass_ops_ > 0) << bypass_ops_;
  --bypass_ops_;
  evicting_ = false;
  bypass_disabled_ = true;
  condition_.NotifyAll();
}

bool BypassSwitcher::InUse(int64_t now_s) const {
  if (bypass_ops_ > 0 || cached_ops_.load() > 0) return true;
  // Kept while recently used: it remembers that the object was evicted
  // already, or that it must stay cached.
  return now_s - last_used_s_.load() <
         cache_cleanup_bypass_switcher_timeout_s.Get();
}

}  // namespace varnelo
