// Copyright the libvarnelo authors.
//
// SegmentRepair: the rebuild of chosen stripes of a coded segment and its
// consistency check. A rebuild empties each stripe (a reset at the file's
// truncate epoch) and catches it up from the others (StripeCatchUp). The
// consistency check reads every row of the segment from storage and tells
// the stripes that do not code together with the others; with repair on,
// it rebuilds them when there are no more of them than parity stripes,
// and every outcome is an EcErrorException that carries the verdict
// (CONSISTENCY_CHECK_SEGMENT_*). The check on first access does the same
// for every row, or for the rows of a sparse file only, as the tunables
// say, and takes the stripes it finds bad out of use.
//
// What it needs of the segment: its geometry, size record and caches (the
// BaseSegment), its stripes, state holder, lease holder, per-stripe
// requests, row manager and the catch-up.
//
//   segment mutex held, a repair lease held:
//   repair.RebuildStripes({stripe}, /*catch_up=*/true);
//
// Thread-safety: it keeps no state of its own. Every method is for the
// holder of the segment's mutex, held for the whole call, with a lease
// reference the caller keeps; it takes coding rows (their row locks) and
// the state holder's and lease holder's own mutexes (innermost).

#ifndef VARNELO_FILE_CODED_SEGMENT_REPAIR_H_
#define VARNELO_FILE_CODED_SEGMENT_REPAIR_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/stripe_catch_up.h"
#include "file/coded/stripe_requests.h"
#include "io/base_segment.h"
#include "io/file_stripe.h"

namespace varnelo {

class SegmentRepair {
 public:
  struct Segment {
    // File id, size record, geometry and the stripes' caches.
    BaseSegment* geometry = nullptr;
    const std::vector<FileStripe*>* stripes = nullptr;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    StripeRequests* requests = nullptr;
    CodingRowManager* rows = nullptr;
    StripeCatchUp* catch_up = nullptr;
  };

  explicit SegmentRepair(Segment segment);

  SegmentRepair(const SegmentRepair&) = delete;
  SegmentRepair& operator=(const SegmentRepair&) = delete;

  // Empties `stripes_to_rebuild` and catches them up from the others
  // (`catch_up` bounds the rows it loads by the segment's size). A segment
  // never committed has nothing to rebuild, and fails with EPERM
  // (TOO_MANY_STRIPES_LOST) when it has a size. Too few healthy stripes,
  // also after a catch-up of the outdated ones, throw EcErrorException
  // TOO_MANY_STRIPES_NOT_HEALTHY, EPERM when more stripes are lost than
  // there are parity stripes, else EAGAIN; a reset that fails throws
  // REBUILD_SPECIFIC_STRIPE_NOT_AVAILABLE (EPERM for a stripe outdated or
  // lost, ENOENT for one gone, else EAGAIN). A catch-up that finds too
  // many stripes unavailable while no more than the parity stripes are
  // lost fails with EAGAIN (RethrowAsTransient).
  void RebuildStripes(const std::vector<int>& stripes_to_rebuild,
                      bool catch_up);
  // The bad stripes (repair false); every other outcome an EcErrorException.
  std::set<int> PerformConsistencyCheck(
      int64_t timestamp_s, bool repair,
      const std::vector<int64_t>& stripe_replica_set_version);
  // The stripes that do not code together with the others in `rows`, read
  // from storage (the caches dropped first), and the up-to-date stripes
  // whose object commit ids or size do not match the segment's size (reset
  // to outdated). Throws EcErrorException CONSISTENCY_CHECK_SEGMENT_UNDECIDED
  // when no more stripes are healthy than a row needs.
  std::set<int> CheckConsistencyOfRows(const std::vector<int64_t>& rows,
                                       bool size_bounded);
  // The check of a segment's first access (tunables check_on_first_access,
  // check_of_sparse_files): the stripes found bad count as outdated; a
  // segment found inconsistent throws VarneloException.
  void CheckOnFirstAccess();

  // The same failure with errno EAGAIN: with no more than m stripes really
  // gone, the repair can succeed once the devices return.
  [[noreturn]] static void RethrowAsTransient(const EcErrorException& e);

 private:
  BaseSegment& geometry_;
  const std::string file_id_;
  const std::vector<FileStripe*>& stripes_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  StripeRequests* const requests_;
  CodingRowManager* const rows_;
  StripeCatchUp* const catch_up_;
  const int32_t data_stripes_;
  const int32_t parity_stripes_;
  const int64_t object_size_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_REPAIR_H_
