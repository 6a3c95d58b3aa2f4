// Copyright the libvarnelo authors.
//
// The updates of the metadata cache: stats, opens, creates, new
// directories, times, listings and the volume's statistics.

#include "base/exceptions.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "rpc/common/secret_replace_printer.h"
#include "volume/iteration_cursor.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/lowlevel_metadata_cache_settings.h"

namespace varnelo {
namespace {

file_id_t FileIdOf(const pbrpc::Stat& stat) {
  return file_id_t{static_cast<uint64_t>(stat.file_id())};
}

// What every stored stat of the metadata service must hold.
void CheckServiceStat(const pbrpc::Stat& stat) {
  VN_THROW_UNLESS(stat.file_id() != 0,
                  "Stat without a file id: "
                      << EscapeForMessage(rpc::ToShortTextRedacted(stat)));
  for (const pbrpc::XAttr& xattr : stat.xattrs().xattrs()) {
    VN_THROW_UNLESS(xattr.has_value(), "Extended attribute without a value: "
                                           << EscapeForMessage(xattr.name()));
  }
}

}  // namespace

void LowlevelMetadataCache::UpdateStatWithName(
    const std::string& user, const std::string& address,
    int64_t snapshot_version, file_id_t id, file_id_t parent,
    const std::string& name, const pbrpc::Stat& stat,
    const CacheStatUpdateFlags& flags) {
  if (!IsEnabled() || id == file_id_t{0} || !stat.has_posix_attrs()) return;
  CheckServiceStat(stat);
  StatUpdate update;
  if (parent != file_id_t{0} && IsValidName(name)) {
    if (parent == kRootDirectoryId) update.parent_path.assign(1, '/');
    CreateAndOrUpdate(
        snapshot_version, parent, [&](LowlevelStatCacheEntry* entry) {
          entry->AddLookupEntry(user, name, FileIdOf(stat), &update.parent_path,
                                flags.issued_at);
        });
    update.parent = parent;
  }
  // "." and ".." are no names of the file: its own name and path stay.
  if (IsValidName(name)) update.name = name;
  update.reset_other_users = flags.reset_other_users;
  update.changed = flags.changed;
  update.exclusions = flags.exclusions;
  update.issued_at = flags.issued_at;
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateStat(volume_uuid_, user, stat, update);
  });
  AdmitAddress(address);
}

void LowlevelMetadataCache::UpdateStat(const std::string& user,
                                       const std::string& address,
                                       int64_t snapshot_version, file_id_t id,
                                       const pbrpc::Stat& stat,
                                       const CacheStatUpdateFlags& flags) {
  CacheStatUpdateFlags without_issue_time = flags;
  without_issue_time.issued_at = 0;
  UpdateStatWithName(user, address, snapshot_version, id, file_id_t{0},
                     std::string(), stat, without_issue_time);
}

void LowlevelMetadataCache::AddDirEntry(const std::string& user,
                                        int64_t snapshot_version,
                                        file_id_t parent,
                                        const std::string& name,
                                        const pbrpc::Stat& stat,
                                        int64_t max_entries_per_chunk) {
  if (!IsEnabled() || parent == file_id_t{0}) return;
  CheckServiceStat(stat);
  int64_t ttl = ttl_ms();
  stats_.Update(
      KeyOf(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
        entry->AddDirEntry(user, name, stat, ttl, max_entries_per_chunk);
      });
  CacheStatUpdateFlags flags;
  flags.changed = pbrpc::SETATTR_CTIME;
  flags.exclusions = StatExclusions{false, true, true};
  UpdateStatWithName(user, std::string(), snapshot_version, FileIdOf(stat),
                     parent, name, stat, flags);
}

