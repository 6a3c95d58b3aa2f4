// Copyright the libvarnelo authors.
//
// The attribute, extended-attribute, ACL and directory operations of
// LowlevelAdapter, and the listing of the multi-volume root.

#include <fcntl.h>
#include <linux/limits.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error_response_exception.h"
#include "base/exceptions.h"
#include "base/log.h"
#include "file/file_size_records.h"
#include "metrics/histogram_metric.h"
#include "posix/fuse_options.h"
#include "posix/inode_flag_ioctl.h"
#include "posix/lowlevel_adapter.h"
#include "posix/posix_helper.h"
#include "posix/xattr_handler.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_address_translator.h"
#include "volume/volume_handle.h"

namespace varnelo {
namespace {

constexpr int64_t kLowlevelUnlimitedFiles = INT64_MAX;

// Keeps the inode operations a directory handle reads through alive for
// as long as the handle is open, and knows whether it lists a volume's
// root, whose ".." no service lists.
class LowlevelDirectoryHandle : public DirectoryHandle {
 public:
  LowlevelDirectoryHandle(std::shared_ptr<InodeOperations> inode_operations,
                          std::unique_ptr<DirectoryHandle> inner)
      : DirectoryHandle(inner->directory_id()),
        inode_operations_(std::move(inode_operations)),
        inner_(std::move(inner)) {}

  void FillBuffer(const ConvertStatFunction& convert_stat, int64_t offset,
                  const FillHelperFunction& fill_helper, bool add_dot_dot,
                  bool* readdir_completed) override {
    inner_->FillBuffer(convert_stat, offset, fill_helper, add_dot_dot,
                       readdir_completed);
  }

 private:
  // Declared first: the inner handle, which points at them, goes first.
  const std::shared_ptr<InodeOperations> inode_operations_;
  const std::unique_ptr<DirectoryHandle> inner_;
};

// The permission bits an access ACL value (the kernel's byte format: a
// 4-byte version, then 8-byte entries of tag, permissions and id) gives
// the file: the owner entry, the mask (else the owning group entry) and
// the others entry. False for a value that is not well formed.
bool PermissionBitsOfAccessAcl(const char* value, size_t size, uint32_t* bits) {
  constexpr size_t kHeaderSize = 4;
  constexpr size_t kEntrySize = 8;
  if (value == nullptr || size < kHeaderSize ||
      (size - kHeaderSize) % kEntrySize != 0) {
    return false;
  }
  int32_t user = -1;
  int32_t group = -1;
  int32_t mask = -1;
  int32_t other = -1;
  for (size_t at = kHeaderSize; at < size; at += kEntrySize) {
    uint16_t tag = 0;
    uint16_t permissions = 0;
    std::memcpy(&tag, value + at, sizeof(tag));
    std::memcpy(&permissions, value + at + 2, sizeof(permissions));
    const int32_t rwx = permissions & 07;
    switch (tag) {
      case 0x01:
        user = rwx;
        break;
      case 0x04:
        group = rwx;
        break;
      case 0x10:
        mask = rwx;
        break;
      case 0x20:
        other = rwx;
        break;
      default:
        break;
    }
  }
  if (user < 0 || group < 0 || other < 0) return false;
  *bits = static_cast<uint32_t>((user << 6) |
                                ((mask >= 0 ? mask : group) << 3) | other);
  return true;
}

void ThrowIfLowlevelXattrsDisabled(const FuseOptions& options) {
  if (options.disable_xattrs) {
    throw PosixErrorException(ENOSYS, "Extended attributes are disabled");
  }
}

// The name of an extended attribute as the caller passed it.
void ThrowUnlessXattrName(const char* name) {
  if (name == nullptr) throw PosixErrorException(EFAULT, "No attribute name");
}

}  // namespace

// ---- getattr / setattr ----------------------------------------------------

int LowlevelAdapter::GetattrBody(const std::string& volume, uint64_t inode,
                                 struct stat* attr, int* attr_timeout,
                                 bool* from_volume) {
  return RunBody(kOperationGetattr, "getattr", volume, inode, true, [&] {
    if (attr == nullptr || attr_timeout == nullptr) {
      throw PosixErrorException(EFAULT, "No attributes or time-out out");
    }
    const uint64_t mapped = ToInternal(inode);
    // A volume's inode is read from the volume, which is opened for it:
    // an inode of a volume not open yet reads as that volume's root, never
    // as a made-up directory.
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, mapped, true, true, &access);
    pbrpc::Stat stat;
    if (access.inode_operations != nullptr) {
      int32_t entry_timeout = 0;
      int32_t timeout = 0;
      access.inode_operations->GetAttr(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, &stat, &timeout, &entry_timeout,
          from_volume);
      *attr_timeout = timeout;
    } else {
      SetVirtualRootStat(&stat);
      *attr_timeout = kSyntheticAttributeTimeoutS;
      if (from_volume != nullptr) *from_volume = false;
    }
    stat.set_file_id(inode);
    MaybeDisableAttributeCaching(attr_timeout);
    ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
    if (access.inode_operations == nullptr) {
      attr->st_uid = service_uid_;
      attr->st_gid = nobody_gid_;
    }
    attr->st_ino = inode;
    return 0;
  });
}

