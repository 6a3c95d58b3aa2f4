// Copyright the libvarnelo authors.
//
// AdvisoryLockManager: the advisory byte-range locks that the processes of
// this client hold on one open file: POSIX record locks, the file's
// implicit whole-file lock and share-mode locks. Every open file has one;
// the open-file state configures it at each open and releases its locks at
// the final close.
//
//   AdvisoryLockManager locks(client_uuid, global_file_id);
//   locks.Configure(file_io->GetLockingOsdClient(), /*local_only=*/false);
//   std::unique_ptr<osd::Lock> lock =
//       locks.SetLock(owner, 0, 100, /*exclusive=*/true, /*wait=*/false);
//   ... before each I/O step: if (locks.CheckForLostLocks()) ...
//   locks.UnlockRange(owner, 0, 100, true);
//   ...
//   locks.StopRenewals();
//   locks.UnlockAll(kRpcRetryModeInteractive);
//
// The locks are held by a data service, reached through the file's
// locking stub (Configure, TransferLocks); the local table mirrors, per
// local owner key (the text after the last ":" of a global owner id, see
// advisory_lock.h), the list of the owner's locks that the data service
// returned last. The client never splits or merges ranges itself: each
// reply replaces the owner's list. Conflicts between the owners of this
// client, and an owner asking again for a lock it holds, are answered from
// the table without an RPC. In local-only mode (files at external
// locations, or a lock scope of the client) locks live in the table alone
// and always cover the whole file; nothing is sent.
//
// Renewal: the data service drops an owner's locks at their timeout
// (cluster-global milliseconds, TimeSync) unless they are renewed. One
// timer renews every lock of the file in one request, kRenewIfLockIsInvalid-
// InTimeMs before the earliest timeout (halfway to a nearer one, never
// sooner than kMinRenewalDelayMs, never a day or more ahead). A renewal
// refused with LOST_LOCK marks the locks lost for good; other failures are
// retried after a pause that doubles with each failure in a row, up to
// kMaxRenewalRetryDelayMs. The I/O path asks CheckForLostLocks before each
// step; while a timeout has passed it waits for the renewal, for at most
// kMaxRenewalWaitMs in all, and answers true (not valid) when none came.
//
// Faults of peers are recoverable: an owner id in a reply that does not
// parse is left out of the table; the public parsers throw
// VarneloException for one.
//
// Thread-safety: every public method may be called from any thread.
// mutex_ guards the table, the owners' timeouts and the renewal
// bookkeeping; local_lock_released_ and locks_renewed_ wait on it.
// timer_mutex_ guards the renewal timer. No thread holds both: replies are
// applied under mutex_, and the timer is armed after mutex_ is let go. The
// timer's callback runs with the timer's own mutex held and takes mutex_;
// so no thread holding mutex_ schedules or cancels the timer.
// TransferLocks holds mutex_ across its RPC. Renewal and unlocks exclude
// each other through renewals_in_flight_ and unlocks_in_flight_: an
// unlock waits until no renewal is in flight; a renewal that falls due
// during an unlock is put off to the unlock's end. The flags read by the
// I/O path without mutex_ are atomics, as are the stub and the local-only
// flag that Configure writes.
//
// Lifetime: the destructor stops the timer and waits for a renewal in
// flight; no callback touches the manager after it.

#ifndef VARNELO_FILE_ADVISORY_LOCK_MANAGER_H_
#define VARNELO_FILE_ADVISORY_LOCK_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/range.h"
#include "base/thread_annotations.h"
#include "data/STORAGESERVICE.pb.h"
#include "pbrpc/RPC.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"

namespace osd {
class StorageService;
}  // namespace osd

namespace varnelo {

class OpenFileInfo;
class RegisteredTimer;
class RpcControl;

class AdvisoryLockManager {
 public:
  // A renewal is due this long before the earliest lock timeout.
  static constexpr int64_t kRenewIfLockIsInvalidInTimeMs = 20000;
  // The timeout assumed when a data service grants locks without one.
  static constexpr int64_t kDefaultLockTimeoutMs = 30000;
  // The earliest a renewal is scheduled after the last one.
  static constexpr int64_t kMinRenewalDelayMs = 500;
  // The pause before the first retry of a failed renewal, and its bound.
  static constexpr int64_t kRenewalRetryDelayMs = 1000;
  static constexpr int64_t kMaxRenewalRetryDelayMs = 8000;
  // How long CheckForLostLocks waits for a renewal at once, and in all.
  static constexpr int64_t kRenewalWaitMs = 5000;
  static constexpr int64_t kMaxRenewalWaitMs = 30000;
  // The local owner of the file's implicit lock.
  static constexpr char kImplicitOwner[] = "IMPLICIT";

