// Copyright the libvarnelo authors.

#include "time/time_sync.h"

#include "time/clock.h"
#include "util/logging.h"

namespace varnelo {
namespace {

int64_t InitialOffsetMillis() {
  Clock* clock = Clock::Get();
  const int64_t steady = clock->SteadyCoarseNanos();
  return (clock->RealtimeCoarseNanos() - steady) / 1000000;
}

}  // namespace

TimeSync::TimeSync() : offset_ms_(InitialOffsetMillis()) {}

TimeSync* TimeSync::Get() {
  static TimeSync time_sync;
  return &time_sync;
}

int64_t TimeSync::GetGlobalTimeMs() const {
  return Clock::Get()->NowSteadyMillis() + offset_ms();
}

void TimeSync::ApplyTimeAnswer(int64_t time_in_milliseconds,
                               int64_t duration_nanos) {
  if (duration_nanos >= kMaxRoundTripNanos) {
    VN_LOG(kLogWarning) << "Ignored time synchronization message because time "
                           "source took too long to respond ("
                        << duration_nanos / 1000000 << " ms)";
    return;
  }
  Clock* clock = Clock::Get();
  const int64_t estimate = time_in_milliseconds - duration_nanos / 2000000;
  const int64_t new_offset = estimate - clock->NowSteadyMillis();
  const int64_t old_offset = offset_ms_.exchange(new_offset);
  const int64_t change = old_offset - new_offset;
  if (old_offset != 0 &&
      (change > kLoggedDriftChangeMillis || change < -kLoggedDriftChangeMillis)) {
    VN_LOG(kLogWarning) << "Global clock drift changed by " << change << " ms";
  }
}

}  // namespace varnelo
