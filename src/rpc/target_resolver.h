// Copyright the libvarnelo authors.
//
// TargetResolver: the resolver of a client with a registry. It turns
// service UUIDs into endpoints by asking the registry (interface 12001,
// through its own channel to "registry-client:"), keeps the answers in a
// TargetCache that two timers on the global timer wheel refresh in
// batches every half TTL ("TargetResolver::RefreshPositiveCache",
// "TargetResolver::RefreshNegativeCache"), finds the registry itself from
// the configured addresses, DNS SRV records and host names, and hands out
// every list in the order of the subnet preferences.
//
// Life: construction, Start (timers, the registry channel), any number of
// calls from any thread, Shutdown (timers cancelled, registry calls in
// flight waited for, channel released), destruction.
//
// Failures reach the callers as RESOLVED without endpoints: a failed or
// unsound registry answer is logged and not cached, so that the next
// resolution asks again. NO_ENTITY answers are cached like any other.
//
// Thread-safety: every method may be called from any thread. The cache
// and the registry locator lock themselves; the registry channel is set
// once by Start (before calls) and released by Shutdown (after them).
// Callbacks run on the caller's thread when the answer is at hand, else
// on the thread that completes the registry call, without any lock of the
// resolver held.

#ifndef VARNELO_RPC_TARGET_RESOLVER_H_
#define VARNELO_RPC_TARGET_RESOLVER_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/RESOLVER.pb.h"
#include "rpc/endpoint_preference.h"
#include "rpc/ip_subnet.h"
#include "rpc/registry_locator.h"
#include "rpc/resolver_stub.h"
#include "rpc/target_cache.h"
#include "rpc/target_resolver_interface.h"
#include "tasks/registered_timer.h"
#include "threads/reference_count.h"

namespace varnelo {

class RpcChannel;
class RpcControl;

// Seconds; a refresh runs every half of it.
int TargetCacheTtlSeconds();
int NegativeTargetCacheTtlSeconds();

class TargetResolver : public TargetResolverInterface {
 public:
  // `registry_addresses_from_config`: "host:port" texts, at least one
  // (internal check). `resolve_for_client` goes into every request.
  // `preferred_subnets`: the parts of "prefer-ip-subnets".
  TargetResolver(std::vector<std::string> registry_addresses_from_config,
                 bool resolve_for_client,
                 const std::vector<std::string>& preferred_subnets);
  // Start must have been followed by Shutdown (internal check).
  ~TargetResolver() override;

  TargetResolver(const TargetResolver&) = delete;
  TargetResolver& operator=(const TargetResolver&) = delete;

  void ResolveTarget(const std::string& target,
                     ResolveTargetCallback callback) override;
  std::vector<std::string> GetRegistryAddresses() override;
  void SetFailureDomain(const std::string& path) override;
  // Blocks: resolves the uncached targets in one batch first; throws the
  // batch call's error.
  std::vector<std::string> MaybeReorderTargets(
      const std::vector<std::string>& targets) override;
  void InvalidateTarget(const std::string& target) override;
  // Creates and schedules the refresh timers and takes the registry
  // channel (to "registry-client:") from `factory`; without a factory the
  // channel comes through SetRpcChannel.
  void Start(RpcChannelFactory* factory) override;
  void Shutdown() override;

  // Installs the registry channel (once; internal check); the resolver's
  // stub owns it from then on. Start does this with a factory.
  void SetRpcChannel(RpcChannel* channel);

  // Resolves, in one blocking batch call, the targets that are not cached
  // (direct addresses and "registry:" left out).
  virtual void PrefetchTargets(const std::vector<std::string>& targets);
  // One resolve call to the registry; `callback` (may be empty) gets the
  // answer once it has been handled.
  virtual void SendResolveRequest(const std::string& target,
                                  ResolveTargetCallback callback);
  // Name look-ups, replaceable.
  virtual std::vector<std::string> LookupSrvRecords(const std::string& name,
                                                    bool log);
  virtual std::set<std::string> ResolveHostname(const std::string& host);

  // Endpoints in the order of the subnet preferences, dead ones last.
  std::vector<ServiceEndpoint> MaybeReorderEndpointsByPreference(
      const std::vector<ServiceEndpoint>& endpoints);

  TargetCache* target_cache() { return &target_cache_; }
  const std::vector<IpSubnet>& subnet_preferences() const {
    return subnet_preferences_;
  }

 private:
  // Registry discovery with the resolver's replaceable look-ups.
  class Locator : public RegistryLocator {
   public:
    Locator(TargetResolver* resolver, std::vector<std::string> addresses,
            TargetCache* cache)
        : RegistryLocator(std::move(addresses), cache), resolver_(resolver) {}
    std::vector<std::string> LookupSrvRecords(const std::string& name,
                                              bool log) override {
      return resolver_->LookupSrvRecords(name, log);
    }
    std::set<std::string> ResolveHostname(const std::string& host) override {
      return resolver_->ResolveHostname(host);
    }
    std::vector<std::string> BaseLookupSrvRecords(const std::string& name,
                                                  bool log) {
      return RegistryLocator::LookupSrvRecords(name, log);
    }
    std::set<std::string> BaseResolveHostname(const std::string& host) {
      return RegistryLocator::ResolveHostname(host);
    }

   private:
    TargetResolver* const resolver_;
  };

  struct PendingResolve;
  struct PendingBatch;

  std::vector<ServiceEndpoint> ResolveRegistryAddresses();
  bool IsEndpointDead(const std::string& address, uint16_t port);
  void HandleResponse(std::unique_ptr<PendingResolve> pending);
  void RefreshCache(bool negative);
  void RefreshFinished(std::unique_ptr<PendingBatch> batch);
  // Stores a batch answer, or logs the failure; true when stored.
  bool HandleBatchResponse(PendingBatch* batch);

  const std::vector<IpSubnet> subnet_preferences_;
  ReferenceCount outstanding_requests_;
  const bool resolve_for_client_;
  Mutex failure_domain_mutex_;
  std::string failure_domain_ GUARDED_BY(failure_domain_mutex_);
  // Set by Start before any call, released by Shutdown after them. The
  // stub owns the channel; rpc_channel_ only points to it.
  std::unique_ptr<resolver::TargetResolver> resolver_client_;
  RpcChannel* rpc_channel_ = nullptr;
  TargetCache target_cache_;
  Locator locator_;
  std::shared_ptr<RegisteredTimer> positive_cache_refresh_timer_;
  std::shared_ptr<RegisteredTimer> negative_cache_refresh_timer_;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_TARGET_RESOLVER_H_
