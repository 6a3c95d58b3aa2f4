// Copyright the libvarnelo authors.
//
// The exported functions on paths: attributes, namespace operations and
// extended attributes. Each checks its arguments, then calls one adapter
// method with the effective paths.

#include <limits.h>
#include <sys/xattr.h>

#include <cstring>

#include <string>
#include <vector>

#include "libvarnelo/exported_call.h"
#include "posix/highlevel_adapter.h"
#include "varnelo/varnelo.h"

using varnelo::ExportedCall;
using varnelo::FailWith;
using varnelo::ResultOrFail;

namespace {

constexpr ExportedCall::ContextMode kPathCallContext =
    ExportedCall::kWithOperationContext;

// The argument checks every single-path function shares; 0 when the call
// may go on.
int CheckPathCall(ExportedCall* call, const char* path,
                  const char** effective) {
  if (int error = call->CheckPath(path, effective)) return error;
  return call->CheckRunning();
}

// The shape of a function on one path: `run(adapter, effective path)` runs
// once the path and the client check out; its negative result is an errno.
template <typename Run>
int OnePathCall(const char* signature, const char* path, Run&& run) {
  ExportedCall call(signature, kPathCallContext);
  const char* effective;
  if (int error = CheckPathCall(&call, path, &effective)) {
    return FailWith(error);
  }
  return static_cast<int>(ResultOrFail(run(call.adapter(), effective)));
}

int CheckTwoPathCall(ExportedCall* call, const char* first,
                     const char** first_effective, const char* second,
                     const char** second_effective) {
  if (int error = call->CheckPath(first, first_effective)) return error;
  if (int error = call->CheckPath(second, second_effective)) return error;
  return call->CheckRunning();
}

// An attribute name as setxattr(2) takes it: not empty, at most 255 bytes.
int CheckXattrName(const char* name) {
  if (name == nullptr) return EFAULT;
  const size_t length = ::strnlen(name, XATTR_NAME_MAX + 1);
  if (length == 0) return ERANGE;
  if (length > XATTR_NAME_MAX) return ERANGE;
  return 0;
}

// The size of a value or list the library writes into: it never says
// more than fits an int, as the adapter counts in int.
constexpr size_t kMaxXattrBuffer = 0x7ffff000;

}  // namespace

extern "C" {

int varnelo_statvfs(const char* path, struct statvfs* buf) {
  return OnePathCall(
      "int varnelo_statvfs(const char*, statvfs*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (buf == nullptr) return -EFAULT;
        return adapter->statfs(effective, buf);
      });
}

int varnelo_access(const char* path, int mode) {
  return OnePathCall(
      "int varnelo_access(const char*, int)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if ((mode & ~(R_OK | W_OK | X_OK)) != 0) return -EINVAL;
        return adapter->access(effective, mode);
      });
}

int varnelo_getattr(const char* path, struct stat* buf) {
  return OnePathCall(
      "int varnelo_getattr(const char*, stat*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (buf == nullptr) return -EFAULT;
        return adapter->getattr(effective, buf);
      });
}

int varnelo_chmod(const char* path, mode_t mode) {
  return OnePathCall(
      "int varnelo_chmod(const char*, mode_t)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->chmod(effective, mode);
      });
}

int varnelo_chown(const char* path, uid_t uid, gid_t gid) {
  return OnePathCall(
      "int varnelo_chown(const char*, uid_t, gid_t)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->chown(effective, uid, gid);
      });
}

int varnelo_utime(const char* path, const struct utimbuf* times) {
  return OnePathCall(
      "int varnelo_utime(const char*, utimbuf*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->utime(effective, times);
      });
}

int varnelo_utimens(const char* path, const struct timespec times[2]) {
  return OnePathCall(
      "int varnelo_utimens(const char*, const timespec*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (times != nullptr) {
          for (int i = 0; i < 2; ++i) {
            const long nanoseconds = times[i].tv_nsec;
            const bool special =
                nanoseconds == UTIME_NOW || nanoseconds == UTIME_OMIT;
            if (!special && (nanoseconds < 0 || nanoseconds >= 1000000000L)) {
              return -EINVAL;
            }
          }
        }
        return adapter->utimens(effective, times);
      });
}

int varnelo_link(const char* oldpath, const char* newpath) {
  ExportedCall call("int varnelo_link(const char*, const char*)",
                    kPathCallContext);
  const char* old_effective;
  const char* new_effective;
  if (int error = CheckTwoPathCall(&call, oldpath, &old_effective, newpath,
                                   &new_effective)) {
    return FailWith(error);
  }
  return ResultOrFail(call.adapter()->link(old_effective, new_effective));
}

