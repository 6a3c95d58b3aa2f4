// Copyright the libvarnelo authors.

#include "rpc/resolver_answers.h"

#include <map>
#include <set>

#include "base/exceptions.h"
#include "base/log.h"

namespace varnelo {

namespace {

ResolveTargetResult ResultOf(resolver::ResolveTargetResult result) {
  // The parser keeps numbers other than 0 and 1 out of the field, so it
  // reads as its default.
  return result == resolver::NO_ENTITY ? ResolveTargetResult::NO_ENTITY
                                       : ResolveTargetResult::RESOLVED;
}

void LogEmptyAnswer(const std::string& target, ResolveTargetResult result) {
  VN_LOG(kLogInfo) << "Resolver: target " << target
                   << (result == ResolveTargetResult::NO_ENTITY
                           ? " does no longer exist"
                           : " has currently no registered network endpoints");
}

}  // namespace

Expected<std::vector<ServiceEndpoint>> EndpointsOfAnswer(
    const std::string& target, ResolveTargetResult result,
    const google::protobuf::RepeatedPtrField<resolver::NetworkEndpoint>& answer,
    const EndpointReorder& reorder) {
  if (result == ResolveTargetResult::NO_ENTITY && !answer.empty()) {
    return Unexpected("target " + target + " does not exist but has " +
                      std::to_string(answer.size()) + " endpoints");
  }
  std::vector<ServiceEndpoint> endpoints;
  endpoints.reserve(static_cast<size_t>(answer.size()));
  for (const resolver::NetworkEndpoint& wire : answer) {
    try {
      ServiceEndpoint endpoint(wire);
      if (!endpoint.IsValid()) {
        VN_LOG(kLogWarning)
            << "Resolver: ignoring endpoint " << endpoint.ToIpPortString()
            << " of target " << target << " without address or port";
        continue;
      }
      endpoints.push_back(std::move(endpoint));
    } catch (const VarneloException& e) {
      return Unexpected("endpoint of target " + target + ": " + e.what());
    }
  }
  if (endpoints.size() > 1) endpoints = reorder(endpoints);
  return endpoints;
}

Expected<std::pair<ResolveTargetResult, std::vector<ServiceEndpoint>>>
StoreResolveTargetResponse(TargetCache* cache, const std::string& target,
                           const resolver::ResolveTargetResponse& response,
                           const EndpointReorder& reorder) {
  const ResolveTargetResult result = ResultOf(response.result());
  auto endpoints =
      EndpointsOfAnswer(target, result, response.address(), reorder);
  if (!endpoints.has_value()) return Unexpected(endpoints.error());
  const bool changed =
      cache->Update(target, static_cast<int32_t>(result), *endpoints);
  if (endpoints->empty() && changed) LogEmptyAnswer(target, result);
  return std::make_pair(result, std::move(*endpoints));
}

Expected<void> StoreResolveTargetBatchResponse(
    TargetCache* cache, const std::vector<std::string>& requested,
    const resolver::ResolveTargetBatchResponse& response,
    const EndpointReorder& reorder) {
  const std::set<std::string> asked(requested.begin(), requested.end());
  std::map<std::string,
           std::pair<ResolveTargetResult, std::vector<ServiceEndpoint>>>
      answers;
  for (const auto& entry : response.resolved_target()) {
    if (asked.count(entry.target()) == 0) {
      VN_LOG(kLogWarning) << "Resolver: ignoring answer for target "
                          << entry.target() << ", which was not asked for";
      continue;
    }
    const ResolveTargetResult result = ResultOf(entry.result());
    auto endpoints =
        EndpointsOfAnswer(entry.target(), result, entry.endpoints(), reorder);
    if (!endpoints.has_value()) return Unexpected(endpoints.error());
    if (!answers
             .emplace(entry.target(),
                      std::make_pair(result, std::move(*endpoints)))
             .second) {
      return Unexpected("target " + entry.target() + " answered twice");
    }
  }
  for (const std::string& target : asked) {
    auto it = answers.find(target);
    const bool changed =
        it == answers.end()
            ? cache->Update(target, 0, {})
            : cache->Update(target, static_cast<int32_t>(it->second.first),
                            it->second.second);
    if (changed && (it == answers.end() || it->second.second.empty())) {
      LogEmptyAnswer(target, it == answers.end() ? ResolveTargetResult::RESOLVED
                                                 : it->second.first);
    }
  }
  return {};
}

}  // namespace varnelo
