// Copyright the libvarnelo authors.

#include "rpc/direct_only_target_resolver.h"

#include <set>

#include "base/log.h"
#include "net/host_and_port.h"
#include "net/name_resolution.h"

namespace varnelo {

void DirectOnlyTargetResolver::ResolveTarget(const std::string& target,
                                             ResolveTargetCallback callback) {
  VN_CHECK(callback) << "cb";
  const std::string_view scheme = TargetScheme(target);
  const bool use_rdma = scheme == "rdma";
  if ((scheme != "direct" && !use_rdma) || scheme.size() == target.size()) {
    VN_LOG(kLogError) << "Can only resolve direct: and rdma: targets, but not "
                      << target;
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  const std::string rest = target.substr(scheme.size() + 1);
  auto host_and_port = ParseHostAndPort(rest);
  if (!host_and_port.has_value()) {
    VN_LOG(kLogError) << "Can only resolve host:port, but not " << rest << ": "
                      << host_and_port.error();
    callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  std::vector<ServiceEndpoint> endpoints;
  // An empty host would be an internal error in the look-up; it has no
  // address either way.
  if (!host_and_port->first.empty()) {
    // The set gives the addresses in ascending text order.
    for (const std::string& address : ResolveHostname(host_and_port->first)) {
      endpoints.emplace_back(address, host_and_port->second,
                             kTrafficUnspecified, use_rdma);
    }
  }
  callback(target, ResolveTargetResult::RESOLVED, endpoints);
}

std::vector<std::string> DirectOnlyTargetResolver::GetRegistryAddresses() {
  VN_LOG(kLogEmergency) << "Can only resolve direct targets, but not registry:";
  return {};
}

}  // namespace varnelo
