// Copyright the libvarnelo authors.

#include "posix/operation_watchdog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/system_info.h"
#include "base/time_format.h"
#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "tasks/registered_timer.h"
#include "threads/operation_context.h"
#include "time/clock.h"

namespace varnelo {
namespace {

constexpr int32_t kOtherServicesHangingThresholdS = 7200;

// The tunables and the process-wide metrics that every watchdog shares.
struct WatchdogGlobals {
  GlobalConstant<int> long_running_threshold_ms{
      "long-running-operation-threshold-ms", 60000,
      "Warn if filesystem operations take more than this threshold"};
  GlobalConstant<int> hanging_threshold_s{
      "hanging-operation-threshold-s", 120,
      "Consider filesystem operations to hang if hanging for more than this "
      "threshold"};
  CounterMetric slow_operations{
      "/client/filesystem_operations/slow_operations",
      "Number of times a long running filesystem operation was detected",
      NoteFilters{}};
  GaugeMetric current_hanging_operations{
      "/client/filesystem_operations/current_hanging_operations",
      "Number of currently hanging filesystem operations", NoteFilters{}};
  LatencyHistogramMetric latency{"/client/filesystem_operations/latency",
                                 "Latency histogram of filesystem operations",
                                 NoteFilters{}};
};

WatchdogGlobals& WatchdogGlobalsInstance() {
  static NoDestructor<WatchdogGlobals> globals;
  return *globals;
}

// Made while the library loads, so that options and the registry service
// can set the tunables before the first adapter exists.
[[maybe_unused]] const bool kWatchdogGlobalsMadeAtLoad =
    (WatchdogGlobalsInstance(), true);

template <int N>
CounterArrayMetric<N>& TotalOperations(
    const std::array<const char*, N>& names) {
  static NoDestructor<CounterArrayMetric<N>> total(
      "/client/filesystem_operations/total",
      "Total number of filesystem operations", names, NoteFilters{});
  return *total;
}

template <int N>
GaugeArrayMetric<N>& OperationsInFlight(
    const std::array<const char*, N>& names) {
  static NoDestructor<GaugeArrayMetric<N>> in_flight(
      "/client/filesystem_operations/in_flight",
      "Current number of filesystem operations in flight", names,
      NoteFilters{});
  return *in_flight;
}

std::atomic<uint64_t> watchdog_next_serial{1};

// The calling thread's record; made by its first BeginOperation.
std::shared_ptr<WatchedOperation>& ThreadWatchedOperation() {
  thread_local std::shared_ptr<WatchedOperation> record;
  return record;
}

bool ReportsSlowOperations(dir::ServiceOrDeviceType service_type) {
  return service_type == dir::CLIENT || service_type == dir::NFS_PROXY ||
         service_type == dir::S3_PROXY;
}

}  // namespace

const std::array<const char*, kOperationKeyCount>& OperationKeyNames() {
  static constexpr std::array<const char*, kOperationKeyCount> kNames = {
      "start",
      "stop",
      "statvfs",
      "getattr",
      "getxattr",
      "opendir",
      "readdir",
      "releasedir",
      "access",
      "create",
      "mkdir",
      "open",
      "truncate",
      "ftruncate",
      "write",
      "flush",
      "fsync",
      "fdatasync",
      "read",
      "unlink",
      "release",
      "readlink",
      "rmdir",
      "symlink",
      "rename",
      "link",
      "setxattr",
      "listxattr",
      "removexattr",
      "lock",
      "lookup",
      "setattr",
      "mknod",
      "catchup",
      "get_rebuild_state",
      "rebuild_object",
      "rebuild_stripes",
      "check_segment_consistency",
      "getacl",
      "setacl",
      "fallocate",
      "delete_file_data",
      "ioctl",
      "get_changed_objects",
      "get_object_size",
      "get_number_of_storage_files",
      "get_number_of_allocated_bytes",
      "convert_ec_encryption",
  };
  return kNames;
}

WatchedOperation::WatchedOperation()
    : thread_id_(static_cast<pid_t>(::syscall(SYS_gettid))) {}

WatchedOperation::~WatchedOperation() = default;

bool WatchedOperation::IsIdle() const {
  MutexLock lock(&mutex_);
  return operation_key_ == kNoOperation;
}

void WatchedOperation::Start(OperationWatchdogInterface* watchdog, int key,
                             int64_t start_ms, OperationContext* context) {
  MutexLock lock(&mutex_);
  if (operation_key_ != kNoOperation) {
    nested_keys_.push_back(key);
    return;
  }
  watchdog_ = watchdog;
  operation_key_ = key;
  start_ms_ = start_ms;
  context_ = context;
  hanging_ = false;
}

void WatchedOperation::Stop() {
  MutexLock lock(&mutex_);
  if (!nested_keys_.empty()) {
    // Nothing is measured or reported for a nested operation.
    const int32_t key = nested_keys_.back();
    nested_keys_.pop_back();
    watchdog_->EndOperation(key);
    return;
  }
  VN_CHECK(operation_key_ != kNoOperation)
      << "no operation runs on thread " << thread_id_;
  WatchdogGlobals& globals = WatchdogGlobalsInstance();
  const int64_t elapsed_ms = Clock::Get()->NowSteadyMillis() - start_ms_;
  globals.latency.Add(elapsed_ms * kNanosPerMillisecond, 1);
  const int32_t threshold_ms = watchdog_->GetLongRunningOperationThresholdMs();
  if (hanging_) {
    VN_LOG(kLogWarning) << "Previously hanging filesystem operation "
                        << watchdog_->GetOperationName(operation_key_)
                        << DescribeCallerUnmutexed() << "finished after "
                        << FormatDurationMillis(elapsed_ms);
    globals.current_hanging_operations.DecrementBy(1);
  } else if (threshold_ms > 0 && threshold_ms < elapsed_ms) {
    globals.slow_operations.Increment();
    VN_LOG(kLogWarning)
        << "Slow filesystem operation detected running for more than "
        << threshold_ms / 1000 << "s! Operation "
        << watchdog_->GetOperationName(operation_key_)
        << DescribeCallerUnmutexed() << " took "
        << FormatDurationMillis(elapsed_ms);
  }
  watchdog_->EndOperation(operation_key_);
  ResetUnmutexed();
}

void WatchedOperation::CheckIfHanging() {
  MutexLock lock(&mutex_);
  if (operation_key_ == kNoOperation) return;
  const int64_t limit_s = watchdog_->GetHangingOperationThresholdS();
  const int64_t elapsed_ms = Clock::Get()->NowSteadyMillis() - start_ms_;
  if (!(limit_s * 1000 < elapsed_ms)) return;
  if (!hanging_) {
    hanging_ = true;
    WatchdogGlobalsInstance().current_hanging_operations.IncrementBy(1);
  }
  VN_LOG(kLogWarning)
      << "Hanging filesystem operation detected running for more than "
      << limit_s << "s! Operation "
      << watchdog_->GetOperationName(operation_key_) << " of thread "
      << thread_id_ << DescribeCallerUnmutexed() << " runs for "
      << FormatDurationMillis(elapsed_ms) << " now";
}

std::string WatchedOperation::DescribeCallerUnmutexed() const {
  std::string text;
  if (context_ == nullptr) return text;
  const int32_t pid = context_->pid();
  if (pid > 0 && pid != OperationContext::kNoPid) {
    text = " started by " + GetProcessName(pid);
  }
  if (!text.empty()) text += " ";
  text += "(UID: " + std::to_string(context_->uid()) + ") ";
  return text;
}

void WatchedOperation::ResetUnmutexed() {
  operation_key_ = kNoOperation;
  start_ms_ = 0;
  context_ = nullptr;
  hanging_ = false;
  nested_keys_.clear();
}

template <int N>
OperationWatchdog<N>::OperationWatchdog(dir::ServiceOrDeviceType service_type)
    : OperationWatchdog(OperationKeyNames(), service_type) {
  static_assert(N == kOperationKeyCount,
                "the key names are those of 48 operations");
}

template <int N>
OperationWatchdog<N>::OperationWatchdog(const std::array<const char*, N>& names,
                                        dir::ServiceOrDeviceType service_type)
    : names_(names),
      long_running_threshold_ms_(
          ReportsSlowOperations(service_type)
              ? WatchdogGlobalsInstance().long_running_threshold_ms.Get()
              : 0),
      hanging_threshold_s_(
          ReportsSlowOperations(service_type)
              ? WatchdogGlobalsInstance().hanging_threshold_s.Get()
              : kOtherServicesHangingThresholdS),
      serial_(watchdog_next_serial.fetch_add(1)) {}

template <int N>
OperationWatchdog<N>::~OperationWatchdog() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer.swap(hang_check_timer_);
  }
  // Outside mutex_: a running check holds the timer's mutex and waits for
  // mutex_. Cancel waits for it, and the run it rescheduled is removed.
  if (timer != nullptr) timer->Cancel();
}

