// Copyright the libvarnelo authors.
//
// VerbQueue: the limit on outstanding work requests of one kind on one
// queue pair, with a first-in-first-out backlog for the work that waits.
// Post takes a place (lock-free) and posts at once, or queues the entry;
// when a posted work request completes, HandOn passes its place to the
// oldest waiting entry or frees it.
//
// After queueing an entry, Post tries once more for a place: without that,
// an entry queued just after the last place holder looked into the empty
// backlog would wait until the next post, possibly for ever.
//
// StripedBlockingQueue: the backlog, a multi-producer multi-consumer FIFO
// split into stripes that pushers and poppers take in ticket order, so
// that they rarely meet on one lock.
//
// Thread-safety: all operations may be called from any thread. The post
// function runs on the thread that granted the place, without any lock of
// the queue held.

#ifndef VARNELO_RDMA_VERB_QUEUE_H_
#define VARNELO_RDMA_VERB_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

template <typename T>
class StripedBlockingQueue {
 public:
  explicit StripedBlockingQueue(int stripes)
      : stripes_(static_cast<size_t>(stripes > 0 ? stripes : 1)) {}

  void Push(T entry, bool* was_empty = nullptr) {
    Stripe& stripe = stripes_[push_ticket_.fetch_add(1) % stripes_.size()];
    {
      MutexLock lock(&stripe.mutex);
      stripe.entries.push_back(std::move(entry));
      if (stripe.waiting > 0) stripe.cv.NotifyOne();
    }
    const int64_t before = size_.fetch_add(1);
    if (was_empty != nullptr) *was_empty = before == 0;
  }

  bool TryPop(T* entry) {
    while (true) {
      const int64_t before = size_.fetch_sub(1);
      if (before > 0) break;
      // A push that arrived meanwhile leaves something to claim again.
      if (size_.fetch_add(1) < 0) return false;
    }
    Stripe& stripe = stripes_[pop_ticket_.fetch_add(1) % stripes_.size()];
    MutexLock lock(&stripe.mutex);
    while (stripe.entries.empty()) {
      // The push holding the same ticket has counted but not appended yet.
      ++stripe.waiting;
      stripe.cv.Wait(&lock);
      --stripe.waiting;
    }
    *entry = std::move(stripe.entries.front());
    stripe.entries.pop_front();
    return true;
  }

  int64_t size() const { return size_.load(); }

 private:
  struct Stripe {
    Mutex mutex;
    ConditionVariable cv;
    std::deque<T> entries GUARDED_BY(mutex);
    int waiting GUARDED_BY(mutex) = 0;
  };

  std::vector<Stripe> stripes_;
  std::atomic<uint64_t> push_ticket_{0};
  std::atomic<uint64_t> pop_ticket_{0};
  std::atomic<int64_t> size_{0};
};

template <typename Entry>
class VerbQueue {
 public:
  using PostFunction = std::function<void(Entry)>;

  VerbQueue(int32_t limit, int stripes, PostFunction post)
      : limit_(limit), backlog_(stripes), post_(std::move(post)) {}

  void Post(Entry entry) {
    if (in_flight_.fetch_add(1) < limit_) {
      post_(std::move(entry));
      return;
    }
    in_flight_.fetch_sub(1);
    backlog_.Push(std::move(entry));
    // Every place may have been handed back between our look and the push.
    if (in_flight_.fetch_add(1) < limit_) {
      HandOn();
    } else {
      in_flight_.fetch_sub(1);
    }
  }

  // Takes a place for work that is never queued (a keep-alive); false when
  // none is free. The holder gives it back with HandOn.
  bool TryTakePlace() {
    if (in_flight_.fetch_add(1) < limit_) return true;
    in_flight_.fetch_sub(1);
    return false;
  }

  // Passes a place on to the oldest waiting entry, or frees it.
  void HandOn() {
    Entry entry;
    if (backlog_.TryPop(&entry)) {
      post_(std::move(entry));
    } else {
      in_flight_.fetch_sub(1);
    }
  }

  // Pops every waiting entry and gives it to `cancel`.
  void CancelBacklogged(const std::function<void(Entry)>& cancel) {
    Entry entry;
    while (backlog_.TryPop(&entry)) cancel(std::move(entry));
  }

  int32_t in_flight() const { return in_flight_.load(); }
  int64_t queued() const { return backlog_.size() < 0 ? 0 : backlog_.size(); }
  int32_t limit() const { return limit_; }

  std::string ToString() const {
    return "in flight: " + std::to_string(in_flight()) + "/" +
           std::to_string(limit_) + ", queued: " + std::to_string(queued());
  }

 private:
  const int32_t limit_;
  StripedBlockingQueue<Entry> backlog_;
  const PostFunction post_;
  std::atomic<int32_t> in_flight_{0};
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_VERB_QUEUE_H_
