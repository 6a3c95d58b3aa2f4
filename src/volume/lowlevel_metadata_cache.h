// Copyright the libvarnelo authors.
//
// The per-volume cache of metadata answers. The inode operations of a
// volume ask it before they send a metadata request and hand it every
// answer they receive. It keeps one LowlevelStatCacheEntry per file or
// directory, keyed by (snapshot version, file id): the stat with its
// extended attributes and ACL, the callers on whose behalf they were
// fetched, access checks, names inside a directory, negative answers and
// listings; besides them the volume's statistics. Expired entries are
// dropped every 10 seconds, and entries are evicted early when there are
// more than the maximum.
//
//   LowlevelMetadataCache cache(volume_uuid, /*size=*/-1, /*ttl_ms=*/10000);
//   pbrpc::Stat stat;
//   if (!cache.GetStat(user, address, 0, id, &stat, {}, nullptr, &latest)) {
//     ... ask the metadata service, then:
//     cache.UpdateStat(user, address, 0, id, answer.stat(), {});
//   }
//
// A miss is never an error: a disabled cache (size or ttl 0), or an absent,
// stale or unauthorised part, answers "not cached". Every operation that is
// handed an answer of the metadata service checks it first and throws
// VarneloException for one that cannot be stored (a stat with file id 0, an
// extended attribute without a value, a listing that is not in order),
// storing nothing. `user` is the caller's key (MetadataCacheUserKey);
// `address` the caller's address, empty for local callers: an address is
// admitted to cached answers once a stat was stored on its behalf.
//
// Thread-safety: every operation may run on any thread. Entries are reached
// only through one call of stats_ at a time, under the stripe lock of the
// entry's key; no operation holds two stripes. ttl_ms_, negative_ttl_ms_
// and write_back_cache_enabled_ are atomics; addresses_mutex_ guards
// caller_addresses_, statfs_mutex_ the statfs copy.

#ifndef VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_H_
#define VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "metadata/GlobalTypes.pb.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/VOLUMECONFIGURATION.pb.h"
#include "threads/concurrent_hashmap.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "volume/lowlevel_metadata_cache_entry.h"

namespace varnelo {

class RegisteredTimer;

struct LowlevelMetadataCacheOptions {
  // Off only in tests that run the cleanup by hand.
  bool start_cleanup_timer = true;
};

// What an update is told besides the stat.
struct CacheStatUpdateFlags {
  bool reset_other_users = false;
  // A pbrpc::Setattrs mask of what the request changed.
  int32_t changed = 0;
  StatExclusions exclusions;
  // Steady ns (MetadataCacheSteadyNow) at which the request was sent;
  // 0 is never discarded.
  int64_t issued_at = 0;
};

// The names from the volume root down to a file.
struct CachePathComponents {
  std::vector<std::string> names;
  // The walk reached the root.
  bool complete = false;
};

class LowlevelMetadataCache {
 public:
  static constexpr int64_t kDefaultSize = 1000000;
  static constexpr int64_t kDefaultTtlMs = 10000;
  static constexpr int64_t kDefaultNegativeTtlMs = 10000;
  static constexpr int64_t kCleanupPeriodMs = 10000;
  static constexpr size_t kHashSlots = 65536;
  static constexpr size_t kStripesPerCpu = 20;
  // Version chains are made by this client, one step per snapshot of an
  // open file; a walk longer than this is taken to be a loop and misses.
  static constexpr int kMaxVersionChain = 64;
  // More names than a path of PATH_MAX bytes can hold.
  static constexpr int64_t kMaxPathDepth = 4096;
  static constexpr file_id_t kRootDirectoryId{1};

  // Receives one directory entry of a listing, the validity of its name
  // and of its attributes in ms, whether it ends the chunk, and the name or
  // cursor at which the listing continues after it; false stops delivery.
  using ListingCallback = std::function<bool(
      const pbrpc::DirectoryEntry& entry, int64_t name_validity_ms,
      int64_t attr_validity_ms, bool last, const std::string& next)>;

