// Copyright the libvarnelo authors.
//
// The write lease of one coded segment: one advisory lock in the data
// services' lock namespace EC_LEASE on every stripe file of the segment
// (data and code stripes), all under one owner id that belongs to this
// holder. One client at a time may write the segment: the one whose locks
// make a valid lease, that is at least as many LOCKED stripes as the
// segment has data stripes.
//
//   EcLeaseHolder lease(&state_holder, &stripes, k, name, segment, prefix,
//                       open_file_info);
//   FileSizeRecords sizes(stripes.size());
//   EcLeaseReference ref = lease.AcquireLease(false, &sizes).first;
//   ... write, commit: each holds an EcLeaseReference ...
//   lease.ReleaseLease();   // at close, or after GetUnusedTimeMs() is long
//
// Acquisition. The fast lease (TryAcquireFastLease) sends every stripe one
// combined request that reads the stripe's size record and EC state and
// asks for the lock without waiting; it succeeds at once or gives back
// every lock it got. The negotiated lease (AcquireLease) asks every free
// stripe with requests that wait at the data service, waits a bounded
// window after the first lock arrived (longer the more, and the
// higher-numbered, stripes it holds: of two clients fighting for a segment
// the one holding more wins), gives back everything when it did not get
// enough, and tries again, pausing between rounds after a number of
// failures. The thread's RPC retry mode decides when it gives up.
//
// Keeping the lease. Data services let a lock expire at its timeout (in
// cluster-global milliseconds); a timer renews every locked stripe each
// "ec.lease_renewal_interval_ms", earlier when a data service grants less
// than that. A lost lock of a stripe already outdated is reacquired once
// while the rest of the lease still stands. Any other stripe is declared
// lost and its state OUTDATED (after a restart of the data services the
// other locks count as held only until their own renewals answer, and
// another writer may have written meanwhile), and the next negotiation
// asks it again like a free stripe (its data service may have restarted
// and be back); once locked again it takes
// the state it reports then, since the lost lock alone outdated it. While
// the lease stands such a stripe is locked again by RelockLostStripes (the
// operations over stripes ask for it) or, once the lease is unused, by the
// negotiation after ReleaseLeaseWithLostLocks. One locked again that missed
// writes meanwhile is caught up by the segment under the standing lease
// (GetRelockedStripesThatLag, NoteRelockedStripesCaughtUp). A
// LOCK_EXPECTED answer of a data service makes the caller renew that
// stripe at once (RenewLeaseForStripeNow).
//
// References. Writers, commits, truncations and repairs hold counted
// EcLeaseReference objects; nothing is given back while one exists.
//
// The owner id is "<prefix>/<pid>:<n>", where n comes from a process-wide
// generator seeded from the system's entropy source and is never handed
// out twice in one process, so that two clients (or two holders of one
// client) never share an owner id.
//
// Thread-safety: every public method may be called from any thread.
// acquire_mutex_ serialises acquisitions and giving back; state_mutex_
// guards the lock states and what goes with them; timer_mutex_ guards the
// renewal timer. Answers of data services run on the RPC callback pool,
// the periodic renewal on the timer wheel's non-blocking pool.
// A negotiation keeps acquire_mutex_ to its end but lets state_mutex_ go
// while it waits for answers and while it pauses between rounds: the
// renewals, their answers and the queries of the lease go on meanwhile.
// Lock order: acquire_mutex_, state_mutex_, timer_mutex_; under
// state_mutex_ the holder takes the EcStateHolder's mutex and the open-file
// entry's mutex. A thread that holds acquire_mutex_ or state_mutex_ must
// not drop the last reference of one marked SetUnlockOnLastRelease.
// The renewal timer's callback runs with the timer's own mutex held and
// takes state_mutex_ and timer_mutex_ under it; so no thread schedules the
// timer while it holds either of them. A new timer is made under the
// holder's mutexes and started with the wheel's ScheduleAsync, which
// takes no lock of the timer's; only the callback itself reschedules the
// timer, with its mutex held already.
//
// Lifetime: the destructor stops the renewal timer, waiting for a run in
// progress, and waits for every renewal and unlock still in flight; no
// timer run and no answer touches the holder after it. The owner gives the
// lease back (ReleaseLease) before it destroys the holder.

