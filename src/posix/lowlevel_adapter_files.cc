// Copyright the libvarnelo authors.
//
// The open-file operations of LowlevelAdapter: open and create, the data
// operations on a handle, truncation, release and advisory locks.

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <climits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/exceptions.h"
#include "base/log.h"
#include "file/advisory_lock.h"
#include "file/file_handle.h"
#include "metrics/histogram_metric.h"
#include "posix/adapter_helper.h"
#include "posix/fuse_options.h"
#include "posix/lowlevel_adapter.h"
#include "posix/posix_helper.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "volume/client_implementation.h"
#include "volume/inode_operations.h"
#include "volume/multi_volume_address_translator.h"
#include "volume/snapshot_namespace.h"

namespace varnelo {
namespace {

constexpr int kLowlevelOpenDirectFlag = 0x4000;

// A caller's null handle or buffer is the caller's error (EBADF, EFAULT),
// not the end of its process.
FileHandle* CheckedLowlevelHandle(FileHandle* handle, const char* method) {
  if (handle == nullptr) {
    throw PosixErrorException(
        EBADF,
        std::string(method) + "() was called on a file which was not opened.");
  }
  return handle;
}

void ThrowIfNull(const void* pointer, const char* what) {
  if (pointer == nullptr)
    throw PosixErrorException(EFAULT, std::string("No ") + what);
}

// Whether a lock record belongs to `owner` of this process on this client:
// the whole global owner id tells, never the local number alone, which
// every other process and client may use as well.
bool IsOwnLock(const std::string& owner_id, const std::string& client_uuid,
               uint64_t owner) {
  const std::optional<ParsedOwnerId> parsed = ParseGlobalOwnerId(owner_id);
  if (!parsed.has_value() || parsed->client_uuid != client_uuid) return false;
  const std::string own_suffix =
      "/" + std::to_string(::getpid()) + ":" + std::to_string(owner);
  return owner_id.size() >= own_suffix.size() &&
         owner_id.compare(owner_id.size() - own_suffix.size(),
                          own_suffix.size(), own_suffix) == 0;
}

}  // namespace

int LowlevelAdapter::open(const std::string& volume, uint64_t file_inode,
                          int flags, FileHandle** handle, struct stat* attr,
                          int* attr_timeout, int32_t* page_cache,
                          const LowlevelOpenOptions& open_options) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    return RunBody(kOperationOpen, "open", volume, inode, true, [&] {
      LatencyHistogramMetric::ScopeTimer timer(LowlevelOpenLatencyMetric());
      const uint64_t mapped = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, mapped, false, true, &access);
      pbrpc::Stat stat;
      int32_t timeout = 0;
      int32_t decision = kPageCacheKeep;
      FileHandle* opened = access.inode_operations->OpenByIdWithCallback(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id,
          static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags)),
          (flags & kLowlevelOpenDirectFlag) != 0, start_time_ms_, &stat,
          &timeout, &decision, open_options.page_cache_store,
          open_options.io_policy, open_options.merge_io_policy,
          open_options.reuse_open_state,
          open_options.clear_special_capabilities, false,
          EntryChangeCallback(volume, mapped));
      VN_THROW_UNLESS(opened != nullptr,
                      "The open of inode " << inode << " gave no handle");
      *handle = opened;
      if (attr_timeout != nullptr) *attr_timeout = timeout;
      if (page_cache != nullptr) *page_cache = decision;
      if (invalidate_inode_) invalidate_inode_(inode);
      MaybeDisableAttributeCaching(attr_timeout);
      if (attr != nullptr) {
        ConvertVarneloStatToUnix(GetCredentialsCache(access), stat, attr);
        attr->st_ino = inode;
      }
      return 0;
    });
  });
}

int LowlevelAdapter::create(const std::string& volume, uint64_t parent_inode,
                            const char* name, mode_t mode, int flags,
                            FileHandle** handle, struct stat* attr,
                            int* attr_timeout, int* entry_timeout,
                            int32_t* page_cache) {
  return RunWithRevalidation(volume, parent_inode, [&](uint64_t inode) {
    return RunBody(kOperationCreate, "create", volume, inode, true, [&] {
      if (name == nullptr || name[0] == '\0' || std::string(name) == "." ||
          std::string(name) == ".." ||
          std::string(name).find('/') != std::string::npos) {
        throw PosixErrorException(EINVAL, "Invalid entry name");
      }
      if (::strnlen(name, NAME_MAX + 1) > NAME_MAX) {
        throw PosixErrorException(ENAMETOOLONG,
                                  "Entry name longer than NAME_MAX");
      }
      const uint64_t parent = ToInternal(inode);
      EffectiveVolumeAccess access;
      GetVolumeByInode(volume, parent, false, true, &access);
      // Inside a snapshot the request names the snapshot, and the metadata
      // service refuses what would change it.
      if (access.snapshot_version == 0) ThrowIfSnapshotEntry(access, name);
      pbrpc::Stat stat;
      int32_t decision = kPageCacheKeep;
      FileHandle* created = access.inode_operations->OpenByName(
          static_cast<int64_t>(access.snapshot_version),
          access.file_or_directory_id, name,
          static_cast<int32_t>(ConvertOpenFlagsToSystemV(flags | O_CREAT)),
          false, static_cast<uint32_t>(mode), options_->fixed_umask_,
          EntryChangeCallback(volume, parent), &stat, &decision);
      VN_THROW_UNLESS(created != nullptr,
                      "The create of " << name << " gave no handle");
      *handle = created;
      if (page_cache != nullptr) *page_cache = decision;
      FillNewEntry(access, stat, volume, parent, attr, attr_timeout,
                   entry_timeout);
      return 0;
    });
  });
}

