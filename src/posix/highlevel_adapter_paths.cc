// Copyright the libvarnelo authors.
//
// The path methods of HighlevelAdapter: resolution of a path to the inode
// operations of its volume, attribute queries and changes, and the
// namespace operations. Each runs in the one error mapping.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_size_records.h"
#include "posix/adapter_error_mapping.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/posix_helper.h"
#include "threads/operation_context.h"
#include "time/sync/time_sync.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

constexpr int64_t kUnlimitedFiles = INT64_MAX;
// tv_nsec values of utimens.
constexpr long kUtimeNow = UTIME_NOW;
constexpr long kUtimeOmit = UTIME_OMIT;

// The snapshot version an access names, as the inode operations take it.
int64_t SnapshotOf(const EffectiveVolumeAccess& access) {
  return static_cast<int64_t>(access.snapshot_version);
}

// Whether a normalised path of the multi-volume view is its root or, with
// multi-tenant, a tenant directly below it.
bool IsMultiVolumeRootPath(const std::string& normalized, bool multi_tenant) {
  if (normalized == "/") return true;
  return multi_tenant && normalized.find('/', 1) == std::string::npos;
}

// A new or removed entry's name longer than a directory entry holds.
void ThrowIfNameTooLong(const std::string& name) {
  if (name.size() > NAME_MAX) {
    throw PosixErrorException(ENAMETOOLONG, "Entry name longer than NAME_MAX");
  }
}

// The seconds a utimens time asks for: now for UTIME_NOW and for a
// tv_sec of 0.
int64_t UtimensSeconds(const struct timespec& time) {
  if (time.tv_nsec == kUtimeNow || time.tv_sec == 0) {
    return TimeSync::Get()->GetGlobalTimeS();
  }
  return static_cast<int64_t>(time.tv_sec);
}

// The owner or group name in the attribute and in its deprecated twin,
// which older metadata services read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void SetOwnerName(const std::string& user, pbrpc::Stat* stat) {
  stat->set_obsolete_user_id(user);
  stat->mutable_posix_attrs()->set_owner(user);
}

void SetGroupName(const std::string& group, pbrpc::Stat* stat) {
  stat->set_obsolete_group_id(group);
  stat->mutable_posix_attrs()->set_group(group);
}
#pragma GCC diagnostic pop

}  // namespace

std::string HighlevelAdapter::VolumeOfPath(
    const std::string& normalized) const {
  if (!multi_volume_) return options_->volume_name;
  if (normalized.size() <= 1) return "";
  const size_t slash = normalized.find('/', 1);
  return normalized.substr(
      1, slash == std::string::npos ? std::string::npos : slash - 1);
}

EffectiveVolumeAccess HighlevelAdapter::ResolvePath(
    const std::string& normalized, bool allow_multi_volume_root,
    bool open_volume) const {
  ThrowUnlessStarted();
  EffectiveVolumeAccess access =
      volume_factory_->Create(normalized, allow_multi_volume_root, open_volume);
  // The multi-volume root and a volume's top directory are directory 1.
  if (access.inode_operations == nullptr) {
    access.file_or_directory_id = file_id_t(kRootDirectoryId);
  }
  return access;
}

EffectiveVolumeAccess HighlevelAdapter::ResolveWithInodeOperations(
    const std::string& normalized, bool allow_multi_volume_root,
    bool open_volume) const {
  EffectiveVolumeAccess access =
      ResolvePath(normalized, allow_multi_volume_root, open_volume);
  if (access.inode_operations == nullptr) {
    throw PosixErrorException(EIO, "No volume is open for " + normalized);
  }
  return access;
}

EffectiveVolumeAccess HighlevelAdapter::ResolveParent(
    const std::string& normalized, std::string* name) const {
  const size_t last_slash = normalized.rfind('/');
  if (normalized == "/" || last_slash == std::string::npos) {
    throw PosixErrorException(EINVAL, "The root has no parent");
  }
  *name = normalized.substr(last_slash + 1);
  ThrowIfNameTooLong(*name);
  const std::string parent =
      last_slash == 0 ? "/" : normalized.substr(0, last_slash);
  // A volume's top directory is no entry of the multi-volume root.
  return ResolveWithInodeOperations(parent, /*allow_multi_volume_root=*/false,
                                    /*open_volume=*/true);
}

