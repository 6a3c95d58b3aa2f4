// Copyright the libvarnelo authors.
//
// The inode-based file-system adapter of the mount client: a kernel bridge
// calls one method per kernel request with inode numbers, names and the
// handles that open, create and opendir handed out. No exported function
// of the library reaches it.
//
//   LowlevelAdapter adapter(&options, dir::CLIENT, LowlevelAdapterOptions{});
//   adapter.Start();
//   struct stat st {};
//   int attr_timeout = 0, entry_timeout = 0;
//   if (adapter.lookup("", 1, "vol", &st, nullptr, &attr_timeout,
//                      &entry_timeout) == 0) {
//     adapter.increment_lookup_count("", st.st_ino, 1);
//   }
//
// Inode numbers. Every method takes first the volume the bridge associates
// with the request: the mounted volume's name or UUID, or "" for a
// multi-volume mount, in which inode numbers are global addresses of the
// client's MultiVolumeAddressTranslator and inode 1 is the multi-volume
// root. There each snapshot of a volume has a partition of its own: the
// entries of a volume's ".snapshots" are the roots of their snapshots,
// and everything below a snapshot's root lies in its partition. In a
// single-volume mount an inode number is the file id in the configured
// volume. The kernel's 1 stands for root_inode_ (the mounted
// sub-directory, 1 by default) and root_inode_ is reported as 1.
//
// Results: 0 or a non-negative count on success, a negated errno value on
// failure; nothing the layers below throw leaves a method. An operation on
// an inode the kernel still holds (lookup count above 0) that fails with
// ENOENT answers -ESTALE instead, and the by-inode methods then revalidate
// the inode once through the names the metadata cache saw it under and run
// again (RunWithRevalidation). Names come from the kernel: "", "." and ".."
// never reach the metadata service as names to create, remove or link.
//
// Thread-safety: construction, Start, Stop and destruction run on one
// thread with no request in progress; the callbacks are set before Start.
// Between Start and Stop every method may run on any number of threads at
// once; each needs the caller's OperationContext installed on its thread.
// The lookup-count tables lock per stripe; the members the methods read
// (client_, translator_, root_inode_, start_time_ms_, the identities)
// do not change between Start and Stop.

#ifndef VARNELO_POSIX_LOWLEVEL_ADAPTER_H_
#define VARNELO_POSIX_LOWLEVEL_ADAPTER_H_

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/range.h"
#include "file/file_handle.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/directory_handle.h"
#include "posix/operation_watchdog.h"
#include "threads/call_on_destruct.h"
#include "threads/concurrent_hashmap.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access.h"
#include "volume/inode_operations_volume.h"
#include "registry/DIRVOLUMES.pb.h"

struct flock;

namespace varnelo {

class BreakPad;
class ClientImplementation;
class CounterMetric;
class HistogramMetric;
class LatencyHistogramMetric;
class ClientMount;
class FileHandle;
class FuseOptions;
class MultiVolumeAddressTranslator;
class ReadResultView;
class RpcChannelFactory;

// "/lowlevel/stale_filehandle_ops", "/lowlevel/inode_revalidation" and
// "/lowlevel/inode_revalidation_failure", registered when the library is
// loaded.
CounterMetric* StaleFilehandleOpsMetric();
// "/client/readdir/size": the entries one readdir call handed the bridge.
HistogramMetric* ReaddirSizeMetric();
CounterMetric* InodeRevalidationMetric();
CounterMetric* InodeRevalidationFailureMetric();
// "/lowlevel/open/latency" and "/lowlevel/release/latency".
LatencyHistogramMetric* LowlevelOpenLatencyMetric();
LatencyHistogramMetric* LowlevelReleaseLatencyMetric();

// The bridge's function that takes one directory entry: name, the
// names-map text or null, its attributes (st_ino the inode the kernel is
// to know it by), its snapshot version, its position and two validities
// in ms. False when the kernel's buffer is full; the entry was not taken.
using LowlevelFillFunction = FillHelperFunction;

struct LowlevelAdapterOptions {
  // Volumes of a multi-volume mount must be named by UUID.
  bool uuid_only = false;
  BreakPad* crash_handler = nullptr;
  ClientMount* mount = nullptr;
};

// What an open passes through to the volume besides the flags.
struct LowlevelOpenOptions {
  PageCacheStoreCallback page_cache_store;
  const pbrpc::IoPolicy* io_policy = nullptr;
  bool merge_io_policy = false;
  bool reuse_open_state = false;
  bool clear_special_capabilities = false;
};

class LowlevelAdapter {
 public:
  using InvalidateInodeCallback = std::function<void(uint64_t inode)>;
  using LockCallback =
      std::function<void(uint64_t inode, int64_t start, int64_t length)>;
  using InvalidateEntryCallback =
      std::function<void(uint64_t parent, const std::string& name)>;