#ifndef VARNELO_EC_OPERATIONS_EC_LEASE_HOLDER_H_
#define VARNELO_EC_OPERATIONS_EC_LEASE_HOLDER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_stripe_channels.h"
#include "metadata/GlobalTypes.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

class EcLeaseHolder;
class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

// The lease state of one stripe.
enum class StripeLeaseState : int32_t {
  // No lock and no request in flight.
  NONE = 0,
  // The data service granted (or renewed) the lock.
  LOCKED = 1,
  // A lock request of an acquisition is in flight.
  WAITING = 2,
  // The data service could not be reached, failed, or answered without the
  // lock for another reason.
  UNAVAILABLE = 3,
  // Another owner holds the lock, or the request was withdrawn.
  CANCELLED = 4,
  // The lease was being given back while this stripe's request was in
  // flight.
  CANCELLING = 5,
  // The data service reported the lock lost.
  LOST_LOCK = 6,
  // The stripe file is gone or inaccessible.
  STRIPE_LOST = 7,
  // The file has been deleted.
  FILE_DELETED = 8,
};

// One letter per state: _ L W U C c X S D. Any other value is a
// programming error and ends the process.
std::ostream& operator<<(std::ostream& os, StripeLeaseState state);

// The stripes' file size records that an acquisition fills, one per stripe.
using FileSizeRecords = std::vector<std::optional<pbrpc::OSDWriteResponse>>;

// A counted reference to a segment's lease; the lease is not given back
// while a reference exists. Held by value.
//
// Thread-safety: one reference belongs to one thread at a time; different
// references to one holder may be made and dropped on any threads.
class EcLeaseReference {
 public:
  // An empty reference.
  EcLeaseReference() = default;
  // Counts a reference on `lease_holder` (internal check: not null).
  explicit EcLeaseReference(EcLeaseHolder* lease_holder);
  EcLeaseReference(const EcLeaseReference& other);
  // Takes over the other's reference; the other is empty afterwards.
  EcLeaseReference(EcLeaseReference&& other) noexcept;
  // Both assignments require an empty target (internal check) unless the
  // source is the target.
  EcLeaseReference& operator=(const EcLeaseReference& other);
  EcLeaseReference& operator=(EcLeaseReference&& other);
  // Drops the reference; the last one marked SetUnlockOnLastRelease gives
  // the lease back.
  ~EcLeaseReference();

  void SetUnlockOnLastRelease(bool unlock) { unlock_on_last_release_ = unlock; }
  bool empty() const { return lease_holder_ == nullptr; }
  EcLeaseHolder* lease_holder() const { return lease_holder_; }

 private:
  EcLeaseHolder* lease_holder_ = nullptr;
  bool unlock_on_last_release_ = false;
};

// What a renewal timer's callback reaches the holder through.
struct RenewalTimerGuard {
  Mutex mutex;
  EcLeaseHolder* holder GUARDED_BY(mutex) = nullptr;
};

class EcLeaseHolder {
 public:
  // The outcome of one stripe's lock request: its new state and the lock's
  // timeout in global milliseconds (0 when none).
  using LeaseStateCallback = std::function<void(StripeLeaseState, int64_t)>;
  using ReleaseCallback = std::function<void(StripeLeaseState)>;

  // `stripes` is the segment's stripe list (one Stripe* per stripe, data
  // stripes first); `required_locks` the segment's data stripe count;
  // `owner_prefix` the file's lock-owner prefix (may be empty). Neither
  // the state holder nor the list is owned; both outlive the holder.
  // `open_file_info` may be empty.
  template <typename Stripe>
  EcLeaseHolder(EcStateHolder* state_holder,
                const std::vector<Stripe*>* stripes, int32_t required_locks,
                std::string file_name, int32_t segment_no,
                const std::string& owner_prefix,
                std::shared_ptr<OpenFileInfo> open_file_info)
      : EcLeaseHolder(state_holder, MakeStripeChannels(stripes), required_locks,
                      std::move(file_name), segment_no, owner_prefix,
                      std::move(open_file_info)) {}
  EcLeaseHolder(EcStateHolder* state_holder,
                std::unique_ptr<EcStripeChannels> stripes,
                int32_t required_locks, std::string file_name,
                int32_t segment_no, const std::string& owner_prefix,
                std::shared_ptr<OpenFileInfo> open_file_info);
  // Stops the renewal timer and waits for renewals and unlocks in flight;
  // sends no unlock (see the top of this file).
  virtual ~EcLeaseHolder() EXCLUDES(acquire_mutex_, state_mutex_, timer_mutex_);

