// Copyright the libvarnelo authors.

#include "rpc/retry_context_trace.h"

#include <gtest/gtest.h>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {
namespace {

// Without a tracing session nothing enables the events, and the emitters
// return at the state check (under ASan: without touching the messages'
// texts).
TEST(RetryContextTraceTest, EventsAreOffWithoutASession) {
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, send_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, finish_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, finish_error_rpc));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, response_parsed));
  EXPECT_FALSE(lttng_ust_tracepoint_enabled(retry_context, response_invalid));

  pbrpc::RPCHeader header;
  header.set_call_id(7);
  pbrpc::RenewedExternalUrl request;
  request.set_url("https://store.example/signed?sig=not-for-traces");
  TraceSendRpc(7, "renew", 8, "target@host:1", header, request);
  TraceFinishRpc(7, "renew", 2000, 1000);
  TraceFinishErrorRpc(7, "renew", pbrpc::RPCHeader_ErrorResponse(), 1000, 2000,
                      1000);
  TraceResponseParsed(8, true, request);
  TraceResponseInvalid(8, false, 12);
}

}  // namespace
}  // namespace varnelo::rpc
