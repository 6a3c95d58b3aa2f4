// Copyright the libvarnelo authors.

#include "net/client.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include <asio/post.hpp>

#include "base/exceptions.h"
#include "base/log.h"
#include "metrics/histogram_metric.h"
#include "net/client_connection.h"
#include "net/client_request.h"
#include "net/connection_metrics.h"
#include "net/endpoint_monitor.h"
#include "net/multi_client.h"
#include "net/ssl_options.h"
#include "pbrpc/RPC.pb.h"
#include "threads/thread_name.h"
#include "time/clock.h"

namespace varnelo::rpc {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Set on every socket client's worker thread. A request sent from there (a
// callback sending again) is never written directly: a blocking write on a
// loop thread would stall every connection of that loop, and when the
// peer waits for that loop to read its responses, the loop itself.
thread_local bool on_worker_thread = false;

HistogramMetric connection_load_metric(
    "/rpc/connection_load", "Number of connections with the given percent load",
    metrics::MetricDescription::NO_UNIT, LoadPercentBounds(), {});

int64_t SecondsToNanos(int64_t seconds) {
  constexpr int64_t kMax =
      std::numeric_limits<int64_t>::max() / kNanosPerSecond;
  return std::clamp<int64_t>(seconds, -kMax, kMax) * kNanosPerSecond;
}

void FailRequest(ClientRequest* request, pbrpc::ErrorType type,
                 const std::string& message) {
  pbrpc::RPCHeader::ErrorResponse error;
  error.set_error_type(type);
  error.set_posix_errno(pbrpc::POSIX_ERROR_NONE);
  error.set_error_message(message);
  request->callback()->OnFailure(error, /*run_inline=*/false,
                                 /*from_server=*/false);
}

}  // namespace

Client::Client(int64_t connect_timeout_s, int64_t check_interval_s,
               int64_t linger_timeout_s,
               std::shared_ptr<SSLOptions> ssl_options, std::string name,
               std::shared_ptr<EndpointMonitor> endpoint_monitor,
               MultiClient* multi_client)
    : multi_client_(multi_client),
      name_(std::move(name)),
      check_interval_ns_(SecondsToNanos(check_interval_s)),
      connect_timeout_ns_(SecondsToNanos(connect_timeout_s)),
      linger_timeout_ns_(SecondsToNanos(linger_timeout_s)),
      ssl_options_(ssl_options != nullptr ? std::move(ssl_options)
                                          : std::make_shared<SSLOptions>()),
      endpoint_monitor_(std::move(endpoint_monitor)),
      io_context_(std::make_shared<asio::io_context>(1)),
      check_timer_(*io_context_) {
  VN_CHECK(endpoint_monitor_ != nullptr) << "endpoint_monitor_ != nullptr";
}

Client::Client(int64_t connect_timeout_s, int64_t check_interval_s,
               int64_t linger_timeout_s,
               std::shared_ptr<SSLOptions> ssl_options,
               std::shared_ptr<EndpointMonitor> endpoint_monitor,
               MultiClient* multi_client)
    : Client(connect_timeout_s, check_interval_s, linger_timeout_s,
             std::move(ssl_options), kThreadName, std::move(endpoint_monitor),
             multi_client) {}

Client::~Client() {
  check_timer_.cancel();
  if (has_thread_ && !joined_) pthread_detach(thread_);
  // Our references go before our share of the loop; a connection held
  // elsewhere for a moment keeps the loop alive until it goes.
  MutexLock lock(&connection_mu_);
  connections_.clear();
  closing_connections_.clear();
}

void Client::SendRequest(const std::shared_ptr<ClientRequest>& request) {
  // Looked up before the queue mutex: the two are never held together.
  std::shared_ptr<ClientConnection> connection =
      FindConnection(request->connection_key());
  if (connection != nullptr && !on_worker_thread) {
    bool may_write = false;
    {
      MutexLock lock(&queue_mu_);
      if (stopped_) throw ClientStoppedException("RPC client stopped");
      may_write = request_queue_.empty() && !dispatching_;
    }
    if (may_write) {
      request->RequestSent();
      if (connection->WriteDirectly(request)) return;
    }
  }
  bool was_empty = false;
  {
    MutexLock lock(&queue_mu_);
    if (stopped_) throw ClientStoppedException("RPC client stopped");
    was_empty = request_queue_.empty();
    request_queue_.push_back(request);
    // Counted under the lock, so that Stop, which sets stopped_ under it,
    // waits for this post before the loop may go.
    if (was_empty) wake_references_.Increase();
  }
  if (!was_empty) return;
  // One wake-up per burst: the wake-up drains the whole queue. Posted
  // without the lock, which the woken loop takes at once: waking it under
  // the lock would make it sleep again on the lock. A drain that runs
  // before this post finds the request already, and this one an empty
  // queue.
  asio::post(*io_context_, [this] { SendInternalRequest(); });
  wake_references_.Decrease();
}

