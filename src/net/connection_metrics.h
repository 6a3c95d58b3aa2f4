// Copyright the libvarnelo authors.
//
// The "/rpc_client/" metrics of the byte streams under every client's
// connections: channel gauges, bytes moved, and the time to resolve and to
// connect. The default client's connections and the multi-core client's
// transports both count into these; the names are registered only here.
//
//   GetConnectionMetrics().bytes_tx.IncrementBy(frame_bytes);
//
// Thread-safety: the metrics are lock-free.

#ifndef VARNELO_NET_CONNECTION_METRICS_H_
#define VARNELO_NET_CONNECTION_METRICS_H_

#include <cstdint>
#include <vector>

#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"

namespace varnelo::rpc {

struct ConnectionMetrics {
  ConnectionMetrics();

  // Connected TCP channels, and TLS channels whose data is not encrypted.
  GaugeMetric connections_plaintext;
  // Connected TLS channels whose data is encrypted.
  GaugeMetric connections_encrypted;
  // Header, message and data lengths of every frame sent and received.
  CounterMetric bytes_tx;
  CounterMetric bytes_rx;
  // Nanoseconds from the start of a connect to the end of the resolution
  // and to the end of the TCP connect.
  LatencyHistogramMetric dns_resolve_latency;
  LatencyHistogramMetric tcp_connect_latency;
  CounterMetric timed_out_connecting;
  // Connections of either client that exist, open or not.
  GaugeMetricWithStats no_connections;
};

// Made, and its metrics registered, while the library loads.
ConnectionMetrics& GetConnectionMetrics();

// 0, 10, ..., 100: the bounds of the load histograms, in percent.
std::vector<int64_t> LoadPercentBounds();

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CONNECTION_METRICS_H_