  // Validity of the synthetic directories of the multi-volume root.
  static constexpr int kSyntheticAttributeTimeoutS = 1;
  static constexpr int kSyntheticEntryTimeoutS = 10;
  static constexpr int64_t kMultiVolumeListValidityMs = 10000;

  // Makes the channel factory and the client core; talks to no server.
  // `options` is owned by the caller and outlives the adapter.
  LowlevelAdapter(FuseOptions* options, int32_t service_type,
                  const LowlevelAdapterOptions& adapter_options);
  // Stops a started adapter first.
  ~LowlevelAdapter();

  LowlevelAdapter(const LowlevelAdapter&) = delete;
  LowlevelAdapter& operator=(const LowlevelAdapter&) = delete;

  // Starts the channels and the client core, resolves the identities and
  // mounts the configured volume (or its sub-directory); throws on
  // failure ("Count not mount volume" for a path that does not resolve).
  void Start();
  // Shuts the client core down, then the channels. Idempotent.
  void Stop();

  void SetInvalidateInodeCallback(InvalidateInodeCallback callback) {
    invalidate_inode_ = std::move(callback);
  }
  void SetLockCallback(LockCallback callback) {
    lock_callback_ = std::move(callback);
  }
  void SetInvalidateEntryCallback(InvalidateEntryCallback callback) {
    invalidate_entry_ = std::move(callback);
  }

  // --- Wiring to the client core --------------------------------------------
  // Replaces the client core (before Start, or while no request runs) and
  // takes its address translator.
  void SetClient(std::shared_ptr<ClientImplementation> client);
  // Registers the client at the registry (ClientImplementation's rules);
  // called once after Start.
  bool CheckServiceVersion(const char* address, int port);
  // Releases the advisory locks of every open volume; failures are logged.
  void TryReleaseAllLocks();
  // The tenant of a volume by name; empty for the multi-volume root.
  std::string GetVolumeTenant(const std::string& volume);
  static bool IsMultiVolumeName(const std::string& volume) {
    return volume.empty();
  }
  // Appends `text` to the process's list of detected platform bugs and
  // publishes the list as "/client/platform_bugs". Thread-safe.
  static void ReportPlatformBug(const std::string& text);

  // --- Lookup counts (the kernel's references) ------------------------------
  void increment_lookup_count(const std::string& volume, uint64_t inode,
                              uint64_t n);
  // The kernel forgets n lookups; returns the count left. A forget of more
  // than counted is repaired (count 0) and reported; forgets of the
  // multi-volume root change nothing and answer 1.
  uint64_t decrement_lookup_count(const std::string& volume, uint64_t inode,
                                  uint64_t n);
  struct Forget {
    uint32_t n = 0;
    uint64_t inode = 0;
    std::string volume;
  };
  int forget_multi(const std::vector<Forget>& forgets);
  uint32_t get_lookup_count(const std::string& volume, uint64_t inode);
  // Entries of both tables together.
  int64_t lookup_count_entries() const;

