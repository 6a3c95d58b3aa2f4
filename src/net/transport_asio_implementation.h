// Copyright the libvarnelo authors.
//
// rpc::TransportAsioImplementation: the transport of one multi-core client
// connection over a TCP or TLS socket channel made by an rpc::AsioService.
// It resolves the target, connects with a time-out, writes requests as one
// gather list per send, reads the channel continuously in chunks and cuts
// every received frame into header, message and data views for the
// receive handler.
//
// Reading never blocks an I/O thread: a frame that has not fully arrived
// waits in its chunk (or, when larger, in a buffer of exactly its size)
// for the next asynchronous read. A record marker whose lengths exceed
// what the client accepts (net/record_marker.h) is refused before anything
// is allocated for it: the receive handler gets FAILED, reading on that
// channel stops, and the owner resets this connection alone.
//
// Every callback carries the generation of the channel it concerns: a
// channel replaced by AsyncReset reports its late errors and writes under
// its own, older generation. Each AsyncConnect reports exactly once, also
// when its time-out expires in the same event-loop pass as the connect
// completes.
//
// A transport keeps its channels, resolver and timer on one of the
// service's loops, chosen when it is made.
//
// Writes on one channel never interleave: a send that finds another in
// flight is queued behind it. SyncSendRequest and SendEmptyRPC write on
// the calling thread only when the channel is idle and not encrypted;
// otherwise they queue like an asynchronous send.
//
// Thread-safety: every method may be called from any thread. Call
// SetReceiveHandler before AsyncConnect. Callbacks, the AsyncReset
// completion included, run without a transport lock, so they may call the
// transport again. The destructor closes the
// transport and waits (at most about 5 s) for handlers in progress; after
// it no callback runs.

#ifndef VARNELO_NET_TRANSPORT_ASIO_IMPLEMENTATION_H_
#define VARNELO_NET_TRANSPORT_ASIO_IMPLEMENTATION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "net/asio_service.h"
#include "net/target_descriptor.h"
#include "net/transport_interface.h"

namespace varnelo::rpc {

class TransportAsioImplementation : public TransportInterface {
 public:
  TransportAsioImplementation(std::shared_ptr<AsioService> asio_service,
                              const TargetDescriptor& target,
                              int connect_timeout_s);
  ~TransportAsioImplementation() override;

  TransportAsioImplementation(const TransportAsioImplementation&) = delete;
  TransportAsioImplementation& operator=(const TransportAsioImplementation&) =
      delete;

  void AsyncConnect(ConnectCallback connect_callback,
                    ResolvedCallback resolved_callback,
                    int64_t generation) override;
  void AsyncSendRequest(const CallIds& call_ids, const Requests& requests,
                        SendCallback send_callback) override;
  void SyncSendRequest(const CallIds& call_ids, const Requests& requests,
                       SendCallback send_callback) override;
  Expected<void> SendEmptyRPC() override;
  void SetReceiveHandler(ReceiveHandler receive_handler) override;
  void AsyncReset(int64_t* generation, CompletionCallback callback) override;
  void AsyncClose(CompletionCallback callback) override;

  std::string GetTargetString() override;
  Expected<std::string> GetEndpointAddress() override;
  Expected<unsigned short> GetEndpointPort() override;
  Expected<std::string> GetRemoteAddress() override;
  Expected<unsigned short> GetRemotePort() override;
  Expected<std::string> GetLocalAddress() override;
  Expected<unsigned short> GetLocalPort() override;
  Expected<std::string> GetFileHandle() override;
  Expected<ChannelSecurityInformation> GetSecurityInformation() override;
  bool IsRdma() override { return false; }

 protected:
  void SendRequest(const CallIds& call_ids, const Requests& requests,
                   SendCallback send_callback, bool sync);

 private:
  class Core;
  // Shared with every pending handler, so none outlives what it touches.
  const std::shared_ptr<Core> core_;
};

// The transport of the backend "dummy": the asio transport, with every
// send asynchronous.
class TransportDummyImplementation : public TransportAsioImplementation {
 public:
  using TransportAsioImplementation::TransportAsioImplementation;
  ~TransportDummyImplementation() override;

  void AsyncSendRequest(const CallIds& call_ids, const Requests& requests,
                        SendCallback send_callback) override;
  void SyncSendRequest(const CallIds& call_ids, const Requests& requests,
                       SendCallback send_callback) override;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_TRANSPORT_ASIO_IMPLEMENTATION_H_