int LowlevelAdapter::read(ReadResultView* result, uint64_t size, int64_t offset,
                          FileHandle* handle) {
  return RunBody(kOperationRead, "read", "", 0, false, [&] {
    ThrowIfNull(result, "read result");
    return CheckedLowlevelHandle(handle, "read")
        ->Read(result, Range(offset, static_cast<int64_t>(size)), {}, nullptr);
  });
}

int64_t LowlevelAdapter::write(const char* data, uint64_t size, int64_t offset,
                               FileHandle* handle, bool sync,
                               bool clear_special_capabilities,
                               const FileHandle::IoCallback& completion) {
  return RunBody(kOperationWrite, "write", "", 0, false, [&] {
    if (size > 0) ThrowIfNull(data, "data to write");
    return CheckedLowlevelHandle(handle, "write")
        ->Write(data, Range(offset, static_cast<int64_t>(size)), sync,
                clear_special_capabilities, completion);
  });
}

int LowlevelAdapter::flush(FileHandle* handle, uint64_t lock_owner) {
  return RunBody(kOperationFlush, "flush", "", 0, false, [&] {
    CheckedLowlevelHandle(handle, "flush");
    try {
      handle->ReleaseLocks(lock_owner);
    } catch (const VarneloException&) {
      // The flush goes on: a lock the service lost is no data lost.
    }
    handle->Flush();
    return 0;
  });
}

int LowlevelAdapter::fsync(FileHandle* handle, bool datasync) {
  return RunBody(datasync ? kOperationFdatasync : kOperationFsync,
                 datasync ? "fdatasync" : "fsync", "", 0, false, [&] {
                   CheckedLowlevelHandle(handle, "fsync")->Sync(datasync);
                   return 0;
                 });
}

int LowlevelAdapter::fallocate(FileHandle* handle, int mode, int64_t offset,
                               int64_t length) {
  return RunBody(kOperationFallocate, "fallocate", "", 0, false, [&] {
    CheckedLowlevelHandle(handle, "fallocate");
    if (offset < 0 || length <= 0)
      throw PosixErrorException(EINVAL, "Invalid range");
    switch (mode) {
      case 0:
        handle->Fallocate(false, offset, length, {});
        return 0;
      case FALLOC_FL_KEEP_SIZE:
        // Space is not reserved ahead on the data services; with the size
        // kept nothing else changes.
        return 0;
      case FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE:
        handle->Fallocate(true, offset, length, {});
        return 0;
      default:
        throw PosixErrorException(EOPNOTSUPP,
                                  "fallocate mode " + std::to_string(mode));
    }
  });
}

int LowlevelAdapter::release(FileHandle** handle) {
  LatencyHistogramMetric::ScopeTimer timer(LowlevelReleaseLatencyMetric());
  return RunBody(kOperationRelease, "release", "", 0, false, [&] {
    ThrowIfNull(handle, "handle to release");
    std::string path;
    CheckedLowlevelHandle(*handle, "release")->Release(&path);
    VerifyReleasedFileVisible(path);
    *handle = nullptr;
    return 0;
  });
}

int LowlevelAdapter::release_with_lock_owner(FileHandle** handle,
                                             uint64_t lock_owner) {
  // release answers for a missing handle.
  if (handle == nullptr || *handle == nullptr) return release(handle);
  {
    ScopedRpcRetryMode interactive(kRpcRetryModeInteractive, false);
    try {
      (*handle)->ReleaseLocks(lock_owner);
    } catch (const VarneloException& e) {
      VN_LOG(kLogWarning) << "Failed to release all locks of owner "
                          << lock_owner << " for file "
                          << (*handle)->GetGlobalFileId() << " because "
                          << e.what();
    }
  }
  return release(handle);
}

