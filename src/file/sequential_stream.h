// Copyright the libvarnelo authors.
//
// SequentialStream: one run of accesses of one user of one file, as the
// stream-based detector groups them. It records each access in its history
// (StreamProgressTracker), derives its AccessPattern from the configured
// rules over that history or, before the history says anything, from the
// position of the access, and, while it is Sequential, decides at most
// once per prefetch interval which byte range to prefetch next, sized from
// the consumption rate of its history and the latencies it measures.
//
//   SequentialStream stream(config.read_stream);
//   stream.Reset(range);
//   stream.RecordRead(range, std::move(latency_future));
//   PrefetchOperation::Range next = stream.GetPrefetch(file_size);
//
// Thread-safety: none; the detector uses a stream only under the mutex of
// the map that holds it. The latency futures are completed by the threads
// that finish the reads.

#ifndef VARNELO_FILE_SEQUENTIAL_STREAM_H_
#define VARNELO_FILE_SEQUENTIAL_STREAM_H_

#include <cstdint>
#include <deque>
#include <future>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/access_pattern.h"
#include "base/range.h"
#include "cache/common/prefetch_operation.h"
#include "file/moving_average.h"
#include "file/pattern_detector_ng_config.h"
#include "file/stream_prefetcher.h"
#include "file/stream_progress_tracker.h"

namespace varnelo {

class SequentialStream {
 public:
  // Horizons are kept below this (bytes).
  static constexpr int64_t kMaxPrefetchHorizon = 10'000'000'000;

  // `config` must outlive the stream. Throws VarneloException when its
  // rings cannot give a tracker.
  explicit SequentialStream(const StreamConfig& config);

  SequentialStream(SequentialStream&&) = default;
  SequentialStream& operator=(SequentialStream&&) = default;

  void Reset(const Range& range);
  // Whether the range lies within window_size of the current position.
  bool Matches(const Range& range) const;
  bool IsExpired(int64_t now_ns) const;
  bool IsExpired() const;
  int64_t GetLastAccess() const { return last_access_ns_; }
  AccessPattern GetAccessPattern() const { return access_pattern_; }
  void RecordAccess(const Range& range);
  void RecordRead(const Range& range, std::future<int64_t> latency_ns);
  void AddInFlightPrefetch(std::shared_ptr<PrefetchOperation> operation);
  // The prefetch to start now; empty unless the stream is Sequential and
  // its interval has passed.
  PrefetchOperation::Range GetPrefetch(int64_t file_size);
  // Empty while the stream has not been accessed since its reset.
  nlohmann::json GetStatusJson() const;
  void UseHighFrequencyInterval();
  void UseNormalInterval();

  const StreamProgressTracker& tracker() const { return tracker_; }
  const StreamPrefetcher& prefetcher() const { return prefetcher_; }
  int64_t prefetch_interval_ms() const { return interval_ms_; }

 private:
  void AnalyzeHistory();
  AccessPattern GetInitialPattern(const Range& range) const;
  void CollectIoLatencies();
  void CalculatePrefetchHorizon();
  void SwitchInterval(int64_t interval_ms);
  int64_t PrefetchIntervalMs() const;
  int64_t HighFrequencyIntervalMs() const;

  const StreamConfig* config_;
  StreamProgressTracker tracker_;
  StreamPrefetcher prefetcher_;
  std::deque<std::future<int64_t>> latency_futures_;
  MovingAverage<int64_t> io_latency_;
  AccessPattern access_pattern_ = AccessPattern::kRandom;
  AccessPattern analysed_pattern_ = AccessPattern::kRandom;
  int64_t smallest_region_size_ = 0;
  int64_t next_analysis_position_ = 0;
  int64_t last_decision_ns_ = 0;
  int64_t interval_ms_ = 0;
  int64_t interval_at_last_change_ms_ = 0;
  int64_t last_access_ns_ = 0;
  int64_t measured_rate_ = 0;
  int64_t estimated_demand_ = 0;
  // The analysis kept for the status: the reported region, its percentage
  // (-1 = none) and the index of the matched rule (-1 = none).
  Range analysis_range_;
  int32_t analysis_percent_ = -1;
  int64_t matched_rule_ = -1;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_SEQUENTIAL_STREAM_H_
