// Copyright the libvarnelo authors.

#include "advisory_locks.h"

#include <algorithm>
#include <limits>

#include "data_store.h"

namespace varnelo::cluster {
namespace {

constexpr int64_t kInfinite = std::numeric_limits<int64_t>::max();

std::string Shown(const std::string& owner) {
  return owner.substr(0, kMaxLockOwnerIdLength);
}

// The end of the lock's range; the lock was checked.
int64_t EndOf(const osd::Lock& lock) {
  return lock.length() == -1 ? kInfinite : lock.offset() + lock.length();
}

void CheckLock(const osd::Lock& lock) {
  if (lock.lock_namespace() == osd::Lock::EC_LEASE) {
    Invalid("EC_LEASE locks do not go with other locks");
  }
  if (lock.owner_id().empty() ||
      lock.owner_id().size() > kMaxLockOwnerIdLength) {
    Invalid("lock owner id of " + std::to_string(lock.owner_id().size()) +
            " bytes");
  }
  if (lock.offset() < 0 || (lock.length() != -1 && lock.length() <= 0) ||
      (lock.length() > 0 && lock.offset() >= kInfinite - lock.length())) {
    Invalid("lock range offset " + std::to_string(lock.offset()) + " length " +
            std::to_string(lock.length()));
  }
}

bool ShareModesConflict(const osd::Lock& a, const osd::Lock& b) {
  return a.exclusive() || b.exclusive() ||
         (a.request_deletion() && b.prevent_deletion()) ||
         (b.request_deletion() && a.prevent_deletion()) ||
         (a.request_write() && !b.shared_access()) ||
         (b.request_write() && !a.shared_access());
}

// Whether held lock `held` of another owner stands in the way of `lock`.
bool Conflicts(const osd::Lock& lock, const osd::Lock& held) {
  if (lock.offset() >= EndOf(held) || held.offset() >= EndOf(lock)) {
    return false;
  }
  if (lock.lock_namespace() == osd::Lock::SHARE_MODE) {
    return ShareModesConflict(lock, held);
  }
  return lock.exclusive() || held.exclusive();
}

}  // namespace

AdvisoryLocks::AdvisoryLocks(std::function<int64_t()> now_ms,
                             int64_t lock_timeout_ms)
    : now_ms_(std::move(now_ms)), lock_timeout_ms_(lock_timeout_ms) {}

size_t AdvisoryLocks::FileLocks::num_ranges() const {
  size_t n = 0;
  for (const auto& [owner, list] : ranges) n += list.size();
  return n;
}

osd::Lock AdvisoryLocks::ToLock(const Owner& owner, const Range& range) {
  osd::Lock lock;
  lock.set_owner_id(owner.first);
  lock.set_offset(range.offset);
  lock.set_length(range.end == kInfinite ? -1 : range.end - range.offset);
  lock.set_exclusive(range.exclusive);
  lock.set_lock_namespace(static_cast<osd::Lock::LockNamespace>(owner.second));
  if (owner.second == osd::Lock::SHARE_MODE) {
    lock.set_shared_access(range.shared_access);
    lock.set_prevent_deletion(range.prevent_deletion);
    lock.set_request_write(range.request_write);
  }
  return lock;
}

void AdvisoryLocks::ExpireUnmutexed(FileLocks* locks) {
  const int64_t now = now_ms_();
  for (auto it = locks->expiry_ms.begin(); it != locks->expiry_ms.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    ++stats_.expired;
    for (auto r = locks->ranges.begin(); r != locks->ranges.end();) {
      r = r->first.first == it->first ? locks->ranges.erase(r) : std::next(r);
    }
    it = locks->expiry_ms.erase(it);
  }
}

std::optional<osd::Lock> AdvisoryLocks::FindConflict(const FileLocks& locks,
                                                     const osd::Lock& lock) {
  for (const auto& [owner, list] : locks.ranges) {
    if (owner.second != lock.lock_namespace() ||
        owner.first == lock.owner_id()) {
      continue;
    }
    for (const Range& range : list) {
      const osd::Lock held = ToLock(owner, range);
      if (Conflicts(lock, held)) return held;
    }
  }
  return std::nullopt;
}

void AdvisoryLocks::Remove(std::vector<Range>* ranges, int64_t offset,
                           int64_t end) {
  std::vector<Range> kept;
  for (const Range& range : *ranges) {
    if (range.end <= offset || range.offset >= end) {
      kept.push_back(range);
      continue;
    }
    if (range.offset < offset) {
      Range left = range;
      left.end = offset;
      kept.push_back(left);
    }
    if (range.end > end) {
      Range right = range;
      right.offset = end;
      kept.push_back(right);
    }
  }
  *ranges = std::move(kept);
}

bool AdvisoryLocks::Apply(FileLocks* locks, const osd::Lock& lock,
                          osd::Lock* conflicting) {
  if (std::optional<osd::Lock> found = FindConflict(*locks, lock)) {
    *conflicting = *std::move(found);
    return false;
  }
  std::vector<Range>& ranges =
      locks->ranges[{lock.owner_id(), lock.lock_namespace()}];
  Range added{lock.offset(), EndOf(lock), lock.exclusive(),
              false,         false,       false};
  if (lock.lock_namespace() == osd::Lock::SHARE_MODE) {
    // One sharing wish per opener: the new one replaces the old.
    ranges.clear();
    added.shared_access = lock.shared_access();
    added.prevent_deletion = lock.prevent_deletion();
    added.request_write = lock.request_write();
  }
  Remove(&ranges, added.offset, added.end);
  ranges.push_back(added);
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.offset < b.offset; });
  std::vector<Range> merged;
  for (const Range& range : ranges) {
    if (!merged.empty() && merged.back().end == range.offset &&
        merged.back().exclusive == range.exclusive) {
      merged.back().end = range.end;
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
  return true;
}

bool AdvisoryLocks::Covers(const std::vector<Range>& ranges,
                           const osd::Lock& lock) {
  int64_t from = lock.offset();
  const int64_t end = EndOf(lock);
  for (const Range& range : ranges) {
    if (range.offset <= from && range.end > from &&
        range.exclusive == lock.exclusive()) {
      from = range.end;
      if (from >= end) return true;
    }
  }
  return false;
}

void AdvisoryLocks::ListInto(
    const FileLocks& locks, const std::vector<std::string>& owners,
    google::protobuf::RepeatedPtrField<osd::Lock>* out) {
  for (const auto& [owner, list] : locks.ranges) {
    if (!owners.empty() &&
        std::find(owners.begin(), owners.end(), owner.first) == owners.end()) {
      continue;
    }
    for (const Range& range : list) *out->Add() = ToLock(owner, range);
  }
}

std::optional<osd::SetLockResponse> AdvisoryLocks::Set(
    const std::string& file, const osd::SetLockRequest& request, bool last) {
  if (request.lock_size() > kMaxLocksPerRequest) {
    Invalid(std::to_string(request.lock_size()) + " locks in one request");
  }
  for (const osd::Lock& lock : request.lock()) CheckLock(lock);
  std::lock_guard<std::mutex> guard(mu_);
  FileLocks& locks = files_[file];
  ExpireUnmutexed(&locks);
  osd::SetLockResponse answer;
  if (request.lock_size() == 0) {
    ListInto(locks, {}, answer.mutable_locks());
    return answer;
  }
  std::vector<std::string> owners;
  for (const osd::Lock& lock : request.lock()) {
    if (std::find(owners.begin(), owners.end(), lock.owner_id()) ==
        owners.end()) {
      owners.push_back(lock.owner_id());
    }
  }
  if (request.is_lock_renew()) {
    for (const osd::Lock& lock : request.lock()) {
      auto it = locks.ranges.find({lock.owner_id(), lock.lock_namespace()});
      if (it == locks.ranges.end() || !Covers(it->second, lock)) {
        Fail(pbrpc::LOST_LOCK, pbrpc::POSIX_ERROR_NONE,
             "lock of " + Shown(lock.owner_id()) + " on " + file +
                 " is not held any more");
      }
    }
  } else {
    FileLocks changed = locks;
    for (const osd::Lock& lock : request.lock()) {
      osd::Lock conflicting;
      if (!Apply(&changed, lock, &conflicting)) {
        if (request.wait_for_lock() && !last) return std::nullopt;
        ++stats_.conflicts;
        Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_EAGAIN,
             "lock on " + file + " conflicts with one of " +
                 Shown(conflicting.owner_id()));
      }
    }
    if (changed.num_ranges() > kMaxLockRangesPerFile) {
      Fail(pbrpc::ERRNO, pbrpc::POSIX_ERROR_ENOSPC,
           "too many locks on " + file);
    }
    locks = std::move(changed);
  }
  const int64_t expiry = now_ms_() + lock_timeout_ms_;
  for (const std::string& owner : owners) locks.expiry_ms[owner] = expiry;
  ++stats_.granted;
  answer.set_lock_timeout_timestamp_ms(expiry);
  ListInto(locks, owners, answer.mutable_locks());
  return answer;
}

