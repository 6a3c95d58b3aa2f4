// Copyright the libvarnelo authors.
//
// Operations over the stripes of a coded segment: an action that runs one
// step per stripe (sync the stripe file, commit its EC state, write an
// object back), in parallel, and succeeds when enough stripes succeed.
//
//   EcSyncOperation sync(name, ec_stripes_pool, &state, &lease, &stripes);
//   EcRetryLoop(name).Run(sync);      // Run again and again until done
//   std::set<int> synced = sync.GetResults();
//
// Each Run schedules the step on every stripe that still needs it: one
// that never ran, or whose last failure may be retried. A stripe that
// succeeded is never run again; one that failed with an error that cannot
// heal by retrying (the stripe file is gone, its lock was lost, another
// client modified it, ...) is marked OUTDATED or LOST in the state holder
// at once and not run again. After the pass Run decides:
//   - enough successes: the state holder marks the failed stripes and says
//     whether the successes fall on enough usable stripes (true), not yet
//     (false), or never (EcErrorException);
//   - too few: false (retry later), PosixErrorException ENOENT when the file
//     was deleted, VarneloException when nothing was left to retry.
//
// Before and after each pass the lease holder locks again the stripes whose
// locks a restarted data service forgot (EcLeaseHolder::RelockLostStripes):
// they count again when they hold what was recorded, so that a restart
// during an operation does not fail it for good.
//
// A step never throws its RPC's failure: it records it (MarkStripeError).
// Every data-service request of a step goes out with the thread's RPC
// retry mode forced to only-redirect: retrying is the retry loop's job.
//
// Thread-safety: Run is called by one thread at a time; the steps of one
// pass run concurrently on the executor, each writing only its stripe's
// entry. mutex_ guards last_result_. Lock order: mutex_, then the lease
// holder's state mutex (MarkStripeError), then the state holder's mutex
// (MarkFailedStripe, the evaluation).

#ifndef VARNELO_EC_OPERATIONS_EC_OPERATION_H_
#define VARNELO_EC_OPERATIONS_EC_OPERATION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error_response_exception.h"
#include "base/thread_annotations.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_stripe_channels.h"
#include "threads/mutex.h"

namespace varnelo {

class EcLeaseHolder;
class Executor;
class PosixErrorException;

// The error number that tells the retry loop to go on.
constexpr int32_t kEcNoPermanentErrno = 9999;

class EcOperation {
 public:
  // The outcome of the latest step on one stripe: success without error,
  // or failure with the error.
  struct StripeResult {
    bool success = false;
    std::unique_ptr<ErrorResponseException> error;
  };

  virtual ~EcOperation();

  EcOperation(const EcOperation&) = delete;
  EcOperation& operator=(const EcOperation&) = delete;

  // One pass over the stripes (see the top of this file); true when the
  // operation has succeeded.
  virtual bool Run() EXCLUDES(mutex_);
  // The base rule: the state holder's data stripes plus its required code
  // stripe writes.
  virtual int32_t GetNumRequiredSuccessfulStripes() const;
  // Successful steps on OUTDATED stripes count as healthy.
  virtual bool IsRepairOverwrite() const { return false; }
  // Whether successful steps on OUTDATED stripes count: a repair's, or a
  // write-back's that catches such stripes up.
  virtual bool CountsOutdatedSuccesses() const { return IsRepairOverwrite(); }
  // An errno that ends the retry loop, or kEcNoPermanentErrno.
  virtual int32_t GetPermanentErrno() { return kEcNoPermanentErrno; }
  // The per-stripe step; ends in exactly one MarkStripeSuccessful or
  // MarkStripeError for `stripe`.
  virtual void RunOnStripe(int32_t stripe) = 0;
  // Whether Run runs the step on `stripe`: not yet run, or last failed
  // with a retryable error.
  virtual bool IsStripeRetryable(int32_t stripe) const EXCLUDES(mutex_);
  // The kind: "sync", "commit", "write" or a generic operation's text.
  virtual const char* GetName() const { return kind_; }
  // Clears per-attempt counters; the retry loop calls it before each pass.
  virtual void ResetErrorCounters() {}
  virtual bool RequiresLease() const { return true; }

