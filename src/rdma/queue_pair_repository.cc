// Copyright the libvarnelo authors.

#include "rdma/queue_pair_repository.h"

#include "base/log.h"
#include "time/clock.h"

namespace varnelo {

QueuePairRepository::QueuePairRepository(int num_contexts)
    : num_contexts_(num_contexts), maps_(static_cast<size_t>(num_contexts)) {}

void QueuePairRepository::Add(const std::shared_ptr<QueuePair>& queue_pair) {
  const int context_id = queue_pair->GetVerbsContextId();
  VN_CHECK(context_id >= 0 && context_id < num_contexts_);
  MutexLock lock(&mutex_);
  const bool success =
      maps_[context_id]
          .emplace(queue_pair->GetQueuePairNumber(), queue_pair)
          .second;
  VN_CHECK(success) << queue_pair->GetQueuePairNumber();
}

std::shared_ptr<QueuePair> QueuePairRepository::GetQueuePair(
    int context_id, uint32_t qp_num) const {
  VN_CHECK(context_id >= 0 && context_id < num_contexts_);
  MutexLock lock(&mutex_);
  auto found = maps_[context_id].find(qp_num);
  return found == maps_[context_id].end() ? nullptr : found->second;
}

void QueuePairRepository::Remove(int context_id, uint32_t qp_num) {
  VN_CHECK(context_id >= 0 && context_id < num_contexts_);
  std::shared_ptr<QueuePair> removed;  // Released after the lock.
  MutexLock lock(&mutex_);
  auto found = maps_[context_id].find(qp_num);
  const bool success = found != maps_[context_id].end();
  VN_CHECK(success) << qp_num;
  removed = std::move(found->second);
  maps_[context_id].erase(found);
}

std::vector<std::shared_ptr<QueuePair>> QueuePairRepository::Snapshot(
    int context_id) const {
  std::vector<std::shared_ptr<QueuePair>> entries;
  MutexLock lock(&mutex_);
  for (const auto& [number, queue_pair] : maps_[context_id]) {
    entries.push_back(queue_pair);
  }
  return entries;
}

void QueuePairRepository::IterateOverQueuePairs(
    int context_id,
    const std::function<void(const std::shared_ptr<QueuePair>&, uint32_t)>&
        callback) const {
  VN_CHECK(context_id >= 0 && context_id < num_contexts_);
  for (const auto& queue_pair : Snapshot(context_id)) {
    callback(queue_pair, queue_pair->GetQueuePairNumber());
  }
}

void QueuePairRepository::CloseAllQueuePairs() {
  for (int context = 0; context < num_contexts_; ++context) {
    for (const auto& queue_pair : Snapshot(context)) {
      VN_LOG(kLogInfo) << "qp=" << queue_pair->GetQueuePairNumber()
                       << ": closing because of server shutdown";
      queue_pair->Close(true);
    }
  }
}

bool QueuePairRepository::empty() const {
  MutexLock lock(&mutex_);
  for (const Map& map : maps_) {
    if (!map.empty()) return false;
  }
  return true;
}

void QueuePairRepository::Clear() {
  std::vector<Map> released;
  MutexLock lock(&mutex_);
  released.swap(maps_);
  maps_.resize(static_cast<size_t>(num_contexts_));
}

bool QueuePairRepository::IsDead(const std::shared_ptr<QueuePair>& queue_pair) {
  if (queue_pair->GetQueuePairState() != IBV_QPS_ERR) return false;
  queue_pair->Close(true);
  // The caller's copy and the repository's reference.
  return queue_pair->IsFullyClosed() && queue_pair.use_count() <= 2;
}

bool QueuePairRepository::RemoveQueuePairIfDead(int context_id,
                                                uint32_t qp_num) {
  std::shared_ptr<QueuePair> queue_pair = GetQueuePair(context_id, qp_num);
  if (queue_pair == nullptr || !IsDead(queue_pair)) return false;
  MutexLock lock(&mutex_);
  auto found = maps_[context_id].find(qp_num);
  if (found == maps_[context_id].end() || found->second != queue_pair)
    return false;
  maps_[context_id].erase(found);
  return true;
}

void QueuePairRepository::RemoveDeadQueuePairs() {
  for (int context = 0; context < num_contexts_; ++context) {
    for (const auto& queue_pair : Snapshot(context)) {
      const uint32_t number = queue_pair->GetQueuePairNumber();
      if (!IsDead(queue_pair)) continue;
      MutexLock lock(&mutex_);
      auto found = maps_[context].find(number);
      if (found != maps_[context].end() && found->second == queue_pair) {
        maps_[context].erase(found);
      }
    }
  }
}

void QueuePairRepository::CheckAllQueuePairs() {
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  for (int context = 0; context < num_contexts_; ++context) {
    for (const auto& queue_pair : Snapshot(context)) {
      queue_pair->MaybeSendKeepAlive(now);
    }
  }
  RemoveDeadQueuePairs();
}

}  // namespace varnelo
