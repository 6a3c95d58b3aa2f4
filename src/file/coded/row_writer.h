// Copyright the libvarnelo authors.
//
// RowWriter: the writes of a coded segment into its coding rows. A write of
// one segment object (a part of one coding row) takes the row once
// (RowAcquisition runs the steps: the row look-up, flushes for room,
// restores of rows whose stripes do not decode together), puts every chunk
// into it under that one row lock and marks it written; a direct or
// synchronous write then flushes and commits once. What a write puts into
// a row is also kept (UnsyncedRowWrites) until a sync vouches for it, so
// that write-backs the data services lost before a sync (a restart) are
// written again from it, and a row that fewer than k stripes agree on
// is taken whole from it when this client wrote all of it since.
//
// What it needs of the segment: its geometry and stripe caches (the
// BaseSegment), its state holder, lease holder and row manager, and the
// segment-wide steps that a write runs (Segment's functions below): the
// flush and commit, the retry after a stale state, the restore, the
// preparation for writing.
//
//   RowWriter writer({&segment, block_level, &state, &lease, &rows,
//                     kept_bytes, ...steps...});
//   writer.WriteIntoRow(object_no, range, data, false, pattern,
//                       std::nullopt, owner_id);
//
// Thread-safety: any thread may write; a write holds its row's row lock
// from the look-up to the end (the kept bytes are recorded under it), and
// holds neither the segment's mutex nor the commit gate: its steps take
// them as the segment's lock order says (the segment's mutex before the
// commit gate, both before the row manager's mutexes and the row locks).
// A writer that holds a row never waits for a flush that waits for rows:
// the direct write's flush releases the row as written first. kept() is
// thread-safe on its own (its mutex is innermost, the row lock held
// around Add).

#ifndef VARNELO_FILE_CODED_ROW_WRITER_H_
#define VARNELO_FILE_CODED_ROW_WRITER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/common/io_options.h"
#include "ec/ec_state_holder.h"
#include "ec/operations/ec_lease_holder.h"
#include "file/coded/coding_row_manager.h"
#include "file/coded/unsynced_row_writes.h"
#include "io/base_segment.h"

namespace varnelo {

class RowWriter {
 public:
  struct Segment {
    // File id, geometry and the stripes' caches.
    const BaseSegment* geometry = nullptr;
    bool block_level = true;
    EcStateHolder* state = nullptr;
    EcLeaseHolder* lease = nullptr;
    CodingRowManager* rows = nullptr;
    // The most bytes kept for lost write-backs (UnsyncedRowWrites).
    int64_t kept_bytes = 0;

    // Runs `attempt` until it no longer fails for a stale state, reading
    // the state again and repairing in between (the segment's
    // RetryAfterStaleState with its writer's steps).
    std::function<void(const std::function<void()>& attempt)> retried;
    // Flush and commit; the held row is released as written first.
    std::function<void(CodingRowHolder* holder)> flush_and_commit;
    // A flush that makes room for a row (waits for the asynchronous ones).
    std::function<void()> flush_for_room;
    // As the writer, reads the state again and restores the segment; false
    // when this client may not write.
    std::function<bool()> restore_rows_to_decode;
    std::function<void()> discard_rows_changed_elsewhere;
    // The segment's logical size.
    std::function<int64_t()> segment_data_size;
    // The preparation for writing; its reference on the lease.
    std::function<EcLeaseReference()> ensure_writeable;
    // Whether a sync ended since the open: later writes count as synchronous.
    std::function<bool()> synced;
  };

  explicit RowWriter(Segment segment);

  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Writes a write of one segment object (a part of one coding row) into
  // that row: chunk by chunk under one row lock, then, when the write is
  // direct or synchronous (`options.direct`, `options.sync`, as the file's
  // cache configuration applies them), one flush and commit. Of `options`
  // the row also takes `expected_truncate_epoch` and `pattern`. A row that
  // cannot be loaded (RowToRestoreException, or EIO) that this client wrote all
  // of since its last sync is taken from those bytes (TakeKeptRowWhole). Else
  // one that cannot be loaded before its stripes are restored
  // (RowToRestoreException) is restored first, up to
  // RowAcquisition::kRestoresForOneWrite times; the write then fails with
  // that exception (EAGAIN), or with what the restore threw, having written
  // nothing. A load that gave up with EIO on stripes behind their state
  // (EcErrorException EIO TOO_MANY_STRIPES_NOT_HEALTHY) is restored before
  // the same way, and the write fails with that EIO once the restores did
  // not bring the row back. Interruption before the row is taken throws
  // PosixErrorException EINTR.
  void WriteIntoRow(int64_t object_no, Range range, const char* data,
                    const WriteOptions& options, const std::string& owner_id);

  // Write-backs the data services lost before a sync vouched for them are
  // written again from kept(), then flushed, committed and synced, up to
  // this many times in one sync; the sync then fails with EIO.
  static constexpr int32_t kResendsOfLostWriteBacks = 2;
  // Writes those of the lost `rows` again of which this client holds
  // everything it wrote into them since the last durable sync and which no
  // other writer changed; true when that was all of them.
  bool SendLostWriteBacksAgain(const std::set<int64_t>& rows);

  // The bytes written into each row since a sync last vouched for them
  // (recorded under the row lock), at most Segment::kept_bytes.
  UnsyncedRowWrites* kept() { return &kept_; }

 private:
  // The row lock of `row` for a write, its block rows prepared by
  // `prepare` (run with the row held), restored first as WriteIntoRow says
  // (RowAcquisition runs the steps).
  CodingRowHolder TakeRowForWrite(
      int64_t row, const WriteOptions& options, const std::string& owner_id,
      const std::function<void(CodingRowHolder*)>& prepare);
  // Puts `range` of segment object `object_no` into the held row, chunk by
  // chunk, and marks it written.
  void PutIntoRow(CodingRowHolder* holder, int64_t object_no, Range range,
                  const char* data, const WriteOptions& options);
  // Whether another writer committed over the segment or changed `row`
  // since: bytes kept of it would then go over theirs.
  bool OthersWroteSinceKept(int64_t row) const;
  // Writes what kept() holds of `row` into it again, under one row lock,
  // as dirty.
  void WriteRowAgain(int64_t row, const std::string& owner_id);
  // For a write (or a resend of lost write-backs) whose load of the held
  // row failed, since fewer than k stripes agree on it (RowToRestoreException
  // or EIO): when what this client wrote into the row since its last
  // durable sync covers every byte of the row up to the segment's size,
  // and no other writer changed the row, those bytes are the row's
  // content, whatever the stripes store. They go into the row as dirty,
  // nothing is left to load, and its next write-back writes it whole with
  // parity encoded from them to every stripe that takes it, catching up
  // those behind as a dirty row's write-back does. False, changing
  // nothing, otherwise. `failure` is the load's error, for the log.
  bool TakeKeptRowWhole(CodingRowHolder* held, const std::string& failure);
  // Puts `pieces` (segment offsets, all in the held row) into the row as
  // written.
  void PutKeptPiecesIntoRow(
      CodingRowHolder* held,
      const std::vector<UnsyncedRowWrites::Piece>& pieces);

  const BaseSegment& geometry_;
  const std::string file_id_;
  EcStateHolder* const state_;
  EcLeaseHolder* const lease_;
  CodingRowManager* const rows_;
  const int32_t data_stripes_;
  const int64_t object_size_;
  const int64_t chunk_size_;
  const int32_t block_size_;
  const bool block_level_;
  UnsyncedRowWrites kept_;
  const Segment segment_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_ROW_WRITER_H_
