// Copyright the libvarnelo authors.
//
// The name operations of LowlevelAdapter: lookup (also of whole paths),
// the creation of directories, special files and symbolic links, removal,
// rename, hard links and reading links.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "base/uuid.h"
#include "file/file_size_records.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/posix_helper.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_address_translator.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

constexpr uint32_t kMknodOpenFlags =
    pbrpc::SYSTEM_V_FCNTL_H_O_CREAT | pbrpc::SYSTEM_V_FCNTL_H_O_EXCL;

enum class EntryUse { kCreate, kRemove };

// The kernel's names are outside input: "", ".", ".." and names with a
// "/" never reach the metadata service as names to create or remove.
// A name longer than a directory entry holds is the caller's error,
// before any request.
void CheckEntryNameLength(const char* name) {
  if (::strnlen(name, NAME_MAX + 1) > NAME_MAX) {
    throw PosixErrorException(ENAMETOOLONG, "Entry name longer than NAME_MAX");
  }
}

void CheckEntryName(const char* name, EntryUse use) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    throw PosixErrorException(EINVAL, "Invalid entry name");
  }
  CheckEntryNameLength(name);
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    if (use == EntryUse::kCreate)
      throw PosixErrorException(EEXIST, "Entry exists");
    throw PosixErrorException(EINVAL, "Cannot remove or rename . or ..");
  }
}

std::vector<std::string> LowlevelPathComponents(const std::string& path) {
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) components.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return components;
}

}  // namespace

// ---- Lookup ---------------------------------------------------------------

void LowlevelAdapter::LookupInMultiVolumeRoot(const char* name,
                                              struct stat* attr,
                                              std::string* volume_out,
                                              int* attr_timeout,
                                              int* entry_timeout) {
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    pbrpc::Stat root;
    SetVirtualRootStat(&root);
    root.set_file_id(kMultiVolumeRootInode);
    ConvertVarneloStatToUnix(nullptr, root, attr);
    attr->st_uid = service_uid_;
    attr->st_gid = nobody_gid_;
    attr->st_ino = 1;
    *attr_timeout = kSyntheticAttributeTimeoutS;
    *entry_timeout = kSyntheticEntryTimeoutS;
    return;
  }
  if (adapter_options_.uuid_only && !IsUuid(name)) {
    throw PosixErrorException(
        ENOENT,
        "Volumes in multi-tenant multi-volume client must be mounted by UUID");
  }
  // A volume's entry reads as the volume's own root: the volume is opened
  // for it, so that owner, mode and times are those of the root directory.
  EffectiveVolumeAccess access;
  GetVolumeByNameOrUuid(name, false, true, &access);
  pbrpc::Stat stat;
  bool done = false;
  access.inode_operations->GetAttr(0, file_id_t(kRootDirectoryId), &stat,
                                   attr_timeout, entry_timeout, &done);
  stat.set_file_id(kRootDirectoryId);
  ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
  attr->st_ino =
      ToKernel(translator_->GetGlobalAddress(name, 0, kRootDirectoryId));
  MaybeDisableAttributeCaching(attr_timeout);
  if (volume_out != nullptr)
    *volume_out = access.inode_operations->GetVolumeUuid();
}

