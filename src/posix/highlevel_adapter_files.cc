// Copyright the libvarnelo authors.
//
// The file methods of HighlevelAdapter: open and create, the data
// operations on a handle, advisory locks, release and the storage
// queries. Each runs in the one error mapping; only the allocated-bytes
// query maps its failures to 0 itself.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <memory>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/advisory_lock.h"
#include "file/file_handle.h"
#include "posix/adapter_error_mapping.h"
#include "posix/fuse_options.h"
#include "posix/highlevel_adapter.h"
#include "posix/posix_helper.h"
#include "threads/rpc_retry_mode.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

constexpr int kOpenDirectFlag = 0x4000;

// O_DIRECTORY never creates: it would make a regular file of what the
// caller asked to be a directory.
void ThrowUnlessDirectoryMayOpen(int flags) {
  if ((flags & O_CREAT) != 0) {
    throw PosixErrorException(EINVAL, "O_CREAT with O_DIRECTORY");
  }
}

void ThrowUnlessDirectory(mode_t mode, const std::string& what) {
  if (!S_ISDIR(mode)) {
    throw PosixErrorException(ENOTDIR, what + " is not a directory");
  }
}

// An open with O_CREAT may make `name`: never in the snapshot directory
// or as ".snapshots" in the root, which the live tree's requests would
// make as live entries. Inside a snapshot the request names the snapshot,
// and the metadata service opens what exists for reading and refuses the
// rest.
void ThrowIfCreatesSnapshotEntry(const EffectiveVolumeAccess& parent,
                                 const std::string& name, int flags) {
  if ((flags & O_CREAT) == 0 || parent.snapshot_version != 0) return;
  ThrowIfSnapshotEntry(parent, name);
}

}  // namespace

FileHandle* HighlevelAdapter::CheckedHandle(FileHandle* handle,
                                            const char* method) {
  // An embedder's null handle is its error, not the end of its process.
  if (handle == nullptr) {
    throw PosixErrorException(EBADF, std::string(method) +
                                         "() was called on a file which was "
                                         "not opened.");
  }
  return handle;
}

int HighlevelAdapter::create(const char* path, mode_t mode, int flags,
                             FileHandle** handle, bool* created) {
  return createWithFileSizeEstimate(path, mode, flags, handle, created, -1);
}

int HighlevelAdapter::createWithFileSizeEstimate(const char* path, mode_t mode,
                                                 int flags, FileHandle** handle,
                                                 bool* created,
                                                 int64_t size_estimate) {
  return RunWatched(kOperationCreate, "create", [&] {
    CheckDirectoryFlag(path, flags);
    // Split before normalising: the name reaches the metadata service as
    // it stands, and "/" is the multi-volume root's (EIO) or the volume
    // root's empty name.
    std::string name;
    EffectiveVolumeAccess parent = SplitAndResolveParent(path, &name);
    ThrowIfCreatesSnapshotEntry(parent, name, flags);
    OpenFileArguments arguments;
    arguments.snapshot_version = static_cast<int64_t>(parent.snapshot_version);
    arguments.parent = parent.file_or_directory_id;
    arguments.name = name;
    arguments.flags = static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags));
    arguments.direct = (flags & kOpenDirectFlag) != 0;
    arguments.mode = static_cast<uint32_t>(mode);
    arguments.umask = options_->fixed_umask_;
    arguments.estimated_file_size = size_estimate > 0 ? size_estimate : 0;
    arguments.mount_time_ms = start_time_ms_;
    pbrpc::Stat stat;
    bool was_created = false;
    OpenFileResults results;
    results.stat = &stat;
    results.created = &was_created;
    *handle =
        parent.inode_operations->OpenFileWithTruncateSize(arguments, results);
    VN_THROW_UNLESS(*handle != nullptr,
                    "Open of " << path << " gave no handle");
    if (created != nullptr) *created = (flags & O_CREAT) != 0 && was_created;
    return 0;
  });
}