  EcLeaseHolder(const EcLeaseHolder&) = delete;
  EcLeaseHolder& operator=(const EcLeaseHolder&) = delete;

  // ---- Validity and identity ------------------------------------------
  // Without a lost lock: an acquisition completed and the lease was not
  // given back since. With one: no stripe free or cancelled and at least
  // `required_locks` stripes LOCKED.
  bool HasValidLease() const EXCLUDES(state_mutex_);
  bool HasLease() const EXCLUDES(state_mutex_) { return HasValidLease(); }
  // Internal check: a reference is held.
  void VerifyReference() const;
  // The owner id, sent as lock_owner_id with the segment's requests that
  // the data services check against the lease. Fixed for the holder's life.
  std::string GetLockOwnerId() const { return owner_id_; }
  std::string GetLeaseOwnerId() const { return owner_id_; }
  const std::string& GetOwnerId() const { return owner_id_; }
  // Steady milliseconds when the last acquisition completed; 0 for never.
  int64_t GetLeaseAcquisitionTime() const EXCLUDES(state_mutex_);
  // Identifies the lease currently held: changes with every completed
  // acquisition; 0 before the first.
  uint64_t GetCurrentLease() const EXCLUDES(state_mutex_);
  // The lock-state text: per stripe "<n>:<letter> ", e.g. "0:L 1:L 2:_ ".
  std::string Description() const EXCLUDES(state_mutex_);
  // Whether every stripe's lock was declared lost and no renewal of one
  // is in flight. The text shows a lost lock as soon as its renewal was
  // refused, while the one reacquisition a lost lock gets as long as the
  // rest of the lease stands may still be on its way and lock the stripe
  // again; once this holds, only RelockLostStripes or a negotiation does.
  bool AllLocksLost() const EXCLUDES(state_mutex_);
  int32_t num_stripes() const { return num_stripes_; }
  const std::string& file_name() const { return file_name_; }

  // ---- Acquisition ----------------------------------------------------
  // `file_sizes` must hold an entry per stripe (std::out_of_range after
  // the earlier stripes were asked otherwise); entry i receives stripe
  // i's size record.
  //
  // One round of lock requests that do not wait. Throws, after giving back
  // every lock it got: PosixErrorException ENOENT (file deleted),
  // EcErrorException EPERM / TOO_MANY_STRIPES_LOST, EAGAIN / LEASE_LOCKED
  // (another client holds locks), EAGAIN / TOO_MANY_STRIPES_UNAVAILABLE;
  // PosixErrorException EAGAIN when the lease is already valid.
  EcLeaseReference TryAcquireFastLease(bool exclusive,
                                       FileSizeRecords* file_sizes)
      EXCLUDES(acquire_mutex_, state_mutex_);
  // The negotiation. Returns a reference and whether this call acquired the
  // lease (false: it was valid already, nothing was sent). Throws
  // PosixErrorException EINTR when the operation is interrupted, EAGAIN
  // ("Could not acquire lease") when the retry mode gives up, and
  // VarneloException when too many stripes are lost. Stripes whose locks
  // were lost are asked again.
  std::pair<EcLeaseReference, bool> AcquireLease(bool exclusive,
                                                 FileSizeRecords* file_sizes)
      EXCLUDES(acquire_mutex_, state_mutex_);
  // A reference for a commit: after a fast lease the lease must still be
  // valid (GetLeaseReference); otherwise negotiates with the last
  // acquisition's exclusive flag.
  EcLeaseReference GetOrAcquireLease() EXCLUDES(acquire_mutex_, state_mutex_);
  EcLeaseReference AcquireReference() EXCLUDES(acquire_mutex_, state_mutex_) {
    return GetOrAcquireLease();
  }
  // The negotiation window in milliseconds for the given lock states.
  virtual int64_t CalculateNegotiationTimeMs(
      const std::vector<StripeLeaseState>& lock_states) const;