int LowlevelAdapter::LookupBody(const std::string& volume,
                                uint64_t parent_inode, const char* name,
                                struct stat* attr, std::string* volume_out,
                                int* attr_timeout, int* entry_timeout) {
  return RunBody(kOperationLookup, "lookup", volume, parent_inode, false, [&] {
    if (name == nullptr || name[0] == '\0')
      throw PosixErrorException(ENOENT, "Empty name");
    CheckEntryNameLength(name);
    const uint64_t parent = ToInternal(parent_inode);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, parent, true, true, &access);
    if (access.inode_operations == nullptr) {
      LookupInMultiVolumeRoot(name, attr, volume_out, attr_timeout,
                              entry_timeout);
      return 0;
    }
    LookupResult found = access.inode_operations->Lookup(
        static_cast<int64_t>(access.snapshot_version),
        access.file_or_directory_id, name);
    if (!found.stat.has_value()) {
      throw PosixErrorException(ENOENT, std::string("No such entry: ") + name);
    }
    *attr_timeout = static_cast<int>(found.stat->attr_validity_s);
    *entry_timeout = static_cast<int>(found.stat->entry_validity_s);
    if (volume_out != nullptr)
      *volume_out = access.inode_operations->GetVolumeUuid();
    ConvertAfterLookup(volume, parent, name, access, nullptr, found.stat->stat,
                       attr, attr_timeout);
    return 0;
  });
}

int LowlevelAdapter::lookup(const std::string& volume, uint64_t parent,
                            const char* name, struct stat* attr,
                            std::string* volume_out, int* attr_timeout,
                            int* entry_timeout) {
  return RunWithRevalidation(volume, parent, [&](uint64_t inode) {
    return LookupBody(volume, inode, name, attr, volume_out, attr_timeout,
                      entry_timeout);
  });
}

int LowlevelAdapter::lookup_path(const std::string& path, struct stat* attr,
                                 std::string* volume) {
  return RunBody(kOperationLookup, "lookup_path", "", 0, false, [&] {
    std::vector<std::string> components = LowlevelPathComponents(path);
    EffectiveVolumeAccess access;
    if (multi_volume_) {
      if (components.empty()) {
        pbrpc::Stat root;
        SetVirtualRootStat(&root);
        root.set_file_id(kMultiVolumeRootInode);
        ConvertVarneloStatToUnix(nullptr, root, attr);
        attr->st_uid = service_uid_;
        attr->st_gid = nobody_gid_;
        if (volume != nullptr)
          *volume = ClientImplementation::kMultiVolumeRootName;
        return 0;
      }
      if (adapter_options_.uuid_only && !IsUuid(components[0])) {
        throw PosixErrorException(ENOENT,
                                  "Volumes in multi-tenant multi-volume client "
                                  "must be mounted by UUID");
      }
      GetVolumeByNameOrUuid(components[0], false, true, &access);
      components.erase(components.begin());
    } else {
      GetVolumeByNameOrUuid(options_->volume_, false, true, &access);
    }
    uint64_t directory = kRootDirectoryId;
    pbrpc::Stat stat;
    for (const std::string& component : components) {
      LookupResult found = access.inode_operations->Lookup(
          static_cast<int64_t>(access.snapshot_version), file_id_t(directory),
          component);
      if (!found.stat.has_value() || !found.stat->stat.has_file_id()) {
        throw PosixErrorException(ENOENT, "No such entry: " + component);
      }
      stat = found.stat->stat;
      directory = stat.file_id();
    }
    if (components.empty()) {
      int32_t attr_timeout = 0;
      int32_t entry_timeout = 0;
      bool done = false;
      access.inode_operations->GetAttr(
          static_cast<int64_t>(access.snapshot_version),
          file_id_t(kRootDirectoryId), &stat, &attr_timeout, &entry_timeout,
          &done);
    }
    ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
    if (multi_volume_) {
      attr->st_ino = translator_->GetGlobalAddress(
          access.inode_operations->GetVolumeUuid(), access.snapshot_version,
          stat.file_id());
    }
    if (volume != nullptr) *volume = access.inode_operations->GetVolumeUuid();
    return 0;
  });
}

// ---- Creations ------------------------------------------------------------

