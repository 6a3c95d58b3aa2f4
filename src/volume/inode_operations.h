// Copyright the libvarnelo authors.
//
// The metadata operations of one open volume, by file id: attributes,
// access checks, opens and creates, links, renames, removals, directories
// and their listings, extended attributes, ACLs and lookups. Each one is
// answered from the volume's LowlevelMetadataCache where it can be, and
// otherwise is one RPC of pbrpc::PosixFileService whose answer goes back
// into the cache. Errors of the RPC layer pass through unchanged.
//
//   InodeOperations inode_operations(volume, &posix_stub, &registry_stub,
//                                    factory, "", "uuid-v", &options,
//                                    "tenant", nullptr);
//   pbrpc::Stat stat;
//   inode_operations.GetAttr(0, file_id_t{1}, &stat, nullptr, nullptr,
//   nullptr);
//
// Operations name a file by snapshot version (0: the live volume) and file
// id, or by snapshot version, parent directory and name. Cached parts are
// kept per caller identity (MetadataCacheUserKey), so that callers of one
// name with different groups or access keys never share answers.
//
// Ownership: the volume owns this object and outlives it; the stubs, the
// channel factory, the options and the prefetch filter belong to the
// volume or the client. The object owns the cache, the credentials cache
// and the recent-open table.
//
// Thread-safety: every operation may run on any thread at once; the class
// holds no lock around an operation. The cache, the credentials cache and
// recent_opens_ lock themselves; prefetch_mutex_ guards
// prefetches_in_flight_ and is never held across a cache call or an RPC;
// snapshot_directory_id_ is atomic. Work handed to other threads (listing
// prefetches, background forgets, pre-opens) carries its own credentials
// or operation context and holds prefetch_references_, which the
// destructor waits for.

#ifndef VARNELO_VOLUME_INODE_OPERATIONS_H_
#define VARNELO_VOLUME_INODE_OPERATIONS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "pbrpc/RPC.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_control.h"
#include "threads/mutex.h"
#include "threads/reference_count.h"
#include "volume/inode_operations_volume.h"
#include "volume/lowlevel_metadata_cache.h"
#include "volume/recent_opens_cache.h"

namespace varnelo {

class CredentialsCache;
class OperationContext;
class Options;
class RpcChannelFactory;

// Receives one directory entry, the validity of its name and of its
// attributes in ms (0 when no enabled cache was involved), whether it ends
// its chunk, and the cursor at which the listing continues after it
// (empty at the end of the directory); false stops the chunk.
using ReadDirCallback = LowlevelMetadataCache::ListingCallback;

// One chunk of a listing, collected.
struct DirectoryChunk {
  // Each entry with the wall-clock ms until which its attributes hold.
  std::vector<std::pair<pbrpc::DirectoryEntry, int64_t>> entries;
  std::string cursor;
  int64_t valid_until_ms = 0;
};

// The child's attributes and how long the caller may trust them.
struct LookupStat {
  pbrpc::Stat stat;
  uint32_t attr_validity_s = 0;
  uint32_t entry_validity_s = 0;
};

// STAT: the child's attributes. VOLUME: the child is the root of another
// volume, named by `volume` (name or UUID), whose root is `volume_root`;
// the multi-volume root answers this way for the volumes it lists.
struct LookupResult {
  enum Type { STAT, VOLUME };
  Type type = STAT;
  std::optional<LookupStat> stat;
  std::string volume;
  file_id_t volume_root{0};
};

// One getAttr split into sending and finishing.
struct GetAttrCall {
  RpcControl control;
  pbrpc::GetAttrRequest request;
  pbrpc::GetAttrResponse response;
};

// Page-cache decisions of an open.
inline constexpr int32_t kPageCacheDisable = 0;
inline constexpr int32_t kPageCacheFlush = 1;
inline constexpr int32_t kPageCacheKeep = 2;

// How OpenFileWithTruncateSize is asked to open a file. by-id opens set
// `open_file_id` > 0; by-name opens set `parent` and `name`.
struct OpenFileArguments {
  int64_t snapshot_version = 0;
  file_id_t open_file_id{0};
  file_id_t parent{0};
  std::string name;
  int32_t flags = 0;
  bool direct = false;
  uint32_t mode = 0;
  // < 0: the umask of the current operation context.
  int32_t umask = -1;
  uint32_t attributes = 0;
  // Applied with O_TRUNC; never negative.
  int64_t truncate_size = 0;
  // Sent only when > 0.
  int64_t estimated_file_size = 0;
  // ms; 0 when the caller has none.
  int64_t mount_time_ms = 0;
  // Open without a handle: the volume keeps the file open.
  bool pre_open = false;
  bool do_placement_if_missing = false;
  // When false, the option no-atime is sent instead.
  bool no_atime_update = false;
  bool skip_size_validation = false;
  PageCacheStoreCallback page_cache_store;
  // Overrides the answer's I/O policy; may be null.
  const pbrpc::IoPolicy* policy = nullptr;
  // With `policy`: merge it into the answer's policy instead of replacing it.
  bool merge_policy = false;
  bool force_reuse = false;
  bool clear_special_capabilities = false;
  bool no_encryption_keys = false;
  pbrpc::CreateOrOpenRequest_OpenByIdMode open_by_id_mode =
      pbrpc::CreateOrOpenRequest_OpenByIdMode();
  DentryInvalidationCallback dentry_invalidation;
};

// What an open reports besides the handle; every pointer may be null.
struct OpenFileResults {
  // Required.
  pbrpc::Stat* stat = nullptr;
  int32_t* attribute_timeout_s = nullptr;
  int32_t* page_cache_decision = nullptr;
  bool* created = nullptr;
};

// The arguments of a rename besides the names.
struct RenameOptions {
  bool fail_if_target_exists = false;
  int64_t expected_target_atime = 0;
  int64_t expected_target_ctime = 0;
  bool no_update_target_parent_timestamps = false;
  bool create_metadata_tombstone_for_target = false;
  bool replace_all_links = false;
  bool prepend_source_as_version = false;
};

class InodeOperations {
 public:
  // `volume` is null only for the multi-volume view. Sends nothing.
  InodeOperations(InodeOperationsVolume* volume,
                  pbrpc::PosixFileService* posix_file_service,
                  dir::VolumeRegistry* volume_registry,
                  RpcChannelFactory* rpc_channel_factory,
                  std::string display_path_prefix, std::string volume_uuid,
                  Options* options, std::string tenant,
                  const FilePrefetchFilter* file_prefetch_filter);
  // Waits until no background work is left.
  virtual ~InodeOperations();
  InodeOperations(const InodeOperations&) = delete;
  InodeOperations& operator=(const InodeOperations&) = delete;

