// Copyright the libvarnelo authors.
//
// SegmentPreparation: a coded segment's preparation for writing and the
// repair that goes with it. Every write, sync and truncation passes here
// first: it catches up the stripes locked again behind, gives back a lease
// with lost locks, takes the lease (the stripes' sizes and state come with
// a fresh one) and, after a fresh lease or a state found stale, repairs:
// the restore when a writer left rows half written (after writing back
// what this client's rows hold), else the sizes and a catch-up of the
// stripes that lag behind. It returns a reference on the lease that the
// caller keeps while it writes. It also gives the steps by which a read's
// or a flush's restore waits for stripes that are only away (RestoreWait).
//
// What it needs of the segment: it keeps a pointer to the segment and works
// on its parts (state holder, lease holder, row manager, commit gate,
// per-stripe requests, recovery flags, state commits, catch-up, repair,
// truncation cuts, file sizes) and on its siblings StateLoader (the state
// read again), SegmentFlush (the flush before a lease is given back) and
// RelockedStripesCatchUp.
//
//   segment mutex held:
//   EcLeaseReference lease = preparation.EnsureWriteableUnmutexed();
//
// Thread-safety and lock order (the segment's, see coded_segment.h): the
// methods ending in Unmutexed, EnsureAvailableDevices and RestoreUnmutexed
// are for the holder of the segment's mutex, held for the whole call (the
// lock analysis cannot tie the mutex held through this class's pointer to
// the caller's, so it is said here); EnsureWriteable takes the mutex
// itself. They close the commit gate as its owner where they flush or
// write rows back, never while another thread's flush waits for the
// segment's mutex; they take coding rows, and the state holder's and lease
// holder's own mutexes (innermost). It keeps no state of its own.

#ifndef VARNELO_FILE_CODED_SEGMENT_PREPARATION_H_
#define VARNELO_FILE_CODED_SEGMENT_PREPARATION_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "ec/operations/ec_lease_holder.h"
#include "file/coded/restore_wait.h"
#include "file/coded/stripe_requests.h"

namespace varnelo {

class CodedSegment;

class SegmentPreparation {
 public:
  using StripeSizes = StripeRequests::StripeSizes;

  // `segment` owns this and outlives it.
  explicit SegmentPreparation(CodedSegment* segment) : segment_(segment) {}

  SegmentPreparation(const SegmentPreparation&) = delete;
  SegmentPreparation& operator=(const SegmentPreparation&) = delete;

  // Acquires the lease, brings the stripes up to date the first time, and
  // returns a reference on the lease that the caller keeps while it writes,
  // syncs or truncates. Waits (retry loop) while devices are missing;
  // throws what an attempt throws, and PosixErrorException EIO after
  // EcOperation::kPassesAwaitingLocksBeforeGivingUp failed attempts in a
  // row that each found locks of the segment's stripes with another owner
  // (ThrowWhenKeptOutTooLong), however the thread retries.
  EcLeaseReference EnsureWriteableUnmutexed();
  // The same, taking the segment's mutex.
  EcLeaseReference EnsureWriteable();
  // One attempt of EnsureWriteableUnmutexed: true when the segment may be
  // written, with the reference moved into `*reference`. When it failed and
  // gave the lease back, `*kept_out` (may be null) tells whether the lease
  // holder found locks of the segment's stripes with another owner
  // (EcLeaseHolder::LocksKeptByAnotherOwner) at that moment.
  bool EnsureAvailableDevices(EcLeaseReference* reference,
                              bool* kept_out = nullptr);
  // A stripe whose lock was lost while the rest of the lease stood (its
  // device was away for longer than the lock lasts) is locked again only
  // by a new negotiation, which also catches it up: gives such a lease
  // back, after writing back and committing what the rows hold. Nothing
  // is given back while another reference holds the lease.
  void GiveBackLeaseWithLostLocksUnmutexed();
  // After the stripes' sizes and state were read (a fresh lease, or a state
  // found stale): restore when a writer left rows half written, else the
  // sizes and a catch-up of the stripes that lag behind. False when the
  // restore failed for the moment (EAGAIN); other failures are thrown. A
  // catch-up that fails is left to the next one, unless it found stripes
  // that code different data (EcErrorException
  // CONSISTENCY_CHECK_SEGMENT_INCONSISTENT): that one is thrown.
  bool RepairStripesUnmutexed(const StripeSizes& sizes);
  // Reads the stripes' sizes and state again and repairs as above; throws
  // EcErrorException EAGAIN when the restore cannot be done now, with
  // the stripes it left gone recorded (StripeSetRecovery::RepairFailedForNow).
  void RelearnStripeStateUnmutexed();
  // The restore: every row that the stripes' state names half written is
  // rebuilt from the stripes that agree on it, the stripes longer than the
  // restored size (or of another truncate epoch) cut, and the stripes
  // restored committed. The caller holds the segment's mutex and the lease.
  void RestoreUnmutexed(const StripeSizes& sizes);
  // The steps of one pass of a restore for `what` ("Read of", "Flush of")
  // that waits for stripes only away (RestoreWait): `restore` restores,
  // and a flush's (`for_flush`) also waits while stripes that did not
  // answer hold it up (SegmentFlush::SilentStripesHoldUpTheFlush). Needs
  // no lock.
  RestoreWait::Steps RestoreWaitSteps(const char* what, bool for_flush,
                                      std::function<bool()> restore);

 private:
  // Before a restore: writes back every row that holds unwritten data
  // (inside the commit gate, without a commit) and reads the stripes'
  // sizes and state again into `*sizes`. A write-back that fails leaves
  // its row to the restore, unless it failed for stripes behind since the
  // last commit that it cannot do without: the rows then go whole to
  // those as well (StripeCatchUp::WriteRowsWholeToStripesBehind). An
  // interruption is thrown (EINTR). When rows still hold unwritten data
  // after write-backs that met objects other than the state expects (a
  // stripe silent at an earlier read kept the record of write-backs a
  // restart dropped), throws EcErrorException EAGAIN instead of leaving
  // them to the restore, for up to kPassesWhileStripesAway passes in a
  // row (StripeSetRecovery::PutOffRestore): the next pass writes them back
  // against the state read now.
  void WriteBackRowsBeforeRestoreUnmutexed(StripeSizes* sizes);
  // Stripes outdated or lost now.
  std::vector<bool> UnusableStripes();
  // Throws PosixErrorException EIO (logged at the Warning level) once
  // `passes`, the failed attempts in a row that another owner's locks
  // kept out, reach EcOperation::kPassesAwaitingLocksBeforeGivingUp.
  void ThrowWhenKeptOutTooLong(int32_t passes);

  CodedSegment* const segment_;
  // The lease (EcLeaseHolder::GetCurrentLease) whose repair after it was
  // taken failed for the moment while another reference kept it from
  // being given back: the next preparation for writing under it repairs
  // again (EnsureAvailableDevices). 0 for none. Under the segment's mutex.
  uint64_t lease_owing_repair_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_PREPARATION_H_
