// Copyright the libvarnelo authors.

#include "io/delete_file_limiter.h"

#include <cerrno>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "data/STORAGESERVICE.stub.h"
#include "metrics/scalar_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

namespace {

GlobalConstant<int> delete_concurrency_limit("delete_concurrency_limit", 100,
                                             "Concurrent deletes per volume");
GlobalConstant<int> delete_backlog_limit("delete_backlog_limit", 200,
                                         "Delete backlog");

// A producer blocked on a full backlog looks at its operation this often.
constexpr int64_t kBacklogWaitMs = 1000;

struct DeleteMetrics {
  GaugeMetricWithStats in_flight{"/client/file/deletes_in_flight",
                                 "In-flight file deletes on Data services",
                                 {new MetricUpperLimit(7, 0)}};
  GaugeMetricWithStats in_backlog{"/client/file/deletes_in_backlog",
                                  "Backlogged file deletes",
                                  {new MetricUpperLimit(7, 0)}};
  CounterMetric failed{"/client/file/deletes_failed",
                       "Number of delete requests that failed",
                       {new MetricUpperLimit(6, 0)}};
};

DeleteMetrics& GetDeleteMetrics() {
  static NoDestructor<DeleteMetrics> metrics;
  return *metrics;
}

[[maybe_unused]] const bool kDeleteFileLimiterRegisteredAtLoad =
    (GetDeleteMetrics(), true);

}  // namespace

// Owned by the completion callback from the send until it ran.
struct DeleteFileLimiter::InFlightDelete {
  Entry entry;
  osd::StorageServiceResponse response;
  RpcControl control;
};

DeleteFileLimiter::DeleteFileLimiter() = default;

DeleteFileLimiter::~DeleteFileLimiter() {
  MutexLock lock(&mutex_);
  while (pending_.load() >= 1 || !queue_.empty()) drained_.Wait(&lock);
}

void DeleteFileLimiter::Enqueue(
    std::unique_ptr<osd::StorageService>&& stub,
    std::unique_ptr<osd::StorageServiceRequest>&& request, int32_t priority) {
  pending_.fetch_add(1);
  int32_t in_flight = 0;
  {
    MutexLock lock(&mutex_);
    while (static_cast<int64_t>(queue_.size()) >= delete_backlog_limit.Get()) {
      backlog_space_.WaitForMilliseconds(&lock, kBacklogWaitMs);
      if (IsCurrentOperationInterrupted()) {
        lock.Unlock();
        DecrementPending();
        throw PosixErrorException(EINTR, "Delete operation interrupted");
      }
    }
    queue_.push_back(Entry{std::move(stub), std::move(request), priority});
    GetDeleteMetrics().in_backlog.Increment();
    in_flight = in_flight_.load();
  }
  if (in_flight <= 0) Dispatch();
}

DeleteFileLimiter::Entry DeleteFileLimiter::PopNext() {
  MutexLock lock(&mutex_);
  if (queue_.empty() || in_flight_.load() >= delete_concurrency_limit.Get()) {
    return Entry();
  }
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  in_flight_.fetch_add(1);
  GetDeleteMetrics().in_flight.Increment();
  GetDeleteMetrics().in_backlog.IncrementBy(-1);
  if (static_cast<int64_t>(queue_.size()) < delete_backlog_limit.Get()) {
    backlog_space_.NotifyOne();
  }
  return entry;
}

void DeleteFileLimiter::Dispatch() {
  for (Entry entry = PopNext(); entry; entry = PopNext()) {
    auto in_flight = std::make_unique<InFlightDelete>();
    in_flight->entry = std::move(entry);
    in_flight->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
    in_flight->control.SetPriority(in_flight->entry.priority);
    InFlightDelete* raw = in_flight.release();
    raw->control.SetCallback([this, raw] { DeleteCompleted(raw); },
                             "DeleteFileLimiter::DeleteCompleted");
    // From here on the completion owns `raw`.
    raw->entry.stub->deleteFile(&raw->control, raw->entry.request.get(),
                                &raw->response);
  }
}

void DeleteFileLimiter::DeleteCompleted(InFlightDelete* raw) {
  std::unique_ptr<InFlightDelete> in_flight(raw);
  GetDeleteMetrics().in_flight.IncrementBy(-1);
  in_flight_.fetch_sub(1);
  Dispatch();
  if (!in_flight->control.GetResponseInto(&in_flight->response)) {
    GetDeleteMetrics().failed.Increment();
    VN_LOG(kLogInfo) << "Deleting file data of "
                     << in_flight->entry.request->storage_file_id()
                     << " unsuccessful: "
                     << rpc::ToShortTextRedacted(in_flight->control.error());
  }
  // The stub (with its channel) must go before the count says drained:
  // the channel's factory may go away with the volume right after.
  in_flight.reset();
  DecrementPending();
}

void DeleteFileLimiter::DecrementPending() {
  // Under the mutex, so that the destructor cannot return (and free the
  // mutex and condition) between the count reaching 0 and the wake-up.
  MutexLock lock(&mutex_);
  if (pending_.fetch_sub(1) == 1) drained_.NotifyAll();
}

}  // namespace varnelo
