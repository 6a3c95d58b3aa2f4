// Copyright the libvarnelo authors.

#include "file/stream_prefetcher.h"

#include <algorithm>

namespace varnelo {

StreamPrefetcher::StreamPrefetcher(int64_t latency_items)
    : latency_(static_cast<size_t>(std::max<int64_t>(latency_items, 1))) {}

void StreamPrefetcher::Reset() {
  horizon_ = 0;
  prefetched_up_to_ = 0;
  in_flight_.clear();
  finished_.clear();
  latency_.Reset();
}

void StreamPrefetcher::Update(int64_t current_position, int64_t window_size) {
  DropConsumed(current_position, window_size);
  CollectFinished();
}

void StreamPrefetcher::DropConsumed(int64_t current_position,
                                    int64_t window_size) {
  while (!finished_.empty() && finished_.front()->GetAbsoluteRange().End() <=
                                   current_position - window_size) {
    finished_.pop_front();
  }
}

void StreamPrefetcher::CollectFinished() {
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    const std::shared_ptr<PrefetchOperation>& operation = *it;
    if (!operation->IsFinished()) {
      ++it;
      continue;
    }
    if (operation->IsSuccessful()) latency_.Add(operation->GetAverageLatency());
    prefetched_up_to_ =
        std::max(prefetched_up_to_, operation->GetAbsoluteRange().End());
    finished_.push_back(operation);
    it = in_flight_.erase(it);
  }
}

PrefetchOperation::Range StreamPrefetcher::NextPrefetch(
    int64_t current_position, int64_t file_size) {
  if (!in_flight_.empty() && !in_flight_.back()->IsDispatched()) return {};
  const int64_t newest_end =
      in_flight_.empty() ? 0 : in_flight_.back()->GetAbsoluteRange().End();
  const int64_t from =
      std::max({prefetched_up_to_, current_position, newest_end});
  const int64_t length =
      std::min(file_size, current_position + horizon_) - from;
  if (length < 1) return {};
  auto operation = std::make_shared<PrefetchOperation>(from, length);
  in_flight_.push_back(operation);
  return operation->CreateRange();
}

int64_t StreamPrefetcher::GetAverageLatency() const {
  return latency_.empty() ? 0 : latency_.GetAverage();
}

void StreamPrefetcher::AddInFlight(
    std::shared_ptr<PrefetchOperation> operation) {
  if (operation != nullptr) in_flight_.push_back(std::move(operation));
}

}  // namespace varnelo