  // --- Volume statistics, links and names ------------------------------------

  virtual dir::StatVolumeResponse_StatRecord StatFS();
  virtual void ReadLink(int64_t snapshot_version, file_id_t id,
                        std::string* target);
  virtual void Symlink(int64_t snapshot_version, file_id_t parent,
                       const std::string& name, const std::string& target,
                       pbrpc::Stat* stat);
  virtual void CreateSpecialFile(int64_t snapshot_version, file_id_t parent,
                                 const std::string& name, uint32_t mode,
                                 int32_t umask, int64_t rdev,
                                 pbrpc::Stat* stat);
  virtual void Link(int64_t snapshot_version, file_id_t id,
                    const std::string& new_name, file_id_t new_parent,
                    pbrpc::Stat* stat);
  // Returns when access is granted; throws otherwise.
  virtual void Access(int64_t snapshot_version, file_id_t id, int32_t flags);

  // --- Opens -----------------------------------------------------------------

  // Every open ends here. Returns a new handle owned by the caller, or null
  // for a pre-open.
  virtual FileHandle* OpenFileWithTruncateSize(
      const OpenFileArguments& arguments, const OpenFileResults& results);
  virtual FileHandle* OpenById(int64_t snapshot_version, file_id_t id,
                               int32_t flags, bool direct,
                               int64_t mount_time_ms, bool no_atime_update,
                               int32_t* page_cache_decision,
                               const pbrpc::IoPolicy* policy,
                               bool no_encryption_keys);
  // Opens by id; `attribute_timeout_s` receives the cache's time to live
  // before the open.
  virtual FileHandle* OpenByIdWithStat(
      int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
      int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
      int32_t* page_cache_decision,
      const PageCacheStoreCallback& page_cache_store,
      const pbrpc::IoPolicy* policy, bool merge_policy, bool force_reuse,
      bool no_encryption_keys);
  // OpenByIdWithStat with special capabilities to clear and a dentry
  // invalidation callback: the open of the inode-based adapter.
  virtual FileHandle* OpenByIdWithCallback(
      int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
      int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
      int32_t* page_cache_decision,
      const PageCacheStoreCallback& page_cache_store,
      const pbrpc::IoPolicy* policy, bool merge_policy, bool force_reuse,
      bool clear_special_capabilities, bool no_encryption_keys,
      const DentryInvalidationCallback& dentry_invalidation);
  virtual FileHandle* OpenByName(
      int64_t snapshot_version, file_id_t parent, const std::string& name,
      int32_t flags, bool direct, uint32_t mode, int32_t umask,
      const DentryInvalidationCallback& dentry_invalidation, pbrpc::Stat* stat,
      int32_t* page_cache_decision);
  // One createOrOpen with the given credentials; no retry mode, no cache.
  virtual pbrpc::openResponse CreateOrOpen(
      const pbrpc::CreateOrOpenRequest& request,
      const pbrpc::UserCredentials& credentials);
  // The second half of an open, for an answer the caller already holds:
  // the handle is built from a copy of `response` without a createOrOpen.
  // `arguments` give the file id, flags and flags of the handle as for
  // OpenFileWithTruncateSize; `credentials` are those the file's I/O
  // uses.
  FileHandle* OpenWithResponse(const OpenFileArguments& arguments,
                               const pbrpc::openResponse& response,
                               const pbrpc::UserCredentials& credentials,
                               const OpenFileResults& results);
  // An open with O_TRUNC to `size`, then flush and release.
  virtual void Truncate(file_id_t id, int64_t size,
                        bool clear_special_capabilities,
                        const DentryInvalidationCallback& dentry_invalidation);
  void Truncate(file_id_t id, int64_t size, bool clear_special_capabilities) {
    Truncate(id, size, clear_special_capabilities, {});
  }
  // Drops the parent's cached entry, then hands (parent, name) to the
  // callback, or logs that it cannot.
  void InvalidateDentry(int64_t snapshot_version, file_id_t parent,
                        const std::string& name,
                        const DentryInvalidationCallback& dentry_invalidation);
  // Queues the pre-open of predicted names on the default pool.
  void SchedulePreOpenFileName(int64_t snapshot_version, file_id_t parent,
                               int32_t flags, bool direct, uint32_t mode,
                               uint32_t attributes, int64_t mount_time_ms,
                               const OperationContext* context,
                               const PredictedFileNames& names);
  void PreOpenFileName(int64_t snapshot_version, file_id_t parent,
                       int32_t flags, bool direct, uint32_t mode,
                       uint32_t attributes, int64_t mount_time_ms,
                       std::shared_ptr<OperationContext> context,
                       const PredictedFileNames& names);

