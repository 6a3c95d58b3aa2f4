// Copyright the libvarnelo authors.
//
// The answers of the metadata cache: attributes, lookups, access checks,
// links and paths, and the file-version chains behind them.

#include <algorithm>
#include <cerrno>

#include "base/exceptions.h"
#include "base/log.h"
#include "threads/trace_log.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/lowlevel_metadata_cache_settings.h"

namespace varnelo {

file_id_t LowlevelMetadataCache::ResolveLatestKnownVersion(
    int64_t snapshot_version, file_id_t id) {
  if (snapshot_version != 0) return id;
  file_id_t current = id;
  for (int step = 0; step < kMaxVersionChain; ++step) {
    file_id_t next = LowlevelStatCacheEntry::kNoNextVersion;
    stats_.Update(KeyOf(0, current), [&](LowlevelStatCacheEntry* entry) {
      entry->GetNextVersion(&next);
    });
    VN_CHECK(next != current)
        << "next_version_file_id != file_id " << current.value();
    if (next == LowlevelStatCacheEntry::kNoNextVersion) return current;
    current = next;
  }
  VN_LOG(kLogWarning) << "Version chain of file " << id.value() << " in volume "
                      << volume_uuid_ << " is longer than " << kMaxVersionChain
                      << " steps; its end is taken as the newest version";
  return current;
}

void LowlevelMetadataCache::AbsorbNewSnapshot(int64_t snapshot_version,
                                              file_id_t old_id,
                                              const pbrpc::Stat& stat) {
  if (!IsEnabled()) return;
  // The new id comes from the metadata service's open answer.
  file_id_t new_id{static_cast<uint64_t>(stat.file_id())};
  VN_THROW_UNLESS(stat.file_id() != 0, "New version of file "
                                           << old_id.value()
                                           << " without a file id");
  VN_THROW_UNLESS(old_id != new_id, "New version of file "
                                        << old_id.value()
                                        << " has the same file id");
  CacheLinks links;
  stats_.Update(KeyOf(snapshot_version, old_id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->InvalidateForNewVersion(&links, new_id);
                });
  for (const CacheLink& link : links) {
    stats_.Update(KeyOf(snapshot_version, link.first),
                  [&](LowlevelStatCacheEntry* entry) {
                    entry->UpdateLookupEntry(link.second, new_id);
                  });
  }
}

void LowlevelMetadataCache::ClearNextVersion(file_id_t id) {
  stats_.Update(KeyOf(0, id), [](LowlevelStatCacheEntry* entry) {
    entry->ClearNextVersion();
  });
}

bool LowlevelMetadataCache::GetStat(const std::string& user,
                                    const std::string& address,
                                    int64_t snapshot_version, file_id_t id,
                                    pbrpc::Stat* out,
                                    const StatExclusions& exclusions,
                                    int32_t* remaining_s, file_id_t* latest) {
  if (!IsEnabled() || id == file_id_t{0}) return false;
  if (!IsAdmittedAddress(address)) return false;
  bool found = false;
  int64_t ttl = ttl_ms();
  ResolveLatestVersion(
      snapshot_version, id,
      [&](LowlevelStatCacheEntry* entry) {
        entry->GetStatCopy(user, volume_uuid_, ttl, out, exclusions,
                           remaining_s, &found);
      },
      latest);
  return found;
}

bool LowlevelMetadataCache::Lookup(const std::string& user,
                                   const std::string& address,
                                   int64_t snapshot_version, file_id_t parent,
                                   const std::string& name, pbrpc::Stat* out,
                                   const StatExclusions& exclusions,
                                   int32_t* remaining_s) {
  if (parent == file_id_t{0} || name.empty() || !IsEnabled() ||
      LookupCacheDisabled()) {
    return false;
  }
  TraceScope scope("LowlevelMetadataCache::Lookup::begin",
                   "LowlevelMetadataCache::Lookup::end");
  if (!IsAdmittedAddress(address)) return false;
  int64_t ttl = ttl_ms();
  int64_t negative_ttl = negative_ttl_ms();
  file_id_t child{0};
  bool negative = false;
  int64_t child_snapshot = snapshot_version;
  bool parent_cached = stats_.Update(
      KeyOf(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
        entry->Lookup(user, name, ttl, negative_ttl, &child_snapshot, &child,
                      &negative);
      });
  if (parent_cached && child != file_id_t{0}) {
    bool found = false;
    stats_.Update(KeyOf(child_snapshot, child),
                  [&](LowlevelStatCacheEntry* entry) {
                    entry->GetStatCopy(user, volume_uuid_, ttl, out, exclusions,
                                       remaining_s, &found);
                  });
    if (found) return true;
  }
  if (negative && child == file_id_t{0}) {
    bool may_address_version =
        name.size() <= 2 || name[name.size() - 2] == FileVersionDelimiter();
    if (!may_address_version) {
      GetMetadataCacheMetrics().enoent_dentries.Increment();
      throw PosixErrorException(ENOENT,
                                "No such file " + name + " in metadata cache");
    }
  }
  return false;
}

void LowlevelMetadataCache::AddNegativeLookup(const std::string& user,
                                              int64_t snapshot_version,
                                              file_id_t parent,
                                              const std::string& name) {
  if (!IsEnabled() || negative_ttl_ms() == 0) return;
  CreateAndOrUpdate(snapshot_version, parent,
                    [&](LowlevelStatCacheEntry* entry) {
                      entry->AddNegativeLookup(user, name);
                    });
}

bool LowlevelMetadataCache::CheckAccess(int64_t snapshot_version, file_id_t id,
                                        const std::string& user, int32_t mask) {
  if (!IsEnabled()) return false;
  bool allowed = false;
  int64_t ttl = ttl_ms();
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->CheckAccess(user, ttl, mask, &allowed);
                });
  return allowed;
}