int HighlevelAdapter::open(const char* path, int flags, FileHandle** handle,
                           const OpenOptions& options) {
  return RunWatched(kOperationOpen, "open", [&] {
    if (handle == nullptr) throw PosixErrorException(EFAULT, "No handle out");
    if (path == nullptr) throw PosixErrorException(EFAULT, "No path");
    CheckDirectoryFlag(path, flags);
    OpenFileArguments arguments;
    if ((flags & O_CREAT) != 0) {
      const EffectiveVolumeAccess parent =
          SplitAndResolveParent(path, &arguments.name);
      ThrowIfCreatesSnapshotEntry(parent, arguments.name, flags);
      arguments.snapshot_version =
          static_cast<int64_t>(parent.snapshot_version);
      arguments.parent = parent.file_or_directory_id;
      return OpenWith(parent.inode_operations.get(), flags, options, handle,
                      &arguments);
    }
    const EffectiveVolumeAccess access = ResolveWithInodeOperations(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/false,
        /*open_volume=*/true);
    arguments.snapshot_version = static_cast<int64_t>(access.snapshot_version);
    arguments.open_file_id = access.file_or_directory_id;
    return OpenWith(access.inode_operations.get(), flags, options, handle,
                    &arguments);
  });
}

void HighlevelAdapter::CheckDirectoryFlag(const char* path, int flags) {
  if ((flags & O_DIRECTORY) == 0) return;
  ThrowUnlessDirectoryMayOpen(flags);
  struct stat attributes {};
  const int result = getattr(path, &attributes);
  if (result < 0) {
    throw PosixErrorException(-result, std::string("Cannot open ") + path);
  }
  ThrowUnlessDirectory(attributes.st_mode, path);
}

int HighlevelAdapter::OpenWith(InodeOperations* operations, int flags,
                               const OpenOptions& options, FileHandle** handle,
                               OpenFileArguments* arguments) {
  arguments->flags = static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags));
  arguments->direct = (flags & kOpenDirectFlag) != 0;
  arguments->mode = 0;
  arguments->umask = 0;
  arguments->mount_time_ms = start_time_ms_;
  arguments->skip_size_validation = options.io_setup;
  arguments->no_atime_update = options.no_atime_update;
  arguments->policy = options.policy;
  arguments->merge_policy = options.policy != nullptr;
  arguments->no_encryption_keys = options.no_encryption_keys;
  pbrpc::Stat stat;
  OpenFileResults results;
  results.stat = &stat;
  results.page_cache_decision = options.page_cache_policy;
  FileHandle* opened =
      operations->OpenFileWithTruncateSize(*arguments, results);
  VN_THROW_UNLESS(opened != nullptr, "Open gave no handle");
  *handle = opened;
  return 0;
}

int HighlevelAdapter::openById(const char* volume, file_id_t file_id,
                               int64_t snapshot_version, int flags,
                               FileHandle** handle, struct stat* stat,
                               const OpenByIdOptions& options) {
  return RunWatched(kOperationOpen, "open", [&] {
    if (file_id == file_id_t(0)) {
      throw PosixErrorException(EINVAL, "Open by file id 0");
    }
    if (handle == nullptr) throw PosixErrorException(EFAULT, "No handle out");
    std::shared_ptr<InodeOperations> operations =
        GetVolumeInodeOperations(volume == nullptr ? "" : volume);
    if ((flags & O_DIRECTORY) != 0) {
      ThrowUnlessDirectoryMayOpen(flags);
      pbrpc::Stat current;
      int32_t attribute_timeout_s = 0;
      int32_t entry_timeout_s = 0;
      bool done = false;
      operations->GetAttr(snapshot_version, file_id, &current,
                          &attribute_timeout_s, &entry_timeout_s, &done);
      ThrowUnlessDirectory(static_cast<mode_t>(current.posix_attrs().mode()),
                           "file " + std::to_string(file_id.value()));
    }
    OpenFileArguments arguments;
    arguments.snapshot_version = snapshot_version;
    arguments.open_file_id = file_id;
    arguments.flags = static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags));
    arguments.direct = (flags & kOpenDirectFlag) != 0;
    arguments.mode = 0;
    arguments.umask = 0;
    arguments.estimated_file_size =
        options.estimated_file_size > 0 ? options.estimated_file_size : 0;
    arguments.mount_time_ms = start_time_ms_;
    arguments.do_placement_if_missing = options.do_placement_if_missing;
    arguments.skip_size_validation = options.io_setup;
    arguments.no_atime_update = options.no_atime_update;
    arguments.policy = options.policy;
    arguments.merge_policy = options.policy != nullptr;
    arguments.no_encryption_keys = options.no_encryption_keys;
    arguments.open_by_id_mode =
        static_cast<pbrpc::CreateOrOpenRequest_OpenByIdMode>(
            options.open_by_id_mode);
    pbrpc::Stat attributes;
    OpenFileResults results;
    results.stat = &attributes;
    FileHandle* opened =
        operations->OpenFileWithTruncateSize(arguments, results);
    VN_THROW_UNLESS(opened != nullptr,
                    "Open of file " << file_id << " gave no handle");
    *handle = opened;
    if (stat != nullptr) {
      ConvertVarneloStatToUnix(&credentials_cache_, attributes, stat);
    }
    return 0;
  });
}

