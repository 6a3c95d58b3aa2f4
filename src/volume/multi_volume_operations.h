// Copyright the libvarnelo authors.
//
// MultiVolumeOperations: the inode operations of the synthetic root that a
// client serving every volume of its cluster shows above the volumes. It
// keeps a tree of synthetic directories whose leaves are volumes, rebuilt
// from every volume map that the client's VolumeListSubscription delivers:
// without the feature flag "tenant_hierarchy" every volume is a child of
// the root under its name (a name with "/" makes directories), with it each
// volume is a child of a directory named after its tenant. Reading a
// directory lists its children, looking a volume up hands the caller over
// to that volume's root directory, the statistics aggregate those of every
// listed volume, and nearly every modification is refused with
// PosixErrorException ("Operation is not available in multi-volume root",
// EPERM, or ENODATA for reading extended attributes).
//
//   auto root = std::make_shared<MultiVolumeOperations>(
//       &options, registry, client, subscription, filter);
//   root->Start();  // registers with the subscription, which fills the tree
//   std::vector<pbrpc::DirectoryEntry> entries;
//   int64_t validity_ms = 0;
//   root->ReadDirFullDirectory(file_id_t(kRootDirectoryId), &entries,
//   &validity_ms,
//                              nullptr);
//   LookupResult found = root->Lookup(0, file_id_t(kRootDirectoryId),
//   "volume");
//   // found.type == LookupResult::VOLUME: continue in found.volume's root
//
// Directory ids start at 2 and are never reused while the object lives; the
// root is kRootDirectoryId and its own parent. A volume map entry whose
// path has an empty, "." or ".." component is logged and left out: no
// listed name is ever empty or one of the two reserved names.
//
// Thread-safety: every operation may run on any thread. tree_mutex_
// guards the tree, the UUID entries and the next directory id; stat_mutex_
// guards the cached statistics and is never held during the RPC. The
// subscription calls UpdateVolumeTree with its own mutex held, so the lock
// order is the subscription's mutex, then tree_mutex_: every operation that
// asks the subscription to refresh does so before it takes tree_mutex_,
// and no operation calls into the subscription or the client with
// tree_mutex_ held.

#ifndef VARNELO_VOLUME_MULTI_VOLUME_OPERATIONS_H_
#define VARNELO_VOLUME_MULTI_VOLUME_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "registry/DIRVOLUMES.pb.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "volume/inode_operations.h"
#include "volume/volume_list_subscription.h"

namespace varnelo {

class ClientImplementation;

class MultiVolumeOperations : public InodeOperations {
 public:
  // "::MULTI-VOLUME::": the callback name at the subscription and the
  // volume name of these operations.
  static constexpr char kMultiVolumeName[] = "::MULTI-VOLUME::";
  static constexpr char kNotATenant[] = "not a tenant";
  static constexpr char kRefusal[] =
      "Operation is not available in multi-volume root";
  static constexpr int32_t kTimeoutS = 10;
  static constexpr int64_t kListingValidityMs = 10000;
  // statVolume answered ENTITY_NOT_FOUND (a listed volume was deleted
  // meanwhile): the list is fetched again and the request repeated, this
  // many attempts at most.
  static constexpr int kStatMaxAttempts = 5;

  // Sends nothing. `options`, `registry` and `client` outlive the object;
  // `filter` may be null.
  MultiVolumeOperations(Options* options, dir::VolumeRegistry* registry,
                        ClientImplementation* client,
                        std::shared_ptr<VolumeListSubscription> subscription,
                        const FilePrefetchFilter* filter);
  // Unregisters the callback from the subscription.
  ~MultiVolumeOperations() override;

  // Registers UpdateVolumeTree with the subscription (which delivers the
  // current map at once) and starts the subscription unless the volume
  // list is off. Once.
  void Start();

  bool NeedsRefresh();
  void Invalidate();
  // A failed synchronous poll throws the RPC's exception.
  void MaybeRefresh();

  // The subscription's callback.
  void UpdateVolumeTree(const VolumeListSubscription::VolumeMap& volumes)
      EXCLUDES(tree_mutex_);