osd::CheckLockResponse AdvisoryLocks::Check(const std::string& file,
                                            const osd::Lock& lock) {
  CheckLock(lock);
  std::lock_guard<std::mutex> guard(mu_);
  FileLocks& locks = files_[file];
  ExpireUnmutexed(&locks);
  osd::CheckLockResponse answer;
  *answer.mutable_lock() = FindConflict(locks, lock).value_or(lock);
  return answer;
}

osd::UnlockResponse AdvisoryLocks::Unlock(const std::string& file,
                                          const osd::Lock& lock) {
  CheckLock(lock);
  std::lock_guard<std::mutex> guard(mu_);
  FileLocks& locks = files_[file];
  ExpireUnmutexed(&locks);
  auto it = locks.ranges.find({lock.owner_id(), lock.lock_namespace()});
  if (it != locks.ranges.end()) {
    Remove(&it->second, lock.offset(), EndOf(lock));
    if (it->second.empty()) locks.ranges.erase(it);
  }
  bool holds_more = false;
  for (const auto& [owner, list] : locks.ranges) {
    holds_more = holds_more || owner.first == lock.owner_id();
  }
  if (!holds_more) locks.expiry_ms.erase(lock.owner_id());
  osd::UnlockResponse answer;
  ListInto(locks, {lock.owner_id()}, answer.mutable_locks());
  return answer;
}

void AdvisoryLocks::ForgetFile(const std::string& file) {
  std::lock_guard<std::mutex> guard(mu_);
  files_.erase(file);
}

void AdvisoryLocks::ForgetAll() {
  std::lock_guard<std::mutex> guard(mu_);
  files_.clear();
}

AdvisoryLockStats AdvisoryLocks::stats() const {
  std::lock_guard<std::mutex> guard(mu_);
  return stats_;
}

}  // namespace varnelo::cluster