FileHandle* HighlevelAdapter::openWithResponse(
    const pbrpc::openResponse& response, int flags, bool no_encryption_keys,
    bool no_atime_update) {
  ThrowUnlessStarted();
  // The answer names its file as "<volume>:<file id>".
  const std::string& global_file_id =
      response.file_storage_descriptor().access_capability().global_file_id();
  const size_t colon = global_file_id.find(':');
  uint64_t file_id = 0;
  bool named = colon != std::string::npos && colon > 0 &&
               colon + 1 < global_file_id.size();
  if (named) {
    const char* begin = global_file_id.data() + colon + 1;
    const char* end = global_file_id.data() + global_file_id.size();
    const std::from_chars_result parsed = std::from_chars(begin, end, file_id);
    named = parsed.ec == std::errc() && parsed.ptr == end && file_id != 0;
  }
  if (!named) {
    throw PosixErrorException(
        EINVAL, "The open answer names no file: \"" + global_file_id + "\"");
  }
  std::shared_ptr<InodeOperations> operations =
      GetVolumeInodeOperations(global_file_id.substr(0, colon));
  OpenFileArguments arguments;
  arguments.open_file_id = file_id_t(file_id);
  arguments.flags = static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags));
  arguments.direct = (flags & kOpenDirectFlag) != 0;
  arguments.no_encryption_keys = no_encryption_keys;
  arguments.no_atime_update = no_atime_update;
  pbrpc::Stat stat;
  OpenFileResults results;
  results.stat = &stat;
  FileHandle* handle = operations->OpenWithResponse(
      arguments, response, pbrpc::UserCredentials(), results);
  VN_THROW_UNLESS(handle != nullptr,
                  "Open of " << global_file_id << " gave no handle");
  return handle;
}

int HighlevelAdapter::mknod(const char* path, mode_t mode, dev_t rdev) {
  return RunWatched(kOperationMknod, "mknod", [&] {
    std::string name;
    const EffectiveVolumeAccess parent = SplitAndResolveParent(path, &name);
    ThrowIfSnapshotEntry(parent, name);
    const int64_t snapshot = static_cast<int64_t>(parent.snapshot_version);
    if ((mode & S_IFMT) != S_IFREG) {
      pbrpc::Stat stat;
      parent.inode_operations->CreateSpecialFile(
          snapshot, parent.file_or_directory_id, name,
          static_cast<uint32_t>(mode), options_->fixed_umask_,
          static_cast<int64_t>(rdev), &stat);
      return 0;
    }
    OpenFileArguments arguments;
    arguments.snapshot_version = snapshot;
    arguments.parent = parent.file_or_directory_id;
    arguments.name = name;
    arguments.flags =
        static_cast<int32_t>(ConvertOpenFlagsToSystemV(O_CREAT | O_EXCL));
    arguments.mode = static_cast<uint32_t>(mode);
    arguments.umask = options_->fixed_umask_;
    arguments.mount_time_ms = start_time_ms_;
    pbrpc::Stat stat;
    OpenFileResults results;
    results.stat = &stat;
    FileHandle* created =
        parent.inode_operations->OpenFileWithTruncateSize(arguments, results);
    // The node is made; no handle of it stays open.
    if (created != nullptr) created->Release(nullptr);
    return 0;
  });
}

