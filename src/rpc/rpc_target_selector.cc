// Copyright the libvarnelo authors.

#include "rpc/rpc_target_selector.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace varnelo {

namespace {

bool Contains(const std::vector<std::string>& targets,
              const std::string& target) {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

}  // namespace

RpcTargetSelector::RpcTargetSelector() : resolver_(nullptr) {}

RpcTargetSelector::RpcTargetSelector(TargetResolverInterface* resolver,
                                     const std::vector<std::string>& targets)
    : resolver_(resolver) {
  SetTargets(targets);
}

RpcTargetSelector::RpcTargetSelector(const RpcTargetSelector& other)
    : resolver_(other.resolver_) {
  std::vector<std::string> targets;
  {
    MutexLock other_lock(other.mutex_);
    targets = other.targets_;
    MutexLock lock(mutex_);
    current_target_ = other.current_target_;
  }
  SetTargets(targets);
}

RpcTargetSelector::~RpcTargetSelector() {
  pending_resolutions_.WaitForNoReferences();
}

bool RpcTargetSelector::SetTargets(const std::vector<std::string>& targets) {
  if (targets.empty()) return true;
  std::vector<std::string> ordered =
      resolver_ != nullptr ? resolver_->MaybeReorderTargets(targets) : targets;
  MutexLock lock(mutex_);
  targets_ = std::move(ordered);
  unresolvable_targets_.clear();
  if (targets_.empty()) {
    // Only a misbehaving reorder drops every target; keep the call going
    // to what it asked for.
    targets_ = targets;
  }
  if (current_target_.empty() || !Contains(targets_, current_target_)) {
    current_target_ = targets_.front();
    remaining_endpoints_.clear();
    current_endpoint_.Clear();
    return false;
  }
  return true;
}

void RpcTargetSelector::ResolveCurrentTarget(Callback callback,
                                             TraceLog* trace) {
  VN_CHECK(callback) << "callback";
  std::string target;
  ServiceEndpoint endpoint;
  bool have_targets;
  {
    MutexLock lock(mutex_);
    if (current_target_.empty() && !targets_.empty()) {
      current_target_ = targets_.front();
      current_endpoint_.Clear();
    }
    target = current_target_;
    endpoint = current_endpoint_;
    have_targets = !targets_.empty();
  }
  if (!have_targets) {
    callback(std::string(), ServiceEndpoint());
    return;
  }
  if (!target.empty() && endpoint.IsValid()) {
    TraceAnnotate(trace,
                  "RpcTargetSelector::ResolveCurrentTarget found target");
    callback(target, endpoint);
    return;
  }
  TraceAnnotate(trace,
                "RpcTargetSelector::ResolveCurrentTarget resolving target");
  if (resolver_ == nullptr) {
    callback(target, ServiceEndpoint());
    return;
  }
  pending_resolutions_.Increase();
  resolver_->ResolveTarget(
      target,
      [this, callback = std::move(callback)](
          const std::string& resolved_target, const ResolveTargetResult& result,
          const std::vector<ServiceEndpoint>& endpoints) {
        ResolverCallback(resolved_target, result, endpoints, callback);
      });
}

void RpcTargetSelector::ResolverCallback(const std::string& target,
                                         ResolveTargetResult result,
                                         std::vector<ServiceEndpoint> endpoints,
                                         const Callback& callback) {
  VN_CHECK(callback) << "callback";
  ServiceEndpoint chosen;
  {
    MutexLock lock(mutex_);
    if (result == ResolveTargetResult::NO_ENTITY &&
        Contains(targets_, target)) {
      unresolvable_targets_.insert(target);
    } else {
      unresolvable_targets_.erase(target);
    }
    if (!endpoints.empty()) {
      if (target != current_target_) {
        // The call moved on while the resolution ran.
        chosen = endpoints.front();
      } else {
        auto kept =
            std::find(endpoints.begin(), endpoints.end(), current_endpoint_);
        if (current_endpoint_.IsValid() && kept != endpoints.end()) {
          endpoints.erase(kept);
        } else {
          current_endpoint_ = endpoints.front();
          endpoints.erase(endpoints.begin());
        }
        remaining_endpoints_ = std::move(endpoints);
        endpoint_count_ = static_cast<int32_t>(remaining_endpoints_.size()) +
                          (current_endpoint_.IsValid() ? 1 : 0);
        chosen = current_endpoint_;
      }
    }
  }
  // From here on the selector may be destroyed; the callback belongs to
  // the resolver's completion, which outlives this call.
  pending_resolutions_.Decrease();
  callback(target, chosen);
}

bool RpcTargetSelector::AdvanceUnmutexed(const std::string& target,
                                         const ServiceEndpoint& endpoint,
                                         bool invalidate) {
  if (!target.empty() && target != current_target_) return false;
  last_failed_target_ = target;
  if (!remaining_endpoints_.empty()) {
    if (endpoint.IsValid() && endpoint != current_endpoint_) return false;
    current_endpoint_ = remaining_endpoints_.front();
    remaining_endpoints_.erase(remaining_endpoints_.begin());
    return invalidate;
  }
  if (targets_.empty()) return invalidate;
  if (current_target_.empty()) current_target_ = targets_.front();
  auto current = std::find(targets_.begin(), targets_.end(), current_target_);
  if (current == targets_.end() || current + 1 == targets_.end()) {
    current_target_ = targets_.front();
  } else {
    current_target_ = *(current + 1);
  }
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  return invalidate;
}

void RpcTargetSelector::Advance(const std::string& target,
                                const ServiceEndpoint& endpoint,
                                bool invalidate) {
  bool forget;
  {
    MutexLock lock(mutex_);
    forget = AdvanceUnmutexed(target, endpoint, invalidate);
  }
  if (forget && !target.empty() && resolver_ != nullptr) {
    resolver_->InvalidateTarget(target);
  }
}

void RpcTargetSelector::ReportFailure(const std::string& target,
                                      const ServiceEndpoint& endpoint,
                                      bool invalidate) {
  Advance(target, endpoint, invalidate);
}

void RpcTargetSelector::MoveToNextTarget() {
  MutexLock lock(mutex_);
  remaining_endpoints_.clear();
  current_endpoint_.Clear();
  AdvanceUnmutexed(std::string(), ServiceEndpoint(), false);
}

void RpcTargetSelector::MoveToNextEndpoint() {
  Advance(std::string(), ServiceEndpoint(), false);
}

bool RpcTargetSelector::AbsorbRedirect(const std::string& redirect) {
  const std::string_view scheme = TargetScheme(redirect);
  MutexLock lock(mutex_);
  if (scheme != "direct") {
    current_target_ = redirect;
    current_endpoint_.Clear();
    return redirect == last_failed_target_;
  }
  if (redirect.find(':') == redirect.rfind(':')) return false;
  auto endpoint = ParseServiceEndpoint(redirect.substr(scheme.size() + 1));
  if (!endpoint.has_value()) {
    VN_LOG(kLogWarning) << "Ignoring redirect to " << redirect << ": "
                        << endpoint.error();
    return false;
  }
  // '?': a redirect never chooses plain text over the configured default.
  current_endpoint_ = *endpoint;
  return false;
}

size_t RpcTargetSelector::GetTargetCount() const {
  MutexLock lock(mutex_);
  return targets_.size();
}

int32_t RpcTargetSelector::GetEndpointCount() const {
  MutexLock lock(mutex_);
  return endpoint_count_;
}

bool RpcTargetSelector::AllTargetsUnresolvable() const {
  MutexLock lock(mutex_);
  return targets_.size() == unresolvable_targets_.size();
}

std::string RpcTargetSelector::ToString() const {
  MutexLock lock(mutex_);
  std::string text;
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (i > 0) text += ",";
    text += targets_[i];
  }
  text += "[c: " + current_target_ + "; ";
  for (size_t i = 0; i < remaining_endpoints_.size(); ++i) {
    if (i > 0) text += ",";
    text += remaining_endpoints_[i].ToIpPortString();
  }
  text += " c: " + current_endpoint_.ToIpPortString() + "]";
  return text;
}

}  // namespace varnelo
