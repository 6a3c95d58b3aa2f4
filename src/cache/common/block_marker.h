// Copyright the libvarnelo authors.
//
// BlockMarker: one bit per block of one object (dirty, present, padding,
// already-read blocks ...). Every range operation takes a byte range of the
// object and touches the blocks it overlaps: a partly covered block at
// either edge counts as touched, except where ClearMarkerForRange says
// otherwise. A trailing part of the object smaller than a block has no bit.
//
// Besides the bits a marker keeps two hints that make the usual questions
// cheap, and some answers depend on them:
// - the end of the leading run of marked blocks (AreAllBlocksMarked);
// - the highest byte recorded as marked: SetMarkerForRange records the last
//   byte of its range, not of its last block, and IsAnyBlockMarkedInRange
//   answers false for a range that starts after that byte even inside a
//   marked block (marked [0, 100) with 4096-byte blocks: [200, 300) holds no
//   marked block).
//
// Byte offsets within an object stay below 2^31. Ranges past the last
// block, negative ranges and single blocks out of range are programming
// errors (VN_CHECK).
//
// BlockMarkerView: a window onto part of a marker; its ranges are relative
// to the window and must lie inside it.
//
// Thread-safety: none inside; the owner serialises every call (a cached
// object's mutex), and views need the same protection as their marker.

#ifndef VARNELO_CACHE_COMMON_BLOCK_MARKER_H_
#define VARNELO_CACHE_COMMON_BLOCK_MARKER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/range.h"

namespace varnelo {

class BlockMarkerView;

class BlockMarker {
 public:
  // nr_blocks = object_size / block_size (truncating); block_size > 0.
  BlockMarker(int64_t object_size, int32_t block_size);

  BlockMarker(const BlockMarker&) = default;
  BlockMarker& operator=(const BlockMarker&) = default;
  BlockMarker(BlockMarker&&) = default;
  BlockMarker& operator=(BlockMarker&&) = default;

  int32_t block_size() const { return block_size_; }
  int64_t nr_blocks() const { return nr_blocks_; }

  // Requires 0 <= block_no < nr_blocks().
  void MarkSingleBlock(int32_t block_no);
  bool IsBlockMarked(int32_t block_no) const;
  // Leaves the hints as they are.
  void UnmarkSingleBlock(int32_t block_no);

  // Marks every block the range touches; an empty range changes nothing.
  void SetMarkerForRange(Range range);
  // Every touched block marked; false for an empty range.
  bool IsRangeMarked(Range range) const;
  // Some touched block marked, judged first by the byte hint (see above);
  // false for an empty range.
  bool IsAnyBlockMarkedInRange(Range range) const;
  bool IsAnyBlockMarked() const { return last_marked_byte_ >= 0; }
  // Raises the prefix hint when true. A marker of 0 blocks answers true.
  bool AreAllBlocksMarked();

  // Clears the blocks the range covers: whole blocks always; a partly
  // covered first block never; the block of the range's end when it is
  // covered to its end or nothing after the range was recorded as marked.
  // The range may reach into the tail without a bit (its block is the one
  // past the last), which is left alone.
  void ClearMarkerForRange(Range range);
  // Clears from min(a, b) to the end of the block that holds max(a, b).
  void ClearMarkerBetween(int64_t a, int64_t b);
  void ClearAll();

  // The runs of consecutive marked blocks among those the range touches,
  // each from a block boundary to its run's end, the last cut back to the
  // byte hint.
  std::vector<Range> GetMarkedRanges(Range range) const;

  // A window onto `range` of this marker, which must outlive the view.
  BlockMarkerView CreateView(Range range);

  // "<1|0>| <last marked byte>| " then each marked block and a blank.
  std::string ToString() const;
  // One past the highest byte recorded as marked; 0 when none.
  int64_t GetMarkedEnd() const { return int64_t{last_marked_byte_} + 1; }

  // Calls `iterator` for each word holding a bit of a block the non-empty
  // range touches, with a mask of exactly those bits; stops when it
  // returns false.
  void Iterate(
      Range range,
      const std::function<bool(uint64_t* word, uint64_t mask)>& iterator);

 private:
  // The touched blocks of a non-empty range, checked against nr_blocks_.
  void TouchedBlocks(Range range, int64_t* first, int64_t* last) const;
  void SetBit(int64_t block_no) { words_[block_no / 64] |= Bit(block_no); }
  void ClearBit(int64_t block_no) { words_[block_no / 64] &= ~Bit(block_no); }
  bool TestBit(int64_t block_no) const {
    return (words_[block_no / 64] & Bit(block_no)) != 0;
  }
  static uint64_t Bit(int64_t block_no) {
    return uint64_t{1} << (block_no % 64);
  }
  // Walks the words of blocks [first, last] with their masks.
  template <typename Visit>
  void ForEachWord(int64_t first, int64_t last, Visit visit) const;
  void RecomputeLastMarkedByte(int64_t begin, int64_t first_full_block);

  int32_t block_size_;
  int64_t nr_blocks_;
  int32_t marked_prefix_last_block_ = -1;
  int32_t last_marked_byte_ = -1;
  std::vector<uint64_t> words_;
};

class BlockMarkerView {
 public:
  // Made by BlockMarker::CreateView.
  BlockMarkerView(BlockMarker* marker, Range view_range);

  // `range` (relative to the view, not negative) in the marker's offsets;
  // it must lie inside the view.
  Range GetRangeInUnderlay(Range range) const;
  Range GetRangeInUnderlay(int64_t offset, int64_t size) const {
    return GetRangeInUnderlay(Range(offset, size));
  }
  BlockMarkerView CreateView(Range range) const;

  void SetMarkerForRange(Range range);
  bool IsRangeMarked(Range range) const;
  bool IsAnyBlockMarkedInRange(Range range) const;
  bool IsAnyBlockMarked() const;
  bool AreAllBlocksMarked() const;

  BlockMarker* marker() const { return marker_; }
  Range view_range() const { return view_range_; }
  std::string ToString() const;

 private:
  BlockMarker* marker_;
  Range view_range_;
};

}  // namespace varnelo

#endif  // VARNELO_CACHE_COMMON_BLOCK_MARKER_H_
