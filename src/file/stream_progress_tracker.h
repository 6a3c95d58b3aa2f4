// Copyright the libvarnelo authors.
//
// StreamProgressTracker: the access history of one sequential stream. For
// a bounded stretch behind the stream's current position (the last byte
// of its furthest access) it remembers how many bytes of each block were
// touched, when and by which access, in HistoryRings of decreasing block
// size: the finest ring covers the bytes just behind the current position,
// each coarser ring the stretch before that. The stream asks how much of a
// range was touched and how fast a range was consumed.
//
//   StreamProgressTracker tracker(0, config.rings);
//   tracker.RecordAccess(Range(offset, length), now_ns);
//   int64_t touched = tracker.SumMarked(Range(begin, size));
//
// Invariants: the current position never moves backwards except through
// Restart; positions before max(start, current - total coverage + 1) and
// after the current position are outside the history.
//
// Thread-safety: none; the stream's owner serialises every use.

#ifndef VARNELO_FILE_STREAM_PROGRESS_TRACKER_H_
#define VARNELO_FILE_STREAM_PROGRESS_TRACKER_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/range.h"
#include "file/history_ring.h"
#include "file/pattern_detector_ng_config.h"

namespace varnelo {

class StreamProgressTracker {
 public:
  // Throws VarneloException for a negative start, for ring block sizes that
  // do not strictly decrease and for ring exponents out of range.
  StreamProgressTracker(int64_t starting_position,
                        const std::vector<RingConfig>& rings);

  // Marks the range as touched at `time_ns` by a new access (the next id)
  // and moves the current position forward to its last byte.
  void RecordAccess(const Range& range, int64_t time_ns);
  void UpdateCurrentPosition(int64_t position);
  void ClearRange(const Range& range);
  // Clears the history from the start to the current position; then start
  // = begin and current = begin + size - 1.
  void Restart(int64_t begin, int64_t size);
  // Takes a block handed on by a rotating ring.
  void MergeBlock(int64_t position, const HistoryRing::Block& block);

  // The range must end at or before the current position.
  int64_t SumMarked(const Range& range) const;
  int64_t GetMarkedPercent(const Range& range) const;
  int64_t FoldAccessTimes(const Range& range,
                          const std::function<int64_t(int64_t, int64_t)>& fold,
                          int64_t initial) const;
  uint32_t FoldAccessIds(
      const Range& range,
      const std::function<uint32_t(uint32_t, uint32_t)>& fold,
      uint32_t initial) const;
  // (estimated consumer demand, measured rate) in bytes per second of the
  // range, from the times and ids of its marked blocks and the average I/O
  // and prefetch latencies (ns).
  std::pair<int64_t, int64_t> GetRealAndEstimatedRatePerSecond(
      const Range& range, int64_t average_io_latency_ns,
      int64_t average_prefetch_latency_ns) const;

  int64_t start_position() const { return start_position_; }
  int64_t current_position() const { return current_position_; }
  int64_t total_coverage() const { return total_coverage_; }

  friend std::ostream& operator<<(std::ostream& os,
                                  const StreamProgressTracker& tracker);

 private:
  // Calls apply(ring, part) for each ring's part of the range (the part
  // that lies in the ring's window), finest first. Self is the tracker or
  // its const form.
  template <typename Self, typename Apply>
  static void WalkRange(Self& self, const Range& range, Apply apply);

  // Coarsest first.
  std::vector<HistoryRing> rings_;
  int64_t start_position_;
  int64_t current_position_;
  int64_t total_coverage_ = 0;
  uint32_t access_counter_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_STREAM_PROGRESS_TRACKER_H_
