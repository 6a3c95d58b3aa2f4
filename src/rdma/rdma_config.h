// Copyright the libvarnelo authors.
//
// The settings of the RDMA transport: the named tunables whose names begin
// with "rdma." (and the legacy "use-rdma"), the RdmaConfig record that the
// library's start-up builds once from eight of them, and the metrics that
// the RDMA units register at load.
//
//   RdmaConfig config = RdmaConfig::FromFlags();
//   if (config.enabled_) ...
//
// Thread-safety: the tunables are read without locks; an RdmaConfig is a
// plain value.

#ifndef VARNELO_RDMA_RDMA_CONFIG_H_
#define VARNELO_RDMA_RDMA_CONFIG_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/global_constant.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

struct FlowLabelConfig {
  enum Mode : int32_t { DISABLED = 0, RANDOM = 1, LIST = 2 };

  // Parses the value of rdma.flow_label: "disabled", "random" or a comma
  // separated list of unsigned 32-bit numbers. Anything else, and a list
  // without any number, logs a Warning and yields the disabled setting.
  static FlowLabelConfig FromString(const std::string& text);

  int32_t mode = DISABLED;
  std::vector<uint32_t> labels;
};

class RdmaConfig {
 public:
  static constexpr int32_t PORT_UNSPECIFIED = -1;
  static constexpr int32_t GID_INDEX_UNSPECIFIED = -1;
  static constexpr int32_t MIN_PORT = 1;
  static constexpr int32_t MIN_GID_INDEX = 0;

  RdmaConfig() = default;
  RdmaConfig(bool enabled, std::string device, int32_t port, int32_t gid_index,
             const FlowLabelConfig& flow_label);

  // From the current values of the tunables; the legacy aliases fill in
  // what the new names leave unset.
  static RdmaConfig FromFlags();

  bool enabled_ = false;
  std::string device_;
  int32_t port_ = PORT_UNSPECIFIED;
  int32_t gid_index_ = GID_INDEX_UNSPECIFIED;
  FlowLabelConfig flow_label_;
};

// A random number for packet sequence numbers and random flow labels,
// from the library's own generator: the process's srand48 sequence belongs
// to the application. Any thread.
uint32_t DrawRdmaRandom();

// Tunables read at their point of use.
namespace rdma_flags {
const GlobalConstant<bool>& Enabled();
const GlobalConstant<bool>& UseRdma();
const GlobalConstant<std::string>& Device();
const GlobalConstant<std::string>& DeviceName();
const GlobalConstant<int>& Port();
const GlobalConstant<int>& DevicePort();
const GlobalConstant<int>& GidIndex();
const GlobalConstant<std::string>& FlowLabel();
const GlobalConstant<unsigned long>& MemlockLimitCheckBytes();
const GlobalConstant<int>& CompletionBatchSize();
const GlobalConstant<int>& RxDepth();
const GlobalConstant<unsigned short>& HopLimit();
const GlobalConstant<unsigned short>& NoAnswerRetries();
const GlobalConstant<unsigned int>& MaxInlineData();
const GlobalConstant<unsigned int>& MaxReceiveVerbsPerTarget();
}  // namespace rdma_flags

// Metrics of the RDMA units, registered at load.
namespace rdma_metrics {
CounterMetric& ConnectionAttempts();
CounterMetric& ConnectionEstablished();
LatencyHistogramMetric& ConnectLatency();
CounterMetric& NoIpContextMap();
CounterMetric& SuccessfulIpContextMap();
CounterMetric& RegisteredBufferAllocations();
GaugeMetric& RegisteredBytes();
}  // namespace rdma_metrics

// The metrics of the queue pairs of one side, under "/rpc_server" or
// "/rpc_client".
struct QueuePairMetrics {
  explicit QueuePairMetrics(const std::string& prefix);

  CounterMetric flushed_errors;
  CounterMetric retry_counter_errors;
  CounterMetric unknown_errors;
  CounterMetric inline_messages;
  CounterMetric messages_with_rdma;
  HistogramMetric message_size_direct;
  HistogramMetric message_size_including_rdma_parts;
  HistogramMetric buffers_per_message;
  HistogramMetric buffers_per_small_message;
  GaugeMetric queue_pairs;
  CounterMetric bytes_rx;
  CounterMetric bytes_remote_read;
  CounterMetric bytes_tx;
  CounterMetric keep_alive_received;

  static QueuePairMetrics& Server();
  static QueuePairMetrics& Client();
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_RDMA_CONFIG_H_