std::string LowlevelMetadataCache::UpdateAfterFileOpen(
    const std::string& user, int64_t snapshot_version, file_id_t id,
    file_id_t parent, const std::string& name, const pbrpc::Stat& stat,
    bool created, int64_t max_entries_per_chunk, std::string* lookup_path,
    const StatExclusions& exclusions) {
  if (!IsEnabled()) return name;
  CheckServiceStat(stat);
  std::string own_name;
  StatUpdate update;
  update.name = name;
  update.parent = parent;
  update.changed = pbrpc::SETATTR_ATIME | pbrpc::SETATTR_CTIME;
  update.out_path = lookup_path;
  update.out_name = &own_name;
  update.exclusions = exclusions;
  CreateAndOrUpdate(snapshot_version, id, [&](LowlevelStatCacheEntry* entry) {
    entry->UpdateStat(volume_uuid_, user, stat, update);
  });
  if (created) {
    VN_CHECK(parent != file_id_t{0}) << "parent_id != file_id_t(0)";
    VN_CHECK(lookup_path != nullptr) << "lookup_path != nullptr";
    int64_t ttl = ttl_ms();
    std::string parent_path;
    bool parent_cached = stats_.Update(
        KeyOf(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
          entry->AddDirEntryAndUpdateTimes(
              user, name, stat, ttl, stat.posix_attrs().mtime_s(),
              pbrpc::SETATTR_MTIME | pbrpc::SETATTR_CTIME,
              max_entries_per_chunk, &parent_path);
        });
    // A path within the volume begins with exactly one slash: a child of
    // the root, or of a parent whose path is not known, is "/" and its
    // name; without a cached parent a path the file's entry knew stays.
    if (parent_cached || lookup_path->empty()) {
      *lookup_path =
          (parent_path == "/" ? std::string() : parent_path) + "/" + name;
    }
  }
  return own_name.empty() ? std::string("<not cached>") : own_name;
}

void LowlevelMetadataCache::InitializeNewDirectory(
    const std::string& user, int64_t snapshot_version, file_id_t parent,
    file_id_t directory, const pbrpc::Stat& stat, bool signed_order) {
  if (!IsEnabled() || directory == file_id_t{0}) return;
  bool found = false;
  pbrpc::Stat parent_stat;
  int64_t ttl = ttl_ms();
  stats_.Update(
      KeyOf(snapshot_version, parent), [&](LowlevelStatCacheEntry* entry) {
        entry->GetStatCopy(user, volume_uuid_, ttl, &parent_stat,
                           StatExclusions{false, true, true}, nullptr, &found);
      });
  if (!found) return;
  CreateAndOrUpdate(
      snapshot_version, directory, [&](LowlevelStatCacheEntry* entry) {
        entry->InitializeDirEntriesEmpty(user, parent_stat, stat, signed_order);
      });
}

void LowlevelMetadataCache::UpdateTimes(int64_t snapshot_version, file_id_t id,
                                        int64_t time_s, int32_t which) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->UpdateTimes(time_s, which);
                });
}

uint32_t LowlevelMetadataCache::StatGeneration(int64_t snapshot_version,
                                               file_id_t id) {
  uint32_t generation = 0;
  if (!IsEnabled() || id == file_id_t{0}) return generation;
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  generation = entry->stat_generation();
                });
  return generation;
}

void LowlevelMetadataCache::ChangeLinkCount(int64_t snapshot_version,
                                            file_id_t id, int32_t delta,
                                            uint32_t generation) {
  if (!IsEnabled() || id == file_id_t{0}) return;
  stats_.Update(KeyOf(snapshot_version, id),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->ChangeLinkCount(delta, generation);
                });
}

void LowlevelMetadataCache::DeliverResponse(
    int64_t snapshot_version, const pbrpc::ReaddirResponse& response,
    const ListingCallback& callback, int64_t validity_ms) const {
  (void)snapshot_version;
  if (!callback) return;
  std::string end_cursor =
      FromNetworkIterationCursor(response.iteration_cursor()).cursor();
  for (int i = 0; i < response.entries_size(); ++i) {
    bool last = i + 1 == response.entries_size();
    const std::string& next =
        last ? end_cursor : response.entries(i + 1).name();
    if (!callback(response.entries(i), validity_ms, validity_ms, last, next))
      return;
  }
}

