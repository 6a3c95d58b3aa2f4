// Copyright the libvarnelo authors.
//
// The path-based file-system adapter behind the C interface: each exported
// function calls one public method here with a path or a file handle. The
// library context builds one adapter per start-up, starts it
// (StartClient), stops it (Stop) and destroys it.
//
// Every file-system method returns 0 or a non-negative count on success
// and a negated errno value on failure: its work runs inside the one
// exception mapping of posix/adapter_error_mapping.h, and no exception of
// the library's family leaves it. Path arguments are absolute paths of the
// adapter's namespace; they are prefixed with the configured volume path
// and normalised ("." and empty components dropped, ".." resolved) before
// use, and a ".." above the root is -EINVAL.
//
// Methods with a completion callback work synchronously when it is empty;
// with one, a non-negative return means "accepted" and the callback later
// delivers the result exactly once.
//
// Paths resolve through the volume layer's EffectiveVolumeAccessFactory,
// which follows ".snapshots" into the snapshot a path names: methods on
// such a path act on that snapshot's version.
//
// Arguments that embedders hand to the by-id and handle methods (a null
// handle, a file id or parent id of 0, an empty name) are refused with a
// negated errno value, never by ending the process.
//
// Thread-safety: construction, StartClient, Stop and destruction run on
// one thread with no other call in progress (the library context's
// contract). Between StartClient and Stop the public methods may run on
// any number of threads at once: the members they read (client_,
// channel_factory_, volume_factory_) do not change in between.

#ifndef VARNELO_POSIX_HIGHLEVEL_ADAPTER_H_
#define VARNELO_POSIX_HIGHLEVEL_ADAPTER_H_

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>
#include <utime.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "posix/adapter_error_mapping.h"
#include "posix/operation_watchdog.h"
#include "posix/xattr_handler.h"
#include "threads/call_on_destruct.h"
#include "volume/credentials_cache.h"
#include "volume/effective_volume_access.h"
#include "volume/effective_volume_access_factory.h"

struct flock;

namespace varnelo::jni {
class EcRebuildState;
}

namespace varnelo {

class BreakPad;
class ClientImplementation;
class ClientMount;
class DirectoryHandle;
class FileHandle;
class FuseOptions;
class InodeOperations;
class ReadResultView;
class RpcChannelFactory;
class StatusServer;
struct OpenFileArguments;
struct RenameOptions;

// Receives one directory entry per call: name, the text the handle's name
// map holds for it, its attributes, its snapshot version, its position and
// a validity number. Returning false stops the listing before the entry.
using DirectoryFillFunction = std::function<bool(
    const char* name, const char* mapped_name, struct stat* attributes,
    long snapshot_version, unsigned long position, unsigned long validity)>;

// Delivers an asynchronous operation's result exactly once.
using AdapterCompletion = std::function<void(int result)>;

class HighlevelAdapter {
 public:
  // The service type of a client in the registry's numbering.
  static constexpr int32_t kClientServiceType = 20;

  // `options` and `crash_handler` are owned by the caller and outlive the
  // adapter; `mount_listener` may be null (it is in the library).
  HighlevelAdapter(const std::string& name, FuseOptions* options,
                   int32_t service_type, BreakPad* crash_handler,
                   ClientMount* mount_listener);
  // Releases the client core and deletes the channel factory without
  // stopping either: a started adapter is stopped first (Stop).
  ~HighlevelAdapter();

  HighlevelAdapter(const HighlevelAdapter&) = delete;
  HighlevelAdapter& operator=(const HighlevelAdapter&) = delete;

  // Brings up the RPC channels and the client core and opens the
  // configured volume; throws on failure, leaving what it set up.
  void StartClient();
  // A mount-style start: StartClient, then, with a configured volume, one
  // read of its root (with `incremental_readdir_expected` also its first
  // listing entry). A root that is not found (ENOENT) makes the client
  // core open the volume by its name instead; other failures are thrown.
  void Start(bool incremental_readdir_expected);
  // For a host that brings its own started client core: the adapter
  // resolves through `client` from now on and opens the configured volume
  // (throws when it cannot). Same threading contract as StartClient.
  void SetClient(std::shared_ptr<ClientImplementation> client);
  // Registers the client at the registry; false when that failed.
  bool CheckServiceVersion();
  // Hangs the client core's status pages below `parent` under `uri`.
  // Needs a client core (StartClient or SetClient).
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                   const std::string& title);
  // The client core's tenant domain, empty when it has none;
  // VarneloException before there is a client core.
  std::string GetEffectiveTenant() const;
  // Stops the client core (flushing every open file) and then the RPC
  // channels; throws on failure. Idempotent.
  void Stop();
  // Stop without a watched operation, for the process's exit, when the
  // thread's operation record may already be gone.
  void StopUnwatched();
  // Whether the client core runs: StartClient completed and Stop did not
  // run yet.
  bool IsStarted() const { return started_; }

