// Copyright the libvarnelo authors.

#include "time/sync/time_sync.h"

#include "base/no_destructor.h"
#include "metrics/scalar_metrics.h"
#include "time/clock.h"
#include "base/log.h"

namespace varnelo {
namespace {

// The synchronisation's gauges, all in milliseconds.
GaugeMetric& CurrentDriftGauge() {
  static NoDestructor<GaugeMetric> gauge("/timesync/current_drift",
                                         "Current drift vs registry clock",
                                         NoteFilters{});
  return *gauge;
}
GaugeMetric& LastSyncRttGauge() {
  static NoDestructor<GaugeMetric> gauge(
      "/timesync/last_sync_rtt", "RTT for last sync rpc", NoteFilters{});
  return *gauge;
}
GaugeMetric& LastSyncGauge() {
  static NoDestructor<GaugeMetric> gauge("/timesync/last_sync",
                                         "Last successful sync", NoteFilters{});
  return *gauge;
}

metrics::ValueSample LocalNowSample() {
  metrics::ValueSample sample;
  const int64_t now = Clock::Get()->NowRealtimeMillis();
  sample.set_timestamp_millis(now);
  sample.set_double_value(static_cast<double>(now));
  return sample;
}

metrics::ValueSample MonotonicNowSample() {
  Clock* clock = Clock::Get();
  metrics::ValueSample sample;
  sample.set_double_value(static_cast<double>(clock->NowSteadyMillis()));
  sample.set_timestamp_millis(clock->RealtimeCoarseNanos() / 1000000);
  return sample;
}

metrics::ValueSample GlobalNowSample() {
  metrics::ValueSample sample;
  sample.set_double_value(
      static_cast<double>(TimeSync::Get()->GetGlobalTimeMs()));
  sample.set_timestamp_millis(Clock::Get()->RealtimeCoarseNanos() / 1000000);
  return sample;
}

CallbackMetric& LocalNowMetric() {
  static NoDestructor<CallbackMetric> metric(
      "/metrics/local_now_millis", "Current timestamp in milliseconds",
      &LocalNowSample);
  return *metric;
}

CallbackMetric& MonotonicNowMetric() {
  static NoDestructor<CallbackMetric> metric(
      "/metrics/monotonic_now_millis",
      "Current monotonic timestamp in milliseconds", &MonotonicNowSample);
  return *metric;
}

// Made while the library loads, so that the metrics page and the first
// push list them before any synchronisation has run; the global time's
// metric comes with TimeSync.
[[maybe_unused]] const bool kMetricsRegisteredAtLoad =
    (CurrentDriftGauge(), LastSyncRttGauge(), LastSyncGauge(), LocalNowMetric(),
     MonotonicNowMetric(), true);

int64_t InitialOffsetMillis() {
  Clock* clock = Clock::Get();
  const int64_t steady = clock->SteadyCoarseNanos();
  return (clock->RealtimeCoarseNanos() - steady) / 1000000;
}

}  // namespace

TimeSync::TimeSync() : offset_ms_(InitialOffsetMillis()) {}

TimeSync* TimeSync::Get() {
  static NoDestructor<TimeSync> time_sync;
  static NoDestructor<CallbackMetric> global_now_metric(
      "/metrics/global_now_millis", "Current timestamp in milliseconds",
      &GlobalNowSample);
  return time_sync.get();
}

int64_t TimeSync::GetGlobalTimeMs() const {
  return Clock::Get()->NowSteadyMillis() + offset_ms();
}

void TimeSync::ApplyTimeAnswer(int64_t time_in_milliseconds,
                               int64_t duration_nanos) {
  LastSyncRttGauge().Set(duration_nanos / 1000000);
  if (duration_nanos >= kMaxRoundTripNanos) {
    VN_LOG(kLogWarning) << "Ignored time synchronization message because time "
                           "source took too long to respond ("
                        << duration_nanos / 1000000 << " ms)";
    return;
  }
  Clock* clock = Clock::Get();
  // The registry read its clock, as far as we can tell, halfway through
  // the request: the answer then travelled for the other half, which the
  // registry's clock has moved on by since.
  const int64_t estimate = time_in_milliseconds + duration_nanos / 2000000;
  const int64_t new_offset = estimate - clock->NowSteadyMillis();
  const int64_t old_offset = offset_ms_.exchange(new_offset);
  const int64_t wall_clock = clock->NowRealtimeMillis();
  LastSyncGauge().Set(wall_clock);
  CurrentDriftGauge().Set(estimate - wall_clock);
  const int64_t change = old_offset - new_offset;
  if (old_offset != 0 && (change > kLoggedDriftChangeMillis ||
                          change < -kLoggedDriftChangeMillis)) {
    VN_LOG(kLogWarning) << "Global clock drift changed by " << change << " ms";
  }
}

}  // namespace varnelo
