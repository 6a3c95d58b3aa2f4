// Copyright the libvarnelo authors.
//
// The tracepoint provider "retry_context": the events of an RPC call's
// attempts and of the parsing of its response. The library holds the
// tracepoints (retry_context_trace.cc) and loads the tracepoint library at
// run time when it is present; the probes, which write the events, are the
// separate library libvarnelo_retry_context_tp.so that a tracing session
// preloads. Without it, or without a session that enables the events, a
// tracepoint costs one load of its state.
//
// Texts are the secret-redacted forms of the messages (see
// retry_context_trace.h); times are monotonic nanoseconds.
//
// This header follows the tracepoint library's protocol: it is read more
// than once, so it has no ordinary include guard.

#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER retry_context

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "rpc/retry_context_tp.h"

#if !defined(VARNELO_RPC_RETRY_CONTEXT_TP_H_) || \
    defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define VARNELO_RPC_RETRY_CONTEXT_TP_H_

#include <stdint.h>

#include <lttng/tracepoint.h>

// An attempt handed to the network client.
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, send_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name,
                      uint32_t, call_id, const char*, target, const char*,
                      rpc_header, const char*, request),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
            lttng_ust_field_string(method_name, method_name)
                lttng_ust_field_integer(uint32_t, call_id, call_id)
                    lttng_ust_field_string(target, target)
                        lttng_ust_field_string(rpc_header, rpc_header)
                            lttng_ust_field_string(request, request)))

// A call that ended with a response.
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name,
                      int64_t, end_time_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
            lttng_ust_field_string(method_name, method_name)
                lttng_ust_field_integer(int64_t, end_time_ns, end_time_ns)
                    lttng_ust_field_integer(int64_t, duration_ns, duration_ns)))

// An attempt that ended with an error (the call may go on with another).
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, finish_error_rpc,
    LTTNG_UST_TP_ARGS(uint32_t, initial_call_id, const char*, method_name,
                      const char*, error, int64_t, start_time_ns, int64_t,
                      end_time_ns, int64_t, duration_ns),
    LTTNG_UST_TP_FIELDS(
        lttng_ust_field_integer(uint32_t, initial_call_id, initial_call_id)
            lttng_ust_field_string(method_name,
                                   method_name) lttng_ust_field_string(error,
                                                                       error)
                lttng_ust_field_integer(int64_t, start_time_ns, start_time_ns)
                    lttng_ust_field_integer(int64_t, end_time_ns, end_time_ns)
                        lttng_ust_field_integer(int64_t, duration_ns,
                                                duration_ns)))

// A response (or an interim response) that parsed.
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, response_parsed,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, int, is_interim, const char*, message),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_integer(int, is_interim, is_interim)
                                lttng_ust_field_string(message, message)))

// A response that did not parse.
LTTNG_UST_TRACEPOINT_EVENT(
    retry_context, response_invalid,
    LTTNG_UST_TP_ARGS(uint32_t, call_id, int, is_interim, uint64_t, byte_count),
    LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(uint32_t, call_id, call_id)
                            lttng_ust_field_integer(int, is_interim, is_interim)
                                lttng_ust_field_integer(uint64_t, byte_count,
                                                        byte_count)))

#endif  // VARNELO_RPC_RETRY_CONTEXT_TP_H_

#include <lttng/tracepoint-event.h>
