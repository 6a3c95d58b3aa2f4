// Copyright the libvarnelo authors.
//
// The lock manager's owner ids, configuration and local table.

#include "file/advisory_lock_manager.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/time_format.h"
#include "file/advisory_lock.h"
#include "file/advisory_lock_metrics.h"
#include "rpc/common/secret_replace_printer.h"
#include "tasks/registered_timer.h"
#include "threads/call_on_destruct.h"
#include "threads/operation_context.h"
#include "time/clock.h"
#include "time/sync/time_sync.h"
#include "util/oft/open_file_info.h"

namespace varnelo {
namespace {

// A local grant waits this long at a time, so that a release or an
// interruption is noticed soon.
constexpr int64_t kLocalLockWaitMs = 250;
// A local grant logs every this many waits.
constexpr int kLocalWaitsPerLogLine = 10;

int32_t CachedProcessId() {
  static const int32_t pid = static_cast<int32_t>(::getpid());
  return pid;
}

}  // namespace

AdvisoryLockManager::AdvisoryLockManager(std::string client_uuid,
                                         std::string file_name)
    : client_uuid_(std::move(client_uuid)), file_name_(std::move(file_name)) {}

AdvisoryLockManager::~AdvisoryLockManager() {
  renewals_stopped_.store(true);
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock timer_lock(&timer_mutex_);
    destroying_ = true;
    timer = std::move(renew_timer_);
  }
  // Waits for a run in progress; none starts later.
  if (timer != nullptr) timer->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  // The last answer drops its count with mutex_ held and lets it go last.
  MutexLock lock(&mutex_);
}

// ---- Owner ids ------------------------------------------------------------

std::string AdvisoryLockManager::MakeGlobalOwnerId(uint64_t local_owner) const {
  return MakeGlobalOwnerId(std::to_string(local_owner));
}

std::string AdvisoryLockManager::MakeGlobalOwnerId(
    const std::string& local_owner) const {
  return client_uuid_ + "/" + std::to_string(CachedProcessId()) + ":" +
         local_owner;
}

std::string AdvisoryLockManager::GetLocalOwnerIdAsString(
    const std::string& global_owner_id) const {
  const size_t colon = global_owner_id.rfind(':');
  VN_THROW_UNLESS(
      colon != std::string::npos && colon + 1 < global_owner_id.size(),
      "Invalid global owner id: " << global_owner_id
                                  << " file: " << file_name_);
  return global_owner_id.substr(colon + 1);
}

uint64_t AdvisoryLockManager::GetLocalOwnerId(
    const std::string& global_owner_id) const {
  const std::optional<uint64_t> number =
      ParseLocalOwnerNumber(GetLocalOwnerIdAsString(global_owner_id));
  if (!number.has_value()) {
    VN_LOG(kLogError) << "Cannot parse lock owner: " << global_owner_id
                      << " for file " << file_name_;
    throw VarneloException("Invalid lock owner " + global_owner_id);
  }
  return *number;
}

std::string AdvisoryLockManager::GetClientUuidFromGlobalOwnerId(
    const std::string& global_owner_id) const {
  std::optional<ParsedOwnerId> parsed = ParseGlobalOwnerId(global_owner_id);
  VN_THROW_UNLESS(parsed.has_value(),
                  "Invalid global owner id: " << global_owner_id
                                              << " file: " << file_name_);
  return std::move(parsed->client_uuid);
}

// ---- Configuration ----------------------------------------------------------

void AdvisoryLockManager::Configure(osd::StorageService* client,
                                    bool local_only) {
  client_.store(client);
  renewals_stopped_.store(false);
  local_only_.store(local_only);
}

void AdvisoryLockManager::SetOpenFileInfo(
    std::shared_ptr<OpenFileInfo> open_file_info) {
  MutexLock lock(&mutex_);
  open_file_info_ = std::move(open_file_info);
}

// ---- The local table
// ----------------------------------------------------------

void AdvisoryLockManager::CheckLockInternal(const osd::Lock& lock,
                                            osd::Lock* conflicting_lock,
                                            bool* lock_is_cached,
                                            bool* conflict_found) {
  VN_CHECK(conflicting_lock != nullptr) << "conflicting_lock";
  VN_CHECK(lock_is_cached != nullptr) << "lock_is_cached";
  VN_CHECK(conflict_found != nullptr) << "conflict_found";
  *conflict_found = false;
  *lock_is_cached = false;
  for (const auto& [owner_key, owner] : active_locks_) {
    for (const osd::Lock& held : owner.locks) {
      if (held.lock_namespace() != lock.lock_namespace()) continue;
      if (held.owner_id() == lock.owner_id()) {
        if (held.offset() == lock.offset() && held.length() == lock.length() &&
            held.exclusive() == lock.exclusive()) {
          *lock_is_cached = true;
        }
        continue;
      }
      if (LocksConflict(held, lock)) {
        *conflict_found = true;
        *conflicting_lock = held;
        break;  // the next owner
      }
    }
  }
}

