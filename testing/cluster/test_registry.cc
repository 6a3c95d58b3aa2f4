// Copyright the libvarnelo authors.

#include "test_registry.h"

#include <utility>

#include "registry/TIMESOURCE.pb.h"

namespace varnelo::cluster {

TestRegistry::TestRegistry(RpcPeer* peer) {
  peer->Register<resolver::ResolveTargetRequest>(
      kResolverInterfaceId, kResolveTargetProcId,
      [this](const resolver::ResolveTargetRequest& request, const Call& call) {
        return ResolveTarget(request, call.tls);
      });
  peer->Register<resolver::ResolveTargetBatchRequest>(
      kResolverInterfaceId, kResolveTargetBatchProcId,
      [this](const resolver::ResolveTargetBatchRequest& request,
             const Call& call) {
        return ResolveTargetBatch(request, call.tls);
      });
  peer->Register<dir::GetGlobalTimeRequest>(
      kTimeSourceInterfaceId, kGetGlobalTimeProcId,
      [this](const dir::GetGlobalTimeRequest&, const Call&) {
        return GetGlobalTime();
      });
  peer->Register<metrics::PushRequest>(
      kMetricsSinkInterfaceId, kPushProcId,
      [this](const metrics::PushRequest& request, const Call&) {
        return Push(request);
      });
}

void TestRegistry::SetTarget(const std::string& target,
                             std::vector<resolver::NetworkEndpoint> endpoints,
                             resolver::ResolveTargetResult result) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = targets_[target];
  entry.result = result;
  entry.endpoints = std::move(endpoints);
  entry.tls_endpoints.clear();
}

void TestRegistry::AddEndpoint(const std::string& target, const std::string& ip,
                               uint16_t port, bool encrypt) {
  resolver::NetworkEndpoint endpoint;
  endpoint.set_ip(ip);
  endpoint.set_port(port);
  endpoint.set_encrypt_traffic(encrypt);
  endpoint.set_connection_type(resolver::TCP);
  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = targets_[target];
  entry.result = resolver::RESOLVED;
  entry.endpoints.push_back(std::move(endpoint));
}

void TestRegistry::AddTlsEndpoint(const std::string& target,
                                  const std::string& ip, uint16_t port) {
  resolver::NetworkEndpoint endpoint;
  endpoint.set_ip(ip);
  endpoint.set_port(port);
  endpoint.set_encrypt_traffic(true);
  endpoint.set_connection_type(resolver::TCP);
  std::lock_guard<std::mutex> lock(mu_);
  Entry& entry = targets_[target];
  entry.result = resolver::RESOLVED;
  entry.tls_endpoints.push_back(std::move(endpoint));
}

void TestRegistry::RemoveTarget(const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  targets_.erase(target);
}

std::vector<std::string> TestRegistry::resolved_targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return resolved_targets_;
}

TestRegistry::Entry TestRegistry::LookUp(const std::string& target) const {
  const auto it = targets_.find(target);
  if (it == targets_.end()) {
    Entry missing;
    missing.result = resolver::NO_ENTITY;
    return missing;
  }
  return it->second;
}

Reply TestRegistry::ResolveTarget(const resolver::ResolveTargetRequest& request,
                                  bool tls) {
  resolver::ResolveTargetResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    resolved_targets_.push_back(request.target());
    const Entry entry = LookUp(request.target());
    response.set_result(entry.result);
    for (const resolver::NetworkEndpoint& endpoint : entry.For(tls)) {
      *response.add_address() = endpoint;
    }
  }
  return Reply::Success(response);
}

Reply TestRegistry::ResolveTargetBatch(
    const resolver::ResolveTargetBatchRequest& request, bool tls) {
  resolver::ResolveTargetBatchResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& target : request.target()) {
      resolved_targets_.push_back(target);
      const Entry entry = LookUp(target);
      auto* resolved = response.add_resolved_target();
      resolved->set_target(target);
      resolved->set_result(entry.result);
      for (const resolver::NetworkEndpoint& endpoint : entry.For(tls)) {
        *resolved->add_endpoints() = endpoint;
      }
    }
  }
  return Reply::Success(response);
}

void TestRegistry::SetTimeOffset(std::chrono::milliseconds offset) {
  time_offset_ms_.store(offset.count(), std::memory_order_relaxed);
}

void TestRegistry::SetTimeDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  time_delay_ = delay;
}

int64_t TestRegistry::time_requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return time_requests_;
}

int64_t TestRegistry::GlobalTimeMs() const {
  const std::chrono::milliseconds offset(
      time_offset_ms_.load(std::memory_order_relaxed));
  return (std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::system_clock::now().time_since_epoch()) +
          offset)
      .count();
}

Reply TestRegistry::GetGlobalTime() {
  std::chrono::milliseconds offset;
  std::chrono::milliseconds delay;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++time_requests_;
    offset = std::chrono::milliseconds(
        time_offset_ms_.load(std::memory_order_relaxed));
    delay = time_delay_;
  }
  const auto wall_clock = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  dir::GetGlobalTimeResponse response;
  response.set_time_in_milliseconds((wall_clock + offset + delay / 2).count());
  return std::move(Reply::Success(response).WithDelay(delay));
}

void TestRegistry::SetNextPushInterval(std::optional<int64_t> seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  next_push_interval_s_ = seconds;
}

void TestRegistry::SetRequestedMetrics(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mu_);
  requested_metrics_ = std::move(names);
}

std::vector<metrics::PushRequest> TestRegistry::pushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pushes_;
}

bool TestRegistry::WaitForPushes(size_t count,
                                 std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return pushed_.wait_for(lock, timeout,
                          [&] { return pushes_.size() >= count; });
}

Reply TestRegistry::Push(const metrics::PushRequest& request) {
  metrics::PushResponse response;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pushes_.push_back(request);
    if (next_push_interval_s_.has_value()) {
      response.set_next_push_in_seconds(*next_push_interval_s_);
    }
    for (const std::string& name : requested_metrics_) {
      response.add_request_metric(name);
    }
  }
  pushed_.notify_all();
  return Reply::Success(response);
}

}  // namespace varnelo::cluster