  // --- Names ----------------------------------------------------------------
  int lookup(const std::string& volume, uint64_t parent, const char* name,
             struct stat* attr, std::string* volume_out, int* attr_timeout,
             int* entry_timeout);
  // The attributes of an absolute path from the mount's root; `volume`
  // (may be null) receives the UUID of the volume the path ends in.
  int lookup_path(const std::string& path, struct stat* attr,
                  std::string* volume);
  int mkdir(const std::string& volume, uint64_t parent, const char* name,
            mode_t mode, struct stat* attr, int* attr_timeout,
            int* entry_timeout);
  int mknod(const std::string& volume, uint64_t parent, const char* name,
            mode_t mode, uint64_t device, struct stat* attr, int* attr_timeout,
            int* entry_timeout);
  int symlink(const char* target, const std::string& volume, uint64_t parent,
              const char* name, struct stat* attr, int* attr_timeout,
              int* entry_timeout);
  // `*target` receives a malloc'ed NUL-terminated copy the caller frees.
  int readlink(const std::string& volume, uint64_t inode, char** target);
  int unlink(const std::string& volume, uint64_t parent, const char* name);
  int rmdir(const std::string& volume, uint64_t parent, const char* name);
  int rename(const std::string& volume, uint64_t parent, const char* name,
             uint64_t new_parent, const char* new_name);
  int link(const std::string& volume, uint64_t inode, uint64_t new_parent,
           const char* new_name, struct stat* attr, int* attr_timeout,
           int* entry_timeout);

  // --- Attributes -----------------------------------------------------------
  int getattr(const std::string& volume, uint64_t inode, struct stat* attr,
              int* attr_timeout, bool* from_volume);
  // `to_set` holds the kernel's set-attribute bits (kSetattr* of
  // posix/posix_helper.h); `handle` (may be null) is the open file.
  int setattr(const std::string& volume, uint64_t inode, struct stat* attr,
              int to_set, bool clear_special_capabilities, FileHandle* handle,
              int* attr_timeout);
  int access(const std::string& volume, uint64_t inode, int mask);
  int statfs(const std::string& volume, uint64_t inode, struct statvfs* buf);

  // --- Extended attributes and ACLs -----------------------------------------
  int getxattr(const std::string& volume, uint64_t inode, const char* name,
               char* value, size_t size);
  int setxattr(const std::string& volume, uint64_t inode, const char* name,
               const char* value, size_t size, int flags);
  int listxattr(const std::string& volume, uint64_t inode, char* list,
                size_t size);
  int removexattr(const std::string& volume, uint64_t inode, const char* name);
  int getacl(const std::string& volume, uint64_t inode,
             pbrpc::AccessControlList* acl, bool from_mode);
  int setacl(const std::string& volume, uint64_t inode,
             const pbrpc::AccessControlList& acl);

  // --- Open files -----------------------------------------------------------
  // `*page_cache` receives kPageCache* of volume/inode_operations.h. Here
  // and for directories, a missing handle fails the call with -EBADF, a
  // missing buffer, record, out argument or filler with -EFAULT.
  int open(const std::string& volume, uint64_t inode, int flags,
           FileHandle** handle, struct stat* attr, int* attr_timeout,
           int32_t* page_cache, const LowlevelOpenOptions& open_options);
  int create(const std::string& volume, uint64_t parent, const char* name,
             mode_t mode, int flags, FileHandle** handle, struct stat* attr,
             int* attr_timeout, int* entry_timeout, int32_t* page_cache);
  int read(ReadResultView* result, uint64_t size, int64_t offset,
           FileHandle* handle);
  int64_t write(const char* data, uint64_t size, int64_t offset,
                FileHandle* handle, bool sync, bool clear_special_capabilities,
                const FileHandle::IoCallback& completion);
  // Releases the owner's locks (silently on failure), then flushes.
  int flush(FileHandle* handle, uint64_t lock_owner);
  int fsync(FileHandle* handle, bool datasync);
  // `mode` holds the Linux fallocate flags: 0 allocates (extending the
  // file), FALLOC_FL_KEEP_SIZE alone changes nothing visible, and
  // FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE deallocates; any other
  // mode is -EOPNOTSUPP.
  int fallocate(FileHandle* handle, int mode, int64_t offset, int64_t length);
  // Flushes, closes and frees the handle; clears `*handle` on success.
  int release(FileHandle** handle);
  int release_with_lock_owner(FileHandle** handle, uint64_t lock_owner);
  // `attr->st_size` is the new size; `attr` receives the new attributes.
  int truncate(const std::string& volume, uint64_t inode,
               bool clear_special_capabilities, struct stat* attr,
               int* attr_timeout);
  int ftruncate(const std::string& volume, uint64_t inode,
                bool clear_special_capabilities, struct stat* attr,
                FileHandle* handle, int* attr_timeout);
  // F_GETLK, F_SETLK, F_SETLKW with `owner` the kernel's lock owner. Only
  // SEEK_SET is served (-EINVAL otherwise); F_GETLK reports a lock of any
  // other owner, also one of another process or client, as a conflict.
  int lock(uint64_t inode, FileHandle* handle, int command, struct flock* lock,
           uint64_t owner);