  // `path` normalised, behind the volume path of the options; throws
  // PosixErrorException EINVAL "Invalid path ..." for a ".." above the
  // root of the adapter's namespace (it never climbs out of the volume
  // path).
  std::string PrefixAndNormalizePath(const std::string& path) const;
  // The same for a caller's path; a null one is EFAULT.
  std::string PrefixAndNormalizePath(const char* path) const;

  // --- Attributes ---------------------------------------------------------
  int statfs(const char* path, struct statvfs* buf);
  int access(const char* path, int mode);
  // Attributes with `st_ino` the file id within its volume; every field
  // but `st_dev` is written. Made up without a request for the
  // multi-volume root and for a volume's directory whose volume is not
  // open (which stays closed).
  int getattr(const char* path, struct stat* buf);
  // The attributes as the metadata service or cache gives them, the size
  // raised to a read-through limit; the same made-up answers as above
  // unless `force_volume_open` opens a volume that is not open.
  int getattr(const char* path, bool force_volume_open,
              bool exclude_posix_attrs, bool exclude_xattrs, bool exclude_acl,
              pbrpc::Stat* stat);
  // The attributes of file `file_id` (-EINVAL for 0) of the named volume
  // in `snapshot_version`, the size raised to a read-through limit.
  int getattrById(const char* volume, int64_t snapshot_version,
                  file_id_t file_id, pbrpc::Stat* stat);
  // The attributes of the file at `path` by its id; the multi-volume root
  // and a volume's top directory that is not open are -EIO.
  int fgetattr(const char* path, struct stat* buf);
  int chmod(const char* path, mode_t mode);
  // -1 keeps the owner or group; both -1 is 0 without resolving the path.
  // Ids become names through the volume's credentials cache.
  int chown(const char* path, uid_t uid, gid_t gid);
  // The names as they are; an empty one keeps the owner or group, both
  // empty is 0 without resolving the path.
  int chown(const char* path, const std::string& user,
            const std::string& group);
  // Whole seconds reach the service; NULL sets both times to now.
  int utime(const char* path, const struct utimbuf* times);
  // UTIME_NOW, or a tv_sec of 0, is now; both UTIME_OMIT is 0 without
  // resolving the path.
  int utimens(const char* path, const struct timespec times[2]);

  // --- Namespace ----------------------------------------------------------
  int link(const char* old_path, const char* new_path);
  int readlink(const char* path, char* buf, size_t size);
  int rename(const char* old_path, const char* new_path);
  // rename whose request also carries prepend_source_as_version; what the
  // metadata service makes of it is its own.
  int prependAsVersion(const char* old_path, const char* new_path);
  // Rename, removal and directory removal by parent id and name in the
  // named volume, with the conditions handed to the metadata service as
  // they are: a time of 0 or less and a false flag set no condition.
  // -EINVAL for a parent id of 0 or an empty name.
  int conditionalRename(const char* volume, file_id_t parent_id,
                        const char* name, file_id_t new_parent_id,
                        const char* new_name, bool fail_if_target_exists,
                        int64_t expected_target_atime,
                        int64_t expected_target_ctime,
                        bool no_update_target_parent_directory_timestamps,
                        bool create_metadata_tombstone_for_target,
                        bool replace_all_links);
  int conditionalUnlink(const char* volume, file_id_t parent_id,
                        const char* name, int64_t expected_atime,
                        int64_t expected_ctime, bool create_metadata_tombstone);
  int rmdirByParentAndName(const char* volume, file_id_t parent_id,
                           const char* name);
  // Deletes the data `descriptor` describes in the named volume (-EINVAL
  // for an empty name); no directory entry changes. `descriptor` is read
  // during the call only.
  int DeleteFileData(const char* volume,
                     const pbrpc::FileStorageDescriptor& descriptor);
  int symlink(const char* target, const char* link_path);
  int unlink(const char* path);
  int mkdir(const char* path, mode_t mode);
  int rmdir(const char* path);

