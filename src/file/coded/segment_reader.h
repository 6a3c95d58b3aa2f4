// Copyright the libvarnelo authors.
//
// SegmentReader: the reads of a coded segment. A read goes to the data
// stripes that hold its bytes, chunk by chunk (or, direct and longer than
// a chunk, one request per data stripe, all at once), and recovers from
// the row's other stripes each block a stripe could not give; a row whose
// stripes hold write-backs that do not decode together is restored first
// (RestoreRowsToDecode) by a writer, or read from the stripes of its
// highest write-back by a reader that cannot restore. Before each attempt
// the segment is made readable: the stripes' state loaded, a writer's
// repair run when too few stripes are current. The reader also keeps the
// switch to emergency reading (every stripe counts as healthy at commit
// id 0 and the segment refuses writing) and the prefetches.
//
// What it needs of the segment: its geometry, size record and stripes'
// caches, its state holder, lease holder and row manager, the state
// commits (for the lost locks a restarted data service forgot), and the
// segment's own steps of access preparation and state loading.
//
//   SegmentReader reader(segment, &state_commit);
//   int64_t n = reader.Read(object_no, range, &result, {.direct = d}, {});
//
// Thread-safety: every public method may be called from any thread. Read,
// the prefetches and RestoreRowsToDecode take the segment's mutex (the first
// in its lock order) around the preparation of each attempt and release it
// before they take a coding row; the attempt itself holds only the row
// (through the row manager) and the state holder's own mutex. The methods
// named Unmutexed need the segment's mutex held by the caller; the lock
// annotations name the segment's own mutex, and clang checks them.
// emergency_reading_ is an atomic read without a lock.

#ifndef VARNELO_FILE_CODED_SEGMENT_READER_H_
#define VARNELO_FILE_CODED_SEGMENT_READER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "cache/common/prefetch_operation.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coded_segment.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/state_commit.h"
#include "io/base_segment.h"
#include "threads/mutex.h"

namespace varnelo {

class ReadResultView;

class SegmentReader {
 public:
  using IoCallback = BaseSegment::IoCallback;

  // `segment` owns the reader and the commits; both outlive it.
  SegmentReader(CodedSegment* segment, StateCommit* commit);

  SegmentReader(const SegmentReader&) = delete;
  SegmentReader& operator=(const SegmentReader&) = delete;

  // One read with retries until it succeeds or too many stripes are
  // unusable (EcErrorException EIO TOO_MANY_STRIPES_UNAVAILABLE). Stripes
  // outdated only for locks a restarted data service forgot are asked for
  // again first; while the rest of those too many are only away (locks
  // the lease asks for again, stripes locked again behind), it goes on for
  // a few of the retry loop's pauses (about seven seconds) before failing.
  // A row that found no room behind open rows whose write-backs cannot
  // succeed is restored as a row to restore is, up to
  // RowAcquisition::kRestoresForOneWrite times, then fails with EIO
  // (TOO_MANY_STRIPES_NOT_HEALTHY). With the marker view of `options`
  // (as the file reads through older versions of itself) the read leaves
  // alone the blocks marked there already and marks the blocks that the
  // data stripes hold, never holes: what it decodes or fills with zeros
  // counts as not supplied.
  int64_t Read(int64_t object_no, Range range, ReadResultView* result,
               const ReadOptions& options, IoCallback io_callback)
      EXCLUDES(segment_->mutex());
  // Prefetches the up-to-date data stripes' objects of the row of
  // `object_no`; returns the segment objects from `object_no` to the end of
  // its row.
  int32_t Prefetch(int64_t object_no, IoCallback io_callback)
      EXCLUDES(segment_->mutex());
  // Never throws; a segment that cannot be read fails the range.
  void Prefetch(PrefetchOperation::Range range) EXCLUDES(segment_->mutex());

  // One read attempt: the bytes delivered from stripes and recovered
  // blocks, -1 when a block could not be had, or kRowToRestore when a
  // block must be recovered from stripes that hold its row at writes that
  // do not decode together (EcStateHolder::RowSourcesDisagree).
  static constexpr int64_t kRowToRestore = -3;
  // Or kNoRoomForRow when the row the read needs found no room behind open
  // rows whose write-backs cannot succeed: the read restores as for
  // kRowToRestore (the restore writes such rows back whole first).
  static constexpr int64_t kNoRoomForRow = -4;
  int64_t ReadOnce(int64_t object_no, Range range, ReadResultView* result,
                   bool direct, AccessPattern pattern, BlockMarkerView* markers)
      EXCLUDES(segment_->mutex());

