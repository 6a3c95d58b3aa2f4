// Copyright the libvarnelo authors.
//
// The two operations over stripes that change data or state under the
// segment's write lease:
//
// EcCommitOperation commits the segment's EC state (commitEcState) on a
// chosen set of stripes, sending each stripe's object commit ids as the
// state holder knows them so that the data service refuses a commit over
// objects it does not have:
//
//   EcLeaseReference ref = lease.GetOrAcquireLease();
//   EcCommitOperation commit(pool, &state, &lease, &stripes, name, {0, 1, 2},
//                            3, commit_id, false, false);
//   EcRetryLoop(name).Run(commit);
//   state.ReflectCommit(commit_id, commit.GetResults(), false);
//
// EcWritebackOperation writes one coding row's cached objects back to a set
// of stripes, or moves the object commit id of objects already written
// forward (updateEcObjectCommitId), through the stripes' cached objects.
// It tells the retry loop to give up when devices are full (ENOSPC), a
// quota is exhausted (EDQUOT) or commit ids no longer match (EIO).
//
// Thread-safety: as EcOperation. The write-back's error counters are
// atomics written by the steps and read by the retry loop between passes.

#ifndef VARNELO_EC_OPERATIONS_EC_COMMIT_OPERATION_H_
#define VARNELO_EC_OPERATIONS_EC_COMMIT_OPERATION_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ec/operations/ec_operation.h"
#include "ec/operations/ec_stripe_channels.h"

namespace varnelo {

class CachedObject;

class EcCommitOperation : public EcOperation {
 public:
  // Internal check: at least `nr_required_successful_stripes` stripes to
  // commit. Throws the state holder's VarneloException when a stripe may
  // not take `commit_id` (EcStateHolder::ValidateStripesAreCommitable).
  template <typename Stripe>
  EcCommitOperation(Executor* executor, EcStateHolder* state_holder,
                    EcLeaseHolder* lease_holder,
                    const std::vector<Stripe*>* stripes, std::string name,
                    std::set<int> stripes_to_commit,
                    int32_t nr_required_successful_stripes, int64_t commit_id,
                    bool repair, bool all_objects_restored)
      : EcCommitOperation(executor, state_holder, lease_holder,
                          MakeStripeChannels(stripes), std::move(name),
                          std::move(stripes_to_commit),
                          nr_required_successful_stripes, commit_id, repair,
                          all_objects_restored) {}
  EcCommitOperation(Executor* executor, EcStateHolder* state_holder,
                    EcLeaseHolder* lease_holder,
                    std::unique_ptr<EcStripeChannels> stripes, std::string name,
                    std::set<int> stripes_to_commit,
                    int32_t nr_required_successful_stripes, int64_t commit_id,
                    bool repair, bool all_objects_restored);

  int32_t GetNumRequiredSuccessfulStripes() const override {
    return nr_required_successful_stripes_;
  }
  bool IsRepairOverwrite() const override { return repair_; }
  // EIO after an attempt in which a stripe refused the object commit ids
  // the state holder expects (COMMIT_ID_MISMATCH): the stripe holds other
  // objects than the holder knows of, and asking again with the same
  // expectations cannot change its answer. The caller has to read the
  // stripes' state again first. EIO as well when too few of the stripes
  // to commit took it or still may (healthy or unused, for a commit that
  // is no repair) while no lost lock is left to ask again: an outdated
  // stripe is caught up only under a new lease, never while this commit
  // retries; and when passes awaited locks to be taken again for too long
  // (EcOperation::AwaitedLocksTooLong). Else kEcNoPermanentErrno.
  int32_t GetPermanentErrno() override;
  void ResetErrorCounters() override;
  // Stripes that answered COMMIT_ID_MISMATCH in the last attempt.
  int32_t commit_id_mismatches() const {
    return commit_id_mismatch_count_.load();
  }
  void RunOnStripe(int32_t stripe) override;
  // Only the stripes to commit, by the base rule.
  bool IsStripeRetryable(int32_t stripe) const override;

 private:
  // Whether the stripes that succeeded, with those still to ask that may
  // take the commit, reach the required number.
  bool CanStillSucceed() const;

  const std::unique_ptr<EcStripeChannels> stripes_;
  const std::set<int> stripes_to_commit_;
  const int32_t nr_required_successful_stripes_;
  const int64_t commit_id_;
  const bool repair_;
  const bool all_objects_restored_;
  std::atomic<int32_t> commit_id_mismatch_count_{0};
};

class EcWritebackOperation : public EcOperation {
 public:
  // Called with the stripe number after each stripe whose object was
  // written or whose object commit id was moved.
  using SuccessCallback = std::function<void(int)>;

  // `objects` (element i: the row's cached object on stripe i) and
  // `lock_owner_id` are not owned and outlive the operation. A stripe in
  // both sets is written back.
  EcWritebackOperation(std::string name, Executor* executor,
                       EcStateHolder* state_holder, EcLeaseHolder* lease_holder,
                       std::set<int> writeback_stripes,
                       SuccessCallback on_success,
                       std::set<int> object_commit_id_stripes,
                       const std::vector<CachedObject*>* objects,
                       int64_t object_no, int32_t required_successes,
                       int64_t new_object_commit_id, bool repair_overwrite,
                       const std::string* lock_owner_id);

  int32_t GetNumRequiredSuccessfulStripes() const override {
    return required_successes_;
  }
  bool IsRepairOverwrite() const override { return repair_overwrite_; }
  // Failed passes, each short of the required stripes without those that
  // refused the expected object commit id, after which GetPermanentErrno
  // gives up. With the retry loop's pauses they span about seven seconds,
  // longer than a lock lasts unrenewed, so a lease that lost its locks to
  // a restart has locked the stripes again and read their state by then.
  static constexpr int32_t kMismatchPassesBeforeGivingUp = 5;

