// Copyright the libvarnelo authors.

#include "rpc/target_cache.h"

#include <sstream>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/string_utils.h"
#include "time/clock.h"

namespace varnelo {

namespace {

std::string JoinAddresses(const std::vector<ServiceEndpoint>& endpoints,
                          const char* separator) {
  std::string text;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) text += separator;
    text += endpoints[i].ToIpPortString();
  }
  return text;
}

bool SameAddresses(const std::vector<ServiceEndpoint>& a,
                   const std::vector<ServiceEndpoint>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

ResolveTargetResult ConvertResolveTargetResult(int32_t result) {
  switch (result) {
    case 0:
      return ResolveTargetResult::RESOLVED;
    case 1:
      return ResolveTargetResult::NO_ENTITY;
  }
  VN_LOG(kLogError) << "Unknown target resolution result " << result;
  return ResolveTargetResult::NO_ENTITY;
}

TargetCache::TargetCache() = default;

TargetCache::~TargetCache() {
  ResolverStatuspage::Get()->ClearTargetCache(this);
}

bool TargetCache::Update(const std::string& target, int32_t result,
                         const std::vector<ServiceEndpoint>& endpoints) {
  VN_THROW_UNLESS(result == 0 || result == 1, "Target resolution result "
                                                  << result << " for " << target
                                                  << " is out of range");
  MutexLock lock(mutex_);
  if (target == kRegistryTarget) {
    registry_resolution_ = "resolved to " + JoinAddresses(endpoints, ",");
  }
  auto it = entries_.find(target);
  if (it == entries_.end()) {
    entries_.emplace(target, TargetCacheEntry{target, endpoints, result, true});
    return true;
  }
  TargetCacheEntry& entry = it->second;
  if (entry.endpoints.empty() && !endpoints.empty() &&
      IsLogLevelEnabled(kLogInfo)) {
    VN_LOG(kLogInfo)
        << "Resolver: resolved address for previously unresolvable target "
        << target << ": " << JoinAddresses(endpoints, ",");
  }
  const bool changed =
      entry.result != result || !SameAddresses(entry.endpoints, endpoints);
  entry.target = target;
  entry.endpoints = endpoints;
  entry.result = result;
  return changed;
}

bool TargetCache::Lookup(
    const std::string& target,
    std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult>* out) {
  MutexLock lock(mutex_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return false;
  it->second.accessed = true;
  out->first = it->second.endpoints;
  out->second = ConvertResolveTargetResult(it->second.result);
  return true;
}

void TargetCache::GetUncachedTargets(const std::vector<std::string>& targets,
                                     std::vector<std::string>* not_cached) {
  VN_CHECK(not_cached != nullptr) << "not_cached != nullptr";
  VN_CHECK(not_cached->empty()) << "not_cached->empty()";
  MutexLock lock(mutex_);
  for (const std::string& target : targets) {
    auto it = entries_.find(target);
    if (it == entries_.end()) {
      not_cached->push_back(target);
    } else {
      it->second.accessed = true;
    }
  }
}

void TargetCache::Invalidate(const std::string& target) {
  MutexLock lock(mutex_);
  entries_.erase(target);
}

std::vector<std::string> TargetCache::TakeTargetsToRefresh(bool negative) {
  MutexLock lock(mutex_);
  std::vector<std::string> due;
  for (auto it = entries_.begin(); it != entries_.end();) {
    TargetCacheEntry& entry = it->second;
    if (entry.endpoints.empty() != negative) {
      ++it;
    } else if (entry.accessed) {
      due.push_back(entry.target);
      entry.accessed = false;
      ++it;
    } else if (negative) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void TargetCache::MarkRefreshed(bool negative) {
  const TimePoint now = Clock::Get()->SteadyNanos();
  MutexLock lock(mutex_);
  (negative ? last_negative_refresh_ : last_positive_refresh_) = now;
}

void TargetCache::SetConfiguredRegistry(const std::string& addresses) {
  {
    MutexLock lock(mutex_);
    registry_resolution_ = "set to " + addresses;
  }
  // Outside mutex_: rendering takes the page's lock before the cache's.
  ResolverStatuspage::Get()->SetTargetCache(this);
}

std::string TargetCache::GetRegistryResolutionText() const {
  MutexLock lock(mutex_);
  return registry_resolution_;
}

TargetCache::TimePoint TargetCache::last_positive_refresh() const {
  MutexLock lock(mutex_);
  return last_positive_refresh_;
}

TargetCache::TimePoint TargetCache::last_negative_refresh() const {
  MutexLock lock(mutex_);
  return last_negative_refresh_;
}

std::pair<std::unordered_map<std::string, TargetCacheEntry>, std::string>
TargetCache::Snapshot() const {
  MutexLock lock(mutex_);
  return {entries_, registry_resolution_};
}

ResolverStatuspage* ResolverStatuspage::Get() {
  static NoDestructor<ResolverStatuspage> page;
  return page.get();
}

ResolverStatuspage::ResolverStatuspage()
    : StatusServerPage("/resolver", "Resolver") {}

void ResolverStatuspage::SetTargetCache(TargetCache* cache) {
  MutexLock lock(mutex_);
  cache_ = cache;
}

void ResolverStatuspage::ClearTargetCache(TargetCache* cache) {
  MutexLock lock(mutex_);
  if (cache_ == cache) cache_ = nullptr;
}

std::string ResolverStatuspage::GenerateStatusPage(
    const std::string& /*sub_path*/) {
  std::pair<std::unordered_map<std::string, TargetCacheEntry>, std::string>
      snapshot;
  {
    // Held while copying so that the cache cannot go away meanwhile.
    MutexLock lock(mutex_);
    if (cache_ == nullptr) return "";
    snapshot = cache_->Snapshot();
  }
  std::ostringstream html;
  html << "<h2>Resolver Cache</h2><table class=\"mainTable\">\n"
       << "<tr style='font-weight: bold'><td>Target</td><td>Status</td>"
          "<td>Endpoints</td><td>Accessed</td></tr>";
  for (const auto& [target, entry] : snapshot.first) {
    const char* status = entry.result == 0   ? "RESOLVED"
                         : entry.result == 1 ? "NO_ENTITY"
                                             : "";
    html << "<tr class=\"mainTable\"><td>" << HtmlEscape(entry.target)
         << "</td><td>" << status << "</td><td>["
         << HtmlEscape(JoinAddresses(entry.endpoints, ", ")) << "]</td><td>"
         << (entry.accessed ? "true" : "false") << "</td></tr>";
  }
  html << "</table></p>Last registry target resolution result: "
       << HtmlEscape(snapshot.second);
  return html.str();
}

}  // namespace varnelo
