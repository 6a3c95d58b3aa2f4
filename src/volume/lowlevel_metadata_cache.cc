// Copyright the libvarnelo authors.
//
// Construction, configuration, cleanup, eviction and the statfs copy of
// the metadata cache. The answers are in lowlevel_metadata_cache_answers.cc,
// the updates in lowlevel_metadata_cache_updates.cc, extended attributes,
// ACLs and invalidation in lowlevel_metadata_cache_invalidation.cc.

#include "volume/lowlevel_metadata_cache.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/log.h"
#include "base/string_utils.h"
#include "base/system_info.h"
#include "rpc/common/secret_replace_printer.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"
#include "volume/lowlevel_metadata_cache_settings.h"

namespace varnelo {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

std::atomic<bool> g_size_logged{false};
std::atomic<bool> g_too_small_logged{false};

size_t StripeCount() {
  size_t cpus = static_cast<size_t>(std::max(1, GetNumberOfUsableCpus()));
  return std::min(LowlevelMetadataCache::kStripesPerCpu * cpus,
                  LowlevelMetadataCache::kHashSlots);
}

}  // namespace

LowlevelMetadataCache::LowlevelMetadataCache(
    std::string volume_uuid, int64_t size, int64_t ttl_ms,
    const LowlevelMetadataCacheOptions& options)
    : max_entries_(ComputeCacheSize(size)),
      volume_uuid_(std::move(volume_uuid)),
      stats_(StripeCount(), kHashSlots),
      ttl_ms_(ttl_ms) {
  if (options.start_cleanup_timer) {
    cleanup_timer_ = std::make_shared<RegisteredTimer>(
        "LowlevelMetadataCache::PerformPeriodicCleanup", [this] {
          PerformPeriodicCleanup();
          cleanup_timer_->RescheduleWithDefaultJitter(kCleanupPeriodMs);
        });
    GetDefaultTimer()->ScheduleWithDefaultJitter(cleanup_timer_,
                                                 kCleanupPeriodMs);
  }
}

LowlevelMetadataCache::~LowlevelMetadataCache() {
  // No cleanup runs once Cancel returns.
  if (cleanup_timer_ != nullptr) cleanup_timer_->Cancel();
  GetMetadataCacheMetrics().size.DecrementBy(stats_.size());
}

int64_t LowlevelMetadataCache::CacheSizeForMemory(int64_t memory) {
  if (memory < 4 * kGiB) return 100000;
  if (memory < 8 * kGiB) return 200000;
  if (memory < 16 * kGiB) return 500000;
  return 1000000;
}

int64_t LowlevelMetadataCache::ComputeCacheSize(int64_t size) {
  if (size >= 0) return size;
  int64_t memory = GetPhysicalMemory();
  int64_t result = CacheSizeForMemory(memory);
  if (!g_size_logged.exchange(true)) {
    VN_LOG(kLogInfo) << "Setting metadata cache size to " << result
                     << " based on available system memory of "
                     << PrintByteSize(memory, 0);
  }
  return result;
}

