// Copyright the libvarnelo authors.

#include "net/target_connection_pool.h"

#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "net/client_request.h"
#include "net/connection_metrics.h"

namespace varnelo::rpc {

namespace {

std::vector<int64_t> ConnectionCountBounds() {
  std::vector<int64_t> bounds;
  for (int64_t i = 1; i <= 30; ++i) bounds.push_back(i);
  return bounds;
}

struct PoolMetrics {
  HistogramMetric connections_per_service{
      "/rpc/connections_per_service", "Number of connections used per service",
      metrics::MetricDescription::NO_UNIT, ConnectionCountBounds(),
      NoteFilters{}};
};

PoolMetrics& GetPoolMetrics() {
  static NoDestructor<PoolMetrics> metrics;
  return *metrics;
}

// Registered while the library loads, so that the metrics page lists them
// before the first pool exists.
[[maybe_unused]] const bool kMetricsRegisteredAtLoad = (GetPoolMetrics(), true);

constexpr char kShutdown[] = "Shutdown";

}  // namespace

TargetConnectionPool::TargetConnectionPool(
    TargetDescriptor descriptor,
    std::shared_ptr<TargetConnectionFactory> factory, ResendFunction resend)
    : descriptor_(std::move(descriptor)),
      connection_factory_(std::move(factory)),
      resend_(std::move(resend)) {}

TargetConnectionPool::~TargetConnectionPool() {
  VN_CHECK(num_users_.load() == 0)
      << "TargetConnectionPool needs to be stopped before being deleted";
}

void TargetConnectionPool::sendRequest(
    const std::shared_ptr<ClientRequest>& request) {
  if (SendOrRefuse(request)) return;
  if (!resend_) {
    throw ClientStoppedException("Connection pool of " +
                                 descriptor_.ToString() + " was closed");
  }
  resend_(request);
}

bool TargetConnectionPool::TrySendRequest(
    const std::shared_ptr<ClientRequest>& request) {
  return SendOrRefuse(request);
}

bool TargetConnectionPool::SendOrRefuse(
    const std::shared_ptr<ClientRequest>& request) {
  request->RequestSent();
  std::shared_ptr<TargetConnection> connection =
      GetConnection(request->priority());
  if (connection == nullptr) {
    MutexLock lock(&mutex_);
    if (state_ == State::kStopped) {
      throw ClientStoppedException("Client for " + descriptor_.ToString() +
                                   " was stopped");
    }
    return false;
  }
  connection->SendRequest(request);
  return true;
}

std::shared_ptr<TargetConnection> TargetConnectionPool::GetConnection(
    int32_t priority) {
  MutexLock lock(&mutex_);
  if (state_ != State::kOpen) return nullptr;
  std::vector<std::shared_ptr<TargetConnection>>& same_priority =
      connections_[priority];
  for (auto it = same_priority.rbegin(); it != same_priority.rend(); ++it) {
    if (!(*it)->IsBusy()) return *it;
  }

  const int64_t before = CountConnectionsUnmutexed();
  // The new connection counts as a user before it exists: its close
  // callback may run before CreateConnection returns.
  RegisterUser();
  std::shared_ptr<TargetConnection> connection;
  try {
    connection = connection_factory_->CreateConnection(
        descriptor_, [this] { UnregisterUser(); });
  } catch (...) {
    UnregisterUser();
    throw;
  }
  VN_CHECK(connection != nullptr) << "factory made no connection";
  same_priority.push_back(connection);

  PoolMetrics& metrics = GetPoolMetrics();
  if (before > 0) metrics.connections_per_service.Remove(before, 1);
  metrics.connections_per_service.Add(before + 1, 1);
  GetConnectionMetrics().no_connections.Increment();
  return connection;
}

void TargetConnectionPool::RegisterUser() {
  const int32_t previous_num_users_ = num_users_.fetch_add(1);
  VN_CHECK(previous_num_users_ > 0) << previous_num_users_;
}

void TargetConnectionPool::UnregisterUser() {
  const int32_t previous_num_users = num_users_.fetch_sub(1);
  VN_CHECK(previous_num_users >= 1) << previous_num_users;
  if (previous_num_users == 1) no_users_semaphore_.Post();
}

void TargetConnectionPool::Stop() {
  std::vector<std::shared_ptr<TargetConnection>> connections;
  {
    MutexLock lock(&mutex_);
    if (state_ != State::kOpen) return;
    VN_CHECK(num_users_.load() > 0)
        << "TargetConnectionPool has no users at Stop";
    state_ = State::kStopped;
    for (auto& [priority, same_priority] : connections_) {
      for (auto& connection : same_priority) {
        connections.push_back(std::move(connection));
      }
    }
    connections_.clear();
  }
  // Waiting without the mutex: a connection that is closing may still ask
  // the repository about a response it cannot place, which visits this
  // pool.
  UnregisterUser();
  for (const auto& connection : connections) {
    connection->Close(pbrpc::NETWORK_ERROR, kShutdown);
  }
  no_users_semaphore_.Wait();
  for (const auto& connection : connections) {
    connection->Close(pbrpc::NETWORK_ERROR, kShutdown);
  }
}

bool TargetConnectionPool::RunPeriodicChecks(int64_t cutoff_ns) {
  CheckConnections(cutoff_ns);
  std::vector<std::shared_ptr<TargetConnection>> released;
  return RemoveClosedConnections(&released);
}

void TargetConnectionPool::CheckConnections(int64_t cutoff_ns) {
  for (const auto& connection : SnapshotConnections()) {
    if (connection->IsIdleSince(cutoff_ns)) connection->CloseInactive();
    if (!connection->IsClosed()) {
      connection->CheckKeepAlive();
      connection->CheckTimeouts();
    }
  }
}

bool TargetConnectionPool::RemoveClosedConnections(
    std::vector<std::shared_ptr<TargetConnection>>* released) {
  MutexLock lock(&mutex_);
  if (state_ != State::kOpen) return state_ == State::kRetired;
  const int64_t before = CountConnectionsUnmutexed();
  int64_t removed = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    std::vector<std::shared_ptr<TargetConnection>>& same_priority = it->second;
    for (auto c = same_priority.begin(); c != same_priority.end();) {
      // Held elsewhere (a send in progress): removed at a later run.
      if (c->use_count() == 1 && (*c)->IsClosed()) {
        released->push_back(std::move(*c));
        c = same_priority.erase(c);
        ++removed;
      } else {
        ++c;
      }
    }
    it = same_priority.empty() ? connections_.erase(it) : std::next(it);
  }
  const int64_t after = before - removed;

