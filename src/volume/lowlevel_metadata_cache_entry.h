// Copyright the libvarnelo authors.
//
// What the per-volume metadata cache keeps for one file or directory: the
// last pbrpc::Stat the metadata service returned, in three parts that age
// separately (POSIX and system attributes, extended attributes, ACL); for
// each caller, which parts were fetched on its behalf; its successful
// access checks; the change time this client itself last established; the
// last storage write answer; a use count for eviction; and, for a
// directory, the names known inside it and its cached listing.
//
// A part is served only while younger than the caller's time-to-live, only
// to a caller on whose behalf it was fetched, and, while the tunable
// "improved-interhost-consistency" is on, not while the cached change time
// shows a recent change made by another client. An update from a request
// issued no later than the entry's last local change is discarded.
//
// Callers are named by an opaque key (see MetadataCacheUserKey): the entry
// only compares keys for equality.
//
// Where the known change time is set, kept or found behind the cached one,
// a "metadata_cache" trace event says so (metadata_cache_trace.h).
//
// Times: ages are wall-clock milliseconds (coarse, Clock::NowRealtimeMillis;
// -1 means never); last_modification_ and the "issued at" of updates are
// coarse steady nanoseconds (0 = none).
//
// Thread-safety: none of its own. The cache runs every operation inside a
// call of its map, under the stripe lock of the entry's key, so operations
// on one entry never overlap.

#ifndef VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_ENTRY_H_
#define VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_ENTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/lowlevel_metadata_cache_dir_entries.h"

namespace varnelo {

// The parts of a stat that a request left out (its stat filter).
struct StatExclusions {
  bool posix_attrs = false;
  bool xattrs = false;
  bool acl = false;
};

// The coarse steady clock in nanoseconds, on which requests are stamped
// with the time they were issued and entries with their last local change.
int64_t MetadataCacheSteadyNow();

// One name under which a file was reached: (parent directory, name).
using CacheLink = std::pair<file_id_t, std::string>;
using CacheLinks = std::set<CacheLink>;

// "<parent>:<name>"; an empty name is written "unknown_name", parent 0
// gives "unknown_parent_id" alone.
std::string LinkToString(const CacheLink& link);

// One item of a multiple set of extended attributes; no value removes the
// attribute. The value is referenced, not owned.
struct XAttrSetItem {
  std::string name;
  const char* value = nullptr;
  size_t value_length = 0;
  int32_t flags = 0;
};

// What UpdateStat is told besides the stat.
struct StatUpdate {
  std::string name;
  file_id_t parent{0};
  // Every other caller's rights are dropped.
  bool reset_other_users = false;
  // A pbrpc::Setattrs mask; non-zero makes the stat's change time known.
  int32_t changed = 0;
  // The parent directory's path, when known, from which this one's is made.
  std::string parent_path;
  // Receive the entry's path (only when known) and name.
  std::string* out_path = nullptr;
  std::string* out_name = nullptr;
  StatExclusions exclusions;
  // Steady ns at which the request was sent; 0 is never discarded.
  int64_t issued_at = 0;
};

class LowlevelStatCacheEntry {
 public:
  static constexpr uint8_t kRightNames = 1;
  static constexpr uint8_t kRightStat = 2;
  static constexpr uint8_t kRightXAttrs = 4;
  static constexpr uint8_t kRightAcl = 8;
  static constexpr int64_t kRootDirectoryId = 1;
  // lookups_ never holds more; at the limit kLookupsTrimmed go first.
  static constexpr size_t kMaxLookups = 100;
  static constexpr size_t kLookupsTrimmed = 50;
  static constexpr uint32_t kMaxUseCount = 500;
  static constexpr uint32_t kUseCountDecay = 10;
  // next_version_file_id_ when the file was not replaced (-1).
  static constexpr file_id_t kNoNextVersion{~uint64_t{0}};

  LowlevelStatCacheEntry();
  ~LowlevelStatCacheEntry();
  LowlevelStatCacheEntry(const LowlevelStatCacheEntry&) = delete;
  LowlevelStatCacheEntry& operator=(const LowlevelStatCacheEntry&) = delete;

  // --- Attributes --------------------------------------------------------

  // Stores a stat. A stat without system attributes (mandatory in every
  // answer of the metadata service) stores nothing: false, after an Error
  // line. A stale update (issued_at not after the last local change) is
  // dropped and counted; true otherwise.
  bool UpdateStat(const std::string& volume_uuid, const std::string& user,
                  const pbrpc::Stat& stat, const StatUpdate& update);

  // Copies the stat when it may be served to the user; `remaining_s` (may
  // be null) receives the seconds of validity left.
  void GetStatCopy(const std::string& user, const std::string& volume_uuid,
                   int64_t ttl_ms, pbrpc::Stat* out,
                   const StatExclusions& exclusions, int32_t* remaining_s,
                   bool* found);