void AdvisoryLockManager::CheckLockLocally(const osd::Lock& lock,
                                           osd::Lock* conflicting_lock,
                                           bool* lock_is_cached,
                                           bool* conflict_found) {
  MutexLock guard(&mutex_);
  CheckLockInternal(lock, conflicting_lock, lock_is_cached, conflict_found);
}

void AdvisoryLockManager::AddLockUnmutexed(const osd::Lock& lock) {
  VN_CHECK(lock.owner_id().find(client_uuid_) == 0) << lock.owner_id();
  active_locks_[GetLocalOwnerIdAsString(lock.owner_id())].locks.push_back(lock);
}

void AdvisoryLockManager::ReplaceOwnerLocksUnmutexed(
    const std::string& owner_key,
    const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
  std::vector<osd::Lock>& list = active_locks_[owner_key].locks;
  list.clear();
  for (const osd::Lock& lock : locks) {
    if (lock.lock_namespace() == osd::Lock::EC_LEASE) continue;
    const std::optional<ParsedOwnerId> parsed =
        ParseGlobalOwnerId(lock.owner_id());
    if (!parsed.has_value()) {
      // A data service's answer: not trusted to end the process.
      VN_LOG(kLogWarning) << "Invalid global owner id: " << lock.owner_id()
                          << " file: " << file_name_ << ". Lock left out.";
      continue;
    }
    if (parsed->client_uuid == client_uuid_ &&
        parsed->local_owner == owner_key) {
      list.push_back(lock);
    }
  }
}

void AdvisoryLockManager::PutLockLocal(const osd::Lock& lock, bool wait,
                                       osd::Lock* conflicting_lock,
                                       bool* lock_is_cached,
                                       bool* conflict_found) {
  VN_CHECK(conflicting_lock != nullptr) << "conflicting_lock";
  VN_CHECK(lock_is_cached != nullptr) << "lock_is_cached";
  VN_CHECK(conflict_found != nullptr) << "conflict_found";
  AdvisoryLockMetrics& metrics = GetAdvisoryLockMetrics();
  MutexLock guard(&mutex_);
  metrics.waiting_for_local_lock.IncrementBy(1);
  CallOnDestruct lower(
      [&metrics] { metrics.waiting_for_local_lock.DecrementBy(1); });
  const int64_t start_s = Clock::Get()->NowSteadySeconds();
  int waits = 0;
  for (;;) {
    CheckLockInternal(lock, conflicting_lock, lock_is_cached, conflict_found);
    if (!*conflict_found) {
      if (!*lock_is_cached) AddLockUnmutexed(lock);
      return;
    }
    if (!wait) return;
    local_lock_released_.WaitForMilliseconds(&guard, kLocalLockWaitMs);
    if (IsCurrentOperationInterrupted()) {
      local_lock_released_.NotifyOne();
      throw PosixErrorException(EINTR, "request cancelled");
    }
    if (++waits % kLocalWaitsPerLogLine == 0 && IsLogLevelEnabled(kLogInfo)) {
      VN_LOG(kLogInfo) << "Cannot set lock on file " << file_name_
                       << " due to a local "
                       << "lock conflict. Trying for "
                       << FormatDurationSeconds(
                              Clock::Get()->NowSteadySeconds() - start_s);
    }
  }
}

void AdvisoryLockManager::DelLockLocal(const osd::Lock& lock) {
  MutexLock guard(&mutex_);
  const std::optional<ParsedOwnerId> parsed =
      ParseGlobalOwnerId(lock.owner_id());
  // Another client's lock (one the caller read from the data service)
  // was never in the table: nothing to remove.
  if (parsed.has_value() && parsed->client_uuid == client_uuid_) {
    auto it = active_locks_.find(parsed->local_owner);
    if (it != active_locks_.end()) {
      std::vector<osd::Lock>& list = it->second.locks;
      for (auto held = list.begin(); held != list.end(); ++held) {
        if (IsSameLock(*held, lock)) {
          list.erase(held);
          break;
        }
      }
      if (list.empty()) active_locks_.erase(it);
    }
  }
  local_lock_released_.NotifyAll();
  locks_renewed_.NotifyAll();
}

void AdvisoryLockManager::UpdateLocalLockList(
    const std::string& owner_key, const osd::SetLockResponse& response) {
  std::shared_ptr<OpenFileInfo> open_file_info;
  {
    MutexLock guard(&mutex_);
    open_file_info = open_file_info_;
  }
  if (open_file_info != nullptr) {
    open_file_info->SetLocks(response.locks(),
                             response.lock_timeout_timestamp_ms());
  }
  int64_t timeout = 0;
  {
    MutexLock guard(&mutex_);
    ReplaceOwnerLocksUnmutexed(owner_key, response.locks());
    auto it = active_locks_.find(owner_key);
    if (it->second.locks.empty()) {
      VN_CHECK(active_locks_.erase(owner_key) == 1) << owner_key;
      return;
    }
    timeout = response.lock_timeout_timestamp_ms() > 0
                  ? response.lock_timeout_timestamp_ms()
                  : TimeSync::Get()->GetGlobalTimeMs() + kDefaultLockTimeoutMs;
    OwnerLocks& owner = it->second;
    if (owner.lock_timeout == 0 || owner.lock_timeout > timeout) {
      owner.lock_timeout = timeout;
      if (timeout < next_lock_timeout_.load())
        next_lock_timeout_.store(timeout);
    }
  }
  MaybeRescheduleRenewTimer(timeout);
}