std::shared_ptr<TargetConnectionPool> Client::GetTargetConnectionPool(
    const TargetDescriptor& /*target*/) {
  return nullptr;
}

void Client::SetRpcChannelFactory(RpcChannelFactory* /*factory*/) {}

std::shared_ptr<EndpointMonitor> Client::GetEndpointMonitor() {
  VN_LOG(kLogEmergency) << "No implemented";
  return nullptr;
}

bool Client::IsEndpointDead(const std::string& host, uint16_t port) {
  return endpoint_monitor_->IsDead(host, port);
}

void Client::Start() {
  start_references_.Increase();
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, &Client::ThreadMain, this);
  if (error != 0) {
    start_references_.Decrease();
    throw std::system_error(error, std::generic_category(), "thread");
  }
  if (has_thread_ && !joined_) pthread_detach(thread_);
  thread_ = thread;
  has_thread_ = true;
  joined_ = false;
  MutexLock lock(&queue_mu_);
  stopped_ = false;
}

void* Client::ThreadMain(void* client) {
  static_cast<Client*>(client)->Run();
  return nullptr;
}

void Client::Run() {
  MaybeSetThreadName("", name_, "");
  on_worker_thread = true;
  ArmCheckTimer();
  start_references_.Decrease();
  // Parks without polling first (net/busy_poll.h): the multi-client deals
  // a caller's requests out over its clients by call id, so the next
  // response for this loop is usually several round trips away, and polling
  // for it only took a CPU from the threads that answer.
  io_context_->run();

  // Taken out under the lock, failed without it: a callback may send again
  // (the client refuses it, being stopped) without deadlocking.
  std::deque<std::shared_ptr<ClientRequest>> left;
  {
    MutexLock lock(&queue_mu_);
    left.swap(request_queue_);
  }
  for (const std::shared_ptr<ClientRequest>& request : left) {
    AbortRequest(request.get(),
                 "Request aborted since RPC client was stopped.");
  }
}

void Client::AbortRequest(ClientRequest* request, const std::string& message) {
  VN_LOG(kLogError) << "Request aborted call_id=" << request->call_id();
  FailRequest(request, pbrpc::CANCELLED, message);
}

void Client::ArmCheckTimer() {
  check_timer_.expires_at(ClockTimerExpiryAfter(check_interval_ns_));
  check_timer_.async_wait(
      [this](const std::error_code& error) { CheckConnections(error); });
}

void Client::SendInternalRequest() {
  if (shutting_down_) return;
  while (true) {
    std::shared_ptr<ClientRequest> request;
    {
      MutexLock lock(&queue_mu_);
      if (request_queue_.empty()) {
        dispatching_ = false;
        return;
      }
      request = std::move(request_queue_.front());
      request_queue_.pop_front();
      dispatching_ = true;
    }
    VN_CHECK(request != nullptr) << "rq != nullptr";
    request->RequestSent();
    Dispatch(request);
  }
}

void Client::Dispatch(const std::shared_ptr<ClientRequest>& request) {
  const ConnectionKey& key = request->connection_key();
  std::shared_ptr<ClientConnection> connection = FindConnection(key);
  if (connection != nullptr) {
    if (!connection->IsClosing()) {
      connection->EnqueueRequest(request);
      return;
    }
    RetireConnection(key, connection);
  }
  const TargetDescriptor& target = request->target_descriptor();
  if (target.encrypt_traffic() && !ssl_options_->enabled()) {
    FailRequest(request.get(), pbrpc::ACCESS_DENIED,
                "Target " + target.ToString() +
                    " requires encryption-in-transit, but " +
                    " this client does not have a TLS setup. " +
                    "Provide at least a CA when starting this client.");
    return;
  }
  connection = std::make_shared<ClientConnection>(
      target, io_context_, connect_timeout_ns_, connect_timeout_ns_,
      ssl_options_, endpoint_monitor_, this);
  {
    MutexLock lock(&connection_mu_);
    connections_[key] = connection;
  }
  connection->EnqueueRequest(request);
}

std::shared_ptr<ClientConnection> Client::FindConnection(
    const ConnectionKey& key) {
  MutexLock lock(&connection_mu_);
  auto it = connections_.find(key);
  return it == connections_.end() ? nullptr : it->second;
}

void Client::RetireConnection(
    const ConnectionKey& key,
    const std::shared_ptr<ClientConnection>& connection) {
  MutexLock lock(&connection_mu_);
  closing_connections_.push_back(connection);
  auto it = connections_.find(key);
  if (it != connections_.end() && it->second == connection) {
    connections_.erase(it);
  }
}