  // ---- References -----------------------------------------------------
  // A new reference; throws VarneloException "No lease <lock states>"
  // when the lease is not valid.
  EcLeaseReference GetLeaseReference() EXCLUDES(state_mutex_);
  void AddReference();
  // Drops one reference; the last one gives the lease back when
  // `unlock_when_last`.
  void ReleaseReference(bool unlock_when_last)
      EXCLUDES(acquire_mutex_, state_mutex_);
  // 0 while references exist; else milliseconds since the last one was
  // dropped (large when none ever was).
  int64_t GetUnusedTimeMs() const;
  int64_t GetIdleTimeMs() const { return GetUnusedTimeMs(); }

  // ---- Renewal and giving back -----------------------------------------
  // Renews the stripe's lock at once (a LOCK_EXPECTED answer), unless the
  // lease is being given back.
  void RenewLeaseForStripeNow(int32_t stripe) EXCLUDES(state_mutex_);
  // The same, only while no reference is held.
  void RenewLeaseForStripeIfUnreferenced(int32_t stripe) EXCLUDES(state_mutex_);
  // Gives every lock back once no renewal is in flight; nothing when a
  // reference is held.
  void ReleaseLease() EXCLUDES(acquire_mutex_, state_mutex_, timer_mutex_);
  // Gives back a lease that still stands although some stripes lost their
  // locks, so that the next negotiation locks those stripes again (nothing
  // else does while the lease stands). Nothing while a reference is held.
  // Returns whether the lease was given back.
  bool ReleaseLeaseWithLostLocks()
      EXCLUDES(acquire_mutex_, state_mutex_, timer_mutex_);
  // Whether the lease is held while some stripes lost their locks, or were
  // locked again by RelockLostStripes without showing what was recorded
  // and not caught up since (a negotiation lets them take their state):
  // the cheap test before
  // ReleaseLeaseWithLostLocks, which checks again. An outdated stripe
  // whose lock is still being asked for again is not counted lost.
  bool HoldsLeaseWithLostLocks() const EXCLUDES(state_mutex_);
  // Whether some stripe lost its lock and was outdated for that alone, so
  // that RelockLostStripes may still make it count again.
  bool HasLostLocksToAskAgain() const EXCLUDES(state_mutex_);
  // Asks every stripe whose lock was declared lost (and its state marked
  // OUTDATED for that alone) for the lock again, without waiting at the
  // data service and without giving the lease back, and hands the states
  // of the stripes locked again to EcStateHolder::RelearnLockedStripes.
  // For writers that hold a reference while a data service restarts: the
  // stripes their operations already wrote count again once they show what
  // this client recorded. Waits for the answers; nothing when the lease is
  // not held, is being given back, or no lock was lost.
  void RelockLostStripes() EXCLUDES(acquire_mutex_, state_mutex_);
  // The stripes that RelockLostStripes locked again while the lease stood
  // but that did not show what was recorded (they missed writes while they
  // were away): the segment catches them up under this lease, since a new
  // one never comes while a writer holds its reference. Empty when the
  // lease is not held.
  std::vector<int> GetRelockedStripesThatLag() const EXCLUDES(state_mutex_);
  // The segment caught `stripes` up: as far as they are still locked they
  // count as locked like any other, and no longer ask for the lease to be
  // given back.
  void NoteRelockedStripesCaughtUp(const std::vector<int>& stripes)
      EXCLUDES(state_mutex_);
  // Whether the stripe lost its lock while the lease stands and the next
  // RelockLostStripes asks for it again (its data service may not answer
  // yet): an operation may wait for it instead of giving it up.
  bool AsksLockAgain(int32_t stripe) const EXCLUDES(state_mutex_);
  // Whether the lease is held and some stripe not locked by it was refused
  // at the last request for its lock (the acquisition that took the lease
  // without it, a renewal, the reacquisition after a lost lock,
  // RelockLostStripes) because another owner holds the lock:
  // its data service answers, and the lock comes back only when that owner
  // lets it go. A device that is away does not count here.
  bool LocksKeptByAnotherOwner() const EXCLUDES(state_mutex_);
  void Release() EXCLUDES(acquire_mutex_, state_mutex_, timer_mutex_) {
    ReleaseLease();
  }

