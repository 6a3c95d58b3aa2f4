// Copyright the libvarnelo authors.

#include "cache/common/block_marker.h"

#include <algorithm>
#include <sstream>

#include "base/log.h"

namespace varnelo {
namespace {

// Bits 0 .. n-1 set; all 64 for n = 64.
uint64_t LowBits(int64_t n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

BlockMarker::BlockMarker(int64_t object_size, int32_t block_size)
    : block_size_(block_size), nr_blocks_(0) {
  VN_CHECK(block_size > 0) << block_size;
  VN_CHECK(object_size >= 0) << object_size;
  nr_blocks_ = object_size / block_size;
  // A marker of 0 blocks still holds one word.
  words_.assign((nr_blocks_ - 1) / 64 + 1, 0);
}

void BlockMarker::TouchedBlocks(Range range, int64_t* first,
                                int64_t* last) const {
  VN_CHECK(range.Begin() >= 0 && range.size() > 0) << range;
  *first = range.Begin() / block_size_;
  *last = range.last() / block_size_;
  const int64_t end_block = *last;
  VN_CHECK(end_block < nr_blocks_)
      << end_block << "/" << nr_blocks_ << " " << range << " " << range.last();
}

template <typename Visit>
void BlockMarker::ForEachWord(int64_t first, int64_t last, Visit visit) const {
  const int64_t first_word = first / 64;
  const int64_t last_word = last / 64;
  if (last_word < first_word) return;
  const int64_t first_bit = first % 64;
  const int64_t n =
      std::min<int64_t>(first_bit + (last - first), 63) - first_bit;
  const uint64_t first_mask = LowBits(n + 1) << first_bit;
  if (!visit(first_word, first_mask)) return;
  for (int64_t w = first_word + 1; w < last_word; ++w) {
    if (!visit(w, ~uint64_t{0})) return;
  }
  if (last_word > first_word) visit(last_word, LowBits(last % 64 + 1));
}

void BlockMarker::Iterate(
    Range range,
    const std::function<bool(uint64_t* word, uint64_t mask)>& iterator) {
  int64_t first = 0;
  int64_t last = 0;
  TouchedBlocks(range, &first, &last);
  VN_CHECK(iterator);
  ForEachWord(first, last, [this, &iterator](int64_t w, uint64_t mask) {
    return iterator(&words_[w], mask);
  });
}

void BlockMarker::MarkSingleBlock(int32_t block_no) {
  VN_CHECK(block_no >= 0 && block_no < nr_blocks_)
      << block_no << "/" << nr_blocks_;
  SetBit(block_no);
  if (block_no == marked_prefix_last_block_ + 1) {
    marked_prefix_last_block_ = block_no;
  }
  last_marked_byte_ = std::max<int32_t>(
      last_marked_byte_,
      static_cast<int32_t>(int64_t{block_size_} * (block_no + 1) - 1));
}

bool BlockMarker::IsBlockMarked(int32_t block_no) const {
  VN_CHECK(block_no >= 0 && block_no < nr_blocks_)
      << block_no << "/" << nr_blocks_;
  return TestBit(block_no);
}

void BlockMarker::UnmarkSingleBlock(int32_t block_no) {
  VN_CHECK(block_no >= 0 && block_no < nr_blocks_)
      << block_no << "/" << nr_blocks_;
  ClearBit(block_no);
}

void BlockMarker::SetMarkerForRange(Range range) {
  if (range.empty()) return;
  int64_t first = 0;
  int64_t last = 0;
  TouchedBlocks(range, &first, &last);
  if (first - 1 <= marked_prefix_last_block_) {
    marked_prefix_last_block_ = std::max<int32_t>(marked_prefix_last_block_,
                                                  static_cast<int32_t>(last));
  }
  last_marked_byte_ =
      std::max<int32_t>(last_marked_byte_, static_cast<int32_t>(range.last()));
  ForEachWord(first, last, [this](int64_t w, uint64_t mask) {
    words_[w] |= mask;
    return true;
  });
}

bool BlockMarker::IsRangeMarked(Range range) const {
  if (range.empty()) return false;
  int64_t first = 0;
  int64_t last = 0;
  TouchedBlocks(range, &first, &last);
  bool all = true;
  ForEachWord(first, last, [this, &all](int64_t w, uint64_t mask) {
    all = (words_[w] & mask) == mask;
    return all;
  });
  return all;
}

bool BlockMarker::IsAnyBlockMarkedInRange(Range range) const {
  if (range.empty()) return false;
  if (last_marked_byte_ < range.Begin()) return false;
  if (last_marked_byte_ < range.End()) return true;
  int64_t first = 0;
  int64_t last = 0;
  TouchedBlocks(range, &first, &last);
  bool any = false;
  ForEachWord(first, last, [this, &any](int64_t w, uint64_t mask) {
    any = (words_[w] & mask) != 0;
    return !any;
  });
  return any;
}

bool BlockMarker::AreAllBlocksMarked() {
  if (marked_prefix_last_block_ >= 0 &&
      marked_prefix_last_block_ == nr_blocks_ - 1) {
    return true;
  }
  const int64_t word_count = static_cast<int64_t>(words_.size());
  for (int64_t w = 0; w + 1 < word_count; ++w) {
    if (words_[w] != ~uint64_t{0}) return false;
  }
  for (int64_t b = (word_count - 1) * 64; b < nr_blocks_; ++b) {
    if (!TestBit(b)) return false;
  }
  marked_prefix_last_block_ = static_cast<int32_t>(nr_blocks_ - 1);
  return true;
}

void BlockMarker::ClearMarkerForRange(Range range) {
  if (range.size() == 0) return;
  VN_CHECK(range.Begin() >= 0 && range.size() > 0) << range;
  const int64_t begin = range.Begin();
  const int64_t end = range.End();
  const int64_t first_full_block = CeilDiv(begin, block_size_);
  const int64_t start_block = begin / block_size_;
  const int64_t end_block = (end - 1) / block_size_;
  VN_CHECK(end_block <= nr_blocks_)
      << end_block << "/" << nr_blocks_ << " " << range;

  for (int64_t b = first_full_block; b < end_block; ++b) ClearBit(b);

  const bool inside_first_block =
      start_block == end_block && begin % block_size_ != 0;
  // The block of the range's end may be the tail past the last block,
  // which has no bit (and possibly no word).
  if (!inside_first_block && end_block < nr_blocks_ &&
      (end % block_size_ == 0 || last_marked_byte_ < end)) {
    ClearBit(end_block);
  }

  marked_prefix_last_block_ = -1;

  const int64_t old_last = last_marked_byte_;
  if (begin <= old_last && old_last < end) {
    if (begin % block_size_ != 0 && start_block < nr_blocks_ &&
        TestBit(start_block)) {
      last_marked_byte_ = static_cast<int32_t>(begin - 1);
    } else {
      last_marked_byte_ = -1;
      if (begin > 0) RecomputeLastMarkedByte(begin, first_full_block);
    }
  } else if (old_last == -1 && begin > 0) {
    RecomputeLastMarkedByte(begin, first_full_block);
  }
}

void BlockMarker::RecomputeLastMarkedByte(int64_t begin,
                                          int64_t first_full_block) {
  const int64_t start_block = begin / block_size_;
  if (start_block < nr_blocks_ && TestBit(start_block)) {
    last_marked_byte_ = static_cast<int32_t>(begin - 1);
    return;
  }
  for (int64_t b = std::min(first_full_block, nr_blocks_) - 1; b >= 0; --b) {
    if (TestBit(b)) {
      last_marked_byte_ =
          static_cast<int32_t>(int64_t{block_size_} * (b + 1) - 1);
      return;
    }
  }
}

void BlockMarker::ClearMarkerBetween(int64_t a, int64_t b) {
  const int64_t low = std::min(a, b);
  const int64_t high = std::max(a, b);
  ClearMarkerForRange(
      Range(low, int64_t{block_size_} * CeilDiv(high, block_size_) - low));
}

void BlockMarker::ClearAll() {
  ClearMarkerForRange(Range(0, int64_t{block_size_} * nr_blocks_));
}

std::vector<Range> BlockMarker::GetMarkedRanges(Range range) const {
  std::vector<Range> result;
  if (!IsAnyBlockMarkedInRange(range)) return result;
  const int64_t start_block_no = range.Begin() / block_size_;
  const int64_t end_block_no = CeilDiv(range.End(), block_size_);
  VN_CHECK(start_block_no != end_block_no || range.empty()) << range;
  // The tail past the last block has no bit: it is never marked.
  const int64_t scan_end = std::min(end_block_no, nr_blocks_);
  int64_t first_dirty_block = -1;
  auto close_run = [&](int64_t run_end) {
    const int64_t run_begin = first_dirty_block * block_size_;
    const Range dirty_range(run_begin,
                            std::min<int64_t>(run_end * block_size_,
                                              int64_t{last_marked_byte_} + 1) -
                                run_begin);
    VN_CHECK(dirty_range.size() >= 0) << ToString();
    result.push_back(dirty_range);
    first_dirty_block = -1;
  };
  for (int64_t b = start_block_no; b < scan_end; ++b) {
    if (TestBit(b)) {
      if (first_dirty_block == -1) first_dirty_block = b;
    } else if (first_dirty_block != -1) {
      close_run(b);
    }
  }
  if (first_dirty_block != -1) close_run(scan_end);
  VN_CHECK(first_dirty_block == -1);
  return result;
}

BlockMarkerView BlockMarker::CreateView(Range range) {
  VN_CHECK(range.Begin() >= 0 && range.size() >= 0) << range;
  VN_CHECK(range.last() / block_size_ < nr_blocks_)
      << "Cannot create view for " << range << " as it exceeds the "
      << "underlying marker: " << nr_blocks_;
  return BlockMarkerView(this, range);
}

std::string BlockMarker::ToString() const {
  std::ostringstream out;
  out << (IsAnyBlockMarked() ? 1 : 0) << "| " << last_marked_byte_ << "| ";
  for (int64_t b = 0; b < nr_blocks_; ++b) {
    if (TestBit(b)) out << b << " ";
  }
  return out.str();
}

// ---------------------------------------------------------------- view ---

BlockMarkerView::BlockMarkerView(BlockMarker* marker, Range view_range)
    : marker_(marker), view_range_(view_range) {
  VN_CHECK(marker != nullptr);
  VN_CHECK(view_range.Begin() >= 0 && view_range.size() >= 0) << view_range;
}

Range BlockMarkerView::GetRangeInUnderlay(Range range) const {
  // A negative size would pass the containment test below.
  VN_CHECK(range.Begin() >= 0 && range.size() >= 0)
      << "Requested range " << range << " is outside of range of view "
      << view_range_;
  const Range range_in_underlay(range.Begin() + view_range_.Begin(),
                                range.size());
  VN_CHECK(view_range_.contains(range_in_underlay))
      << "Requested range " << range << " is outside of range of view "
      << view_range_;
  return range_in_underlay;
}

BlockMarkerView BlockMarkerView::CreateView(Range range) const {
  return BlockMarkerView(marker_, GetRangeInUnderlay(range));
}

void BlockMarkerView::SetMarkerForRange(Range range) {
  marker_->SetMarkerForRange(GetRangeInUnderlay(range));
}

bool BlockMarkerView::IsRangeMarked(Range range) const {
  return marker_->IsRangeMarked(GetRangeInUnderlay(range));
}

bool BlockMarkerView::IsAnyBlockMarkedInRange(Range range) const {
  return marker_->IsAnyBlockMarkedInRange(GetRangeInUnderlay(range));
}

bool BlockMarkerView::IsAnyBlockMarked() const {
  return marker_->IsAnyBlockMarkedInRange(view_range_);
}

bool BlockMarkerView::AreAllBlocksMarked() const {
  return marker_->IsRangeMarked(view_range_);
}

std::string BlockMarkerView::ToString() const {
  std::ostringstream out;
  out << "Range: " << view_range_ << "; " << marker_->ToString();
  return out.str();
}

}  // namespace varnelo
