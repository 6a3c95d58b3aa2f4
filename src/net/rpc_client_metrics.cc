// Copyright the libvarnelo authors.

#include "net/rpc_client_metrics.h"

#include <cstdint>
#include <vector>

#include "base/no_destructor.h"

namespace varnelo::rpc {
namespace {

std::vector<int64_t> OneToThirty() {
  std::vector<int64_t> bounds;
  for (int64_t i = 1; i <= 30; ++i) bounds.push_back(i);
  return bounds;
}

// From 1 us to about 1 s in steps of two: the time between receiving a
// response and handing it over is usually microseconds.
std::vector<int64_t> FineLatencyBounds() {
  std::vector<int64_t> bounds;
  for (int64_t ns = 1000; ns <= 1000000000; ns *= 2) bounds.push_back(ns);
  return bounds;
}

}  // namespace

RpcClientMetrics::RpcClientMetrics()
    : rpcs_ready_for_send("/rpc_client/rpcs_ready_for_send",
                          "Number of RPCs currently waiting to be sent",
                          NoteFilters{}),
      rpcs_in_flight("/rpc_client/rpcs_in_flight",
                     "Number of RPCs currently waiting to be sent",
                     NoteFilters{}),
      streaming_rpcs_in_flight(
          "/rpc_client/streaming_rpcs_in_flight",
          "Number of in-flight RPCs that had more than one response",
          NoteFilters{}),
      batch_send("/rpc/batch_send", "Number of requests sent together",
                 metrics::MetricDescription::NO_UNIT, OneToThirty(),
                 NoteFilters{}),
      rpc_sent("/rpc_client/rpc_sent", "Number of RPCs sent", NoteFilters{}),
      dropped_connections(
          "/rpc_client/dropped_connections",
          "Number of lost connections during send. The same connection is "
          "counted multiple times if multiple requests were sent.",
          NoteFilters{}),
      timed_out_requests("/rpc_client/timed_out_requests",
                         "Number of timed out requests"),
      cancelled_requests("/rpc_client/cancelled_requests",
                         "Number of cancelled requests", NoteFilters{}),
      received_size("/rpc/received_size", "Histogram of received RPC sizes",
                    NoteFilters{}),
      keep_alive_received("/rpc_client/keep_alive_received",
                          "Number of keep-alive responses received",
                          NoteFilters{}),
      interim_responses("/rpc_client/interim_responses",
                        "Number of interim responses", NoteFilters{}),
      request_roundtrip_latency("/rpc_client/request_roundtrip_latency",
                                "RPC latency histogram", NoteFilters{}),
      response_processing_time(
          "/rpc/response_processing_time",
          "RPC processing time in us used on threads of the receiver pool",
          FineLatencyBounds(), NoteFilters{}),
      unknown_request_probably_cancelled(
          "/rpc_client/unknown_request_probably_cancelled",
          "Response for unknown request that was probably cancelled",
          NoteFilters{}),
      unknown_request_different_connection(
          "/rpc_client/unknown_request_different_connection",
          "Response for unknown request that was sent from a different "
          "connection",
          NoteFilters{}),
      unknown_request_different_connection_instances(
          "/rpc_client/unknown_request_different_connection_instances",
          "Instances of packets being received on a different connection"),
      close_due_to_server_restart("/rpc_client/close_due_to_server_restart",
                                  "Closed connections due to detected restart",
                                  NoteFilters{}),
      close_due_to_endpoint_monitor(
          "/rpc_client/close_due_to_endpoint_monitor",
          "Closed connections due notification from endpoint monitor",
          NoteFilters{}),
      close_due_to_missing_keep_alive(
          "/rpc_client/close_due_to_missing_keep_alive",
          "Closed connections due to a missing keep alive message from the "
          "server",
          NoteFilters{}),
      refactored_connection_state(
          "/rpc_client/refactored_connection_state",
          "Current connection in state",
          {"INITIALIZED", "CONNECTING", "ALIVE", "WAIT_FOR_CLOSE", "CLOSED",
           "WAIT_FOR_RECONNECT"},
          NoteFilters{}) {}

RpcClientMetrics& GetRpcClientMetrics() {
  static NoDestructor<RpcClientMetrics> metrics;
  return *metrics;
}

namespace {
// Registered while the library loads, so that the metrics are listed
// before the first connection.
[[maybe_unused]] const bool kRpcClientMetricsRegisteredAtLoad =
    (GetRpcClientMetrics(), true);
}  // namespace

}  // namespace varnelo::rpc
