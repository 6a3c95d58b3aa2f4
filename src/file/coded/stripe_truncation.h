// Copyright the libvarnelo authors.
//
// StripeTruncation: the cut of a coded segment's stripes to a new end, and
// the cuts and resets of a restore. A truncation cuts every stripe at a
// new commit id, rewriting the parity of the row that holds the new end
// first (the data stripes that end a row earlier keep their objects of
// the row before at the new commit id); it goes round while too few
// stripes confirmed and enough may still, waiting for devices in between.
// A restore cuts the stripes longer than the restored size, or of another
// truncate epoch, and empties the stripes it leaves out of its commit.
//
// What it needs of the segment: its file id, stripes, state holder, lease
// holder, the per-stripe requests (StripeRequests), the row manager (for
// the rows of the new end) and the geometry. What the truncation does
// around the cut (its lease, the flush before it, the commit and the size
// record after it, the re-encode of an encrypted end row) is the
// segment's.
//
//   segment mutex held, the commit gate owned, rows flushed:
//   state.NoteTruncationInFlight(commit_id, new_sizes);
//   truncation.CutStripes({current, effective, encrypted, epoch, commit_id,
//                          new_sizes, GetRpcRetryMode()});
//   // then commit the state and record the new size
//
// Thread-safety: it keeps no state of its own. Its callers hold the
// segment's mutex (the first in the segment's lock order) for the whole
// of a call, and CutStripes' caller also owns the commit gate (the
// second), so that no flush or commit of another thread runs in between
// while the rows of the new end are looked up (the gate lets its owner
// through). It takes coding rows (their row locks, below both) and the
// state holder's and lease holder's own mutexes (innermost); it never
// waits for the segment's mutex.

#ifndef VARNELO_FILE_CODED_STRIPE_TRUNCATION_H_
#define VARNELO_FILE_CODED_STRIPE_TRUNCATION_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cache/cached_object.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/stripe_requests.h"
#include "io/file_stripe.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

class Executor;

class StripeTruncation {
 public:
  using StripeSizes = StripeRequests::StripeSizes;

  struct Segment {
    std::string file_id;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    StripeRequests* requests = nullptr;
    CodingRowManager* rows = nullptr;
    int32_t data_stripes = 0;
    int32_t required_code_stripe_writes = 0;
    int64_t object_size = 0;
    int32_t block_size = 0;
    int64_t chunk_size = 0;
    bool block_level = true;
    // Runs the stripes' cuts at once.
    Executor* executor = nullptr;
  };

  explicit StripeTruncation(Segment segment);

  StripeTruncation(const StripeTruncation&) = delete;
  StripeTruncation& operator=(const StripeTruncation&) = delete;

  // One truncation's cut.
  struct Cut {
    // The segment's logical size before, and the size cut to (0 for a
    // segment that holds nothing, whatever its new record says).
    int64_t current_size = 0;
    int64_t effective_size = 0;
    // An encrypted parity stripe is cut by its parity write, which goes
    // again in every pass until it answered.
    bool encrypted = false;
    int64_t truncate_epoch = 0;
    // The segment's commit id plus one.
    int64_t commit_id = 0;
    // Each stripe's size for `effective_size`.
    std::vector<int64_t> new_sizes;
    // The caller's retry mode: an interactive caller gives up after four
    // passes short of stripes.
    RpcRetryMode caller_mode = kRpcRetryModeInteractive;
  };
  // Cuts the stripes until k plus the required parity stripes confirmed
  // the cut, waiting for devices in between (the retry loop's pauses);
  // then the stripes that did not confirm, or lost their locks since,
  // count as outdated, with their caches cut as well, and the state
  // holder records the cut of the others. Stripes outdated only for a
  // lock a restarted data service forgot count again once locked again.
  // Returns whether it had to wait. Throws EcErrorException EIO
  // (TOO_MANY_STRIPES_NOT_HEALTHY) once too few stripes may still take the
  // cut under this lease, and (TOO_MANY_STRIPES_UNAVAILABLE) when an
  // interactive caller waited too long, or when another owner keeps the
  // locks of stripes it needs for
  // EcOperation::kPassesAwaitingLocksBeforeGivingUp passes.
  bool CutStripes(const Cut& cut);

  // Cuts the stripes longer than a segment of `new_segment_size` bytes, or
  // of another truncate epoch, to it; a cut that meets a passing failure
  // is sent again (StripeRequests::SendAgainAfterPassingFailures). Throws
  // when a cut fails otherwise or every attempt did. The caller records
  // the new size.
  void TruncateStripesForRestore(int64_t new_segment_size,
                                 int64_t truncate_epoch, int64_t commit_id,
                                 const StripeSizes& stripe_sizes);
  // After TruncateStripesForRestore cut the stripes to `new_segment_size`
  // inside a block row (block-level striping; a no-op otherwise): the
  // parity of that block row, which the restore's rows encoded from the
  // bytes the cut took, is encoded again from what the data stripes keep
  // (the rest counting as zeros, as the encryption of zeros in an
  // encrypted file) and written to every usable parity stripe under
  // `commit_id`. Left as it was, it would decode the cut bytes back into
  // a read that goes through the parity. Throws EcErrorException EAGAIN
  // (INCOMPLETE_REPAIR), before the restore's commit, when a usable
  // parity stripe did not take it or the block row could not be read.
  void RewriteEndParityAfterRestoreCut(int64_t new_segment_size,
                                       int64_t truncate_epoch,
                                       int64_t commit_id, bool encrypted);
  // Empties `stripes`, which the restore leaves out of its commit for bytes
  // of a hole that they hold and it could not write over, at
  // `truncate_epoch`, for the catch-up to rebuild them from the stripes
  // committed; `sizes` then holds their empty size at that epoch. Cut like
  // the others instead, a stripe that missed a truncation would hold the
  // bytes that truncation took away under its epoch, and one of the file's
  // epoch would keep what it holds of rows the current stripes hold
  // nothing of: the catch-up, which empties only stripes of another epoch
  // and rebuilds only rows the current stripes hold, would take both for
  // the file's. A reset that meets a passing failure is sent again; a
  // stripe found lost counts as lost.
  // Throws EcErrorException (EAGAIN, INCOMPLETE_REPAIR), before the
  // restore's commit, when a reset fails otherwise.
  void ResetStripesLeftOutOfTheRestore(const std::set<int>& stripes,
                                       int64_t truncate_epoch,
                                       StripeSizes* sizes);

 private:
  // The parity of the row of the new end, rewritten for what the cut
  // leaves of it.
  void RewriteParitiesForTruncate(const Cut& cut,
                                  std::vector<EcIOResponse>* answers);
  void RewriteParitiesForBlockLevelTruncate(int eof_stripe, int64_t row,
                                            int64_t bytes_on_eof_stripe,
                                            int64_t commit_id, bool encrypted,
                                            int64_t truncate_epoch,
                                            std::vector<EcIOResponse>* answers);
  void RewriteParitiesForObjectLevelTruncate(int64_t new_segment_size,
                                             int64_t current_segment_size,
                                             int eof_stripe, int64_t row,
                                             int64_t bytes_on_eof_stripe,
                                             int64_t commit_id);

  const std::string file_id_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  StripeRequests* const requests_;
  CodingRowManager* const rows_;
  const int32_t data_stripes_;
  const int32_t required_code_stripe_writes_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t chunk_size_;
  const bool block_level_;
  Executor* const executor_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STRIPE_TRUNCATION_H_