  // --- Attributes ------------------------------------------------------------

  virtual void GetAttr(int64_t snapshot_version, file_id_t id,
                       pbrpc::Stat* stat, int32_t* attribute_timeout_s,
                       int32_t* entry_timeout_s, bool* done);
  virtual void GetAttrs(int64_t snapshot_version, file_id_t id,
                        pbrpc::Stat* stat, const StatExclusions& exclusions);
  void GetAttrHelper(int64_t snapshot_version, file_id_t id, pbrpc::Stat* stat,
                     const StatExclusions& exclusions,
                     int32_t* attribute_timeout_s, int32_t* entry_timeout_s);
  virtual void SendGetAttr(int64_t snapshot_version, file_id_t id,
                           GetAttrCall* call, const StatExclusions& exclusions);
  virtual void FinishGetAttr(int64_t snapshot_version, file_id_t id,
                             GetAttrCall* call, pbrpc::Stat* stat,
                             const StatExclusions& exclusions);
  virtual void SetAttr(int64_t snapshot_version, file_id_t id,
                       pbrpc::Stat* stat, uint32_t to_set,
                       bool clear_special_capabilities,
                       int32_t* attribute_timeout_s);
  void ApplyOpenFileSize(pbrpc::Stat* stat, int32_t* attribute_timeout_s);
  // The stat of a new version's open answer; VarneloException when it
  // names `old_id` again.
  void AbsorbNewSnapshot(file_id_t old_id, const pbrpc::Stat& stat);
  void SetSnapshotDirectoryId(file_id_t id);
  file_id_t GetSnapshotDirectoryId() const {
    return snapshot_directory_id_.load();
  }
  // Whether the name was answered; failures are answered as the value.
  bool GetXAttrFromClient(file_id_t id, const std::string& name,
                          std::string* value);

  // --- Removal and rename ----------------------------------------------------