int LowlevelAdapter::getattr(const std::string& volume, uint64_t file_inode,
                             struct stat* attr, int* attr_timeout,
                             bool* from_volume) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return GetattrBody(volume, inode, attr, attr_timeout, from_volume);
  });
}

int LowlevelAdapter::setattr(const std::string& volume, uint64_t file_inode,
                             struct stat* attr, int to_set,
                             bool clear_special_capabilities,
                             FileHandle* handle, int* attr_timeout) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    const uint32_t bits = static_cast<uint32_t>(to_set);
    if ((bits & kSetattrSize) != 0) {
      const int truncated =
          handle != nullptr
              ? ftruncate(volume, inode, clear_special_capabilities, attr,
                          handle, attr_timeout)
              : truncate(volume, inode, clear_special_capabilities, attr,
                         attr_timeout);
      if (truncated != 0 || (bits & ~kSetattrSize) == 0) return truncated;
    }
    return RunBody(kOperationSetattr, "setattr", volume, inode, true, [&] {
      const uint64_t mapped = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, mapped, false, true, &access);
      pbrpc::Stat stat;
      uint32_t mask = 0;
      ConvertSetattrToStat(GetCredentialsCache(access), *attr,
                           bits & ~kSetattrSize, &stat, &mask);
      int32_t timeout = 0;
      access.inode_operations->SetAttr(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, &stat, mask, clear_special_capabilities,
          &timeout);
      if (attr_timeout != nullptr) *attr_timeout = timeout;
      MaybeDisableAttributeCaching(attr_timeout);
      ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
      attr->st_ino = inode;
      return 0;
    });
  });
}

int LowlevelAdapter::access(const std::string& volume, uint64_t file_inode,
                            int mask) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationAccess, "access", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
      if (access.inode_operations == nullptr) return 0;
      access.inode_operations->Access(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, mask);
      return 0;
    });
  });
}

int LowlevelAdapter::statfs(const std::string& volume, uint64_t inode,
                            struct statvfs* buf) {
  return RunBody(kOperationStatvfs, "statvfs", volume, inode, false, [&] {
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
    dir::StatVolumeResponse_StatRecord record =
        access.inode_operations != nullptr
            ? access.inode_operations->StatFS()
            : (adapter_options_.uuid_only
                   ? dir::StatVolumeResponse_StatRecord()
                   : client_->GetVolumesStat(GetEffectiveTenant()));
    *buf = {};
    buf->f_bsize = static_cast<uint32_t>(record.bsize());
    buf->f_frsize = buf->f_bsize;
    buf->f_blocks = static_cast<fsblkcnt_t>(record.blocks());
    buf->f_bfree = static_cast<fsblkcnt_t>(record.bavail());
    buf->f_bavail = buf->f_bfree;
    buf->f_files = kLowlevelUnlimitedFiles;
    buf->f_ffree = record.has_inodes()
                       ? kLowlevelUnlimitedFiles - record.inodes()
                       : kLowlevelUnlimitedFiles;
    buf->f_namemax =
        static_cast<unsigned long>(static_cast<int64_t>(record.namemax()));
    return 0;
  });
}

// ---- Extended attributes and ACLs -----------------------------------------

int LowlevelAdapter::getxattr(const std::string& volume, uint64_t file_inode,
                              const char* name, char* value, size_t size) {
  if (options_->disable_xattrs) return -ENOSYS;
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationGetxattr, "getxattr", volume, inode, true, [&] {
      ThrowUnlessXattrName(name);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
      XAttrHandler handler(client_, options_, &access,
                           GetCredentialsCache(access));
      return handler.GetXAttr(name, value, size);
    });
  });
}

