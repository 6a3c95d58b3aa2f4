// Copyright the libvarnelo authors.

#include "libvarnelo/aio_context.h"

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/no_destructor.h"
#include "base/system_info.h"
#include "cache/common/read_result.h"
#include "libvarnelo/c_handles.h"
#include "libvarnelo/library_context.h"
#include "metrics/scalar_metrics.h"
#include "posix/highlevel_adapter.h"
#include "threads/operation_context.h"

namespace varnelo {
namespace {

// Kept past static destruction: a context left at exit is drained then.
NoDestructor<GaugeMetric> aio_requests_in_flight(
    "/client/aio/requests_in_flight", "Number of AIO requests in flight",
    NoteFilters{});

// The context whose worker this thread is, while it runs a task of it.
thread_local const AioContext* running_aio_context = nullptr;

class ScopedRunningAioContext {
 public:
  explicit ScopedRunningAioContext(const AioContext* context)
      : outer_(running_aio_context) {
    running_aio_context = context;
  }
  ~ScopedRunningAioContext() { running_aio_context = outer_; }
  ScopedRunningAioContext(const ScopedRunningAioContext&) = delete;
  ScopedRunningAioContext& operator=(const ScopedRunningAioContext&) = delete;

 private:
  const AioContext* const outer_;
};

constexpr int kAioAccepted = 1;

// Uninstalls the thread's operation context for a scope: application
// callbacks run as on a thread of their own, so that they may call the
// library again.
class ScopedNoOperationContext {
 public:
  ScopedNoOperationContext() : saved_(OperationContext::Current()) {
    if (saved_ != nullptr) OperationContext::ClearCurrent();
  }
  ~ScopedNoOperationContext() {
    if (saved_ != nullptr) OperationContext::SetCurrent(saved_);
  }
  ScopedNoOperationContext(const ScopedNoOperationContext&) = delete;
  ScopedNoOperationContext& operator=(const ScopedNoOperationContext&) = delete;

