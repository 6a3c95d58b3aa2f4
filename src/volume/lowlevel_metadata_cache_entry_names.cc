// Copyright the libvarnelo authors.
//
// The name operations of a stat cache entry: links, lookups, negative
// lookups, the attached listing, invalidation and the next version.

#include <atomic>
#include <cerrno>
#include <iterator>

#include "base/exceptions.h"
#include "base/log.h"
#include "time/clock.h"
#include "volume/lowlevel_metadata_cache_entry.h"
#include "volume/lowlevel_metadata_cache_settings.h"

namespace varnelo {
namespace {

int64_t RealtimeNowMs() { return Clock::Get()->NowRealtimeMillis(); }

std::atomic<bool> g_missing_order_logged{false};

}  // namespace

std::map<std::string, file_id_t>& LowlevelStatCacheEntry::Lookups() {
  if (lookups_ == nullptr)
    lookups_ = std::make_unique<std::map<std::string, file_id_t>>();
  return *lookups_;
}

std::map<std::string, int64_t>& LowlevelStatCacheEntry::NegativeLookups() {
  if (negative_lookups_ == nullptr) {
    negative_lookups_ = std::make_unique<std::map<std::string, int64_t>>();
  }
  return *negative_lookups_;
}

bool LowlevelStatCacheEntry::HasFreshListing(int64_t ttl_ms,
                                             int64_t now_ms) const {
  // A dropped listing has time 0, an invalidated one -1.
  return dir_entries_ != nullptr && !dir_entries_->empty() &&
         dir_entries_time_ms_ > 0 && dir_entries_time_ms_ + ttl_ms >= now_ms;
}

void LowlevelStatCacheEntry::GetLinks(CacheLinks* links) const {
  VN_CHECK(links != nullptr);
  *links = links_;
}

void LowlevelStatCacheEntry::GetAnyLink(file_id_t* parent,
                                        std::string* name) const {
  if (!links_.empty()) {
    *parent = links_.begin()->first;
    *name = links_.begin()->second;
    return;
  }
  *parent = file_id_t{0};
  bool named = stat_.has_value() && stat_->file_id() != kRootDirectoryId;
  *name = named ? name_ : std::string();
}

void LowlevelStatCacheEntry::Lookup(const std::string& user,
                                    const std::string& name, int64_t ttl_ms,
                                    int64_t negative_ttl_ms,
                                    int64_t* snapshot_version, file_id_t* child,
                                    bool* known_absent) {
  if (!UserHasRights(user, kRightNames)) return;
  if (lookups_ != nullptr) {
    auto found = lookups_->find(name);
    if (found != lookups_->end()) {
      *child = found->second;
      return;
    }
  }
  int64_t now = RealtimeNowMs();
  if (negative_lookups_ != nullptr) {
    auto found = negative_lookups_->find(name);
    if (found != negative_lookups_->end() &&
        now < found->second + negative_ttl_ms) {
      GetMetadataCacheMetrics().enoent_cached_response.Increment();
      throw PosixErrorException(ENOENT, "cached result");
    }
  }
  if (!HasFreshListing(ttl_ms, now)) return;
  LowlevelMetadataCacheDirEntries::EntryPointer entry =
      dir_entries_->Find(name, LowlevelMetadataCacheDirEntries::kExact);
  if (!entry.empty()) {
    *child = file_id_t{static_cast<uint64_t>(entry.entry().file_id)};
    *snapshot_version = entry.entry().snapshot_version;
    return;
  }
  *known_absent = negative_ttl_ms != 0 &&
                  now < dir_entries_time_ms_ + negative_ttl_ms &&
                  dir_entries_complete_;
}

void LowlevelStatCacheEntry::TrimLookups(file_id_t child) {
  std::map<std::string, file_id_t>& lookups = Lookups();
  if (lookups.size() < kMaxLookups) return;
  auto begin = lookups.begin();
  if (child.value() % 2 == 0) ++begin;
  auto end = begin;
  for (size_t i = 0; i < kLookupsTrimmed && end != lookups.end(); ++i) ++end;
  lookups.erase(begin, end);
}

void LowlevelStatCacheEntry::AddLookupEntry(const std::string& user,
                                            const std::string& name,
                                            file_id_t child,
                                            std::string* out_path,
                                            int64_t issued_at) {
  if (issued_at != 0 && last_modification_ >= issued_at) {
    GetMetadataCacheMetrics().prefetch_lookup_entry_dropped.Increment();
    return;
  }
  last_modification_ = MetadataCacheSteadyNow();
  if (negative_lookups_ != nullptr) negative_lookups_->erase(name);
  std::map<std::string, file_id_t>& lookups = Lookups();
  auto found = lookups.find(name);
  if (found != lookups.end()) {
    // The newer answer holds: the name may now lead to another file.
    found->second = child;
  } else {
    TrimLookups(child);
    lookups.emplace(name, child);
  }
  GrantRights(user, kRightNames);
  if (out_path != nullptr && !path_.empty()) *out_path = path_;
}

void LowlevelStatCacheEntry::AddNegativeLookup(const std::string& user,
                                               const std::string& name) {
  RaiseUseCount();
  GrantRights(user, kRightNames);
  int64_t now = RealtimeNowMs();
  NegativeLookups()[name] = now;
  negative_lookup_time_ms_ = now;
  // The newer answer holds: the name no longer leads anywhere.
  if (lookups_ != nullptr) lookups_->erase(name);
}

void LowlevelStatCacheEntry::RemoveLookupEntry(const std::string& name,
                                               file_id_t* child,
                                               bool* erasable) {
  if (lookups_ != nullptr) {
    auto found = lookups_->find(name);
    if (found != lookups_->end()) {
      *child = found->second;
      lookups_->erase(found);
    }
  }
  if (dir_entries_ != nullptr) dir_entries_->RemoveDirEntry(name);
  last_modification_ = MetadataCacheSteadyNow();
  *erasable = stat_time_ms_ == -1 && xattrs_time_ms_ == -1 &&
              acl_time_ms_ == -1 && lookup_count() == 0;
}

bool LowlevelStatCacheEntry::ForgetLookupEntry(const std::string& name,
                                               bool* erasable) {
  if (lookups_ != nullptr) lookups_->erase(name);
  // Erasable only when it holds nothing else: neither names, nor a path,
  // nor cached attributes.
  *erasable = lookup_count() == 0 && path_.empty() && stat_time_ms_ == -1 &&
              xattrs_time_ms_ == -1 && acl_time_ms_ == -1;
  return *erasable;
}

void LowlevelStatCacheEntry::UpdateLookupEntry(const std::string& name,
                                               file_id_t child) {
  if (lookups_ == nullptr) return;
  auto found = lookups_->find(name);
  if (found != lookups_->end()) found->second = child;
}

void LowlevelStatCacheEntry::InvalidateName(const std::string& name) {
  DropDirEntries();
  if (negative_lookups_ != nullptr) negative_lookups_->erase(name);
}

void LowlevelStatCacheEntry::UpdateDirEntries(
    const std::string& user, const std::string& start_name,
    const pbrpc::ReaddirResponse& response, int64_t ttl_ms, int64_t issued_at,
    bool* prefetch_dropped) {
  if (prefetch_dropped != nullptr) *prefetch_dropped = false;
  bool signed_order = response.entry_order() == pbrpc::ORDER_SIGNED;
  // The listing that takes the chunk has the answer's order (see below).
  LowlevelMetadataCacheDirEntries::CheckReaddirResponse(start_name, response,
                                                        signed_order);
  if (issued_at != 0) {
    VN_CHECK(prefetch_dropped != nullptr);
    if (last_modification_ >= issued_at) {
      *prefetch_dropped = true;
      GetMetadataCacheMetrics().prefetch_dir_entries_dropped.Increment();
      return;
    }
  }
  RaiseUseCount();
  int64_t now = RealtimeNowMs();
  // A chunk in another name order than the run's cannot continue it.
  bool continues =
      !start_name.empty() && dir_entries_time_ms_ > 0 &&
      dir_entries_time_ms_ + ttl_ms >= now &&
      (dir_entries_ == nullptr || dir_entries_->signed_order() == signed_order);
  if (!continues) {
    dir_entries_.reset();
    dir_entries_complete_ = false;
    dir_entries_time_ms_ = now;
  }
  if (dir_entries_ == nullptr) {
    if (!response.has_entry_order() && !g_missing_order_logged.exchange(true)) {
      VN_LOG(kLogWarning)
          << "Readdir response does not contain directory order information. "
             "Volumes "
             "created with Varnelo 2.x may not be read correctly if non-ASCII "
             "characters are used in filenames. Please update Varnelo server "
             "to "
             "version 4.2 or greater.";
    }
    dir_entries_ =
        std::make_unique<LowlevelMetadataCacheDirEntries>(signed_order);
  }
  dir_entries_->UpdateDirEntries(start_name, response);
  GrantRights(user, kRightNames);
  dir_entries_complete_ = dir_entries_->IsComplete();
}

void LowlevelStatCacheEntry::GetDirEntries(
    const std::string& user, int64_t ttl_ms, const std::string& start_name,
    LowlevelMetadataCacheDirEntries::EntryPointer* output,
    std::string* next_name_after_output, int64_t* remaining_ms) {
  VN_CHECK(output->empty());
  int64_t now = RealtimeNowMs();
  if (dir_entries_ == nullptr || dir_entries_time_ms_ == -1 ||
      dir_entries_time_ms_ + ttl_ms < now ||
      !UserHasRights(user, kRightNames)) {
    return;
  }
  if (ImprovedInterhostConsistency() && CtimeChangedRemotely(now, ttl_ms)) {
    GetMetadataCacheMetrics().ctime_invalidates_dentries.Increment();
    return;
  }
  LowlevelMetadataCacheDirEntries::EntryPointer found =
      dir_entries_->GetDirEntries(start_name, next_name_after_output);
  if (found.empty()) return;
  RaiseUseCount();
  *output = std::move(found);
  *remaining_ms = dir_entries_time_ms_ + ttl_ms - now;
}

void LowlevelStatCacheEntry::AddDirEntry(const std::string& user,
                                         const std::string& name,
                                         const pbrpc::Stat& stat,
                                         int64_t ttl_ms,
                                         int64_t max_entries_per_chunk) {
  if (name.empty()) return;
  last_modification_ = MetadataCacheSteadyNow();
  file_id_t child{static_cast<uint64_t>(stat.file_id())};
  AddLookupEntry(user, name, child, nullptr, 0);
  if (HasFreshListing(ttl_ms, RealtimeNowMs())) {
    RaiseUseCount();
    dir_entries_->AddDirEntry(
        CachedDirEntry{stat.file_id(), stat.snapshot_version(), name},
        max_entries_per_chunk);
  }
}

void LowlevelStatCacheEntry::AddDirEntryAndUpdateTimes(
    const std::string& user, const std::string& name, const pbrpc::Stat& stat,
    int64_t ttl_ms, int64_t time_s, int32_t which,
    int64_t max_entries_per_chunk, std::string* out_path) {
  AddDirEntry(user, name, stat, ttl_ms, max_entries_per_chunk);
  last_modification_ = MetadataCacheSteadyNow();
  if (stat_.has_value() && stat_->has_posix_attrs()) ApplyTimes(time_s, which);
  if (out_path != nullptr) *out_path = path_;
}

void LowlevelStatCacheEntry::InitializeDirEntriesEmpty(
    const std::string& user, const pbrpc::Stat& parent_stat,
    const pbrpc::Stat& own_stat, bool signed_order) {
  RaiseUseCount();
  // A listing left from an earlier directory of the same id is replaced.
  dir_entries_ =
      std::make_unique<LowlevelMetadataCacheDirEntries>(signed_order);
  dir_entries_->InitializeEmpty(parent_stat, own_stat);
  dir_entries_time_ms_ = RealtimeNowMs();
  last_modification_ = MetadataCacheSteadyNow();
  dir_entries_complete_ = true;
  GrantRights(user, kRightNames);
}

void LowlevelStatCacheEntry::RemoveDirEntry(const std::string& name,
                                            int64_t ttl_ms) {
  last_modification_ = MetadataCacheSteadyNow();
  if (!HasFreshListing(ttl_ms, RealtimeNowMs())) return;
  RaiseUseCount();
  dir_entries_->RemoveDirEntry(name);
}

void LowlevelStatCacheEntry::DropDirEntries() {
  dir_entries_time_ms_ = 0;
  dir_entries_.reset();
  dir_entries_complete_ = false;
  last_modification_ = MetadataCacheSteadyNow();
}

void LowlevelStatCacheEntry::Invalidate(CacheLinks* links) {
  stat_time_ms_ = xattrs_time_ms_ = acl_time_ms_ = dir_entries_time_ms_ = -1;
  access_time_ms_ = write_time_ms_ = negative_lookup_time_ms_ =
      known_ctime_ms_ = -1;
  access_records_.clear();
  user_rights_.clear();
  dir_entries_.reset();
  dir_entries_complete_ = false;
  lookups_.reset();
  negative_lookups_.reset();
  *links = links_;
  last_modification_ = MetadataCacheSteadyNow();
}

void LowlevelStatCacheEntry::InvalidateForNewVersion(CacheLinks* links,
                                                     file_id_t next_version) {
  Invalidate(links);
  if (next_version_file_id_ == kNoNextVersion) {
    GetMetadataCacheMetrics().pinned_entries.IncrementBy(1);
  }
  next_version_file_id_ = next_version;
}

void LowlevelStatCacheEntry::ClearNextVersion() {
  if (next_version_file_id_ == kNoNextVersion) return;
  GetMetadataCacheMetrics().pinned_entries.DecrementBy(1);
  next_version_file_id_ = kNoNextVersion;
}

}  // namespace varnelo