std::string HighlevelAdapter::SplitParent(const char* path,
                                          std::string* name) const {
  if (path == nullptr) throw PosixErrorException(EFAULT, "No path");
  const std::string whole(path);
  size_t end = whole.size();
  if (end > 1 && whole[end - 1] == '/') --end;
  const size_t last_slash =
      end == 0 ? std::string::npos : whole.rfind('/', end - 1);
  // "/" is the empty name in the root: the multi-volume root refuses it
  // (EIO), a volume's metadata service decides on it.
  if (whole == "/") {
    name->clear();
    return PrefixAndNormalizePath("/");
  }
  if (last_slash == std::string::npos) {
    throw PosixErrorException(EINVAL,
                              "No parent and name in the path " + whole);
  }
  *name = whole.substr(last_slash + 1, end - last_slash - 1);
  ThrowIfNameTooLong(*name);
  return PrefixAndNormalizePath(whole.substr(0, last_slash));
}

EffectiveVolumeAccess HighlevelAdapter::SplitAndResolveParent(
    const char* path, std::string* name) const {
  return ResolveWithInodeOperations(SplitParent(path, name),
                                    /*allow_multi_volume_root=*/false,
                                    /*open_volume=*/true);
}

std::shared_ptr<InodeOperations> HighlevelAdapter::GetVolumeInodeOperations(
    const std::string& volume) const {
  ThrowUnlessStarted();
  std::string tenant;
  bool opened = false;
  std::shared_ptr<InodeOperations> operations =
      client_->GetInodeOperations(volume, false, true, 0, &tenant, &opened);
  if (operations == nullptr) {
    throw PosixErrorException(
        EIO, "Interface disabled for service type " +
                 dir::ServiceOrDeviceType_Name(
                     static_cast<dir::ServiceOrDeviceType>(service_type_)));
  }
  return operations;
}

int HighlevelAdapter::getattr(const char* path, bool force_volume_open,
                              bool exclude_posix_attrs, bool exclude_xattrs,
                              bool exclude_acl, pbrpc::Stat* stat) {
  return RunWatched(kOperationGetattr, "getattr", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    ThrowUnlessStarted();
    // No metadata service holds the multi-volume root (nor, multi-tenant,
    // the tenants below it): nothing is resolved or opened.
    if (multi_volume_ &&
        IsMultiVolumeRootPath(normalized, options_->multi_tenant)) {
      SetVirtualRootStat(stat);
      return 0;
    }
    EffectiveVolumeAccess access = ResolvePath(
        normalized, /*allow_multi_volume_root=*/true, force_volume_open);
    if (access.inode_operations == nullptr) {
      // A volume's directory whose volume is not open: it stays closed.
      SetNobodyDirectoryStat(stat);
      stat->set_file_id(kRootDirectoryId);
      return 0;
    }
    access.inode_operations->GetAttrs(
        SnapshotOf(access), access.file_or_directory_id, stat,
        StatExclusions{.posix_attrs = exclude_posix_attrs,
                       .xattrs = exclude_xattrs,
                       .acl = exclude_acl});
    ApplyReadThroughLimit(stat);
    return 0;
  });
}

int HighlevelAdapter::getattr(const char* path, struct stat* buf) {
  pbrpc::Stat stat;
  const int result =
      getattr(path, /*force_volume_open=*/false,
              /*exclude_posix_attrs=*/false,
              /*exclude_xattrs=*/true, /*exclude_acl=*/true, &stat);
  if (result != 0) return result;
  return RunWithErrorMapping("getattr", [&] {
    // Every field but st_dev is the answer's: what the conversion does
    // not name is 0, never what the caller's structure held.
    const dev_t device = buf->st_dev;
    *buf = {};
    buf->st_dev = device;
    ConvertVarneloStatToUnix(&credentials_cache_, stat, buf);
    return 0;
  });
}