  bool IsStatValid(int64_t ttl_ms) const;
  bool AreXAttrsValid(int64_t ttl_ms) const;
  bool IsAclValid(int64_t ttl_ms) const;
  bool IsStatValidForUser(const std::string& user, int64_t ttl_ms) const;
  bool AreXAttrsValidForUser(const std::string& user, int64_t ttl_ms) const;
  bool IsAclValidForUser(const std::string& user, int64_t ttl_ms) const;
  bool UserHasRights(const std::string& user, uint8_t mask) const;

  void CheckAccess(const std::string& user, int64_t ttl_ms, int32_t mask,
                   bool* allowed) const;
  void RecordAccess(const std::string& user, int32_t mask);

  // Times in seconds; `which` a pbrpc::Setattrs mask of ATIME, MTIME, CTIME.
  void UpdateTimes(int64_t time_s, int32_t which);
  void ApplyTimes(int64_t time_s, int32_t which);
  void UpdateFromWriteResponse(const pbrpc::OSDWriteResponse& response,
                               int64_t mtime_ns, int64_t ttl_ms);
  // Lowers the cached link count; answers (and stores) whether it is 0.
  bool DecrementLinkCount(bool* now_zero);
  // Moves the cached link count by `delta`, a change made by this client,
  // when no stat was stored since the change was sent (`generation` is
  // stat_generation() of then); otherwise the stored stat may count the
  // change already, and the attributes are forgotten (ForgetLinkCount).
  void ChangeLinkCount(int32_t delta, uint32_t generation);
  // No caller is served the POSIX attributes until a stat is stored again;
  // the other parts stay.
  void ForgetLinkCount();

  // --- Extended attributes and ACL ----------------------------------------

