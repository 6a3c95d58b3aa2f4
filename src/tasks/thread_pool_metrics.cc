// Copyright the libvarnelo authors.

#include "tasks/thread_pool_metrics.h"

#include <map>
#include <memory>

#include "base/no_destructor.h"
#include "threads/mutex.h"

namespace varnelo {

// The metrics of every pool name used so far.
class ThreadPoolMetricsTable {
 public:
  ThreadPoolMetrics* For(const std::string& pool_name) EXCLUDES(mutex_) {
    MutexLock lock(&mutex_);
    std::unique_ptr<ThreadPoolMetrics>& metrics = by_pool_[pool_name];
    if (metrics == nullptr) {
      metrics.reset(new ThreadPoolMetrics(
          pool_name,
          HistogramUnmutexed(pool_name, "queue_time", " waited in its queue"),
          HistogramUnmutexed(pool_name, "execution_time", " ran")));
    }
    return metrics.get();
  }

 private:
  LatencyHistogramMetric* HistogramUnmutexed(const std::string& pool_name,
                                             const std::string& what,
                                             const std::string& verb)
      REQUIRES(mutex_) {
    const std::string name = ThreadPoolMetrics::HistogramName(pool_name, what);
    std::unique_ptr<LatencyHistogramMetric>& histogram = by_metric_name_[name];
    if (histogram == nullptr) {
      histogram = std::make_unique<LatencyHistogramMetric>(
          name, "Time tasks of the pool " + pool_name + verb, NoteFilters{});
    }
    return histogram.get();
  }

  Mutex mutex_;
  std::map<std::string, std::unique_ptr<ThreadPoolMetrics>> by_pool_
      GUARDED_BY(mutex_);
  std::map<std::string, std::unique_ptr<LatencyHistogramMetric>> by_metric_name_
      GUARDED_BY(mutex_);
};

namespace {

constexpr std::array<const char*, 1> kPoolLabel = {"pool"};

ThreadPoolMetricsTable& Table() {
  static NoDestructor<ThreadPoolMetricsTable> table;
  return *table;
}

bool MayStandInMetricName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

ThreadPoolMetrics::PoolGauge& ThreadPoolMetrics::InQueue() {
  static NoDestructor<PoolGauge> gauge(
      "/executor/in_queue", "Number of tasks waiting in queue.",
      metrics::MetricDescription::NO_UNIT, kPoolLabel);
  return *gauge;
}

ThreadPoolMetrics::PoolGauge& ThreadPoolMetrics::Running() {
  static NoDestructor<PoolGauge> gauge(
      "/executor/running", "Number of tasks running.",
      metrics::MetricDescription::NO_UNIT, kPoolLabel);
  return *gauge;
}

ThreadPoolMetrics::PoolGauge& ThreadPoolMetrics::Available() {
  static NoDestructor<PoolGauge> gauge(
      "/executor/available", "Number of executors available.",
      metrics::MetricDescription::NO_UNIT, kPoolLabel);
  return *gauge;
}

ThreadPoolMetrics::PoolGauge& ThreadPoolMetrics::RespawnedWorkers() {
  static NoDestructor<PoolGauge> gauge(
      "/executor/respawned_workers",
      "Number of executors that had to be respawned because of stuck tasks.",
      metrics::MetricDescription::NO_UNIT, kPoolLabel);
  return *gauge;
}

namespace {
// Made while the library loads, so that the metrics page and the first
// push list the gauges before the first pool is made.
[[maybe_unused]] const bool kGaugesRegisteredAtLoad =
    (ThreadPoolMetrics::InQueue(), ThreadPoolMetrics::Running(),
     ThreadPoolMetrics::Available(), ThreadPoolMetrics::RespawnedWorkers(),
     true);
}  // namespace

ThreadPoolMetrics* ThreadPoolMetrics::For(const std::string& pool_name) {
  return Table().For(pool_name);
}

std::string ThreadPoolMetrics::HistogramName(const std::string& pool_name,
                                             const std::string& what) {
  std::string name = "/executor/";
  for (char c : pool_name) name += MayStandInMetricName(c) ? c : '_';
  if (pool_name.empty()) name += '_';
  return name + "/" + what;
}

ThreadPoolMetrics::ThreadPoolMetrics(const std::string& pool_name,
                                     LatencyHistogramMetric* queue_time,
                                     LatencyHistogramMetric* execution_time)
    : key_{pool_name},
      queue_time_(queue_time),
      execution_time_(execution_time) {
  for (PoolGauge* gauge :
       {&InQueue(), &Running(), &Available(), &RespawnedWorkers()}) {
    gauge->IncrementBy(key_, 0);
  }
}

void ThreadPoolMetrics::TaskStarted(int64_t queued_ns) {
  InQueue().IncrementBy(key_, -1);
  Available().IncrementBy(key_, -1);
  Running().IncrementBy(key_, 1);
  queue_time_->Add(queued_ns, 1);
}

void ThreadPoolMetrics::TaskFinished(int64_t ran_ns) {
  execution_time_->Add(ran_ns, 1);
  Running().IncrementBy(key_, -1);
  Available().IncrementBy(key_, 1);
}

}  // namespace varnelo