int HighlevelAdapter::getattrById(const char* volume, int64_t snapshot_version,
                                  file_id_t file_id, pbrpc::Stat* stat) {
  return RunWatched(kOperationGetattr, "getattr", [&] {
    if (file_id == file_id_t(0)) {
      throw PosixErrorException(EINVAL, "Attributes of file id 0");
    }
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    bool done = false;
    GetVolumeInodeOperations(volume == nullptr ? "" : volume)
        ->GetAttr(snapshot_version, file_id, stat, &attribute_timeout_s,
                  &entry_timeout_s, &done);
    ApplyReadThroughLimit(stat);
    return 0;
  });
}

int HighlevelAdapter::fgetattr(const char* path, struct stat* buf) {
  return RunWatched(kOperationGetattr, "getattr", [&] {
    if (path == nullptr) throw PosixErrorException(EFAULT, "No path");
    // A volume's top directory that is not open yet has no attributes to
    // ask for: EIO, as for the multi-volume root.
    const EffectiveVolumeAccess access = ResolveWithInodeOperations(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/false);
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    bool done = false;
    access.inode_operations->GetAttr(
        SnapshotOf(access), access.file_or_directory_id, &stat,
        &attribute_timeout_s, &entry_timeout_s, &done);
    ConvertVarneloStatToUnix(&credentials_cache_, stat, buf);
    return 0;
  });
}

int HighlevelAdapter::access(const char* path, int mode) {
  return RunWatched(kOperationAccess, "access", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    ThrowUnlessStarted();
    EffectiveVolumeAccess access = ResolvePath(
        normalized, /*allow_multi_volume_root=*/true, /*open_volume=*/false);
    // The multi-volume root, and a volume's directory whose volume is not
    // open (which stays closed), are open to everybody.
    if (access.inode_operations == nullptr) return 0;
    access.inode_operations->Access(SnapshotOf(access),
                                    access.file_or_directory_id, mode);
    return 0;
  });
}

int HighlevelAdapter::statfs(const char* path, struct statvfs* buf) {
  return RunWatched(kOperationStatvfs, "statfs", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    ThrowUnlessStarted();
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    // The multi-volume root sums the volumes of the client's tenant.
    const dir::StatVolumeResponse_StatRecord record =
        access.inode_operations != nullptr
            ? access.inode_operations->StatFS()
            : client_->GetVolumesStat(GetEffectiveTenant());
    buf->f_bsize = static_cast<uint32_t>(record.bsize());
    buf->f_frsize = buf->f_bsize;
    buf->f_blocks = static_cast<fsblkcnt_t>(record.blocks());
    buf->f_bfree = static_cast<fsblkcnt_t>(record.bavail());
    buf->f_bavail = buf->f_bfree;
    buf->f_files = kUnlimitedFiles;
    buf->f_ffree = record.has_inodes() ? kUnlimitedFiles - record.inodes()
                                       : kUnlimitedFiles;
    buf->f_namemax =
        static_cast<unsigned long>(static_cast<int64_t>(record.namemax()));
    return 0;
  });
}

void HighlevelAdapter::SetAttributes(const char* path, bool open_volume,
                                     pbrpc::Stat* stat, uint32_t mask) {
  EffectiveVolumeAccess access = ResolveWithInodeOperations(
      PrefixAndNormalizePath(path),
      /*allow_multi_volume_root=*/false, open_volume);
  int32_t attribute_timeout_s = 0;
  access.inode_operations->SetAttr(SnapshotOf(access),
                                   access.file_or_directory_id, stat, mask,
                                   false, &attribute_timeout_s);
}

int HighlevelAdapter::chmod(const char* path, mode_t mode) {
  return RunWatched(kOperationSetattr, "chmod", [&] {
    struct stat values = {};
    values.st_mode = mode;
    pbrpc::Stat stat;
    uint32_t mask = 0;
    ConvertSetattrToStat(nullptr, values, kSetattrMode, &stat, &mask);
    SetAttributes(path, /*open_volume=*/true, &stat, mask);
    return 0;
  });
}

