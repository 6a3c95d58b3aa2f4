// Copyright the libvarnelo authors.

#include "volume/recent_opens_cache.h"

#include "base/log.h"

namespace varnelo {

bool RecentOpensCache::Update(int64_t key, const RecentOpen& value,
                              RecentOpen* previous) {
  VN_CHECK(previous != nullptr) << "value != nullptr";
  MutexLock lock(&mutex_);
  auto found = map_.find(key);
  if (found != map_.end()) {
    *previous = found->second->second;
    found->second->second = value;
    order_.splice(order_.begin(), order_, found->second);
    return true;
  }
  order_.emplace_front(key, value);
  map_.emplace(key, order_.begin());
  while (!order_.empty() && static_cast<int64_t>(map_.size()) > capacity_) {
    EraseLruUnmutexed();
  }
  return false;
}

void RecentOpensCache::EraseLruUnmutexed() {
  VN_CHECK(!order_.empty()) << "tail_ != nullptr";
  map_.erase(order_.back().first);
  order_.pop_back();
}

int64_t RecentOpensCache::size() const {
  MutexLock lock(&mutex_);
  return static_cast<int64_t>(map_.size());
}

bool RecentOpensCache::Contains(int64_t key) const {
  MutexLock lock(&mutex_);
  return map_.count(key) != 0;
}

}  // namespace varnelo
