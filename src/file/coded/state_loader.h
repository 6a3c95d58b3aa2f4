// Copyright the libvarnelo authors.
//
// StateLoader: what a coded segment does with the stripes' erasure-coding
// state read again. The state read anew may show rows changed by someone
// else (another client that held the lease, a truncation, a crash): the
// cached copies of those rows go, or are written back whole when they hold
// this client's unwritten data, and the sizes the file and the stripes'
// caches know follow. Stripes that did not answer a read after the data
// services went back no longer count with what was recorded of them. A
// read again without repair (RereadStripeState) marks the state stale, so
// that no commit goes out before a restore.
//
// What it needs of the segment: it keeps a pointer to the segment and works
// on its parts (state holder, lease holder, row manager, stripes and their
// caches, per-stripe requests, the row write-back steps, recovery flags,
// catch-up, file sizes) and on its sibling RelockedStripesCatchUp.
//
//   segment mutex held:
//   loader.ForgetSilentStripesUnmutexed(sizes);
//   loader.DiscardRowsChangedElsewhere();
//
// Thread-safety and lock order (the segment's, see coded_segment.h): the
// methods ending in Unmutexed are for the holder of the segment's mutex
// (the lock analysis cannot tie the mutex held through this class's
// pointer to the caller's, so it is said here); RereadStripeState takes
// it itself. DiscardRowsChangedElsewhere and
// RefreshFileSizesChangedElsewhere need no lock of the caller's, who holds
// no coding row: they take the row manager's and the stripe caches'
// mutexes. It keeps no state of its own.

#ifndef VARNELO_FILE_CODED_STATE_LOADER_H_
#define VARNELO_FILE_CODED_STATE_LOADER_H_

#include <vector>

#include "file/coded/stripe_requests.h"

namespace varnelo {

class CodedSegment;

class StateLoader {
 public:
  using StripeSizes = StripeRequests::StripeSizes;

  // `segment` owns this and outlives it.
  explicit StateLoader(CodedSegment* segment) : segment_(segment) {}

  StateLoader(const StateLoader&) = delete;
  StateLoader& operator=(const StateLoader&) = delete;

  // Reads the stripes' state again and repairs nothing; the state stays
  // stale, so no commit goes out before a restore. Rows that hold
  // unwritten data go whole to stripes behind since the last commit when
  // their write-backs cannot do without them
  // (StripeCatchUp::WriteRowsWholeToStripesBehind).
  void RereadStripeStateUnmutexed();
  // The stripes' sizes and state read from the data services, the stripes
  // that gave none forgotten (ForgetSilentStripesUnmutexed).
  StripeSizes ReadStripeStateUnmutexed();
  // The same under the lease (taken when none stands) and the segment's
  // mutex.
  void RereadStripeState();
  // After a read of the state that found the services gone back: the
  // stripes that gave no size in `sizes` no longer count with what was
  // recorded of them (EcStateHolder::ForgetSilentStripes).
  void ForgetSilentStripesUnmutexed(const StripeSizes& sizes);
  // Drops this client's cached copies of the coding rows whose objects the
  // last state read showed changed by someone else: reads, recoveries and
  // the parity of partial-row writes must not mix them with the data
  // services' current data. Copies in use stay for a later call.
  void DiscardRowsChangedElsewhere();
  // After rows changed elsewhere: the metadata service's size when newer
  // than the segment's (not the one of this segment's truncation under
  // way), and every stripe cache's share of the segment's size when newer
  // than its own. Failures are logged.
  void RefreshFileSizesChangedElsewhere();

 private:
  CodedSegment* const segment_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_STATE_LOADER_H_
