// Copyright the libvarnelo authors.
//
// The metrics that every RPC connection of the process counts into, made
// once and registered while the library loads. Each client and connection
// kind updates the ones it has events for; a name is registered only here,
// so two kinds of connection never register it twice.
//
// Thread-safety: the metrics are lock-free or lock themselves.

#ifndef VARNELO_NET_RPC_CLIENT_METRICS_H_
#define VARNELO_NET_RPC_CLIENT_METRICS_H_

#include "metrics/array_metric.h"
#include "metrics/histogram_metric.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"

namespace varnelo::rpc {

struct RpcClientMetrics {
  RpcClientMetrics();

  // Requests accepted and not yet handed to a transport.
  GaugeMetricWithStats rpcs_ready_for_send;
  // Requests handed to a transport and not yet answered or failed.
  GaugeMetricWithStats rpcs_in_flight;
  GaugeMetric streaming_rpcs_in_flight;
  HistogramMetric batch_send;
  CounterMetric rpc_sent;
  CounterMetric dropped_connections;
  DynamicQualifiedCounterMetric timed_out_requests;
  CounterMetric cancelled_requests;

  SizeHistogramMetric received_size;
  CounterMetric keep_alive_received;
  CounterMetric interim_responses;
  LatencyHistogramMetric request_roundtrip_latency;
  LatencyHistogramMetric response_processing_time;
  CounterMetric unknown_request_probably_cancelled;
  CounterMetric unknown_request_different_connection;
  StringMetric unknown_request_different_connection_instances;

  CounterMetric close_due_to_server_restart;
  CounterMetric close_due_to_endpoint_monitor;
  CounterMetric close_due_to_missing_keep_alive;

  // The multi-core client's connection handles by state, indexed by
  // ConnectionHandle::State.
  GaugeArrayMetric<6> refactored_connection_state;
};

RpcClientMetrics& GetRpcClientMetrics();

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_RPC_CLIENT_METRICS_H_
