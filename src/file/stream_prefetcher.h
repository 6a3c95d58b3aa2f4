// Copyright the libvarnelo authors.
//
// StreamPrefetcher: the prefetches of one sequential stream. It keeps the
// prefetch operations in flight and those finished but not yet consumed,
// the position up to which prefetched data has arrived, the average
// latency of successful prefetches, and the horizon (bytes ahead of the
// stream's current position that it keeps prefetched; 0 = none).
//
//   prefetcher.Update(current_position, window_size);
//   PrefetchOperation::Range next = prefetcher.NextPrefetch(current, size);
//   if (next.IsValid()) StartPrefetch(std::move(next));
//
// Thread-safety: none; the stream's owner serialises every use. The
// PrefetchOperations are shared with the object cache and lock themselves.

#ifndef VARNELO_FILE_STREAM_PREFETCHER_H_
#define VARNELO_FILE_STREAM_PREFETCHER_H_

#include <cstdint>
#include <deque>
#include <memory>

#include "cache/common/prefetch_operation.h"
#include "file/moving_average.h"

namespace varnelo {

class StreamPrefetcher {
 public:
  explicit StreamPrefetcher(int64_t latency_items);

  // Horizon 0, nothing prefetched, both queues emptied, no latencies.
  void Reset();
  // Drops finished operations that end at or before current - window_size
  // and moves the finished in-flight operations to the finished queue.
  void Update(int64_t current_position, int64_t window_size);
  // The next prefetch up to min(file_size, current + horizon), or an empty
  // range when nothing is to be fetched or the newest operation is not yet
  // dispatched.
  PrefetchOperation::Range NextPrefetch(int64_t current_position,
                                        int64_t file_size);
  // The mean latency of successful prefetches (ns); 0 when none finished.
  int64_t GetAverageLatency() const;
  void AddInFlight(std::shared_ptr<PrefetchOperation> operation);

  int64_t horizon() const { return horizon_; }
  void set_horizon(int64_t horizon) { horizon_ = horizon; }
  int64_t prefetched_up_to() const { return prefetched_up_to_; }
  size_t in_flight_count() const { return in_flight_.size(); }
  size_t finished_count() const { return finished_.size(); }

 private:
  void DropConsumed(int64_t current_position, int64_t window_size);
  void CollectFinished();

  int64_t horizon_ = 0;
  int64_t prefetched_up_to_ = 0;
  std::deque<std::shared_ptr<PrefetchOperation>> in_flight_;
  std::deque<std::shared_ptr<PrefetchOperation>> finished_;
  MovingAverage<int64_t> latency_;
};

}  // namespace varnelo

#endif  // VARNELO_FILE_STREAM_PREFETCHER_H_
