// Copyright the libvarnelo authors.
//
// Measures which fraction of wall-clock time a worker is busy. The owner
// marks busy periods (BusyScope) and calls Refresh at intervals; each
// refresh folds the busy fraction since the previous one, in 1/1024 units,
// into a smoothed utilization (new sample 4/5, previous value 1/5).

#ifndef VARNELO_METRICS_UTILIZATION_MONITOR_H_
#define VARNELO_METRICS_UTILIZATION_MONITOR_H_

#include <atomic>
#include <cstdint>

namespace varnelo {

// Thread-safety: BeginBusy, EndBusy and the getters may run on any thread
// (atomics without a lock, so concurrent calls can lose or double-count a
// short stretch); Refresh must be called by one thread at a time.
class UtilizationMonitor {
 public:
  UtilizationMonitor() = default;

  void BeginBusy();
  void EndBusy();
  void Refresh();

  int64_t GetUtilization() const { return utilization_.load(); }
  double GetUtilizationFraction() const {
    return static_cast<double>(utilization_.load()) / 1024;
  }
  static constexpr int UtilizationShift() { return 10; }

  // Marks its lifetime busy; a released scope leaves the period open for
  // whoever adopts it (an asynchronous continuation).
  class BusyScope {
   public:
    BusyScope() = default;
    explicit BusyScope(UtilizationMonitor* monitor) : monitor_(monitor) {
      if (monitor_ != nullptr) monitor_->BeginBusy();
    }
    ~BusyScope() {
      if (monitor_ != nullptr) monitor_->EndBusy();
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

    void Adopt(UtilizationMonitor* monitor) { monitor_ = monitor; }
    void Release() { monitor_ = nullptr; }

   private:
    UtilizationMonitor* monitor_ = nullptr;
  };

 private:
  std::atomic<int32_t> busy_count_{0};
  std::atomic<int64_t> busy_ns_{0};
  std::atomic<int64_t> busy_start_ns_{0};
  std::atomic<int64_t> busy_end_ns_{0};
  int64_t busy_ns_at_refresh_ = 0;
  int64_t last_refresh_ns_ = 0;
  std::atomic<int64_t> utilization_{0};
};

}  // namespace varnelo

#endif  // VARNELO_METRICS_UTILIZATION_MONITOR_H_
