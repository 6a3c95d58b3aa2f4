// Copyright the libvarnelo authors.

#include "net/multi_client.h"

#include <algorithm>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "net/asio_service.h"
#include "net/client.h"
#include "net/client_request.h"
#include "net/connection_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/ssl_options.h"
#include "tasks/registered_timer.h"

namespace varnelo::rpc {
namespace {

constexpr int64_t kMonitorRefreshIntervalMs = 20000;
constexpr int64_t kMonitorPingTimeoutMs = 15000;

GlobalConstant<int> multiclient_nr_clients(
    "multiclient_nr_clients", 4,
    "Number of Sockets client objects in the old network client. This is "
    "roughly the number of connections opened to one target");
GlobalConstant<int> multiclient_nr_queue_pair_clients(
    "multiclient_nr_queue_pair_clients", 4,
    "Number of RDMA Queue Pair Client objects in the old network client. This "
    "is roughly the number of connections opened to one target");
GlobalConstant<int> multiclient_refresh_ms(
    "multiclient_refresh_ms", 5000,
    "Refresh time in ms. Mainly used for refreshing metrics currently.");

GaugeMetricWithStats worker_load_average_metric(
    "/rpc/worker_load_average", "Average worker load in percent.", {});
GaugeMetricWithStats worker_load_max_metric("/rpc/worker_load_max",
                                            "Max worker load in percent.", {});
HistogramMetric worker_load_metric(
    "/rpc/worker_load", "Number of workers with the given percent load",
    metrics::MetricDescription::NO_UNIT, LoadPercentBounds(), {});
int64_t RefreshDelayMs() {
  return std::clamp<int64_t>(multiclient_refresh_ms.Get(), 1,
                             kSecondsInDay * kSecondsInMilliseconds - 1);
}

}  // namespace

MultiClient::MultiClient(int64_t connect_timeout_s, int64_t check_interval_s,
                         int64_t linger_timeout_s,
                         std::shared_ptr<SSLOptions> ssl_options,
                         QueuePairClientSetup rdma) {
  refresh_timer_ = std::make_shared<RegisteredTimer>(
      "MultiClient::RefreshMetrics", [this] { RefreshMetrics(); });
  // Pings travel in the clear whatever the connections do.
  asio_service_ =
      std::make_shared<AsioService>(std::make_shared<SSLOptions>(), 1);
  endpoint_monitor_ = std::make_shared<EndpointMonitor>(
      asio_service_, kMonitorRefreshIntervalMs, kMonitorPingTimeoutMs);
  const int nr_clients = multiclient_nr_clients.Get();
  for (int i = 0; i < nr_clients; ++i) {
    clients_.push_back(std::make_unique<Client>(
        connect_timeout_s, check_interval_s, linger_timeout_s, ssl_options,
        Client::kThreadName + std::to_string(i), endpoint_monitor_, this));
  }
  if (clients_.empty()) {
    VN_LOG(kLogError) << "multiclient_nr_clients is " << nr_clients
                      << ": this network client refuses every request";
  }
  if (rdma.make_client) {
    const int nr_queue_pair_clients = multiclient_nr_queue_pair_clients.Get();
    for (int i = 0; i < nr_queue_pair_clients; ++i) {
      queue_pair_clients_.push_back(rdma.make_client(endpoint_monitor_));
    }
    if (rdma.register_repository) rdma.register_repository();
    unregister_repository_ = std::move(rdma.unregister_repository);
  }
  GetDefaultTimer()->Schedule(refresh_timer_, RefreshDelayMs());
}

MultiClient::~MultiClient() {
  // Waits for a refresh that is running; none starts afterwards.
  refresh_timer_->Cancel();
  endpoint_monitor_.reset();
  if (unregister_repository_) unregister_repository_();
  queue_pair_clients_.clear();
  clients_.clear();
}

void MultiClient::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  if (request->target_descriptor().use_rdma() &&
      !request->target_descriptor().encrypt_traffic() &&
      !queue_pair_clients_.empty()) {
    if (request->connection_key().is_fifo_) {
      queue_pair_clients_.front()->SendRequest(request);
    } else {
      queue_pair_clients_[request->call_id() % queue_pair_clients_.size()]
          ->SendRequest(request);
    }
    return;
  }
  VN_CHECK(!request->connection_key().is_fifo_)
      << "The client is not expected to use FIFO channels";
  if (clients_.empty()) {
    throw ClientStoppedException(
        "RPC client has no socket clients (multiclient_nr_clients < 1)");
  }
  const uint64_t pick =
      request->socket_client_turn() >= 0
          ? static_cast<uint64_t>(request->socket_client_turn())
          : request->call_id();
  const size_t index = pick % clients_.size();
  request->set_socket_client(static_cast<int64_t>(index));
  clients_[index]->SendRequest(request);
}

std::shared_ptr<TargetConnectionPool> MultiClient::GetTargetConnectionPool(
    const TargetDescriptor& /*target*/) {
  return nullptr;
}

void MultiClient::SetRpcChannelFactory(RpcChannelFactory* factory) {
  for (auto& client : queue_pair_clients_)
    client->SetRpcChannelFactory(factory);
}

std::shared_ptr<EndpointMonitor> MultiClient::GetEndpointMonitor() {
  return endpoint_monitor_;
}

bool MultiClient::IsEndpointDead(const std::string& host, uint16_t port) {
  return endpoint_monitor_->IsDead(host, port);
}

void MultiClient::Start() {
  for (auto& client : clients_) client->Start();
  for (auto& client : queue_pair_clients_) client->Start();
}

void MultiClient::Stop() {
  for (auto& client : queue_pair_clients_) client->Stop();
  for (auto& client : clients_) client->Stop();
}

void MultiClient::RegisterUnknownResponse(uint32_t call_id,
                                          std::string receiver_name,
                                          std::string receiver_details,
                                          std::string response) {
  unknown_responses_.Register(call_id, std::move(receiver_name),
                              std::move(receiver_details), std::move(response));
}

std::vector<uint32_t> MultiClient::GetUnknownCallIds() const {
  return unknown_responses_.GetCallIds();
}

void MultiClient::FoundUnknownResponse(const ClientRequest& request,
                                       const std::string& sender_name,
                                       const std::string& sender_details) {
  unknown_responses_.Found(request, sender_name, sender_details);
}

void MultiClient::DropExpiredUnknownResponses() {
  unknown_responses_.DropExpired();
}

void MultiClient::RefreshMetrics() {
  worker_load_metric.Reset();
  Client::ResetConnectionLoadMetric();
  int64_t max_load = 0;
  int64_t sum = 0;
  for (auto& client : clients_) {
    client->UpdateLoad();
    const int64_t load = client->load();
    worker_load_metric.Add(load, 1);
    max_load = std::max(max_load, load);
    sum += load;
  }
  worker_load_average_metric.Set(
      clients_.empty() ? 0 : sum / static_cast<int64_t>(clients_.size()));
  worker_load_max_metric.Set(max_load);
  DropExpiredUnknownResponses();
  refresh_timer_->RescheduleWithDefaultJitter(RefreshDelayMs());
}

}  // namespace varnelo::rpc
