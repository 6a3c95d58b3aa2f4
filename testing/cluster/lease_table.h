// Copyright the libvarnelo authors.
//
// LeaseTable: the EC_LEASE locks of the test data store's coded stripes, at
// most one per storage file, whose holder alone may change the stripe's
// coded state or write coded data (data_store.h says which requests). A
// lease covers the whole stripe and lasts `lease_timeout_ms` of
// cluster-global time after it was set or renewed. EC_LEASE locks of
// different owners always conflict, whatever `exclusive` says: a coded
// segment has one writer at a time. A lease remembers whether its holder
// changed the stripe under it: one that runs out after that leaves the
// stripe ungracefully closed (the store's part, see Expire). Leases live in
// memory only.
//
// A lease that ran out still counts until Expire ends it: the store calls
// Expire before any other call for the file, as a data service looks at a
// lease's time whenever a request touches it.
//
// Thread-safety: every method may be called from any thread; mu_ guards the
// table and nothing is taken under it (the clock is read before). The store
// calls in with the storage file's mutex held, which keeps Expire and the call
// after it together.

#ifndef VARNELO_TESTING_CLUSTER_LEASE_TABLE_H_
#define VARNELO_TESTING_CLUSTER_LEASE_TABLE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"

namespace varnelo::cluster {

// Checks an EC_LEASE lock of a request: the lease covers the whole stripe
// and names its owner. Throws DataServiceError.
void CheckLeaseLock(const osd::Lock& lock);
// Whether a setLock is a lease's: any other goes to AdvisoryLocks.
bool IsLeaseRequest(const osd::SetLockRequest& set);
// The one lock, checked, of a request that sets a lease.
const osd::Lock& OnlyLeaseLock(
    const google::protobuf::RepeatedPtrField<osd::Lock>& locks);

struct LeaseTableStats {
  int64_t granted = 0;    // lease requests and renewals granted
  int64_t conflicts = 0;  // lease requests refused for another owner
  int64_t expired = 0;    // leases that ran out unrenewed
};

class LeaseTable {
 public:
  // `now_ms` tells the cluster-global time in milliseconds.
  LeaseTable(std::function<int64_t()> now_ms, int64_t lease_timeout_ms);
  LeaseTable(const LeaseTable&) = delete;
  LeaseTable& operator=(const LeaseTable&) = delete;

  // Ends the lease of storage file `file` when its time ran out. True when
  // its holder had changed the stripe under it: nobody can tell then
  // whether data and parity of its rows still belong together.
  bool Expire(const std::string& file);

  // Sets or renews (is_lock_renew) the lease `wanted`, the checked lock of
  // `set`. A lease of another owner refuses it with ERRNO / EAGAIN, or
  // with wait_for_lock answers none while `last` is false; a renewal of a
  // lease the owner no longer holds is LOST_LOCK.
  std::optional<osd::SetLockResponse> Set(const std::string& file,
                                          const osd::Lock& wanted,
                                          const osd::SetLockRequest& set,
                                          bool last);
  // The file's lease as a lock, when one is held.
  std::optional<osd::Lock> Holder(const std::string& file) const;
  // Throws LOCK_EXPECTED unless `owner` holds the file's lease, or no
  // lease is held and `owner` is empty (a writer that never took one);
  // the held lease then counts its holder's change.
  void Require(const std::string& file, const std::string& owner);
  // Expire and Require in one look at the table, as a coded write and a
  // commit id update ask for both: *expired is what Expire returns, and
  // where Require would throw this returns false instead, the expiry
  // made, so that the caller deals with that and then throws NotHeld.
  bool ExpireAndHolds(const std::string& file, const std::string& owner,
                      bool* expired);
  // The LOCK_EXPECTED answer of Require.
  [[noreturn]] static void NotHeld(const std::string& file,
                                   const std::string& owner);
  // The lease of another owner that stands in the way of `asked` (a
  // checked lock), or `asked` when none does.
  osd::Lock Check(const std::string& file, const osd::Lock& asked) const;
  // Gives back the lease if `owner` holds it; else changes nothing, so
  // that a retried unlock does not fail.
  void Release(const std::string& file, const std::string& owner);
  // Gives `owner` the file's lease, exclusive and counted as changing the
  // stripe: the rebuild of a lost stripe, which could hold no lease.
  void Grant(const std::string& file, const std::string& owner);
  // Forgets the file's lease, as a restarted service or a deletion.
  void Forget(const std::string& file);

  LeaseTableStats stats() const;

 private:
  struct Lease {
    std::string owner;
    bool exclusive = false;
    int64_t expiry_ms = 0;  // cluster-global
    bool modified = false;  // the holder changed the stripe under it
  };

  static osd::Lock ToLock(const Lease& lease);
  // Whether `owner` may change the file whose lease `it` finds (end: none
  // held), as Require tells; a held lease then counts its holder's change.
  bool HoldsLocked(std::map<std::string, Lease>::iterator it,
                   const std::string& owner) REQUIRES(mu_);

  const std::function<int64_t()> now_ms_;
  const int64_t lease_timeout_ms_;

  mutable std::mutex mu_;
  std::map<std::string, Lease> leases_ GUARDED_BY(mu_);
  LeaseTableStats stats_ GUARDED_BY(mu_);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_LEASE_TABLE_H_