template <int N>
void OperationWatchdog<N>::ScheduleHangCheck() {
  auto timer = std::make_shared<RegisteredTimer>(
      "OperationWatchdog::CheckForHangingOperations",
      [this] { CheckForHangingOperations(); });
  {
    MutexLock lock(&mutex_);
    VN_CHECK(hang_check_timer_ == nullptr)
        << "the hang check is scheduled once";
    hang_check_timer_ = timer;
  }
  GetDefaultTimer()->Schedule(timer, kHangCheckPeriodMs);
}

template <int N>
WatchedOperation* OperationWatchdog<N>::BeginOperation(int key) {
  std::shared_ptr<WatchedOperation>& record = ThreadWatchedOperation();
  if (record == nullptr) record = std::make_shared<WatchedOperation>();
  if (std::find(record->listed_in_.begin(), record->listed_in_.end(),
                serial_) == record->listed_in_.end()) {
    record->listed_in_.push_back(serial_);
    MutexLock lock(&mutex_);
    records_.push_back(record);
  }
  record->Start(this, key, Clock::Get()->NowSteadyMillis(),
                OperationContext::Current());
  TotalOperations<N>(names_).IncrementBy(key, 1);
  OperationsInFlight<N>(names_).IncrementBy(key, 1);
  return record.get();
}

template <int N>
void OperationWatchdog<N>::CheckForHangingOperations() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    auto live = records_.begin();
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      std::shared_ptr<WatchedOperation> record = it->lock();
      if (record == nullptr) continue;  // its thread has exited
      record->CheckIfHanging();
      *live++ = *it;
    }
    records_.erase(live, records_.end());
    timer = hang_check_timer_;
  }
  if (timer != nullptr) timer->Reschedule(kHangCheckPeriodMs);
}

template <int N>
void OperationWatchdog<N>::EndOperation(int key) {
  OperationsInFlight<N>(names_).IncrementBy(key, -1);
}

template <int N>
size_t OperationWatchdog<N>::ListedRecordsForTesting() const {
  MutexLock lock(&mutex_);
  return records_.size();
}

template class OperationWatchdog<kOperationKeyCount>;

}  // namespace varnelo
