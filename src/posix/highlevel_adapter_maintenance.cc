// Copyright the libvarnelo authors.
//
// The maintenance methods of HighlevelAdapter: the inode-flag ioctl
// commands by path and the erasure-coding administration of one segment
// of an open file. The administration's failures leave as exceptions for
// its caller; an EcErrorException of the repairing operations comes back
// with the file and the segment named, its errno and code kept.

#include <linux/fs.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/join_numbers.h"
#include "file/file_handle.h"
#include "posix/adapter_error_mapping.h"
#include "posix/highlevel_adapter.h"
#include "posix/inode_flag_ioctl.h"

namespace varnelo {
namespace {

// The size field of an ioctl command number (bits 16 to 29).
size_t IoctlSizeOf(unsigned int cmd) { return (cmd >> 16) & 0x3FFF; }

// The buffer size of a command by path: the flags word is the int that
// the system call passes, although the command's number names a long;
// every other command's buffer has the size its number names.
size_t IoctlBufferSize(unsigned int cmd) {
  if (cmd == FS_IOC_GETFLAGS || cmd == FS_IOC_SETFLAGS) return sizeof(int);
  return IoctlSizeOf(cmd);
}

FileHandle* AdministeredHandle(FileHandle* handle, const char* method) {
  if (handle == nullptr) {
    throw PosixErrorException(EBADF, std::string(method) +
                                         "() was called on a file which was "
                                         "not opened.");
  }
  return handle;
}

// Runs `body`; an EcErrorException becomes one whose message is
// `prefix` + ": " + the cause's, with the cause's errno and code.
template <typename Body>
auto RethrowEcErrorNamed(const std::string& prefix, Body&& body)
    -> decltype(body()) {
  try {
    return body();
  } catch (const EcErrorException& e) {
    throw EcErrorException(e.posix_errno(), e.ec_error(),
                           prefix + ": " + e.what());
  }
}

std::string SegmentText(FileHandle* handle, int64_t segment_start_offset) {
  return handle->GetGlobalFileId() + ", segment offset " +
         std::to_string(segment_start_offset);
}

}  // namespace

int HighlevelAdapter::ioctl(const char* path, unsigned int cmd, void* data) {
  return RunWatched(kOperationIoctl, "ioctl", [&] {
    if (path == nullptr)
      throw PosixErrorException(EFAULT, "ioctl without a path");
    const EffectiveVolumeAccess access = ResolvePath(
        PrefixAndNormalizePath(path), /*allow_multi_volume_root=*/true,
        /*open_volume=*/false);
    // The multi-volume root and a volume's top directory that is not open
    // hold no flags to read or set.
    if (access.inode_operations == nullptr) {
      throw PosixErrorException(ENOTTY,
                                std::string("No inode flags at ") + path);
    }
    const size_t size = IoctlBufferSize(cmd);
    return HandleInodeFlagIoctl(access, cmd, data, data, size, size);
  });
}

int HighlevelAdapter::CatchUp(FileHandle* handle, int64_t segment_start_offset,
                              const std::vector<int>& stripes) {
  return RunWatchedUnmapped(kOperationCatchup, [&] {
    FileHandle* file = AdministeredHandle(handle, "CatchUp");
    RethrowEcErrorNamed(
        "Failed to catch-up " + SegmentText(file, segment_start_offset),
        [&] { file->CatchUp(segment_start_offset, stripes); });
    return 0;
  });
}

int HighlevelAdapter::GetRebuildState(FileHandle* handle,
                                      int64_t segment_start_offset,
                                      jni::EcRebuildState* state) {
  return RunWatchedUnmapped(kOperationGetRebuildState, [&] {
    AdministeredHandle(handle, "GetRebuildState")
        ->GetRebuildState(segment_start_offset, state);
    return 0;
  });
}

int HighlevelAdapter::RebuildObject(FileHandle* handle,
                                    int64_t segment_start_offset,
                                    int64_t object_number,
                                    const std::vector<int>& stripes) {
  return RunWatchedUnmapped(kOperationRebuildObject, [&] {
    FileHandle* file = AdministeredHandle(handle, "RebuildObject");
    RethrowEcErrorNamed(
        "Failed to rebuild object " + std::to_string(object_number) + " of " +
            SegmentText(file, segment_start_offset),
        [&] {
          file->RebuildObject(segment_start_offset, object_number, stripes);
        });
    return 0;
  });
}

int HighlevelAdapter::RebuildStripes(FileHandle* handle,
                                     int64_t segment_start_offset,
                                     const std::vector<int>& stripes) {
  return RunWatchedUnmapped(kOperationRebuildStripes, [&] {
    FileHandle* file = AdministeredHandle(handle, "RebuildStripes");
    RethrowEcErrorNamed(
        "Failed to rebuild stripes " + JoinNumbers(stripes, ",") + " of " +
            SegmentText(file, segment_start_offset),
        [&] { file->RebuildStripes(segment_start_offset, stripes); });
    return 0;
  });
}

int HighlevelAdapter::CovertEcEncrpytion(FileHandle* handle,
                                         int64_t segment_start_offset) {
  return RunWatchedUnmapped(kOperationConvertEcEncryption, [&] {
    FileHandle* file = AdministeredHandle(handle, "ConvertEcEncryption");
    return RethrowEcErrorNamed(
        "Failed to convert EC encryption of " +
            SegmentText(file, segment_start_offset),
        [&] {
          return file->ConvertEcEncryption(segment_start_offset) ? 1 : 0;
        });
  });
}

int HighlevelAdapter::CheckConsistencyAndRepair(FileHandle* handle,
                                                int64_t segment_start_offset) {
  return RunWatchedUnmapped(kOperationCheckSegmentConsistency, [&] {
    AdministeredHandle(handle, "CheckConsistencyAndRepair")
        ->CheckConsistencyAndRepair(segment_start_offset);
    return 0;
  });
}

}  // namespace varnelo