  void SetXAttr(const std::string& name, const std::string& value,
                int64_t ttl_ms, int64_t ctime_s);
  void RemoveXAttr(const std::string& name, int64_t ttl_ms, int64_t ctime_s);
  void SetXAttrs(const std::vector<XAttrSetItem>& items, int64_t ttl_ms,
                 int64_t ctime_s);
  void UpdateXAttrs(
      const std::string& user,
      const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  void UpdateAcl(const std::string& user, const pbrpc::AccessControlList& acl);
  void GetXAttrs(const std::string& user, int64_t ttl_ms, pbrpc::XAttrs* out,
                 bool* found);
  void GetAcl(const std::string& user, int64_t ttl_ms,
              pbrpc::AccessControlList* out, bool* found);
  void GetXAttr(const std::string& user, const std::string& name,
                int64_t ttl_ms, std::string* value, bool* found);

  bool CtimeChangedRemotely(int64_t now_ms, int64_t window_ms) const;
  bool ShouldEvict(uint32_t minimum_uses, int64_t older_than_ms, int64_t now_ms,
                   int64_t ttl_ms, int64_t negative_ttl_ms);

  // --- Names, lookups and the listing ------------------------------------

  void GetLinks(CacheLinks* links) const;
  void GetAnyLink(file_id_t* parent, std::string* name) const;

  // The cached answer for a name in this directory: `child` (and maybe
  // `snapshot_version`) when the name is known, `known_absent` when a
  // complete fresh listing lacks it. Throws PosixErrorException(ENOENT,
  // "cached result") for a fresh negative answer.
  void Lookup(const std::string& user, const std::string& name, int64_t ttl_ms,
              int64_t negative_ttl_ms, int64_t* snapshot_version,
              file_id_t* child, bool* known_absent);
  // Records that the name leads to the child (a newer answer replaces an
  // older id) and forgets a negative answer for it.
  void AddLookupEntry(const std::string& user, const std::string& name,
                      file_id_t child, std::string* out_path,
                      int64_t issued_at);
  // Records that the name does not exist, and forgets where it led.
  void AddNegativeLookup(const std::string& user, const std::string& name);
  void RemoveLookupEntry(const std::string& name, file_id_t* child,
                         bool* erasable);
  bool ForgetLookupEntry(const std::string& name, bool* erasable);
  void UpdateLookupEntry(const std::string& name, file_id_t child);
  void InvalidateName(const std::string& name);

  // Merges a listing chunk; throws VarneloException for an answer that
  // cannot be merged (LowlevelMetadataCacheDirEntries::CheckReaddirResponse)
  // before anything changes.
  void UpdateDirEntries(const std::string& user, const std::string& start_name,
                        const pbrpc::ReaddirResponse& response, int64_t ttl_ms,
                        int64_t issued_at, bool* prefetch_dropped);
  void GetDirEntries(const std::string& user, int64_t ttl_ms,
                     const std::string& start_name,
                     LowlevelMetadataCacheDirEntries::EntryPointer* output,
                     std::string* next_name_after_output,
                     int64_t* remaining_ms);
  void AddDirEntry(const std::string& user, const std::string& name,
                   const pbrpc::Stat& stat, int64_t ttl_ms,
                   int64_t max_entries_per_chunk);
  void AddDirEntryAndUpdateTimes(const std::string& user,
                                 const std::string& name,
                                 const pbrpc::Stat& stat, int64_t ttl_ms,
                                 int64_t time_s, int32_t which,
                                 int64_t max_entries_per_chunk,
                                 std::string* out_path);
  void InitializeDirEntriesEmpty(const std::string& user,
                                 const pbrpc::Stat& parent_stat,
                                 const pbrpc::Stat& own_stat,
                                 bool signed_order);
  void RemoveDirEntry(const std::string& name, int64_t ttl_ms);
  void DropDirEntries();

  // Forgets every cached part and hands out the links (which it keeps).
  void Invalidate(CacheLinks* links);
  void InvalidateForNewVersion(CacheLinks* links, file_id_t next_version);
  void ClearNextVersion();
  void GetNextVersion(file_id_t* next) const { *next = next_version_file_id_; }

  // --- For tests and the cache -------------------------------------------

  bool has_stat() const { return stat_.has_value(); }
  const pbrpc::Stat* stat() const { return stat_ ? &*stat_ : nullptr; }
  uint32_t use_count() const { return use_count_; }
  // Counts the stats stored with their POSIX attributes (wrapping).
  uint32_t stat_generation() const { return stat_generation_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  int64_t stat_time_ms() const { return stat_time_ms_; }
  int64_t known_ctime_ms() const { return known_ctime_ms_; }
  int64_t last_modification() const { return last_modification_; }
  bool dir_entries_complete() const { return dir_entries_complete_; }
  const LowlevelMetadataCacheDirEntries* dir_entries() const {
    return dir_entries_.get();
  }
  bool HasRightsRecord(const std::string& user) const {
    return FindRights(user) != nullptr;
  }
  size_t lookup_count() const { return lookups_ ? lookups_->size() : 0; }

 private:
  struct AccessRecord {
    int64_t f_ok_ms = 0;
    int64_t x_ok_ms = 0;
    int64_t w_ok_ms = 0;
    int64_t r_ok_ms = 0;
    int64_t d_ok_ms = 0;
  };

  static bool IsFresh(int64_t time_ms, int64_t ttl_ms, int64_t now_ms) {
    return time_ms >= 0 && time_ms + ttl_ms >= now_ms;
  }
  uint8_t RightsOf(const std::string& user) const;
  void GrantRights(const std::string& user, uint8_t rights) {
    *RightsRecord(user) |= rights;
  }
  // The user's rights record, or null; RightsRecord adds an empty one.
  const uint8_t* FindRights(const std::string& user) const;
  uint8_t* RightsRecord(const std::string& user);
  bool HasFreshListing(int64_t ttl_ms, int64_t now_ms) const;
  void RaiseUseCount() { ++use_count_; }
  void EnsureStat();
  void ApplyPosixAttributes(const pbrpc::Stat& stat, bool exclude);
  void SetKnownCtime(const pbrpc::Stat& stat, int32_t changed, int64_t now_ms);
  void SetNames(const pbrpc::Stat& stat, const StatUpdate& update);
  void TrimLookups(file_id_t child);
  std::map<std::string, file_id_t>& Lookups();
  std::map<std::string, int64_t>& NegativeLookups();

  uint32_t use_count_ = 1;
  uint32_t stat_generation_ = 0;
  bool dir_entries_complete_ = false;
  int64_t stat_time_ms_ = -1;
  int64_t xattrs_time_ms_ = -1;
  int64_t acl_time_ms_ = -1;
  int64_t dir_entries_time_ms_ = -1;
  int64_t access_time_ms_ = -1;
  int64_t write_time_ms_ = -1;
  int64_t negative_lookup_time_ms_ = -1;
  int64_t known_ctime_ms_ = -1;
  int64_t last_modification_ = 0;
  CacheLinks links_;
  std::string name_;
  std::string path_;
  // Inline: a hit reads the entry and its stat without a further chase.
  std::optional<pbrpc::Stat> stat_;
  pbrpc::OSDWriteResponse last_write_response_;
  int64_t last_write_mtime_ns_ = -1;
  std::unordered_map<std::string, AccessRecord> access_records_;
  file_id_t next_version_file_id_ = kNoNextVersion;
  std::unique_ptr<LowlevelMetadataCacheDirEntries> dir_entries_;
  // Made on first use; ordered so that trimming is reproducible.
  std::unique_ptr<std::map<std::string, int64_t>> negative_lookups_;
  std::unique_ptr<std::map<std::string, file_id_t>> lookups_;
  // Few callers reach one file: a short list, searched in place.
  std::vector<std::pair<std::string, uint8_t>> user_rights_;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_ENTRY_H_
