// Copyright the libvarnelo authors.
//
// The metrics and named tunables of the call layer, registered while the
// library loads so that the metrics page and the option table know them
// before the first call.
//
// Thread-safety: the metrics update atomically or under their own locks;
// the tunables are read at every use and cache nothing.

#ifndef VARNELO_RPC_RPC_METRICS_H_
#define VARNELO_RPC_RPC_METRICS_H_

#include <string>

#include "base/global_constant.h"
#include "metrics/qualified_metrics.h"
#include "metrics/scalar_metrics.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {

struct RpcMetrics {
  RpcMetrics();

  // Threads blocked in RpcControl::Wait or CancelAndWait.
  GaugeMetric blocked_waiting_for_rpc;
  // Errors handed to callers, by "code=<name>".
  DynamicQualifiedCounterMetric rpc_error_code;
  // Retries not caused by a redirect.
  CounterMetric retries;
  // Attempts waiting on the timer wheel or the "delayed_call" pool.
  GaugeMetric scheduled_delayed_calls;
  // Every error an attempt receives, by "code=<name>".
  DynamicQualifiedCounterMetric rpc_channel_error_code;
  // Endpoints that asked for both TLS and RDMA.
  CounterMetric resolved_as_rdma_and_encrypted;
  // The client core's volume-list subscription.
  DynamicQualifiedCounterMetric subscription_stream_failure;
  DynamicQualifiedGaugeMetric subscription_last_update;
};

RpcMetrics& GetRpcMetrics();

// "code=" and the error's name: the errno's name for ERRNO, else the error
// type's; empty for a number that is no value of its enumeration.
std::string ErrorCodeQualifier(const pbrpc::RPCHeader_ErrorResponse& error);

// The name of an error type, or its number in decimal when it has none.
std::string ErrorTypeNameOrNumber(int error_type);
// The name of a POSIX errno value, or its number in decimal.
std::string PosixErrnoNameOrNumber(int posix_errno);

// Named tunables.
const GlobalConstant<int>& AsyncRpcCallbackThreads();             // 8
const GlobalConstant<int>& DelayedCallThreads();                  // 8
const GlobalConstant<int>& RpcLogErrorsAfter();                   // 0
const GlobalConstant<int>& RpcLogInternalErrorAfter();            // 1
const GlobalConstant<bool>& ForceUnencryptedTrafficToRegistry();  // false

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_RPC_METRICS_H_