  // --- Directories ----------------------------------------------------------
  int opendir(const std::string& volume, uint64_t inode,
              DirectoryHandle** handle);
  int readdir(const std::string& volume, uint64_t inode, int64_t offset,
              DirectoryHandle* handle, const LowlevelFillFunction& fill,
              bool* readdir_completed);
  int releasedir(DirectoryHandle** handle);

  // --- ioctl ----------------------------------------------------------------
  // The inode-flag commands (FS_IOC_GETFLAGS/SETFLAGS with at least 4
  // bytes, FS_IOC_FSGETXATTR/FSSETXATTR with exactly 28); any other command
  // or size is -EINVAL; the multi-volume root -EPERM.
  int ioctl(const std::string& volume, uint64_t inode, unsigned int command,
            unsigned int flags, const void* input, void* output,
            size_t input_size, size_t output_size);

  // --- Helpers of the operations (public for the bridge and the tests) ------
  // The access of an inode, mapped already; see the file comment.
  void GetVolumeByInode(const std::string& volume, uint64_t inode,
                        bool allow_multi_volume_root, bool open_if_required,
                        EffectiveVolumeAccess* access);
  void GetVolumeByNameOrUuid(const std::string& name, bool refresh,
                             bool open_if_required,
                             EffectiveVolumeAccess* access);
  // Called by release with the path the released handle reported: when it
  // contains "file.mdtest", stats the mount point followed by the path
  // through the system (the kernel's view of the mount) and logs an Error
  // line when that fails. Never changes the release's result.
  void VerifyReleasedFileVisible(const std::string& path);
  // The inode number under which the file of `inode` is known now, or 0.
  uint64_t RevalidateId(const std::string& volume, uint64_t inode);
  // Runs `operation` with `inode`; on -ESTALE once more with the
  // revalidated inode.
  int RunWithRevalidation(const std::string& volume, uint64_t inode,
                          const std::function<int(uint64_t)>& operation);

  uint64_t root_inode() const { return root_inode_; }
  bool multi_volume() const { return multi_volume_; }
  ClientImplementation* client() const { return client_.get(); }
  FuseOptions* options() const { return options_; }

 private:
  // The frame of every operation body: a watched operation around the
  // error mapping; with `stale_rule`, ENOENT on an inode the kernel still
  // holds is -ESTALE.
  template <typename Body>
  auto RunBody(int key, const char* method, const std::string& volume,
               uint64_t inode, bool stale_rule, Body&& body)
      -> decltype(body()) {
    WatchedOperation* operation = watchdog_.BeginOperation(key);
    CallOnDestruct stop([operation] { operation->Stop(); });
    using Result = decltype(body());
    try {
      return body();
    } catch (...) {
      return static_cast<Result>(
          MapOperationError(method, volume, inode, stale_rule));
    }
  }
  void ResolveInode(const std::string& volume, uint64_t inode,
                    bool allow_multi_volume_root, bool open_if_required,
                    EffectiveVolumeAccess* access);
  int MapOperationError(const char* method, const std::string& volume,
                        uint64_t inode, bool stale_rule);