void AdvisoryLockManager::UpdateLocalLockList(
    const std::string& owner_key, const osd::UnlockResponse& response) {
  MutexLock guard(&mutex_);
  ReplaceOwnerLocksUnmutexed(owner_key, response.locks());
  if (active_locks_.at(owner_key).locks.empty()) {
    VN_CHECK(active_locks_.erase(owner_key) == 1) << owner_key;
  }
  local_lock_released_.NotifyAll();
  locks_renewed_.NotifyAll();
  if (open_file_info_ != nullptr)
    open_file_info_->SetLocks(response.locks(), 0);
}

void AdvisoryLockManager::LogRemainingLocks() {
  MutexLock guard(&mutex_);
  active_locks_.erase(kImplicitOwner);
  for (const auto& [owner_key, owner] : active_locks_) {
    VN_LOG(kLogError) << "Found " << owner.locks.size() << " remaining lock"
                      << " of owner " << owner_key << " with timeout "
                      << owner.lock_timeout;
    for (const osd::Lock& lock : owner.locks) {
      VN_LOG(kLogError) << owner_key << " " << rpc::ToShortTextRedacted(lock);
    }
  }
}

void AdvisoryLockManager::ForgetOwner(const std::string& global_owner_id) {
  const std::string owner_key = GetLocalOwnerIdAsString(global_owner_id);
  MutexLock guard(&mutex_);
  active_locks_.erase(owner_key);
}

bool AdvisoryLockManager::HasLocksOfOwner(const std::string& owner_key) {
  MutexLock guard(&mutex_);
  return active_locks_.count(owner_key) > 0;
}

uint32_t AdvisoryLockManager::GetNumberOfLocks() {
  MutexLock guard(&mutex_);
  size_t n = 0;
  for (const auto& [owner_key, owner] : active_locks_) n += owner.locks.size();
  return static_cast<uint32_t>(n);
}

std::vector<osd::Lock> AdvisoryLockManager::GetLocksOfOwner(
    const std::string& owner_key) {
  MutexLock guard(&mutex_);
  auto it = active_locks_.find(owner_key);
  if (it == active_locks_.end()) return {};
  return it->second.locks;
}

std::vector<osd::Lock> AdvisoryLockManager::GetAllLocks() {
  MutexLock guard(&mutex_);
  std::vector<osd::Lock> all;
  for (const auto& [owner_key, owner] : active_locks_) {
    all.insert(all.end(), owner.locks.begin(), owner.locks.end());
  }
  return all;
}

bool AdvisoryLockManager::CheckIfBlockIsPartiallyLocked(const Range& range,
                                                        int64_t block_size) {
  // The block size comes from the file's layout, a service's answer.
  VN_THROW_UNLESS(block_size > 0,
                  "block_size > 0: " << block_size << " file: " << file_name_);
  if (range.empty() || range.size() < 0) return false;
  if (range.Begin() % block_size == 0 && range.size() % block_size == 0) {
    return false;
  }
  const int64_t first_block = range.Begin() / block_size;
  const int64_t last_block = range.last() / block_size;
  MutexLock guard(&mutex_);
  for (const auto& [owner_key, owner] : active_locks_) {
    for (const osd::Lock& lock : owner.locks) {
      const int64_t offset = lock.offset();
      if (offset >= 0 && offset / block_size == first_block &&
          offset % block_size != 0) {
        return true;
      }
      int64_t end = 0;
      if (lock.length() > 0 &&
          !__builtin_add_overflow(offset, lock.length(), &end) && end > 0 &&
          (end - 1) / block_size == last_block && end % block_size != 0) {
        return true;
      }
    }
  }
  return false;
}

bool AdvisoryLockManager::HasExpiredLocksUnmutexed() {
  const int64_t now = TimeSync::Get()->GetGlobalTimeMs();
  int64_t earliest = std::numeric_limits<int64_t>::max();
  for (const auto& [owner_key, owner] : active_locks_) {
    if (owner.lock_timeout == 0) continue;
    if (owner.lock_timeout < now) {
      next_lock_timeout_.store(owner.lock_timeout);
      return true;
    }
    earliest = std::min(earliest, owner.lock_timeout);
  }
  next_lock_timeout_.store(earliest);
  return false;
}

}  // namespace varnelo