  explicit LowlevelMetadataCache(
      std::string volume_uuid, int64_t size = kDefaultSize,
      int64_t ttl_ms = kDefaultTtlMs,
      const LowlevelMetadataCacheOptions& options = {});
  virtual ~LowlevelMetadataCache();
  LowlevelMetadataCache(const LowlevelMetadataCache&) = delete;
  LowlevelMetadataCache& operator=(const LowlevelMetadataCache&) = delete;

  // --- Configuration, cleanup and eviction -------------------------------

  // `size` when >= 0 (0 disables); else from the available memory.
  static int64_t ComputeCacheSize(int64_t size);
  // The size for `memory` bytes: 100,000 below 4 GiB, 200,000 below 8 GiB,
  // 500,000 below 16 GiB, 1,000,000 otherwise.
  static int64_t CacheSizeForMemory(int64_t memory);
  void Reconfigure(const pbrpc::FileMetadataCacheConfiguration& configuration);
  bool IsEnabled() const { return max_entries_ > 0 && ttl_ms() > 0; }
  int64_t GetSize() const { return stats_.size(); }
  int64_t GetMaxSize() const { return max_entries_; }
  int64_t GetTtlSeconds() const { return ttl_ms() / 1000; }
  int64_t GetNegativeTtlSeconds() const { return negative_ttl_ms() / 1000; }
  bool write_back_cache_enabled() const {
    return write_back_cache_enabled_.load();
  }
  static bool IsValidName(const std::string& name);
  void PerformPeriodicCleanup();
  void ForceEvict();
  // The Info line of the first forced eviction in the process.
  static std::string TooSmallMessage(int64_t ttl_ms, int64_t max_entries);

  // --- Answers -------------------------------------------------------------

  // The newest known file id of a file of the live namespace (runs also
  // when the cache is disabled).
  file_id_t ResolveLatestKnownVersion(int64_t snapshot_version, file_id_t id);
  // The old entry forgets what it cached and points to the new file id;
  // the parents' names lead to the new id.
  void AbsorbNewSnapshot(int64_t snapshot_version, file_id_t old_id,
                         const pbrpc::Stat& stat);
  void ClearNextVersion(file_id_t id);
  // `remaining_s` may be null; `latest` receives the newest version's id
  // when the file was replaced.
  bool GetStat(const std::string& user, const std::string& address,
               int64_t snapshot_version, file_id_t id, pbrpc::Stat* out,
               const StatExclusions& exclusions, int32_t* remaining_s,
               file_id_t* latest);
  // Throws PosixErrorException(ENOENT) when the cache knows that the name
  // does not exist.
  bool Lookup(const std::string& user, const std::string& address,
              int64_t snapshot_version, file_id_t parent,
              const std::string& name, pbrpc::Stat* out,
              const StatExclusions& exclusions, int32_t* remaining_s);
  void AddNegativeLookup(const std::string& user, int64_t snapshot_version,
                         file_id_t parent, const std::string& name);
  bool CheckAccess(int64_t snapshot_version, file_id_t id,
                   const std::string& user, int32_t mask);
  void RecordAccess(int64_t snapshot_version, file_id_t id,
                    const std::string& user, int32_t mask);
  CacheLinks GetLinks(int64_t snapshot_version, file_id_t id);
  CachePathComponents GetPathComponents(int64_t snapshot_version, file_id_t id);
  void UpdateStatFromOSDWriteResponse(int64_t snapshot_version, file_id_t id,
                                      const pbrpc::OSDWriteResponse& response,
                                      int64_t mtime_ns);

  // --- Updates ---------------------------------------------------------------

