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
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace {

constexpr mode_t kVirtualRootMode = 040777;
constexpr int64_t kUnlimitedFiles = INT64_MAX;

// The snapshot version an access names, as the inode operations take it.
int64_t SnapshotOf(const EffectiveVolumeAccess& access) {
  return static_cast<int64_t>(access.snapshot_version);
}

}  // namespace

std::string HighlevelAdapter::VolumeOfPath(const std::string& normalized) const {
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
  if (whole == "/" || last_slash == std::string::npos) {
    throw PosixErrorException(EINVAL, "No parent and name in the path " + whole);
  }
  *name = whole.substr(last_slash + 1, end - last_slash - 1);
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

void HighlevelAdapter::GetAttributes(const std::string& normalized,
                                     struct stat* out) {
  ThrowUnlessStarted();
  if (multi_volume_ && normalized == "/") {
    out->st_ino = kRootDirectoryId;
    out->st_mode = kVirtualRootMode;
    out->st_nlink = 1;
    out->st_uid = credentials_cache_.UsernameToUID("varnelo");
    out->st_gid = credentials_cache_.GroupnameToGID("nobody");
    out->st_size = 0;
    const time_t now = ::time(nullptr);
    out->st_mtim = {now, 0};
    out->st_ctim = {now, 0};
    return;
  }
  EffectiveVolumeAccess access = ResolvePath(normalized, true);
  pbrpc::Stat attributes;
  StatExclusions exclusions;
  exclusions.xattrs = true;
  exclusions.acl = true;
  access.inode_operations->GetAttrs(SnapshotOf(access), access.file_or_directory_id,
                                    &attributes, exclusions);
  ConvertVarneloStatToUnix(&credentials_cache_, attributes, out);
}

int HighlevelAdapter::getattr(const char* path, struct stat* buf) {
  return RunWatched(kOperationGetattr, "getattr", [&] {
    GetAttributes(PrefixAndNormalizePath(path), buf);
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
    access.inode_operations->GetAttr(SnapshotOf(access),
                                     access.file_or_directory_id, &stat,
                                     &attribute_timeout_s, &entry_timeout_s,
                                     &done);
    ConvertVarneloStatToUnix(&credentials_cache_, stat, buf);
    return 0;
  });
}

int HighlevelAdapter::access(const char* path, int mode) {
  return RunWatched(kOperationAccess, "access", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    ThrowUnlessStarted();
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    // The multi-volume root is open to everybody.
    if (access.inode_operations == nullptr) return 0;
    access.inode_operations->Access(SnapshotOf(access), access.file_or_directory_id,
                                    mode);
    return 0;
  });
}

int HighlevelAdapter::statfs(const char* path, struct statvfs* buf) {
  return RunWatched(kOperationStatvfs, "statfs", [&] {
    const std::string normalized = PrefixAndNormalizePath(path);
    ThrowUnlessStarted();
    dir::StatVolumeResponse_StatRecord record;
    EffectiveVolumeAccess access = ResolvePath(normalized, true);
    if (access.inode_operations != nullptr) {
      record = access.inode_operations->StatFS();
    }
    buf->f_bsize = static_cast<uint32_t>(record.bsize());
    buf->f_frsize = buf->f_bsize;
    buf->f_blocks = static_cast<fsblkcnt_t>(record.blocks());
    buf->f_bfree = static_cast<fsblkcnt_t>(record.bavail());
    buf->f_bavail = buf->f_bfree;
    buf->f_files = kUnlimitedFiles;
    buf->f_ffree = record.has_inodes() ? kUnlimitedFiles - record.inodes()
                                       : kUnlimitedFiles;
    buf->f_namemax = static_cast<unsigned long>(
        static_cast<int64_t>(record.namemax()));
    return 0;
  });
}

void HighlevelAdapter::SetAttributes(const char* path,
                                     const struct stat& values,
                                     uint32_t to_set) {
  const std::string normalized = PrefixAndNormalizePath(path);
  EffectiveVolumeAccess access = ResolvePath(normalized, false);
  pbrpc::Stat stat;
  uint32_t mask = 0;
  ConvertSetattrToStat(&credentials_cache_, values, to_set, &stat, &mask);
  int32_t attribute_timeout_s = 0;
  access.inode_operations->SetAttr(SnapshotOf(access), access.file_or_directory_id,
                                   &stat, mask, false, &attribute_timeout_s);
}

int HighlevelAdapter::chmod(const char* path, mode_t mode) {
  return RunWatched(kOperationSetattr, "chmod", [&] {
    struct stat values = {};
    values.st_mode = mode;
    SetAttributes(path, values, kSetattrMode);
    return 0;
  });
}

