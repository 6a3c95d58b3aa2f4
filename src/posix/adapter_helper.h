// Copyright the libvarnelo authors.
//
// Small routines of both adapters and the mount client: path
// normalisation, the mount-point checks, the short usage text and the text
// of a lock request.
//
//   std::string path = GetFullPath(options.volume_path, caller_path);
//   // "/../x" under any prefix: PosixErrorException(EINVAL)
//
// Paths come from the application: ".." never climbs above the root of
// the caller's path, so a path joined to a prefix stays under it.
//
// Thread-safety: plain functions.

#ifndef VARNELO_POSIX_ADAPTER_HELPER_H_
#define VARNELO_POSIX_ADAPTER_HELPER_H_

#include <fcntl.h>

#include <ostream>
#include <string>

namespace varnelo {

class FuseOptions;

inline constexpr char kFuseConfPath[] = "/etc/fuse.conf";

// "/" and the components of `path` joined by "/", after dropping empty and
// "." components and letting ".." remove the component before it. A ".."
// with nothing before it throws PosixErrorException(EINVAL, "Invalid path
// " + path), without a backtrace.
std::string NormalizePath(const std::string& path);

// `path` normalised on its own, below the normalised `prefix`: the result
// never leaves the prefix, and a relative path does not extend the
// prefix's last name.
std::string GetFullPath(const std::string& prefix, const std::string& path);

// The last component of a normalised path and its parent; throws
// PosixErrorException(EINVAL) for the root, which has no name to create
// or remove.
struct ParentAndName {
  std::string parent;
  std::string name;
};
ParentAndName SplitParentAndName(const std::string& normalized_path);

// Replaces `*mount_point` by its real path and returns 0; on failure logs
// "Cannot use mount point: " and the error, and returns the errno.
int CanonicalizeMountPoint(std::string* mount_point);

// True when a line of the FUSE configuration holds "user_allow_other"
// before any "#"; logs a Warning when the file cannot be read or holds no
// such line. Never throws.
bool CheckFuseConfUserAllowOther(const std::string& path = kFuseConfPath);

// The options' usage text and a pointer to the full help.
std::string GetShortUsage(FuseOptions* options);

// "struct flock{l_type=1, l_whence=0, l_start=0, l_len=10, l_pid=7}".
void PrintFlock(std::ostream& out, const struct flock& lock);

}  // namespace varnelo

#endif  // VARNELO_POSIX_ADAPTER_HELPER_H_
