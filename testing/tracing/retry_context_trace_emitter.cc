// Copyright the libvarnelo authors.
//
// An application of the tracing test: loads the probe library (as a
// tracing session's preload would), waits for its registration with the
// session daemon, and emits each "retry_context" event once with known
// values. The probe library is the one named by the first argument, else
// the one of the build. Exit codes: 0 emitted, 2 the probe library did not
// load, 3 no event was enabled.

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "metadata/MRCHIGHLEVEL.pb.h"
#include "pbrpc/RPC.pb.h"
#include "rpc/retry_context_trace.h"

int main(int argc, char** argv) {
  // Registration waits for the session daemon up to this long.
  setenv("LTTNG_UST_REGISTER_TIMEOUT", "30000", 0);
  const char* probe_library = argc > 1 ? argv[1] : VARNELO_TRACE_PROBE_LIBRARY;
  if (dlopen(probe_library, RTLD_NOW | RTLD_GLOBAL) == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  if (!lttng_ust_tracepoint_enabled(retry_context, send_rpc)) return 3;

  using namespace varnelo;
  pbrpc::RPCHeader header;
  header.set_call_id(8);
  header.mutable_request_header()->set_rpc_target("volume-7");
  pbrpc::RenewedExternalUrl request;
  request.set_global_file_id("volume:42");
  request.set_url("https://store.example/object?signature=not-for-traces");
  pbrpc::RPCHeader_ErrorResponse error;
  error.set_error_type(pbrpc::IO_ERROR);
  error.set_error_message("disk on fire");

  rpc::TraceSendRpc(7, "renewExternalUrls", 8, "mrc-1@10.0.0.1:32636", header,
                    request);
  rpc::TraceFinishErrorRpc(7, "renewExternalUrls", error, 1000, 2500, 1500);
  rpc::TraceFinishRpc(7, "renewExternalUrls", 4000, 3000);
  rpc::TraceResponseParsed(9, true, request);
  rpc::TraceResponseInvalid(9, false, 77);
  std::printf("emitted\n");
  // The tracer's threads end with the process; its memory is not ours
  // to account for.
  std::fflush(stdout);
  std::_Exit(0);
}