  // --- Open and create ----------------------------------------------------
  // Opens (creating with O_CREAT) and stores the new handle in `*handle`;
  // "/" and names directly below the multi-volume root are -EIO.
  // `*created` goes in as whether a create is allowed and comes back as
  // whether the file was created.
  int create(const char* path, mode_t mode, int flags, FileHandle** handle,
             bool* created);
  int createWithFileSizeEstimate(const char* path, mode_t mode, int flags,
                                 FileHandle** handle, bool* created,
                                 int64_t size_estimate);
  // Opens the file at `path`: with O_CREAT a create-or-open of its name in
  // its parent (mode 0, umask 0), otherwise by the id the path resolves
  // to, which reuses the file when this client has it open and the flags
  // do not truncate. `page_cache_policy` (may be null) receives the open's
  // advice; `policy` (may be null) is merged into the file's I/O policy.
  struct OpenOptions {
    int32_t* page_cache_policy = nullptr;
    // Sets up the file's I/O without validating its size against the
    // data services.
    bool io_setup = false;
    bool no_atime_update = false;
    const pbrpc::IoPolicy* policy = nullptr;
    bool no_encryption_keys = false;
  };
  int open(const char* path, int flags, FileHandle** handle,
           const OpenOptions& options);
  // Opens the file `file_id` of the named volume (-EINVAL for id 0) in
  // `snapshot_version`; fills `*stat` (may be null) from the open's
  // attributes. `open_by_id_mode` is a CreateOrOpenRequest::OpenByIdMode.
  struct OpenByIdOptions {
    int64_t estimated_file_size = -1;
    bool do_placement_if_missing = false;
    // As in OpenOptions.
    bool io_setup = false;
    bool no_atime_update = false;
    const pbrpc::IoPolicy* policy = nullptr;
    bool no_encryption_keys = false;
    int open_by_id_mode = 0;
  };
  int openById(const char* volume, file_id_t file_id, int64_t snapshot_version,
               int flags, FileHandle** handle, struct stat* stat,
               const OpenByIdOptions& options);
  // A handle built from an open answer the caller already holds, without a
  // request to the metadata service. No error mapping: failures are
  // thrown (PosixErrorException EINVAL for an answer without a readable
  // global file id).
  FileHandle* openWithResponse(const pbrpc::openResponse& response, int flags,
                               bool no_encryption_keys, bool no_atime_update);
  // A regular file (created exclusively, no handle left open) or a special
  // file of the mode's type with the device number `rdev`.
  int mknod(const char* path, mode_t mode, dev_t rdev);

  // --- Data operations on handles -----------------------------------------
  int read(ReadResultView* result, uint64_t size, int64_t offset,
           FileHandle* handle, AdapterCompletion completion);
  int64_t write(const void* buffer, uint64_t size, int64_t offset, bool sync,
                FileHandle* handle, AdapterCompletion completion);
  int flush(FileHandle* handle);
  int fsync(FileHandle* handle, bool datasync);
  int ftruncate(int64_t size, FileHandle* handle);
  int fallocate(FileHandle* handle, bool punch_hole, int64_t offset,
                int64_t length, AdapterCompletion completion);
  int truncate(const char* path, int64_t size);
  int fstat(FileHandle* handle, struct stat* buf);
  // Releases the owner's locks and closes; clears `*handle` on success.
  int release(uint64_t owner, FileHandle** handle);
  // Flushes and closes a handle the application left open at tear-down,
  // without a watched operation (the exit may have ended the thread's
  // record); failures are logged. Clears `*handle`.
  void ReleaseAtTeardown(FileHandle** handle);
  int lock(const char* path, FileHandle* handle, uint64_t owner, int command,
           struct flock* lock);
  // Allocated bytes of the file; 0 on any failure.
  int64_t GetNumberOfAllocatedBytes(FileHandle* handle);

  // --- Directories ----------------------------------------------------------
  int opendir(const char* path, DirectoryHandle** handle);
  int readdir(const char* path, uint64_t offset,
              const DirectoryFillFunction& fill, DirectoryHandle* handle);
  // Deletes `*handle` and clears it; cannot fail.
  void releasedir(DirectoryHandle** handle);
  // The entries of the directory at `path` from `iteration_cursor` on, at
  // most `max_entries` of an incrementally read directory (all of the
  // multi-volume root), each with attributes and the read-through limit
  // applied; `(*result)->iteration_cursor()` resumes the listing (empty at
  // the end). `*result` is the caller's and is set only on success.
  int readdir(const std::string& path, const std::string& iteration_cursor,
              int max_entries, bool exclude_posix_attrs, bool exclude_xattrs,
              bool exclude_acl, bool skip_cache,
              pbrpc::DirectoryEntries** result);
  // The listing of the multi-volume root: ".", "..", then the volumes of
  // the effective tenant; `*validity_ms` is how long it holds.
  void PopulateMultiVolumeList(std::vector<pbrpc::DirectoryEntry>* entries,
                               int64_t* validity_ms);