int HighlevelAdapter::chown(const char* path, uid_t uid, gid_t gid) {
  return RunWatched(kOperationSetattr, "chown", [&] {
    struct stat values = {};
    uint32_t to_set = 0;
    // -1 leaves the owner or group as it is, as for chown(2).
    if (uid != static_cast<uid_t>(-1)) {
      values.st_uid = uid;
      to_set |= kSetattrUid;
    }
    if (gid != static_cast<gid_t>(-1)) {
      values.st_gid = gid;
      to_set |= kSetattrGid;
    }
    if (to_set == 0) {
      ResolvePath(PrefixAndNormalizePath(path), true);
      return 0;
    }
    SetAttributes(path, values, to_set);
    return 0;
  });
}

int HighlevelAdapter::utimens(const char* path, const struct timespec times[2]) {
  return RunWatched(kOperationSetattr, "utimens", [&] {
    struct stat values = {};
    uint32_t to_set = 0;
    // NULL sets both to now; UTIME_OMIT leaves one alone.
    const bool atime_now = times == nullptr || times[0].tv_nsec == UTIME_NOW;
    const bool mtime_now = times == nullptr || times[1].tv_nsec == UTIME_NOW;
    if (atime_now) {
      to_set |= kSetattrAtime | kSetattrAtimeNow;
    } else if (times[0].tv_nsec != UTIME_OMIT) {
      values.st_atim = times[0];
      to_set |= kSetattrAtime;
    }
    if (mtime_now) {
      to_set |= kSetattrMtime | kSetattrMtimeNow;
    } else if (times[1].tv_nsec != UTIME_OMIT) {
      values.st_mtim = times[1];
      to_set |= kSetattrMtime;
    }
    if (to_set == 0) {
      ResolvePath(PrefixAndNormalizePath(path), true);
      return 0;
    }
    SetAttributes(path, values, to_set);
    return 0;
  });
}

int HighlevelAdapter::utime(const char* path, const struct utimbuf* times) {
  if (times == nullptr) return utimens(path, nullptr);
  const struct timespec both[2] = {{times->actime, 0}, {times->modtime, 0}};
  return utimens(path, both);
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
    access.inode_operations->Truncate(access.file_or_directory_id, size,
                                      false);
    return 0;
  });
}

int HighlevelAdapter::mkdir(const char* path, mode_t mode) {
  return RunWatched(kOperationMkdir, "mkdir", [&] {
    std::string name;
    EffectiveVolumeAccess parent =
        ResolveParent(PrefixAndNormalizePath(path), &name);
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
    EffectiveVolumeAccess parent =
        ResolveParent(PrefixAndNormalizePath(path), &name);
    parent.inode_operations->DeleteDirectory(SnapshotOf(parent),
                                             parent.file_or_directory_id, name);
    return 0;
  });
}

int HighlevelAdapter::unlink(const char* path) {
  return RunWatched(kOperationUnlink, "unlink", [&] {
    std::string name;
    EffectiveVolumeAccess parent =
        ResolveParent(PrefixAndNormalizePath(path), &name);
    parent.inode_operations->Unlink(SnapshotOf(parent), parent.file_or_directory_id,
                                    name, 0, 0, false);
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
    pbrpc::Stat stat;
    target.inode_operations->Link(SnapshotOf(target), target.file_or_directory_id, name,
                                  parent.file_or_directory_id, &stat);
    return 0;
  });
}

int HighlevelAdapter::symlink(const char* target, const char* link_path) {
  return RunWatched(kOperationSymlink, "symlink", [&] {
    std::string name;
    EffectiveVolumeAccess parent =
        ResolveParent(PrefixAndNormalizePath(link_path), &name);
    pbrpc::Stat stat;
    parent.inode_operations->Symlink(SnapshotOf(parent), parent.file_or_directory_id,
                                     name, target, &stat);
    return 0;
  });
}

int HighlevelAdapter::readlink(const char* path, char* buf, size_t size) {
  return RunWatched(kOperationReadlink, "readlink", [&] {
    EffectiveVolumeAccess access =
        ResolvePath(PrefixAndNormalizePath(path), false);
    std::string target;
    access.inode_operations->ReadLink(SnapshotOf(access), access.file_or_directory_id,
                                      &target);
    const size_t copied = std::min(size, target.size());
    std::memcpy(buf, target.data(), copied);
    return static_cast<int>(copied);
  });
}

}  // namespace varnelo
