// Copyright the libvarnelo authors.
//
// Reading the registry's answers to target resolutions into the target
// cache. The answers are outside input: an answer that does not make
// sense (an endpoint with incomplete QoS settings, NO_ENTITY together
// with endpoints, a batch naming one target twice) is an error for that
// call, logged by the caller, and leaves the cache as it was.
//
// Thread-safety: functions; the cache locks itself.

#ifndef VARNELO_RPC_RESOLVER_ANSWERS_H_
#define VARNELO_RPC_RESOLVER_ANSWERS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "foundation/RESOLVER.pb.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_cache.h"

namespace varnelo {

using EndpointReorder = std::function<std::vector<ServiceEndpoint>(
    const std::vector<ServiceEndpoint>&)>;

// The endpoints of an answer in answer order, reordered; endpoints without
// address or port are dropped (with a Warning), since no call could use
// them.
Expected<std::vector<ServiceEndpoint>> EndpointsOfAnswer(
    const std::string& target, ResolveTargetResult result,
    const google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>& answer,
    const EndpointReorder& reorder);

// Stores the answer for `target` and returns what the waiting callers get.
// Logs at Info when an answer without endpoints changed the entry.
Expected<std::pair<ResolveTargetResult, std::vector<ServiceEndpoint>>>
StoreResolveTargetResponse(TargetCache* cache, const std::string& target,
                           const resolver::ResolveTargetResponse& response,
                           const EndpointReorder& reorder);

// Stores every answered target of `requested` and, as RESOLVED without
// endpoints, every requested target the answer leaves out. Entries for
// targets that were not asked for are ignored. Nothing is stored when the
// answer is not sound.
Expected<void> StoreResolveTargetBatchResponse(
    TargetCache* cache, const std::vector<std::string>& requested,
    const resolver::ResolveTargetBatchResponse& response,
    const EndpointReorder& reorder);

}  // namespace varnelo

#endif  // VARNELO_RPC_RESOLVER_ANSWERS_H_
