// Copyright the libvarnelo authors.
//
// Endpoint preference by subnet: the orderings with which the target
// resolver hands out the endpoints of a target and the targets of a
// channel. Both follow one ranked list of preferred networks: the local
// host's own addresses first, then the subnets of "prefer-ip-subnets"
// (checked from left to right). Liveness comes from the caller (the
// registry channel's endpoint monitor).
//
// Thread-safety: pure functions of their arguments; the counters they
// bump are atomic.

#ifndef VARNELO_RPC_ENDPOINT_PREFERENCE_H_
#define VARNELO_RPC_ENDPOINT_PREFERENCE_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "rpc/ip_subnet.h"
#include "rpc/service_endpoint.h"

namespace varnelo {

// True when the endpoint at (address text, port) is known to be dead.
using EndpointDeadFunction =
    std::function<bool(const std::string& address, uint16_t port)>;
// The endpoints a target resolves to (blocking).
using ResolveEndpointsFunction =
    std::function<std::vector<ServiceEndpoint>(const std::string& target)>;

// The local addresses (in the given order), then the configured subnets;
// entries that do not parse are logged at Error and left out.
std::vector<IpSubnet> BuildSubnetPreferences(
    const std::set<std::string>& local_addresses,
    const std::vector<std::string>& preferred_subnets);

// Endpoints in a preferred network first, by the network's rank, then the
// other live ones, then the dead ones; each group keeps its given order.
// Fewer than two endpoints, or one whose address does not parse (a host
// name), give the input unchanged.
std::vector<ServiceEndpoint> MaybeReorderEndpointsByPreference(
    const std::vector<IpSubnet>& preferences,
    const std::vector<ServiceEndpoint>& endpoints,
    const EndpointDeadFunction& is_dead);

// Targets with a live endpoint in a preferred network first (best rank
// first, equal ranks by descending target text); then the other resolved
// targets with a live endpoint, in their given order, together with
// "direct:" host ":" port targets (not resolved); last the targets without
// a live endpoint. A target listed twice keeps both places.
std::vector<std::string> ReorderTargetsByPreference(
    const std::vector<IpSubnet>& preferences,
    const std::vector<std::string>& targets,
    const ResolveEndpointsFunction& resolve,
    const EndpointDeadFunction& is_dead);

}  // namespace varnelo

#endif  // VARNELO_RPC_ENDPOINT_PREFERENCE_H_