  // --- Extended attributes ------------------------------------------------
  int getxattr(const char* path, const char* name, char* value, size_t size);
  int listxattr(const char* path, char* list, size_t size);
  int removexattr(const char* path, const char* name);
  int setxattr(const char* path, const std::vector<XAttrSetItem>& settings);
  // The whole ACL of the file at `path`. getacl returns the number of
  // entries (made from the mode bits when none is stored); -ENOSYS for
  // the multi-volume root.
  int setacl(const char* path, const pbrpc::AccessControlList& acl);
  int getacl(const char* path, pbrpc::AccessControlList* acl);

  // --- Inode flags ---------------------------------------------------------
  // The inode-flag commands (inode_flag_ioctl.h) on the file at `path`;
  // `data` is input and output. The flags word is the int the system
  // call passes, whatever size the command's number names.
  int ioctl(const char* path, unsigned int cmd, void* data);

  // --- Storage queries ----------------------------------------------------
  int64_t GetObjectSize(const char* path, FileHandle* handle);
  int64_t GetNumberOfStorageFiles(const char* path, FileHandle* handle);
  int64_t GetChangedObjects(const char* path, FileHandle* handle,
                            uint64_t* object_numbers, uint64_t* versions,
                            int max_objects, char* since, int since_length);

  // --- Volume queries and handle forwards ----------------------------------
  // For a program that holds the adapter itself; each leaves its out
  // string as it was on failure.
  int resolve_volume_name(const std::string& tenant_domain,
                          const std::string& volume, std::string* name);
  int resolve_volume_uuid(const std::string& tenant_domain,
                          const std::string& volume, std::string* uuid);
  int resolve_volume_tenant(const std::string& volume_uuid,
                            std::string* tenant_domain);
  int merge(FileHandle* handle, uint64_t begin, uint64_t size,
            uint64_t merge_argument);
  // The handle's file size pushed to the metadata service: its result.
  int64_t MaybePushFileSizeToMetadata(FileHandle* handle);

  // --- Erasure-coding administration of one segment -------------------------
  // The segment starts at `segment_start_offset`. Failures leave as
  // exceptions, not errno values: a null handle as PosixErrorException
  // EBADF; an EcErrorException of CatchUp, RebuildObject, RebuildStripes
  // and CovertEcEncrpytion as a new one with the file, the segment and the
  // cause named, the errno and code kept; all others unchanged.
  int CatchUp(FileHandle* handle, int64_t segment_start_offset,
              const std::vector<int>& stripes);
  int GetRebuildState(FileHandle* handle, int64_t segment_start_offset,
                      jni::EcRebuildState* state);
  int RebuildObject(FileHandle* handle, int64_t segment_start_offset,
                    int64_t object_number, const std::vector<int>& stripes);
  int RebuildStripes(FileHandle* handle, int64_t segment_start_offset,
                     const std::vector<int>& stripes);
  // Whether the segment's encryption changed (1) or not (0).
  int CovertEcEncrpytion(FileHandle* handle, int64_t segment_start_offset);
  int CheckConsistencyAndRepair(FileHandle* handle,
                                int64_t segment_start_offset);

  const std::string& name() const { return name_; }
  FuseOptions* options() const { return options_; }
  CredentialsCache* credentials_cache() { return &credentials_cache_; }
  bool serves_multiple_volumes() const { return multi_volume_; }
  int32_t service_type() const { return service_type_; }
  int64_t start_time_ms() const { return start_time_ms_; }
  BreakPad* crash_handler() const { return crash_handler_; }
  ClientMount* mount_listener() const { return mount_listener_; }
  // Null before StartClient and after Stop.
  ClientImplementation* client() const { return client_.get(); }

