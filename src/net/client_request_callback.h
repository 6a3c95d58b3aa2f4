// Copyright the libvarnelo authors.
//
// rpc::ClientRequestCallback: how a request tells its call that it ended.
// The call layer implements it (one retry context per call); the network
// clients call exactly one of Finish and OnFailure per request, possibly
// after any number of OnInterimResponse calls, and never touch the request
// afterwards.
//
// With `run_inline` true the call's completion runs on the calling thread;
// otherwise on the call's callback executor.
//
// Thread-safety: called from the network client's threads; implementations
// synchronise with their callers themselves.

#ifndef VARNELO_NET_CLIENT_REQUEST_CALLBACK_H_
#define VARNELO_NET_CLIENT_REQUEST_CALLBACK_H_

#include <vector>

#include "net/buffer_view.h"
#include "pbrpc/RPC.pb.h"

namespace varnelo::rpc {

class ClientRequestCallback {
 public:
  virtual ~ClientRequestCallback() = default;

  // The final response.
  virtual void Finish(const pbrpc::RPCHeader& header, BufferView message,
                      std::vector<BufferView> data, bool run_inline) = 0;
  // One part of a streamed response; the request stays in flight.
  virtual void OnInterimResponse(const pbrpc::RPCHeader& header,
                                 BufferView message,
                                 std::vector<BufferView> data,
                                 bool run_inline) = 0;
  // `from_server`: the service answered with this error; false for a
  // failure made on the client side (time-out, cancellation, lost
  // connection, stopped client).
  virtual void OnFailure(const pbrpc::RPCHeader::ErrorResponse& error,
                         bool run_inline, bool from_server) = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_CLIENT_REQUEST_CALLBACK_H_
