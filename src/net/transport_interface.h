// Copyright the libvarnelo authors.
//
// rpc::TransportInterface: the byte-moving layer under one connection of
// the multi-core client. It connects to one target, writes framed
// requests, reads framed responses and hands each received message, cut
// into its header, message and data views, to the receive handler. It
// checks nothing of what it carries; checksums and headers are the
// receive handler's (ParseRpcResponse, net/rpc_frame.h).
//
//   transport->SetReceiveHandler(on_message);
//   transport->AsyncConnect(on_connected, on_resolved, generation);
//   transport->AsyncSendRequest(call_ids, requests, on_sent);
//   ...
//   int64_t generation;
//   transport->AsyncReset(&generation, on_reset);  // then connect again
//   transport->AsyncClose(on_closed);              // final
//
// Every callback carries a TransportError, a text and the transport's
// reset generation at the time of the call. The owner compares that
// generation with its own and drops callbacks of a superseded connection:
// after AsyncReset, errors of the replaced channel still arrive, under the
// older generation.
//
// Thread-safety: implementations may be called from any thread. Callbacks
// run on the transport's I/O threads, several possibly at once, and with
// no transport lock held, so they may call the transport again.

#ifndef VARNELO_NET_TRANSPORT_INTERFACE_H_
#define VARNELO_NET_TRANSPORT_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/expected.h"
#include "net/buffer_view.h"
#include "net/channel_security_information.h"
#include "net/client_request.h"
#include "threads/trace_log.h"

namespace varnelo::rpc {

class TransportInterface {
 public:
  enum TransportError {
    // The text is empty.
    SUCCESS = 0,
    // The transport is closed, the operation was cancelled, or the peer
    // ended the connection.
    ABORTED = 1,
    // A resolver, connect or socket error, or a frame the transport
    // refused; the text describes it.
    FAILED = 2,
    CONNECT_TIMEOUT = 4,
    // The text is the TLS library's error or the reason a certificate or
    // cipher was refused.
    TLS_FAILURE = 5,
  };

  // The response number of a message that carries none.
  static constexpr int NO_RESPONSE_NUMBER = -1;

  using ConnectCallback =
      std::function<void(TransportError, const std::string&)>;
  // Run once the target's address is known, before the connect starts.
  using ResolvedCallback = std::function<void()>;
  using SendCallback = std::function<void(
      const std::vector<unsigned int>& call_ids, TransportError,
      const std::string& text, long generation)>;
  // On an error the three views are empty and the trace is null.
  using ReceiveHandler = std::function<void(
      TransportError, const std::string& text, const BufferView& header,
      const BufferView& message, const BufferView& data, long generation,
      int response_number, TraceLog* trace)>;
  using CompletionCallback = std::function<void()>;

  using CallIds = std::vector<unsigned int>;
  using Requests = std::vector<std::shared_ptr<ClientRequest>>;

  virtual ~TransportInterface() = default;

  // Resolves and connects; reading starts once connected. `generation` is
  // the caller's reset generation (used by transports that tag their
  // packets with it).
  virtual void AsyncConnect(ConnectCallback connect_callback,
                            ResolvedCallback resolved_callback,
                            int64_t generation) = 0;
  // Writes the requests' buffers as one gather list; the callback gets
  // the call ids back.
  virtual void AsyncSendRequest(const CallIds& call_ids,
                                const Requests& requests,
                                SendCallback send_callback) = 0;
  // The same, written on the calling thread.
  virtual void SyncSendRequest(const CallIds& call_ids,
                               const Requests& requests,
                               SendCallback send_callback) = 0;
  // An empty record marker (a keep-alive), written synchronously.
  virtual Expected<void> SendEmptyRPC() = 0;
  virtual void SetReceiveHandler(ReceiveHandler receive_handler) = 0;
  // Replaces the connection: stores the new generation in *generation and
  // runs `callback`. The owner connects again afterwards.
  virtual void AsyncReset(int64_t* generation, CompletionCallback callback) = 0;
  // Final: later connects and sends report ABORTED.
  virtual void AsyncClose(CompletionCallback callback) = 0;

  // "host:port".
  virtual std::string GetTargetString() = 0;
  // The address the last resolution chose; "No endpoint" before.
  virtual Expected<std::string> GetEndpointAddress() = 0;
  virtual Expected<unsigned short> GetEndpointPort() = 0;
  // The channel's queries; "No socket" without a channel.
  virtual Expected<std::string> GetRemoteAddress() = 0;
  virtual Expected<unsigned short> GetRemotePort() = 0;
  virtual Expected<std::string> GetLocalAddress() = 0;
  virtual Expected<unsigned short> GetLocalPort() = 0;
  virtual Expected<std::string> GetFileHandle() = 0;
  virtual Expected<ChannelSecurityInformation> GetSecurityInformation() = 0;
  virtual bool IsRdma() = 0;
};

// "SUCCESS", "ABORTED", "FAILED", "CONNECT_TIMEOUT", "TLS_FAILURE".
const char* TransportErrorName(TransportInterface::TransportError error);

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TRANSPORT_INTERFACE_H_
