// Copyright the libvarnelo authors.
//
// The target resolver interface: it turns the destination of an RPC (a
// target string) into the ordered list of endpoints at which the service
// can be reached. Target strings are
//   - a service UUID, resolved by the registry;
//   - "registry:", the registry itself, and "registry-client:", the same
//     endpoints under the name the resolver's own registry channel uses;
//   - "direct:" host ":" port, a literal address;
//   - "rdma:" host ":" port, a literal address reached over RDMA.
// The text before the first ":" is the target's scheme.
//
// Every channel's target selector and the channel factory use a resolver
// only through this interface; the resolver must outlive them all.

#ifndef VARNELO_RPC_TARGET_RESOLVER_INTERFACE_H_
#define VARNELO_RPC_TARGET_RESOLVER_INTERFACE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/service_endpoint.h"

namespace varnelo {

class RpcChannelFactory;

inline constexpr char kRegistryTarget[] = "registry:";
inline constexpr char kRegistryClientTarget[] = "registry-client:";
inline constexpr char kDirectTargetPrefix[] = "direct:";
inline constexpr char kRdmaTargetPrefix[] = "rdma:";

// The text before the first ":", or the whole text when it has none.
std::string_view TargetScheme(std::string_view target);

// The outcome of one resolution, value for value the registry's
// resolver::ResolveTargetResult. A resolution that fails for any reason
// other than the registry saying the target does not exist is RESOLVED
// with no endpoints: no endpoint is known at the moment.
enum class ResolveTargetResult : int32_t {
  RESOLVED = 0,
  NO_ENTITY = 1,
};

// "RESOLVED" or "NO_ENTITY".
const char* ResolveTargetResultName(ResolveTargetResult result);

// Called exactly once per ResolveTarget: on the caller's thread when the
// answer is at hand, otherwise on the thread that completes the registry
// call. It may resolve again from inside.
using ResolveTargetCallback = std::function<void(
    const std::string& target, const ResolveTargetResult& result,
    const std::vector<ServiceEndpoint>& endpoints)>;

// Thread-safety: every implementation may be called from any thread.
class TargetResolverInterface {
 public:
  virtual ~TargetResolverInterface() = default;

  // Resolves `target` and calls `callback` exactly once (which must be
  // set: internal check).
  virtual void ResolveTarget(const std::string& target,
                             ResolveTargetCallback callback) = 0;

  // The registry's endpoints as "address:port" texts.
  virtual std::vector<std::string> GetRegistryAddresses() = 0;

  // The client's failure-domain path, for the endpoint preference.
  virtual void SetFailureDomain(const std::string& path) = 0;

  // The same targets in the order calls should try them.
  virtual std::vector<std::string> MaybeReorderTargets(
      const std::vector<std::string>& targets) = 0;

  // Forgets what is known of `target`, so that the next resolution asks
  // again. Must not call back into a target selector: the order of locks
  // is a selector's before the resolver's cache.
  virtual void InvalidateTarget(const std::string& target) = 0;

  // `factory` gives the resolver its own channel to the registry; it
  // outlives the resolver's use of it (until Shutdown).
  virtual void Start(RpcChannelFactory* factory) = 0;

  virtual void Shutdown() = 0;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_TARGET_RESOLVER_INTERFACE_H_
