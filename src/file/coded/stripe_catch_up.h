// Copyright the libvarnelo authors.
//
// StripeCatchUp: the catch-up of a coded segment's stripes that lag behind
// (OUTDATED ones, a stripe emptied for a rebuild among them) under the
// standing lease. It reads every stripe's size and state again, cuts the
// stripes longer than the segment or resets those of another truncate
// epoch, rebuilds every row they lag on from k current stripes that agree
// on it (CodingRow::RecoverRow), and commits the stripes caught up. Rows
// that hold unwritten data and whose write-backs cannot do without the
// stripes that lag go whole to those as well first: neither a catch-up nor
// a restore may rebuild a row from this client's unwritten data.
//
// What it needs of the segment: its geometry, size record and stripes, its
// state holder, lease holder, per-stripe requests, row manager, commit
// gate and state commits, the file size updater (may be null), the flag
// that keeps size news from the file while old data is rewritten, and two
// of its steps (Segment's functions below).
//
//   segment mutex held:
//   catch_up.CatchUp(outdated, /*size_bounded=*/true);
//
// Thread-safety: it keeps no state of its own. Every method is for the
// holder of the segment's mutex (the first in the segment's lock order),
// which holds it for the whole call; WriteRowsWholeToStripesBehind also
// closes the commit gate as its owner (passing when the caller owns it
// already), and a catch-up closes the gate's write-back gate: the
// background write-backs never wait for either. It takes coding rows
// (their row locks) and the state holder's and lease holder's own mutexes
// (innermost). Its rows' requests to read the state again read it under
// the held mutex (Segment::with_rows_under_mutex), as the segment's rows
// do for the thread that holds it.

#ifndef VARNELO_FILE_CODED_STRIPE_CATCH_UP_H_
#define VARNELO_FILE_CODED_STRIPE_CATCH_UP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/commit_gate.h"
#include "file/coded/state_commit.h"
#include "file/coded/stripe_requests.h"
#include "io/base_segment.h"
#include "io/file_stripe.h"

namespace varnelo {

class FileSizeUpdater;

class StripeCatchUp {
 public:
  struct Segment {
    // File id, size record, geometry and the stripes' files.
    BaseSegment* geometry = nullptr;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    StripeRequests* requests = nullptr;
    CodingRowManager* rows = nullptr;
    CommitGate* gate = nullptr;
    StateCommit* commit = nullptr;
    // May be null.
    FileSizeUpdater* file_size_updater = nullptr;
    // Raised while a catch-up rewrites old data: the file takes no size
    // news meanwhile.
    std::atomic<bool>* restoring = nullptr;
    // Drops the cached rows that the last state read showed changed by
    // someone else.
    std::function<void()> discard_rows_changed_elsewhere;
    // Runs `body` with the rows' state reads going through the held
    // segment mutex (CodedSegment::ScopedRowsUnderMutex).
    std::function<void(const std::function<void()>& body)>
        with_rows_under_mutex;
  };

  explicit StripeCatchUp(Segment segment);

  StripeCatchUp(const StripeCatchUp&) = delete;
  StripeCatchUp& operator=(const StripeCatchUp&) = delete;

  // Catches up the OUTDATED stripes and checks that `stripes` are up to
  // date afterwards. `size_bounded` keeps the rows it loads within the
  // segment's size. Throws EcErrorException EAGAIN when one of `stripes`
  // is unavailable (CATCHUP_SPECIFIC_STRIPE_NOT_AVAILABLE), when a
  // truncation is announced that no healthy stripe holds yet, or when one
  // of `stripes` is not up to date afterwards
  // (CATCHUP_DID_NOT_YIELD_HEALTHY); what the rebuild, the write-backs and
  // the commit throw passes through. Nothing when nothing lags.
  void CatchUp(const std::vector<int>& stripes, bool size_bounded);
  // When rows hold unwritten data and the write-backs cannot do without
  // the stripes that took the segment's last commit but lag on rows
  // written back since (a restart kept a write-back on the others alone):
  // those rows go whole to every stripe, the lagging ones included
  // (WriteBackRowsToStripesThatLag), inside the commit gate and
  // without a commit. Neither a catch-up nor a restore may rebuild a row
  // from this client's unwritten data, and the row cannot be written back
  // without them: left so, the write-backs failed until the rows filled
  // the cache. The restore that follows finds them written. A failure is
  // logged and changes nothing else; an interruption is thrown (EINTR).
  // Each retry loop inside gives up after kWholeRewriteAttempts failed
  // attempts (a failure): the rows then keep their data for the flush.
  // A write-back that a stripe refusing the object commit id the state
  // expects leaves short gives up at once (ScopedEcMismatchesFinal): the
  // state counts as stale, and the callers read it again after this.
  void WriteRowsWholeToStripesBehind();
  static constexpr int32_t kWholeRewriteAttempts = 8;
  // Whether too few stripes are current to read from, but rows hold
  // unwritten data and the stripes that lag at the segment's commit id
  // would, once caught up, leave enough for their write-backs: the
  // catch-up writes those rows whole to them and takes back those that
  // lagged on nothing else (they may lag on other rows as well, which
  // this does not tell).
  bool CanCatchUpByWritingRowsWhole();

 private:
  // Part of a catch-up of the OUTDATED stripes of `*to_commit`: when the
  // row write-backs cannot do without them, every row that holds
  // unwritten data is written back whole to them as well
  // (CodingRow::WriteBackWholeToStripesThatLag). Stripes that missed such
  // a write move from `*to_commit` to `*failures`. Returns the rows
  // written, each with the lagging stripes that took it (a stripe behind
  // for longer than the last commit never does, and its catch-up still
  // rebuilds the row); throws what a write-back throws.
  std::map<int64_t, std::set<int>> WriteBackRowsToStripesThatLag(
      bool size_bounded, std::set<int>* to_commit, std::set<int>* failures);
  // The OUTDATED stripes of `stripes` held at the segment's commit id.
  std::set<int> GetStripesBehindOnlySinceCommit(const std::set<int>& stripes);
  // Part of a catch-up: the stripes of `*to_commit` at the segment's
  // commit id that now hold the object commit ids of the current stripes
  // (as they report them) are current again and leave `*to_commit`.
  void TakeBackStripesThatCaughtUp(std::set<int>* to_commit);
  // The catch-up's commit of the stripes it caught up, at `commit_id` (the
  // segment's); when they took rows written back since that commit, the
  // current stripes first commit those write-backs at the newest id, and
  // the stripes caught up take that commit.
  void CommitCatchUp(const std::set<int>& caught_up, int64_t commit_id);

  BaseSegment& geometry_;
  const std::string file_id_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  StripeRequests* const requests_;
  CodingRowManager* const rows_;
  CommitGate* const gate_;
  StateCommit* const commit_;
  const Segment segment_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STRIPE_CATCH_UP_H_
