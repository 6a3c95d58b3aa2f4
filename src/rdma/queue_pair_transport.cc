// Copyright the libvarnelo authors.

#include "rdma/queue_pair_transport.h"

#include "base/log.h"
#include "rdma/rdma_config.h"
#include "rpc/common/secret_replace_printer.h"
#include "time/clock.h"

namespace varnelo {

QueuePairTransport::QueuePairTransport(std::shared_ptr<QueuePair> queue_pair,
                                       const rpc::ConnectionKey& connection_key,
                                       ConnectExchange connect_exchange)
    : queue_pair_(std::move(queue_pair)),
      connection_key_(connection_key),
      connect_exchange_(std::move(connect_exchange)),
      liveness_(std::make_shared<Liveness>()) {
  {
    MutexLock lock(&liveness_->mutex);
    liveness_->transport = this;
  }
  queue_pair_->SetTransport(this);
}

QueuePairTransport::~QueuePairTransport() {
  {
    MutexLock lock(&liveness_->mutex);
    liveness_->transport = nullptr;
  }
  queue_pair_->SetTransport(nullptr);
}

void QueuePairTransport::AsyncConnect(ConnectCallback connect_callback,
                                      ResolvedCallback resolved_callback,
                                      int64_t generation) {
  VN_CHECK(queue_pair_ != nullptr);
  const rpc::TargetDescriptor& target = connection_key_.target_descriptor_;
  if (target.encrypt_traffic()) {
    // RDMA carries no encryption of its own.
    connect_callback(FAILED,
                     "Target requires encryption, which RDMA does not offer");
    return;
  }
  rdma_metrics::ConnectionAttempts().Increment();
  queue_pair_->SetLocalPsn(DrawRdmaRandom() & 0xffffff);
  pbrpc::ConnectQueuePairRequest request;
  *request.mutable_address() = queue_pair_->GetAddress();
  request.set_rpc_target(target.target());
  request.set_priority(connection_key_.priority_);
  request.set_is_fifo(connection_key_.is_fifo_);
  const QosSettings& qos = queue_pair_->qos_settings();
  request.mutable_qos_settings()->set_ib_traffic_class(qos.ib_traffic_class());
  request.mutable_qos_settings()->set_ib_service_level(qos.ib_service_level());
  request.mutable_qos_settings()->set_roce_dscp(qos.roce_dscp());
  VN_CHECK(connection_key_.is_fifo_ == queue_pair_->is_fifo());
  const int64_t start = Clock::Get()->SteadyNanos();
  if (resolved_callback) resolved_callback();
  connect_exchange_(
      "direct:" + target.host() + ":" + std::to_string(target.port()), request,
      [liveness = liveness_, connect_callback, generation,
       start](ConnectOutcome response) {
        MutexLock lock(&liveness->mutex);
        if (liveness->transport == nullptr) return;
        liveness->transport->ConnectResponseReceived(
            std::move(response), connect_callback, generation, start);
      });
}

void QueuePairTransport::ConnectResponseReceived(
    ConnectOutcome response, const ConnectCallback& connect_callback,
    int64_t generation, int64_t start_nanos) {
  const uint32_t number = queue_pair_->GetQueuePairNumber();
  if (!response) {
    VN_LOG(kLogWarning) << "qp=" << number << ": Server-side connect failed: "
                        << rpc::ToShortTextRedacted(response.error());
    connect_callback(FAILED, response.error().error_message());
    return;
  }
  switch (queue_pair_->Connect(response->address(), generation)) {
    case QueuePair::SUCCESS:
      rdma_metrics::ConnectionEstablished().Increment();
      rdma_metrics::ConnectLatency().Add(
          Clock::Get()->SteadyNanos() - start_nanos, 1);
      connect_callback(SUCCESS, "");
      return;
    case QueuePair::SUPERSEDED:
      VN_LOG(kLogWarning)
          << "qp=" << number
          << ": Client-side connect was superseded by another reset "
             "while connecting";
      connect_callback(ABORTED, "");
      return;
    case QueuePair::FAILED:
      VN_LOG(kLogWarning) << "qp=" << number << ": Client-side connect failed";
      connect_callback(FAILED, "Client-side connect failed, see log");
      return;
  }
}

void QueuePairTransport::AsyncSendRequest(const CallIds& call_ids,
                                          const Requests& requests,
                                          SendCallback send_callback) {
  VN_CHECK(call_ids.size() == requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    queue_pair_->SendMessage(requests[i]->send_buffers(), call_ids[i],
                             NO_RESPONSE_NUMBER, send_callback);
  }
}

void QueuePairTransport::SyncSendRequest(const CallIds& call_ids,
                                         const Requests& requests,
                                         SendCallback send_callback) {
  AsyncSendRequest(call_ids, requests, std::move(send_callback));
}

Expected<void> QueuePairTransport::SendEmptyRPC() { return {}; }

void QueuePairTransport::SetReceiveHandler(ReceiveHandler receive_handler) {
  receive_handler_ = std::move(receive_handler);
}

void QueuePairTransport::AsyncReset(int64_t* generation,
                                    CompletionCallback callback) {
  VN_CHECK(reset_handler_ == nullptr);
  reset_handler_ = std::move(callback);
  queue_pair_->Reset(generation);
}

void QueuePairTransport::AsyncClose(CompletionCallback callback) {
  VN_CHECK(close_handler_ == nullptr);
  close_handler_ = std::move(callback);
  queue_pair_->Close(false);
}

void QueuePairTransport::HandleReceivedMessage(
    TransportError error, const std::string& text, const BufferView& header,
    const BufferView& message, const BufferView& data, int64_t generation,
    int32_t response_number) {
  VN_CHECK(receive_handler_ != nullptr);
  receive_handler_(error, text, header, message, data, generation,
                   response_number, nullptr);
}

void QueuePairTransport::ResetComplete() {
  CompletionCallback handler = std::move(reset_handler_);
  reset_handler_ = nullptr;
  if (handler) handler();
}

void QueuePairTransport::CloseComplete() {
  CompletionCallback handler = std::move(close_handler_);
  close_handler_ = nullptr;
  if (handler) handler();
}

std::string QueuePairTransport::GetTargetString() {
  return "rdma:" + connection_key_.target_descriptor_.ToString();
}

Expected<std::string> QueuePairTransport::GetEndpointAddress() {
  const rpc::TargetDescriptor& target = connection_key_.target_descriptor_;
  VN_CHECK(target.IsValid()) << "connection_key_.target_descriptor_";
  return target.host();
}

Expected<unsigned short> QueuePairTransport::GetEndpointPort() {
  return connection_key_.target_descriptor_.port();
}

Expected<std::string> QueuePairTransport::GetRemoteAddress() {
  return Unexpected("Not supported for RDMA");
}

Expected<unsigned short> QueuePairTransport::GetRemotePort() {
  return Unexpected("Not supported for RDMA");
}

Expected<std::string> QueuePairTransport::GetLocalAddress() {
  return Unexpected("NA");
}

Expected<unsigned short> QueuePairTransport::GetLocalPort() {
  return Unexpected("Not supported for RDMA");
}

Expected<std::string> QueuePairTransport::GetFileHandle() {
  return "qp=" + std::to_string(queue_pair_->GetQueuePairNumber());
}

Expected<ChannelSecurityInformation>
QueuePairTransport::GetSecurityInformation() {
  return Unexpected("NA");
}

}  // namespace varnelo
