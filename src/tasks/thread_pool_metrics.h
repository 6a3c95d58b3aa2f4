// Copyright the libvarnelo authors.
//
// The metrics of the thread pools. Four gauges hold one value per pool,
// keyed by the pool's name ("pool"):
//   "/executor/in_queue"            tasks waiting in the queue
//   "/executor/running"             tasks running
//   "/executor/available"           workers waiting for a task
//   "/executor/respawned_workers"   workers replaced because a task stuck
// and every pool name has two latency histograms of its own,
// "/executor/<pool>/queue_time" (from Add until a worker takes the task)
// and "/executor/<pool>/execution_time" (the task's run).
//
// Pools of the same name share one ThreadPoolMetrics, so their values add
// up (so do the histograms of names that differ only in characters that a
// metric name cannot hold); metrics of a pool name stay when its pools are gone
// (a gauge then reads 0), like every other metric of the process.

#ifndef VARNELO_TASKS_THREAD_POOL_METRICS_H_
#define VARNELO_TASKS_THREAD_POOL_METRICS_H_

#include <array>
#include <cstdint>
#include <string>

#include "metrics/histogram_metric.h"
#include "metrics/map_metric.h"

namespace varnelo {

// Thread-safety: every method may be called from any thread.
class ThreadPoolMetrics {
 public:
  using PoolGauge = GaugeMapMetric<std::string, 1>;

  // The metrics of the pools named `pool_name`, made on first use and
  // kept until the process ends. Creates the pool's entries (at 0) in the
  // four gauges.
  static ThreadPoolMetrics* For(const std::string& pool_name);

  // The four gauges; registered while the library loads.
  static PoolGauge& InQueue();
  static PoolGauge& Running();
  static PoolGauge& Available();
  static PoolGauge& RespawnedWorkers();

  // The metric name of a pool's histogram `what`: "/executor/", the pool
  // name with every character that a metric name may not hold replaced
  // by "_", "/" and `what`.
  static std::string HistogramName(const std::string& pool_name,
                                   const std::string& what);

  ThreadPoolMetrics(const ThreadPoolMetrics&) = delete;
  ThreadPoolMetrics& operator=(const ThreadPoolMetrics&) = delete;

  void WorkerStarted() { Available().IncrementBy(key_, 1); }
  void WorkerStopped() { Available().IncrementBy(key_, -1); }
  void TaskQueued() { InQueue().IncrementBy(key_, 1); }
  // A worker took a task that waited `queued_ns`.
  void TaskStarted(int64_t queued_ns);
  // The task ran for `ran_ns`; its worker is free again.
  void TaskFinished(int64_t ran_ns);

  LatencyHistogramMetric& queue_time() { return *queue_time_; }
  LatencyHistogramMetric& execution_time() { return *execution_time_; }

 private:
  friend class ThreadPoolMetricsTable;
  // The histograms are shared with the pool names that give the same
  // metric names ("a-b" and "a_b").
  ThreadPoolMetrics(const std::string& pool_name,
                    LatencyHistogramMetric* queue_time,
                    LatencyHistogramMetric* execution_time);

  const std::array<std::string, 1> key_;
  LatencyHistogramMetric* const queue_time_;
  LatencyHistogramMetric* const execution_time_;
};

}  // namespace varnelo

#endif  // VARNELO_TASKS_THREAD_POOL_METRICS_H_