int LowlevelAdapter::mkdir(const std::string& volume, uint64_t parent_inode,
                           const char* name, mode_t mode, struct stat* attr,
                           int* attr_timeout, int* entry_timeout) {
  return RunWithRevalidation(volume, parent_inode, [&](uint64_t inode) {
    return RunBody(kOperationMkdir, "mkdir", volume, inode, true, [&] {
      CheckEntryName(name, EntryUse::kCreate);
      const uint64_t parent = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, parent, true, true, &access);
      if (access.inode_operations == nullptr) {
        // Volumes are not made by mkdir in the multi-volume root.
        EffectiveVolumeAccess existing;
        try {
          GetVolumeByNameOrUuid(name, true, true, &existing);
        } catch (const PosixErrorException&) {
          throw PosixErrorException(EPERM,
                                    "mkdir not allowed on multi-volume root");
        }
        throw PosixErrorException(EEXIST, "Volume exists");
      }
      ThrowIfSnapshotEntry(access, name);
      pbrpc::Stat stat;
      access.inode_operations->MakeDirectory(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, name, static_cast<int32_t>(mode),
          options_->fixed_umask_, &stat);
      FillNewEntry(access, stat, volume, parent, attr, attr_timeout,
                   entry_timeout);
      return 0;
    });
  });
}

int LowlevelAdapter::mknod(const std::string& volume, uint64_t parent_inode,
                           const char* name, mode_t mode, uint64_t device,
                           struct stat* attr, int* attr_timeout,
                           int* entry_timeout) {
  return RunWithRevalidation(volume, parent_inode, [&](uint64_t inode) {
    return RunBody(kOperationMknod, "mknod", volume, inode, true, [&] {
      CheckEntryName(name, EntryUse::kCreate);
      const uint64_t parent = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, parent, false, true, &access);
      ThrowIfSnapshotEntry(access, name);
      pbrpc::Stat stat;
      const int64_t snapshot = static_cast<int64_t>(access.snapshot_version);
      if (S_ISREG(mode)) {
        FileHandle* handle = access.inode_operations->OpenByName(
            snapshot, access.file_or_directory_id, name,
            static_cast<int32_t>(kMknodOpenFlags), false,
            static_cast<uint32_t>(mode), options_->fixed_umask_,
            EntryChangeCallback(volume, parent), &stat, nullptr);
        if (handle != nullptr) handle->Release(nullptr);
      } else {
        access.inode_operations->CreateSpecialFile(
            snapshot, access.file_or_directory_id, name,
            static_cast<uint32_t>(mode), options_->fixed_umask_,
            static_cast<int64_t>(device), &stat);
      }
      FillNewEntry(access, stat, volume, parent, attr, attr_timeout,
                   entry_timeout);
      return 0;
    });
  });
}

int LowlevelAdapter::symlink(const char* target, const std::string& volume,
                             uint64_t parent_inode, const char* name,
                             struct stat* attr, int* attr_timeout,
                             int* entry_timeout) {
  return RunWithRevalidation(volume, parent_inode, [&](uint64_t inode) {
    return RunBody(kOperationSymlink, "symlink", volume, inode, true, [&] {
      CheckEntryName(name, EntryUse::kCreate);
      if (target == nullptr || target[0] == '\0') {
        throw PosixErrorException(ENOENT, "Empty link target");
      }
      const uint64_t parent = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, parent, false, true, &access);
      ThrowIfSnapshotEntry(access, name);
      pbrpc::Stat stat;
      access.inode_operations->Symlink(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, name, target, &stat);
      FillNewEntry(access, stat, volume, parent, attr, attr_timeout,
                   entry_timeout);
      return 0;
    });
  });
}

int LowlevelAdapter::readlink(const std::string& volume, uint64_t link_inode,
                              char** target) {
  return RunWithRevalidation(volume, link_inode, [&](uint64_t inode) {
    return RunBody(kOperationReadlink, "readlink", volume, inode, true, [&] {
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, ToInternal(inode), false, true, &access);
      std::string text;
      access.inode_operations->ReadLink(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, &text);
      const size_t length = std::strlen(text.c_str());
      char* copy = static_cast<char*>(std::malloc(length + 1));
      if (copy == nullptr)
        throw PosixErrorException(ENOMEM, "No memory for the link target");
      std::memcpy(copy, text.c_str(), length + 1);
      *target = copy;
      return 0;
    });
  });
}