 private:
  // A watched operation with its key around `body`, without the error
  // mapping: the erasure-coding administration's exceptions reach its
  // caller.
  template <typename Body>
  auto RunWatchedUnmapped(int key, Body&& body) -> decltype(body()) {
    WatchedOperation* operation = watchdog_.BeginOperation(key);
    CallOnDestruct stop([operation] { operation->Stop(); });
    return body();
  }
  // The frame of every file-system method: a watched operation with its
  // key around the error mapping.
  template <typename Body>
  auto RunWatched(int key, const char* method, Body&& body)
      -> decltype(body()) {
    WatchedOperation* operation = watchdog_.BeginOperation(key);
    CallOnDestruct stop([operation] { operation->Stop(); });
    return RunWithErrorMapping(method, std::forward<Body>(body));
  }

  // Fails the method with ENOTCONN while the client core does not run.
  void ThrowUnlessStarted() const;
  // The handle of a handle method; a null one is PosixErrorException
  // EBADF naming the method.
  static FileHandle* CheckedHandle(FileHandle* handle, const char* method);

  // Opens the configured volume (start-up fails when it cannot be).
  void CreateRootVolumeAccess();
  // The access of a normalised path through volume_factory_: the volume's
  // inode operations (none for the multi-volume root, which is refused
  // unless allowed, and none for a volume's top directory that is not
  // open without `open_volume`), the id the path names and its snapshot.
  EffectiveVolumeAccess ResolvePath(const std::string& normalized,
                                    bool allow_multi_volume_root,
                                    bool open_volume = true) const;
  // ResolvePath that demands inode operations (EIO otherwise).
  EffectiveVolumeAccess ResolveWithInodeOperations(
      const std::string& normalized, bool allow_multi_volume_root,
      bool open_volume) const;
  // The access of the parent of a normalised path and the last component;
  // the root has no parent (EINVAL: EEXIST for creations is the caller's).
  EffectiveVolumeAccess ResolveParent(const std::string& normalized,
                                      std::string* name) const;
  // The normalised parent of an unnormalised `path`, split before
  // normalising: one trailing "/" is ignored and the name is taken as it
  // stands ("." and ".." included); "/" is the empty name in the root.
  // EINVAL for a path without a "/".
  std::string SplitParent(const char* path, std::string* name) const;
  // The access of SplitParent's parent, which must carry inode operations.
  EffectiveVolumeAccess SplitAndResolveParent(const char* path,
                                              std::string* name) const;
  // The rest of open: `arguments` name the file; the flags, options and
  // the client's start time are added here.
  int OpenWith(InodeOperations* operations, int flags,
               const OpenOptions& options, FileHandle** handle,
               OpenFileArguments* arguments);
  // rename and prependAsVersion: both parents resolved, -EXDEV across
  // volumes without a request.
  int RenameByPaths(const char* old_path, const char* new_path,
                    const RenameOptions& rename_options);
  // The inode operations of the named volume, opened when needed;
  // EIO when the client core gives none.
  std::shared_ptr<InodeOperations> GetVolumeInodeOperations(
      const std::string& volume) const;
  // The volume a normalised path lies on ("" for the multi-volume root).
  std::string VolumeOfPath(const std::string& normalized) const;
  // Sends `stat` with `mask` (pbrpc::Setattrs bits) for the file at
  // `path`.
  void SetAttributes(const char* path, bool open_volume, pbrpc::Stat* stat,
                     uint32_t mask);
  // An open with O_DIRECTORY asks for a directory: before anything is
  // opened, created or truncated, a path that names something else fails
  // with ENOTDIR, and O_CREAT beside it with EINVAL. A directory goes on
  // to the open, which the service refuses as it refuses any directory.
  void CheckDirectoryFlag(const char* path, int flags);
  // ENOSYS when the option disable-xattrs is set.
  void ThrowIfXattrsDisabled() const;

  const std::string name_;
  FuseOptions* const options_;
  CredentialsCacheUnix credentials_cache_;
  std::unique_ptr<RpcChannelFactory> channel_factory_;
  std::shared_ptr<ClientImplementation> client_;
  // Made over client_ by StartClient, dropped with it by Stop.
  std::unique_ptr<EffectiveVolumeAccessFactory> volume_factory_;
  const bool multi_volume_;
  const int32_t service_type_;
  int64_t start_time_ms_ = 0;
  BreakPad* const crash_handler_;
  ClientMount* const mount_listener_;
  bool started_ = false;
  // Times every method; its hang check runs on the timer wheel from
  // construction to destruction.
  OperationWatchdog<kOperationKeyCount> watchdog_;
};

}  // namespace varnelo

#endif  // VARNELO_POSIX_HIGHLEVEL_ADAPTER_H_
