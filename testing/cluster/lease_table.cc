// Copyright the libvarnelo authors.

#include "lease_table.h"

#include <utility>

#include "data_store.h"

namespace varnelo::cluster {

void CheckLeaseLock(const osd::Lock& lock) {
  if (lock.lock_namespace() != osd::Lock::EC_LEASE) {
    Fail(pbrpc::NOT_IMPLEMENTED, pbrpc::POSIX_ERROR_NONE,
         "only EC_LEASE locks are served, not namespace " +
             std::to_string(lock.lock_namespace()));
  }
  if (lock.owner_id().empty() ||
      lock.owner_id().size() > kMaxLockOwnerIdLength) {
    Invalid("lock owner id of " + std::to_string(lock.owner_id().size()) +
            " bytes");
  }
  if (lock.offset() != 0 || lock.length() != -1) {
    Invalid("an EC lease covers the whole stripe, not offset " +
            std::to_string(lock.offset()) + " length " +
            std::to_string(lock.length()));
  }
}

bool IsLeaseRequest(const osd::SetLockRequest& set) {
  for (const osd::Lock& lock : set.lock()) {
    if (lock.lock_namespace() == osd::Lock::EC_LEASE) return true;
  }
  return false;
}

const osd::Lock& OnlyLeaseLock(
    const google::protobuf::RepeatedPtrField<osd::Lock>& locks) {
  if (locks.size() != 1) {
    Invalid("a lease request carries one lock, not " +
            std::to_string(locks.size()));
  }
  CheckLeaseLock(locks.Get(0));
  return locks.Get(0);
}

LeaseTable::LeaseTable(std::function<int64_t()> now_ms,
                       int64_t lease_timeout_ms)
    : now_ms_(std::move(now_ms)), lease_timeout_ms_(lease_timeout_ms) {}

osd::Lock LeaseTable::ToLock(const Lease& lease) {
  osd::Lock lock;
  lock.set_owner_id(lease.owner);
  lock.set_length(-1);
  lock.set_offset(0);
  lock.set_exclusive(lease.exclusive);
  lock.set_lock_namespace(osd::Lock::EC_LEASE);
  return lock;
}

bool LeaseTable::Expire(const std::string& file) {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = leases_.find(file);
  if (it == leases_.end() || it->second.expiry_ms > now) {
    return false;
  }
  ++stats_.expired;
  const bool modified = it->second.modified;
  leases_.erase(it);
  return modified;
}

std::optional<osd::SetLockResponse> LeaseTable::Set(
    const std::string& file, const osd::Lock& wanted,
    const osd::SetLockRequest& set, bool last) {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = leases_.find(file);
  if (it != leases_.end() && it->second.owner != wanted.owner_id()) {
    if (set.is_lock_renew()) {
      Fail(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE,
           "the EC lease of " + file + " went to another owner");
    }
    if (set.wait_for_lock() && !last) {
      return std::nullopt;
    }
    ++stats_.conflicts;
    Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN,
         "the EC lease of " + file + " is held by another owner");
  }
  if (it == leases_.end()) {
    if (set.is_lock_renew()) {
      Fail(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE,
           "no EC lease of " + file + " to renew");
    }
    it = leases_.emplace(file, Lease{wanted.owner_id(), false, 0, false}).first;
  }
  Lease& lease = it->second;
  if (wanted.has_exclusive()) {
    lease.exclusive = wanted.exclusive();
  }
  lease.expiry_ms = now + lease_timeout_ms_;
  ++stats_.granted;
  osd::SetLockResponse answer;
  answer.set_lock_timeout_timestamp_ms(lease.expiry_ms);
  *answer.add_locks() = ToLock(lease);
  return answer;
}

std::optional<osd::Lock> LeaseTable::Holder(const std::string& file) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = leases_.find(file);
  if (it == leases_.end()) {
    return std::nullopt;
  }
  return ToLock(it->second);
}

void LeaseTable::Require(const std::string& file, const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!HoldsLocked(leases_.find(file), owner)) {
    NotHeld(file, owner);
  }
}

bool LeaseTable::ExpireAndHolds(const std::string& file,
                                const std::string& owner, bool* expired) {
  const int64_t now = now_ms_();
  std::lock_guard<std::mutex> lock(mu_);
  auto it = leases_.find(file);
  *expired = false;
  if (it != leases_.end() && it->second.expiry_ms <= now) {
    ++stats_.expired;
    *expired = it->second.modified;
    leases_.erase(it);
    it = leases_.end();
  }
  return HoldsLocked(it, owner);
}

bool LeaseTable::HoldsLocked(std::map<std::string, Lease>::iterator it,
                             const std::string& owner) {
  // A writer that names no owner never took a lease (a single client's
  // tests of the layers below the lease): nobody else can be writing. One
  // that names an owner without a lease held lost its lock (a restart
  // forgot it, or it ran out) and may have missed what another did.
  if (it == leases_.end()) {
    return owner.empty();
  }
  if (it->second.owner != owner) {
    return false;
  }
  it->second.modified = true;
  return true;
}

void LeaseTable::NotHeld(const std::string& file, const std::string& owner) {
  Fail(pbrpc::LOCK_EXPECTED, pbrpc::POSIX_ERROR_NONE,
       "the EC lease of " + file + " is not held by " +
           owner.substr(0, kMaxLockOwnerIdLength));
}

osd::Lock LeaseTable::Check(const std::string& file,
                            const osd::Lock& asked) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = leases_.find(file);
  if (it != leases_.end() && it->second.owner != asked.owner_id()) {
    return ToLock(it->second);
  }
  return asked;
}

void LeaseTable::Release(const std::string& file, const std::string& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = leases_.find(file);
  if (it != leases_.end() && it->second.owner == owner) {
    leases_.erase(it);
  }
}

void LeaseTable::Grant(const std::string& file, const std::string& owner) {
  const int64_t expiry_ms = now_ms_() + lease_timeout_ms_;
  std::lock_guard<std::mutex> lock(mu_);
  leases_[file] = Lease{owner, true, expiry_ms, true};
}

void LeaseTable::Forget(const std::string& file) {
  std::lock_guard<std::mutex> lock(mu_);
  leases_.erase(file);
}

LeaseTableStats LeaseTable::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

}  // namespace varnelo::cluster
