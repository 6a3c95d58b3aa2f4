// Copyright the libvarnelo authors.
//
// MetricPusher sends the process's metrics to the registry's metrics sink
// (metrics::MetricsDataSinkService::push), steered by the sink: each
// answer may name the metrics it wants and the delay until the next push.
// Until the sink has named any, a push carries only the synchronised
// global time ("/metrics/global_now_millis"); a successful push whose
// answer names metrics is followed at once by one with them.
//
//   MetricPusher pusher(client_uuid, std::move(sink_stub));
//   pusher.Start();   // first push in about 3 seconds
//   ...
//   pusher.Stop();    // waits for a push in flight
//
// Exactly one push chain exists: Start arms the first push on the timer
// "MetricPusher::PushMetrics", and every later push is armed by the
// completion of the one before, so pushes never overlap; an immediate
// push never follows another one. A failed push is
// counted and logged once per run of failures; the chain goes on at the
// usual interval. The sink's interval is clamped to
// [kMinPushIntervalSeconds, kMaxPushIntervalSeconds]: a registry cannot
// make the client push in a loop nor stop pushing for good.
//
// Thread-safety: mutex_ guards state_ only and is never held while a push
// is built or sent. The requested set, the interval and the failure flag
// are used by the push chain alone, one push at a time. Start, Stop and
// destruction run on the threads that start and stop the client.

#ifndef VARNELO_UTIL_METRICS_PUSHER_METRIC_PUSHER_H_
#define VARNELO_UTIL_METRICS_PUSHER_METRIC_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/thread_annotations.h"
#include "monitoring/MetricsDataSink.pb.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"

namespace varnelo {

class RegisteredTimer;
class RpcControl;

namespace metrics {
class MetricsDataSinkService;
}  // namespace metrics

class MetricPusher {
 public:
  enum class State {
    NOT_STARTED = 0,
    STARTED = 1,
    STOPPING = 2,
    STOPPED = 3,
  };

  static constexpr int64_t kInitialPushIntervalMs = 30000;
  static constexpr int64_t kFirstPushDelayMs = 3000;
  // Bounds of the sink's next_push_in_seconds. The upper one keeps the
  // drawn delay (up to 1.5 times the interval) well below the timer
  // wheel's one day.
  static constexpr int64_t kMinPushIntervalSeconds = 1;
  static constexpr int64_t kMaxPushIntervalSeconds = 3600;
  static constexpr char kGlobalTimeMetric[] = "/metrics/global_now_millis";

  // Adds the registry labels "client-uuid" (unless empty) and "hostname".
  MetricPusher(const std::string& client_uuid,
               std::unique_ptr<metrics::MetricsDataSinkService> sink);
  // Requires the pusher to be stopped or never started.
  ~MetricPusher();

  MetricPusher(const MetricPusher&) = delete;
  MetricPusher& operator=(const MetricPusher&) = delete;

  void Start() EXCLUDES(mutex_);
  // Ends pushing: waits for a push in flight and cancels the timer. A
  // no-op before Start.
  void Stop() EXCLUDES(mutex_);

  // One push; the timer's callback. Does nothing while stopping.
  void PushMetrics() EXCLUDES(mutex_);
  // The completion of a push; takes over and frees the three objects.
  void PushMetricsFinish(RpcControl* control, metrics::PushRequest* request,
                         metrics::PushResponse* response);

  // Adds the registry label "service-uuid".
  static void SetServiceUuid(const std::string& uuid);

  // The sink's interval in seconds, clamped to the bounds above.
  static int64_t ClampPushIntervalSeconds(int64_t seconds);

  // For tests: the push timer's due time on the monotonic millisecond
  // clock, 0 when it is not armed; the current nominal interval.
  int64_t NextPushDueMs() const;
  int64_t push_interval_ms() const { return push_interval_ms_.load(); }

 private:
  // Builds the request: the registry's labels and the pushed metrics in
  // ascending name order.
  void FillRequest(metrics::PushRequest* request) const;

  mutable Mutex mutex_;
  State state_ GUARDED_BY(mutex_) = State::NOT_STARTED;
  ReferenceCount pushes_in_flight_;
  const std::unique_ptr<metrics::MetricsDataSinkService> sink_;
  std::shared_ptr<RegisteredTimer> push_timer_;
  // Used by the push chain only (one push at a time).
  std::unordered_set<std::string> requested_metrics_;
  // Atomic for the tests that read it; the chain alone writes it.
  std::atomic<int64_t> push_interval_ms_{kInitialPushIntervalMs};
  bool last_push_failed_ = false;
  bool last_push_was_at_once_ = false;
};

}  // namespace varnelo

#endif  // VARNELO_UTIL_METRICS_PUSHER_METRIC_PUSHER_H_
