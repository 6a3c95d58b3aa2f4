// Copyright the libvarnelo authors.
//
// StateCommit: the commits of a coded segment's erasure-coding state. A
// commit tells a set of stripes that the objects written to them up to a
// commit id belong together (EcCommitOperation, through the retry loop),
// and records in the state holder which stripes took it. Before a commit
// of every stripe it checks that k plus the required parity stripes are
// healthy or unused, asking for locks a restarted data service forgot
// first; a commit refused for object commit ids the stripes no longer hold
// marks the state stale (StripeSetRecovery::MarkStale), so that nothing is
// committed before the state is read again. After a commit the file size
// updater learns of the state.
//
// What it needs of the segment: file id, stripes, state holder, lease
// holder, the commit gate (to keep the background write-backs out while a
// commit id is chosen and sent), the recovery flags, the file size updater
// (may be null), the segment's offset in the file and its geometry.
//
//   StateCommit commit({file_id, &stripes, &state, &lease, &gate,
//                       &recovery, updater, offset, k, m_req, executor});
//   commit.ThrowUnlessEnoughStripesToCommit();
//   commit.CommitOnEveryStripe(false, false);
//   commit.ReportEcStateToFileSizeUpdater();
//
// Thread-safety: it keeps no state of its own. A commit of every stripe is
// for the commit gate's owner, or for the holder of the segment's mutex
// that holds no coding row (a conversion); the segment's callers say which
// through their lock annotations. A commit closes the gate's write-back
// gate (CommitGate::WritebacksOut) and so waits for the background
// write-backs in flight, which never wait for it. The state holder, the
// lease holder and the recovery flags lock themselves (innermost).

#ifndef VARNELO_FILE_CODED_STATE_COMMIT_H_
#define VARNELO_FILE_CODED_STATE_COMMIT_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/commit_gate.h"
#include "file/coded/stripe_set_recovery.h"
#include "file/coded/writeback_steps.h"
#include "io/file_stripe.h"

namespace varnelo {

class Executor;
class FileSizeUpdater;

class StateCommit {
 public:
  struct Segment {
    std::string file_id;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    CommitGate* gate = nullptr;
    StripeSetRecovery* recovery = nullptr;
    // May be null.
    FileSizeUpdater* file_size_updater = nullptr;
    // The segment's offset in the file, for the updater's catch-up list.
    int64_t segment_offset = 0;
    int32_t data_stripes = 0;
    int32_t required_code_stripe_writes = 0;
    // Sends the commit to every stripe at once.
    Executor* executor = nullptr;
    // Counts each commit in flight, for the segment's state reads. May be
    // null.
    WritebackSteps* writeback_steps = nullptr;
  };

  explicit StateCommit(Segment segment);

  StateCommit(const StateCommit&) = delete;
  StateCommit& operator=(const StateCommit&) = delete;

  // Full commit of every stripe at the highest commit id written, after
  // ThrowUnlessEnoughStripesToCommit; done when k plus the required parity
  // stripes took it.
  void CommitOnEveryStripe(bool repair_overwrite, bool all_objects_restored);
  // One commit of `stripes` at `commit_id`, done when `required` succeed;
  // records the stripes that did. Nothing for an empty set. A failure
  // after a commit id mismatch, or after a stripe turned outdated
  // meanwhile, marks the state stale (ThrowStaleState); other failures are
  // thrown as they came.
  void RunCommitOperation(const std::set<int>& stripes, int64_t commit_id,
                          int32_t required, bool repair_overwrite,
                          bool all_objects_restored);
  // EcErrorException (EIO, TOO_MANY_STRIPES_NOT_HEALTHY) "Cannot commit
  // <file> as too many stripes are outdated." unless k plus the required
  // parity stripes are healthy or unused. Short of stripes while some lost
  // their locks and may count again once locked again, it asks for those
  // locks (AskForLostLocksAgainWhile) before it throws; when stripes it
  // locked again show other writes than recorded, the state is stale
  // instead (ThrowStaleState).
  void ThrowUnlessEnoughStripesToCommit();
  // While `short_of_stripes` holds and some stripe is outdated only for a
  // lock a restarted data service forgot, asks the lease holder for such
  // locks again: at most kRelockAttempts times, kRelockPauseMs apart and
  // doubling. True when it asked at all. Nothing while the lease is not
  // held.
  static constexpr int32_t kRelockAttempts = 5;
  static constexpr int64_t kRelockPauseMs = 50;
  bool AskForLostLocksAgainWhile(const std::function<bool()>& short_of_stripes);
  // Marks the state stale and throws EcErrorException EIO
  // TOO_MANY_STRIPES_NOT_HEALTHY "Cannot <what> <file>: stripes hold other
  // objects than its state expects".
  [[noreturn]] void ThrowStaleState(const std::string& what);
  // After a fresh lease acquisition: clears the ungracefully-closed marks of
  // stripes that are intact (tunable enable_fix_graceful_closed_on_open).
  void RecommitUngracefullyClosedStripes();
  // Degraded segments to catch up, the EC version, then the size update is
  // pushed (its failure is thrown).
  void ReportEcStateToFileSizeUpdater();

 private:
  const std::string file_id_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  CommitGate* const gate_;
  StripeSetRecovery* const recovery_;
  FileSizeUpdater* const file_size_updater_;
  const int64_t segment_offset_;
  const int32_t data_stripes_;
  const int32_t required_code_stripe_writes_;
  Executor* const executor_;
  WritebackSteps* const writeback_steps_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STATE_COMMIT_H_