int LowlevelAdapter::setxattr(const std::string& volume, uint64_t file_inode,
                              const char* name, const char* value, size_t size,
                              int flags) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationSetxattr, "setxattr", volume, inode, true, [&] {
      ThrowIfLowlevelXattrsDisabled(*options_);
      ThrowUnlessXattrName(name);
      if (size > XATTR_SIZE_MAX)
        throw PosixErrorException(E2BIG, "Attribute value too large");
      if (size > 0 && value == nullptr)
        throw PosixErrorException(EFAULT, "No attribute value");
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
      XAttrHandler handler(client_, options_, &access,
                           GetCredentialsCache(access));
      XAttrSetItem item;
      item.name = name;
      item.value = value;
      item.value_length = size;
      item.flags = flags;
      const int result = handler.SetXAttrs({item});
      uint32_t bits = 0;
      if (result == 0 && access.inode_operations != nullptr &&
          std::strcmp(name, "system.posix_acl_access") == 0 &&
          PermissionBitsOfAccessAcl(value, size, &bits)) {
        // The mode follows the access ACL, as chmod follows it the other
        // way: the group bits are the mask's.
        const int64_t snapshot = static_cast<int64_t>(access.snapshot_version);
        pbrpc::Stat current;
        StatExclusions exclusions;
        exclusions.xattrs = true;
        exclusions.acl = true;
        access.inode_operations->GetAttrs(snapshot, access.file_or_directory_id,
                                          &current, exclusions);
        const uint32_t old_mode =
            static_cast<uint32_t>(current.posix_attrs().mode());
        const uint32_t mode = (old_mode & ~0777u) | bits;
        if (mode != old_mode) {
          struct stat values {};
          values.st_mode = mode;
          pbrpc::Stat stat;
          uint32_t mask = 0;
          ConvertSetattrToStat(GetCredentialsCache(access), values,
                               kSetattrMode, &stat, &mask);
          int32_t timeout = 0;
          access.inode_operations->SetAttr(snapshot,
                                           access.file_or_directory_id, &stat,
                                           mask, false, &timeout);
        }
      }
      return result;
    });
  });
}

int LowlevelAdapter::listxattr(const std::string& volume, uint64_t file_inode,
                               char* list, size_t size) {
  if (options_->disable_xattrs) return -ENOSYS;
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationListxattr, "listxattr", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
      if (access.inode_operations == nullptr) return 0;
      XAttrHandler handler(client_, options_, &access);
      return handler.ListXAttr(list, size);
    });
  });
}

int LowlevelAdapter::removexattr(const std::string& volume, uint64_t file_inode,
                                 const char* name) {
  if (options_->disable_xattrs) return -ENOSYS;
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(
        kOperationRemovexattr, "removexattr", volume, inode, true, [&] {
          ThrowUnlessXattrName(name);
          EffectiveVolumeAccess access;
          GetVolumeByInode(volume, ToInternal(inode), false, true, &access);
          XAttrHandler handler(client_, options_, &access);
          return handler.RemoveXAttr(name);
        });
  });
}

int LowlevelAdapter::getacl(const std::string& volume, uint64_t file_inode,
                            pbrpc::AccessControlList* acl, bool from_mode) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationGetacl, "getacl", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), false, true, &access);
      XAttrHandler handler(client_, options_, &access);
      return handler.GetAcl(acl, from_mode);
    });
  });
}

int LowlevelAdapter::setacl(const std::string& volume, uint64_t file_inode,
                            const pbrpc::AccessControlList& acl) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationSetacl, "setacl", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), false, true, &access);
      XAttrHandler handler(client_, options_, &access);
      handler.SetAcl(acl);
      return 0;
    });
  });
}

int LowlevelAdapter::ioctl(const std::string& volume, uint64_t file_inode,
                           unsigned int command, unsigned int /*flags*/,
                           const void* input, void* output, size_t input_size,
                           size_t output_size) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationIoctl, "ioctl", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), false, true, &access);
      return HandleInodeFlagIoctl(access, command, input, output, input_size,
                                  output_size);
    });
  });
}

// ---- Directories ----------------------------------------------------------

void LowlevelAdapter::PopulateMultiVolumeList(
    const dir::VolumeNameMapping& item,
    std::vector<pbrpc::DirectoryEntry>* entries) {
  pbrpc::DirectoryEntry entry;
  entry.set_name(item.name());
  try {
    EffectiveVolumeAccess access;
    GetVolumeByNameOrUuid(item.uuid().empty() ? item.name() : item.uuid(),
                          false, true, &access);
    int32_t attr_timeout = 0;
    int32_t entry_timeout = 0;
    bool done = false;
    access.inode_operations->GetAttr(0, file_id_t(kRootDirectoryId),
                                     entry.mutable_stbuf(), &attr_timeout,
                                     &entry_timeout, &done);
  } catch (const ErrorResponseException& e) {
    if (e.error_type() == pbrpc::ENTITY_NOT_FOUND) return;
    VN_LOG(kLogWarning) << "Failed to retrieve metadata for volume "
                        << item.uuid() << " due to error: " << e.what();
    entry.clear_stbuf();
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() == ENOENT) return;
    VN_LOG(kLogWarning) << "Failed to retrieve metadata for volume "
                        << item.uuid() << " due to error: " << e.what();
    entry.clear_stbuf();
  } catch (const VarneloException& e) {
    VN_LOG(kLogWarning) << "Failed to retrieve metadata for volume "
                        << item.uuid()
                        << " due to unexpected error: " << e.what();
    entry.clear_stbuf();
  }
  if (entry.has_stbuf()) entry.mutable_stbuf()->set_file_id(kRootDirectoryId);
  entries->push_back(std::move(entry));
}

