// Copyright the libvarnelo authors.
//
// HardwareMetrics: the counters that RDMA device drivers expose under
// /sys/class/infiniband, published as counter metrics and refreshed every
// 15 s on the timer wheel. Each metric shows how much its file's counter
// has grown since discovery:
//   <root>/D/ports/N/counters/F     -> /rdma/D/port_N/counters/F
//   <root>/D/ports/N/hw_counters/F  -> /rdma/device_D/port_N/hw_counters/F
// Missing directories only log a Warning; names the metric registry would
// refuse (containing "-") are left out. A file that cannot be read counts
// as 0.
//
// Thread-safety: built and destroyed on one thread; refreshes run one at a
// time on the timer's pool, metric readers may read at any time.

#ifndef VARNELO_RDMA_HARDWARE_METRICS_H_
#define VARNELO_RDMA_HARDWARE_METRICS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics/scalar_metrics.h"

namespace varnelo {

class RegisteredTimer;

class HardwareMetric {
 public:
  HardwareMetric(std::string path, std::string name);
  // Adds the growth of the file's value since the last reading.
  void Update();
  const std::string& name() const { return metric_.name(); }
  int64_t value() const { return metric_.Get(); }

 private:
  int64_t Read() const;

  const std::string path_;
  CounterMetric metric_;
  int64_t last_value_;
};

class HardwareMetrics {
 public:
  static constexpr int64_t kUpdateIntervalMs = 15000;

  explicit HardwareMetrics(std::string root = "/sys/class/infiniband",
                           bool start_timer = true);
  ~HardwareMetrics();

  HardwareMetrics(const HardwareMetrics&) = delete;
  HardwareMetrics& operator=(const HardwareMetrics&) = delete;

  const std::vector<std::unique_ptr<HardwareMetric>>& metrics() const {
    return metrics_;
  }
  // One refresh of every metric (the timer's work, without rescheduling).
  void UpdateMetricsOnce();

  static void ListDirectory(
      const std::string& directory,
      const std::function<void(const std::string&)>& callback);

 private:
  void DiscoverMellanoxMetrics();
  void UpdateMetrics();

  const std::string root_;
  std::vector<std::unique_ptr<HardwareMetric>> metrics_;
  std::shared_ptr<RegisteredTimer> timer_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_HARDWARE_METRICS_H_