  virtual void Unlink(int64_t snapshot_version, file_id_t parent,
                      const std::string& name, int64_t expected_atime,
                      int64_t expected_ctime, bool create_metadata_tombstone);
  virtual void Rename(int64_t snapshot_version, file_id_t parent,
                      const std::string& name, file_id_t new_parent,
                      const std::string& new_name,
                      const RenameOptions& options);
  // Forgets the file at the metadata service with `credentials`, then
  // deletes its data unless skipped.
  void ForgetAndDeleteData(file_id_t id, file_id_t parent,
                           const std::string& name, bool skip_data_deletion,
                           const pbrpc::UserCredentials& credentials);
  void DeleteFileData(const pbrpc::FileStorageDescriptor& descriptor);

  // --- Directories
  // -------------------------------------------------------------

  virtual void MakeDirectory(int64_t snapshot_version, file_id_t parent,
                             const std::string& name, int32_t mode,
                             int32_t umask, pbrpc::Stat* stat);
  // Returns the removed directory's id; its forget is sent in the
  // background.
  virtual file_id_t DeleteDirectory(int64_t snapshot_version, file_id_t parent,
                                    const std::string& name);

  // --- Listings
  // ------------------------------------------------------------------

  virtual bool uses_incremental_readdir() const { return true; }
  // The whole directory at once, ".", ".." and the children, with the ms
  // for which the listing holds; `names` (may be null) receives listed
  // names. Volumes read incrementally: here it ends the process.
  virtual void ReadDirFullDirectory(file_id_t directory,
                                    std::vector<pbrpc::DirectoryEntry>* entries,
                                    int64_t* validity_ms,
                                    std::map<std::string, std::string>* names);
  // Delivers one chunk of the directory from `cursor` (empty: the
  // beginning); a `limit` of 2 or less asks for the configured chunk size.
  virtual void ReadDirIncremental(int64_t snapshot_version, file_id_t directory,
                                  const StatExclusions& exclusions,
                                  bool bypass_cache, const std::string& cursor,
                                  int32_t limit,
                                  const ReadDirCallback& callback);
  std::unique_ptr<DirectoryChunk> ReadDirIncrementalChunk(
      int64_t snapshot_version, file_id_t directory,
      const StatExclusions& exclusions, bool bypass_cache,
      const std::string& cursor, int32_t limit);
  // Fetches in the background the chunk after the cached chunk at
  // `cursor`; returns at once.
  void PrefetchReadDir(int64_t snapshot_version, file_id_t directory,
                       const StatExclusions& exclusions,
                       const std::string& cursor);

  // --- Extended attributes and ACLs
  // ------------------------------------------------

  virtual void ListXattrs(int64_t snapshot_version, file_id_t id,
                          pbrpc::XAttrs* xattrs);
  virtual void SetXAttrs(int64_t snapshot_version, file_id_t id,
                         const std::vector<XAttrSetItem>& items);
  virtual bool GetXAttr(int64_t snapshot_version, file_id_t id,
                        const std::string& name, std::string* value);
  virtual bool GetXAttrSize(int64_t snapshot_version, file_id_t id,
                            const std::string& name, int32_t* size);
  virtual void RemoveXAttr(int64_t snapshot_version, file_id_t id,
                           const std::string& name);
  virtual void SetAcl(int64_t snapshot_version, file_id_t id,
                      const pbrpc::AccessControlList& acl);
  virtual void GetAcl(int64_t snapshot_version, file_id_t id,
                      pbrpc::AccessControlList* acl);
  void SetXAttrSingleItem(int64_t snapshot_version, file_id_t id,
                          const XAttrSetItem& item);

  // --- Lookups
  // -------------------------------------------------------------------------

  virtual LookupResult Lookup(int64_t snapshot_version, file_id_t parent,
                              const std::string& name);
  LookupResult LookupInternal(int64_t snapshot_version, file_id_t parent,
                              const std::string& name, bool skip_cache);
  // True when exactly one known name of `id` now leads to another file,
  // which `stat` and `link` then describe. Never throws for a failed
  // lookup of a name.
  bool RevalidateInode(int64_t snapshot_version, file_id_t id,
                       pbrpc::Stat* stat, CacheLink* link);

  // --- Small forwarders
  // ----------------------------------------------------------------