int HighlevelAdapter::read(ReadResultView* result, uint64_t size,
                           int64_t offset, FileHandle* handle,
                           AdapterCompletion completion) {
  return RunWatched(kOperationRead, "read", [&] {
    CheckedHandle(handle, "read");
    if (result == nullptr) throw PosixErrorException(EFAULT, "No read result");
    return handle->Read(result, Range(offset, static_cast<int64_t>(size)),
                        completion, nullptr);
  });
}

int64_t HighlevelAdapter::write(const void* buffer, uint64_t size,
                                int64_t offset, bool sync, FileHandle* handle,
                                AdapterCompletion completion) {
  return RunWatched(kOperationWrite, "write", [&] {
    CheckedHandle(handle, "write");
    return handle->Write(static_cast<const char*>(buffer),
                         Range(offset, static_cast<int64_t>(size)), sync, false,
                         completion);
  });
}

int HighlevelAdapter::flush(FileHandle* handle) {
  return RunWatched(kOperationFlush, "flush", [&] {
    CheckedHandle(handle, "flush")->Flush();
    return 0;
  });
}

int HighlevelAdapter::fsync(FileHandle* handle, bool datasync) {
  return RunWatched(datasync ? kOperationFdatasync : kOperationFsync,
                    datasync ? "fdatasync" : "fsync", [&] {
                      CheckedHandle(handle, "fsync")->Sync(datasync);
                      return 0;
                    });
}

int HighlevelAdapter::ftruncate(int64_t size, FileHandle* handle) {
  return RunWatched(kOperationFtruncate, "ftruncate", [&] {
    CheckedHandle(handle, "truncate")->Truncate(size, false);
    return 0;
  });
}

int HighlevelAdapter::fallocate(FileHandle* handle, bool punch_hole,
                                int64_t offset, int64_t length,
                                AdapterCompletion completion) {
  return RunWatched(kOperationFallocate, "fallocate", [&] {
    CheckedHandle(handle, "fallocate")
        ->Fallocate(punch_hole, offset, length, completion);
    return 0;
  });
}

int HighlevelAdapter::fstat(FileHandle* handle, struct stat* buf) {
  return RunWatched(kOperationGetattr, "getattr", [&] {
    ThrowUnlessStarted();
    CheckedHandle(handle, "fstat");
    bool opened = false;
    std::string tenant;
    std::shared_ptr<InodeOperations> operations = client_->GetInodeOperations(
        handle->GetVolumeUuid(), false, true, 0, &tenant, &opened);
    VN_THROW_UNLESS(operations != nullptr,
                    "No volume " << handle->GetVolumeUuid());
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    bool done = false;
    operations->GetAttr(0,
                        file_id_t(static_cast<uint64_t>(handle->GetFileId())),
                        &stat, &attribute_timeout_s, &entry_timeout_s, &done);
    // Written only on success.
    ConvertVarneloStatToUnix(&credentials_cache_, stat, buf);
    return 0;
  });
}

int HighlevelAdapter::release(uint64_t owner, FileHandle** handle) {
  return RunWatched(kOperationRelease, "release", [&] {
    FileHandle* file = CheckedHandle(*handle, "release");
    {
      ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
      try {
        file->ReleaseLocks(owner);
      } catch (const VarneloException& e) {
        VN_LOG(kLogWarning)
            << "Failed to release all locks of owner " << owner << " for file "
            << file->GetGlobalFileId() << " because " << e.what();
      }
    }
    file->Release(nullptr);
    *handle = nullptr;
    return 0;
  });
}

void HighlevelAdapter::ReleaseAtTeardown(FileHandle** handle) {
  FileHandle* file = *handle;
  if (file == nullptr) return;
  *handle = nullptr;
  try {
    file->Flush();
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Flushing file " << file->GetGlobalFileId()
                      << " left open at tear-down failed: " << e.what();
  }
  try {
    file->ReleaseLocks(0);
    file->Release(nullptr);
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Closing a file left open at tear-down failed: "
                      << e.what();
  }
}

