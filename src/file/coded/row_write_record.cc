// Copyright the libvarnelo authors.

#include "file/coded/row_write_record.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "base/log.h"

namespace varnelo {

namespace {

std::bitset<RowWriteRecord::kMaxDataStripes> FullStripeMask(
    int32_t data_stripes) {
  if (data_stripes < 0 || data_stripes > RowWriteRecord::kMaxDataStripes) {
    throw std::out_of_range("bitset::set: data stripes " +
                            std::to_string(data_stripes));
  }
  std::bitset<RowWriteRecord::kMaxDataStripes> mask;
  for (int32_t s = 0; s < data_stripes; ++s) mask.set(s);
  return mask;
}

}  // namespace

RowWriteRecord::RowWriteRecord(int32_t data_stripes, int32_t block_rows,
                               int32_t block_size)
    : data_stripes_(data_stripes),
      block_rows_(block_rows),
      full_mask_(FullStripeMask(data_stripes)),
      written_sets_(block_rows),
      loaded_block_rows_(int64_t{block_rows} * block_size, block_size) {}

void RowWriteRecord::MarkWritten(int stripe, int32_t first, int32_t last,
                                 bool reaches_end) {
  if (stripe < 0 || stripe >= kMaxDataStripes) {
    throw std::out_of_range("bitset::test: stripe " + std::to_string(stripe));
  }
  VN_CHECK(last < block_rows_) << " block row " << last;
  for (int32_t i = std::max(first, 0); i <= last; ++i) {
    if (written_sets_[i].test(stripe)) continue;
    written_sets_[i].set(stripe);
    if (written_sets_[i] == full_mask_) ++complete_block_rows_;
  }
  dirty_ = true;
  encoded_ = false;
  if (reaches_end && last == block_rows_ - 1 && stripe == data_stripes_ - 1) {
    written_to_end_ = true;
  }
}

bool RowWriteRecord::IsCompletelyWritten() const {
  return complete_block_rows_ == block_rows_ && written_to_end_;
}

bool RowWriteRecord::IsBlockRowWritten(int32_t block_row) const {
  return written_sets_.at(block_row).any();
}

std::vector<int32_t> RowWriteRecord::WrittenBlockRows() const {
  std::vector<int32_t> block_rows;
  for (int32_t i = 0; i < block_rows_; ++i) {
    if (written_sets_[i].any()) block_rows.push_back(i);
  }
  return block_rows;
}

std::vector<int32_t> RowWriteRecord::BlockRowsToLoad(int32_t first,
                                                     int32_t last) const {
  std::vector<int32_t> missing;
  for (int32_t i = first; i <= last; ++i) {
    if (!loaded_block_rows_.IsBlockMarked(i)) missing.push_back(i);
  }
  return missing;
}

void RowWriteRecord::MarkLoaded(int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) loaded_block_rows_.MarkSingleBlock(i);
}

bool RowWriteRecord::Reset() {
  complete_block_rows_ = 0;
  dirty_ = false;
  written_to_end_ = false;
  for (auto& set : written_sets_) set.reset();
  const bool loaded = loaded_block_rows_.IsAnyBlockMarked();
  loaded_block_rows_.ClearAll();
  return loaded;
}

}  // namespace varnelo
