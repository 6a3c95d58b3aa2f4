// Copyright the libvarnelo authors.
//
// RelockedStripesCatchUp: when and how a coded segment catches up, under
// the lease that stands, the stripes that a writer's flush or preparation
// cannot do without. Stripes that the lease locked again while it stood
// (EcLeaseHolder::RelockLostStripes) but that missed writes while they
// were away lag behind, and a writer that keeps its reference never sees
// the new lease whose repair would catch them up; OUTDATED stripes without
// which no write-back or commit succeeds (a restart or an outage made them
// miss a write-back) are in the same place. It catches them up
// (StripeCatchUp), writing back first the rows that hold unwritten data
// when that stops the catch-up, and when too many lag to catch up from the
// others it reads their state again row by row and repairs the segment
// from it (SegmentPreparation::RepairStripesUnmutexed). A failure is
// logged and the stripes stay outdated: the commit that needs them fails
// as it would have.
//
// What it needs of the segment: it keeps a pointer to the segment and works
// on its parts (state holder, lease holder, commit gate, per-stripe
// requests, recovery flags, catch-up) and on its siblings
// SegmentPreparation, StateLoader and SegmentFlush.
//
//   segment mutex held:
//   relocked.CatchUpRelockedStripesUnmutexed();
//
// Thread-safety and lock order (the segment's, see coded_segment.h): the
// methods ending in Unmutexed are for the holder of the segment's mutex,
// those ending in AsGateOwner for the holder of the segment's mutex that
// owns the commit gate (the lock analysis cannot tie the locks held
// through this class's pointer to the caller's, so it is said here);
// CatchUpStripesForFlush takes the segment's mutex and then the gate
// itself. It keeps no state of its own.

#ifndef VARNELO_FILE_CODED_RELOCKED_STRIPES_CATCH_UP_H_
#define VARNELO_FILE_CODED_RELOCKED_STRIPES_CATCH_UP_H_

#include <vector>

namespace varnelo {

class CodedSegment;

class RelockedStripesCatchUp {
 public:
  // `segment` owns this and outlives it.
  explicit RelockedStripesCatchUp(CodedSegment* segment) : segment_(segment) {}

  RelockedStripesCatchUp(const RelockedStripesCatchUp&) = delete;
  RelockedStripesCatchUp& operator=(const RelockedStripesCatchUp&) = delete;

  // The stripes locked again that lag behind are caught up here, with the
  // commit gate closed around it. Rows that hold unwritten data are
  // written back first when the write-backs can do without the stripes
  // that lag, and written back whole to those stripes as well when they
  // cannot (StripeCatchUp::WriteBackRowsToStripesThatLag). Too many
  // lagging to catch up from the others, before or after the catch-up read
  // the state again (a stripe locked again at once, without showing what
  // it lost, comes out behind there), their state is read again row by row
  // and the segment restored (RelearnRelockedStripesUnmutexed). A failure
  // is logged and the stripes stay outdated. True when a stripe was caught
  // up.
  bool CatchUpRelockedStripesUnmutexed();
  // What a flush that failed catches up before it runs again: the stripes
  // locked again behind (CatchUpRelockedStripesUnmutexed), and OUTDATED
  // stripes without which no write-back or commit can succeed (a restart
  // or an outage made them miss a write-back, and nothing else brings them
  // back while the lease stands). True when a stripe was caught up.
  bool CatchUpStripesForFlush();
  // The same for a caller that owns the gate.
  bool CatchUpStripesForFlushAsGateOwner();
  // The OUTDATED stripes when the write-backs cannot do without them;
  // empty otherwise. Needs no lock.
  std::vector<int> GetOutdatedStripesWritesNeed() const;
  // The stripes locked again that lag behind, when they leave too few
  // current stripes to read from; empty otherwise.
  std::vector<int> GetRelockedStripesTooManyToCatchUpUnmutexed();

 private:
  // Runs `catch_up` (one of the AsGateOwner methods) holding a reference
  // to the standing lease and owning the gate; false without running it
  // when the lease has too few locks left for a reference.
  bool AsGateOwnerUnderTheLease(bool (RelockedStripesCatchUp::*catch_up)());
  // CatchUpRelockedStripesUnmutexed for a caller that owns the gate.
  bool CatchUpRelockedStripesAsGateOwner();
  // Catches the stripes that GetOutdatedStripesWritesNeed names up under
  // the standing lease (CatchUpUnderLeaseUnmutexed, whose rows are
  // restored from the k current stripes that agree on them), when enough
  // stripes are current to read from or the rows that hold unwritten data
  // go whole to them. When the catch-up's own read of the state leaves
  // too few current (a stripe locked again behind after a restart counts
  // as a whole), the stripes outdated then are read again row by row and
  // the segment restored (RelearnRelockedStripesUnmutexed), as the flush's
  // restore does. A failure is logged. True when one of them is up to
  // date afterwards.
  bool CatchUpOutdatedStripesWritesNeedAsGateOwner();
  // The OUTDATED stripes. Needs no lock.
  std::vector<int> GetStripesOutdatedNow() const;
  // StripeCatchUp::CatchUp of the stripes locked again that lag, which
  // writes back and commits first when a row holding unwritten data stops
  // it. A repair it cannot do while the stripes are needed for writes
  // (rows whose sources hold different write-backs) marks the state stale,
  // for the restore after the state is read again, and is thrown. The
  // caller owns the gate.
  void CatchUpUnderLeaseUnmutexed(const std::vector<int>& lagging);
  // Stripes locked again that lag behind, too many to catch up from the
  // others: their state is read again as a new lease reads it, row by row,
  // and the segment repaired from it. False when the repair failed for the
  // moment; other failures are thrown.
  bool RelearnRelockedStripesUnmutexed(const std::vector<int>& lagging);

  CodedSegment* const segment_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_RELOCKED_STRIPES_CATCH_UP_H_
