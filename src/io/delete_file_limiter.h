// Copyright the libvarnelo authors.
//
// DeleteFileLimiter: bounds the deletes of storage files that one volume
// has in flight at the data services and how many may wait in a backlog.
// Producers block while the backlog is full; queued deletes go out as
// earlier ones complete; the destructor waits for every accepted delete.
// Deletes are fire-and-forget: a failed one is counted and logged, never
// retried and never reported to the producer.
//
//   limiter.Enqueue(std::move(stub), std::move(request), priority);
//
// Limits: the tunables delete_concurrency_limit (in flight) and
// delete_backlog_limit (queued), read at each use.
//
// Thread-safety: mutex_ guards the queue and the waits; in_flight_ and
// pending_ are atomics so completions can count without the lock. Deletes
// are sent from the producer's thread (when none is in flight) or from the
// RPC callback threads completing earlier deletes.

#ifndef VARNELO_IO_DELETE_FILE_LIMITER_H_
#define VARNELO_IO_DELETE_FILE_LIMITER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace osd {
class StorageService;
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace varnelo {

class RpcControl;

class DeleteFileLimiter {
 public:
  // One delete: a stub made for it alone (targeting one device), the
  // prepared request, its priority.
  struct Entry {
    std::unique_ptr<osd::StorageService> stub;
    std::unique_ptr<osd::StorageServiceRequest> request;
    int32_t priority = 0;

    explicit operator bool() const { return stub != nullptr; }
  };

  DeleteFileLimiter();
  // Waits until every accepted delete has completed.
  ~DeleteFileLimiter();

  DeleteFileLimiter(const DeleteFileLimiter&) = delete;
  DeleteFileLimiter& operator=(const DeleteFileLimiter&) = delete;

  // Accepts a delete; blocks while the backlog is full. When the current
  // operation is interrupted while blocked, throws PosixErrorException
  // "Delete operation interrupted" (EINTR) within about a second, and
  // `stub` and `request` stay with the caller. Otherwise both move in.
  void Enqueue(std::unique_ptr<osd::StorageService>&& stub,
               std::unique_ptr<osd::StorageServiceRequest>&& request,
               int32_t priority) EXCLUDES(mutex_);

  int32_t in_flight() const { return in_flight_.load(); }
  int32_t pending() const { return pending_.load(); }

 private:
  struct InFlightDelete;

  // The oldest queued entry when a slot is free; an empty one otherwise.
  Entry PopNext() EXCLUDES(mutex_);
  // Sends entries while PopNext gives one.
  void Dispatch() EXCLUDES(mutex_);
  void DeleteCompleted(InFlightDelete* in_flight) EXCLUDES(mutex_);
  void DecrementPending() EXCLUDES(mutex_);

  Mutex mutex_;
  std::deque<Entry> queue_ GUARDED_BY(mutex_);
  std::atomic<int32_t> in_flight_{0};
  std::atomic<int32_t> pending_{0};
  ConditionVariable drained_;
  ConditionVariable backlog_space_;
};

}  // namespace varnelo

#endif  // VARNELO_IO_DELETE_FILE_LIMITER_H_