void Client::CheckConnections(const std::error_code& error) {
  if (error == asio::error::operation_aborted || shutting_down_) return;
  CheckConnectionsOnce();
  ArmCheckTimer();
}

void Client::CheckConnectionsOnce() {
  const int64_t now = Clock::Get()->SteadyCoarseNanos();
  // A snapshot: checking a connection may fail requests, whose callbacks
  // run without the connection mutex.
  std::vector<std::pair<ConnectionKey, std::shared_ptr<ClientConnection>>>
      connections;
  {
    MutexLock lock(&connection_mu_);
    connections.assign(connections_.begin(), connections_.end());
  }
  try {
    for (const auto& [key, connection] : connections) {
      if (multi_client_ != nullptr) {
        connection->FailUnknownResponses(multi_client_->GetUnknownCallIds());
      }
      connection->RefreshUtilization();
      if (connection->IsIdleSince(now - linger_timeout_ns_)) {
        connection->CloseInactive();
      }
      if (!connection->IsClosing()) {
        connection->CheckKeepAlive();
        connection->CheckRequestTimeouts();
        continue;
      }
      RetireConnection(key, connection);
    }
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "An exception occurred while checking for timed out "
                         "requests and connections: "
                      << e.what();
  }
  MutexLock lock(&connection_mu_);
  for (size_t i = 0; i < closing_connections_.size();) {
    if (!closing_connections_[i]->IsFullyClosed()) {
      ++i;
      continue;
    }
    // The last entry takes the freed place and is looked at next time.
    if (i + 1 != closing_connections_.size()) {
      closing_connections_[i] = std::move(closing_connections_.back());
    }
    closing_connections_.pop_back();
    ++i;
  }
}

void Client::Stop() {
  start_references_.WaitForNoReferences();
  {
    MutexLock lock(&queue_mu_);
    const bool was_stopped = stopped_;
    stopped_ = true;
    if (was_stopped) {
      VN_LOG(kLogWarning)
          << "Tried to stop the RPC client although it was already stopped.";
      return;
    }
  }
  // A request queued just before is posted before the loop is told to go.
  wake_references_.WaitForNoReferences();
  asio::post(*io_context_, [this] { ShutdownConnections(); });
  if (has_thread_ && !joined_) {
    pthread_join(thread_, nullptr);
    joined_ = true;
  }
  MutexLock lock(&connection_mu_);
  for (const auto& connection : connections_) {
    VN_CHECK(connection.second->IsFullyClosed())
        << "connection.second->IsFullyClosed()";
  }
  for (const auto& connection : closing_connections_) {
    VN_CHECK(connection->IsFullyClosed()) << "connection->IsFullyClosed()";
  }
  connections_.clear();
  closing_connections_.clear();
}

void Client::ShutdownConnections() {
  std::vector<std::shared_ptr<ClientConnection>> connections;
  {
    MutexLock lock(&connection_mu_);
    for (const auto& entry : connections_) connections.push_back(entry.second);
  }
  for (const auto& connection : connections) {
    connection->Close(pbrpc::CANCELLED, "Cancelled during shutdown");
  }
  shutting_down_ = true;
  check_timer_.cancel();
}

void Client::RegisterUnknownResponse(uint32_t call_id,
                                     std::string receiver_name,
                                     std::string receiver_details,
                                     std::string response) {
  // A stray response is the peer's doing: without a multi-client to keep
  // the record, the receiving connection's reset is all that happens.
  if (multi_client_ == nullptr) return;
  multi_client_->RegisterUnknownResponse(call_id, std::move(receiver_name),
                                         std::move(receiver_details),
                                         std::move(response));
}

void Client::FoundUnknownResponse(const ClientRequest& request,
                                  const std::string& sender_name,
                                  const std::string& sender_details) {
  VN_CHECK(multi_client_ != nullptr) << "multi_client_";
  multi_client_->FoundUnknownResponse(request, sender_name, sender_details);
}

void Client::UpdateLoad() {
  int64_t sum = 0;
  int64_t count = 0;
  {
    MutexLock lock(&connection_mu_);
    for (const auto& entry : connections_) {
      const int64_t utilization = entry.second->GetUtilization();
      connection_load_metric.Add(utilization * 100 / 1024, 1);
      sum += utilization;
      ++count;
    }
  }
  load_.store(
      static_cast<int32_t>(sum * 100 / std::max<int64_t>(count, 1) / 1024),
      std::memory_order_relaxed);
}

void Client::ResetConnectionLoadMetric() { connection_load_metric.Reset(); }

size_t Client::open_connection_count() const {
  MutexLock lock(&connection_mu_);
  return connections_.size();
}

size_t Client::closing_connection_count() const {
  MutexLock lock(&connection_mu_);
  return closing_connections_.size();
}

}  // namespace varnelo::rpc