  // --- InodeOperations -------------------------------------------------------
  // Aggregated over the listed volumes; cached for "mount_statfs_ttl_s".
  // Throws VarneloException for a record with a block size below 1.
  dir::StatVolumeResponse_StatRecord StatFS() override
      EXCLUDES(stat_mutex_, tree_mutex_);
  void ReadLink(int64_t snapshot_version, file_id_t id,
                std::string* target) override;
  void Symlink(int64_t snapshot_version, file_id_t parent,
               const std::string& name, const std::string& target,
               pbrpc::Stat* stat) override;
  void CreateSpecialFile(int64_t snapshot_version, file_id_t parent,
                         const std::string& name, uint32_t mode, int32_t umask,
                         int64_t rdev, pbrpc::Stat* stat) override;
  void Link(int64_t snapshot_version, file_id_t id, const std::string& new_name,
            file_id_t new_parent, pbrpc::Stat* stat) override;
  // Grants every access.
  void Access(int64_t snapshot_version, file_id_t id, int32_t flags) override;
  FileHandle* OpenFileWithTruncateSize(const OpenFileArguments& arguments,
                                       const OpenFileResults& results) override;
  FileHandle* OpenById(int64_t snapshot_version, file_id_t id, int32_t flags,
                       bool direct, int64_t mount_time_ms, bool no_atime_update,
                       int32_t* page_cache_decision,
                       const pbrpc::IoPolicy* policy,
                       bool no_encryption_keys) override;
  FileHandle* OpenByIdWithStat(int64_t snapshot_version, file_id_t id,
                               int32_t flags, bool direct,
                               int64_t mount_time_ms, pbrpc::Stat* stat,
                               int32_t* attribute_timeout_s,
                               int32_t* page_cache_decision,
                               const PageCacheStoreCallback& page_cache_store,
                               const pbrpc::IoPolicy* policy, bool merge_policy,
                               bool force_reuse,
                               bool no_encryption_keys) override;
  FileHandle* OpenByIdWithCallback(
      int64_t snapshot_version, file_id_t id, int32_t flags, bool direct,
      int64_t mount_time_ms, pbrpc::Stat* stat, int32_t* attribute_timeout_s,
      int32_t* page_cache_decision,
      const PageCacheStoreCallback& page_cache_store,
      const pbrpc::IoPolicy* policy, bool merge_policy, bool force_reuse,
      bool clear_special_capabilities, bool no_encryption_keys,
      const DentryInvalidationCallback& dentry_invalidation) override;
  FileHandle* OpenByName(int64_t snapshot_version, file_id_t parent,
                         const std::string& name, int32_t flags, bool direct,
                         uint32_t mode, int32_t umask,
                         const DentryInvalidationCallback& dentry_invalidation,
                         pbrpc::Stat* stat,
                         int32_t* page_cache_decision) override;
  void Truncate(file_id_t id, int64_t size, bool clear_special_capabilities,
                const DentryInvalidationCallback& dentry_invalidation) override;
  using InodeOperations::Truncate;
  // The synthetic directory attributes of the root or of a directory of the
  // tree; ENOENT "No such multi-volume directory <id>" otherwise.
  void GetAttr(int64_t snapshot_version, file_id_t id, pbrpc::Stat* stat,
               int32_t* attribute_timeout_s, int32_t* entry_timeout_s,
               bool* done) override EXCLUDES(tree_mutex_);
  void GetAttrs(int64_t snapshot_version, file_id_t id, pbrpc::Stat* stat,
                const StatExclusions& exclusions) override;
  // Nothing is sent and nothing is finished: GetAttr answers at once.
  void SendGetAttr(int64_t snapshot_version, file_id_t id, GetAttrCall* call,
                   const StatExclusions& exclusions) override;
  void FinishGetAttr(int64_t snapshot_version, file_id_t id, GetAttrCall* call,
                     pbrpc::Stat* stat,
                     const StatExclusions& exclusions) override;
  void SetAttr(int64_t snapshot_version, file_id_t id, pbrpc::Stat* stat,
               uint32_t to_set, bool clear_special_capabilities,
               int32_t* attribute_timeout_s) override;
  void Unlink(int64_t snapshot_version, file_id_t parent,
              const std::string& name, int64_t expected_atime,
              int64_t expected_ctime, bool create_metadata_tombstone) override;
  void Rename(int64_t snapshot_version, file_id_t parent,
              const std::string& name, file_id_t new_parent,
              const std::string& new_name,
              const RenameOptions& options) override;
  // EEXIST "Volume exists" for a listed name, EPERM "mkdir not allowed on
  // multi-volume root" otherwise; the list is fetched again first.
  void MakeDirectory(int64_t snapshot_version, file_id_t parent,
                     const std::string& name, int32_t mode, int32_t umask,
                     pbrpc::Stat* stat) override;
  file_id_t DeleteDirectory(int64_t snapshot_version, file_id_t parent,
                            const std::string& name) override;
  bool uses_incremental_readdir() const override { return false; }
  // ".", ".." and the children; empty for an unknown directory. With
  // "keep_volumes_open" each listed volume is opened and carries its
  // root's attributes; a volume that cannot be opened fails the listing.
  // `names` (may be null) receives each listed volume name.
  void ReadDirFullDirectory(file_id_t directory,
                            std::vector<pbrpc::DirectoryEntry>* entries,
                            int64_t* validity_ms,
                            std::map<std::string, std::string>* names) override
      EXCLUDES(tree_mutex_);
  // Refused: the root is always read whole.
  void ReadDirIncremental(int64_t snapshot_version, file_id_t directory,
                          const StatExclusions& exclusions, bool bypass_cache,
                          const std::string& cursor, int32_t limit,
                          const ReadDirCallback& callback) override;
  // No attributes: the output stays as it is.
  void ListXattrs(int64_t snapshot_version, file_id_t id,
                  pbrpc::XAttrs* xattrs) override;
  void SetXAttrs(int64_t snapshot_version, file_id_t id,
                 const std::vector<XAttrSetItem>& items) override;
  bool GetXAttr(int64_t snapshot_version, file_id_t id, const std::string& name,
                std::string* value) override;
  bool GetXAttrSize(int64_t snapshot_version, file_id_t id,
                    const std::string& name, int32_t* size) override;
  void RemoveXAttr(int64_t snapshot_version, file_id_t id,
                   const std::string& name) override;
  void SetAcl(int64_t snapshot_version, file_id_t id,
              const pbrpc::AccessControlList& acl) override;
  // An empty list.
  void GetAcl(int64_t snapshot_version, file_id_t id,
              pbrpc::AccessControlList* acl) override;
  // A directory of the tree (STAT) or the hand-over to a volume (VOLUME);
  // ENOENT "No such volume path <parent>:<name>" otherwise.
  LookupResult Lookup(int64_t snapshot_version, file_id_t parent,
                      const std::string& name) override EXCLUDES(tree_mutex_);