  // The stripes whose latest step succeeded.
  std::set<int> GetResults() const EXCLUDES(mutex_);
  // Whether a stripe's latest step was refused for a lock its data service
  // does not know (LOCK_EXPECTED). The renewal sent at once may not have
  // answered yet: the lock may turn out lost and be asked for again, and
  // the state then shows what the stripe holds. A verdict for good waits
  // for the next pass, which finds the stripe outdated or locked.
  bool AwaitsLockVerdict() const EXCLUDES(mutex_);
  // Whether a stripe failed for its lock alone may still count at a later
  // pass: a lost lock the lease holder will ask again, or a verdict that
  // AwaitsLockVerdict puts off.
  bool LocksMayYetBeTakenAgain() const EXCLUDES(mutex_);
  // Failed passes in a row, none of which a further stripe took its step
  // in, after which locks that another owner holds no longer keep the
  // operation going (AwaitedLocksTooLong).
  // A lock lost to a restart is taken again at the next pass; one that is
  // still refused for another owner after these passes (their pauses span
  // about seven seconds with the default delay, longer than a lock lasts
  // unrenewed) is renewed by that owner, and the retry loop would wait for
  // it for ever with every device up.
  static constexpr int32_t kPassesAwaitingLocksBeforeGivingUp = 5;
  // "<n> out of <required> required stripes were successful [0,1]" and,
  // when some failed, ", failed stripes: [2]".
  std::string ResultsToString() const EXCLUDES(mutex_);

  const std::string& name() const { return name_; }
  int32_t id() const { return id_; }
  int32_t num_stripes() const { return num_stripes_; }
  EcStateHolder* state_holder() const { return state_holder_; }
  EcLeaseHolder* lease_holder() const { return lease_holder_; }

  // Whether a failure of this kind may heal by retrying.
  static bool IsRetryableError(const ErrorResponseException& error);
  // The form in which steps record a PosixErrorException: ERRNO with the
  // exception's errno and message.
  static ErrorResponseException ToErrorResponse(const PosixErrorException& e);

 protected:
  // `state_holder` and `lease_holder` are not owned; null only for a
  // generic operation.
  EcOperation(const char* kind, std::string name, int32_t num_stripes,
              Executor* executor, EcStateHolder* state_holder,
              EcLeaseHolder* lease_holder);

  void MarkStripeSuccessful(int32_t stripe) EXCLUDES(mutex_);
  // Records the failure; renews the stripe's lock at once on
  // LOCK_EXPECTED; marks the stripe OUTDATED or LOST when the failure
  // cannot heal.
  void MarkStripeError(int32_t stripe, const ErrorResponseException& error)
      EXCLUDES(mutex_);
  // The "Stripe is outdated" failure of a stripe that is neither UNUSED
  // nor HEALTHY.
  static ErrorResponseException StripeIsOutdatedError();
  // For GetPermanentErrno, which calls it once after each failed pass: true
  // once, after each of kPassesAwaitingLocksBeforeGivingUp failed passes in
  // a row, the lease holder found locks of its stripes with another owner
  // (EcLeaseHolder::LocksKeptByAnotherOwner), and no further stripe took
  // its step in them (then EIO). Called by the retry loop's thread alone.
  bool AwaitedLocksTooLong() EXCLUDES(mutex_);

