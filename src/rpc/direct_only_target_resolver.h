// Copyright the libvarnelo authors.
//
// DirectOnlyTargetResolver: a resolver without a registry, for channel
// factories that talk to literal addresses only. It resolves "direct:"
// host ":" port (and "rdma:" host ":" port, with RDMA on) by looking the
// host up; every other target has no endpoints.
//
// Thread-safety: stateless; ResolveTarget answers on the caller's thread
// before it returns.

#ifndef VARNELO_RPC_DIRECT_ONLY_TARGET_RESOLVER_H_
#define VARNELO_RPC_DIRECT_ONLY_TARGET_RESOLVER_H_

#include <string>
#include <vector>

#include "rpc/target_resolver_interface.h"

namespace varnelo {

class DirectOnlyTargetResolver : public TargetResolverInterface {
 public:
  // Never fails: an unsupported target or an address that does not parse
  // is logged at Error and answered RESOLVED without endpoints; a host
  // with several addresses gives one endpoint each, in ascending text
  // order, with the encryption left to the channel's default ('?').
  void ResolveTarget(const std::string& target,
                     ResolveTargetCallback callback) override;
  // There is no registry: calling this is an internal error.
  std::vector<std::string> GetRegistryAddresses() override;
  void SetFailureDomain(const std::string& /*path*/) override {}
  std::vector<std::string> MaybeReorderTargets(
      const std::vector<std::string>& targets) override {
    return targets;
  }
  void InvalidateTarget(const std::string& /*target*/) override {}
  void Start(RpcChannelFactory* /*factory*/) override {}
  void Shutdown() override {}
};

}  // namespace varnelo

#endif  // VARNELO_RPC_DIRECT_ONLY_TARGET_RESOLVER_H_
