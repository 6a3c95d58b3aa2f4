// Copyright the libvarnelo authors.
//
// One asynchronous I/O context of the C interface: a pool of workers named
// "aio_" and the id, a bound on the requests in flight (the depth given at
// set-up) and a sharded completion queue.
//
// A request goes: submitted (a task of the pool) -> waiting for a slot ->
// in flight (carried out through the adapter with the submitter's cloned
// operation context) -> finished (slot freed) -> delivered (event queued,
// or the application's callback run on a worker of this pool, never on
// the file layer's thread that finished the transfer) -> collected.
// `outstanding_` counts the requests from submission to delivery; a
// context with outstanding requests or uncollected events is not
// destroyed (varnelo_aio_destroy says EAGAIN), and its destructor first
// waits until nothing is outstanding. A context that is destroyed is first
// retired, in one step with that check: a submission that found it before
// fails from then on, and a collector waiting on it returns.
//
// A request holds its file open (a reference of the table of open files)
// from its start until the adapter's call has returned and the transfer
// has ended, whichever comes last, and returns it before the completion is
// delivered, so that a completion may close the file.
//
// Thread-safety: every method may be called from any thread. `mutex_`
// guards the counts; it is never held while an adapter method, a
// completion or an application callback runs. The queue has its own
// locks.

#ifndef VARNELO_LIBVARNELO_AIO_CONTEXT_H_
#define VARNELO_LIBVARNELO_AIO_CONTEXT_H_

#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "tasks/thread_pool_executor.h"
#include "threads/concurrent_queue.h"
#include "threads/mutex.h"
#include "varnelo/varnelo.h"

namespace varnelo {

class GaugeMetric;
class LibraryContext;
class OperationContext;

// "/client/aio/requests_in_flight", shared by all contexts.
GaugeMetric* AioRequestsInFlightMetric();

// True on a worker of any context while it runs a request or delivers a
// completion (an application callback runs there).
bool IsOnAioWorkerThread();

class AioContext {
 public:
  // Workers made at most, whatever the depth: a depth above it still
  // bounds the transfers in flight, which outlive their workers.
  static constexpr int kMaxWorkerThreads = 64;
  // The largest transfer of one request, as the kernel's read and write.
  static constexpr uint64_t kMaxTransferSize = 0x7ffff000;

  // Delivers a request's result exactly once.
  using UserCompletion = std::function<void(int result)>;

  // `depth` must be at least 1 (the caller checks). `library` outlives
  // the context and lends it the adapter.
  AioContext(int32_t id, int depth, LibraryContext* library);
  // Waits until nothing is outstanding, then joins the workers; must not
  // run on one of them.
  ~AioContext();

  AioContext(const AioContext&) = delete;
  AioContext& operator=(const AioContext&) = delete;

  // Queues the request and returns 0; reads nothing of it yet. The worker
  // runs it with `caller` (may be null) as its operation context.
  // -EINVAL, with nothing queued, once the context is retired.
  int Submit(varnelo_iocb* iocb, UserCompletion completion,
             std::unique_ptr<OperationContext> caller) EXCLUDES(mutex_);
  // Submit with the completion that queues an event.
  int SubmitWithQueuedCompletion(varnelo_iocb* iocb,
                                 std::unique_ptr<OperationContext> caller)
      EXCLUDES(mutex_);

  // Takes at least `min_nr` events (fewer only when `deadline` passes or
  // the context is retired; null waits as long as needed) and up to `nr`;
  // returns their number, or -EINVAL when the context was retired before
  // it found one. The caller has checked the arguments.
  int GetEvents(int min_nr, int nr, varnelo_io_event* events,
                const struct timespec* timeout) EXCLUDES(events_mutex_);

  // Retires the context unless a request is not yet delivered or an
  // event not collected; false then.
  bool TryRetire() EXCLUDES(mutex_, events_mutex_);
  // Blocks until every submitted request has been delivered.
  void WaitUntilDelivered() EXCLUDES(mutex_);

  int32_t id() const { return id_; }
  int max_in_flight() const { return max_in_flight_; }
  // Requests in flight at most at one time since construction.
  int peak_in_flight() const EXCLUDES(mutex_);

 private:
  struct Request;

  int SubmitRequest(varnelo_iocb* iocb, UserCompletion completion,
                    std::unique_ptr<OperationContext> caller, bool queues_event)
      EXCLUDES(mutex_);
  void RunAsyncIo(std::shared_ptr<Request> request) EXCLUDES(mutex_);
  // One of the two ends of an accepted request: the adapter's call
  // returned, or the transfer ended with `result`. The later one
  // finishes the request.
  void EndPart(const std::shared_ptr<Request>& request);
  // Starts the request through the adapter; returns the result when it
  // finished at once, or 1 when the adapter's callback will deliver it.
  int StartRequest(const std::shared_ptr<Request>& request);
  void FinishRequest(const std::shared_ptr<Request>& request, int result)
      EXCLUDES(mutex_);
  void Deliver(const std::shared_ptr<Request>& request, int result)
      EXCLUDES(mutex_);
  void QueueCompletion(varnelo_iocb* iocb, int result)
      EXCLUDES(mutex_, events_mutex_);

  const int32_t id_;
  LibraryContext* const library_;
  ConcurrentQueue<varnelo_io_event> completions_;
  const int max_in_flight_;

  mutable Mutex mutex_;
  ConditionVariable slot_free_;
  ConditionVariable delivered_;
  int in_flight_ GUARDED_BY(mutex_) = 0;
  int peak_in_flight_ GUARDED_BY(mutex_) = 0;
  int64_t outstanding_ GUARDED_BY(mutex_) = 0;
  // Set under mutex_; read by collectors without it.
  std::atomic<bool> retired_{false};

  // Wakes collectors: counts the events queued so far.
  Mutex events_mutex_;
  ConditionVariable event_queued_;
  uint64_t events_queued_ GUARDED_BY(events_mutex_) = 0;

  // Last, so that its workers are joined before the members above go.
  ThreadPoolExecutor executor_;
};

}  // namespace varnelo

#endif  // VARNELO_LIBVARNELO_AIO_CONTEXT_H_