  PoolMetrics& metrics = GetPoolMetrics();
  GetConnectionMetrics().no_connections.DecrementBy(removed);
  if (after != before) {
    if (before > 0) metrics.connections_per_service.Remove(before, 1);
    if (after > 0) metrics.connections_per_service.Add(after, 1);
  }
  // A connection that closed but has not yet called back still counts: the
  // pool retires at a later run, so that it never waits here.
  if (after > 0 || num_users_.load() != 1) return false;
  state_ = State::kRetired;
  UnregisterUser();
  return true;
}

bool TargetConnectionPool::MaybeCancelRequest(
    uint32_t call_id, const std::string& received_on,
    const std::string& received_on_debug, const std::string& response) {
  for (const auto& connection : SnapshotConnections()) {
    if (connection->MaybeCancelRequest(call_id, received_on, received_on_debug,
                                       response)) {
      return true;
    }
  }
  return false;
}

std::vector<std::shared_ptr<TargetConnection>>
TargetConnectionPool::SnapshotConnections() {
  std::vector<std::shared_ptr<TargetConnection>> connections;
  MutexLock lock(&mutex_);
  for (const auto& [priority, same_priority] : connections_) {
    // Newest first, as senders try them.
    connections.insert(connections.end(), same_priority.rbegin(),
                       same_priority.rend());
  }
  return connections;
}

int64_t TargetConnectionPool::CountConnectionsUnmutexed() const {
  int64_t count = 0;
  for (const auto& [priority, same_priority] : connections_) {
    count += static_cast<int64_t>(same_priority.size());
  }
  return count;
}

}  // namespace varnelo::rpc