  void UpdateStatWithName(const std::string& user, const std::string& address,
                          int64_t snapshot_version, file_id_t id,
                          file_id_t parent, const std::string& name,
                          const pbrpc::Stat& stat,
                          const CacheStatUpdateFlags& flags);
  // UpdateStatWithName without a name; the issue time of `flags` is not used.
  virtual void UpdateStat(const std::string& user, const std::string& address,
                          int64_t snapshot_version, file_id_t id,
                          const pbrpc::Stat& stat,
                          const CacheStatUpdateFlags& flags);
  void AddDirEntry(const std::string& user, int64_t snapshot_version,
                   file_id_t parent, const std::string& name,
                   const pbrpc::Stat& stat, int64_t max_entries_per_chunk);
  // Returns the entry's name, "<not cached>" when it has none, or `name`
  // when the cache is disabled. `lookup_path` (not null when `created`)
  // receives the file's path when known; a new file's path is made from
  // its parent's ("/" for the root and for a parent of unknown path).
  virtual std::string UpdateAfterFileOpen(
      const std::string& user, int64_t snapshot_version, file_id_t id,
      file_id_t parent, const std::string& name, const pbrpc::Stat& stat,
      bool created, int64_t max_entries_per_chunk, std::string* lookup_path,
      const StatExclusions& exclusions);
  void InitializeNewDirectory(const std::string& user, int64_t snapshot_version,
                              file_id_t parent, file_id_t directory,
                              const pbrpc::Stat& stat, bool signed_order);
  void UpdateTimes(int64_t snapshot_version, file_id_t id, int64_t time_s,
                   int32_t which);
  // A directory's link count counts its subdirectories, which mkdir, rmdir
  // and renames of directories change. Read the generation of its cached
  // attributes before such a request is sent, and once it succeeded apply
  // the change to the cached count:
  //
  //   const uint32_t generation = cache.StatGeneration(0, parent);
  //   ... mkdir in parent ...
  //   cache.ChangeLinkCount(0, parent, 1, generation);
  //
  // A stat stored meanwhile may count the change already: the cached
  // attributes are forgotten then (ForgetLinkCount). An uncached directory
  // stays uncached.
  uint32_t StatGeneration(int64_t snapshot_version, file_id_t id);
  void ChangeLinkCount(int64_t snapshot_version, file_id_t id, int32_t delta,
                       uint32_t generation);
  // `directory` must not be 0 (internal check). Throws VarneloException for
  // an answer that cannot be stored; `callback` may be empty.
  void UpdateDirEntriesAndFillResult(
      const std::string& user, int64_t snapshot_version, file_id_t directory,
      const std::string& start_name, const pbrpc::ReaddirResponse& response,
      const ListingCallback& callback, const StatExclusions& exclusions,
      int64_t issued_at);
  bool GetDirEntries(const std::string& user, int64_t snapshot_version,
                     file_id_t directory, const StatExclusions& exclusions,
                     const std::string& start_name, std::string* next_cursor,
                     const ListingCallback& callback);
  bool GetStatFs(dir::StatVolumeResponse_StatRecord* out) const
      EXCLUDES(statfs_mutex_);
  void UpdateStatFs(const dir::StatVolumeResponse_StatRecord& statistics)
      EXCLUDES(statfs_mutex_);

  // --- Extended attributes and ACLs ------------------------------------------

  bool GetXAttrs(const std::string& user, int64_t snapshot_version,
                 file_id_t id, pbrpc::XAttrs* out, file_id_t* latest);
  // Returns whether the attributes are cached; `value` is set when the name
  // is among them.
  bool GetXAttr(const std::string& user, int64_t snapshot_version, file_id_t id,
                const std::string& name, std::string* value,
                bool* xattrs_cached, file_id_t* latest);
  bool GetAcl(const std::string& user, int64_t snapshot_version, file_id_t id,
              pbrpc::AccessControlList* out, file_id_t* latest);
  void UpdateXAttrs(
      const std::string& user, int64_t snapshot_version, file_id_t id,
      const google::protobuf::RepeatedPtrField<pbrpc::XAttr>& xattrs);
  void UpdateAcl(const std::string& user, int64_t snapshot_version,
                 file_id_t id, const pbrpc::AccessControlList& acl);
  void SetXAttr(int64_t snapshot_version, file_id_t id, const std::string& name,
                const std::string& value, int64_t ctime_s);
  void SetXAttrs(int64_t snapshot_version, file_id_t id,
                 const std::vector<XAttrSetItem>& items, int64_t ctime_s);
  void RemoveXAttr(int64_t snapshot_version, file_id_t id,
                   const std::string& name, int64_t ctime_s);