int HighlevelAdapter::lock(const char*, FileHandle* handle, uint64_t owner,
                           int command, struct flock* lock) {
  return RunWatched(kOperationLock, "lock", [&] {
    CheckedHandle(handle, "lock");
    if (command == F_GETLK) {
      std::unique_ptr<osd::Lock> found = handle->CheckLock(
          owner, lock->l_start, lock->l_len, lock->l_type == F_WRLCK);
      if (found == nullptr) {
        lock->l_type = F_UNLCK;
        return 0;
      }
      // Another process's owner 0 is not this one's: the whole global id
      // (client, process, owner) tells whose lock it is.
      const std::optional<ParsedOwnerId> parsed =
          ParseGlobalOwnerId(found->owner_id());
      const std::string own_suffix =
          "/" + std::to_string(::getpid()) + ":" + std::to_string(owner);
      const std::string& id = found->owner_id();
      const bool own = parsed.has_value() &&
                       parsed->client_uuid == client_->GetClientUuid() &&
                       id.size() >= own_suffix.size() &&
                       id.compare(id.size() - own_suffix.size(),
                                  own_suffix.size(), own_suffix) == 0;
      if (own) {
        lock->l_type = F_UNLCK;
        return 0;
      }
      const std::optional<uint64_t> local =
          parsed.has_value() ? ParseLocalOwnerNumber(parsed->local_owner)
                             : std::nullopt;
      lock->l_type = found->exclusive() ? F_WRLCK : F_RDLCK;
      lock->l_start = static_cast<off_t>(found->offset());
      lock->l_len =
          found->length() == -1 ? 0 : static_cast<off_t>(found->length());
      lock->l_pid = static_cast<pid_t>(local.value_or(0));
      return 0;
    }
    if (command != F_SETLK && command != F_SETLKW) return 0;
    switch (static_cast<uint16_t>(lock->l_type)) {
      case F_RDLCK:
      case F_WRLCK:
        handle->SetLock(owner, lock->l_start, lock->l_len,
                        lock->l_type == F_WRLCK, command == F_SETLKW);
        return 0;
      case F_UNLCK:
        handle->Unlock(owner, lock->l_start, lock->l_len, false);
        return 0;
      default:
        VN_LOG(kLogError) << "Unknown flock->l_type set:" << lock->l_type;
        return -EIO;
    }
  });
}

int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle* handle) {
  if (handle == nullptr || !started_) return 0;
  try {
    const pbrpc::OSDWriteResponse size = handle->GetCurrentFileSize();
    return size.has_allocated_size_in_bytes() ? size.allocated_size_in_bytes()
                                              : 0;
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Received unexpected exception for "
                      << "GetNumberOfAllocatedBytes on file "
                      << handle->GetGlobalFileId() << ": " << e.what();
    return 0;
  }
}

int64_t HighlevelAdapter::GetObjectSize(const char*, FileHandle* handle) {
  return RunWatched(kOperationGetObjectSize, "get_object_size", [&] {
    return CheckedHandle(handle, "GetObjectSize")->GetObjectSize();
  });
}

int64_t HighlevelAdapter::GetNumberOfStorageFiles(const char*,
                                                  FileHandle* handle) {
  return RunWatched(kOperationGetNumberOfStorageFiles,
                    "get_number_of_storage_files", [&]() -> int64_t {
                      return CheckedHandle(handle, "GetNumberOfStorageFiles")
                          ->GetNumberOfStorageFiles();
                    });
}

int64_t HighlevelAdapter::GetChangedObjects(const char*, FileHandle* handle,
                                            uint64_t* object_numbers,
                                            uint64_t* versions, int max_objects,
                                            char* since, int since_length) {
  return RunWatched(
      kOperationGetChangedObjects, "get_changed_objects", [&]() -> int64_t {
        return CheckedHandle(handle, "GetChangedObjects")
            ->GetChangedObjects(reinterpret_cast<int64_t*>(object_numbers),
                                reinterpret_cast<int64_t*>(versions),
                                max_objects, reinterpret_cast<uint8_t*>(since),
                                since_length);
      });
}

}  // namespace varnelo
