// Copyright the libvarnelo authors.
//
// The inode-flag ioctl commands both adapters answer: they read and set a
// file's immutable flag (the `immutable` system attribute at the metadata
// service), as the flags word (FS_IOC_GETFLAGS / FS_IOC_SETFLAGS, bit
// FS_IMMUTABLE_FL) or as struct fsxattr (FS_IOC_FSGETXATTR /
// FS_IOC_FSSETXATTR, bit FS_XFLAG_IMMUTABLE).
//
//   int word = 0;
//   HandleInodeFlagIoctl(access, FS_IOC_GETFLAGS, nullptr, &word, 0,
//                        sizeof(word));
//
// Only the first 32-bit word of the input is read; a getter zeroes its
// whole output before it writes the flag, and writes nothing when it
// refuses the call. Stateless; safe on any thread.

#ifndef VARNELO_POSIX_INODE_FLAG_IOCTL_H_
#define VARNELO_POSIX_INODE_FLAG_IOCTL_H_

#include <cstddef>

#include "volume/effective_volume_access.h"

namespace varnelo {

// 0; -EINVAL for another command or a size outside the command's rule
// (flags word: at least 4 bytes; fsxattr: exactly its 28 bytes); -EFAULT
// for a buffer the command needs that is null. Exceptions of the
// metadata calls pass through. `access` must carry inode operations.
int HandleInodeFlagIoctl(const EffectiveVolumeAccess& access, unsigned int cmd,
                         const void* in, void* out, size_t in_size,
                         size_t out_size);

}  // namespace varnelo

#endif  // VARNELO_POSIX_INODE_FLAG_IOCTL_H_
