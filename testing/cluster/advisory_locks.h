// Copyright the libvarnelo authors.
//
// AdvisoryLocks: the byte-range locks that the test data service keeps
// per storage file in the namespaces POSIX, IMPLICIT and SHARE_MODE (the
// EC_LEASE locks of coded stripes are the store's own, data_store.h).
//
// Locks belong to an owner (the lock's owner_id) within a namespace. An
// owner's locks in one namespace are disjoint ranges, kept sorted and
// merged: a new lock takes its range out of the owner's ranges (splitting
// those it cuts into), then goes in, and touching or overlapping ranges
// with the same flags become one; an unlock takes its range out the same
// way, whatever `exclusive` says. So one owner upgrades, downgrades and
// releases parts of its ranges as POSIX record locks do. Length -1 reaches
// to the end of every file; a length of 0, a negative offset, an end
// at or beyond the largest int64 and an empty or overlong owner id are refused
// as invalid.
//
// Conflicts are between different owners of one namespace only:
//   POSIX, IMPLICIT: the ranges overlap and either lock is exclusive;
//   SHARE_MODE (whole-file locks of an opener's sharing wishes): either is
//     exclusive; one asks for deletion (request_deletion) while the other
//     prevents it; one asks for writing (request_write) while the other
//     does not share its access (shared_access).
// A lock request with several locks is granted whole or not at all; a
// conflict is ERRNO / EAGAIN, or with wait_for_lock no answer yet (the
// service asks again until its wait is over, data_service.h).
//
// Timeouts: each owner's locks last `lock_timeout_ms` of cluster-global
// time after they were last set or renewed; then they are gone. A renewal
// (is_lock_renew) of a lock that its owner no longer holds whole (it ran
// out, a restart or ForgetFile forgot it) is answered LOST_LOCK and renews
// nothing. A request without locks changes nothing and lists every lock
// of the file. The answers of setLock and unlock list every lock that the
// owners named in the request still hold, all namespaces, ordered by
// owner, namespace and offset; setLock adds the new timeout. checkLock
// answers a lock of another owner that conflicts with the asked one, or
// the asked one itself when none does.
//
// Bounds: at most kMaxLocksPerRequest locks in one request and
// kMaxLockRangesPerFile ranges held per storage file (ENOSPC beyond).
//
// Thread-safety: every method may be called from any thread; mu_ guards
// everything and nothing else is taken under it. The store calls in with
// a storage file's mutex held.

#ifndef VARNELO_TESTING_CLUSTER_ADVISORY_LOCKS_H_
#define VARNELO_TESTING_CLUSTER_ADVISORY_LOCKS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"

namespace varnelo::cluster {

inline constexpr int kMaxLocksPerRequest = 1024;
inline constexpr size_t kMaxLockRangesPerFile = 1 << 16;

struct AdvisoryLockStats {
  int64_t granted = 0;    // lock requests and renewals granted
  int64_t conflicts = 0;  // lock requests refused for another owner
  int64_t expired = 0;    // owners whose locks ran out unrenewed
};

class AdvisoryLocks {
 public:
  // `now_ms` tells the cluster-global time in milliseconds.
  AdvisoryLocks(std::function<int64_t()> now_ms, int64_t lock_timeout_ms);
  AdvisoryLocks(const AdvisoryLocks&) = delete;
  AdvisoryLocks& operator=(const AdvisoryLocks&) = delete;

  // setLock of the storage file `file`. None when a lock conflicts and the
  // request waits (wait_for_lock) but `last` is false. Throws
  // DataServiceError (data_store.h).
  std::optional<osd::SetLockResponse> Set(const std::string& file,
                                          const osd::SetLockRequest& request,
                                          bool last);
  osd::CheckLockResponse Check(const std::string& file, const osd::Lock& lock);
  osd::UnlockResponse Unlock(const std::string& file, const osd::Lock& lock);

  // Forgets the file's locks, as a service that lost them.
  void ForgetFile(const std::string& file);
  // Forgets every lock, as a restarted service.
  void ForgetAll();

  AdvisoryLockStats stats() const;

 private:
  // One held range [offset, end) of an owner; end is kInfinite for -1.
  struct Range {
    int64_t offset = 0;
    int64_t end = 0;
    bool exclusive = false;
    bool shared_access = false;
    bool prevent_deletion = false;
    bool request_write = false;
  };
  // (owner id, namespace)
  using Owner = std::pair<std::string, int>;
  struct FileLocks {
    std::map<Owner, std::vector<Range>> ranges;  // sorted, disjoint
    std::map<std::string, int64_t> expiry_ms;    // per owner id
    size_t num_ranges() const;
  };

  // Drops the owners of `locks` whose time ran out.
  void ExpireUnmutexed(FileLocks* locks) REQUIRES(mu_);
  // Applies one lock to `locks`; false on a conflict with *conflicting
  // set.
  static bool Apply(FileLocks* locks, const osd::Lock& lock,
                    osd::Lock* conflicting);
  // The first lock of another owner in the way of `lock`.
  static std::optional<osd::Lock> FindConflict(const FileLocks& locks,
                                               const osd::Lock& lock);
  static void Remove(std::vector<Range>* ranges, int64_t offset, int64_t end);
  static bool Covers(const std::vector<Range>& ranges, const osd::Lock& lock);
  static osd::Lock ToLock(const Owner& owner, const Range& range);
  // Every lock of the owner ids in `owners`, or of everybody when empty.
  static void ListInto(const FileLocks& locks,
                       const std::vector<std::string>& owners,
                       google::protobuf::RepeatedPtrField<osd::Lock>* out);

  const std::function<int64_t()> now_ms_;
  const int64_t lock_timeout_ms_;

  mutable std::mutex mu_;
  std::map<std::string, FileLocks> files_ GUARDED_BY(mu_);
  AdvisoryLockStats stats_ GUARDED_BY(mu_);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_ADVISORY_LOCKS_H_
