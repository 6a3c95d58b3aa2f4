// Copyright the libvarnelo authors.
//
// rpc::RequestQueue: the queue of requests that wait for their connection
// to send them. Many threads push (every caller of SendRequest) and several
// pop (whoever currently sends, and whoever fails everything on a reset),
// so the queue is split into shards with a lock each: the n-th push goes to
// shard n mod shards, the n-th pop to shard n mod shards as well.
//
// A pop first reserves an element by decrementing the size; only then does
// it take a pop ticket. Every reservation is backed by a push that has
// already taken its ticket, so a pop whose shard is still empty waits only
// for the push that its ticket pairs with to append its element. Nothing is
// lost or taken twice; order is first-in-first-out per shard, not overall.
//
//   RequestQueue<std::shared_ptr<ClientRequest>> queue(10 * cpus);
//   queue.Push(request);
//   std::shared_ptr<ClientRequest> next;
//   while (queue.TryPop(&next)) ...
//
// Thread-safety: every method may be called from any thread.

#ifndef VARNELO_NET_REQUEST_QUEUE_H_
#define VARNELO_NET_REQUEST_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo::rpc {

template <typename T>
class RequestQueue {
 public:
  // `shards` must be at least 1.
  explicit RequestQueue(int64_t shards)
      : nr_shards_(shards), shards_(new Shard[static_cast<size_t>(shards)]) {
    VN_CHECK(shards >= 1) << shards;
  }

  RequestQueue(const RequestQueue&) = delete;
  RequestQueue& operator=(const RequestQueue&) = delete;

  // Appends `element`. When `was_empty` is given it receives whether the
  // queue held nothing (no unreserved element) before.
  void Push(T element, bool* was_empty = nullptr) {
    Shard& shard = ShardOf(push_ticket_.fetch_add(1));
    {
      MutexLock lock(&shard.mutex);
      shard.queue.push_back(std::move(element));
      if (shard.waiters > 0) shard.not_empty.NotifyOne();
    }
    const int64_t before = size_.fetch_add(1);
    if (was_empty != nullptr) *was_empty = before <= 0;
  }

  // Takes an element into `out` (dropped when `out` is null). False at once
  // when the queue holds no unreserved element.
  bool TryPop(T* out = nullptr) {
    for (;;) {
      if (size_.fetch_sub(1) >= 1) break;
      // Nothing to reserve: give the unit back. Still negative before the
      // give-back: nothing arrived meanwhile. Otherwise a push landed
      // between the two steps, and another try may get it.
      if (size_.fetch_add(1) < 0) return false;
    }
    Shard& shard = ShardOf(pop_ticket_.fetch_add(1));
    MutexLock lock(&shard.mutex);
    while (shard.queue.empty()) {
      ++shard.waiters;
      shard.not_empty.Wait(&lock);
      --shard.waiters;
    }
    if (out != nullptr) *out = std::move(shard.queue.front());
    shard.queue.pop_front();
    return true;
  }

  // Elements pushed and not yet reserved; briefly negative while pops race.
  int64_t size() const { return size_.load(); }
  bool empty() const { return size() <= 0; }

 private:
  struct Shard {
    Mutex mutex;
    ConditionVariable not_empty;
    std::deque<T> queue GUARDED_BY(mutex);
    int32_t waiters GUARDED_BY(mutex) = 0;
  };

  Shard& ShardOf(int64_t ticket) {
    return shards_[static_cast<size_t>(ticket % nr_shards_)];
  }

  const int64_t nr_shards_;
  std::atomic<int64_t> push_ticket_{0};
  std::atomic<int64_t> pop_ticket_{0};
  std::atomic<int64_t> size_{0};
  const std::unique_ptr<Shard[]> shards_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_REQUEST_QUEUE_H_
