// Copyright the libvarnelo authors.
//
// The lock manager's operations at the data service: setting, testing and
// releasing locks, sending them to a new stub, and reading the service's
// list.

#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/time_format.h"
#include "data/STORAGESERVICE.stub.h"
#include "file/advisory_lock.h"
#include "file/advisory_lock_manager.h"
#include "file/advisory_lock_metrics.h"
#include "metrics/histogram_metric.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "tasks/registered_timer.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "time/sleep.h"

namespace varnelo {
namespace {

// Every lock RPC goes out with this priority.
constexpr int32_t kLockRequestPriority = 4;
// A waiting set asks again this long after the data service's EAGAIN.
constexpr int64_t kLockRetryPauseMs = 1000;
// A waiting set logs every this many retries.
constexpr int kRetriesPerLogLine = 10;
// An unlock waits for a renewal in flight this long at a time.
constexpr int64_t kUnlockWaitForRenewalMs = 120000;

[[noreturn]] void ThrowCancelled() {
  throw PosixErrorException(EINTR, "request cancelled");
}

}  // namespace

osd::StorageService* AdvisoryLockManager::RequireClient() const {
  osd::StorageService* client = client_.load();
  VN_THROW_UNLESS(client != nullptr,
                  "client_: no data service for the locks of " << file_name_);
  return client;
}

osd::Lock AdvisoryLockManager::MakeLock(const std::string& owner_id,
                                        int64_t offset, int64_t length,
                                        bool exclusive,
                                        osd::Lock::LockNamespace ns) {
  osd::Lock lock;
  lock.set_owner_id(owner_id);
  lock.set_offset(offset);
  lock.set_length(length == 0 ? -1 : length);
  lock.set_exclusive(exclusive);
  lock.set_lock_namespace(ns);
  return lock;
}

// ---- Setting ---------------------------------------------------------------

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLock(uint64_t local_owner,
                                                        int64_t offset,
                                                        int64_t length,
                                                        bool exclusive,
                                                        bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetAdvisoryLockMetrics().setlock_latency);
  const std::string owner_id = MakeGlobalOwnerId(local_owner);
  if (local_only_.load()) {
    return SetLockLocal(owner_id, exclusive, wait, osd::Lock::POSIX);
  }
  return SetLockAtStorage(owner_id, offset, length, exclusive, false, false,
                          false, wait, osd::Lock::POSIX);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetImplicitLock(int64_t offset,
                                                                int64_t length,
                                                                bool exclusive,
                                                                bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetAdvisoryLockMetrics().setlock_latency);
  const std::string owner_id = MakeGlobalOwnerId(std::string(kImplicitOwner));
  if (local_only_.load()) {
    return SetLockLocal(owner_id, exclusive, wait, osd::Lock::IMPLICIT);
  }
  return SetLockAtStorage(owner_id, offset, length, exclusive, false, false,
                          false, wait, osd::Lock::IMPLICIT);
}

void AdvisoryLockManager::LockFileImplicitly(bool wait) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetAdvisoryLockMetrics().setlock_latency);
  SetImplicitLock(0, 0, true, wait);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetShareModeLock(
    uint64_t local_owner, bool not_exclusive, bool shared_access,
    bool allow_deletion, bool request_write) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetAdvisoryLockMetrics().setlock_latency);
  const std::string owner_id = MakeGlobalOwnerId(local_owner);
  if (local_only_.load()) {
    auto lock = std::make_unique<osd::Lock>(
        MakeLock(owner_id, 0, -1, !not_exclusive, osd::Lock::SHARE_MODE));
    lock->set_shared_access(shared_access);
    lock->set_prevent_deletion(!allow_deletion);
    lock->set_request_write(request_write);
    return lock;
  }
  return SetLockAtStorage(owner_id, 0, -1, !not_exclusive, shared_access,
                          !allow_deletion, request_write, false,
                          osd::Lock::SHARE_MODE);
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLockLocal(
    const std::string& global_owner_id, bool exclusive, bool wait,
    osd::Lock::LockNamespace ns) {
  auto lock = std::make_unique<osd::Lock>(
      MakeLock(global_owner_id, 0, -1, exclusive, ns));
  osd::Lock conflicting;
  bool cached = false;
  bool conflict = false;
  PutLockLocal(*lock, wait, &conflicting, &cached, &conflict);
  if (conflict) {
    throw PosixErrorException(EAGAIN, "local lock conflict");
  }
  return lock;
}

std::unique_ptr<osd::Lock> AdvisoryLockManager::SetLockAtStorage(
    const std::string& global_owner_id, int64_t offset, int64_t length,
    bool exclusive, bool shared_access, bool prevent_deletion,
    bool request_write, bool wait, osd::Lock::LockNamespace ns) {
  auto lock = std::make_unique<osd::Lock>(
      MakeLock(global_owner_id, offset, length, exclusive, ns));
  lock->set_shared_access(shared_access);
  lock->set_prevent_deletion(prevent_deletion);
  lock->set_request_write(request_write);
  osd::Lock conflicting;
  bool cached = false;
  bool conflict = false;
  CheckLockLocally(*lock, &conflicting, &cached, &conflict);
  if (conflict && !wait) {
    GetAdvisoryLockMetrics().local_lock_conflicts.Increment();
    throw PosixErrorException(EAGAIN, "local lock conflict");
  }
  if (cached) return lock;
  SetLockAtStorageWithRetries(*lock, wait);
  return lock;
}