int LowlevelAdapter::truncate(const std::string& volume, uint64_t file_inode,
                              bool clear_special_capabilities,
                              struct stat* attr, int* attr_timeout) {
  return RunWithRevalidation(volume, file_inode, [&](uint64_t inode) {
    const uint64_t mapped = ToInternal(inode);
    const int truncated =
        RunBody(kOperationTruncate, "truncate", volume, inode, true, [&] {
          ThrowIfNull(attr, "attributes");
          if (attr->st_size < 0)
            throw PosixErrorException(EINVAL, "Negative size");
          EffectiveVolumeAccess access;
          GetVolumeByInode(volume, mapped, false, true, &access);
          // The truncation works on the live volume: in a snapshot the id
          // is that of a frozen version, and cutting it would cut the live
          // file.
          if (access.snapshot_version != 0) {
            throw PosixErrorException(EROFS, "Snapshots are read-only");
          }
          access.inode_operations->Truncate(
              access.file_or_directory_id, attr->st_size,
              clear_special_capabilities, EntryChangeCallback(volume, mapped));
          return 0;
        });
    if (truncated != 0) return truncated;
    return GetattrBody(volume, inode, attr, attr_timeout, nullptr);
  });
}

int LowlevelAdapter::ftruncate(const std::string& volume, uint64_t file_inode,
                               bool clear_special_capabilities,
                               struct stat* attr, FileHandle* handle,
                               int* attr_timeout) {
  const uint64_t mapped = ToInternal(file_inode);
  uint64_t reread = 0;
  const int truncated =
      RunBody(kOperationFtruncate, "ftruncate", volume, file_inode, false, [&] {
        if (handle == nullptr) {
          throw PosixErrorException(
              EBADF,
              "ftruncate() was executed on a file which was not opened. Id: " +
                  std::to_string(mapped));
        }
        ThrowIfNull(attr, "attributes");
        if (attr->st_size < 0)
          throw PosixErrorException(EINVAL, "Negative size");
        EffectiveVolumeAccess access;
        GetVolumeByInode(volume, mapped, false, true, &access);
        handle->Truncate(attr->st_size, clear_special_capabilities);
        reread = InodeOfFileId(volume, mapped,
                               static_cast<uint64_t>(handle->GetFileId()));
        return 0;
      });
  if (truncated != 0) return truncated;
  return GetattrBody(volume, reread, attr, attr_timeout, nullptr);
}

int LowlevelAdapter::lock(uint64_t inode, FileHandle* handle, int command,
                          struct flock* request, uint64_t owner) {
  return RunBody(
      kOperationLock, "lock", "", 0, false, [&] {
        const uint64_t mapped = ToInternal(inode);
        CheckedLowlevelHandle(handle, "lock");
        ThrowIfNull(request, "lock record");
        if (request->l_whence != SEEK_SET) {
          std::ostringstream text;
          PrintFlock(text, *request);
          VN_LOG(kLogError)
              << "Tried locking a file range for file "
              << handle->GetGlobalFileId() << " with l_whence != SEEK_SET,"
              << " which is not supported by Varnelo at the moment,"
              << " returning -EINVAL. " << text.str();
          return -EINVAL;
        }
        if (request->l_len < -1 || request->l_start < 0) {
          std::ostringstream text;
          PrintFlock(text, *request);
          VN_LOG(kLogError)
              << "Tried locking a file range for file "
              << handle->GetGlobalFileId()
              << " with an offset that is outside of the possible range. "
              << " Returning -EINVAL. " << text.str();
          return -EINVAL;
        }
        // The kernel's l_len 0 reaches to the end of the file, as -1 does for
        // the handle.
        const int64_t length = request->l_len == 0 ? -1 : request->l_len;
        if (command == F_GETLK) {
          std::unique_ptr<osd::Lock> found = handle->CheckLock(
              owner, request->l_start, length, request->l_type == F_WRLCK);
          if (found == nullptr ||
              IsOwnLock(found->owner_id(), client_->GetClientUuid(), owner)) {
            request->l_type = F_UNLCK;
            return 0;
          }
          const std::optional<ParsedOwnerId> parsed =
              ParseGlobalOwnerId(found->owner_id());
          const std::optional<uint64_t> local =
              parsed.has_value() ? ParseLocalOwnerNumber(parsed->local_owner)
                                 : std::nullopt;
          request->l_type = found->exclusive() ? F_WRLCK : F_RDLCK;
          request->l_start = static_cast<off_t>(found->offset());
          request->l_len =
              found->length() == -1 ? 0 : static_cast<off_t>(found->length());
          request->l_pid = static_cast<pid_t>(local.value_or(0));
          return 0;
        }
        if (command != F_SETLK && command != F_SETLKW) return 0;
        switch (request->l_type) {
          case F_RDLCK:
          case F_WRLCK:
            handle->SetLock(owner, request->l_start, length,
                            request->l_type == F_WRLCK, command == F_SETLKW);
            if (lock_callback_)
              lock_callback_(mapped, request->l_start, request->l_len);
            return 0;
          case F_UNLCK:
            handle->Unlock(owner, request->l_start, length, false);
            return 0;
          default:
            VN_LOG(kLogError)
                << "Unknown flock->l_type set:" << request->l_type;
            return -EIO;
        }
      });
}

}  // namespace varnelo
