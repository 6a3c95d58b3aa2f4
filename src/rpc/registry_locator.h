// Copyright the libvarnelo authors.
//
// RegistryLocator: finds the registry's endpoints for the target resolver
// ("registry:" and "registry-client:"). With several configured addresses
// each host is looked up on every call. With one, DNS SRV records
// ("_varnelo._tcp." and the host, and the variants below) name the
// registry; failing that the host's own addresses with the configured
// port. A failed look-up falls back to the last non-empty answer of the
// same kind, then to an empty list.
//
// Thread-safety: every method may be called from any thread. mutex_
// guards the remembered answers and the "registry:" cache update made
// with them (the cache's lock is taken inside mutex_, never the other way
// round); look-ups run without it, so concurrent ones may overlap and the
// last to store wins.

#ifndef VARNELO_RPC_REGISTRY_LOCATOR_H_
#define VARNELO_RPC_REGISTRY_LOCATOR_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_cache.h"
#include "threads/mutex.h"

namespace varnelo {

// The registry port when a single configured address has none.
inline constexpr uint16_t kDefaultRegistryPort = 7861;

// The SRV names to ask for `name`, in order: "_varnelo._tcp." + name; the
// name itself when it contains a "."; with a local domain,
// "_varnelo._tcp." + name + "." + domain and "_varnelo._tcp." + domain.
// For a numeric IPv4 or IPv6 address only the names in the local domain:
// the two that end in the address name nothing.
std::vector<std::string> SrvCandidateNames(const std::string& name,
                                           const std::string& local_domain);

class RegistryLocator {
 public:
  // Orders a registry endpoint list by preference.
  using Reorder = std::function<std::vector<ServiceEndpoint>(
      const std::vector<ServiceEndpoint>&)>;

  // `addresses` are "host:port" texts (at least one: internal check);
  // `cache` outlives the locator.
  RegistryLocator(std::vector<std::string> addresses, TargetCache* cache);
  virtual ~RegistryLocator() = default;

  RegistryLocator(const RegistryLocator&) = delete;
  RegistryLocator& operator=(const RegistryLocator&) = delete;

  const std::vector<std::string>& configured_addresses() const {
    return addresses_;
  }

  // The registry's endpoints now; stores a single address's answer in the
  // cache as "registry:".
  std::vector<ServiceEndpoint> ResolveRegistryAddresses(const Reorder& reorder)
      EXCLUDES(mutex_);

  // The first non-empty SRV answer among the candidate names of `name`
  // ("host:port" texts); with `log`, an Info line names it.
  virtual std::vector<std::string> LookupSrvRecords(const std::string& name,
                                                    bool log);
  // The numeric addresses of a host name, in ascending text order.
  virtual std::set<std::string> ResolveHostname(const std::string& host);
  // The local domain for the SRV candidates.
  virtual std::string GetLocalDomainName();

  // One endpoint per "host:port" entry, its address the first of the
  // host's addresses; entries that do not parse or resolve are logged at
  // Error and skipped.
  std::vector<ServiceEndpoint> ParseHostPortList(
      const std::vector<std::string>& entries);

 private:
  const std::vector<std::string> addresses_;
  TargetCache* const cache_;
  Mutex mutex_;
  std::vector<ServiceEndpoint> srv_registry_endpoints_ GUARDED_BY(mutex_);
  std::vector<ServiceEndpoint> dns_registry_endpoints_ GUARDED_BY(mutex_);
};

}  // namespace varnelo

#endif  // VARNELO_RPC_REGISTRY_LOCATOR_H_
