// Copyright the libvarnelo authors.
//
// StripeRequests: the requests a coded segment sends to its stripes one by
// one, outside the coding rows: the read of each stripe's erasure-coding
// state (with or without its size), the truncates and resets of a
// truncation, a restore or a catch-up, and the read request hook; and what
// the stripes' size answers tell about them. A request's failure never
// throws: it becomes the stripe's health in the state holder, or an
// EcIOResponse for the caller to count.
//
// What it needs of the segment: its file id, its stripes, its state holder
// and lease holder, and its geometry (k, the parity stripes a write must
// reach, the object size). All of them outlive it.
//
//   StripeRequests requests({file_id, &stripes, &state, &lease, k, m_req,
//                            object_size, GetEcStripesThreadPool()});
//   StripeRequests::StripeSizes sizes;
//   std::vector<int> flagged;
//   requests.RetrieveFileSizeAndEcStateFromStorage(&sizes, &flagged);
//
// Thread-safety: it keeps no state of its own; the state holder and the
// lease holder lock themselves (innermost in the segment's lock order), so
// every method may be called from any thread. The methods that replace
// what the state holder knows of every stripe (UpdateEveryStripeState,
// RetrieveFileSizeAndEcStateFromStorage) are for the holder of the
// segment's mutex, the one thread that reads the state anew; the
// per-stripe requests hold no lock while they wait for an answer.

#ifndef VARNELO_FILE_CODED_STRIPE_REQUESTS_H_
#define VARNELO_FILE_CODED_STRIPE_REQUESTS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "io/file_stripe.h"
#include "cache/cached_object.h"
#include "metadata/GlobalTypes.pb.h"

namespace osd {
class StorageServiceRequest;
class StorageServiceResponse;
}  // namespace osd

namespace varnelo {

class Executor;
class WritebackSteps;
class RpcControl;

class StripeRequests {
 public:
  // One optional size answer per stripe, from a read of the stripes' sizes
  // and states (empty where a stripe did not answer).
  using StripeSizes = std::vector<std::optional<pbrpc::OSDWriteResponse>>;

  struct Segment {
    std::string file_id;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    int32_t data_stripes = 0;
    int32_t required_code_stripe_writes = 0;
    int64_t object_size = 0;
    // Runs the requests that go to every stripe at once.
    Executor* executor = nullptr;
    // The segment's row write-back steps in flight: a read of every
    // stripe's state that one overlapped is sent again. May be null.
    WritebackSteps* writeback_steps = nullptr;
  };

  explicit StripeRequests(Segment segment);

  StripeRequests(const StripeRequests&) = delete;
  StripeRequests& operator=(const StripeRequests&) = delete;

  // --- The erasure-coding state ---

  // Re-reads every stripe's state (all requests in flight at once) into
  // the state holder. When `silent` is given, it receives the stripes that
  // did not answer.
  void UpdateEveryStripeState(std::vector<int>* silent);
  // The states `stripes` report (indexed by stripe number; the others
  // fresh), asked all at once.
  std::vector<StripeState> RetrieveEcStatesFromStorage(
      const std::vector<int>& stripes);
  // Size and state of every stripe, into `*sizes` (one per stripe) and the
  // state holder; `*ungracefully_closed` marks with 1 the stripes found
  // closed ungracefully. `relearned` stripes, outdated for showing less
  // than recorded when they were locked again, count with what they
  // report, as after a new lease (EcStateHolder::Update). Healthy stripes
  // of an older truncate epoch than the newest among them are reset to
  // empty and outdated; every stripe that answered and is not outdated
  // tells its cache where it ends.
  void RetrieveFileSizeAndEcStateFromStorage(
      StripeSizes* sizes, std::vector<int>* ungracefully_closed,
      const std::vector<int>& relearned = {});

  // --- What the size answers tell ---

