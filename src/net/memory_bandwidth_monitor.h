// Copyright the libvarnelo authors.
//
// Counts the bytes that the library copies in large chunks (buffer copies,
// frame serialisation, file and cache data) and publishes the totals and
// the volume of the last second as the metrics "/service/memory_*".
//
// Thread-safety: the counters are atomics and may be updated from any
// thread; UpdateMetrics runs on the timer wheel once a second.

#ifndef VARNELO_NET_MEMORY_BANDWIDTH_MONITOR_H_
#define VARNELO_NET_MEMORY_BANDWIDTH_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/no_destructor.h"

namespace varnelo {

class RegisteredTimer;

class MemoryBandwidthMonitor {
 public:
  // The process-wide monitor: made (and its timer started) on first use,
  // never destroyed.
  static MemoryBandwidthMonitor* Get();

  MemoryBandwidthMonitor(const MemoryBandwidthMonitor&) = delete;
  MemoryBandwidthMonitor& operator=(const MemoryBandwidthMonitor&) = delete;

  void AddReadBytes(int64_t n) {
    read_bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  void AddWrittenBytes(int64_t n) {
    written_bytes_.fetch_add(n, std::memory_order_relaxed);
  }
  void AddCopiedBytes(int64_t n) {
    AddReadBytes(n);
    AddWrittenBytes(n);
  }

  uint64_t read_bytes() const {
    return read_bytes_.load(std::memory_order_relaxed);
  }
  uint64_t written_bytes() const {
    return written_bytes_.load(std::memory_order_relaxed);
  }

  // Publishes the totals and the differences since the previous call,
  // then rearms the timer for the next second.
  void UpdateMetrics();

 private:
  friend class NoDestructor<MemoryBandwidthMonitor>;
  MemoryBandwidthMonitor();
  ~MemoryBandwidthMonitor();

  // Publishes without rearming.
  void PublishMetrics();

  std::shared_ptr<RegisteredTimer> update_timer_;
  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> written_bytes_{0};
  // Touched only by UpdateMetrics, which the timer never runs twice at once.
  uint64_t last_read_bytes_ = 0;
  uint64_t last_written_bytes_ = 0;
};

}  // namespace varnelo

#endif  // VARNELO_NET_MEMORY_BANDWIDTH_MONITOR_H_