 private:
  struct TreeItem {
    // Empty for a directory.
    std::string volume_uuid;
    // A directory's name and synthetic attributes; cleared for a volume.
    pbrpc::DirectoryEntry entry;
    bool seen = false;
  };
  struct DirectoryNode {
    uint64_t parent = 0;
    std::unordered_map<std::string, TreeItem> children;
  };

  void EstablishPathUnmutexed(const std::vector<std::string>& components,
                              const std::string& volume_uuid)
      REQUIRES(tree_mutex_);
  void RemoveUnseenEntriesUnmutexed() REQUIRES(tree_mutex_);
  // The UUIDs of the volumes in the tree now.
  std::vector<std::string> ListedVolumeUuids() EXCLUDES(tree_mutex_);
  dir::StatVolumeResponse StatListedVolumes() EXCLUDES(tree_mutex_);
  // The root attributes of the volume, opening it when needed.
  void FillVolumeRootAttributes(const std::string& volume_uuid,
                                pbrpc::Stat* stat);

  const bool volume_list_off_;
  dir::VolumeRegistry* const registry_;
  const std::shared_ptr<VolumeListSubscription> subscription_;
  ClientImplementation* const client_;

  ReaderWriterMutex tree_mutex_;
  uint64_t next_directory_id_ GUARDED_BY(tree_mutex_) = 2;
  std::unordered_map<uint64_t, DirectoryNode> volume_tree_
      GUARDED_BY(tree_mutex_);
  // UUID -> an entry named by the UUID, without attributes; never shrinks.
  std::unordered_map<std::string, pbrpc::DirectoryEntry> volumes_by_uuid_
      GUARDED_BY(tree_mutex_);

  Mutex stat_mutex_;
  dir::StatVolumeResponse_StatRecord cached_stat_ GUARDED_BY(stat_mutex_);
  // Coarse wall-clock seconds of the last fetch; 0 before the first.
  int64_t cached_stat_time_s_ GUARDED_BY(stat_mutex_) = 0;
};

// Feature flag "tenant_hierarchy": volumes listed below their tenant.
bool TenantHierarchyEnabled();
// "keep_volumes_open": listings of the root open the volumes they list.
bool KeepVolumesOpen();

}  // namespace varnelo

#endif  // VARNELO_VOLUME_MULTI_VOLUME_OPERATIONS_H_
