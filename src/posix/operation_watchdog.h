// Copyright the libvarnelo authors.
//
// The watchdog of filesystem operations. Both adapters run their methods
// as watched operations: each adapter owns one OperationWatchdog<48>, and
// each thread that runs adapter methods one WatchedOperation record for
// its life. The watchdog times every operation by its key, counts
// operations per key (in total and in flight), feeds a latency histogram,
// reports operations slower than a threshold when they end, and finds
// hanging ones by a check once a minute on the timer wheel. It never
// interrupts an operation.
//
//   OperationWatchdog<kOperationKeyCount> watchdog(dir::CLIENT);
//   watchdog.ScheduleHangCheck();
//   ...
//   WatchedOperation* operation = watchdog.BeginOperation(kOperationGetattr);
//   CallOnDestruct stop([operation] { operation->Stop(); });  // every path
//
// Invariants:
// - a record belongs to the thread that made it; it is idle (key
//   kNoOperation) or runs the outermost operation of that thread, whose
//   key, start time and context stay while nested operations run;
// - the record's operation context is cleared by the Stop that ends the
//   operation, before the adapter call returns, so the check never reads
//   the context of a finished operation;
// - the watchdog lists every live record that began an operation through
//   it (also one made for another watchdog); records of exited threads
//   leave the list at the next check;
// - every slot of "/client/filesystem_operations/in_flight" reads after an
//   operation, nested or not, what it read before it began.
//
// Thread-safety: mutex_ of the watchdog guards the record list, each
// record's mutex guards the record. Order: watchdog mutex, then record
// mutex (the check); BeginOperation takes the watchdog mutex only to list a
// record and releases it before the record's. The hang-check timer runs
// its callback with the timer's mutex held, then takes the watchdog mutex:
// so the watchdog never cancels its timer with its own mutex held.

#ifndef VARNELO_POSIX_OPERATION_WATCHDOG_H_
#define VARNELO_POSIX_OPERATION_WATCHDOG_H_

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "registry/DIRTYPES.pb.h"
#include "threads/mutex.h"

namespace varnelo {

class OperationContext;
class RegisteredTimer;

inline constexpr int kNoOperation = -1;
inline constexpr int kOperationKeyCount = 48;

// The operation keys; the names are those of the array metrics and of the
// watchdog's log lines.
enum OperationKey : int {
  kOperationStart = 0,
  kOperationStop = 1,
  kOperationStatvfs = 2,
  kOperationGetattr = 3,
  kOperationGetxattr = 4,
  kOperationOpendir = 5,
  kOperationReaddir = 6,
  kOperationReleasedir = 7,
  kOperationAccess = 8,
  kOperationCreate = 9,
  kOperationMkdir = 10,
  kOperationOpen = 11,
  kOperationTruncate = 12,
  kOperationFtruncate = 13,
  kOperationWrite = 14,
  kOperationFlush = 15,
  kOperationFsync = 16,
  kOperationFdatasync = 17,
  kOperationRead = 18,
  kOperationUnlink = 19,
  kOperationRelease = 20,
  kOperationReadlink = 21,
  kOperationRmdir = 22,
  kOperationSymlink = 23,
  kOperationRename = 24,
  kOperationLink = 25,
  kOperationSetxattr = 26,
  kOperationListxattr = 27,
  kOperationRemovexattr = 28,
  kOperationLock = 29,
  kOperationLookup = 30,
  kOperationSetattr = 31,
  kOperationMknod = 32,
  kOperationCatchup = 33,
  kOperationGetRebuildState = 34,
  kOperationRebuildObject = 35,
  kOperationRebuildStripes = 36,
  kOperationCheckSegmentConsistency = 37,
  kOperationGetacl = 38,
  kOperationSetacl = 39,
  kOperationFallocate = 40,
  kOperationDeleteFileData = 41,
  kOperationIoctl = 42,
  kOperationGetChangedObjects = 43,
  kOperationGetObjectSize = 44,
  kOperationGetNumberOfStorageFiles = 45,
  kOperationGetNumberOfAllocatedBytes = 46,
  kOperationConvertEcEncryption = 47,
};

// "start", "stop", "statvfs", ... "convert_ec_encryption", by key.
const std::array<const char*, kOperationKeyCount>& OperationKeyNames();

// How a record reaches the watchdog of its running operation.
class OperationWatchdogInterface {
 public:
  virtual ~OperationWatchdogInterface() = default;
  // Lowers the in-flight slot of `key`.
  virtual void EndOperation(int key) = 0;
  // Throws std::out_of_range for a key outside the table.
  virtual const char* GetOperationName(int key) const = 0;
  // 0 or less: no slow reports.
  virtual int32_t GetLongRunningOperationThresholdMs() const = 0;
  virtual int32_t GetHangingOperationThresholdS() const = 0;
};

// The record of one thread. Start and Stop run on the owning thread; the
// check on the timer pool.
class WatchedOperation {
 public:
  WatchedOperation();
  ~WatchedOperation();

