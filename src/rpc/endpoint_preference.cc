// Copyright the libvarnelo authors.

#include "rpc/endpoint_preference.h"

#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "metrics/scalar_metrics.h"

namespace varnelo {

namespace {

CounterMetric targets_reordered_metric(
    "/resolver/reordering/targets",
    "How often a IP of a target matched a IP subnet preference and may have "
    "caused a target reordering",
    {});
CounterMetric endpoints_reordered_metric(
    "/resolver/reordering/endpoints",
    "How often target endpoint IPs matched a IP subnet preference and may "
    "have caused an endpoint reordering",
    {});

bool HasHostAndPort(const std::string& target) {
  return target.find(':') != target.rfind(':');
}

}  // namespace

std::vector<IpSubnet> BuildSubnetPreferences(
    const std::set<std::string>& local_addresses,
    const std::vector<std::string>& preferred_subnets) {
  std::vector<IpSubnet> preferences;
  for (const std::string& address : local_addresses) {
    auto subnet = ParseIpSubnet(address, 0);
    if (!subnet.has_value()) {
      VN_LOG(kLogError) << "Failed parsing local address " << address << ": "
                        << subnet.error();
      continue;
    }
    preferences.push_back(std::move(*subnet));
  }
  for (const std::string& text : preferred_subnets) {
    auto subnet = ParseIpSubnet(text, 0);
    if (!subnet.has_value()) {
      VN_LOG(kLogError) << "Failed parsing subnet " << text << ": "
                        << subnet.error();
      continue;
    }
    preferences.push_back(std::move(*subnet));
  }
  return preferences;
}

std::vector<ServiceEndpoint> MaybeReorderEndpointsByPreference(
    const std::vector<IpSubnet>& preferences,
    const std::vector<ServiceEndpoint>& endpoints,
    const EndpointDeadFunction& is_dead) {
  if (endpoints.size() < 2) return endpoints;
  struct Candidate {
    bool taken = false;
    IpSubnet subnet;
    const ServiceEndpoint* endpoint;
  };
  std::vector<Candidate> candidates;
  std::vector<const ServiceEndpoint*> dead;
  for (const ServiceEndpoint& endpoint : endpoints) {
    auto subnet = IpSubnet::FromEndpoint(endpoint);
    if (!subnet.has_value()) return endpoints;
    if (is_dead(endpoint.ip(), endpoint.port())) {
      dead.push_back(&endpoint);
    } else {
      candidates.push_back({false, std::move(*subnet), &endpoint});
    }
  }
  std::vector<ServiceEndpoint> result;
  result.reserve(endpoints.size());
  bool matched = false;
  for (const IpSubnet& preference : preferences) {
    for (Candidate& candidate : candidates) {
      if (!candidate.taken && IsInSubnet(candidate.subnet, preference)) {
        candidate.taken = true;
        result.push_back(*candidate.endpoint);
        matched = true;
      }
    }
    if (result.size() == endpoints.size()) break;
  }
  for (const Candidate& candidate : candidates) {
    if (!candidate.taken) result.push_back(*candidate.endpoint);
  }
  for (const ServiceEndpoint* endpoint : dead) result.push_back(*endpoint);
  if (matched) endpoints_reordered_metric.Increment();
  VN_CHECK(endpoints.size() == result.size())
      << "endpoints.size() == result.size()";
  return result;
}

std::vector<std::string> ReorderTargetsByPreference(
    const std::vector<IpSubnet>& preferences,
    const std::vector<std::string>& targets,
    const ResolveEndpointsFunction& resolve,
    const EndpointDeadFunction& is_dead) {
  if (targets.size() < 2) return targets;
  // Scores are 64-bit here: N times P cannot overflow them.
  const int64_t n = static_cast<int64_t>(targets.size());
  const int64_t p = static_cast<int64_t>(preferences.size());
  bool matched = false;
  struct Scored {
    int64_t score;
    const std::string* target;
  };
  std::vector<Scored> scored;
  scored.reserve(targets.size());
  for (int64_t i = 0; i < n; ++i) {
    const std::string& target = targets[static_cast<size_t>(i)];
    if (HasHostAndPort(target)) {
      scored.push_back({0, &target});
      continue;
    }
    int64_t score = n - 1 - i;
    bool live = false;
    for (const ServiceEndpoint& endpoint : resolve(target)) {
      auto subnet = IpSubnet::FromEndpoint(endpoint);
      if (!subnet.has_value()) {
        VN_LOG(kLogInfo) << "Failed to parse address " << endpoint;
        break;
      }
      if (is_dead(endpoint.ip(), endpoint.port())) continue;
      live = true;
      for (int64_t j = 0; j < p; ++j) {
        if (IsInSubnet(*subnet, preferences[static_cast<size_t>(j)])) {
          score = n * (p - j);
          matched = true;
          break;
        }
      }
    }
    if (!live) score = n - 1 - i - n;
    scored.push_back({score, &target});
  }
  std::stable_sort(
      scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
        return std::tie(a.score, *a.target) > std::tie(b.score, *b.target);
      });
  std::vector<std::string> result;
  result.reserve(targets.size());
  for (const Scored& s : scored) result.push_back(*s.target);
  if (matched) targets_reordered_metric.Increment();
  VN_CHECK(result.size() == targets.size())
      << "result.size() == targets.size()";
  return result;
}

}  // namespace varnelo