  virtual void EmptyHook() {}
  virtual void UpdateStatFromWriteResponse(
      file_id_t id, int64_t ignored, const pbrpc::OSDWriteResponse& response,
      int64_t mtime_ns);
  virtual std::string GetVolumeUuid() const { return volume_uuid_; }
  CredentialsCache* GetCredentialsCache() const {
    return credentials_cache_.get();
  }
  std::string GetTenant() const { return tenant_; }
  // The credentials of the current operation context.
  pbrpc::UserCredentials CurrentUserCredentials() const;
  int32_t GetAttributeTimeoutS() const;
  int32_t GetNegativeLookupTimeoutS() const;
  void InvalidateCachedStat(file_id_t id);
  void UnpinCachedVersion(file_id_t id);
  CachePathComponents GetCachedPath(int64_t snapshot_version, file_id_t id);
  void ReconfigureMetadataCache(
      const pbrpc::FileMetadataCacheConfiguration& configuration);
  void ReconfigureSecurity(
      const pbrpc::VolumeSecurityConfiguration& configuration);
  bool HasPendingOperations() const {
    return prefetch_references_.HasReferences();
  }
  // Waits until no prefetch, forget or pre-open runs: they call into the
  // volume, which must outlive them.
  void WaitForPendingOperations() const {
    prefetch_references_.WaitForNoReferences();
  }
  LowlevelMetadataCache* metadata_cache() const {
    return metadata_cache_.get();
  }

 protected:
  // Ends the process when the volume is closed (the multi-volume view).
  void CheckOpenVolume() const;
  RpcRetryMode VolumeRetryMode() const;
  // The configured readdir-chunk-size.
  int64_t ReaddirChunkSize() const;
  // Whether stat answers are to carry ACLs.
  bool StatIncludesAcl() const;
  // The request's umask: `umask` when >= 0, else the current context's
  // when it has one, else none.
  static std::optional<int32_t> EffectiveUmask(int32_t umask);
  // Applies the size of a file this client holds open; true when it did.
  bool ApplyLocalFileSize(pbrpc::Stat* stat, bool after_lookup);

 private:
  struct ListingPrefetch;

  FileHandle* OpenWithResponse(
      const OpenFileArguments& arguments, pbrpc::openResponse& response,
      const pbrpc::UserCredentials& credentials, const OpenFileResults& results,
      const FileNamePrefetchCallback& prefetch_callback, bool may_retry_open);
  int32_t DecidePageCache(const OpenFileArguments& arguments,
                          const pbrpc::openResponse& response,
                          const pbrpc::Stat& stat,
                          const pbrpc::OSDWriteResponse& size);
  FileNamePrefetchCallback MakePrefetchCallback(
      const OpenFileArguments& arguments);
  // Creates: EEXIST drops the parent's listing and the name's negative
  // answer before the exception passes on.
  void AddCreatedEntry(const pbrpc::UserCredentials& credentials,
                       int64_t snapshot_version, file_id_t parent,
                       const std::string& name, const pbrpc::Stat& stat);
  // The cached link counts of the parents of a renamed entry (`moved`,
  // the answer's stat of it); `parent_generation` is the old parent's
  // stat generation from before the rename was sent.
  void UpdateLinkCountsAfterRename(int64_t snapshot_version, file_id_t parent,
                                   file_id_t new_parent,
                                   const pbrpc::Stat& moved,
                                   uint32_t parent_generation);
  void PrefetchFinished(std::unique_ptr<ListingPrefetch> prefetch);
  void SendBackgroundForget(file_id_t directory, file_id_t parent,
                            const std::string& name,
                            const pbrpc::UserCredentials& credentials);
  bool IsPrefetchInFlight(file_id_t directory, const std::string& cursor)
      REQUIRES(prefetch_mutex_);

  InodeOperationsVolume* const open_volume_;
  pbrpc::PosixFileService* const posix_file_service_;
  dir::VolumeRegistry* const volume_registry_;
  const std::string volume_uuid_;
  RpcChannelFactory* const rpc_channel_factory_;
  const std::string display_path_prefix_;
  const std::string tenant_;
  Options* const options_;
  std::unique_ptr<LowlevelMetadataCache> metadata_cache_;
  RecentOpensCache recent_opens_;
  std::atomic<file_id_t> snapshot_directory_id_{file_id_t{0}};
  std::unique_ptr<CredentialsCache> credentials_cache_;
  mutable ReferenceCount prefetch_references_;
  Mutex prefetch_mutex_;
  std::unordered_map<int64_t, std::set<std::string>> prefetches_in_flight_
      GUARDED_BY(prefetch_mutex_);
  ConditionVariable prefetch_finished_;
  const FilePrefetchFilter* const file_prefetch_filter_;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_INODE_OPERATIONS_H_
