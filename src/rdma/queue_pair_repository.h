// Copyright the libvarnelo authors.
//
// QueuePairRepository: the live queue pairs, by verbs context and
// queue-pair number, so that a work completion, which names its queue pair
// only by number, finds it. The repository's reference keeps a queue pair
// alive until its entry is removed.
//
// Thread-safety: every operation may be called from any thread. Callbacks
// of the iterations run without the repository's lock held, on a copy of
// the entries.

#ifndef VARNELO_RDMA_QUEUE_PAIR_REPOSITORY_H_
#define VARNELO_RDMA_QUEUE_PAIR_REPOSITORY_H_

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "rdma/queue_pair.h"
#include "threads/mutex.h"

namespace varnelo {

class QueuePairRepository {
 public:
  explicit QueuePairRepository(int num_contexts);

  void Add(const std::shared_ptr<QueuePair>& queue_pair);
  std::shared_ptr<QueuePair> GetQueuePair(int context_id,
                                          uint32_t qp_num) const;
  void Remove(int context_id, uint32_t qp_num);
  void IterateOverQueuePairs(
      int context_id,
      const std::function<void(const std::shared_ptr<QueuePair>&, uint32_t)>&
          callback) const;
  void CloseAllQueuePairs();
  bool empty() const;
  void Clear();
  bool RemoveQueuePairIfDead(int context_id, uint32_t qp_num);
  void RemoveDeadQueuePairs();
  void CheckAllQueuePairs();
  int64_t num_contexts() const { return num_contexts_; }

 private:
  using Map = std::unordered_map<uint32_t, std::shared_ptr<QueuePair>>;
  // Closes a queue pair whose provider queue pair is in the error state;
  // true once it is closed and nobody else holds it.
  static bool IsDead(const std::shared_ptr<QueuePair>& queue_pair);
  std::vector<std::shared_ptr<QueuePair>> Snapshot(int context_id) const;

  const int64_t num_contexts_;
  mutable Mutex mutex_;
  std::vector<Map> maps_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_REPOSITORY_H_
