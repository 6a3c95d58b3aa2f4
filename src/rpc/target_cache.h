// Copyright the libvarnelo authors.
//
// TargetCache: the registry's answers for the targets that calls name,
// kept by the target resolver. A positive entry has endpoints; a negative
// one has none (the registry said the target has no endpoints, or does no
// longer exist). Each entry has an access flag that drives the resolver's
// periodic refresh: entries used since the last refresh of their kind are
// re-resolved in one batch; negative entries not used since then are
// dropped; unused positive entries keep their endpoints. Nothing expires
// by age alone.
//
// The cache answers look-ups only; asking the registry and the refresh
// timers belong to the resolver.
//
// ResolverStatuspage ("/resolver") shows the cache that registered last.
//
// Thread-safety: every method may be called from any thread; mutex_
// guards all state and no method calls out to a resolver or a selector.
// Target selectors invalidate entries (through the resolver) without
// holding their own lock; where both are held, a selector's lock comes
// first.

#ifndef VARNELO_RPC_TARGET_CACHE_H_
#define VARNELO_RPC_TARGET_CACHE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status_server_page.h"
#include "base/thread_annotations.h"
#include "rpc/service_endpoint.h"
#include "rpc/target_resolver_interface.h"
#include "threads/mutex.h"

namespace varnelo {

struct TargetCacheEntry {
  std::string target;
  std::vector<ServiceEndpoint> endpoints;
  // The registry's wire value (0 or 1).
  int32_t result = 0;
  bool accessed = false;
};

// 0 gives RESOLVED, 1 NO_ENTITY. The cache stores nothing else; any other
// value is logged at Error and gives NO_ENTITY.
ResolveTargetResult ConvertResolveTargetResult(int32_t result);

class TargetCache {
 public:
  // Nanoseconds of the library's steady clock.
  using TimePoint = int64_t;

  TargetCache();
  ~TargetCache();

  TargetCache(const TargetCache&) = delete;
  TargetCache& operator=(const TargetCache&) = delete;

  // Stores what the registry answered for `target`: a new entry (accessed)
  // or the replacement of an old one (keeping its access flag). Returns
  // true when the entry is new or changed: another result, or other
  // addresses and ports in another order; transport choices alone are no
  // change (they are stored all the same). `result` must be 0 or 1
  // (throws VarneloException, storing nothing: it comes from a peer).
  bool Update(const std::string& target, int32_t result,
              const std::vector<ServiceEndpoint>& endpoints) EXCLUDES(mutex_);

  // Copies the entry's endpoints and result into `*out` and marks it
  // accessed; false (and `*out` untouched) when `target` is not cached.
  bool Lookup(const std::string& target,
              std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult>* out)
      EXCLUDES(mutex_);

  // Appends to `*not_cached` (given and empty: internal check) every
  // target of `targets` without an entry, in order; marks the cached ones
  // accessed.
  void GetUncachedTargets(const std::vector<std::string>& targets,
                          std::vector<std::string>* not_cached)
      EXCLUDES(mutex_);

  void Invalidate(const std::string& target) EXCLUDES(mutex_);

  // The accessed entries of one kind, their flags cleared; with
  // `negative`, unaccessed negative entries are dropped.
  std::vector<std::string> TakeTargetsToRefresh(bool negative) EXCLUDES(mutex_);
  // Records the end of a refresh of one kind (answered or failed).
  void MarkRefreshed(bool negative) EXCLUDES(mutex_);

  // "set to " and the configured registry addresses, for the page; also
  // makes the page show this cache.
  void SetConfiguredRegistry(const std::string& addresses) EXCLUDES(mutex_);
  std::string GetRegistryResolutionText() const EXCLUDES(mutex_);

  TimePoint last_positive_refresh() const EXCLUDES(mutex_);
  TimePoint last_negative_refresh() const EXCLUDES(mutex_);

  // A copy of every entry and the registry text, taken under the lock.
  std::pair<std::unordered_map<std::string, TargetCacheEntry>, std::string>
  Snapshot() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, TargetCacheEntry> entries_ GUARDED_BY(mutex_);
  TimePoint last_positive_refresh_ GUARDED_BY(mutex_) = 0;
  TimePoint last_negative_refresh_ GUARDED_BY(mutex_) = 0;
  std::string registry_resolution_ GUARDED_BY(mutex_);
};

// "/resolver": the cache as an HTML table. One page object in the process.
//
// Thread-safety: the cache pointer is guarded by mutex_; rendering copies
// the cache under the cache's lock and renders without it.
class ResolverStatuspage : public StatusServerPage {
 public:
  // The process's page; further objects are for tests.
  static ResolverStatuspage* Get();
  ResolverStatuspage();

  // The cache to show; null shows an empty body. A cache that goes away
  // clears itself here.
  void SetTargetCache(TargetCache* cache) EXCLUDES(mutex_);
  // Clears the pointer only when it still names `cache`.
  void ClearTargetCache(TargetCache* cache) EXCLUDES(mutex_);

  std::string GenerateStatusPage(const std::string& sub_path) override
      EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  TargetCache* cache_ GUARDED_BY(mutex_) = nullptr;
};

}  // namespace varnelo

#endif  // VARNELO_RPC_TARGET_CACHE_H_