  // `file_name` names the file in log lines.
  AdvisoryLockManager(std::string client_uuid, std::string file_name);
  virtual ~AdvisoryLockManager() EXCLUDES(mutex_, timer_mutex_);

  AdvisoryLockManager(const AdvisoryLockManager&) = delete;
  AdvisoryLockManager& operator=(const AdvisoryLockManager&) = delete;

  // ---- Owner ids (advisory_lock.h) ------------------------------------
  // "<client uuid>/<process id>:<local owner>".
  std::string MakeGlobalOwnerId(uint64_t local_owner) const;
  std::string MakeGlobalOwnerId(const std::string& local_owner) const;
  // The text after the last ":". VarneloException "Invalid global owner
  // id: " when there is none, or it is empty.
  std::string GetLocalOwnerIdAsString(const std::string& global_owner_id) const;
  // The local owner's number. VarneloException "Invalid lock owner " when
  // it has no number (or one beyond 64 bits), "Invalid global owner id: "
  // when the id does not parse.
  uint64_t GetLocalOwnerId(const std::string& global_owner_id) const;
  // VarneloException "Invalid global owner id: " when the id does not
  // parse.
  std::string GetClientUuidFromGlobalOwnerId(
      const std::string& global_owner_id) const;

  // ---- Configuration ---------------------------------------------------
  // At each (re)open: the locking stub (not owned, may be null for a
  // local-only file) and the mode; renewals may be armed again.
  void Configure(osd::StorageService* client, bool local_only);
  void SetOpenFileInfo(std::shared_ptr<OpenFileInfo> open_file_info)
      EXCLUDES(mutex_);
  // Sets the renewals-stopped flag (final close); returns its old value.
  bool StopRenewals() { return renewals_stopped_.exchange(true); }
  bool LocksLost() const { return locks_lost_.load(); }
  bool local_only() const { return local_only_.load(); }

  // ---- The local table ---------------------------------------------------
  // The conflict test against every owner's locks of the requested lock's
  // namespace: `conflict_found` and `conflicting_lock` for a lock of
  // another owner in the way (of several, the one visited last),
  // `lock_is_cached` when the owner holds this very lock.
  void CheckLockInternal(const osd::Lock& lock, osd::Lock* conflicting_lock,
                         bool* lock_is_cached, bool* conflict_found)
      REQUIRES(mutex_);
  void CheckLockLocally(const osd::Lock& lock, osd::Lock* conflicting_lock,
                        bool* lock_is_cached, bool* conflict_found)
      EXCLUDES(mutex_);
  void AddLockUnmutexed(const osd::Lock& lock) REQUIRES(mutex_);
  // The owner's list becomes the locks of `locks` that belong to this
  // client and this owner key, EC leases left out; malformed owner ids are
  // skipped. The entry exists afterwards, maybe empty.
  void ReplaceOwnerLocksUnmutexed(
      const std::string& owner_key,
      const google::protobuf::RepeatedPtrField<osd::Lock>& locks)
      REQUIRES(mutex_);
  // Grants `lock` in the table alone (local-only mode), waiting for a
  // conflicting one to go when `wait`; a conflict without waiting is
  // reported through the out arguments. PosixErrorException EINTR
  // "request cancelled" when the operation is interrupted while waiting.
  void PutLockLocal(const osd::Lock& lock, bool wait,
                    osd::Lock* conflicting_lock, bool* lock_is_cached,
                    bool* conflict_found) EXCLUDES(mutex_);
  // Removes the first equal lock (IsSameLock) of the owner, nothing for
  // another client's; wakes every waiter.
  void DelLockLocal(const osd::Lock& lock) EXCLUDES(mutex_);
  // Apply a reply of the data service to the owner's entry.
  void UpdateLocalLockList(const std::string& owner_key,
                           const osd::SetLockResponse& response)
      EXCLUDES(mutex_, timer_mutex_);
  void UpdateLocalLockList(const std::string& owner_key,
                           const osd::UnlockResponse& response)
      EXCLUDES(mutex_);
  // At the final close: forgets the implicit owner and logs every lock
  // left at the Error level.
  void LogRemainingLocks() EXCLUDES(mutex_);
  void ForgetOwner(const std::string& global_owner_id) EXCLUDES(mutex_);
  bool HasLocksOfOwner(const std::string& owner_key) EXCLUDES(mutex_);
  uint32_t GetNumberOfLocks() EXCLUDES(mutex_);
  std::vector<osd::Lock> GetLocksOfOwner(const std::string& owner_key)
      EXCLUDES(mutex_);
  std::vector<osd::Lock> GetAllLocks() EXCLUDES(mutex_);
  // Whether some lock starts or ends inside the first or last block of
  // `range` other than at a block boundary. False for an aligned or empty
  // range; VarneloException for a block size of 0 or less.
  bool CheckIfBlockIsPartiallyLocked(const Range& range, int64_t block_size)
      EXCLUDES(mutex_);
  // Under mutex_: whether some owner's timeout has passed; keeps
  // next_lock_timeout_ (the passed one, else the earliest).
  bool HasExpiredLocksUnmutexed() REQUIRES(mutex_);