 private:
  // ---- Validity (state_mutex_ held) --------------------------------------
  bool HasRequiredLocksUnmutexed() const REQUIRES(state_mutex_);
  bool HasValidLeaseUnmutexed() const REQUIRES(state_mutex_);
  bool HoldsLeaseWithLostLocksUnmutexed() const REQUIRES(state_mutex_);
  // Some stripe in LOST_LOCK was outdated for that alone: RelockLostStripes
  // has work.
  bool HasLostLocksToAskAgainUnmutexed() const REQUIRES(state_mutex_);
  // Whether `stripe` (in range) is such a stripe.
  bool IsLostLockToAskAgainUnmutexed(int32_t stripe) const
      REQUIRES(state_mutex_);
  std::string LockStatesToStringUnmutexed() const REQUIRES(state_mutex_);
  // Gives the lock-state text to the open-file entry.
  void PublishLeaseStateUnmutexed() const REQUIRES(state_mutex_);
  int32_t CountLockStatesUnmutexed(StripeLeaseState state) const
      REQUIRES(state_mutex_);

  // ---- One stripe's acquisition request and its answer ------------------
  void GetFileSizeAndEcStateAndLeaseForStripe(
      int32_t stripe, bool wait_for_lock, bool exclusive,
      std::optional<pbrpc::OSDWriteResponse>* file_size,
      StripeState* stripe_state, LeaseStateCallback callback);
  void FinishGetFileSizeAndEcStateAndLeaseForStripe(
      RpcControl* control, osd::StorageServiceRequest* request,
      osd::StorageServiceResponse* response, int32_t stripe,
      std::optional<pbrpc::OSDWriteResponse>* file_size,
      StripeState* stripe_state, const LeaseStateCallback& callback);
  // Completes an acquisition: the gauge, the time, the stripe states to
  // the state holder (which may throw).
  void OnLeaseAcquiredUnmutexed(std::vector<StripeState>* stripe_states)
      REQUIRES(state_mutex_);
  // Throws the fast lease's failure after everything was given back.
  [[noreturn]] void ThrowFastLeaseFailure(int32_t cancelled, int32_t deleted,
                                          int32_t lost) const;

  // ---- Renewal -----------------------------------------------------------
  void RenewLeaseForStripeUnmutexed(int32_t stripe, bool reacquire)
      REQUIRES(state_mutex_);
  // The renewal timer's run; `timer_generation` tells the timer that runs.
  void ExecutePeriodicRenewal(uint64_t timer_generation)
      EXCLUDES(state_mutex_, timer_mutex_);
  // Records the stripe's lock timeout; makes and starts the renewal timer
  // when there is none.
  void UpdateLeaseTimeoutUnmutexed(int32_t stripe, int64_t timeout_ms)
      REQUIRES(state_mutex_) EXCLUDES(timer_mutex_);
  // Milliseconds to the next periodic run: the renewal interval, shorter
  // when a locked stripe's lock times out sooner than two intervals.
  int64_t NextRenewalDelayMsUnmutexed() const REQUIRES(state_mutex_);
  void SetLockForStripeUnmutexed(int32_t stripe, bool reacquire,
                                 LeaseStateCallback callback)
      REQUIRES(state_mutex_);
  void FinishRenewLease(int32_t stripe, RpcControl* control,
                        osd::StorageServiceRequest* request,
                        osd::StorageServiceResponse* response,
                        const LeaseStateCallback& callback);
  void HandleRenewResult(int32_t stripe, bool reacquire, StripeLeaseState state,
                         int64_t timeout_ms) EXCLUDES(state_mutex_);