  uint64_t ToInternal(uint64_t inode) const;
  uint64_t ToKernel(uint64_t inode) const;
  // The kernel inode of `file_id` in the volume of `parent` (mapped).
  uint64_t InodeOfFileId(const std::string& volume, uint64_t parent,
                         uint64_t file_id);
  // The kernel inode of the snapshot root `snapshot_root`, an entry of the
  // snapshot directory `parent` (mapped): the root of the snapshot's own
  // partition, which is mapped on first sight.
  uint64_t InodeInSnapshot(uint64_t parent, const pbrpc::Stat& snapshot_root);
  CredentialsCache* GetCredentialsCache(const EffectiveVolumeAccess& access);
  void MaybeDisableAttributeCaching(int* attr_timeout) const;
  void FillAttributes(const EffectiveVolumeAccess& access,
                      const pbrpc::Stat& stat, const std::string& volume,
                      uint64_t parent, struct stat* attr, int* attr_timeout);
  // The time-outs and attributes of a new entry.
  void FillNewEntry(const EffectiveVolumeAccess& access,
                    const pbrpc::Stat& stat, const std::string& volume,
                    uint64_t parent, struct stat* attr, int* attr_timeout,
                    int* entry_timeout);
  void ConvertAfterLookup(const std::string& volume, uint64_t parent,
                          const char* name, const EffectiveVolumeAccess& access,
                          const std::string* volume_out,
                          const pbrpc::Stat& stat, struct stat* out,
                          int* attr_timeout);
  void InvalidateEntry(const std::string& volume, uint64_t parent,
                       file_id_t directory, const std::string& name);
  DentryInvalidationCallback EntryChangeCallback(const std::string& volume,
                                                 uint64_t parent);
  // Whether the kernel's metadata cache may keep entries (default
  // permissions on).
  bool KernelMetadataCacheEnabled() const;
  // Throws PosixErrorException(EXDEV) unless both lie in one partition.
  void CheckSamePartition(const std::string& volume, uint64_t a,
                          uint64_t b) const;
  file_id_t FileIdOfInode(const std::string& volume, uint64_t inode);
  void MountVolume();
  void ListMultiVolumeRoot(std::vector<pbrpc::DirectoryEntry>* entries,
                           int64_t* validity_ms);
  void PopulateMultiVolumeList(const dir::VolumeNameMapping& item,
                               std::vector<pbrpc::DirectoryEntry>* entries);
  std::string GetEffectiveTenant() const;
  int LookupBody(const std::string& volume, uint64_t parent, const char* name,
                 struct stat* attr, std::string* volume_out, int* attr_timeout,
                 int* entry_timeout);
  int GetattrBody(const std::string& volume, uint64_t inode, struct stat* attr,
                  int* attr_timeout, bool* from_volume);
  void LookupInMultiVolumeRoot(const char* name, struct stat* attr,
                               std::string* volume_out, int* attr_timeout,
                               int* entry_timeout);

  using NameAndInode = std::pair<std::string, uint64_t>;

  FuseOptions* const options_;
  const LowlevelAdapterOptions adapter_options_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  const bool multi_volume_;
  const int32_t service_type_;
  MultiVolumeAddressTranslator* translator_ = nullptr;
  int64_t start_time_ms_ = 0;
  InvalidateInodeCallback invalidate_inode_;
  LockCallback lock_callback_;
  InvalidateEntryCallback invalidate_entry_;
  ConcurrentHashmap<NameAndInode, uint64_t> counts_by_name_;
  ConcurrentHashmap<uint64_t, uint64_t> counts_by_inode_;
  uid_t service_uid_ = 0;
  gid_t nobody_gid_ = 0;
  uint64_t root_inode_ = 1;
  CredentialsCacheUnix credentials_cache_;
  bool started_ = false;
  // Times every operation; its hang check runs on the timer wheel from
  // construction to destruction.
  OperationWatchdog<kOperationKeyCount> watchdog_;
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_LOWLEVEL_ADAPTER_H_
