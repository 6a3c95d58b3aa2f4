// Copyright the libvarnelo authors.

#include "rdma/queue_pair_client.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "net/client_request.h"
#include "net/endpoint_monitor.h"
#include "net/ip_address.h"
#include "tasks/registered_timer.h"
#include "threads/trace_log.h"
#include "time/clock.h"

namespace varnelo {

QueuePairClient::QueuePairClient(
    VerbsContexts* verbs_contexts, CompletionHandler* completion_handler,
    QueuePairRepository* queue_pair_repository,
    std::shared_ptr<rpc::EndpointMonitor> endpoint_monitor,
    VerbsServiceConnector connector)
    : verbs_contexts_(verbs_contexts),
      completion_handler_(completion_handler),
      endpoint_monitor_(std::move(endpoint_monitor)),
      connection_by_target_(DefaultStripeLockCount()),
      queue_pair_repository_(queue_pair_repository),
      connector_(std::move(connector)) {
  periodic_timer_ = std::make_shared<RegisteredTimer>(
      "QueuePairClient::RunPeriodicChecks", [this] { RunPeriodicChecks(); },
      /*non_blocking=*/true);
}

QueuePairClient::~QueuePairClient() {
  periodic_timer_->Cancel();
  VN_CHECK(connection_by_target_.empty());
  VN_CHECK(closing_connections_.empty());
  VN_CHECK(queue_pair_repository_->empty());
}

void QueuePairClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  VN_CHECK(channel_factory_.load() == nullptr) << "channel_factory_ == nullptr";
  VN_CHECK(factory != nullptr);
  channel_factory_.store(factory);
}

void QueuePairClient::Start() {
  VN_CHECK(channel_factory_.load() != nullptr)
      << "Call SetRpcChannelFactory() before calling Start()!";
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      periodic_timer_, check_interval_s_ * kSecondsInMilliseconds);
}

std::shared_ptr<rpc::TargetConnectionPool>
QueuePairClient::GetTargetConnectionPool(
    const rpc::TargetDescriptor& /*target*/) {
  return nullptr;
}

std::shared_ptr<rpc::EndpointMonitor> QueuePairClient::GetEndpointMonitor() {
  return endpoint_monitor_;
}

bool QueuePairClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return endpoint_monitor_->IsDead(host, port);
}

void QueuePairClient::SendRequest(
    const std::shared_ptr<rpc::ClientRequest>& request) {
  TraceScope trace("QueuePairClient::SendRequestUsingQueuePair");
  const rpc::ConnectionKey& key = request->connection_key();
  VN_CHECK(key.target_descriptor_.use_rdma()) << "target_desc.use_rdma()";
  std::shared_ptr<rpc::ConnectionHandle> handle;
  connection_by_target_.CreateAndOrUpdateAndCopy(
      key,
      [this, &key](std::shared_ptr<rpc::ConnectionHandle>* value,
                   bool /*created*/) { CreateConnectionIfMissing(key, value); },
      &handle, nullptr);
  if (handle != nullptr) {
    handle->SendRequest(request);
    return;
  }
  // An empty entry would outlive a stopped client, whose timer no longer
  // sweeps it, and trip the destructor's check.
  connection_by_target_.UpdateAndMaybeErase(
      key, [](std::shared_ptr<rpc::ConnectionHandle>* value) {
        return *value == nullptr;
      });
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(pbrpc::NETWORK_ERROR);
  error.set_error_message("Could not connect to " +
                          key.target_descriptor_.ToString());
  request->callback()->OnFailure(error, /*run_inline=*/false,
                                 /*from_server=*/false);
}

void QueuePairClient::CreateConnectionIfMissing(
    const rpc::ConnectionKey& key,
    std::shared_ptr<rpc::ConnectionHandle>* value) {
  if (*value != nullptr) return;
  if (!RegisterUser()) {
    VN_LOG(kLogWarning)
        << "not creating connection on client that is currently closing";
    return;
  }
  const rpc::TargetDescriptor& target = key.target_descriptor_;
  const IpAddress address(target.host());
  if (!address.IsValid()) {
    // The device is chosen by the route to the host's address.
    VN_LOG(kLogError) << "RDMA target " << target.ToString()
                      << " does not name its host by an IP address";
    UnregisterUser();
    return;
  }
  const int context_id = verbs_contexts_->GetContextIdForRemoteAddress(address);
  VerbsContext* context = verbs_contexts_->GetContext(context_id);
  ibv_cq* completion_queue =
      completion_handler_->GetCompletionQueue(context_id);
  std::shared_ptr<QueuePair> queue_pair =
      QueuePair::CreateForClient(context, completion_queue, target.target(),
                                 key.is_fifo_, target.qos_settings());
  if (queue_pair == nullptr) {
    VN_LOG(kLogError) << "Could not create Queue Pair";
    UnregisterUser();
    return;
  }
  auto transport = std::make_unique<QueuePairTransport>(
      queue_pair, key,
      [this](const std::string& direct_target,
             const pbrpc::ConnectQueuePairRequest& request,
             QueuePairTransport::ConnectDone done) {
        ConnectQueuePair(direct_target, request, std::move(done));
      });
  auto handle = std::make_shared<rpc::ConnectionHandle>(
      target, endpoint_monitor_, std::move(transport),
      kMaxReconnectDelaySeconds, kSendBatchSize, /*inline_callbacks=*/false,
      nullptr, [this] { UnregisterUser(); });
  *value = handle;
  handle->Connect();
  queue_pair_repository_->Add(queue_pair);
}

