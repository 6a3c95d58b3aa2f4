// Copyright the libvarnelo authors.
//
// MetadataNamespace: the test metadata service's semantics over its SQLite
// rows (namespace_rows.h). Every method is one request of
// pbrpc::PosixFileService or pbrpc::MRCService and runs in one
// transaction: it commits whole or, when it throws MetadataError, leaves
// nothing behind. The answers are those of a local POSIX file system
// judged by the caller (posix_access.h): EEXIST, ENOENT, ENOTDIR, EISDIR,
// ENOTEMPTY, EXDEV (rename across volumes), EACCES, EPERM (sticky
// directories, ownership changes, links of directories) and EINVAL; link
// counts, atime, ctime and mtime in whole seconds, directory sizes as the
// number of entries. A volume named by no request's volume_uuid is
// ENTITY_NOT_FOUND.
//
// Files: the first segment is allocated at the create, the later ones on
// demand (file_grants.h). An open answers the whole file storage
// descriptor, with a capability of the caller's access mode. An unlinked
// file that is still open keeps its inode, with no links, until
// forgetEntry names it.
//
// getXattr of an attribute the file does not have is ENODATA, except for
// the product's own names ("varnelo.", "user.varnelo."), which are
// answered without a value. A directory moved to another parent needs
// write permission on itself (its ".." changes).
//
// Readdir lists "..", "." and then the names in unsigned byte order; its
// cursor is the directory id (8 bytes, big-endian) and the name at which
// the listing resumes: "." after "..", "\0" after ".", and after a name
// that name with a NUL byte appended, so creates and unlinks between
// chunks neither repeat nor skip a name that stays.
//
// Snapshots (TakeSnapshot): a snapshot freezes the volume's namespace as
// it is and every regular file's current version with it. Its version
// number is taken from the volume's inode ids, so that it names no file;
// the root directory of a snapshot answers to its version as a directory
// id as well as to 1. The live root holds the directory ".snapshots"
// (listed by name only, not in the root's listing), whose entries are the
// snapshots: each looks up as the snapshot's root, with the snapshot's
// version as its file id and as its snapshot_version. Requests that carry
// a snapshot_version read that snapshot's namespace; a change there, an
// open for writing, creating or truncating included, is EROFS. A snapshot's
// files open READ_ONLY_FROZEN on the data of the version it froze.
//
// A live file whose version is frozen gets a new version, an overlay with
// a new file id that takes the names of the old one, when it is next
// opened in the live volume or when an open or an ftruncate confirms the
// freeze (confirm_freeze_and_create_overlay): the overlay's open answer
// lists the frozen versions beneath it as underlays (READ_ONLY_FROZEN),
// the nearest first, and its read-through limit is the frozen version's
// size, lowered by truncations. An open with O_TRUNC is the exception: its
// request carries no size, and the cut that follows it keeps the bytes
// below the new size, so it leaves the file on its frozen version with a
// READ_ONLY_REOPEN_ON_WRITE capability and cuts nothing; the holder then
// confirms the freeze with its ftruncate and its size. For the same
// reason an open with O_TRUNC of a live version that reads through to
// older ones records no cut: it issues the next truncate epoch and keeps
// size and read-through limit (its answer shows the file cut to nothing,
// as that of a file without underlays does), and the first size reported
// under a newer epoch than the recorded one (the cut at the data
// services) becomes the size and lowers the limit to it. Frozen versions stay
// until the volume goes: forgetEntry neither drops them nor hands their data
// out for deletion.
//
// Thread-safety: none; MetadataService serialises the requests.

#ifndef VARNELO_TESTING_CLUSTER_METADATA_NAMESPACE_H_
#define VARNELO_TESTING_CLUSTER_METADATA_NAMESPACE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_grants.h"
#include "metadata/MRCLOWLEVEL.pb.h"
#include "namespace_rows.h"
#include "posix_access.h"
#include "snapshot_rows.h"

namespace varnelo::cluster {

// Entries one readdir answers at most, whatever the request's limit.
inline constexpr int64_t kMaxReaddirEntries = 4096;
// Longest name, link target and extended attribute value accepted.
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxXattrValueBytes = 64 << 10;

// One stripe replica of a file version's data: where it is stored and
// how, as the data services name it.
struct FrozenStorageFile {
  int64_t device = 0;
  std::string storage_file_id;
  pbrpc::OnDiskFormat on_disk_format;
};

// Has the data services freeze the storage files; throws when it cannot.
using FreezeStorageFiles =
    std::function<void(const std::vector<FrozenStorageFile>& files)>;

struct NamespaceOptions {
  std::string directory;
  std::string capability_key;
  int64_t capability_ttl_ms = 600000;
  // Cluster-global milliseconds; the wall clock when empty.
  std::function<int64_t()> global_time_ms;
};

class MetadataNamespace {
 public:
  explicit MetadataNamespace(NamespaceOptions options);