void AdvisoryLockManager::SetLockAtStorageWithRetries(const osd::Lock& lock,
                                                      bool wait) {
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  osd::StorageService* client = RequireClient();
  const std::string owner_key = GetLocalOwnerIdAsString(lock.owner_id());
  osd::StorageServiceRequest request;
  osd::SetLockRequest* set = request.mutable_set_lock_request();
  *set->add_lock() = lock;
  set->set_wait_for_lock(wait);
  const int64_t start_s = Clock::Get()->NowSteadySeconds();
  metrics.waiting_for_lock.IncrementBy(1);
  CallOnDestruct lower([&metrics] { metrics.waiting_for_lock.DecrementBy(1); });
  int retries = 0;
  for (;;) {
    osd::StorageServiceResponse response;
    try {
      RpcControl control;
      control.SetPriority(kLockRequestPriority);
      control.SetResponseMessage(&response);
      client->setLock(&control, &request, &response);
      control.Wait();
    } catch (const PosixErrorException& e) {
      if (e.posix_errno() == EINTR) {
        // The data service may have granted it before the cancel.
        SendUnlock(lock, kRpcRetryModeOnlyRedirect);
        DelLockLocal(lock);
        metrics.lock_interrupts.Increment();
        ThrowCancelled();
      }
      if (IsCurrentOperationInterrupted()) {
        DelLockLocal(lock);
        metrics.lock_interrupts.Increment();
        ThrowCancelled();
      }
      if (e.posix_errno() != EAGAIN || !wait) {
        DelLockLocal(lock);
        metrics.lock_conflicts.Increment();
        throw;
      }
      metrics.nr_of_lock_retries.Increment();
      if (++retries % kRetriesPerLogLine == 0 && IsLogLevelEnabled(kLogInfo)) {
        VN_LOG(kLogInfo) << "Cannot set lock on file " << file_name_
                         << " due to a lock "
                         << "conflict. Trying for "
                         << FormatDurationSeconds(
                                Clock::Get()->NowSteadySeconds() - start_s);
      }
      SleepForMilliseconds(kLockRetryPauseMs);
      continue;
    }
    UpdateLocalLockList(owner_key, response.set_lock_response());
    return;
  }
}

// ---- Testing ---------------------------------------------------------------

std::unique_ptr<osd::Lock> AdvisoryLockManager::CheckLock(
    uint64_t local_owner, int64_t offset, int64_t length, bool exclusive,
    bool shared_access, bool prevent_deletion, bool request_deletion,
    osd::Lock::LockNamespace ns) {
  auto lock = std::make_unique<osd::Lock>(
      MakeLock(MakeGlobalOwnerId(local_owner), offset, length, exclusive, ns));
  lock->set_shared_access(shared_access);
  lock->set_prevent_deletion(prevent_deletion);
  lock->set_request_deletion(request_deletion);
  osd::Lock conflicting;
  bool cached = false;
  bool conflict = false;
  CheckLockLocally(*lock, &conflicting, &cached, &conflict);
  if (conflict) return std::make_unique<osd::Lock>(std::move(conflicting));
  osd::StorageService* client = client_.load();
  // A local-only file's locks are all in the table (a file at an external
  // location has no stub at all): the data service knows none of them.
  if (cached || local_only_.load() || client == nullptr) return lock;
  osd::StorageServiceRequest request;
  *request.mutable_check_lock_request()->mutable_lock() = *lock;
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(kLockRequestPriority);
  control.SetResponseMessage(&response);
  client->checkLock(&control, &request, &response);
  control.Wait();
  return std::make_unique<osd::Lock>(response.check_lock_response().lock());
}

// ---- Releasing -------------------------------------------------------------

osd::UnlockResponse AdvisoryLockManager::SendUnlock(const osd::Lock& lock,
                                                    RpcRetryMode retry_mode) {
  osd::StorageService* client = RequireClient();
  osd::StorageServiceRequest request;
  *request.mutable_unlock_request()->mutable_lock() = lock;
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(kLockRequestPriority);
  if (retry_mode != kRpcRetryModeUndefined) control.SetRetryMode(retry_mode);
  control.SetResponseMessage(&response);
  client->unlock(&control, &request, &response);
  control.Wait();
  return response.unlock_response();
}

void AdvisoryLockManager::BeginUnlockUnmutexed(MutexLock* lock) {
  while (renewals_in_flight_.HasReferences()) {
    locks_renewed_.WaitForMilliseconds(lock, kUnlockWaitForRenewalMs);
  }
  unlocks_in_flight_.Increase();
}

