// Copyright the libvarnelo authors.

#include "net/connection_metrics.h"

#include "base/no_destructor.h"

namespace varnelo::rpc {

ConnectionMetrics::ConnectionMetrics()
    : connections_plaintext("/rpc_client/connections_plaintext",
                            "Number of plaintext connections established",
                            NoteFilters{}),
      connections_encrypted("/rpc_client/connections_encrypted",
                            "Number of encrypted connections established",
                            NoteFilters{}),
      bytes_tx("/rpc_client/bytes_tx", "Total number of raw bytes sent",
               NoteFilters{}),
      bytes_rx("/rpc_client/bytes_rx", "Total number of raw bytes received",
               NoteFilters{}),
      dns_resolve_latency(
          "/rpc_client/dns_resolve_latency",
          "Histogram of times required to resolve a hostname or IP during "
          "connection establishment (does not include dns resolve latency of "
          "other components)",
          NoteFilters{}),
      tcp_connect_latency("/rpc_client/tcp_connect_latency",
                          "Histogram of times required to establish a TCP "
                          "connection",
                          NoteFilters{}),
      timed_out_connecting(
          "/rpc_client/timed_out_connecting",
          "Number of times a connection establishment timed out",
          NoteFilters{}),
      no_connections("/rpc/no_connections",
                     "Number of connections open or in use.", NoteFilters{}) {}

ConnectionMetrics& GetConnectionMetrics() {
  static NoDestructor<ConnectionMetrics> metrics;
  return *metrics;
}

namespace {
// Registered at load, so that every name shows before the first connection.
[[maybe_unused]] const ConnectionMetrics& kRegistered = GetConnectionMetrics();
}  // namespace

std::vector<int64_t> LoadPercentBounds() {
  std::vector<int64_t> bounds;
  for (int64_t percent = 0; percent <= 100; percent += 10)
    bounds.push_back(percent);
  return bounds;
}

}  // namespace varnelo::rpc
