// Copyright the libvarnelo authors.
//
// Emitters of the "retry_context" trace events (retry_context_tp.h), for
// the retry context and the RPC control:
//
//   TraceSendRpc(initial_call_id, method_name, call_id, target, header,
//                request);
//
// Each asks the event's state first and builds nothing while no tracing
// session enables the event, so a call site needs no test of its own. The
// messages are written in their secret-redacted text form: a trace is as
// public as a log file.
//
// Thread-safety: every function may be called from any thread.

#ifndef VARNELO_RPC_RETRY_CONTEXT_TRACE_H_
#define VARNELO_RPC_RETRY_CONTEXT_TRACE_H_

#include <cstdint>
#include <string>

#include <google/protobuf/message.h>

#include "pbrpc/RPC.pb.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/retry_context_tp.h"

namespace varnelo::rpc {

// An attempt is handed to the network client. `target` is the printed
// target descriptor; the header and the request go out multi-line.
inline void TraceSendRpc(uint32_t initial_call_id, const char* method_name,
                         uint32_t call_id, const std::string& target,
                         const pbrpc::RPCHeader& header,
                         const google::protobuf::Message& request) {
  if (lttng_ust_tracepoint_enabled(retry_context, send_rpc)) {
    const std::string header_text = ToTextRedacted(header);
    const std::string request_text = ToTextRedacted(request);
    lttng_ust_do_tracepoint(retry_context, send_rpc, initial_call_id,
                            method_name, call_id, target.c_str(),
                            header_text.c_str(), request_text.c_str());
  }
}

// The call ended with a response at `end_time_ns`, `duration_ns` after
// it began.
inline void TraceFinishRpc(uint32_t initial_call_id, const char* method_name,
                           int64_t end_time_ns, int64_t duration_ns) {
  if (lttng_ust_tracepoint_enabled(retry_context, finish_rpc)) {
    lttng_ust_do_tracepoint(retry_context, finish_rpc, initial_call_id,
                            method_name, end_time_ns, duration_ns);
  }
}

// An attempt ended with `error` (written on one line).
inline void TraceFinishErrorRpc(uint32_t initial_call_id,
                                const char* method_name,
                                const pbrpc::RPCHeader_ErrorResponse& error,
                                int64_t start_time_ns, int64_t end_time_ns,
                                int64_t duration_ns) {
  if (lttng_ust_tracepoint_enabled(retry_context, finish_error_rpc)) {
    const std::string error_text = ToShortTextRedacted(error);
    lttng_ust_do_tracepoint(retry_context, finish_error_rpc, initial_call_id,
                            method_name, error_text.c_str(), start_time_ns,
                            end_time_ns, duration_ns);
  }
}

// A response (interim or final) of call `call_id` parsed into `message`.
inline void TraceResponseParsed(uint32_t call_id, bool is_interim,
                                const google::protobuf::Message& message) {
  if (lttng_ust_tracepoint_enabled(retry_context, response_parsed)) {
    const std::string message_text = ToTextRedacted(message);
    lttng_ust_do_tracepoint(retry_context, response_parsed, call_id,
                            is_interim ? 1 : 0, message_text.c_str());
  }
}

// A response of `byte_count` bytes did not parse.
inline void TraceResponseInvalid(uint32_t call_id, bool is_interim,
                                 uint64_t byte_count) {
  if (lttng_ust_tracepoint_enabled(retry_context, response_invalid)) {
    lttng_ust_do_tracepoint(retry_context, response_invalid, call_id,
                            is_interim ? 1 : 0, byte_count);
  }
}

}  // namespace varnelo::rpc

#endif  // VARNELO_RPC_RETRY_CONTEXT_TRACE_H_