void LowlevelMetadataCache::RecordAccess(int64_t snapshot_version, file_id_t id,
                                         const std::string& user,
                                         int32_t mask) {
  if (!IsEnabled()) return;
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->RecordAccess(user, mask);
  });
}

CacheLinks LowlevelMetadataCache::GetLinks(int64_t snapshot_version,
                                           file_id_t id) {
  CacheLinks links;
  if (!IsEnabled()) return links;
  stats_.Update(
      KeyOf(snapshot_version, id),
      [&](LowlevelStatCacheEntry* entry) { entry->GetLinks(&links); });
  return links;
}

CachePathComponents LowlevelMetadataCache::GetPathComponents(
    int64_t snapshot_version, file_id_t id) {
  CachePathComponents result;
  for (int tries = 2; tries > 0; --tries) {
    result.names.clear();
    file_id_t current = id;
    bool stopped = false;
    // Each step climbs one parent; a walk deeper than any path can be runs
    // in a loop of links and is cut there.
    int64_t steps_left = kMaxPathDepth;
    while (current != file_id_t{0}) {
      std::string name;
      bool present = stats_.Update(KeyOf(snapshot_version, current),
                                   [&](LowlevelStatCacheEntry* entry) {
                                     entry->GetAnyLink(&current, &name);
                                   });
      if (!present || steps_left-- <= 0) {
        stopped = true;
        break;
      }
      if (!name.empty()) result.names.push_back(name);
    }
    if (!stopped) {
      std::reverse(result.names.begin(), result.names.end());
      result.complete = true;
      return result;
    }
  }
  std::reverse(result.names.begin(), result.names.end());
  result.complete = false;
  return result;
}

void LowlevelMetadataCache::UpdateStatFromOSDWriteResponse(
    int64_t snapshot_version, file_id_t id,
    const pbrpc::OSDWriteResponse& response, int64_t mtime_ns) {
  if (!IsEnabled() || id == file_id_t{0} || !response.has_size_in_bytes() ||
      !response.has_truncate_epoch()) {
    return;
  }
  int64_t ttl = ttl_ms();
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateFromWriteResponse(response, mtime_ns, ttl);
  });
}

}  // namespace varnelo
