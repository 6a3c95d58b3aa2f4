// Copyright the libvarnelo authors.

#include "volume/prefetch_application_filter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/system_info.h"
#include "time/clock.h"

namespace varnelo {

PrefetchApplicationFilter::PrefetchApplicationFilter(
    std::vector<std::string> application_names)
    : application_names_(std::move(application_names)) {}

bool PrefetchApplicationFilter::MayTriggerFilePrefetch(pid_t pid) const {
  return const_cast<PrefetchApplicationFilter*>(this)->IsPrefetchAllowed(pid);
}

bool PrefetchApplicationFilter::IsPrefetchAllowed(pid_t pid) {
  bool allowed = true;
  if (LookupCached(pid, nullptr, &allowed)) return allowed;
  std::string command = GetProcessCommand(pid);
  std::transform(
      command.begin(), command.end(), command.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ComputeAndCache(pid, command);
}

bool PrefetchApplicationFilter::LookupCached(pid_t pid, std::string* command,
                                             bool* allowed) {
  ReaderLock lock(&decisions_mutex_);
  auto found = decisions_.find(pid);
  if (found == decisions_.end()) return false;
  if (Clock::Get()->NowSteadySeconds() - found->second.time_s >=
      cache_ttl_s_.load()) {
    return false;
  }
  if (command != nullptr) *command = found->second.command;
  *allowed = found->second.allowed;
  return true;
}

bool PrefetchApplicationFilter::ComputeAndCache(pid_t pid,
                                                const std::string& command) {
  const bool allowed =
      std::find(application_names_.begin(), application_names_.end(),
                command) == application_names_.end();
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  WriterLock lock(&decisions_mutex_);
  if (decisions_.size() >= kMaxDecisions && decisions_.count(pid) == 0) {
    const int64_t ttl = cache_ttl_s_.load();
    std::erase_if(decisions_, [&](const auto& entry) {
      return now_s - entry.second.time_s >= ttl;
    });
    if (decisions_.size() >= kMaxDecisions) decisions_.clear();
  }
  decisions_[pid] = Decision{command, now_s, allowed};
  return allowed;
}

}  // namespace varnelo
