// Copyright the libvarnelo authors.

#include "rdma/rdma_config.h"

#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/log.h"
#include "base/no_destructor.h"

namespace varnelo {
namespace {

const std::vector<int64_t>& SizeBounds() {
  // 32786, not 32768: the bound as the metric has always been published.
  static const NoDestructor<std::vector<int64_t>> bounds(
      std::vector<int64_t>{0, 1024, 2048, 4096, 8192, 16384, 32786, 65536,
                           1048576, 10485760, 104857600, 1073741824});
  return *bounds;
}

const std::vector<int64_t>& CountBounds() {
  static const NoDestructor<std::vector<int64_t>> bounds(std::vector<int64_t>{
      1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 100, 1000, 10000, 100000, 1000000});
  return *bounds;
}

// Reads a token the way strtoul does; false when it holds no number or
// the number does not fit 32 bits.
bool ParseLabel(const std::string& token, uint32_t* label) {
  const char* begin = token.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long value = std::strtoul(begin, &end, 10);
  if (end == begin || errno == ERANGE || value > 0xffffffffUL) return false;
  *label = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

namespace rdma_flags {

#define VN_RDMA_TUNABLE(function, type, name, default_value, help)          \
  const GlobalConstant<type>& function() {                                  \
    static NoDestructor<GlobalConstant<type>> constant(name, default_value, \
                                                       help);               \
    return *constant;                                                       \
  }

VN_RDMA_TUNABLE(Enabled, bool, "rdma.enabled", false, "Enable RPCs over RDMA")
VN_RDMA_TUNABLE(UseRdma, bool, "use-rdma", false,
                "Enable RPCs over RDMA (legacy option). Equivalent to "
                "rdma.enabled. RDMA will be enabled if either of these "
                "options is set to true.")
VN_RDMA_TUNABLE(Device, std::string, "rdma.device", "",
                "Force use of specific verbs device")
VN_RDMA_TUNABLE(DeviceName, std::string, "rdma.device_name", "",
                "Force use of specific verbs device (legacy option). "
                "Equivalent to rdma.device. If both of these options are set, "
                "rdma.device will be used.")
VN_RDMA_TUNABLE(Port, int, "rdma.port", -1, "Force use of specific verbs port")
VN_RDMA_TUNABLE(DevicePort, int, "rdma.device_port", -1,
                "Force use of specific verbs port (legacy option). Equivalent "
                "to rdma.port. If both of these options are set, rdma.port "
                "will be used.")
VN_RDMA_TUNABLE(GidIndex, int, "rdma.gid_index", -1,
                "Force use of specific verbs gid index")
VN_RDMA_TUNABLE(FlowLabel, std::string, "rdma.flow_label", "disabled",
                "Flow Label configuration")
VN_RDMA_TUNABLE(MemlockLimitCheckBytes, unsigned long,
                "rdma.memlock_limit_check_bytes", 8589934592UL,
                "Minimum ulimit memlock amount in bytes")
VN_RDMA_TUNABLE(CompletionBatchSize, int, "rdma.completion_batch_size", 15,
                "Number of completions to process in one batch")
VN_RDMA_TUNABLE(RxDepth, int, "rdma.rx_depth", 100, "Number of posted receives")
VN_RDMA_TUNABLE(HopLimit, unsigned short, "rdma.hop_limit", 10, "Hop limit")
VN_RDMA_TUNABLE(NoAnswerRetries, unsigned short, "rdma.no_answer_retries", 7,
                "How often to retry delivery before error")
VN_RDMA_TUNABLE(MaxInlineData, unsigned int, "rdma.max_inline_data", 128,
                "Max message size to send inline")
VN_RDMA_TUNABLE(MaxReceiveVerbsPerTarget, unsigned int,
                "rdma.max_receive_verbs_per_target", 128,
                "Maximum number of receive verbs posted per RPC target / SRQ")

#undef VN_RDMA_TUNABLE

}  // namespace rdma_flags

namespace rdma_metrics {

CounterMetric& ConnectionAttempts() {
  static NoDestructor<CounterMetric> metric(
      "/rpc_client/rdma/connection_attempts", "Number of connection attempts",
      NoteFilters{});
  return *metric;
}

CounterMetric& ConnectionEstablished() {
  static NoDestructor<CounterMetric> metric(
      "/rpc_client/rdma/connection_established",
      "Number of connections established", NoteFilters{});
  return *metric;
}

LatencyHistogramMetric& ConnectLatency() {
  static NoDestructor<LatencyHistogramMetric> metric(
      "/rpc_client/rdma/connect_latency",
      "Histogram of times required to establish a RDMA connection",
      NoteFilters{});
  return *metric;
}

CounterMetric& NoIpContextMap() {
  static NoDestructor<CounterMetric> metric(
      "/rdma/no_ip_context_map",
      "Number of times a local IP address to use for a connection could not "
      "be mapped to an ibverbs context",
      NoteFilters{});
  return *metric;
}

CounterMetric& SuccessfulIpContextMap() {
  static NoDestructor<CounterMetric> metric(
      "/rdma/successful_ip_context_map",
      "Number of times a local IP address to use for a connection was "
      "successfully mapped to an ibverbs context",
      NoteFilters{});
  return *metric;
}

CounterMetric& RegisteredBufferAllocations() {
  static NoDestructor<CounterMetric> metric(
      "/buffer_pool/registered_buffer_allocations",
      "Number of allocations and registrations of buffers for RDMA",
      NoteFilters{});
  return *metric;
}

GaugeMetric& RegisteredBytes() {
  static NoDestructor<GaugeMetric> metric(
      "/rpc/buffer_pool/registered_bytes",
      "Total number of bytes registered for RDMA", NoteFilters{});
  return *metric;
}

}  // namespace rdma_metrics

namespace {

constexpr const char* kPermanentError =
    "Number of permanent errors that led to closing queue pair";

}  // namespace

QueuePairMetrics::QueuePairMetrics(const std::string& prefix)
    : flushed_errors(prefix + "/rdma/flushed_errors", kPermanentError, {}),
      retry_counter_errors(
          prefix + "/rdma/closed_connection_transport_retry_counter_errors",
          kPermanentError, {}),
      unknown_errors(prefix + "/rdma/closed_connection_unknown_error",
                     kPermanentError, {}),
      inline_messages(prefix + "/rdma/inline_messages",
                      "Number of messages sent as inline sends", {}),
      messages_with_rdma(prefix + "/rdma/messages_with_rdma",
                         "Number of messages sent that needed RDMA", {}),
      message_size_direct(prefix + "/rdma/message_size_direct",
                          "Size of messages send using a queue pair in bytes, "
                          "excluding RDMA parts",
                          metrics::MetricDescription::BYTES, SizeBounds(), {}),
      message_size_including_rdma_parts(
          prefix + "/rdma/message_size_including_rdma_parts",
          "Size of messages send using a queue pair in bytes, including RDMA "
          "parts",
          metrics::MetricDescription::BYTES, SizeBounds(), {}),
      buffers_per_message(
          prefix + "/rdma/buffers_per_message",
          "Number of buffers each message sent over a queue pair had",
          metrics::MetricDescription::NO_UNIT, CountBounds(), {}),
      buffers_per_small_message(
          prefix + "/rdma/buffers_per_small_message",
          "Number of buffers in sent messages that were small enough for "
          "direct-only send size-wise",
          metrics::MetricDescription::NO_UNIT, CountBounds(), {}),
      queue_pairs(prefix + "/rdma/queue_pairs",
                  "Current number of active QueuePairs", {}),
      bytes_rx(prefix + "/rdma/bytes_rx",
               "Total number of raw bytes received on a QueuePair", {}),
      bytes_remote_read(
          prefix + "/rdma/bytes_remote_read",
          "Total number of raw bytes read remotely on a QueuePair", {}),
      bytes_tx(prefix + "/rdma/bytes_tx",
               "Total number of raw bytes sent on a QueuePair", {}),
      keep_alive_received(prefix + "/rdma/keep_alive_received",
                          "Number of keep-alive responses received", {}) {}

QueuePairMetrics& QueuePairMetrics::Server() {
  static NoDestructor<QueuePairMetrics> metrics("/rpc_server");
  return *metrics;
}

QueuePairMetrics& QueuePairMetrics::Client() {
  static NoDestructor<QueuePairMetrics> metrics("/rpc_client");
  return *metrics;
}

namespace {

[[maybe_unused]] const bool kRdmaConfigRegisteredAtLoad =
    (rdma_flags::Enabled(), rdma_flags::UseRdma(), rdma_flags::Device(),
     rdma_flags::DeviceName(), rdma_flags::Port(), rdma_flags::DevicePort(),
     rdma_flags::GidIndex(), rdma_flags::FlowLabel(),
     rdma_flags::MemlockLimitCheckBytes(), rdma_flags::CompletionBatchSize(),
     rdma_flags::RxDepth(), rdma_flags::HopLimit(),
     rdma_flags::NoAnswerRetries(), rdma_flags::MaxInlineData(),
     rdma_flags::MaxReceiveVerbsPerTarget(), rdma_metrics::ConnectionAttempts(),
     rdma_metrics::ConnectionEstablished(), rdma_metrics::ConnectLatency(),
     rdma_metrics::NoIpContextMap(), rdma_metrics::SuccessfulIpContextMap(),
     rdma_metrics::RegisteredBufferAllocations(),
     rdma_metrics::RegisteredBytes(), QueuePairMetrics::Server(),
     QueuePairMetrics::Client(), true);

}  // namespace

FlowLabelConfig FlowLabelConfig::FromString(const std::string& text) {
  FlowLabelConfig config;
  if (text == "disabled") return config;
  if (text == "random") {
    config.mode = RANDOM;
    return config;
  }
  config.mode = LIST;
  size_t begin = 0;
  bool valid = true;
  while (begin < text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    uint32_t label = 0;
    if (!ParseLabel(text.substr(begin, end - begin), &label)) {
      valid = false;
      break;
    }
    config.labels.push_back(label);
    begin = end + 1;
  }
  // An empty list would leave queue pairs nothing to take a label from.
  if (!valid || config.labels.empty()) {
    VN_LOG(kLogWarning) << "Invalid flow label configuration: " << text
                        << " possible values: disabled, random, or comma "
                           "separated list of unsigned 32-bit integers. "
                           "Disabling flow label.";
    return FlowLabelConfig();
  }
  return config;
}

uint32_t DrawRdmaRandom() {
  thread_local std::mt19937 generator(std::random_device{}());
  return static_cast<uint32_t>(generator());
}

RdmaConfig::RdmaConfig(bool enabled, std::string device, int32_t port,
                       int32_t gid_index, const FlowLabelConfig& flow_label)
    : enabled_(enabled),
      device_(std::move(device)),
      port_(port),
      gid_index_(gid_index),
      flow_label_(flow_label) {}

RdmaConfig RdmaConfig::FromFlags() {
  const bool enabled =
      rdma_flags::Enabled().Get() || rdma_flags::UseRdma().Get();
  std::string device = rdma_flags::Device().Get();
  if (device.empty()) device = rdma_flags::DeviceName().Get();
  const int port = rdma_flags::Port().Get() >= 0
                       ? rdma_flags::Port().Get()
                       : rdma_flags::DevicePort().Get();
  return RdmaConfig(enabled, std::move(device), port,
                    rdma_flags::GidIndex().Get(),
                    FlowLabelConfig::FromString(rdma_flags::FlowLabel().Get()));
}

}  // namespace varnelo
