// Copyright the libvarnelo authors.

#include "file/sequential_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/saturating_cast.h"
#include "time/clock.h"

namespace varnelo {

namespace {

constexpr int64_t kMsPerSecond = 1000;

int64_t SmallestRegionSize(const StreamConfig& config) {
  if (config.region_sizes.empty()) return 0;
  return *std::min_element(config.region_sizes.begin(),
                           config.region_sizes.end());
}

}  // namespace

SequentialStream::SequentialStream(const StreamConfig& config)
    : config_(&config),
      tracker_(0, config.rings),
      prefetcher_(config.moving_average_latency_items),
      io_latency_(static_cast<size_t>(
          std::max<int64_t>(config.moving_average_latency_items, 1))),
      smallest_region_size_(SmallestRegionSize(config)),
      interval_ms_(HighFrequencyIntervalMs()),
      interval_at_last_change_ms_(0) {
  Reset(Range(0, 0));
}

int64_t SequentialStream::PrefetchIntervalMs() const {
  return config_->prefetch_interval.count();
}

int64_t SequentialStream::HighFrequencyIntervalMs() const {
  return config_->prefetch_interval_high_frequency.count();
}

void SequentialStream::Reset(const Range& range) {
  tracker_.Restart(range.Begin(), range.size());
  prefetcher_.Reset();
  latency_futures_.clear();
  io_latency_.Reset();
  next_analysis_position_ = range.End() + smallest_region_size_ / 2;
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  last_decision_ns_ = now - interval_ms_ * kNanosPerMillisecond +
                      interval_at_last_change_ms_ * kNanosPerMillisecond;
  if (interval_ms_ != HighFrequencyIntervalMs()) {
    interval_ms_ = HighFrequencyIntervalMs();
    interval_at_last_change_ms_ = interval_ms_;
    last_decision_ns_ = now;
  }
  estimated_demand_ = 0;
  measured_rate_ = 0;
  analysis_percent_ = -1;
  matched_rule_ = -1;
  access_pattern_ = AccessPattern::kRandom;
  analysed_pattern_ = AccessPattern::kRandom;
  last_access_ns_ = 0;
}

bool SequentialStream::Matches(const Range& range) const {
  const int64_t current = tracker_.current_position();
  return range.Begin() < current + config_->window_size + 1 &&
         current - config_->window_size < range.End();
}

bool SequentialStream::IsExpired(int64_t now_ns) const {
  return now_ns - last_access_ns_ >
         config_->drop_stream_after.count() * kNanosPerMillisecond;
}

bool SequentialStream::IsExpired() const {
  return IsExpired(Clock::Get()->SteadyNanos());
}

void SequentialStream::RecordAccess(const Range& range) {
  last_access_ns_ = Clock::Get()->SteadyNanos();
  tracker_.RecordAccess(range, last_access_ns_);
  AnalyzeHistory();
  access_pattern_ = analysed_pattern_ == AccessPattern::kRandom
                        ? GetInitialPattern(range)
                        : analysed_pattern_;
}

void SequentialStream::RecordRead(const Range& range,
                                  std::future<int64_t> latency_ns) {
  RecordAccess(range);
  latency_futures_.push_back(std::move(latency_ns));
}

void SequentialStream::AddInFlightPrefetch(
    std::shared_ptr<PrefetchOperation> operation) {
  prefetcher_.AddInFlight(std::move(operation));
}

AccessPattern SequentialStream::GetInitialPattern(const Range& range) const {
  for (const auto& [entry, pattern] : config_->range_to_initial_pattern) {
    if (entry.Begin() <= range.Begin() && range.End() <= entry.End()) {
      return pattern;
    }
  }
  return config_->default_pattern;
}

void SequentialStream::AnalyzeHistory() {
  const int64_t current = tracker_.current_position();
  const int64_t end = current + 1;
  if (end < next_analysis_position_) return;
  const int64_t start = tracker_.start_position();
  const int64_t tracked =
      current - std::max(start, current - tracker_.total_coverage() + 1) + 1;
  // Regions laid out backwards from the end; the loader allows at most
  // kMaxRegions, and a configuration made otherwise uses no more.
  const size_t regions = std::min(config_->region_sizes.size(), kMaxRegions);
  std::array<Range, kMaxRegions> region_ranges;
  std::array<int32_t, kMaxRegions> percent;
  int64_t region_end = end;
  for (size_t i = 0; i < regions; ++i) {
    const int64_t begin =
        std::max<int64_t>(0, region_end - config_->region_sizes[i]);
    region_ranges[i] = Range(begin, region_end - begin);
    percent[i] = -1;
    region_end = begin;
  }
  size_t reported = 0;
  for (size_t r = 0; r < config_->rules.size(); ++r) {
    const PatternDetectionRule& rule = config_->rules[r];
    // A rule that could not be evaluated is skipped (the loader refuses
    // such rules; a configuration made in code may hold them).
    if (!rule.percent_comparator || !rule.size_tracked_comparator ||
        rule.region < 0 || static_cast<size_t>(rule.region) >= regions ||
        rule.size_tracked < 0) {
      continue;
    }
    const size_t region = static_cast<size_t>(rule.region);
    if (percent[region] < 0) {
      const Range& range = region_ranges[region];
      percent[region] = range.size() == 0
                            ? 0
                            : static_cast<int32_t>(tracker_.SumMarked(range) *
                                                   100 / range.size());
      if (region != 0 && reported == 0) reported = region;
    }
    if (rule.percent_comparator(percent[region], rule.percent) &&
        rule.size_tracked_comparator(tracked, rule.size_tracked)) {
      analysed_pattern_ = rule.pattern;
      analysis_range_ = region_ranges[region];
      analysis_percent_ = percent[region];
      matched_rule_ = static_cast<int64_t>(r);
      next_analysis_position_ = end + config_->region_sizes[region] / 2;
      return;
    }
  }
  analysed_pattern_ = AccessPattern::kRandom;
  next_analysis_position_ = end + smallest_region_size_ / 2;
  matched_rule_ = -1;
  if (regions == 0 || percent[reported] < 0) {
    analysis_percent_ = -1;
  } else {
    analysis_range_ = region_ranges[reported];
    analysis_percent_ = percent[reported];
  }
}

PrefetchOperation::Range SequentialStream::GetPrefetch(int64_t file_size) {
  if (access_pattern_ != AccessPattern::kSequential) return {};
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  if (now - last_decision_ns_ < interval_ms_ * kNanosPerMillisecond) return {};
  last_decision_ns_ = now;
  CollectIoLatencies();
  prefetcher_.Update(tracker_.current_position(), config_->window_size);
  if (!io_latency_.empty()) {
    CalculatePrefetchHorizon();
  } else {
    prefetcher_.set_horizon(0);
  }
  return prefetcher_.NextPrefetch(tracker_.current_position(), file_size);
}

void SequentialStream::CollectIoLatencies() {
  while (!latency_futures_.empty()) {
    std::future<int64_t>& front = latency_futures_.front();
    if (front.valid()) {
      if (front.wait_for(std::chrono::seconds(0)) !=
          std::future_status::ready) {
        return;
      }
      // A read that failed leaves an error instead of a latency: dropped.
      try {
        io_latency_.Add(front.get());
      } catch (...) {
      }
    }
    latency_futures_.pop_front();
  }
}

void SequentialStream::CalculatePrefetchHorizon() {
  const int64_t prefetch_latency = prefetcher_.GetAverageLatency();
  const int64_t io_latency = io_latency_.GetAverage();
  const int64_t current = tracker_.current_position();
  const int64_t history = config_->rate_calculation_used_history_size;
  const auto [estimated, measured] = tracker_.GetRealAndEstimatedRatePerSecond(
      Range(current - history, history), io_latency, prefetch_latency);
  measured_rate_ = measured;
  estimated_demand_ = estimated;
  const int64_t latency_ms =
      (prefetch_latency != 0 ? prefetch_latency : io_latency) /
      kNanosPerMillisecond;
  const int64_t lead_ms =
      config_->prefetch_target_cache_duration.count() +
      std::min<int64_t>(config_->max_prefetch_latency.count(), latency_ms);
  const int64_t demand =
      SaturateToInt64(__int128{estimated} * lead_ms / kMsPerSecond);
  const double limit_bytes =
      static_cast<double>(current - tracker_.start_position() + 1) *
      config_->prefetch_to_access_ratio_limit;
  const int64_t limit = limit_bytes >= static_cast<double>(kMaxPrefetchHorizon)
                            ? kMaxPrefetchHorizon
                            : static_cast<int64_t>(limit_bytes);
  int64_t horizon;
  if (demand < limit) {
    horizon = demand;
    SwitchInterval(PrefetchIntervalMs());
  } else {
    horizon = limit;
    SwitchInterval(HighFrequencyIntervalMs());
  }
  // A very fast consumer of a very long stream is held at the bound.
  horizon = std::min(horizon, kMaxPrefetchHorizon - 1);
  prefetcher_.set_horizon(horizon);
}

void SequentialStream::SwitchInterval(int64_t interval_ms) {
  if (interval_ms == interval_ms_) return;
  last_decision_ns_ = Clock::Get()->SteadyCoarseNanos();
  interval_ms_ = interval_ms;
  interval_at_last_change_ms_ = interval_ms;
}

void SequentialStream::UseHighFrequencyInterval() {
  SwitchInterval(HighFrequencyIntervalMs());
}

void SequentialStream::UseNormalInterval() {
  SwitchInterval(PrefetchIntervalMs());
}

nlohmann::json SequentialStream::GetStatusJson() const {
  nlohmann::json status;
  if (last_access_ns_ == 0) return status;
  Clock* clock = Clock::Get();
  status["last_access_timestamp_ms"] =
      (clock->RealtimeCoarseNanos() + last_access_ns_ - clock->SteadyNanos()) /
      kNanosPerMillisecond;
  status["access_pattern"] = AccessPatternName(access_pattern_);
  const int64_t current = tracker_.current_position();
  status["start_offset"] = tracker_.start_position();
  status["tracked_bytes"] = current - tracker_.start_position() + 1;
  status["current_offset"] = current;
  if (!io_latency_.empty()) {
    status["average_io_latency_ns"] = io_latency_.GetAverage();
  }
  if (access_pattern_ == AccessPattern::kSequential &&
      prefetcher_.horizon() > 0) {
    status["prefetch_horizon"] = prefetcher_.horizon();
    status["average_prefetch_latency_ns"] = prefetcher_.GetAverageLatency();
    if (measured_rate_ != 0) status["bytes_per_second"] = measured_rate_;
    if (estimated_demand_ != 0) {
      status["estimated_consumer_demand_bytes_per_second"] = estimated_demand_;
    }
  }
  if (analysis_percent_ >= 0) {
    nlohmann::json& analysis = status["analysis"];
    analysis["access_percent"] =
        nlohmann::json::array({{{"range_start", analysis_range_.Begin()},
                                {"range_bytes", analysis_range_.size()},
                                {"percent", analysis_percent_}}});
    if (matched_rule_ >= 0) {
      analysis["matched_rule"]["name"] = config_->rules[matched_rule_].name;
    }
  }
  return status;
}

}  // namespace varnelo
