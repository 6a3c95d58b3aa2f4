// Copyright the libvarnelo authors.

#include "metrics/utilization_monitor.h"

#include "time/clock.h"
#include "base/log.h"

namespace varnelo {

void UtilizationMonitor::BeginBusy() {
  if (busy_count_.fetch_add(1) > 0) return;
  if (busy_end_ns_.load() >= busy_start_ns_.load()) {
    busy_start_ns_.store(Clock::Get()->NowSteadyNanos());
  }
}

void UtilizationMonitor::EndBusy() {
  if (busy_count_.fetch_sub(1) > 1) return;
  if (busy_end_ns_.load() <= busy_start_ns_.load()) {
    busy_end_ns_.store(Clock::Get()->NowSteadyNanos());
    busy_ns_.fetch_add(busy_end_ns_.load() - busy_start_ns_.load());
  }
}

void UtilizationMonitor::Refresh() {
  const int64_t now = Clock::Get()->NowSteadyNanos();
  if (now == last_refresh_ns_) {
    VN_LOG(kLogWarning)
        << "UtilizationMonitor::Refresh called too fast, ignoring refresh";
    return;
  }
  if (busy_end_ns_.load() < busy_start_ns_.load()) {
    busy_ns_.fetch_add(now - busy_start_ns_.load());
    busy_start_ns_.store(now);
  }
  const int64_t elapsed = now - last_refresh_ns_;
  const int64_t busy = busy_ns_.load() - busy_ns_at_refresh_;
  // busy * 1024 cannot overflow: busy is checked against 2^53 first.
  if (busy <= 9007199254740990 && elapsed > 0) {
    const int64_t sample = (busy * 1024 + elapsed / 2) / elapsed;
    if (static_cast<uint64_t>(sample) <= 1024) {
      utilization_.store((utilization_.load() + 4 * sample + 2) / 5);
    }
  }
  last_refresh_ns_ = now;
  busy_ns_at_refresh_ = busy_ns_.load();
}

}  // namespace varnelo