  // ---- Giving back ---------------------------------------------------------
  // Gives every lock back; the caller holds state_mutex_ through `lock`,
  // and `counter` with `condition` count the answers still expected (a
  // negotiation passes its own, so that its lock requests are waited for
  // too). Returns whether an unlock was sent; false at once while a
  // reference is held.
  bool UnlockNoWaitForTimerUnmutexed(MutexLock* lock, int* counter,
                                     ConditionVariable* condition)
      REQUIRES(state_mutex_);
  bool WaitForRenewalsAndUnlockUnmutexed(MutexLock* lock, int* counter,
                                         ConditionVariable* condition)
      REQUIRES(state_mutex_);
  bool UnlockAllUnmutexed(MutexLock* lock) REQUIRES(state_mutex_);
  void ReleaseLeaseForStripe(int32_t stripe, ReleaseCallback callback);
  void FinishReleaseLease(int32_t stripe, RpcControl* control,
                          osd::StorageServiceRequest* request,
                          osd::StorageServiceResponse* response,
                          const ReleaseCallback& callback);
  // Drops the renewal timer without waiting for a run in progress (which
  // may wait for state_mutex_, held by the caller): that run, and a later
  // one of the dropped timer, finds its generation outdated and ends.
  void StopRenewalTimer() EXCLUDES(timer_mutex_);

  // The lease lock of every request; `exclusive` only for acquisitions.
  osd::Lock MakeLeaseLock() const;
  // Whether `lock` is the lease lock (exclusive not compared).
  bool IsLeaseLock(const osd::Lock& lock) const;

  EcStateHolder* const state_holder_;
  const std::unique_ptr<EcStripeChannels> stripes_;
  const int32_t num_stripes_;
  const int32_t required_locks_;
  const std::string file_name_;
  const std::string owner_id_;
  const int32_t segment_no_;
  const std::shared_ptr<OpenFileInfo> open_file_info_;

  Mutex acquire_mutex_ ACQUIRED_BEFORE(state_mutex_);
  std::atomic<int32_t> lease_references_{0};
  std::atomic<int64_t> last_release_time_ms_{0};

  mutable Mutex state_mutex_ ACQUIRED_BEFORE(timer_mutex_);
  bool lease_held_ GUARDED_BY(state_mutex_) = false;
  bool ec_state_installed_ GUARDED_BY(state_mutex_) = false;
  bool fast_lease_ GUARDED_BY(state_mutex_) = false;
  bool exclusive_ GUARDED_BY(state_mutex_) = false;
  std::vector<StripeLeaseState> lock_states_ GUARDED_BY(state_mutex_);
  std::vector<bool> renew_pending_ GUARDED_BY(state_mutex_);
  // Per stripe: its lock was declared lost and the state holder marked it
  // outdated for that alone; the next acquisition that locks it again lets
  // it take the state it reports then.
  std::vector<bool> relearn_ GUARDED_BY(state_mutex_);
  // Per stripe: the last answer to a request for its lock found it held by
  // another owner (cleared when locked, and when the lease is given back).
  std::vector<bool> kept_elsewhere_ GUARDED_BY(state_mutex_);
  ReferenceCount unlock_in_flight_;
  int64_t acquisition_time_ms_ GUARDED_BY(state_mutex_) = 0;
  uint64_t lease_generation_ GUARDED_BY(state_mutex_) = 0;
  ReferenceCount renewals_in_flight_;
  ConditionVariable renewals_done_;
  // Per stripe, the lock's timeout in global milliseconds (0: none known);
  // written with timer_mutex_ held as well.
  std::vector<int64_t> lease_timeout_ms_ GUARDED_BY(state_mutex_);
  // Per stripe, steady nanoseconds of the last LOCKED result of a
  // negotiation or renewal; 0 for never.
  std::vector<int64_t> last_renew_ns_ GUARDED_BY(state_mutex_);

  Mutex destruction_mutex_;

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renewal_timer_ GUARDED_BY(timer_mutex_);
  // Counts the timers made and dropped; a run of a dropped timer ends.
  uint64_t timer_generation_ GUARDED_BY(timer_mutex_) = 0;
  // Set by the destructor: no timer is made afterwards.
  bool destroying_ GUARDED_BY(timer_mutex_) = false;
  // Shared with every timer's callback, which runs the renewal only while
  // the holder lives; the destructor clears it, waiting for a run.
  const std::shared_ptr<RenewalTimerGuard> timer_guard_;
};

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_EC_LEASE_HOLDER_H_