void LowlevelMetadataCache::Reconfigure(
    const pbrpc::FileMetadataCacheConfiguration& configuration) {
  bool changed = false;
  if (configuration.has_cache_ttl_ms() &&
      configuration.cache_ttl_ms() != ttl_ms()) {
    ttl_ms_.exchange(configuration.cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_negative_cache_ttl_ms() &&
      configuration.negative_cache_ttl_ms() != negative_ttl_ms()) {
    negative_ttl_ms_.exchange(configuration.negative_cache_ttl_ms());
    changed = true;
  }
  if (configuration.has_enable_write_back_cache() &&
      configuration.enable_write_back_cache() !=
          write_back_cache_enabled_.load()) {
    write_back_cache_enabled_.exchange(configuration.enable_write_back_cache());
    changed = true;
  }
  if (changed) {
    VN_LOG(kLogInfo) << "Changed metadata cache configuration for volume "
                     << volume_uuid_ << " to "
                     << rpc::ToShortTextRedacted(configuration);
  }
}

bool LowlevelMetadataCache::IsValidName(const std::string& name) {
  return !name.empty() && name != "." && name != "..";
}

void LowlevelMetadataCache::EraseMatching(uint32_t minimum_uses, int64_t age_ms,
                                          int64_t* erased_total) {
  int64_t now = Clock::Get()->NowRealtimeMillis();
  int64_t ttl = ttl_ms();
  int64_t negative_ttl = negative_ttl_ms();
  int64_t older_than = age_ms < 0 ? 0 : now - age_ms;
  size_t erased = stats_.IterateAndMaybeErase([&](LowlevelStatCacheEntry* entry,
                                                  const Key&) {
    return entry->ShouldEvict(minimum_uses, older_than, now, ttl, negative_ttl);
  });
  GetMetadataCacheMetrics().size.DecrementBy(static_cast<int64_t>(erased));
  *erased_total += static_cast<int64_t>(erased);
}

void LowlevelMetadataCache::PerformPeriodicCleanup() {
  int64_t erased = 0;
  EraseMatching(0, -1, &erased);
  if (max_entries_ < stats_.size()) ForceEvict();
}

void LowlevelMetadataCache::ForceEvict() {
  int64_t entries = stats_.size();
  if (entries < max_entries_) return;
  int64_t to_evict = (entries - max_entries_) + max_entries_ / 100;
  GetMetadataCacheMetrics().too_small.IncrementBy("volume-uuid=" + volume_uuid_,
                                                  1);
  int64_t ttl = ttl_ms();
  if (!g_too_small_logged.exchange(true)) {
    VN_LOG(kLogInfo) << TooSmallMessage(ttl, max_entries_);
  }
  for (uint32_t threshold : {10u, 250u, 500u}) {
    for (int64_t age : {ttl / 3, 2 * (ttl / 3), ttl}) {
      int64_t erased = 0;
      EraseMatching(threshold, age, &erased);
      to_evict -= erased;
    }
    if (to_evict <= 0) return;
  }
}

std::string LowlevelMetadataCache::TooSmallMessage(int64_t ttl_ms,
                                                   int64_t max_entries) {
  std::string text =
      "The size of the metadata cache may be too small for efficient use with "
      "metadata "
      "heavy workloads. It had to evict entries before their time-to-live of ";
  text += std::to_string(ttl_ms / 1000);
  text += " seconds ended, because it reached its maximum size of ";
  text += std::to_string(max_entries);
  text += " entries. Increase the size with --metadata-cache-size ";
  if (ttl_ms > 60000) text += " or reduce the time-to-live with a policy";
  text += " if needed.";
  return text;
}

bool LowlevelMetadataCache::GetStatFs(
    dir::StatVolumeResponse_StatRecord* out) const {
  MutexLock lock(&statfs_mutex_);
  if (statfs_time_ms_ + ttl_ms() < Clock::Get()->NowRealtimeMillis())
    return false;
  *out = statfs_;
  return true;
}

void LowlevelMetadataCache::UpdateStatFs(
    const dir::StatVolumeResponse_StatRecord& statistics) {
  MutexLock lock(&statfs_mutex_);
  statfs_ = statistics;
  statfs_time_ms_ = Clock::Get()->NowRealtimeMillis();
}

bool LowlevelMetadataCache::IsAdmittedAddress(
    const std::string& address) const {
  if (address.empty()) return true;
  ReaderLock lock(&addresses_mutex_);
  return caller_addresses_.count(address) != 0;
}

void LowlevelMetadataCache::AdmitAddress(const std::string& address) {
  if (address.empty() || IsAdmittedAddress(address)) return;
  WriterLock lock(&addresses_mutex_);
  caller_addresses_.insert(address);
}

void LowlevelMetadataCache::CreateAndOrUpdate(
    int64_t snapshot_version, file_id_t id,
    const std::function<void(LowlevelStatCacheEntry*)>& function) {
  stats_.CreateAndOrUpdate(KeyOf(snapshot_version, id),
                           [&](LowlevelStatCacheEntry* entry, bool created) {
                             // Counted first, so that a throwing update
                             // leaves gauge and map in step.
                             if (created)
                               GetMetadataCacheMetrics().size.Increment();
                             function(entry);
                           });
}

bool LowlevelMetadataCache::ResolveLatestVersion(
    int64_t snapshot_version, file_id_t id,
    const std::function<void(LowlevelStatCacheEntry*)>& function,
    file_id_t* latest) {
  file_id_t current = id;
  for (int step = 0; step <= kMaxVersionChain; ++step) {
    file_id_t next = LowlevelStatCacheEntry::kNoNextVersion;
    bool found = stats_.Update(
        KeyOf(snapshot_version, current), [&](LowlevelStatCacheEntry* entry) {
          entry->GetNextVersion(&next);
          if (next == LowlevelStatCacheEntry::kNoNextVersion) {
            function(entry);
          }
        });
    if (!found) return false;
    if (next == LowlevelStatCacheEntry::kNoNextVersion) return true;
    *latest = next;
    current = next;
  }
  VN_LOG(kLogWarning) << "Version chain of file " << id.value() << " in volume "
                      << volume_uuid_ << " is longer than " << kMaxVersionChain
                      << " steps; answered as not cached";
  return false;
}

}  // namespace varnelo
