// Copyright the libvarnelo authors.

#include "net/memory_bandwidth_monitor.h"

#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "metrics/metric.h"
#include "metrics/scalar_metrics.h"
#include "net/format_byte_size.h"
#include "tasks/registered_timer.h"

namespace varnelo {

namespace {

constexpr int64_t kUpdatePeriodMs = 1000;
constexpr int kTextPrecision = 2;

constexpr char kReadHelp[] = "Number of bytes read in large chunks to memory.";
constexpr char kWrittenHelp[] =
    "Number of bytes written in large chunks to memory.";

// The monitor's metrics, in bytes and as text.
struct BandwidthMetrics {
  static constexpr auto kBytes = metrics::MetricDescription::BYTES;
  CounterMetric read_bytes{"/service/memory_read_bytes", kReadHelp, kBytes,
                           NoteFilters{}};
  CounterMetric written_bytes{"/service/memory_written_bytes", kWrittenHelp,
                              kBytes, NoteFilters{}};
  StringMetric read_text{"/service/memory_read", kReadHelp};
  StringMetric written_text{"/service/memory_written", kWrittenHelp};
  GaugeMetricWithStats last_second_read_bytes{
      "/service/memory_last_s_read_bytes", kReadHelp, kBytes, NoteFilters{}};
  GaugeMetricWithStats last_second_written_bytes{
      "/service/memory_last_s_written_bytes", kWrittenHelp, kBytes,
      NoteFilters{}};
  StringMetric last_second_read_text{"/service/memory_last_s_read", kReadHelp};
  StringMetric last_second_written_text{"/service/memory_last_s_written",
                                        kWrittenHelp};
};

BandwidthMetrics& GetBandwidthMetrics() {
  static NoDestructor<BandwidthMetrics> metrics;
  return *metrics;
}

// Made while the library loads, so that the metrics page and the first
// push list them before the monitor is first used.
[[maybe_unused]] const bool kMetricsRegisteredAtLoad =
    (GetBandwidthMetrics(), true);

}  // namespace

MemoryBandwidthMonitor* MemoryBandwidthMonitor::Get() {
  // Never destroyed, like the metrics it updates and the wheel its timer
  // runs on, so the timer may fire while the process exits.
  static NoDestructor<MemoryBandwidthMonitor> monitor;
  return monitor.get();
}

MemoryBandwidthMonitor::MemoryBandwidthMonitor()
    : update_timer_(std::make_shared<RegisteredTimer>(
          "MemoryBandwidthMonitor", [this] { UpdateMetrics(); })) {
  GetDefaultTimer()->Schedule(update_timer_, kUpdatePeriodMs);
}

MemoryBandwidthMonitor::~MemoryBandwidthMonitor() { update_timer_->Cancel(); }

void MemoryBandwidthMonitor::UpdateMetrics() {
  PublishMetrics();
  update_timer_->Reschedule(kUpdatePeriodMs);
}

void MemoryBandwidthMonitor::PublishMetrics() {
  const uint64_t read = read_bytes();
  const uint64_t written = written_bytes();
  const uint64_t read_delta = read - last_read_bytes_;
  const uint64_t written_delta = written - last_written_bytes_;
  last_read_bytes_ = read;
  last_written_bytes_ = written;

  GetBandwidthMetrics().read_bytes.IncrementBy(
      static_cast<int64_t>(read_delta));
  GetBandwidthMetrics().written_bytes.IncrementBy(
      static_cast<int64_t>(written_delta));
  GetBandwidthMetrics().read_text.Set(FormatByteSize(read, kTextPrecision));
  GetBandwidthMetrics().written_text.Set(
      FormatByteSize(written, kTextPrecision));
  GetBandwidthMetrics().last_second_read_bytes.Set(
      static_cast<int64_t>(read_delta));
  GetBandwidthMetrics().last_second_written_bytes.Set(
      static_cast<int64_t>(written_delta));
  GetBandwidthMetrics().last_second_read_text.Set(
      PrintByteSize(static_cast<int64_t>(read_delta), kTextPrecision));
  GetBandwidthMetrics().last_second_written_text.Set(
      PrintByteSize(static_cast<int64_t>(written_delta), kTextPrecision));
}

}  // namespace varnelo
