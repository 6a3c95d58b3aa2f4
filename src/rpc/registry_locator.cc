// Copyright the libvarnelo authors.

#include "rpc/registry_locator.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "base/log.h"
#include "net/host_and_port.h"
#include "net/host_names.h"
#include "net/name_resolution.h"

namespace varnelo {

namespace {

constexpr char kSrvPrefix[] = "_varnelo._tcp.";

std::string Join(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ",";
    joined += texts[i];
  }
  return joined;
}

bool IsAddressLiteral(const std::string& name) {
  in6_addr parsed;
  return ::inet_pton(AF_INET, name.c_str(), &parsed) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &parsed) == 1;
}

}  // namespace

std::vector<std::string> SrvCandidateNames(const std::string& name,
                                           const std::string& local_domain) {
  std::vector<std::string> names;
  // A numeric address is the last label of no zone (no top-level domain is
  // all digits or holds a colon): no record exists under the names that end
  // in it, and asking for them costs a time-out each where the name server
  // does not answer.
  if (!IsAddressLiteral(name)) {
    names.push_back(kSrvPrefix + name);
    if (name.find('.') != std::string::npos) names.push_back(name);
  }
  if (!local_domain.empty()) {
    names.push_back(kSrvPrefix + name + "." + local_domain);
    names.push_back(kSrvPrefix + local_domain);
  }
  return names;
}

RegistryLocator::RegistryLocator(std::vector<std::string> addresses,
                                 TargetCache* cache)
    : addresses_(std::move(addresses)), cache_(cache) {
  VN_CHECK(!addresses_.empty()) << "!registry_addresses_from_config.empty(): "
                                   "Empty registry address configuration";
}

std::vector<std::string> RegistryLocator::LookupSrvRecords(
    const std::string& name, bool log) {
  for (const std::string& candidate :
       SrvCandidateNames(name, GetLocalDomainName())) {
    std::vector<std::string> records = ResolveSrvRecord(candidate);
    if (records.empty()) continue;
    if (log) {
      VN_LOG(kLogInfo) << "Found SRV record for " << candidate << " with "
                       << Join(records);
    }
    return records;
  }
  return {};
}

std::set<std::string> RegistryLocator::ResolveHostname(
    const std::string& host) {
  if (host.empty()) return {};
  return ::varnelo::ResolveHostname(host);
}

std::string RegistryLocator::GetLocalDomainName() {
  return ::varnelo::GetLocalDomainName();
}

std::vector<ServiceEndpoint> RegistryLocator::ParseHostPortList(
    const std::vector<std::string>& entries) {
  std::vector<ServiceEndpoint> endpoints;
  for (const std::string& entry : entries) {
    auto endpoint = ParseServiceEndpoint(entry);
    if (!endpoint.has_value()) {
      // From the configuration or a name server; neither is a reason to
      // end the process.
      VN_LOG(kLogError) << "Could not parse registry address " << entry << ": "
                        << endpoint.error() << ", ignoring";
      continue;
    }
    const std::set<std::string> resolved = ResolveHostname(endpoint->ip());
    if (resolved.empty()) {
      VN_LOG(kLogError) << "Could not resolve registry address "
                        << endpoint->ip() << ", ignoring";
      continue;
    }
    endpoint->set_ip(*resolved.begin());
    endpoints.push_back(std::move(*endpoint));
  }
  return endpoints;
}

std::vector<ServiceEndpoint> RegistryLocator::ResolveRegistryAddresses(
    const Reorder& reorder) {
  if (addresses_.size() > 1) return reorder(ParseHostPortList(addresses_));

  std::string host = addresses_.front();
  uint16_t port = kDefaultRegistryPort;
  if (auto parsed = ParseHostAndPort(addresses_.front()); parsed.has_value()) {
    host = parsed->first;
    port = parsed->second;
  }

  std::vector<ServiceEndpoint> srv =
      reorder(ParseHostPortList(LookupSrvRecords(host, false)));
  {
    MutexLock lock(mutex_);
    if (!srv.empty()) {
      srv_registry_endpoints_ = srv;
      cache_->Update(kRegistryTarget, 0, srv);
      return srv;
    }
    if (!srv_registry_endpoints_.empty()) return srv_registry_endpoints_;
  }

  std::vector<ServiceEndpoint> by_name;
  for (const std::string& address : ResolveHostname(host)) {
    by_name.emplace_back(address, port, kTrafficUnspecified, false);
  }
  if (!by_name.empty()) by_name = reorder(by_name);
  MutexLock lock(mutex_);
  if (by_name.empty()) return dns_registry_endpoints_;
  dns_registry_endpoints_ = by_name;
  cache_->Update(kRegistryTarget, 0, by_name);
  return by_name;
}

}  // namespace varnelo
