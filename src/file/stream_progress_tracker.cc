// Copyright the libvarnelo authors.

#include "file/stream_progress_tracker.h"

#include <algorithm>
#include <limits>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/saturating_cast.h"
#include "base/string_utils.h"
#include "time/clock.h"

namespace varnelo {

StreamProgressTracker::StreamProgressTracker(
    int64_t starting_position, const std::vector<RingConfig>& rings)
    : start_position_(starting_position), current_position_(starting_position) {
  VN_CONFIG_CHECK(starting_position >= 0,
                  "StreamProgressTracker start position may not be negative");
  int64_t last_ring_block_size = std::numeric_limits<int64_t>::max();
  rings_.reserve(rings.size());
  for (const RingConfig& config : rings) {
    rings_.emplace_back(config);
    const int64_t block_size = rings_.back().GetBlockSize();
    VN_CONFIG_CHECK(last_ring_block_size > block_size,
                    "StreamProgressTracker block sizes have to be ordered "
                    "from biggest to smallest");
    last_ring_block_size = block_size;
    total_coverage_ += rings_.back().GetCoveredSize();
  }
}

template <typename Self, typename Apply>
void StreamProgressTracker::WalkRange(Self& self, const Range& range,
                                      Apply apply) {
  if (range.size() <= 0) return;
  int64_t distance = self.current_position_ - range.last();
  // Positions after the current one are outside the history.
  if (distance < 0) return;
  int ring = static_cast<int>(self.rings_.size()) - 1;
  while (ring >= 0 && distance >= self.rings_[ring].GetCoveredSize()) {
    distance -= self.rings_[ring].GetCoveredSize();
    --ring;
  }
  int64_t remaining = range.size();
  int64_t end = range.End();
  for (; ring >= 0 && remaining > 0; --ring) {
    const int64_t length =
        std::min(remaining, self.rings_[ring].GetCoveredSize() - distance);
    apply(self.rings_[ring], Range(end - length, length));
    remaining -= length;
    end -= length;
    distance = 0;
  }
}

void StreamProgressTracker::RecordAccess(const Range& range, int64_t time_ns) {
  if (range.size() <= 0) return;
  if (current_position_ < range.last()) UpdateCurrentPosition(range.last());
  const uint32_t access_id = ++access_counter_;
  WalkRange(*this, range, [&](HistoryRing& ring, const Range& part) {
    ring.Mark(part, time_ns, access_id);
  });
}

void StreamProgressTracker::UpdateCurrentPosition(int64_t position) {
  VN_CHECK(position >= current_position_)
      << "Trying to move current position back from " << current_position_
      << " to " << position;
  const int64_t old_position = current_position_;
  current_position_ = position;
  const int64_t delta = position - old_position;
  int64_t window_end = old_position - total_coverage_;
  for (HistoryRing& ring : rings_) {
    window_end += ring.GetCoveredSize();
    ring.Rotate(window_end, window_end + delta, this);
  }
}

void StreamProgressTracker::ClearRange(const Range& range) {
  WalkRange(*this, range,
            [](HistoryRing& ring, const Range& part) { ring.Clear(part); });
}

void StreamProgressTracker::Restart(int64_t begin, int64_t size) {
  ClearRange(Range(start_position_, current_position_ - start_position_ + 1));
  start_position_ = begin;
  current_position_ = begin + size - 1;
}

void StreamProgressTracker::MergeBlock(int64_t position,
                                       const HistoryRing::Block& block) {
  const int64_t oldest =
      std::max(start_position_, current_position_ - total_coverage_ + 1);
  if (position < oldest || position > current_position_) return;
  int64_t distance = current_position_ - position;
  for (auto ring = rings_.rbegin(); ring != rings_.rend(); ++ring) {
    if (distance < ring->GetCoveredSize()) {
      ring->MergeBlock(position, block);
      return;
    }
    distance -= ring->GetCoveredSize();
  }
}

int64_t StreamProgressTracker::SumMarked(const Range& range) const {
  VN_CHECK(range.last() <= current_position_)
      << range << " current position " << current_position_;
  int64_t sum = 0;
  WalkRange(*this, range, [&sum](const HistoryRing& ring, const Range& part) {
    sum += ring.SumMarked(part);
  });
  return sum;
}

int64_t StreamProgressTracker::GetMarkedPercent(const Range& range) const {
  if (range.size() <= 0) return 0;
  return SumMarked(range) * 100 / range.size();
}

int64_t StreamProgressTracker::FoldAccessTimes(
    const Range& range, const std::function<int64_t(int64_t, int64_t)>& fold,
    int64_t initial) const {
  bool any = false;
  int64_t result = initial;
  WalkRange(*this, range, [&](const HistoryRing& ring, const Range& part) {
    ring.ForEachBlockInRange(part, [&](const HistoryRing::Block& block,
                                       int64_t) {
      if (block.marked_bytes == 0) return;
      result = any ? fold(result, block.last_access_ns) : block.last_access_ns;
      any = true;
    });
  });
  return result;
}

uint32_t StreamProgressTracker::FoldAccessIds(
    const Range& range, const std::function<uint32_t(uint32_t, uint32_t)>& fold,
    uint32_t initial) const {
  bool any = false;
  uint32_t result = initial;
  WalkRange(*this, range, [&](const HistoryRing& ring, const Range& part) {
    ring.ForEachBlockInRange(
        part, [&](const HistoryRing::Block& block, int64_t) {
          if (block.marked_bytes == 0) return;
          result = any ? fold(result, block.access_id) : block.access_id;
          any = true;
        });
  });
  return result;
}

std::pair<int64_t, int64_t>
StreamProgressTracker::GetRealAndEstimatedRatePerSecond(
    const Range& range, int64_t average_io_latency_ns,
    int64_t average_prefetch_latency_ns) const {
  const int64_t oldest = FoldAccessTimes(
      range, [](int64_t a, int64_t b) { return std::min(a, b); }, 0);
  const int64_t newest = FoldAccessTimes(
      range, [](int64_t a, int64_t b) { return std::max(a, b); }, 0);
  if (oldest == newest) return {0, 0};
  VN_CHECK(oldest < newest) << "oldest_timepoint < newest_timepoint";
  const uint32_t lowest_id = FoldAccessIds(
      range,
      [](uint32_t a, uint32_t b) { return IsLaterAccessId(a, b) ? b : a; }, 0);
  const uint32_t highest_id = FoldAccessIds(
      range,
      [](uint32_t a, uint32_t b) { return IsLaterAccessId(a, b) ? a : b; }, 0);
  const int64_t duration = newest - oldest;
  const int64_t accesses = static_cast<uint32_t>(highest_id - lowest_id);
  const __int128 io = average_io_latency_ns;
  // Products of latencies and counts may exceed 64 bits: computed wide.
  int64_t share = SaturateToInt64(io * accesses / duration);
  if (share <= 0) share = 1;
  int64_t latency =
      std::max(average_prefetch_latency_ns, average_io_latency_ns);
  if (latency <= 0) latency = 1;
  const int64_t waiting = SaturateToInt64(io * io * accesses / latency / share);
  const int64_t adjusted = SaturateToInt64(__int128{duration} - waiting);
  const int64_t divisor = std::max<int64_t>({adjusted, duration / 10, 1});
  const __int128 bytes_ns = __int128{range.size()} * kNanosPerSecond;
  return {SaturateToInt64(bytes_ns / divisor),
          SaturateToInt64(bytes_ns / duration)};
}

std::ostream& operator<<(std::ostream& os,
                         const StreamProgressTracker& tracker) {
  os << "StreamProgressTracker startposition: " << tracker.start_position_
     << ", currentposition: " << tracker.current_position_
     << ", totalcoverage: " << PrintByteSize(tracker.total_coverage_, 2)
     << "\n";
  for (size_t i = 0; i < tracker.rings_.size(); ++i) {
    if (i > 0) os << "\n";
    os << tracker.rings_[i];
  }
  return os;
}

}  // namespace varnelo