  // ---- Locks at the data service (advisory_lock_manager_storage.cc) ----
  // The results are the lock asked for; the data service's PosixError-
  // Exception (EAGAIN for a conflict) is rethrown, EINTR "request
  // cancelled" for an interruption, EAGAIN "local lock conflict" for a
  // conflict in the table without waiting.
  std::unique_ptr<osd::Lock> SetLock(uint64_t local_owner, int64_t offset,
                                     int64_t length, bool exclusive, bool wait)
      EXCLUDES(mutex_, timer_mutex_);
  virtual std::unique_ptr<osd::Lock> SetImplicitLock(int64_t offset,
                                                     int64_t length,
                                                     bool exclusive, bool wait)
      EXCLUDES(mutex_, timer_mutex_);
  void LockFileImplicitly(bool wait) EXCLUDES(mutex_, timer_mutex_);
  std::unique_ptr<osd::Lock> SetShareModeLock(
      uint64_t local_owner, bool not_exclusive, bool shared_access,
      bool allow_deletion, bool request_write) EXCLUDES(mutex_, timer_mutex_);
  std::unique_ptr<osd::Lock> SetLockLocal(const std::string& global_owner_id,
                                          bool exclusive, bool wait,
                                          osd::Lock::LockNamespace ns)
      EXCLUDES(mutex_);
  std::unique_ptr<osd::Lock> SetLockAtStorage(
      const std::string& global_owner_id, int64_t offset, int64_t length,
      bool exclusive, bool shared_access, bool prevent_deletion,
      bool request_write, bool wait, osd::Lock::LockNamespace ns)
      EXCLUDES(mutex_, timer_mutex_);
  // A conflicting lock of the table, else the asked lock when the owner
  // holds it, else the data service's answer. A local-only file, or one
  // without a stub, is answered from the table alone.
  std::unique_ptr<osd::Lock> CheckLock(
      uint64_t local_owner, int64_t offset, int64_t length, bool exclusive,
      bool shared_access, bool prevent_deletion, bool request_deletion,
      osd::Lock::LockNamespace ns) EXCLUDES(mutex_);
  // Releases one lock at the data service (nothing is sent for an owner
  // the table does not know); a failure removes it from the table and is
  // rethrown.
  virtual void Unlock(const osd::Lock& lock) EXCLUDES(mutex_, timer_mutex_);
  // The new locking stub; unless local-only, every lock of the table goes
  // to it in one request. A failure is logged and rethrown.
  void TransferLocks(osd::StorageService* client) EXCLUDES(mutex_);
  // Every lock that the data service holds for the file; the table's for
  // a local-only file or one without a stub.
  std::vector<osd::Lock> GetLocksFromStorage() EXCLUDES(mutex_);
  // The file handle's: every lock of one owner, of all owners, or of one
  // owner's range.
  void ReleaseLocksOfProcess(uint64_t local_owner)
      EXCLUDES(mutex_, timer_mutex_);
  void UnlockAll(RpcRetryMode retry_mode) EXCLUDES(mutex_, timer_mutex_);
  void UnlockRange(uint64_t local_owner, int64_t offset, int64_t length,
                   bool exclusive) EXCLUDES(mutex_, timer_mutex_);

  // ---- Renewal (advisory_lock_manager_renewal.cc) ------------------------
  // Arms the renewal for locks that time out at `lock_timeout_ms` (global
  // ms): RenewalTargetMs. An earlier renewal is never put off.
  void MaybeRescheduleRenewTimer(int64_t lock_timeout_ms)
      EXCLUDES(mutex_, timer_mutex_);
  // With timer_mutex_ held: the renewal at max(timeout - lead, now).
  // Returns the timer it replaced, which the caller cancels once it has
  // let timer_mutex_ go.
  std::shared_ptr<RegisteredTimer> RescheduleRenewTimerUnmutexed(
      int64_t timeout_ms) REQUIRES(timer_mutex_) EXCLUDES(mutex_);
  // After an unlock: renews at once when a renewal fell due meanwhile.
  void RescheduleRenewalIfRequested() EXCLUDES(mutex_, timer_mutex_);
  // The timer's callback: sends every lock in one renewal.
  void ExecutePeriodicRenewal() EXCLUDES(mutex_);
  // Before each I/O step: true when the locks are lost, or when a timeout
  // passed and no renewal came within kMaxRenewalWaitMs. PosixError-
  // Exception EINTR "request cancelled" when the operation is interrupted
  // while it waits.
  bool CheckForLostLocks() EXCLUDES(mutex_, timer_mutex_);