  // Creates the volume with its root directory (owned by root, mode
  // `root_mode`), or updates layout and configuration of one that exists.
  void AddVolume(const Volume& volume, int32_t root_mode = 0777);
  std::vector<Volume> Volumes();
  std::optional<Volume> FindVolume(const std::string& uuid);
  int64_t GlobalTimeMs() const;

  pbrpc::openResponse CreateOrOpen(const Caller& caller,
                                   const pbrpc::CreateOrOpenRequest& request);
  pbrpc::GetAttrResponse GetAttr(const Caller& caller,
                                 const pbrpc::GetAttrRequest& request);
  pbrpc::SetAttrResponse SetAttr(const Caller& caller,
                                 const pbrpc::SetAttrRequest& request);
  pbrpc::ReadlinkResponse Readlink(const pbrpc::ReadlinkRequest& request);
  pbrpc::SymlinkResponse Symlink(const Caller& caller,
                                 const pbrpc::SymlinkRequest& request);
  pbrpc::CreateSpecialFileResponse CreateSpecialFile(
      const Caller& caller, const pbrpc::CreateSpecialFileRequest& request);
  pbrpc::LinkResponse Link(const Caller& caller,
                           const pbrpc::LinkRequest& request);
  pbrpc::UnlinkResponse Unlink(const Caller& caller,
                               const pbrpc::UnlinkRequest& request);
  pbrpc::RenameResponse Rename(const Caller& caller,
                               const pbrpc::RenameRequest& request);
  pbrpc::ForgetResponse Forget(const pbrpc::ForgetRequest& request);
  pbrpc::MkdirResponse Mkdir(const Caller& caller,
                             const pbrpc::MkdirRequest& request);
  pbrpc::RmdirResponse Rmdir(const Caller& caller,
                             const pbrpc::RmdirRequest& request);
  pbrpc::ReaddirResponse Readdir(const Caller& caller,
                                 const pbrpc::ReaddirRequest& request);
  pbrpc::LookupResponse Lookup(const Caller& caller,
                               const pbrpc::LookupRequest& request);
  void Access(const Caller& caller, const pbrpc::AccessRequest& request);
  pbrpc::ListXattrResponse ListXattr(const Caller& caller,
                                     const pbrpc::ListXattrRequest& request);
  pbrpc::GetXattrResponse GetXattr(const Caller& caller,
                                   const pbrpc::GetXattrRequest& request);
  pbrpc::SetXattrResponse SetXattr(const Caller& caller,
                                   const pbrpc::SetXattrRequest& request);
  pbrpc::SetXattrResponse SetXattrs(const Caller& caller,
                                    const pbrpc::SetXattrsRequest& request);
  pbrpc::RemoveXattrResponse RemoveXattr(
      const Caller& caller, const pbrpc::RemoveXattrRequest& request);
  pbrpc::GetAclResponse GetAcl(const Caller& caller,
                               const pbrpc::GetAclRequest& request);
  void SetAcl(const Caller& caller, const pbrpc::SetAclRequest& request);

  // Takes the snapshot `name` of the volume named (or with the uuid)
  // `volume`: returns its version. EEXIST when the volume has a snapshot
  // of that name, EINVAL for a bad name, ENTITY_NOT_FOUND without the
  // volume. `freeze`, when given, is called with every stripe replica of
  // the file versions that the snapshot freezes, before the snapshot is
  // recorded: it has the data services refuse changes of these storage
  // files (FreezeFile), so that a writer that holds one of them open
  // learns that its version belongs to the snapshot. A write the data
  // services took before that is the file as the snapshot shows it. When
  // `freeze` throws, nothing is recorded.
  int64_t TakeSnapshot(const std::string& volume, const std::string& name,
                       const FreezeStorageFiles& freeze = {});

  // pbrpc::MRCService and what opens grant.
  FileGrants* grants() { return &grants_; }
  // FileGrants::FTruncate of the live versions. A frozen version is not
  // cut: FILE_IS_FROZEN, unless the request confirms the freeze
  // (confirm_freeze_and_create_overlay; EINVAL for a version that is not
  // frozen). Then the cut applies to the version that stands for the file
  // now, an overlay made for it if need be, and the answer carries that
  // version's open answer (READ_WRITE, with its underlays).
  pbrpc::FTruncateResponse FTruncate(const pbrpc::FTruncateRequest& request);
  // FileGrants::RecordFileSize; the answer carries the read-through limit
  // of a version that has underlays, lowered first to a size reported
  // under an epoch newer than the recorded one.
  pbrpc::UpdateFileSizeResponse UpdateFileSize(
      const pbrpc::UpdateFileSizeRequest& request);

