// Copyright the libvarnelo authors.
//
// Conversions between the metadata service's file attributes and the
// system's records, shared by both adapters and the directory handles.
//
//   struct stat st {};
//   ConvertVarneloStatToUnix(cache, stat, &st);   // VarneloException when
//                                                 // the service sent no
//                                                 // attributes or file id
//
// The service's answers are outside input: a stat without POSIX
// attributes or file id is an error of the request (VarneloException,
// EIO at the adapter), never the end of the process.
//
// Thread-safety: plain functions; the credentials cache locks itself.

#ifndef VARNELO_POSIX_POSIX_HELPER_H_
#define VARNELO_POSIX_POSIX_HELPER_H_

#include <sys/stat.h>

#include <cstdint>

#include "metadata/MRCLOWLEVEL.pb.h"

namespace varnelo {

class CredentialsCache;

// The setattr change bits of the adapters.
inline constexpr uint32_t kSetattrMode = 0x1;
inline constexpr uint32_t kSetattrUid = 0x2;
inline constexpr uint32_t kSetattrGid = 0x4;
inline constexpr uint32_t kSetattrSize = 0x8;
inline constexpr uint32_t kSetattrAtime = 0x10;
inline constexpr uint32_t kSetattrMtime = 0x20;
inline constexpr uint32_t kSetattrAtimeNow = 0x80;
inline constexpr uint32_t kSetattrMtimeNow = 0x100;
// The kernel's FUSE_SET_ATTR_CTIME; 0x200 is its FORCE bit.
inline constexpr uint32_t kSetattrCtime = 0x400;

// Writes st_ino, st_nlink, st_mode, st_rdev, st_size, st_blksize,
// st_blocks and the three times (whole seconds); with a cache also st_uid
// and st_gid from the owner and group names. Other fields stay as they
// are. st_size is the larger of the stub size (when above 0, else the
// size) and the read-through limit; st_blocks counts 512-byte blocks of
// the allocated bytes when the service gave them, else of st_size.
void ConvertVarneloStatToUnix(CredentialsCache* cache, const pbrpc::Stat& stat,
                              struct stat* out);

// The stat and change mask of a setattr: each set bit fills its
// posix_attrs field and the deprecated field the service still reads, in
// the order of the bits, so "now" (the cluster-global time, read once)
// wins over a given time. The size bit is not handled here.
void ConvertSetattrToStat(CredentialsCache* cache, const struct stat& values,
                          uint32_t to_set, pbrpc::Stat* stat, uint32_t* mask);

// Linux open flags in SYSTEM_V_FCNTL numbering; flags without a
// counterpart (O_LARGEFILE, O_NOFOLLOW, O_CLOEXEC, ...) are dropped.
uint32_t ConvertOpenFlagsToSystemV(int flags);

// Clears `entry` and makes it the entry "..": file id 0 and mode 0.
void ResetToParentEntry(pbrpc::DirectoryEntry* entry);

}  // namespace varnelo

#endif  // VARNELO_POSIX_POSIX_HELPER_H_
