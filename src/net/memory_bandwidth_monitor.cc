// Copyright the libvarnelo authors.

#include "net/memory_bandwidth_monitor.h"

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

CounterMetric read_bytes_metric("/service/memory_read_bytes", kReadHelp,
                                kUnitBytes, {});
CounterMetric written_bytes_metric("/service/memory_written_bytes",
                                   kWrittenHelp, kUnitBytes, {});
StringMetric read_text_metric("/service/memory_read", kReadHelp);
StringMetric written_text_metric("/service/memory_written", kWrittenHelp);
GaugeMetricWithStats last_second_read_bytes_metric(
    "/service/memory_last_s_read_bytes", kReadHelp, kUnitBytes, {});
GaugeMetricWithStats last_second_written_bytes_metric(
    "/service/memory_last_s_written_bytes", kWrittenHelp, kUnitBytes, {});
StringMetric last_second_read_text_metric("/service/memory_last_s_read",
                                          kReadHelp);
StringMetric last_second_written_text_metric("/service/memory_last_s_written",
                                             kWrittenHelp);

}  // namespace

MemoryBandwidthMonitor* MemoryBandwidthMonitor::Get() {
  // The metrics above are constructed before this object and so outlive
  // it: the destructor stops the timer before they go.
  static MemoryBandwidthMonitor monitor;
  return &monitor;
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

  read_bytes_metric.IncrementBy(static_cast<int64_t>(read_delta));
  written_bytes_metric.IncrementBy(static_cast<int64_t>(written_delta));
  read_text_metric.Set(FormatByteSize(read, kTextPrecision));
  written_text_metric.Set(FormatByteSize(written, kTextPrecision));
  last_second_read_bytes_metric.Set(static_cast<int64_t>(read_delta));
  last_second_written_bytes_metric.Set(static_cast<int64_t>(written_delta));
  last_second_read_text_metric.Set(
      PrintByteSize(static_cast<int64_t>(read_delta), kTextPrecision));
  last_second_written_text_metric.Set(
      PrintByteSize(static_cast<int64_t>(written_delta), kTextPrecision));
}

}  // namespace varnelo