  // OUTDATED stripes that this write-back brings up to the row (they
  // missed earlier write-backs of it, and the caller writes the whole row
  // from its copy): written like the current ones, against the object
  // commit ids they hold, and counted among the successes. Set before the
  // first Run.
  void SetStripesToCatchUp(std::set<int> stripes) {
    catch_up_stripes_ = std::move(stripes);
  }
  bool CountsOutdatedSuccesses() const override {
    return repair_overwrite_ || !catch_up_stripes_.empty();
  }
  // EIO when the segment cannot take more failed stripes (those caught up
  // here aside, unless one refused its step for good; unless a lost lock
  // is left to ask again), when more stripes
  // than there are code stripes reported a commit id mismatch, or when
  // for kMismatchPassesBeforeGivingUp passes in a row too few stripes were
  // left without those that reported one that took the step or still may:
  // such a stripe holds other objects than the state holder knows of and
  // refuses every try with the same expectations; also when for as many
  // passes too few stripes took the step or still may at all (the others
  // are left out for their state, and no lost lock is left to ask); in the
  // mode forever-unless-full EDQUOT for an exhausted quota and ENOSPC when
  // full devices and lost stripes reach the code stripe count; EIO first
  // of all when passes awaited locks to be taken again for too long
  // (EcOperation::AwaitedLocksTooLong); else 9999.
  // Inside a ScopedEcMismatchesFinal the first such pass gives up.
  int32_t GetPermanentErrno() override;
  void RunOnStripe(int32_t stripe) override;
  bool IsStripeRetryable(int32_t stripe) const override;
  void ResetErrorCounters() override;
  // Stripes that answered COMMIT_ID_MISMATCH in the last attempt.
  int32_t commit_id_mismatches() const {
    return commit_id_mismatch_count_.load();
  }
  // Steps refused with CONCURRENT_MODIFICATION (another client changed the
  // blocks) over the operation's whole life.
  int32_t concurrent_modifications() const {
    return concurrent_modification_count_.load();
  }

 private:
  // Writes the stripe's object back, or moves its object commit id, from
  // `expected`; marks the stripe successful. Throws what the step throws.
  void SendToStripe(int32_t stripe, int64_t expected);
  // Whether `error` refused a step that an earlier, unanswered try of this
  // operation already carried out on the stripe: it holds this
  // operation's id. Asks the stripe; throws when that fails.
  bool HoldsOwnUnansweredStep(int32_t stripe,
                              const ErrorResponseException& error);
  void RecordError(int32_t stripe, const ErrorResponseException& error);
  // Whether the stripes that took the step, with those still to ask that
  // may take it, reach the required number: a stripe to ask may take it
  // when it is healthy or unused, caught up here, or, with
  // `relock_pending`, any; never one that refused the expected object
  // commit id when `without_mismatches`.
  bool CanStillSucceed(bool without_mismatches, bool relock_pending) const;

  const std::vector<CachedObject*>* const objects_;
  const std::string* const lock_owner_id_;
  const int64_t object_no_;
  const int64_t new_object_commit_id_;
  const bool repair_overwrite_;
  const std::set<int> writeback_stripes_;
  const std::set<int> object_commit_id_stripes_;
  const int32_t required_successes_;
  const SuccessCallback on_success_;
  std::set<int> catch_up_stripes_;
  std::atomic<bool> out_of_quota_{false};
  std::atomic<int32_t> device_full_count_{0};
  std::atomic<int32_t> commit_id_mismatch_count_{0};
  std::atomic<int32_t> concurrent_modification_count_{0};
  // Consecutive failed passes counted by GetPermanentErrno as short of the
  // required stripes for refused object commit ids; the retry loop's
  // thread alone reads and writes it.
  int32_t passes_short_for_mismatches_ = 0;
  // Consecutive failed passes counted by GetPermanentErrno as short of the
  // required stripes for stripes this step leaves out; the same thread.
  int32_t passes_short_of_stripes_ = 0;
  // Per stripe: a try of this operation failed without an answer, so the
  // stripe may have carried it out. Set and read by the stripe's own step;
  // the passes run one after another.
  const std::unique_ptr<std::atomic<bool>[]> unanswered_;
  // Per stripe: it answered COMMIT_ID_MISMATCH in the last attempt.
  const std::unique_ptr<std::atomic<bool>[]> mismatched_;
};

// Inside the scope, the write-backs that this thread runs give up (EIO) at
// the first pass that stripes refusing the expected object commit id leave
// short of the required successes, instead of after
// EcWritebackOperation::kMismatchPassesBeforeGivingUp such passes. For a
// caller that reads the stripes' state again itself when a write-back
// fails so, and meanwhile keeps anything else from reading it: the passes
// would only ask the same stripes with the same expectations. Every other
// failure keeps the retry loop's rules. Scopes nest.
//
//   ScopedEcMismatchesFinal mismatches_final;
//   EcRetryLoop(name).Run(writeback);  // EIO at the first such pass
class ScopedEcMismatchesFinal {
 public:
  ScopedEcMismatchesFinal();
  ~ScopedEcMismatchesFinal();

  ScopedEcMismatchesFinal(const ScopedEcMismatchesFinal&) = delete;
  ScopedEcMismatchesFinal& operator=(const ScopedEcMismatchesFinal&) = delete;

  // Whether this thread runs inside such a scope.
  static bool Active();

 private:
  const bool previous_;
};

}  // namespace varnelo

#endif  // VARNELO_EC_OPERATIONS_EC_COMMIT_OPERATION_H_
