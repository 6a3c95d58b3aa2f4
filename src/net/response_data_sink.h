// Copyright the libvarnelo authors.
//
// rpc::ResponseDataSink: where the data of a call's final response lands
// instead of a pool buffer, and who looks at it while it arrives. A reader
// that knows its destination spares the copy out of the pool buffer, and
// checks each part while it is still in the cache of the thread that
// received it, while the peer still sends the rest.
//
//   sink.DataDestination(length) -> memory the data is read into
//   sink.DataArrived(received)   -> once per part, `received` growing to
//                                   `length`
//
// Only a transport that reads the data itself asks the sink (a TCP or TLS
// connection of rpc::Client); others hand the data over in their own
// buffers, so the owner of the sink must tell the two apart by where the
// response's data lies. An attempt that fails after the sink's memory took
// part of its data leaves those bytes there: the memory holds nothing
// until the call has succeeded, and the next attempt starts again with
// DataDestination.
//
// The connection writes into the sink's memory only while the request is
// in flight: neither a cancellation nor a time-out ends the request while
// its data is being read, the connection's reset waits until its reads have
// returned. So the memory must stay valid until the call has completed.
//
// Thread-safety: both methods run on the connection's loop thread, one
// attempt at a time; the call's completion orders them before the caller's
// look at the results.

#ifndef VARNELO_NET_RESPONSE_DATA_SINK_H_
#define VARNELO_NET_RESPONSE_DATA_SINK_H_

#include <cstdint>

#include "net/buffer_view.h"

namespace varnelo::rpc {

class ResponseDataSink {
 public:
  virtual ~ResponseDataSink() = default;

  // Memory for the `length` data bytes of a final, successful response:
  // a view of exactly `length` bytes, or an empty view when the sink does
  // not take them (they go into a pool buffer then). Starts a new attempt.
  virtual BufferView DataDestination(int64_t length) = 0;
  // The first `received` bytes of the memory DataDestination handed out
  // hold the response's data; called in growing steps, the last with the
  // whole length.
  virtual void DataArrived(int64_t received) = 0;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_RESPONSE_DATA_SINK_H_