int HighlevelAdapter::chown(const char* path, uid_t uid, gid_t gid) {
  return RunWatched(kOperationSetattr, "chown", [&] {
    // -1 keeps the owner or group, as for chown(2); with both nothing is
    // resolved or sent.
    const bool set_owner = uid != static_cast<uid_t>(-1);
    const bool set_group = gid != static_cast<gid_t>(-1);
    if (!set_owner && !set_group) return 0;
    EffectiveVolumeAccess access =
        ResolveWithInodeOperations(PrefixAndNormalizePath(path),
                                   /*allow_multi_volume_root=*/false,
                                   /*open_volume=*/true);
    // The volume maps ids to names with its own cache and policy.
    CredentialsCache* cache = access.inode_operations->GetCredentialsCache();
    if (cache == nullptr) cache = &credentials_cache_;
    struct stat values = {};
    values.st_uid = uid;
    values.st_gid = gid;
    pbrpc::Stat stat;
    uint32_t mask = 0;
    ConvertSetattrToStat(
        cache, values,
        (set_owner ? kSetattrUid : 0) | (set_group ? kSetattrGid : 0), &stat,
        &mask);
    int32_t attribute_timeout_s = 0;
    access.inode_operations->SetAttr(SnapshotOf(access),
                                     access.file_or_directory_id, &stat, mask,
                                     false, &attribute_timeout_s);
    return 0;
  });
}

int HighlevelAdapter::chown(const char* path, const std::string& user,
                            const std::string& group) {
  return RunWatched(kOperationSetattr, "chown", [&] {
    if (user.empty() && group.empty()) return 0;
    pbrpc::Stat stat;
    uint32_t mask = 0;
    if (!user.empty()) {
      SetOwnerName(user, &stat);
      mask |= pbrpc::SETATTR_UID;
    }
    if (!group.empty()) {
      SetGroupName(group, &stat);
      mask |= pbrpc::SETATTR_GID;
    }
    SetAttributes(path, /*open_volume=*/true, &stat, mask);
    return 0;
  });
}

int HighlevelAdapter::utimens(const char* path,
                              const struct timespec times[2]) {
  return RunWatched(kOperationSetattr, "utimens", [&] {
    const struct timespec now[2] = {{0, kUtimeNow}, {0, kUtimeNow}};
    const struct timespec* asked = times != nullptr ? times : now;
    const bool set_atime = asked[0].tv_nsec != kUtimeOmit;
    const bool set_mtime = asked[1].tv_nsec != kUtimeOmit;
    if (!set_atime && !set_mtime) return 0;
    // Whole seconds only; now is read for each time that asks for it.
    struct stat values = {};
    if (set_atime)
      values.st_atim.tv_sec = static_cast<time_t>(UtimensSeconds(asked[0]));
    if (set_mtime)
      values.st_mtim.tv_sec = static_cast<time_t>(UtimensSeconds(asked[1]));
    pbrpc::Stat stat;
    uint32_t mask = 0;
    ConvertSetattrToStat(
        nullptr, values,
        (set_atime ? kSetattrAtime : 0) | (set_mtime ? kSetattrMtime : 0),
        &stat, &mask);
    // A volume's directory whose volume is not open gets it opened.
    SetAttributes(path, /*open_volume=*/true, &stat, mask);
    return 0;
  });
}

int HighlevelAdapter::utime(const char* path, const struct utimbuf* times) {
  return RunWatched(kOperationSetattr, "utime", [&] {
    // NULL is one reading of now for both; a time of 0 is the epoch here.
    struct stat values = {};
    if (times == nullptr) {
      const time_t now = static_cast<time_t>(TimeSync::Get()->GetGlobalTimeS());
      values.st_atim.tv_sec = now;
      values.st_mtim.tv_sec = now;
    } else {
      values.st_atim.tv_sec = times->actime;
      values.st_mtim.tv_sec = times->modtime;
    }
    pbrpc::Stat stat;
    uint32_t mask = 0;
    ConvertSetattrToStat(nullptr, values, kSetattrAtime | kSetattrMtime, &stat,
                         &mask);
    SetAttributes(path, /*open_volume=*/true, &stat, mask);
    return 0;
  });
}