  // Makes the segment readable (waiting for devices unless `fail_fast`);
  // returns whether the segment was prepared for writing
  // (CodedSegment::lease_acquired). A reader opened read-only fails with
  // EcErrorException EIO (TOO_MANY_STRIPES_UNAVAILABLE) when the stripes
  // cannot be read; `fail_fast` fails with EAGAIN instead of waiting.
  bool EnsureReadableUnmutexed(bool fail_fast) REQUIRES(segment_->mutex());
  // After a read attempt that ended with kRowToRestore, or a write whose
  // load of its row threw RowToRestoreException (the row released): as the
  // writer, reads the stripes' state again and restores the segment, under
  // the commit gate. False when this client may not write; the read then
  // waits for the writer that left the rows so. The lease stays only when
  // this client held it before.
  bool RestoreRowsToDecode() EXCLUDES(segment_->mutex());

  // Switches to emergency reading: every stripe counts as healthy at commit
  // id 0 and the segment refuses writing. Not writeable (internal check).
  void SwitchToEmergencyReading();
  bool emergency_reading() const { return emergency_reading_.load(); }

  // The segment's mutex, for a caller of the Unmutexed methods.
  Mutex* mutex() RETURN_CAPABILITY(segment_->mutex()) {
    return segment_->mutex();
  }

 private:
  // Runs `take`, which locks the row a read needs. False, instead of the
  // writer's EIO, when the wait for room ended because the open rows'
  // write-backs cannot succeed, or when the commit that the row needs
  // first failed on stripes behind the state (EcErrorException EIO
  // TOO_MANY_STRIPES_NOT_HEALTHY, a row load's among them).
  bool TakeRowForRead(const std::function<void()>& take);
  // One stripe's piece of a read attempt into `view`; bytes, or -1 after
  // HandleStripeReadError, or kStateBehind when the data service holds
  // another commit id for the object than the state names (another client
  // wrote the row: the attempt must end and the state be read again
  // before anything cached of the row answers).
  static constexpr int64_t kStateBehind = -2;
  // `markers` (may be null) as in Read, relative to `op_range`.
  int64_t ReadFromStripe(int stripe_no, Range op_range, bool direct,
                         ReadResultView* view, AccessPattern pattern,
                         int64_t row, int64_t object_commit_id,
                         BlockMarkerView* markers);
  // Zeros into [begin, end) of `view`, except in the blocks that `markers`
  // (may be null; relative to the view) has marked.
  void AddZerosWhereUnmarked(ReadResultView* view, BlockMarkerView* markers,
                             int64_t begin, int64_t end) const;
  // A direct read of several chunks: each readable data stripe's share of
  // it, read in one request per stripe (all stripes at once) instead of
  // one request per chunk. `bytes` is what the stripe holds there (zeros
  // past its end); `got` is false when the stripe did not answer (the
  // chunks then go the way of a single chunk: recovery) or took no part.
  struct StripeShare {
    Range range;
    bool contiguous = true;
    bool got = false;
    std::vector<char> bytes;
  };
  // Fills `shares` (one per data stripe) for the chunks of `range_in_cache`
  // of segment object `object_no`. False when a stripe answered
  // kStateBehind: the attempt ends as ReadFromStripe's caller would end it.
  bool ReadStripeSharesDirectly(int64_t object_no, Range range_in_cache,
                                int64_t row, AccessPattern pattern,
                                std::vector<StripeShare>* shares);
  // One attempt of EnsureReadableUnmutexed: true once the segment is
  // readable; `was_initialized` tells whether the state was loaded when the
  // preparation began (the first-access check runs otherwise).
  // A reader opened read-only whose read of the state found the segment
  // unreadable only for stripes that did not answer waits for them once
  // per preparation (`*waited_for_silent`) and tries again.
  bool ReadPreparationAttempt(bool was_initialized, bool fail_fast,
                              bool* waited_for_silent)
      REQUIRES(segment_->mutex());
  // The wait of a read-only reader for stripes that did not answer (see
  // ReadPreparationAttempt), when the retry loop's pauses
  // ("ec-initial-retry-delay") are shorter: right after a restart of the
  // data services a connection refuses every request for its reconnect
  // wait (a second), and the reconnect follows.
  static constexpr float kSilentStripesWaitS = 2.0f;
  void WaitForSilentStripes();
  // Hands the up-to-date data stripes their part of a prefetch range,
  // widened to whole coding rows.
  void PrefetchRowsOfRange(PrefetchOperation::Range range);

  CodedSegment* const segment_;
  StateCommit* const commit_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  CodingRowManager* const rows_;
  const std::string file_id_;
  const int32_t data_stripes_;
  const int32_t parity_stripes_;
  const int64_t object_size_;
  const int32_t block_size_;
  const int64_t chunk_size_;
  // Emergency reading: the segment refuses to be opened for writing.
  std::atomic<bool> emergency_reading_{false};
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_SEGMENT_READER_H_
