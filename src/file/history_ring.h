// Copyright the libvarnelo authors.
//
// HistoryRing: one ring of a stream's access history. 2^a blocks of 2^b
// bytes; a file position p lives in block (p AND (2^(a+b) - 1)) >> b. One
// block is the partly filled current block, so the ring's window covers
// (2^a - 1) * 2^b bytes. Each block keeps the bytes marked in it, the time
// of its last access and the id of that access.
//
//   HistoryRing ring(RingConfig{10, 15});    // 1024 blocks of 32 KiB
//   ring.Mark(Range(0, 4096), now_ns, access_id);
//
// The ranges given to Mark, Clear, Sum and the folds lie in the ring's
// window (the StreamProgressTracker cuts them so); a range longer than the
// covered size is an internal error.
//
// Thread-safety: none; the owning tracker serialises every use.

#ifndef VARNELO_FILE_HISTORY_RING_H_
#define VARNELO_FILE_HISTORY_RING_H_

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "base/log.h"
#include "base/range.h"
#include "file/pattern_detector_ng_config.h"

namespace varnelo {

class StreamProgressTracker;

class HistoryRing {
 public:
  struct Block {
    int64_t last_access_ns = 0;
    uint32_t marked_bytes = 0;
    uint32_t access_id = 0;
  };

  // Throws VarneloException for exponents outside 1 <= a <=
  // kMaxNrBlocksExponent, b >= 0 and a + b <= kMaxRingSpanExponent.
  explicit HistoryRing(const RingConfig& config);

  int64_t GetCoveredSize() const { return covered_size_; }
  int64_t GetBlockSize() const { return block_size_; }
  int64_t GetNumberOfBlocks() const {
    return static_cast<int64_t>(blocks_.size());
  }
  int64_t BlockIndexOf(int64_t position) const {
    return (position & span_mask_) >> config_.block_size_exponent;
  }

  // Calls visit(block, bytes of the range inside it) for every block the
  // range touches, oldest first.
  template <typename Visit>
  void ForEachBlockInRange(const Range& range, Visit visit);
  template <typename Visit>
  void ForEachBlockInRange(const Range& range, Visit visit) const;

  void Mark(const Range& range, int64_t time_ns, uint32_t access_id);
  void Clear(const Range& range);
  // Marked bytes of the range, each block counting at most the part of the
  // range it holds.
  int64_t SumMarked(const Range& range) const;
  // Merges a block handed on by a finer ring into the block holding
  // `position`.
  void MergeBlock(int64_t position, const Block& block);
  // The window moves from ending at `from` to ending at `to`: the blocks
  // that leave it (the oldest, partly covered one included) are handed to
  // tracker->MergeBlock and cleared.
  void Rotate(int64_t from, int64_t to, StreamProgressTracker* tracker);

  friend std::ostream& operator<<(std::ostream& os, const HistoryRing& ring);

 private:
  // Marked blocks keep the later time and the later (wrap-around) id.
  static void Merge(Block* target, int64_t time_ns, uint32_t access_id,
                    uint32_t marked_bytes);

  RingConfig config_;
  std::vector<Block> blocks_;
  int64_t span_mask_;
  int64_t block_mask_;
  int64_t block_size_;
  int64_t covered_size_;
  int64_t index_mask_;
};

// Whether access id a is later than b in wrap-around order.
inline bool IsLaterAccessId(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b) > 0;
}

template <typename Visit>
void HistoryRing::ForEachBlockInRange(const Range& range, Visit visit) {
  VN_CHECK(range.size() <= GetCoveredSize())
      << range << " > " << GetCoveredSize();
  int64_t position = range.Begin();
  const int64_t end = range.End();
  while (position < end) {
    const int64_t block_end = (position & ~block_mask_) + block_size_;
    const int64_t bytes = std::min(end, block_end) - position;
    visit(blocks_[BlockIndexOf(position)], bytes);
    position += bytes;
  }
}

template <typename Visit>
void HistoryRing::ForEachBlockInRange(const Range& range, Visit visit) const {
  const_cast<HistoryRing*>(this)->ForEachBlockInRange(
      range, [&visit](Block& block, int64_t bytes) {
        visit(static_cast<const Block&>(block), bytes);
      });
}

}  // namespace varnelo

#endif  // VARNELO_FILE_HISTORY_RING_H_