 private:
  OperationContext* const saved_;
};

}  // namespace

bool IsOnAioWorkerThread() { return running_aio_context != nullptr; }

GaugeMetric* AioRequestsInFlightMetric() {
  return aio_requests_in_flight.get();
}

struct AioContext::Request {
  varnelo_iocb* iocb;
  UserCompletion completion;
  std::unique_ptr<OperationContext> caller;
  // Keeps a read's target collector alive until the request finished.
  std::shared_ptr<ReadResultCollector> collector;
  // Holds the file open while the request uses it.
  OpenFileTable::Ref file;
  // The ends still to come of an accepted request (EndPart), and the
  // transfer's result, written before its end counts down.
  std::atomic<int> parts_to_end{2};
  int result = 0;
  // Its completion queues an event and ends the request's outstanding
  // time itself, in one step with the push.
  bool queues_event = false;
};

AioContext::AioContext(int32_t id, int depth, LibraryContext* library)
    : id_(id),
      library_(library),
      completions_(static_cast<int64_t>(GetNumberOfUsableCpus()) * 10),
      max_in_flight_(depth),
      executor_("aio_" + std::to_string(id),
                depth < kMaxWorkerThreads ? depth : kMaxWorkerThreads) {
  VN_CHECK(depth >= 1) << depth;
}

AioContext::~AioContext() {
  WaitUntilDelivered();
  executor_.Shutdown();
}

int AioContext::Submit(varnelo_iocb* iocb, UserCompletion completion,
                       std::unique_ptr<OperationContext> caller) {
  return SubmitRequest(iocb, std::move(completion), std::move(caller), false);
}

int AioContext::SubmitRequest(varnelo_iocb* iocb, UserCompletion completion,
                              std::unique_ptr<OperationContext> caller,
                              bool queues_event) {
  auto request = std::make_shared<Request>();
  request->iocb = iocb;
  request->completion = std::move(completion);
  request->caller = std::move(caller);
  request->queues_event = queues_event;
  {
    MutexLock lock(&mutex_);
    if (retired_.load(std::memory_order_relaxed)) return -EINVAL;
    ++outstanding_;
  }
  executor_.Add("AioContext::RunAsyncIo",
                [this, request] { RunAsyncIo(request); });
  return 0;
}

int AioContext::SubmitWithQueuedCompletion(
    varnelo_iocb* iocb, std::unique_ptr<OperationContext> caller) {
  return SubmitRequest(
      iocb, [this, iocb](int result) { QueueCompletion(iocb, result); },
      std::move(caller), true);
}

void AioContext::RunAsyncIo(std::shared_ptr<Request> request) {
  ScopedRunningAioContext running(this);
  {
    MutexLock lock(&mutex_);
    while (in_flight_ >= max_in_flight_) slot_free_.Wait(&lock);
    ++in_flight_;
    if (in_flight_ > peak_in_flight_) peak_in_flight_ = in_flight_;
    aio_requests_in_flight->IncrementBy(1);
  }
  int result;
  {
    ScopedOperationContext identity(request->caller.get());
    result = StartRequest(request);
  }
  if (result != kAioAccepted) {
    request->file.Reset();
    FinishRequest(request, result);
    return;
  }
  EndPart(request);
}

void AioContext::EndPart(const std::shared_ptr<Request>& request) {
  if (request->parts_to_end.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  // Neither the adapter nor the transfer uses the file any more; a
  // completion that closes it does not wait for its own request.
  request->file.Reset();
  FinishRequest(request, request->result);
}

int AioContext::StartRequest(const std::shared_ptr<Request>& request) {
  const varnelo_iocb& iocb = *request->iocb;
  const uint32_t op = static_cast<uint32_t>(iocb.op);
  if (op > VARNELO_AIO_FALLOCATE) {
    VN_LOG(kLogError) << "Unknown OP code: " << op;
    return -EINVAL;
  }
  if (op == VARNELO_AIO_FALLOCATE) {
    const bool punch_hole = (iocb.mode & 2) != 0;
    const bool keep_size = (iocb.mode & 1) != 0;
    if ((iocb.mode & ~3) != 0) return -EOPNOTSUPP;
    if (keep_size && !punch_hole) return 0;
  }
  HighlevelAdapter* adapter = library_->GetAdapter();
  if (adapter == nullptr || !adapter->IsStarted()) return -ENOTCONN;
  request->file = OpenFiles()->Acquire(TokenOfFileHandle(iocb.fh));
  if (!request->file) return -EBADF;
  FileHandle* handle = request->file->internal_file_handle;
  if (op != VARNELO_AIO_FSYNC && iocb.offset < 0) return -EINVAL;
  const uint64_t size =
      iocb.size > kMaxTransferSize ? kMaxTransferSize : iocb.size;
  if ((op == VARNELO_AIO_READ || op == VARNELO_AIO_WRITE ||
       op == VARNELO_AIO_SYNC_WRITE) &&
      iocb.buf == nullptr && size > 0) {
    return -EFAULT;
  }
  // The file layer may finish on one of its own threads, or inside the
  // call below: the later of the two ends finishes the request, and the
  // delivery moves to this context's pool (FinishRequest).
  auto finish = [this, request](int result) {
    request->result = result;
    EndPart(request);
  };
  int64_t accepted;
  switch (op) {
    case VARNELO_AIO_READ:
      request->collector = std::make_shared<ReadResultCollector>(
          static_cast<int64_t>(size), static_cast<char*>(iocb.buf),
          ReadResultCollector::FillMode::kUpToResult);
      accepted = adapter->read(request->collector->root_view(), size,
                               iocb.offset, handle, finish);
      break;
    case VARNELO_AIO_WRITE:
    case VARNELO_AIO_SYNC_WRITE:
      accepted = adapter->write(iocb.buf, size, iocb.offset,
                                op == VARNELO_AIO_SYNC_WRITE, handle, finish);
      break;
    case VARNELO_AIO_FSYNC:
      return adapter->fsync(handle, /*datasync=*/false);
    default:
      if (iocb.size == 0 || iocb.size > static_cast<uint64_t>(INT64_MAX)) {
        return -EINVAL;
      }
      accepted = adapter->fallocate(handle, /*punch_hole=*/(iocb.mode & 2) != 0,
                                    iocb.offset,
                                    static_cast<int64_t>(iocb.size), finish);
      break;
  }
  return accepted < 0 ? static_cast<int>(accepted) : kAioAccepted;
}

void AioContext::FinishRequest(const std::shared_ptr<Request>& request,
                               int result) {
  // Every delivery is done: the read's fills go below what it returns.
  if (request->collector != nullptr) request->collector->Finish(result);
  {
    MutexLock lock(&mutex_);
    --in_flight_;
    aio_requests_in_flight->DecrementBy(1);
    slot_free_.NotifyOne();
  }
  if (running_aio_context == this) {
    // On a worker of this context (possibly still inside the request's
    // identity, when the adapter completed at once).
    ScopedNoOperationContext no_identity;
    Deliver(request, result);
    return;
  }
  // A thread of the file layer: the application's code must not run here.
  executor_.Add("AioContext::FinishRequest", [this, request, result] {
    ScopedRunningAioContext running(this);
    Deliver(request, result);
  });
}

void AioContext::Deliver(const std::shared_ptr<Request>& request, int result) {
  request->completion(result);
  request->collector.reset();
  if (request->queues_event) return;
  MutexLock lock(&mutex_);
  --outstanding_;
  delivered_.NotifyAll();
}

void AioContext::QueueCompletion(varnelo_iocb* iocb, int result) {
  // Lock order: mutex_, then a shard lock of the queue (taken by Push);
  // the collectors take shard locks alone.
  varnelo_io_event event;
  event.iocb = iocb;
  event.error = result < 0 ? -result : 0;
  event.result = result;
  {
    // Under the mutex that the destroy check holds: the request is either
    // outstanding or its event is queued, never neither.
    MutexLock lock(&mutex_);
    completions_.Push(event);
    --outstanding_;
    delivered_.NotifyAll();
  }
  MutexLock lock(&events_mutex_);
  ++events_queued_;
  event_queued_.NotifyAll();
}

int AioContext::GetEvents(int min_nr, int nr, varnelo_io_event* events,
                          const struct timespec* timeout) {
  const auto deadline =
      timeout == nullptr ? ConditionVariable::MonotonicClock::time_point::max()
                         : ConditionVariable::MonotonicClock::now() +
                               std::chrono::seconds(timeout->tv_sec) +
                               std::chrono::nanoseconds(timeout->tv_nsec);
  int taken = 0;
  while (taken < nr) {
    uint64_t seen;
    {
      MutexLock lock(&events_mutex_);
      seen = events_queued_;
    }
    // TryPop never takes a ticket whose push has not begun, so a
    // collector that gives up at its deadline strands no event.
    if (completions_.TryPop(&events[taken])) {
      ++taken;
      continue;
    }
    if (taken >= min_nr) break;
    if (retired_.load(std::memory_order_relaxed)) {
      return taken > 0 ? taken : -EINVAL;
    }
    MutexLock lock(&events_mutex_);
    bool timed_out = false;
    while (events_queued_ == seen && !timed_out &&
           !retired_.load(std::memory_order_relaxed)) {
      if (timeout == nullptr) {
        event_queued_.Wait(&lock);
      } else {
        timed_out = !event_queued_.WaitUntil(&lock, deadline);
      }
    }
    if (timed_out && events_queued_ == seen) break;
  }
  return taken;
}

bool AioContext::TryRetire() {
  {
    MutexLock lock(&mutex_);
    if (outstanding_ > 0 || completions_.available() > 0) return false;
    retired_.store(true, std::memory_order_relaxed);
  }
  MutexLock lock(&events_mutex_);
  event_queued_.NotifyAll();
  return true;
}

void AioContext::WaitUntilDelivered() {
  MutexLock lock(&mutex_);
  while (outstanding_ > 0) delivered_.Wait(&lock);
}

int AioContext::peak_in_flight() const {
  MutexLock lock(&mutex_);
  return peak_in_flight_;
}

}  // namespace varnelo