 private:
  void MarkFailedStripeUnmutexed(int32_t stripe) REQUIRES(mutex_);
  bool IsStripeRetryableUnmutexed(int32_t stripe) const REQUIRES(mutex_);
  std::string ResultsToStringUnmutexed() const REQUIRES(mutex_);
  int32_t CountSuccessesUnmutexed() const REQUIRES(mutex_);
  void LogFailureUnmutexed(bool will_retry) const REQUIRES(mutex_);
  // Whether a stripe that took its step is outdated now for nothing but a
  // lost lock that the lease holder will ask for again (not in a repair,
  // which counts outdated stripes anyway).
  bool IsOutdatedForItsLockAlone(int32_t stripe) const;
  // The evaluation of a pass, steps 5 to 7.
  bool EvaluateUnmutexed(bool scheduled_any) REQUIRES(mutex_);

  const std::string name_;
  const int32_t id_;
  const char* const kind_;
  const int32_t num_stripes_;
  Executor* const executor_;
  EcStateHolder* const state_holder_;
  EcLeaseHolder* const lease_holder_;

  mutable Mutex mutex_;
  std::unordered_map<int32_t, StripeResult> last_result_ GUARDED_BY(mutex_);
  // AwaitedLocksTooLong's count of failed passes that awaited
  // locks, and the successes at the last of them; the retry loop's thread
  // alone reads and writes them.
  int32_t passes_awaiting_locks_ = 0;
  size_t successes_awaiting_locks_ = 0;
};

// An operation whose every attempt is one call of a function (true: done).
// It has no stripes and records no results.
class EcGenericOperation : public EcOperation {
 public:
  // `kind` is a static text ("Prepare for write", "Read", ...).
  EcGenericOperation(const char* kind, std::function<bool()> step);
  // The same, naming what it works on (the segment's name) for messages.
  EcGenericOperation(std::string name, const char* kind,
                     std::function<bool()> step);

  // Calls the function; an empty one throws std::bad_function_call.
  bool Run() override;
  // Unreachable: internal check.
  void RunOnStripe(int32_t stripe) override;

 private:
  const std::function<bool()> step_;
};

// Syncs the stripe files of a segment (syncFile), on the pool "ec_stripes".
class EcSyncOperation : public EcOperation {
 public:
  template <typename Stripe>
  EcSyncOperation(std::string name, Executor* executor,
                  EcStateHolder* state_holder, EcLeaseHolder* lease_holder,
                  const std::vector<Stripe*>* stripes)
      : EcSyncOperation(std::move(name), executor, state_holder, lease_holder,
                        MakeStripeChannels(stripes)) {}
  // The order in which the coded segments pass the arguments.
  template <typename Stripe>
  EcSyncOperation(Executor* executor, EcStateHolder* state_holder,
                  EcLeaseHolder* lease_holder,
                  const std::vector<Stripe*>* stripes, std::string name)
      : EcSyncOperation(std::move(name), executor, state_holder, lease_holder,
                        MakeStripeChannels(stripes)) {}
  EcSyncOperation(std::string name, Executor* executor,
                  EcStateHolder* state_holder, EcLeaseHolder* lease_holder,
                  std::unique_ptr<EcStripeChannels> stripes);

  void RunOnStripe(int32_t stripe) override;
  bool RequiresLease() const override { return false; }
  // Failed passes in a row, each short of the required stripes without
  // those left out for their state, after which the sync gives up:
  // nothing inside the retry loop brings such a stripe back but locking it
  // again, which LocksMayYetBeTakenAgain counts.
  static constexpr int32_t kShortPassesBeforeGivingUp = 5;
  // EIO when passes awaited locks to be taken again for too long
  // (AwaitedLocksTooLong), or after kShortPassesBeforeGivingUp failed
  // passes in a row in which the stripes that synced, with those still to
  // ask that are healthy or unused (any, while a lock may yet be taken
  // again), were too few; else kEcNoPermanentErrno.
  int32_t GetPermanentErrno() override;

 private:
  const std::unique_ptr<EcStripeChannels> stripes_;
  // GetPermanentErrno's count; the retry loop's thread alone uses it.
  int32_t passes_short_of_stripes_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_EC_OPERATION_H_
