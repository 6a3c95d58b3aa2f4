// Copyright the libvarnelo authors.
//
// The cluster-global time: the local monotonic clock in milliseconds plus
// an offset that the clock synchronisation with the registry keeps. Times
// compared between machines (leases, capabilities, locks) use it. Since the
// offset rides on the monotonic clock, changes of the local wall clock do
// not move the global time.
//
// Thread-safety: the offset is one atomic word, written by the
// synchronisation and read without a lock; every method may be called from
// any thread.

#ifndef VARNELO_TIME_SYNC_TIME_SYNC_H_
#define VARNELO_TIME_SYNC_TIME_SYNC_H_

#include <atomic>
#include <cstdint>

namespace varnelo {

class TimeSync {
 public:
  // Answers that took this long or longer are ignored: their midpoint says
  // too little about the registry's time.
  static constexpr int64_t kMaxRoundTripNanos = 51000000;
  // Offset moves beyond this are logged.
  static constexpr int64_t kLoggedDriftChangeMillis = 100;

  // Starts with the local wall clock: the offset is the difference of the
  // wall clock and the monotonic clock, in milliseconds.
  TimeSync();

  TimeSync(const TimeSync&) = delete;
  TimeSync& operator=(const TimeSync&) = delete;

  // The process-wide instance, made on first use together with the metric
  // "/metrics/global_now_millis".
  static TimeSync* Get();

  int64_t GetGlobalTimeMs() const;
  int64_t GetGlobalTimeS() const { return GetGlobalTimeMs() / 1000; }
  // The local monotonic milliseconds of a global time.
  int64_t GlobalToLocalMs(int64_t global_ms) const {
    return global_ms - offset_ms();
  }

  int64_t offset_ms() const { return offset_ms_.load(); }

  // Takes one answer of the registry's time source: its time in
  // milliseconds and the duration of the whole request. A quick answer
  // moves the offset so that the global time now equals the registry's
  // time plus half the request's duration (the way back of the answer); a
  // slow one is logged and ignored. Sets
  // the gauges "/timesync/last_sync_rtt" (always), "/timesync/last_sync"
  // and "/timesync/current_drift" (for accepted answers).
  void ApplyTimeAnswer(int64_t time_in_milliseconds, int64_t duration_nanos);

 private:
  std::atomic<int64_t> offset_ms_;
};

}  // namespace varnelo

#endif  // VARNELO_TIME_SYNC_TIME_SYNC_H_
