// Copyright the libvarnelo authors.

#include "file/history_ring.h"

#include <iomanip>
#include <limits>

#include "base/exceptions.h"
#include "base/time_format.h"
#include "file/stream_progress_tracker.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr int kLatencyColumns = 5;

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

HistoryRing::HistoryRing(const RingConfig& config) : config_(config) {
  const int32_t a = config.nr_blocks_exponent;
  const int32_t b = config.block_size_exponent;
  VN_CONFIG_CHECK(a >= 1 && a <= kMaxNrBlocksExponent && b >= 0 &&
                      a + b <= kMaxRingSpanExponent,
                  "HistoryRing exponents out of range: nr_blocks_exponent "
                      << a << " block_size_exponent " << b);
  blocks_.resize(size_t{1} << a);
  span_mask_ = (int64_t{1} << (a + b)) - 1;
  block_size_ = int64_t{1} << b;
  block_mask_ = block_size_ - 1;
  covered_size_ = (int64_t{1} << (a + b)) - block_size_;
  index_mask_ = (int64_t{1} << a) - 1;
}

void HistoryRing::Merge(Block* target, int64_t time_ns, uint32_t access_id,
                        uint32_t marked_bytes) {
  if (target->marked_bytes == 0) {
    target->last_access_ns = time_ns;
    target->access_id = access_id;
  } else {
    target->last_access_ns = std::max(target->last_access_ns, time_ns);
    if (IsLaterAccessId(access_id, target->access_id)) {
      target->access_id = access_id;
    }
  }
  // Counts are not capped below their type's range: the same bytes read
  // twice count twice.
  const uint64_t sum = uint64_t{target->marked_bytes} + marked_bytes;
  target->marked_bytes = static_cast<uint32_t>(
      std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

void HistoryRing::Mark(const Range& range, int64_t time_ns,
                       uint32_t access_id) {
  ForEachBlockInRange(range, [&](Block& block, int64_t bytes) {
    Merge(&block, time_ns, access_id, static_cast<uint32_t>(bytes));
  });
}

void HistoryRing::Clear(const Range& range) {
  ForEachBlockInRange(range,
                      [](Block& block, int64_t) { block.marked_bytes = 0; });
}

int64_t HistoryRing::SumMarked(const Range& range) const {
  int64_t sum = 0;
  ForEachBlockInRange(range, [&sum](const Block& block, int64_t bytes) {
    sum += std::min<int64_t>(block.marked_bytes, bytes);
  });
  return sum;
}

void HistoryRing::MergeBlock(int64_t position, const Block& block) {
  Merge(&blocks_[BlockIndexOf(position)], block.last_access_ns, block.access_id,
        block.marked_bytes);
}

void HistoryRing::Rotate(int64_t from, int64_t to,
                         StreamProgressTracker* tracker) {
  const int64_t rotate_by = to - from;
  VN_CHECK(rotate_by >= 0) << "Rotating by negative number from " << from
                           << " to " << to;
  const int64_t oldest = BlockIndexOf(from + block_size_);
  const int64_t stop =
      rotate_by <= covered_size_ ? BlockIndexOf(to + block_size_) : oldest;
  if (oldest == stop && rotate_by < block_size_) return;
  // Every block from the oldest, partly covered one up to (not including)
  // the new oldest one leaves the window: handed on to the tracker (which
  // keeps what a coarser ring still covers), then cleared. The oldest block
  // is handed on too: it becomes the new current block, and its marks are
  // the stream's oldest bytes, which a coarser ring is there to keep.
  const int64_t blocks = GetNumberOfBlocks();
  const int64_t from_index = BlockIndexOf(from);
  const int64_t window_base =
      FloorDiv(from - blocks * block_size_, block_size_) * block_size_;
  int64_t m = oldest;
  do {
    const int64_t position =
        window_base + ((m - from_index) & index_mask_) * block_size_;
    if (blocks_[m].marked_bytes != 0) tracker->MergeBlock(position, blocks_[m]);
    blocks_[m].marked_bytes = 0;
    m = (m + 1) & index_mask_;
  } while (m != stop);
}

std::ostream& operator<<(std::ostream& os, const HistoryRing& ring) {
  os << "    Ring: nrblocks: " << ring.GetNumberOfBlocks()
     << ", blocksize: " << ring.block_size_
     << ", covered: " << ring.covered_size_
     << ", blocks(MARKED;ACCESSID;LAST_ACCESS):\n";
  const int64_t now = Clock::Get()->NowSteadyNanos();
  for (size_t i = 0; i < ring.blocks_.size(); ++i) {
    if (i > 0) os << "\n";
    const HistoryRing::Block& block = ring.blocks_[i];
    os << "        [" << std::setw(3) << i << "]";
    if (block.marked_bytes != 0) {
      os << "=" << std::setw(6) << block.marked_bytes << ";" << std::setw(6)
         << block.access_id << "; "
         << FormatLatency(now - block.last_access_ns, false, kLatencyColumns);
    } else {
      os << std::setw(20) << " ";
    }
  }
  return os;
}

}  // namespace varnelo
