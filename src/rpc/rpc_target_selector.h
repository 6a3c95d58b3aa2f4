// Copyright the libvarnelo authors.
//
// RpcTargetSelector: which target, and which of its endpoints, the next
// attempt of a channel's calls goes to. It asks the resolver for the
// endpoints when none is chosen, moves to the next endpoint or target when
// the retry logic reports a failure, and takes over redirects.
//
// Endpoint state: none chosen (after construction, a target change, a
// redirect or the exhaustion of the current target's endpoints), then a
// resolution pending, then an endpoint chosen, then the next endpoint on
// each failure report while endpoints remain, then the next target.
//
// Thread-safety: every method may be called from any thread (callers,
// timer threads running delayed retries, the resolver's completion
// thread). mutex_ guards the state; it is never held while the resolver
// or a caller's callback runs, so a resolver that answers from its cache
// may complete on the calling thread, and the resolver's cache lock is
// never taken under it. The resolver must outlive the selector; the
// destructor waits until every resolution it started has completed.

#ifndef VARNELO_RPC_RPC_TARGET_SELECTOR_H_
#define VARNELO_RPC_RPC_TARGET_SELECTOR_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "threads/trace_log.h"

namespace varnelo {

class RpcTargetSelector {
 public:
  // The target and the endpoint the next attempt should use; an invalid
  // endpoint means nothing could be resolved (AllTargetsUnresolvable then
  // tells whether any target exists at all).
  using Callback = std::function<void(const std::string& target,
                                      const ServiceEndpoint& endpoint)>;

  // Without resolver and targets; not for calls.
  RpcTargetSelector();
  RpcTargetSelector(TargetResolverInterface* resolver,
                    const std::vector<std::string>& targets);
  // The other's resolver, targets and current target; no endpoints, no
  // unresolvable targets, no failed target.
  RpcTargetSelector(const RpcTargetSelector& other);
  RpcTargetSelector& operator=(const RpcTargetSelector&) = delete;
  ~RpcTargetSelector();

  // Takes the targets in the resolver's preferred order. An empty list
  // changes nothing. Returns true when the current target stays (with its
  // endpoints), false when the first target became current.
  bool SetTargets(const std::vector<std::string>& targets) EXCLUDES(mutex_);

  // Calls `callback` (required) with the current target and endpoint,
  // resolving the target first when no endpoint is chosen. `trace` may
  // be null.
  void ResolveCurrentTarget(Callback callback, TraceLog* trace = nullptr)
      EXCLUDES(mutex_);

  // The completion of a resolution started by ResolveCurrentTarget.
  void ResolverCallback(const std::string& target, ResolveTargetResult result,
                        std::vector<ServiceEndpoint> endpoints,
                        const Callback& callback) EXCLUDES(mutex_);

  // The attempt to `target` at `endpoint` failed: move to the next
  // endpoint, or the next target when none is left. A report about
  // another target, or about another endpoint while endpoints remain, is
  // stale and changes nothing. With `invalidate` the resolver forgets the
  // target.
  void ReportFailure(const std::string& target, const ServiceEndpoint& endpoint,
                     bool invalidate) EXCLUDES(mutex_);
  void MoveToNextTarget() EXCLUDES(mutex_);
  void MoveToNextEndpoint() EXCLUDES(mutex_);

  // Follows a redirect: a target other than "direct:..." becomes current
  // (to be resolved); "direct:" host ":" port becomes the current endpoint
  // of the current target, its encryption left to the channel's default.
  // Returns true when the redirect names the target that failed last.
  bool AbsorbRedirect(const std::string& redirect) EXCLUDES(mutex_);

  size_t GetTargetCount() const EXCLUDES(mutex_);
  // The number of endpoints of the last resolution of the current target.
  int32_t GetEndpointCount() const EXCLUDES(mutex_);
  // Every target answered NO_ENTITY (also true without targets).
  bool AllTargetsUnresolvable() const EXCLUDES(mutex_);

  // "a,b[c: a; 10.0.0.2:1,10.0.0.3:1 c: 10.0.0.1:1]".
  std::string ToString() const EXCLUDES(mutex_);

 private:
  // The common step of the failure reports and moves; returns whether the
  // resolver should forget `target` (done by the caller without mutex_).
  bool AdvanceUnmutexed(const std::string& target,
                        const ServiceEndpoint& endpoint, bool invalidate)
      REQUIRES(mutex_);
  void Advance(const std::string& target, const ServiceEndpoint& endpoint,
               bool invalidate) EXCLUDES(mutex_);

  TargetResolverInterface* const resolver_;
  mutable Mutex mutex_;
  ReferenceCount pending_resolutions_;
  std::vector<std::string> targets_ GUARDED_BY(mutex_);
  std::set<std::string> unresolvable_targets_ GUARDED_BY(mutex_);
  std::string current_target_ GUARDED_BY(mutex_);
  std::string last_failed_target_ GUARDED_BY(mutex_);
  int32_t endpoint_count_ GUARDED_BY(mutex_) = 0;
  std::vector<ServiceEndpoint> remaining_endpoints_ GUARDED_BY(mutex_);
  ServiceEndpoint current_endpoint_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_RPC_RPC_TARGET_SELECTOR_H_