// ---- Removal, rename, links -----------------------------------------------

int LowlevelAdapter::unlink(const std::string& volume, uint64_t parent_inode,
                            const char* name) {
  return RunBody(kOperationUnlink, "unlink", volume, parent_inode, false, [&] {
    CheckEntryName(name, EntryUse::kRemove);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, ToInternal(parent_inode), false, true, &access);
    access.inode_operations->Unlink(
        static_cast<int64_t>(access.snapshot_version),
        access.file_or_directory_id, name, 0, 0, false);
    return 0;
  });
}

int LowlevelAdapter::rmdir(const std::string& volume, uint64_t parent_inode,
                           const char* name) {
  return RunBody(kOperationRmdir, "rmdir", volume, parent_inode, false, [&] {
    CheckEntryName(name, EntryUse::kRemove);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, ToInternal(parent_inode), false, true, &access);
    access.inode_operations->DeleteDirectory(
        static_cast<int64_t>(access.snapshot_version),
        access.file_or_directory_id, name);
    return 0;
  });
}

int LowlevelAdapter::rename(const std::string& volume, uint64_t parent_inode,
                            const char* name, uint64_t new_parent_inode,
                            const char* new_name) {
  return RunBody(kOperationRename, "rename", volume, parent_inode, false, [&] {
    CheckEntryName(name, EntryUse::kRemove);
    CheckEntryName(new_name, EntryUse::kRemove);
    const uint64_t parent = ToInternal(parent_inode);
    const uint64_t new_parent = ToInternal(new_parent_inode);
    CheckSamePartition(volume, parent, new_parent);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, parent, false, true, &access);
    // Both parents lie in one snapshot (or the live tree): the request
    // names the old parent's.
    EffectiveVolumeAccess target = access;
    target.file_or_directory_id = FileIdOfInode(volume, new_parent);
    ThrowIfSnapshotEntry(access, name);
    ThrowIfSnapshotEntry(target, new_name);
    access.inode_operations->Rename(
        static_cast<int64_t>(access.snapshot_version),
        access.file_or_directory_id, name, target.file_or_directory_id,
        new_name, RenameOptions());
    return 0;
  });
}

int LowlevelAdapter::link(const std::string& volume, uint64_t file_inode,
                          uint64_t new_parent_inode, const char* new_name,
                          struct stat* attr, int* attr_timeout,
                          int* entry_timeout) {
  return RunBody(kOperationLink, "link", volume, file_inode, false, [&] {
    CheckEntryName(new_name, EntryUse::kCreate);
    const uint64_t file = ToInternal(file_inode);
    const uint64_t new_parent = ToInternal(new_parent_inode);
    CheckSamePartition(volume, file, new_parent);
    EffectiveVolumeAccess access;
    GetVolumeByInode(volume, file, false, true, &access);
    EffectiveVolumeAccess target = access;
    target.file_or_directory_id = FileIdOfInode(volume, new_parent);
    ThrowIfSnapshotEntry(target, new_name);
    pbrpc::Stat stat;
    access.inode_operations->Link(static_cast<int64_t>(access.snapshot_version),
                                  access.file_or_directory_id, new_name,
                                  target.file_or_directory_id, &stat);
    // The service's answer: attributes of another file are an error of
    // the request, not a reason to end the process.
    VN_THROW_UNLESS(
        stat.has_file_id() && static_cast<uint64_t>(stat.file_id()) ==
                                  access.file_or_directory_id.value(),
        "The link answer names file " << stat.file_id() << " instead of "
                                      << access.file_or_directory_id.value());
    FillNewEntry(access, stat, volume, new_parent, attr, attr_timeout,
                 entry_timeout);
    return 0;
  });
}

}  // namespace varnelo