void QueuePairClient::ConnectQueuePair(
    const std::string& target, const pbrpc::ConnectQueuePairRequest& request,
    QueuePairTransport::ConnectDone done) {
  connector_(channel_factory_.load(), target, request, std::move(done));
}

void QueuePairClient::RunPeriodicChecks() {
  CheckConnections(Clock::Get()->SteadyCoarseNanos());
  periodic_timer_->Reschedule(check_interval_s_ * kSecondsInMilliseconds);
}

void QueuePairClient::CheckConnections(int64_t now_nanos) {
  const int64_t cutoff = now_nanos - int64_t{idle_timeout_s_} * kNanosPerSecond;
  connection_by_target_.IterateAndMaybeErase(
      [this, cutoff](std::shared_ptr<rpc::ConnectionHandle>* value,
                     const rpc::ConnectionKey& /*key*/) {
        return MaybeCloseIdleConnection(cutoff, value);
      });
  for (auto it = connection_by_target_.KeysBegin(); it; ++it) {
    std::shared_ptr<rpc::ConnectionHandle> handle;
    it.UpdateCurrent([&handle](std::shared_ptr<rpc::ConnectionHandle>* value) {
      handle = *value;
    });
    if (handle == nullptr) continue;
    handle->CheckKeepAlive();
    handle->CheckTimeouts();
  }
  ReleaseClosedConnections();
}

bool QueuePairClient::MaybeCloseIdleConnection(
    int64_t cutoff_nanos, std::shared_ptr<rpc::ConnectionHandle>* value) {
  if (*value == nullptr) return true;
  if (value->use_count() > 1) return false;
  if (!(*value)->IsIdleSince(cutoff_nanos)) return false;
  (*value)->CloseInactive();
  closing_connections_.push_back(std::move(*value));
  return true;
}

void QueuePairClient::ReleaseClosedConnections() {
  size_t i = 0;
  while (i < closing_connections_.size()) {
    if (closing_connections_[i]->IsClosed()) {
      RemoveConnectionFromQueuePairRepository(closing_connections_[i].get());
      closing_connections_[i] = std::move(closing_connections_.back());
      closing_connections_.pop_back();
    } else {
      ++i;
    }
  }
}

void QueuePairClient::RemoveConnectionFromQueuePairRepository(
    rpc::ConnectionHandle* handle) {
  rpc::TransportInterface* transport = handle->transport();
  VN_CHECK(transport != nullptr) << "transport != nullptr: " << *handle;
  auto* queue_pair_transport = dynamic_cast<QueuePairTransport*>(transport);
  VN_CHECK(queue_pair_transport != nullptr)
      << "Non QueuePairTransport connection in QueuePairClient: " << *handle;
  const std::shared_ptr<QueuePair>& queue_pair =
      queue_pair_transport->queue_pair();
  queue_pair_repository_->Remove(queue_pair->GetVerbsContextId(),
                                 queue_pair->GetQueuePairNumber());
}

bool QueuePairClient::RegisterUser() {
  ReaderLock lock(&closing_mutex_);
  if (closing_) return false;
  const int32_t previous = num_users_.fetch_add(1);
  VN_CHECK(previous > 0) << "previous_num_users_ > 0: " << previous;
  return true;
}

void QueuePairClient::UnregisterUser() {
  const int32_t previous = num_users_.fetch_sub(1);
  VN_CHECK(previous >= 1) << "previous_num_users >= 1: " << previous;
  if (previous != 1) return;
  {
    ReaderLock lock(&closing_mutex_);
    VN_CHECK(closing_);
  }
  stop_semaphore_.Post();
}

void QueuePairClient::Stop() {
  periodic_timer_->Cancel();
  {
    WriterLock lock(&closing_mutex_);
    closing_ = true;
  }
  UnregisterUser();
  CloseAllAndWait();
  connection_by_target_.Iterate(
      [this](std::shared_ptr<rpc::ConnectionHandle>* value,
             const rpc::ConnectionKey&) {
        if (*value != nullptr)
          RemoveConnectionFromQueuePairRepository(value->get());
      });
  for (const auto& handle : closing_connections_) {
    RemoveConnectionFromQueuePairRepository(handle.get());
  }
  connection_by_target_.Clear();
  closing_connections_.clear();
}

void QueuePairClient::CloseAllAndWait() {
  // Copies: a close may complete on this thread and run the close callback,
  // which must not find a stripe lock held.
  std::vector<std::shared_ptr<rpc::ConnectionHandle>> handles;
  connection_by_target_.Iterate(
      [&handles](std::shared_ptr<rpc::ConnectionHandle>* value,
                 const rpc::ConnectionKey&) {
        if (*value != nullptr) handles.push_back(*value);
      });
  for (const auto& handle : handles) {
    handle->Close(pbrpc::NETWORK_ERROR, "QueuePairClient was stopped");
  }
  VN_LOG(kLogInfo) << "QueuePairClient waiting for stop semaphore";
  stop_semaphore_.Wait();
  VN_LOG(kLogInfo) << "QueuePairClient got stop semaphore";
}

std::shared_ptr<rpc::ConnectionHandle> QueuePairClient::GetConnection(
    const rpc::ConnectionKey& key) {
  std::shared_ptr<rpc::ConnectionHandle> handle;
  connection_by_target_.Find(key, &handle);
  return handle;
}

}  // namespace varnelo
