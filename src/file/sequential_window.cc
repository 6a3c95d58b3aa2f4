// Copyright the libvarnelo authors.

#include "file/sequential_window.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/log.h"
#include "file/pattern_detection_metrics.h"
#include "file/pattern_detector_trace.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// A period with more complete samples than this ends at once.
constexpr int32_t kMaxSamplesPerPeriod = 100;
// Below this trend of objects per second over horizon, a larger horizon
// no longer helps.
constexpr double kCongestionTrend = 2.0;
constexpr double kCongestionFactor = 0.75;
// The congestion test needs this many increases since the last decrease.
constexpr size_t kMinHistoryForCongestionTest = 3;

constexpr char kReasonTooLate[] = "prefetches are too late";
constexpr char kReasonTooEarly[] = "prefetches are too early";
constexpr char kReasonCongestion[] =
    "Objects per second is not increasing with a larger prefetch horizon";
constexpr char kReasonEvicted[] = "A prefetched object was evicted";

std::atomic<bool> static_horizon_warned{false};

int64_t NowNs() { return Clock::Get()->NowSteadyNanos(); }

double NotANumber() { return std::numeric_limits<double>::quiet_NaN(); }

// A horizon computed in double precision as a 32-bit value; a value that
// is no number or beyond the 32-bit range counts as the smallest one.
int64_t ToHorizon(double value) {
  if (!(value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(value);
}

int64_t RoundedMean(int64_t sum, int32_t count) {
  return (sum + count / 2) / count;
}

void ChangeGauge(AccessPattern pattern, int64_t delta) {
  GaugeMetricWithStats* gauge =
      GetPatternDetectionMetrics().PatternGauge(pattern);
  if (gauge != nullptr) gauge->IncrementBy(delta);
}

}  // namespace

SequentialWindow::SequentialWindow(int64_t early_ms, int64_t late_ms) {
  const WindowTunables tunables = ReadWindowTunables();
  window_size_ = tunables.window_size;
  half_window_size_ = window_size_ / 2;
  consider_early_ns_ = std::max(early_ms, late_ms + 1) * kNanosPerMillisecond;
  target_availability_time_ns_ = late_ms * kNanosPerMillisecond;
  prefetch_horizon_ = tunables.initial_horizon;
  pattern_ = tunables.force_pattern != 0
                 ? static_cast<AccessPattern>(tunables.force_pattern)
                 : AccessPattern::kRandom;
  ChangeGauge(pattern_, 1);
  ResetAdaptionStatistics();
  const int static_horizon =
      GetPatternDetectionMetrics().static_prefetch_horizon.Get();
  if (static_horizon != 0 && !static_horizon_warned.exchange(true)) {
    VN_LOG(kLogWarning)
        << "Prefetch mechanism is hardcoded to use a prefetch horizon of "
        << static_horizon << ". Do not use for production!";
  }
}

SequentialWindow::~SequentialWindow() { ChangeGauge(pattern_, -1); }

void SequentialWindow::Initialize(StatusCallback update_status_page,
                                  int64_t min_objects_for_decision) {
  update_status_page_ = std::move(update_status_page);
  min_objects_for_decision_ = min_objects_for_decision;
  VN_CHECK(update_status_page_);
  update_status_page_(pattern_, prefetch_horizon_);
}

void SequentialWindow::Reset(int64_t start, uint64_t total_bytes) {
  Reset(start, total_bytes, NowNs());
}

void SequentialWindow::Reset(int64_t start, uint64_t total_bytes,
                             int64_t now_ns) {
  TraceWindowReset(window_id_);
  if (!in_flight_.empty()) {
    GetPatternDetectionMetrics().dropped_active_windows.Increment();
  }
  SetPattern(AccessPattern::kRandom);
  last_object_ = -1;
  highest_proposed_object_ = start;
  last_total_bytes_used_ = total_bytes;
  start_ = start;
  end_ = start + window_size_ - 1;
  last_access_ns_ = 0;
  object_changes_ = 0;
  bytes_used_in_window_ = 0;
  ResetAdaptionStatistics(now_ns);
  prefetch_horizon_ = ReadInitialHorizon();
  congested_ = false;
}

void SequentialWindow::ForceSequential(int64_t start) {
  Reset(start, 0);
  SetPattern(AccessPattern::kSequential);
  fresh_ = false;
  object_changes_ = min_objects_for_decision_;
  bytes_used_in_window_ =
      static_cast<uint64_t>(min_objects_for_decision_) *
      static_cast<uint64_t>(std::max<int64_t>(object_size_, 0));
}

void SequentialWindow::SetPattern(AccessPattern pattern) {
  const int forced = ReadForcedPattern();
  if (forced != 0) pattern = static_cast<AccessPattern>(forced);
  if (pattern == pattern_) return;
  ChangeGauge(pattern_, -1);
  ChangeGauge(pattern, 1);
  pattern_ = pattern;
  if (update_status_page_) {
    update_status_page_(pattern_, prefetch_horizon_);
  } else {
    VN_LOG(kLogError) << "something gone wrong with this sequential window";
  }
}

bool SequentialWindow::RecordOperation(
    int64_t object, uint64_t bytes, AccessPattern* pattern,
    const ConsiderPrefetchCallback& consider_prefetch_cb) {
  return RecordOperation(object, bytes, NowNs(), pattern, consider_prefetch_cb);
}

bool SequentialWindow::RecordOperation(
    int64_t object, uint64_t bytes, int64_t now, AccessPattern* pattern,
    const ConsiderPrefetchCallback& consider_prefetch_cb) {
  if (last_access_ns_ != 0 && now - last_access_ns_ > kIdleTimeoutNs) {
    start_ = -1;
    fresh_ = true;
    return false;
  }
  if (object < start_ || object > end_) return false;
  bytes_used_in_window_ += bytes;
  last_access_ns_ = now;
  if (object != last_object_) {
    last_object_ = object;
    ++object_changes_;
    if (object_changes_ == 1) {
      SetPattern(fresh_ ? AccessPattern::kUndecided : AccessPattern::kRandom);
    } else if (object_changes_ >= min_objects_for_decision_) {
      // Object sizes of 0 or less never reach a window that records; the
      // test keeps the division safe all the same.
      const int32_t usage =
          object_size_ > 0
              ? static_cast<int32_t>((bytes_used_in_window_ * 100 /
                                      static_cast<uint64_t>(object_changes_)) /
                                     static_cast<uint64_t>(object_size_))
              : 0;
      SetPattern(
          usage > GetPatternDetectionMetrics().min_percent_object_usage.Get()
              ? AccessPattern::kSequential
              : AccessPattern::kRandom);
    }
  }
  highest_proposed_object_ = std::max(highest_proposed_object_, object);
  fresh_ = false;
  const int64_t target = object + half_window_size_;
  int64_t shift = target - end_;
  if (pattern_ == AccessPattern::kSequential) {
    shift = std::max<int64_t>(shift, 0);
    if (!prefetch_disabled_) {
      MaybeAdaptPrefetchHorizon(object);
      int64_t next = highest_proposed_object_ + 1;
      while (next <= object + prefetch_horizon_) {
        GetPatternDetectionMetrics().prefetch_no_objects_ahead.Add(
            next - object, 1);
        const int32_t covered = ConsiderPrefetch(next, consider_prefetch_cb);
        next += std::max(covered, 1);
      }
    }
  }
  if (shift > 0) MoveForward(shift, target);
  *pattern = pattern_;
  return true;
}

void SequentialWindow::MoveForward(int64_t shift, int64_t target) {
  start_ += shift;
  end_ = target;
  TraceWindowMoved(window_id_, start_, end_, shift);
}

double SequentialWindow::GetQuality(uint64_t detector_total_bytes) const {
  double quality =
      static_cast<double>(bytes_used_in_window_) /
      static_cast<double>(detector_total_bytes - last_total_bytes_used_);
  if (pattern_ == AccessPattern::kSequential) quality *= 1.5;
  VN_CHECK(quality != std::numeric_limits<double>::max())
      << " SequentialWindow quality was not calculated correctly from "
         "bytes_used_in_window: "
      << bytes_used_in_window_
      << " last_total_bytes_used: " << last_total_bytes_used_
      << " current_total_bytes_used: " << detector_total_bytes
      << " pattern: " << pattern_;
  return quality;
}

int32_t SequentialWindow::ConsiderPrefetch(
    int64_t object, const ConsiderPrefetchCallback& consider_prefetch_cb) {
  VN_CHECK(consider_prefetch_cb);
  const int32_t covered = consider_prefetch_cb(object);
  TraceTriggerPrefetch(window_id_, object, covered);
  if (covered < 1) {
    highest_proposed_object_ = object;
    return 0;
  }
  if (in_flight_.count(object) == 0) {
    in_flight_[object] = PrefetchRecord{NowNs(), 0, 0};
  }
  highest_proposed_object_ = object + covered - 1;
  return covered;
}

bool SequentialWindow::PrefetchFinished(int64_t object) {
  auto it = in_flight_.find(object);
  if (it == in_flight_.end()) return false;
  const int64_t now = NowNs();
  PrefetchRecord& record = it->second;
  prefetch_latency_sum_ns_ += now - record.proposed_ns;
  TraceFinishedPrefetch(window_id_, object, now - record.proposed_ns);
  ++prefetch_latency_count_;
  if (record.accessed_ns > 0) {
    ++lateness_count_;
    lateness_sum_ns_ += now - record.accessed_ns;
    TraceWindowAccess(window_id_, object, record.accessed_ns, now);
    in_flight_.erase(it);
  } else {
    record.finished_ns = now;
  }
  return true;
}

bool SequentialWindow::NotifyEvicted(int64_t object) {
  if (object < start_ || object > end_ + prefetch_horizon_) return false;
  GetPatternDetectionMetrics().prefetched_objects_evicted.Increment();
  if (prefetch_latency_count_ > 0) {
    const int old_horizon = prefetch_horizon_;
    DecreasePrefetchHorizonDueToCongestion();
    TraceHorizonChanged(window_id_, old_horizon, prefetch_horizon_, 0, 0, true,
                        NotANumber(), kReasonEvicted);
  }
  return true;
}

void SequentialWindow::MaybeAdaptPrefetchHorizon(int64_t object) {
  const WindowTunables tunables = ReadWindowTunables();
  if (tunables.static_horizon != 0) {
    if (tunables.static_horizon >= prefetch_horizon_) {
      IncreasePrefetchHorizon(tunables.static_horizon - prefetch_horizon_);
    } else {
      SetHorizonAndRestartPeriod(tunables.static_horizon);
    }
    return;
  }
  const int64_t now = NowNs();
  const int64_t mean_latency_ns =
      prefetch_latency_count_ > tunables.min_nr_prefetch_latencies
          ? RoundedMean(prefetch_latency_sum_ns_, prefetch_latency_count_)
          : previous_mean_latency_ns_;
  auto it = in_flight_.find(object);
  if (it == in_flight_.end()) return;
  PrefetchRecord& record = it->second;
  if (record.finished_ns > 0) {
    ++lateness_count_;
    lateness_sum_ns_ +=
        target_availability_time_ns_ - (now - record.finished_ns);
    GetPatternDetectionMetrics().access_after_prefetch.Add(
        now - record.finished_ns, 1);
    TraceWindowAccess(window_id_, object, now, record.finished_ns);
    in_flight_.erase(it);
  } else if (record.accessed_ns == 0) {
    lateness_sum_ns_ += target_availability_time_ns_;
    GetPatternDetectionMetrics().access_after_prefetch.Add(0, 1);
    record.accessed_ns = now;
  }
  if (lateness_count_ < tunables.min_adaption_samples ||
      now - last_adaption_ns_ <
          tunables.min_adaption_interval_ms * kNanosPerMillisecond) {
    return;
  }
  DecideHorizon(tunables, mean_latency_ns);
  if (lateness_count_ > kMaxSamplesPerPeriod ||
      now - last_adaption_ns_ >
          tunables.reset_stats_interval_ms * kNanosPerMillisecond) {
    TraceScheduledMetricsReset(window_id_);
    ResetAdaptionStatistics();
  }
}

void SequentialWindow::DecideHorizon(const WindowTunables& tunables,
                                     int64_t mean_latency_ns) {
  const int64_t average_late_ns = lateness_sum_ns_ / lateness_count_;
  if (average_late_ns > 0) {
    DecideTooLate(tunables, average_late_ns, mean_latency_ns);
    return;
  }
  if (average_late_ns < -consider_early_ns_) {
    DecideTooEarly(tunables, average_late_ns, mean_latency_ns);
  }
  congested_ = false;
}

void SequentialWindow::DecideTooLate(const WindowTunables& tunables,
                                     int64_t average_late_ns,
                                     int64_t mean_latency_ns) {
  if (prefetch_latency_count_ < tunables.min_nr_prefetch_latencies) return;
  const int64_t limit =
      congested_ ? tunables.max_congested_increase : tunables.max_increase;
  const int64_t lead_ns = mean_latency_ns + target_availability_time_ns_;
  const int64_t horizon = prefetch_horizon_;
  int64_t wished =
      lead_ns == average_late_ns
          ? lead_ns * horizon
          : ToHorizon(std::ceil(static_cast<double>(lead_ns) /
                                static_cast<double>(lead_ns - average_late_ns) *
                                static_cast<double>(horizon)));
  wished = std::max(horizon + 1, wished);
  const int64_t allowed = std::min<int64_t>(tunables.max_horizon, wished);
  // A maximum lowered below the current horizon allows no increase.
  const int64_t increase =
      std::clamp<int64_t>(std::min(allowed - horizon, limit), 0, limit);
  VN_CHECK(increase >= 0 && increase <= tunables.max_increase)
      << "Increase by " << increase << "/" << tunables.max_increase
      << " current size " << horizon << " actual allowed " << allowed;
  double trend = NotANumber();
  if (!tunables.disable_congestion_control &&
      horizon_history_.size() >= kMinHistoryForCongestionTest) {
    trend = ObjectsPerSecondTrend();
    if (trend < kCongestionTrend) {
      DecreasePrefetchHorizonDueToCongestion();
      TraceHorizonChanged(window_id_, horizon, prefetch_horizon_, wished,
                          average_late_ns, congested_, trend,
                          kReasonCongestion);
      return;
    }
    congested_ = false;
  }
  if (increase > 0) {
    horizon_history_.emplace_back(static_cast<int32_t>(horizon),
                                  mean_latency_ns);
    IncreasePrefetchHorizon(static_cast<int>(increase));
    TraceHorizonChanged(window_id_, horizon, prefetch_horizon_, wished,
                        average_late_ns, congested_, trend, kReasonTooLate);
  }
}

void SequentialWindow::DecideTooEarly(const WindowTunables& tunables,
                                      int64_t average_late_ns,
                                      int64_t mean_latency_ns) {
  const int64_t early_ns = consider_early_ns_ + average_late_ns;
  const int64_t lead_ns = mean_latency_ns + target_availability_time_ns_;
  const int64_t horizon = prefetch_horizon_;
  int64_t target = ToHorizon(std::floor(
      static_cast<double>(lead_ns) / static_cast<double>(lead_ns - early_ns) *
      static_cast<double>(horizon)));
  target = std::min(horizon - 1, target);
  target = std::max<int64_t>(target, tunables.initial_horizon);
  // An initial horizon raised above the current one allows no decrease.
  const int64_t decrease = std::clamp<int64_t>(
      std::min<int64_t>(horizon - target, tunables.max_increase), 0,
      horizon - 1);
  VN_CHECK(prefetch_horizon_ > decrease && decrease >= 0)
      << prefetch_horizon_ << " should decrease by " << decrease;
  DecreasePrefetchHorizon(static_cast<int>(decrease));
  TraceHorizonChanged(window_id_, horizon, prefetch_horizon_, target,
                      average_late_ns, congested_, NotANumber(),
                      kReasonTooEarly);
}

void SequentialWindow::IncreasePrefetchHorizon(int increment) {
  VN_CHECK(increment >= 0);
  const int64_t raised = static_cast<int64_t>(prefetch_horizon_) + increment;
  prefetch_horizon_ = static_cast<int32_t>(
      std::min<int64_t>(ReadWindowTunables().max_horizon, raised));
  VN_CHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetAdaptionStatistics();
}

void SequentialWindow::DecreasePrefetchHorizon(int decrement) {
  const int64_t lowered = static_cast<int64_t>(prefetch_horizon_) - decrement;
  prefetch_horizon_ = static_cast<int32_t>(
      std::max<int64_t>(ReadWindowTunables().initial_horizon, lowered));
  VN_CHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetAdaptionStatistics();
  horizon_history_.clear();
}

void SequentialWindow::DecreasePrefetchHorizonDueToCongestion() {
  GetPatternDetectionMetrics().prefetch_congestion_detected.Increment();
  const int initial = ReadWindowTunables().initial_horizon;
  const double horizon = prefetch_horizon_;
  int64_t lowered;
  if (horizon_history_.size() <= kMinHistoryForCongestionTest) {
    lowered = std::lround(horizon * kCongestionFactor);
  } else {
    lowered = std::max<int64_t>(
        static_cast<int64_t>(horizon * kCongestionFactor), initial);
    auto rate = [](const std::pair<int32_t, int64_t>& entry) {
      return static_cast<double>(entry.first) /
             static_cast<double>(entry.second);
    };
    const double newest_rate = rate(horizon_history_.back());
    for (size_t i = horizon_history_.size() - 1; i-- > 0;) {
      if (horizon_history_[i].first <= lowered &&
          rate(horizon_history_[i]) > newest_rate) {
        lowered = horizon_history_[i].first;
      }
    }
  }
  prefetch_horizon_ = static_cast<int32_t>(std::max<int64_t>(lowered, initial));
  VN_CHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetAdaptionStatistics();
  horizon_history_.clear();
  congested_ = true;
}

void SequentialWindow::SetHorizonAndRestartPeriod(int horizon) {
  prefetch_horizon_ = horizon;
  VN_CHECK(update_status_page_);
  update_status_page_(AccessPattern::kSequential, prefetch_horizon_);
  ResetAdaptionStatistics();
}

void SequentialWindow::ResetAdaptionStatistics() {
  ResetAdaptionStatistics(NowNs());
}

void SequentialWindow::ResetAdaptionStatistics(int64_t now_ns) {
  lateness_sum_ns_ = 0;
  lateness_count_ = 0;
  previous_mean_latency_ns_ =
      prefetch_latency_count_ > 0
          ? RoundedMean(prefetch_latency_sum_ns_, prefetch_latency_count_)
          : 0;
  prefetch_latency_sum_ns_ = 0;
  prefetch_latency_count_ = 0;
  last_adaption_ns_ = now_ns;
  // Most resets find nothing in flight (a random reader's window).
  if (!in_flight_.empty()) in_flight_.clear();
}

double SequentialWindow::ObjectsPerSecondTrend() const {
  const int64_t n = static_cast<int64_t>(horizon_history_.size());
  if (n <= 1) return 0.0;
  const int64_t k = std::min<int64_t>(
      n, GetPatternDetectionMetrics().nr_items_for_slope.Get());
  if (k <= 0) return NotANumber();
  double sum_x = 0, sum_y = 0, sum_xy = 0, sum_xx = 0;
  for (int64_t i = n - k; i < n; ++i) {
    const double x = horizon_history_[i].first;
    const double y = x * static_cast<double>(kNanosPerSecond) /
                     static_cast<double>(horizon_history_[i].second);
    sum_x += x;
    sum_y += y;
    sum_xy += x * y;
    sum_xx += x * x;
  }
  const double kd = static_cast<double>(k);
  return (kd * sum_xy - sum_x * sum_y) / (kd * sum_xx - sum_x * sum_x);
}

}  // namespace varnelo
