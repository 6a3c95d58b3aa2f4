// Copyright the libvarnelo authors.

#include "posix/inode_flag_ioctl.h"

#include <linux/fs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "metadata/MRCLOWLEVEL.pb.h"
#include "volume/inode_operations.h"

namespace varnelo {
namespace {

constexpr size_t kFlagsWordSize = sizeof(int32_t);
constexpr size_t kFsxattrSize = sizeof(struct fsxattr);
static_assert(kFsxattrSize == 28);
static_assert(offsetof(struct fsxattr, fsx_xflags) == 0);

uint32_t FirstWordOf(const void* in) {
  uint32_t word = 0;
  std::memcpy(&word, in, sizeof(word));
  return word;
}

void SetImmutableAttribute(const EffectiveVolumeAccess& access, uint32_t word,
                           uint32_t bit) {
  pbrpc::Stat stat;
  stat.mutable_system_attrs()->set_immutable((word & bit) != 0);
  int32_t attribute_timeout_s = 0;
  access.inode_operations->SetAttr(
      static_cast<int64_t>(access.snapshot_version),
      access.file_or_directory_id, &stat, pbrpc::SETATTR_IMMUTABLE, false,
      &attribute_timeout_s);
}

// `out` is zeroed by the caller.
void GetImmutableAttribute(const EffectiveVolumeAccess& access, void* out,
                           uint32_t bit) {
  pbrpc::Stat stat;
  int32_t attribute_timeout_s = 0;
  int32_t entry_timeout_s = 0;
  bool done = false;
  access.inode_operations->GetAttr(
      static_cast<int64_t>(access.snapshot_version),
      access.file_or_directory_id, &stat, &attribute_timeout_s,
      &entry_timeout_s, &done);
  if (stat.has_system_attrs() && stat.system_attrs().has_immutable() &&
      stat.system_attrs().immutable()) {
    std::memcpy(out, &bit, sizeof(bit));
  }
}

}  // namespace

int HandleInodeFlagIoctl(const EffectiveVolumeAccess& access, unsigned int cmd,
                         const void* in, void* out, size_t in_size,
                         size_t out_size) {
  switch (cmd) {
    case FS_IOC_SETFLAGS:
      if (in_size < kFlagsWordSize) return -EINVAL;
      if (in == nullptr) return -EFAULT;
      SetImmutableAttribute(access, FirstWordOf(in), FS_IMMUTABLE_FL);
      return 0;
    case FS_IOC_FSSETXATTR:
      if (in_size != kFsxattrSize) return -EINVAL;
      if (in == nullptr) return -EFAULT;
      SetImmutableAttribute(access, FirstWordOf(in), FS_XFLAG_IMMUTABLE);
      return 0;
    case FS_IOC_GETFLAGS:
      if (out_size < kFlagsWordSize) return -EINVAL;
      if (out == nullptr) return -EFAULT;
      std::memset(out, 0, out_size);
      GetImmutableAttribute(access, out, FS_IMMUTABLE_FL);
      return 0;
    case FS_IOC_FSGETXATTR:
      if (out_size != kFsxattrSize) return -EINVAL;
      if (out == nullptr) return -EFAULT;
      std::memset(out, 0, out_size);
      GetImmutableAttribute(access, out, FS_XFLAG_IMMUTABLE);
      return 0;
    default:
      return -EINVAL;
  }
}

}  // namespace varnelo