  // The global millisecond at which to renew locks that time out at
  // `lock_timeout_ms` (none or 0: kDefaultLockTimeoutMs from now):
  // kRenewIfLockIsInvalidInTimeMs before, or halfway when the timeout is
  // nearer than twice that, at least kMinRenewalDelayMs and less than a
  // day from `now_ms`.
  static int64_t RenewalTargetMs(int64_t lock_timeout_ms, int64_t now_ms);
  // The pause before renewal retry `failures` (1 for the first).
  static int64_t RenewalRetryDelayMs(int32_t failures);

  const std::string& client_uuid() const { return client_uuid_; }
  const std::string& file_name() const { return file_name_; }

 private:
  struct OwnerLocks {
    std::vector<osd::Lock> locks;
    int64_t lock_timeout = 0;  // global ms; 0: none
  };
  struct RenewalCall;

  // The stub for an RPC; VarneloException when there is none.
  osd::StorageService* RequireClient() const;
  // A lock with the fields that every kind sets (length 0 becomes -1).
  static osd::Lock MakeLock(const std::string& owner_id, int64_t offset,
                            int64_t length, bool exclusive,
                            osd::Lock::LockNamespace ns);
  // Sends one unlock of `lock` and waits; throws what the call throws.
  osd::UnlockResponse SendUnlock(const osd::Lock& lock,
                                 RpcRetryMode retry_mode);
  // The retry loop of SetLockAtStorage after its local checks.
  void SetLockAtStorageWithRetries(const osd::Lock& lock, bool wait)
      EXCLUDES(mutex_, timer_mutex_);
  // Waits under mutex_ until no renewal is in flight and counts an unlock
  // in; the caller ends it with EndUnlock.
  void BeginUnlockUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  void EndUnlock() EXCLUDES(mutex_, timer_mutex_);
  // Makes and schedules a timer that fires at the global ms `target`,
  // unless one fires before; nothing once the manager is being destroyed.
  // Returns the timer it replaced, to be cancelled without timer_mutex_:
  // the cancel waits for a run of it in progress, whose answer may be
  // handled on that very thread and take timer_mutex_.
  std::shared_ptr<RegisteredTimer> ArmRenewalTimerUnmutexed(int64_t target_ms)
      REQUIRES(timer_mutex_);
  void ArmRenewalTimer(int64_t target_ms) EXCLUDES(timer_mutex_);
  void PerformPeriodicResponseHandler(std::unique_ptr<RenewalCall> call)
      EXCLUDES(mutex_, timer_mutex_);
  // Renewal failures: logs (once per distinct error), counts and, unless
  // the locks are lost, schedules the retry.
  void HandleRenewalFailure(const RenewalCall& call)
      EXCLUDES(mutex_, timer_mutex_);
  // One wait of CheckForLostLocks for a renewal, in slices that notice an
  // interruption; returns whether it was woken.
  bool WaitForRenewalUnmutexed(MutexLock* lock) REQUIRES(mutex_);
  // Step of CheckForLostLocks without a renewal on its way: restarts the
  // timer at once.
  void RestartRenewalTimer() EXCLUDES(mutex_, timer_mutex_);

  const std::string client_uuid_;
  const std::string file_name_;
  std::atomic<osd::StorageService*> client_{nullptr};

  Mutex mutex_;
  std::shared_ptr<OpenFileInfo> open_file_info_ GUARDED_BY(mutex_);
  ConditionVariable local_lock_released_;
  ConditionVariable locks_renewed_;
  std::unordered_map<std::string, OwnerLocks> active_locks_ GUARDED_BY(mutex_);
  std::atomic<bool> renewals_stopped_{false};
  std::atomic<bool> local_only_{false};
  std::atomic<bool> locks_lost_{false};
  std::atomic<int64_t> next_lock_timeout_{0};
  ReferenceCount renewals_in_flight_;
  ReferenceCount unlocks_in_flight_;
  std::atomic<bool> renew_requested_{false};
  std::unique_ptr<pbrpc::RPCHeader_ErrorResponse> last_renew_error_
      GUARDED_BY(mutex_);
  int64_t last_successful_renew_ GUARDED_BY(mutex_) = 0;
  // Renewals failed in a row; the next retry waits the longer.
  int32_t renewal_failures_ GUARDED_BY(mutex_) = 0;

  Mutex timer_mutex_;
  std::shared_ptr<RegisteredTimer> renew_timer_ GUARDED_BY(timer_mutex_);
  // Set by the destructor: no timer is armed afterwards.
  bool destroying_ GUARDED_BY(timer_mutex_) = false;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_ADVISORY_LOCK_MANAGER_H_