  // --- Invalidation
  // ------------------------------------------------------------

  virtual void Invalidate(int64_t snapshot_version, file_id_t id);
  virtual void InvalidateAndForgetNames(int64_t snapshot_version, file_id_t id);
  virtual void InvalidateName(int64_t snapshot_version, file_id_t directory,
                              const std::string& name);
  void RemoveLookupEntry(int64_t snapshot_version, file_id_t parent,
                         const std::string& name);
  // For a change of the link count that is not known exactly: the file's
  // attributes are asked from the service again, its names and listing
  // stay.
  void ForgetLinkCount(int64_t snapshot_version, file_id_t id);
  void RemoveDirEntry(int64_t snapshot_version, file_id_t directory,
                      const std::string& name);
  void UpdateLookupEntry(int64_t snapshot_version, file_id_t directory,
                         const std::string& name, file_id_t child);

 private:
  using Key = std::pair<int64_t, uint64_t>;
  using Map = ConcurrentHashmap<Key, LowlevelStatCacheEntry>;

  static Key KeyOf(int64_t snapshot_version, file_id_t id) {
    return Key(snapshot_version, id.value());
  }
  int64_t ttl_ms() const { return ttl_ms_.load(std::memory_order_relaxed); }
  int64_t negative_ttl_ms() const {
    return negative_ttl_ms_.load(std::memory_order_relaxed);
  }
  // Runs `function` on the newest known version's entry; false when the
  // chain ends at an id that is not cached, or is longer than
  // kMaxVersionChain.
  bool ResolveLatestVersion(
      int64_t snapshot_version, file_id_t id,
      const std::function<void(LowlevelStatCacheEntry*)>& function,
      file_id_t* latest);
  // Creates the entry when absent (raising the size gauge), then runs
  // `function` on it.
  void CreateAndOrUpdate(
      int64_t snapshot_version, file_id_t id,
      const std::function<void(LowlevelStatCacheEntry*)>& function);
  bool IsAdmittedAddress(const std::string& address) const
      EXCLUDES(addresses_mutex_);
  void AdmitAddress(const std::string& address) EXCLUDES(addresses_mutex_);
  void EraseMatching(uint32_t minimum_uses, int64_t age_ms,
                     int64_t* erased_total);
  void DeliverResponse(int64_t snapshot_version,
                       const pbrpc::ReaddirResponse& response,
                       const ListingCallback& callback,
                       int64_t validity_ms) const;

  const int64_t max_entries_;
  const std::string volume_uuid_;
  std::shared_ptr<RegisteredTimer> cleanup_timer_;
  Map stats_;
  mutable ReaderWriterMutex addresses_mutex_;
  std::unordered_set<std::string> caller_addresses_
      GUARDED_BY(addresses_mutex_);
  mutable Mutex statfs_mutex_;
  dir::StatVolumeResponse_StatRecord statfs_ GUARDED_BY(statfs_mutex_);
  int64_t statfs_time_ms_ GUARDED_BY(statfs_mutex_) = 0;
  std::atomic<int64_t> ttl_ms_;
  std::atomic<int64_t> negative_ttl_ms_{kDefaultNegativeTtlMs};
  std::atomic<bool> write_back_cache_enabled_{false};
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_LOWLEVEL_METADATA_CACHE_H_