void AdvisoryLockManager::EndUnlock() {
  // The unlock ends before the put-off renewal is armed: armed first, it
  // could fire at once, find the unlock still counted and be put off
  // again, with nobody left to arm it.
  unlocks_in_flight_.Decrease();
  RescheduleRenewalIfRequested();
}

void AdvisoryLockManager::Unlock(const osd::Lock& lock) {
  LatencyHistogramMetric::ScopeTimer timer(
      &GetAdvisoryLockMetrics().unlock_latency);
  const std::string owner_key = GetLocalOwnerIdAsString(lock.owner_id());
  {
    MutexLock guard(&mutex_);
    if (active_locks_.count(owner_key) == 0) return;
    BeginUnlockUnmutexed(&guard);
  }
  CallOnDestruct end([this] { EndUnlock(); });
  osd::UnlockResponse response;
  try {
    response = SendUnlock(lock, kRpcRetryModeUndefined);
  } catch (...) {
    DelLockLocal(lock);
    throw;
  }
  UpdateLocalLockList(owner_key, response);
}

void AdvisoryLockManager::UnlockRange(uint64_t local_owner, int64_t offset,
                                      int64_t length, bool exclusive) {
  const std::string owner_id = MakeGlobalOwnerId(local_owner);
  if (local_only_.load()) {
    MutexLock guard(&mutex_);
    active_locks_.erase(GetLocalOwnerIdAsString(owner_id));
    local_lock_released_.NotifyOne();
    return;
  }
  Unlock(MakeLock(owner_id, offset, length, exclusive, osd::Lock::POSIX));
}

void AdvisoryLockManager::ReleaseLocksOfProcess(uint64_t local_owner) {
  const std::string owner_key = std::to_string(local_owner);
  std::exception_ptr last_error;
  if (local_only_.load()) {
    MutexLock guard(&mutex_);
    active_locks_.erase(owner_key);
  } else {
    for (const osd::Lock& lock : GetLocksOfOwner(owner_key)) {
      try {
        Unlock(lock);
      } catch (const VarneloException&) {
        last_error = std::current_exception();
      }
    }
  }
  {
    MutexLock guard(&mutex_);
    local_lock_released_.NotifyAll();
    locks_renewed_.NotifyAll();
  }
  if (last_error) std::rethrow_exception(last_error);
}

void AdvisoryLockManager::UnlockAll(RpcRetryMode retry_mode) {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&timer_mutex_);
    timer = std::move(renew_timer_);
  }
  // Waits for a run in progress, which takes mutex_: not under it.
  if (timer != nullptr) timer->Cancel();
  std::vector<osd::Lock> locks;
  {
    MutexLock guard(&mutex_);
    BeginUnlockUnmutexed(&guard);
    if (!local_only_.load() && client_.load() != nullptr) {
      for (const auto& [owner_key, owner] : active_locks_) {
        locks.insert(locks.end(), owner.locks.begin(), owner.locks.end());
      }
    }
  }
  CallOnDestruct end([this] { EndUnlock(); });
  for (const osd::Lock& lock : locks) {
    try {
      SendUnlock(lock, retry_mode);
    } catch (const VarneloException& e) {
      VN_LOG(kLogDebug) << "Unlock of " << rpc::ToShortTextRedacted(lock)
                        << " of " << file_name_ << " failed: " << e.what();
    }
  }
  MutexLock guard(&mutex_);
  active_locks_.clear();
  local_lock_released_.NotifyAll();
  locks_renewed_.NotifyAll();
}

// ---- The data service's view
// -------------------------------------------------

void AdvisoryLockManager::TransferLocks(osd::StorageService* client) {
  MutexLock guard(&mutex_);
  client_.store(client);
  if (local_only_.load() || active_locks_.empty()) return;
  osd::StorageServiceRequest request;
  osd::SetLockRequest* set = request.mutable_set_lock_request();
  set->set_is_lock_renew(false);
  set->set_wait_for_lock(false);
  for (const auto& [owner_key, owner] : active_locks_) {
    for (const osd::Lock& lock : owner.locks) *set->add_lock() = lock;
  }
  try {
    osd::StorageService* stub = RequireClient();
    osd::StorageServiceResponse response;
    RpcControl control;
    control.SetPriority(kLockRequestPriority);
    control.SetResponseMessage(&response);
    stub->setLock(&control, &request, &response);
    control.Wait();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Cannot transfer locks due to error: " << e.what();
    throw;
  }
}

std::vector<osd::Lock> AdvisoryLockManager::GetLocksFromStorage() {
  osd::StorageService* client = client_.load();
  if (local_only_.load() || client == nullptr) return GetAllLocks();
  osd::StorageServiceRequest request;
  request.mutable_set_lock_request();
  osd::StorageServiceResponse response;
  RpcControl control;
  control.SetPriority(kLockRequestPriority);
  control.SetResponseMessage(&response);
  client->setLock(&control, &request, &response);
  control.Wait();
  const auto& locks = response.set_lock_response().locks();
  return std::vector<osd::Lock>(locks.begin(), locks.end());
}

}  // namespace varnelo
