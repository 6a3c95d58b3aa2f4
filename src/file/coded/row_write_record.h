// Copyright the libvarnelo authors.
//
// What the writes into one coding row left since its last write-back: per
// block row the data stripes written, whether the last data stripe was
// written to the row's end, whether the row is dirty, whether its cached
// parity codes its cached data, and which block rows a write loaded
// before it changed them (read-modify-write).
//
// Rules:
// - A row is completely written once every block row holds a write of
//   every data stripe and the last data stripe was written to the end.
// - Every MarkWritten dirties the row and makes its parity stale, also one
//   over no block row.
// - A write-back (Reset) forgets what was written and loaded; the parity
//   stays stale until MarkEncoded, for a reset does not encode.
// - A row that starts at or after the segment's end never needs loading
//   (MarkNothingToLoad); nothing clears that.
//
// Thread-safety: none; a plain value. Its owner serialises every call (a
// coding row's state mutex).

#ifndef VARNELO_FILE_CODED_ROW_WRITE_RECORD_H_
#define VARNELO_FILE_CODED_ROW_WRITE_RECORD_H_

#include <bitset>
#include <cstdint>
#include <vector>

#include "cache/common/block_marker.h"

namespace varnelo {

class RowWriteRecord {
 public:
  // The written sets are 64-bit masks over the data stripes.
  static constexpr int kMaxDataStripes = 64;

  // `data_stripes` outside [0, kMaxDataStripes] throws std::out_of_range,
  // as the masks cannot hold it. `block_size` only sizes the load marks.
  RowWriteRecord(int32_t data_stripes, int32_t block_rows, int32_t block_size);

  // --- Writes ---

  // Records a write of data stripe `stripe` over block rows [first, last]
  // (none when last < first; a negative `first` counts from block row 0).
  // `reaches_end` with last = R - 1 on the last data stripe marks the row
  // as written to its end. A stripe outside [0, kMaxDataStripes) throws
  // std::out_of_range; `last` must lie below the row's block rows.
  void MarkWritten(int stripe, int32_t first, int32_t last, bool reaches_end);
  bool IsCompletelyWritten() const;
  bool dirty() const { return dirty_; }
  // Whether the cached parity codes the cached data.
  bool encoded() const { return encoded_; }
  void MarkEncoded() { encoded_ = true; }
  // A block row outside the row throws std::out_of_range.
  bool IsBlockRowWritten(int32_t block_row) const;
  // The block rows that hold a write, ascending.
  std::vector<int32_t> WrittenBlockRows() const;

  // --- Loads before writes ---

  bool nothing_to_load() const { return nothing_to_load_; }
  void MarkNothingToLoad() { nothing_to_load_ = true; }
  // The block rows of [first, last] not loaded yet, ascending.
  std::vector<int32_t> BlockRowsToLoad(int32_t first, int32_t last) const;
  // Marks block rows [first, last] as loaded.
  void MarkLoaded(int32_t first, int32_t last);

  // After a completed write-back: clean, nothing written or loaded.
  // Returns whether a block row was loaded: the data stripes keep its old
  // content as snapshots, which the caller drops.
  bool Reset();

 private:
  using StripeSet = std::bitset<kMaxDataStripes>;

  const int32_t data_stripes_;
  const int32_t block_rows_;
  const StripeSet full_mask_;
  std::vector<StripeSet> written_sets_;
  int32_t complete_block_rows_ = 0;
  bool dirty_ = false;
  bool encoded_ = true;
  bool written_to_end_ = false;
  bool nothing_to_load_ = false;
  BlockMarker loaded_block_rows_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_CODED_ROW_WRITE_RECORD_H_