void LowlevelAdapter::ListMultiVolumeRoot(
    std::vector<pbrpc::DirectoryEntry>* entries, int64_t* validity_ms) {
  entries->clear();
  pbrpc::DirectoryEntry& dot = entries->emplace_back();
  dot.set_name(".");
  SetVirtualRootStat(dot.mutable_stbuf());
  dot.mutable_stbuf()->set_file_id(kMultiVolumeRootInode);
  ResetToParentEntry(&entries->emplace_back());
  *validity_ms = kMultiVolumeListValidityMs;
  if (adapter_options_.uuid_only) return;
  for (const dir::VolumeNameMapping& item :
       client_->GetVolumeList(GetEffectiveTenant())) {
    if (item.deleted()) continue;
    PopulateMultiVolumeList(item, entries);
  }
}

int LowlevelAdapter::opendir(const std::string& volume,
                             uint64_t directory_inode,
                             DirectoryHandle** handle) {
  return RunWithRevalidation(volume, directory_inode, [&](uint64_t inode) {
    return RunBody(kOperationOpendir, "opendir", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), true, true, &access);
      std::unique_ptr<DirectoryHandle> inner;
      if (access.inode_operations == nullptr) {
        inner = std::make_unique<FullDirectoryHandle>(
            access.file_or_directory_id,
            [this](file_id_t, std::vector<pbrpc::DirectoryEntry>* entries,
                   int64_t* validity_ms, std::map<std::string, std::string>*) {
              ListMultiVolumeRoot(entries, validity_ms);
            });
      } else {
        const int64_t snapshot = static_cast<int64_t>(access.snapshot_version);
        pbrpc::Stat stat;
        StatExclusions exclusions;
        exclusions.xattrs = true;
        exclusions.acl = true;
        access.inode_operations->GetAttrs(snapshot, access.file_or_directory_id,
                                          &stat, exclusions);
        if (!KernelMetadataCacheEnabled()) {
          access.inode_operations->Access(snapshot, access.file_or_directory_id,
                                          R_OK);
        }
        inner = std::make_unique<IncrementalDirectoryHandle>(
            access.inode_operations->GetVolumeUuid(),
            access.file_or_directory_id, snapshot,
            access.inode_operations.get(), !options_->ReaddirIncludesAcls());
      }
      *handle = new LowlevelDirectoryHandle(std::move(access.inode_operations),
                                            std::move(inner));
      return 0;
    });
  });
}

int LowlevelAdapter::readdir(const std::string& volume, uint64_t inode,
                             int64_t offset, DirectoryHandle* handle,
                             const LowlevelFillFunction& fill,
                             bool* readdir_completed) {
  if (readdir_completed != nullptr) *readdir_completed = false;
  return RunBody(kOperationReaddir, "readdir", volume, inode, false, [&] {
    if (handle == nullptr) {
      throw PosixErrorException(
          EBADF,
          "readdir was executed on a directory which was not opened. Id: " +
              std::to_string(inode));
    }
    if (!fill || readdir_completed == nullptr) {
      throw PosixErrorException(EFAULT, "No filler or completion flag");
    }
    const uint64_t mapped = ToInternal(inode);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, mapped, true, true, &access);
    const bool add_dot_dot =
        access.file_or_directory_id.value() == kRootDirectoryId &&
        access.inode_operations != nullptr;
    const ConvertStatFunction convert = [this, &volume, mapped, access](
                                            const std::string& name,
                                            const pbrpc::Stat& stat,
                                            struct stat* out) {
      ConvertAfterLookup(volume, mapped, name.c_str(), access, nullptr, stat,
                         out, nullptr);
    };
    int64_t entries = 0;
    const LowlevelFillFunction counted =
        [&fill, &entries](const std::string& name, const std::string* mapped,
                          const struct stat& record, int64_t snapshot_version,
                          int64_t entry_offset, int64_t first_timeout_ms,
                          int64_t second_timeout_ms) {
          const bool taken =
              fill(name, mapped, record, snapshot_version, entry_offset,
                   first_timeout_ms, second_timeout_ms);
          if (taken) ++entries;
          return taken;
        };
    handle->FillBuffer(convert, offset, counted, add_dot_dot,
                       readdir_completed);
    ReaddirSizeMetric()->Add(entries, 1);
    return 0;
  });
}

int LowlevelAdapter::releasedir(DirectoryHandle** handle) {
  WatchedOperation* operation = watchdog_.BeginOperation(kOperationReleasedir);
  CallOnDestruct stop([operation] { operation->Stop(); });
  if (handle == nullptr || *handle == nullptr) return -EBADF;
  delete *handle;
  *handle = nullptr;
  return 0;
}

}  // namespace varnelo
