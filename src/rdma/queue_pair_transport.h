// Copyright the libvarnelo authors.
//
// QueuePairTransport: the rpc::TransportInterface of one connection over an
// RDMA queue pair. Connecting exchanges queue-pair addresses with the peer
// through one RPC (VerbsService::connectQueuePair over TCP to the peer's
// "direct:" target) and then connects the local queue pair; sending hands
// each request's frame to the queue pair as one message; received messages
// and the queue pair's error reports go to the receive handler; reset and
// close drain the queue pair and call back when the drain is done.
//
// The exchange itself is the creator's: this layer lies below the call
// layer that makes RPC channels, so the creator passes the function that
// sends the request and reports the answer.
//
// A target that requires encryption is refused: RDMA traffic is not
// encrypted.
//
// Thread-safety: driven by one connection handle; the queue pair calls
// back from the completion threads. The handler slots follow the protocol
// of the handle (set before the operation that uses them). An answer to
// the connect exchange that arrives after the transport is gone is dropped;
// the destructor waits for one that is being handled.

#ifndef VARNELO_RDMA_QUEUE_PAIR_TRANSPORT_H_
#define VARNELO_RDMA_QUEUE_PAIR_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>

#include "base/expected.h"
#include "base/thread_annotations.h"
#include "net/target_descriptor.h"
#include "net/transport_interface.h"
#include "pbrpc/RPC.pb.h"
#include "pbrpc/VERBS.pb.h"
#include "rdma/queue_pair.h"
#include "threads/mutex.h"

namespace varnelo {

class QueuePairTransport : public rpc::TransportInterface,
                           public QueuePairTransportCallbacks {
 public:
  // The peer's answer, or the error response of the exchange.
  using ConnectOutcome = tl::expected<pbrpc::ConnectQueuePairResponse,
                                      pbrpc::RPCHeader::ErrorResponse>;
  using ConnectDone = std::function<void(ConnectOutcome)>;
  // Sends the request to "direct:" host ":" port and reports the answer or
  // the error text exactly once.
  using ConnectExchange = std::function<void(
      const std::string& direct_target,
      const pbrpc::ConnectQueuePairRequest& request, ConnectDone done)>;

  QueuePairTransport(std::shared_ptr<QueuePair> queue_pair,
                     const rpc::ConnectionKey& connection_key,
                     ConnectExchange connect_exchange);
  ~QueuePairTransport() override;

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
  bool IsRdma() override { return true; }

  void HandleReceivedMessage(TransportError error, const std::string& text,
                             const BufferView& header,
                             const BufferView& message, const BufferView& data,
                             int64_t generation,
                             int32_t response_number) override;
  void ResetComplete() override;
  void CloseComplete() override;

  const std::shared_ptr<QueuePair>& queue_pair() const { return queue_pair_; }

 private:
  // Shared with the outstanding connect exchanges.
  struct Liveness {
    Mutex mutex;
    QueuePairTransport* transport GUARDED_BY(mutex);
  };

  void ConnectResponseReceived(ConnectOutcome response,
                               const ConnectCallback& connect_callback,
                               int64_t generation, int64_t start_nanos);

  std::shared_ptr<QueuePair> queue_pair_;
  const rpc::ConnectionKey connection_key_;
  const ConnectExchange connect_exchange_;
  ReceiveHandler receive_handler_;
  CompletionCallback reset_handler_;
  CompletionCallback close_handler_;
  const std::shared_ptr<Liveness> liveness_;
};

}  // namespace varnelo

#endif  // VARNELO_RDMA_QUEUE_PAIR_TRANSPORT_H_
