// Copyright the libvarnelo authors.
//
// UnsyncedRowWrites: the bytes a writer of a coded segment put into each
// coding row since a sync last made them durable. A write-back that the
// data services answered but lost before a sync (a restart drops unsynced
// writes) leaves its stripes at what they held before; a row whose bytes
// are kept here can be written again instead of the sync failing.
//
//   UnsyncedRowWrites writes(max_bytes);
//   writes.Add(row, segment_offset, data, size);   // under the row's lock
//   const int64_t mark = writes.Mark();            // a sync begins
//   ... flush, commit, sync the stripes ...
//   if (writes.Holds(row)) for (auto& piece : writes.Pieces(row)) ...
//   writes.ForgetUpTo(mark);                       // the sync succeeded
//
// Rules:
// - Per row, the newest bytes of every range written: a write over an
//   earlier one replaces the overlap. Offsets are segment offsets.
// - At most `max_bytes` in all. A write that passes it drops other rows
//   whole, the one least recently written first (the row written last
//   only when it alone passes the bound). A dropped row is not held
//   (Holds false) until a sync mark passes its last write: what is kept
//   of it afterwards would lack the bytes dropped.
// - DropAll (a truncation cut what the rows hold) makes every row written
//   since the last durable sync not held in the same way.
// - ForgetUpTo(mark) forgets the rows last written before `mark`: the sync
//   that took the mark vouched for them. Rows written after it stay.
// - A row that was never written since the last durable sync is not held.
//
// Cost: a write costs its own piece and the rows the bound drops, a sync
// mark the rows it forgets (both found through the rows' order of last
// write), never a walk of every row kept. Pieces let go (overwritten,
// dropped or forgotten) are kept for reuse up to kSpareBytes, so that a
// steady stream of writes allocates nothing for its bytes.
//
// Thread-safety: every method may be called from any thread; mutex_
// guards the state. Callers that need a row's pieces to match its cached
// content hold the row's lock across Add and Pieces.

#ifndef VARNELO_FILE_CODED_UNSYNCED_ROW_WRITES_H_
#define VARNELO_FILE_CODED_UNSYNCED_ROW_WRITES_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "threads/mutex.h"

namespace varnelo {

class UnsyncedRowWrites {
 public:
  struct Piece {
    int64_t offset;  // in the segment
    std::string bytes;
  };

  explicit UnsyncedRowWrites(int64_t max_bytes);

  // Records `size` bytes at segment offset `offset`, all of them in `row`.
  void Add(int64_t row, int64_t offset, const char* data, int64_t size)
      EXCLUDES(mutex_);
  // Whether every byte written into `row` since the last durable sync is
  // kept.
  bool Holds(int64_t row) const EXCLUDES(mutex_);
  // Whether Holds is true for every row of `rows`.
  bool HoldsAll(const std::set<int64_t>& rows) const EXCLUDES(mutex_);
  // Whether Holds(row) and its kept bytes cover every byte of segment
  // offsets [begin, end) (begin < end): the row's content there is this
  // writer's alone, whatever the stripes store.
  bool Covers(int64_t row, int64_t begin, int64_t end) const EXCLUDES(mutex_);
  // The kept bytes of `row`, ascending by offset, non-overlapping; empty
  // when it is not held.
  std::vector<Piece> Pieces(int64_t row) const EXCLUDES(mutex_);
  void DropAll() EXCLUDES(mutex_);
  // A mark of the writes recorded so far, for ForgetUpTo.
  int64_t Mark() const EXCLUDES(mutex_);
  void ForgetUpTo(int64_t mark) EXCLUDES(mutex_);
  // The bytes kept in all.
  int64_t bytes() const EXCLUDES(mutex_);

 private:
  using PieceMap = std::map<int64_t, std::string>;
  // The capacity kept in spare_pieces_ at most.
  static constexpr int64_t kSpareBytes = 1 << 20;
  // A spare piece is reused for a write of at least half its capacity,
  // less this.
  static constexpr size_t kSmallPiece = 64;

  struct Row {
    // Offset -> bytes, non-overlapping.
    PieceMap pieces;
    int64_t bytes = 0;
    // False once bytes of the row were dropped.
    bool complete = true;
    // The count of writes_ at the row's last write.
    int64_t last_write = 0;
  };

  // Removes from `row` the bytes of [begin, end) that it holds.
  void CutUnmutexed(Row* row, int64_t begin, int64_t end) REQUIRES(mutex_);
  // Inserts `size` bytes at `offset` into `row`, in a spare piece when one
  // is large enough.
  void InsertPieceUnmutexed(Row* row, int64_t offset, const char* data,
                            size_t size) REQUIRES(mutex_);
  // Takes the piece at `it` out of `row` (not counting its bytes), keeping
  // it for reuse; returns the next position.
  PieceMap::iterator ErasePieceUnmutexed(Row* row, PieceMap::iterator it)
      REQUIRES(mutex_);
  // Re-keys the entry `from` of an order of last writes to `to` (value
  // `row`), or adds it.
  static void MoveInOrder(std::map<int64_t, int64_t>* order, int64_t from,
                          int64_t to, int64_t row);
  void DropUnmutexed(Row* row) REQUIRES(mutex_);
  // Drops rows while more than max_bytes_ are kept, `written` last.
  void BoundUnmutexed(int64_t written) REQUIRES(mutex_);

  const int64_t max_bytes_;
  mutable Mutex mutex_;
  std::map<int64_t, Row> rows_ GUARDED_BY(mutex_);
  // Every row of rows_ by its last write (last write -> row number; each
  // write has a count of its own).
  std::map<int64_t, int64_t> by_last_write_ GUARDED_BY(mutex_);
  // The complete rows of rows_ (those holding bytes), the same way: the
  // bound drops from its front.
  std::map<int64_t, int64_t> complete_by_last_write_ GUARDED_BY(mutex_);
  int64_t writes_ GUARDED_BY(mutex_) = 0;
  int64_t bytes_ GUARDED_BY(mutex_) = 0;
  // Pieces let go, for InsertPieceUnmutexed; their capacity in all.
  std::vector<PieceMap::node_type> spare_pieces_ GUARDED_BY(mutex_);
  int64_t spare_bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_UNSYNCED_ROW_WRITES_H_