  // The stripes that a restore leaves behind for a later catch-up: those
  // outdated or usable (but not just created by this client) that gave no
  // size in `sizes` (their device is away, or a connection that a restart
  // reset refused the request) while others did, as long as the rest can
  // still take a write; otherwise none, or, when a usable one is among
  // them, EcErrorException (EAGAIN, TOO_MANY_STRIPES_UNAVAILABLE).
  std::set<int> GetStripesThatDidNotAnswer(const StripeSizes& sizes) const;
  // The OUTDATED stripes that answered in `sizes` with a truncate epoch
  // below `truncate_epoch` (the file's) while another answered with it or
  // a later one: they missed a truncation that reached the others, and may
  // hold bytes it cut (a restore rebuilds them from the others, never
  // from them). Empty when no stripe holds that epoch yet.
  std::vector<int> GetStripesThatMissedATruncation(
      const StripeSizes& sizes, int64_t truncate_epoch) const;
  // True when healthy stripes answered with `sizes` and none of them has
  // reached truncate epoch `epoch` yet: a truncation of that epoch is
  // announced but the stripes still hold what came before it.
  bool IsTruncateAheadOfStripes(const StripeSizes& sizes, int64_t epoch) const;
  // Up-to-date stripes whose object commit ids or local size do not match
  // a segment of `segment_size` bytes, ascending.
  std::vector<int> GetIncompleteStripes(int64_t segment_size) const;

  // --- Per-stripe requests (never throw for a data service's errors) ---

  void ResetStripeForRebuild(int stripe_no, int64_t truncate_epoch,
                             EcIOResponse* result);
  // Needs a lease reference (internal check).
  void TruncateStripeOnStorage(int stripe_no, int64_t new_stripe_size,
                               int64_t truncate_epoch, int64_t commit_id,
                               bool repair_overwrite, EcIOResponse* result);
  // A catch-up's cut of one stripe: on success the stripe joins
  // `*stripes_to_commit` when it is up to date, on failure it leaves it for
  // `*failed_stripes` and counts as lost (its file is gone) or outdated.
  void TruncateOnCatchup(int stripe_no, int64_t new_stripe_size,
                         int64_t truncate_epoch, int64_t commit_id,
                         std::set<int>* stripes_to_commit,
                         std::set<int>* failed_stripes);
  // Sets read_ec_options.expected_object_commit_id of a read request (other
  // requests pass unchanged); the stripes' request hook. The state must be
  // loaded (internal check).
  void PrepareRequest(osd::StorageServiceRequest* request, int stripe_no);

  // --- Requests that go out once ---

  // The restore, the catch-up and the repair send each request without the
  // retry loop. A request that meets a passing failure (a connection the
  // data service's restart reset, an answer asking to retry) goes out
  // again, up to kPassingFailureAttempts passes in all, the first pause
  // kPassingFailurePauseMs and each next one twice as long: about three
  // seconds in all, longer than a reset connection waits before it
  // connects again (each connection of a pool meets its reset on its own).
  // Failing the whole restore for it gave the lease back and left the file
  // unwritable until another try, or for good once the caller's retries
  // ran out.
  static constexpr int kPassingFailureAttempts = 5;
  static constexpr int64_t kPassingFailurePauseMs = 200;
  // Runs `pass` until it returns false (nothing left to send again) or ran
  // kPassingFailureAttempts times; what `pass` throws passes through.
  static void SendAgainAfterPassingFailures(const std::function<bool()>& pass);

 private:
  int stripe_count() const { return static_cast<int>(stripes_.size()); }
  // One asynchronous getEcState; `callback` runs on completion.
  void RetrieveEcStateFromStorage(int stripe_no, StripeState* out,
                                  std::function<void()> callback);
  // Synchronous size and state of one stripe.
  void RetrieveFileSizeAndEcStateOfStripe(
      int stripe_no, std::optional<pbrpc::OSDWriteResponse>* size,
      StripeState* out, int* ungracefully_closed);

  const std::string file_id_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  const int32_t data_stripes_;
  const int32_t required_code_stripe_writes_;
  const int64_t object_size_;
  Executor* const executor_;
  WritebackSteps* const writeback_steps_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STRIPE_REQUESTS_H_
