// Copyright the libvarnelo authors.

#include "rpc/rpc_metrics.h"

#include "base/no_destructor.h"

namespace varnelo::rpc {

namespace {

// Registered while the library loads: the metrics page and the option
// table list them before the first call.
[[maybe_unused]] const bool kRpcMetricsRegisteredAtLoad =
    (GetRpcMetrics(), AsyncRpcCallbackThreads(), DelayedCallThreads(),
     RpcLogErrorsAfter(), RpcLogInternalErrorAfter(),
     ForceUnencryptedTrafficToRegistry(), true);

}  // namespace

RpcMetrics::RpcMetrics()
    : blocked_waiting_for_rpc("/rpc/blocked_waiting_for_rpc",
                              "Current number of threads waiting for RPCs", {}),
      rpc_error_code("/rpc/rpc_error_code",
                     "All RPC errors that are returned to the caller."),
      retries("/rpc/retries", "Number of RPC retries", {}),
      scheduled_delayed_calls("/rpc/scheduled_delayed_calls",
                              "Number of call waiting to be retried", {}),
      rpc_channel_error_code(
          "/rpc/rpc_channel_error_code",
          "All RPC error codes that were received and potentially retried."),
      resolved_as_rdma_and_encrypted(
          "/rpc/resolved_as_rdma_and_encrypted",
          "Number of times the resolver answered that a connection should "
          "use both RDMA and encrpytion. That is not supported in this "
          "version of the client.",
          {}),
      subscription_stream_failure("/client/subscription/stream_failure",
                                  "Count of stream failures"),
      subscription_last_update("/client/subscription/last_update",
                               "Timestamp of last update received",
                               metrics::MetricDescription::MILLISECONDS) {}

RpcMetrics& GetRpcMetrics() {
  static NoDestructor<RpcMetrics> metrics;
  return *metrics;
}

std::string ErrorTypeNameOrNumber(int error_type) {
  const auto* value =
      pbrpc::ErrorType_descriptor()->FindValueByNumber(error_type);
  return value != nullptr ? value->name() : std::to_string(error_type);
}

std::string PosixErrnoNameOrNumber(int posix_errno) {
  const auto* value =
      pbrpc::POSIXErrno_descriptor()->FindValueByNumber(posix_errno);
  return value != nullptr ? value->name() : std::to_string(posix_errno);
}

std::string ErrorCodeQualifier(const pbrpc::RPCHeader_ErrorResponse& error) {
  const google::protobuf::EnumValueDescriptor* value =
      error.error_type() == pbrpc::ERRNO
          ? pbrpc::POSIXErrno_descriptor()->FindValueByNumber(
                error.posix_errno())
          : pbrpc::ErrorType_descriptor()->FindValueByNumber(
                error.error_type());
  return "code=" + (value != nullptr ? value->name() : std::string());
}

const GlobalConstant<int>& AsyncRpcCallbackThreads() {
  // The description is the system's own text, shared with the timer pool.
  static const NoDestructor<GlobalConstant<int>> constant(
      "threads.async_rpc_callback", 8,
      "Number of threads for the timer executor");
  return *constant;
}

const GlobalConstant<int>& DelayedCallThreads() {
  static const NoDestructor<GlobalConstant<int>> constant(
      "threads.delayed_call", 8,
      "Number of threads for the delayed_call executor");
  return *constant;
}

const GlobalConstant<int>& RpcLogErrorsAfter() {
  static const NoDestructor<GlobalConstant<int>> constant(
      "rpc_log_errors_after", 0,
      "Log RPC error responses after this number of attempts");
  return *constant;
}

const GlobalConstant<int>& RpcLogInternalErrorAfter() {
  static const NoDestructor<GlobalConstant<int>> constant(
      "rpc_log_internal_error_after", 1,
      "Log internal error RPC responses after this number of attempts");
  return *constant;
}

const GlobalConstant<bool>& ForceUnencryptedTrafficToRegistry() {
  static const NoDestructor<GlobalConstant<bool>> constant(
      // Off: with TLS configured, the registry is reached over TLS too
      // unless the operator chooses otherwise.
      "force-unencrypted-traffic-to-registry", false,
      "Force connections to Registry to be unencrypted");
  return *constant;
}

}  // namespace varnelo::rpc