int HighlevelAdapter::truncate(const char* path, int64_t size) {
  return RunWatched(kOperationTruncate, "truncate", [&] {
    if (size < 0) throw PosixErrorException(EINVAL, "Negative size");
    const std::string normalized = PrefixAndNormalizePath(path);
    EffectiveVolumeAccess access = ResolvePath(normalized, false);
    // The truncation works on the live volume: in a snapshot the id is that
    // of a frozen version, and cutting it would cut the live file.
    if (access.snapshot_version != 0) {
      throw PosixErrorException(EROFS, "Snapshots are read-only");
    }
    access.inode_operations->Truncate(access.file_or_directory_id, size, false);
    return 0;
  });
}

int HighlevelAdapter::mkdir(const char* path, mode_t mode) {
  return RunWatched(kOperationMkdir, "mkdir", [&] {
    std::string name;
    EffectiveVolumeAccess parent = SplitAndResolveParent(path, &name);
    ThrowIfSnapshotEntry(parent, name);
    pbrpc::Stat stat;
    parent.inode_operations->MakeDirectory(
        SnapshotOf(parent), parent.file_or_directory_id, name,
        static_cast<int32_t>(mode), options_->fixed_umask_, &stat);
    return 0;
  });
}

int HighlevelAdapter::rmdir(const char* path) {
  return RunWatched(kOperationRmdir, "rmdir", [&] {
    std::string name;
    EffectiveVolumeAccess parent = SplitAndResolveParent(path, &name);
    parent.inode_operations->DeleteDirectory(SnapshotOf(parent),
                                             parent.file_or_directory_id, name);
    return 0;
  });
}

int HighlevelAdapter::unlink(const char* path) {
  return RunWatched(kOperationUnlink, "unlink", [&] {
    std::string name;
    EffectiveVolumeAccess parent = SplitAndResolveParent(path, &name);
    parent.inode_operations->Unlink(
        SnapshotOf(parent), parent.file_or_directory_id, name, 0, 0, false);
    return 0;
  });
}

int HighlevelAdapter::link(const char* old_path, const char* new_path) {
  return RunWatched(kOperationLink, "link", [&] {
    const std::string from = PrefixAndNormalizePath(old_path);
    const std::string to = PrefixAndNormalizePath(new_path);
    ThrowUnlessStarted();
    if (VolumeOfPath(from) != VolumeOfPath(to)) {
      throw PosixErrorException(EXDEV, "Link across volumes");
    }
    EffectiveVolumeAccess target = ResolvePath(from, false);
    std::string name;
    EffectiveVolumeAccess parent = ResolveParent(to, &name);
    // One snapshot version names both the file and the new parent: a link
    // out of a snapshot is refused here, one into it below.
    if (target.snapshot_version != 0) {
      throw PosixErrorException(EROFS, "Snapshots are read-only");
    }
    ThrowIfSnapshotEntry(parent, name);
    pbrpc::Stat stat;
    target.inode_operations->Link(SnapshotOf(target),
                                  target.file_or_directory_id, name,
                                  parent.file_or_directory_id, &stat);
    return 0;
  });
}

int HighlevelAdapter::symlink(const char* target, const char* link_path) {
  return RunWatched(kOperationSymlink, "symlink", [&] {
    std::string name;
    EffectiveVolumeAccess parent = SplitAndResolveParent(link_path, &name);
    ThrowIfSnapshotEntry(parent, name);
    pbrpc::Stat stat;
    parent.inode_operations->Symlink(
        SnapshotOf(parent), parent.file_or_directory_id, name, target, &stat);
    return 0;
  });
}

int HighlevelAdapter::readlink(const char* path, char* buf, size_t size) {
  return RunWatched(kOperationReadlink, "readlink", [&] {
    if (size == 0)
      throw PosixErrorException(EINVAL, "No room for a link target");
    EffectiveVolumeAccess access =
        ResolveWithInodeOperations(PrefixAndNormalizePath(path),
                                   /*allow_multi_volume_root=*/false,
                                   /*open_volume=*/true);
    std::string target;
    access.inode_operations->ReadLink(SnapshotOf(access),
                                      access.file_or_directory_id, &target);
    // A NUL-terminated string cut to size - 1 bytes; the result is 0, not
    // the length.
    const size_t copied = std::min(size - 1, target.size());
    std::strncpy(buf, target.c_str(), copied);
    buf[copied] = '\0';
    return 0;
  });
}

}  // namespace varnelo