 private:
  struct Named {
    int64_t parent;
    std::string name;
  };

  // The namespace a request reads: the live volume (version 0) or one of
  // its snapshots, whose rows are kept under `rows`.
  struct Namespace {
    std::string uuid;
    int64_t version = 0;
    std::string rows;
    bool live() const { return version == 0; }
    // In a snapshot, its version names its root directory too.
    int64_t Id(int64_t id) const {
      return version != 0 && id == version ? kRootId : id;
    }
  };
  // ENOENT for a version that is not one of the volume's snapshots.
  Namespace NamespaceOf(const std::string& uuid, int64_t snapshot_version);
  // StatOf in the namespace, with the file version's frozen state and
  // read-through limit, and the snapshot's version.
  pbrpc::Stat NamespaceStat(const Namespace& ns, const Inode& inode,
                            const pbrpc::StatFilter& filter);
  // The live ".snapshots" directory and its entries; nothing unless the
  // request names one of them.
  std::optional<pbrpc::Stat> SnapshotDirectoryLookup(
      const std::string& uuid, int64_t parent, const std::string& name,
      const pbrpc::StatFilter& filter);
  std::optional<pbrpc::Stat> SnapshotDirectoryStat(const std::string& uuid,
                                                   int64_t id);
  pbrpc::Stat SnapshotRootStat(const std::string& uuid, int64_t version,
                               const pbrpc::StatFilter& filter);
  std::optional<pbrpc::ReaddirResponse> SnapshotDirectoryListing(
      const std::string& uuid, int64_t id, const pbrpc::StatFilter& filter);
  // The open of a file in a snapshot: read-only, on the frozen version.
  pbrpc::openResponse OpenInSnapshot(const Caller& caller, const Namespace& ns,
                                     const pbrpc::CreateOrOpenRequest& request);
  // The newest version that took the names of `inode` (itself when none
  // did); it may be frozen.
  Inode LatestVersion(const Volume& volume, Inode inode);
  // The live version that stands for `inode` now: LatestVersion, or a new
  // overlay when that one is frozen.
  Inode CurrentVersion(const Volume& volume, Inode inode);
  // The open answer of the live file version `inode` for `mode`: storage,
  // stat, encryption, underlays, I/O policy and names.
  pbrpc::openResponse OpenAnswer(const Volume& volume, const Inode& inode,
                                 pbrpc::FileAccessCapability::Mode mode);
  Inode MakeOverlay(const Volume& volume, Inode* frozen);
  // The underlays of the file version `id` into the open answer.
  void AddUnderlays(const Volume& volume, int64_t id,
                    pbrpc::openResponse* response);

  // The parent as a directory the caller may search, and write when
  // `write`.
  Inode RequireDirectory(const Caller& caller, const std::string& volume,
                         int64_t id, bool write);
  void RequireAccess(const Caller& caller, const Inode& inode, int want) const;
  // A fresh inode of the caller, not yet saved.
  Inode NewInode(const Caller& caller, const std::string& volume,
                 const Inode& parent, int32_t mode);
  // Adds the entry, counting a subdirectory's link to its parent.
  void AddEntry(const std::string& volume, Inode* parent,
                const std::string& name, Inode* child);
  // Removes the entry, counting the links down; an inode left without
  // links is deleted unless it is a regular file (open files keep it until
  // forgetEntry).
  void RemoveEntry(const std::string& volume, Inode* parent,
                   const std::string& name, Inode* child);
  // The sticky bit: only the owner of the file or the directory, or root.
  void RequireMayRemove(const Caller& caller, const Inode& parent,
                        const Inode& child) const;
  pbrpc::Stat StatOf(const std::string& volume, const Inode& inode,
                     const pbrpc::StatFilter& filter);
  pbrpc::Stat StatOf(const std::string& volume, const Inode& inode) {
    return StatOf(volume, inode, pbrpc::StatFilter());
  }
  void SetXattrUnlocked(const Caller& caller, const std::string& volume,
                        Inode* inode, const std::string& name,
                        const std::string& value, uint32_t flags);
  int64_t NowS() const { return GlobalTimeMs() / 1000; }

  const NamespaceOptions options_;
  NamespaceRows rows_;
  SnapshotRows snapshots_;
  FileGrants grants_;
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_METADATA_NAMESPACE_H_