  WatchedOperation(const WatchedOperation&) = delete;
  WatchedOperation& operator=(const WatchedOperation&) = delete;

  // Called by OperationWatchdog::BeginOperation only.
  void Start(OperationWatchdogInterface* watchdog, int key, int64_t start_ms,
             OperationContext* context) EXCLUDES(mutex_);
  // Ends the innermost running operation; ends the process when none runs.
  void Stop() EXCLUDES(mutex_);
  // One hang check; called by OperationWatchdog::CheckForHangingOperations.
  void CheckIfHanging() EXCLUDES(mutex_);

  pid_t thread_id() const { return thread_id_; }
  bool IsIdle() const EXCLUDES(mutex_);

 private:
  template <int N>
  friend class OperationWatchdog;

  // " started by <process> (UID: <uid>) ", or "(UID: <uid>) " without a
  // positive pid, or "" without a context.
  std::string DescribeCallerUnmutexed() const REQUIRES(mutex_);
  void ResetUnmutexed() REQUIRES(mutex_);

  const pid_t thread_id_;
  mutable Mutex mutex_;
  OperationWatchdogInterface* watchdog_ GUARDED_BY(mutex_) = nullptr;
  int32_t operation_key_ GUARDED_BY(mutex_) = kNoOperation;
  int64_t start_ms_ GUARDED_BY(mutex_) = 0;
  OperationContext* context_ GUARDED_BY(mutex_) = nullptr;
  bool hanging_ GUARDED_BY(mutex_) = false;
  // The keys of the nested operations that run, innermost last.
  std::vector<int32_t> nested_keys_ GUARDED_BY(mutex_);
  // The watchdogs (by serial number) whose lists hold this record; read
  // and written by the owning thread only.
  std::vector<uint64_t> listed_in_;
};

template <int N>
class OperationWatchdog : public OperationWatchdogInterface {
 public:
  // Thresholds of the tunables "long-running-operation-threshold-ms" and
  // "hanging-operation-threshold-s" for CLIENT, NFS_PROXY and S3_PROXY;
  // no slow reports and 7200 s for every other service type.
  explicit OperationWatchdog(dir::ServiceOrDeviceType service_type);
  OperationWatchdog(const std::array<const char*, N>& names,
                    dir::ServiceOrDeviceType service_type);
  // Cancels the hang check (waiting for a running one). Every operation
  // begun through the watchdog must have stopped.
  ~OperationWatchdog() override;

  OperationWatchdog(const OperationWatchdog&) = delete;
  OperationWatchdog& operator=(const OperationWatchdog&) = delete;

  // Makes the timer "OperationWatchdog::CheckForHangingOperations" and
  // schedules it 60000 ms ahead on the default timer wheel; each check
  // schedules the next one. At most once per watchdog.
  void ScheduleHangCheck() EXCLUDES(mutex_);

  // Begins an operation of the calling thread and returns its record, on
  // which the caller calls Stop on every path.
  WatchedOperation* BeginOperation(int key) EXCLUDES(mutex_);
  // The timer's body: checks every listed record, drops those of exited
  // threads and reschedules the timer.
  void CheckForHangingOperations() EXCLUDES(mutex_);

  void EndOperation(int key) override;
  const char* GetOperationName(int key) const override {
    return names_.at(key);
  }
  int32_t GetLongRunningOperationThresholdMs() const override {
    return long_running_threshold_ms_;
  }
  int32_t GetHangingOperationThresholdS() const override {
    return hanging_threshold_s_;
  }

  // The number of listed records (live or not yet dropped).
  size_t ListedRecordsForTesting() const EXCLUDES(mutex_);

  static constexpr int64_t kHangCheckPeriodMs = 60000;

 private:
  const std::array<const char*, N> names_;
  const int32_t long_running_threshold_ms_;
  const int32_t hanging_threshold_s_;
  const uint64_t serial_;
  mutable Mutex mutex_;
  std::shared_ptr<RegisteredTimer> hang_check_timer_ GUARDED_BY(mutex_);
  // Weak: a record lives as long as its thread.
  std::vector<std::weak_ptr<WatchedOperation>> records_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_OPERATION_WATCHDOG_H_