int varnelo_readlink(const char* path, char* buf, size_t size) {
  return OnePathCall(
      "int varnelo_readlink(const char*, char*, size_t)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (size == 0) return -EINVAL;
        if (buf == nullptr) return -EFAULT;
        if (size > kMaxXattrBuffer) size = kMaxXattrBuffer;
        return adapter->readlink(effective, buf, size);
      });
}

int varnelo_rename(const char* oldpath, const char* newpath) {
  ExportedCall call("int varnelo_rename(const char*, const char*)",
                    kPathCallContext);
  const char* old_effective;
  const char* new_effective;
  if (int error = CheckTwoPathCall(&call, oldpath, &old_effective, newpath,
                                   &new_effective)) {
    return FailWith(error);
  }
  return ResultOrFail(call.adapter()->rename(old_effective, new_effective));
}

int varnelo_symlink(const char* target, const char* linkpath) {
  ExportedCall call("int varnelo_symlink(const char*, const char*)",
                    kPathCallContext);
  if (int error = call.CheckNotNested()) return FailWith(error);
  if (target == nullptr) return FailWith(EFAULT);
  // The target is stored as given, but no longer than a path may be.
  if (::strnlen(target, PATH_MAX) >= PATH_MAX) return FailWith(ENAMETOOLONG);
  const char* effective;
  if (int error = CheckPathCall(&call, linkpath, &effective)) {
    return FailWith(error);
  }
  return ResultOrFail(call.adapter()->symlink(target, effective));
}

int varnelo_unlink(const char* path) {
  return OnePathCall(
      "int varnelo_unlink(const char*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->unlink(effective);
      });
}

int varnelo_mkdir(const char* path, mode_t mode) {
  return OnePathCall(
      "int varnelo_mkdir(const char*, mode_t)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->mkdir(effective, mode);
      });
}

int varnelo_rmdir(const char* path) {
  return OnePathCall(
      "int varnelo_rmdir(const char*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        return adapter->rmdir(effective);
      });
}

int varnelo_truncate(const char* path, off_t size) {
  return OnePathCall(
      "int varnelo_truncate(const char*, off_t)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (size < 0) return -EINVAL;
        return adapter->truncate(effective, size);
      });
}

ssize_t varnelo_getxattr(const char* path, const char* name, char* value,
                         size_t size) {
  ExportedCall call(
      "ssize_t varnelo_getxattr(const char*, const char*, char*, size_t)",
      kPathCallContext);
  const char* effective;
  if (int error = CheckPathCall(&call, path, &effective)) {
    return FailWith(error);
  }
  if (int error = CheckXattrName(name)) return FailWith(error);
  if (size > 0 && value == nullptr) return FailWith(EFAULT);
  if (size > kMaxXattrBuffer) size = kMaxXattrBuffer;
  return ResultOrFail(call.adapter()->getxattr(effective, name, value, size));
}

ssize_t varnelo_listxattr(const char* path, char* list, size_t size) {
  ExportedCall call("ssize_t varnelo_listxattr(const char*, char*, size_t)",
                    kPathCallContext);
  const char* effective;
  if (int error = CheckPathCall(&call, path, &effective)) {
    return FailWith(error);
  }
  if (size > 0 && list == nullptr) return FailWith(EFAULT);
  if (size > kMaxXattrBuffer) size = kMaxXattrBuffer;
  return ResultOrFail(call.adapter()->listxattr(effective, list, size));
}

int varnelo_removexattr(const char* path, const char* name) {
  return OnePathCall(
      "int varnelo_removexattr(const char*, const char*)", path,
      [&](varnelo::HighlevelAdapter* adapter, const char* effective) {
        if (int error = CheckXattrName(name)) return -error;
        return adapter->removexattr(effective, name);
      });
}

int varnelo_setxattr(const char* path, const char* name, const char* value,
                     size_t size, int flags) {
  ExportedCall call(
      "int varnelo_setxattr(const char*, const char*, const char*, size_t, "
      "int)",
      kPathCallContext);
  const char* effective;
  if (int error = CheckPathCall(&call, path, &effective)) {
    return FailWith(error);
  }
  if (int error = CheckXattrName(name)) return FailWith(error);
  if (size > 0 && value == nullptr) return FailWith(EFAULT);
  if (size > XATTR_SIZE_MAX) return FailWith(E2BIG);
  if ((flags & ~(XATTR_CREATE | XATTR_REPLACE)) != 0) return FailWith(EINVAL);
  std::vector<varnelo::XAttrSetItem> settings(1);
  settings[0].name = name;
  settings[0].value = value;
  settings[0].value_length = size;
  settings[0].flags = flags;
  return ResultOrFail(call.adapter()->setxattr(effective, settings));
}

}  // extern "C"
