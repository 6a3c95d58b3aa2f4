// Copyright the libvarnelo authors.
//
// An unbounded first-in-first-out queue for many producers and many
// consumers, spread over shards so that they rarely meet on one lock.
//
// Every push takes a ticket; push ticket t lands in shard t mod N. Every
// pop takes a ticket as well and waits in shard k mod N for exactly the
// item of push ticket k. Items therefore leave in push-ticket order: each
// is delivered exactly once, and the items of one producer come out in the
// order it pushed them, even when another producer is slow to finish its
// push (its item then holds up only the consumer whose ticket it is).
//
//   ConcurrentQueue<Event> events(64);
//   events.Push(event);            // never blocks on room
//   events.Pop(&event);            // waits for an item
//   if (events.TryPop(&event)) ... // false at once when none is there
//
// Thread-safety: every method may be called from any thread. At most one
// shard lock is held at a time.

#ifndef VARNELO_THREADS_CONCURRENT_QUEUE_H_
#define VARNELO_THREADS_CONCURRENT_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "base/thread_annotations.h"
#include "threads/mutex.h"
#include "base/log.h"

namespace varnelo {

template <typename T>
class ConcurrentQueue {
 public:
  explicit ConcurrentQueue(int64_t shard_count)
      : shard_count_(shard_count), shards_(new Shard[shard_count]) {
    VN_CHECK(shard_count > 0) << shard_count;
  }

  ConcurrentQueue(const ConcurrentQueue&) = delete;
  ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

  // Appends an item; waits for nothing but one shard's lock. When
  // `was_empty` is given it receives whether no unclaimed item was queued
  // before this one.
  void Push(T item, bool* was_empty = nullptr) {
    int64_t ticket = push_ticket_.fetch_add(1, std::memory_order_acq_rel);
    Shard& shard = shards_[ticket % shard_count_];
    {
      MutexLock lock(&shard.mutex);
      auto position = shard.items.end();
      // Pushes of one shard almost always land in ticket order.
      while (position != shard.items.begin() &&
             std::prev(position)->first > ticket) {
        --position;
      }
      shard.items.emplace(position, ticket, std::move(item));
      // The waiters of a shard wait for different tickets: wake them all.
      if (shard.waiters > 0) shard.condition.NotifyAll();
    }
    int64_t before = available_.fetch_add(1, std::memory_order_acq_rel);
    if (was_empty != nullptr) *was_empty = before <= 0;
  }

  // Takes the next item, waiting as long as needed.
  void Pop(T* out) {
    int64_t ticket = pop_ticket_.fetch_add(1, std::memory_order_acq_rel);
    available_.fetch_sub(1, std::memory_order_acq_rel);
    TakeItem(ticket, out);
  }

  // Takes the next item when its push has at least begun and no waiting
  // consumer holds its ticket; false at once otherwise. A null `out`
  // drops the item.
  bool TryPop(T* out) {
    // The ticket is taken only when its push is under way, so the wait
    // below lasts at most until that producer finishes its push. (Taking
    // a claim first and a ticket afterwards could leave this call with a
    // ticket whose push is still to come.)
    int64_t ticket = pop_ticket_.load(std::memory_order_acquire);
    do {
      if (ticket >= push_ticket_.load(std::memory_order_acquire)) return false;
    } while (!pop_ticket_.compare_exchange_weak(ticket, ticket + 1,
                                                std::memory_order_acq_rel));
    available_.fetch_sub(1, std::memory_order_acq_rel);
    TakeItem(ticket, out);
    return true;
  }

  // Items pushed minus items taken or waited for: above 0 means items
  // that no consumer has claimed yet.
  int64_t available() const {
    return available_.load(std::memory_order_acquire);
  }

 private:
  struct alignas(64) Shard {
    Mutex mutex;
    ConditionVariable condition;
    std::deque<std::pair<int64_t, T>> items GUARDED_BY(mutex);
    int32_t waiters GUARDED_BY(mutex) = 0;
  };

  // Waits in its shard for the item of push ticket `ticket`.
  void TakeItem(int64_t ticket, T* out) {
    Shard& shard = shards_[ticket % shard_count_];
    MutexLock lock(&shard.mutex);
    for (;;) {
      for (auto it = shard.items.begin(); it != shard.items.end(); ++it) {
        if (it->first != ticket) continue;
        if (out != nullptr) *out = std::move(it->second);
        shard.items.erase(it);
        return;
      }
      ++shard.waiters;
      shard.condition.Wait(&lock);
      --shard.waiters;
    }
  }

  const int64_t shard_count_;
  std::unique_ptr<Shard[]> shards_;
  std::atomic<int64_t> push_ticket_{0};
  std::atomic<int64_t> pop_ticket_{0};
  std::atomic<int64_t> available_{0};
};

}  // namespace varnelo

#endif  // VARNELO_THREADS_CONCURRENT_QUEUE_H_