void LowlevelMetadataCache::UpdateDirEntriesAndFillResult(
    const std::string& user, int64_t snapshot_version, file_id_t directory,
    const std::string& start_name, const pbrpc::ReaddirResponse& response,
    const ListingCallback& callback, const StatExclusions& exclusions,
    int64_t issued_at) {
  VN_CHECK(directory != file_id_t{0}) << "dir_id != file_id_t(0)";
  if (!IsEnabled()) {
    DeliverResponse(snapshot_version, response, callback, 0);
    return;
  }
  // Checked whole before anything is stored.
  LowlevelMetadataCacheDirEntries::CheckReaddirResponse(
      start_name, response, response.entry_order() == pbrpc::ORDER_SIGNED);
  for (const pbrpc::DirectoryEntry& entry : response.entries()) {
    if (entry.has_stbuf()) CheckServiceStat(entry.stbuf());
  }
  int64_t ttl = ttl_ms();
  bool dropped = false;
  CreateAndOrUpdate(snapshot_version, directory,
                    [&](LowlevelStatCacheEntry* entry) {
                      entry->UpdateDirEntries(user, start_name, response, ttl,
                                              issued_at, &dropped);
                    });
  if (dropped) return;
  int64_t limit = std::min<int64_t>(response.entries_size(), max_entries_);
  CacheStatUpdateFlags flags;
  flags.exclusions = exclusions;
  flags.issued_at = issued_at;
  for (int64_t i = 0; i < limit; ++i) {
    const pbrpc::DirectoryEntry& entry = response.entries(static_cast<int>(i));
    if (!entry.has_stbuf()) continue;
    int64_t entry_snapshot = entry.has_snapshot_version()
                                 ? entry.snapshot_version()
                                 : snapshot_version;
    if (entry.name() == ".") {
      UpdateStatWithName(user, std::string(), entry_snapshot, directory,
                         file_id_t{0}, ".", entry.stbuf(), flags);
    } else {
      UpdateStatWithName(user, std::string(), entry_snapshot,
                         FileIdOf(entry.stbuf()), directory, entry.name(),
                         entry.stbuf(), flags);
    }
  }
  DeliverResponse(snapshot_version, response, callback, ttl);
}

bool LowlevelMetadataCache::GetDirEntries(
    const std::string& user, int64_t snapshot_version, file_id_t directory,
    const StatExclusions& exclusions, const std::string& start_name,
    std::string* next_cursor, const ListingCallback& callback) {
  if (directory == file_id_t{0} || !IsEnabled() || DentryCacheDisabled())
    return false;
  LowlevelMetadataCacheDirEntries::EntryPointer pointer;
  std::string after;
  int64_t remaining_ms = 0;
  int64_t ttl = ttl_ms();
  stats_.Update(KeyOf(snapshot_version, directory),
                [&](LowlevelStatCacheEntry* entry) {
                  entry->GetDirEntries(user, ttl, start_name, &pointer, &after,
                                       &remaining_ms);
                });
  if (pointer.empty()) return false;
  const std::vector<CachedDirEntry>& entries = pointer.chunk->entries;
  VN_CHECK(static_cast<size_t>(pointer.index_in_chunk) < entries.size())
      << "entry_pointer.index_in_chunk < entries.size()";
  // Each entry is delivered once the name after it is known.
  pbrpc::DirectoryEntry previous;
  int32_t previous_remaining_s = 0;
  std::string next_name;
  for (size_t i = static_cast<size_t>(pointer.index_in_chunk);
       i < entries.size(); ++i) {
    const CachedDirEntry& cached = entries[i];
    pbrpc::DirectoryEntry built;
    built.set_name(cached.name);
    built.set_snapshot_version(cached.snapshot_version);
    int32_t remaining_s = 0;
    file_id_t scratch_latest{0};
    bool found = GetStat(user, std::string(), cached.snapshot_version,
                         file_id_t{static_cast<uint64_t>(cached.file_id)},
                         built.mutable_stbuf(), exclusions, &remaining_s,
                         &scratch_latest);
    if (!found) {
      GetMetadataCacheMetrics().no_stat_for_cached_dentry.Increment();
      if (i == static_cast<size_t>(pointer.index_in_chunk)) return false;
      break;
    }
    if (i != static_cast<size_t>(pointer.index_in_chunk) && callback) {
      if (!callback(previous, remaining_ms,
                    int64_t{previous_remaining_s} * 1000, false, next_name)) {
        if (next_cursor != nullptr) *next_cursor = next_name;
        return true;
      }
    }
    next_name = i + 1 < entries.size() ? entries[i + 1].name : after;
    previous = std::move(built);
    previous_remaining_s = remaining_s;
  }
  if (callback) {
    callback(previous, remaining_ms, int64_t{previous_remaining_s} * 1000, true,
             next_name);
  }
  if (next_cursor != nullptr) *next_cursor = next_name;
  return true;
}

}  // namespace varnelo
