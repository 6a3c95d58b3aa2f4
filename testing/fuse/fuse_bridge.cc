// Copyright the libvarnelo authors.

#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 14)

#include "fuse_bridge.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cache/common/read_result.h"
#include "file/file_handle.h"
#include "posix/directory_handle.h"
#include "posix/lowlevel_adapter.h"
#include "posix/posix_helper.h"
#include "threads/operation_context.h"
#include "volume/inode_operations.h"

namespace varnelo::testing_fuse {
namespace {

FuseBridge* BridgeOf(fuse_req_t req) {
  return static_cast<FuseBridge*>(fuse_req_userdata(req));
}

// The kernel's caller with its supplementary groups, installed for one
// request: permission checks see every group the calling process is in.
class KernelCallerContext : public OperationContext {
 public:
  explicit KernelCallerContext(fuse_req_t req) {
    const fuse_ctx* caller = fuse_req_ctx(req);
    SetCaller(caller->uid, caller->gid, caller->pid, nullptr,
              static_cast<int32_t>(caller->umask));
    std::vector<gid_t> groups(kInitialGroups);
    int count =
        fuse_req_getgroups(req, static_cast<int>(groups.size()), groups.data());
    if (count > static_cast<int>(groups.size())) {
      groups.resize(static_cast<size_t>(count));
      count = fuse_req_getgroups(req, count, groups.data());
    }
    // Without the kernel's list (the caller is gone, no /proc) only the
    // primary group counts.
    groups.resize(
        count > 0 ? std::min(static_cast<size_t>(count), groups.size()) : 0);
    supplementary_ = std::move(groups);
  }

  std::unique_ptr<OperationContext> Clone() const override {
    return std::make_unique<KernelCallerContext>(*this);
  }

  void GetGroups(std::vector<gid_t>* groups) const override {
    groups->clear();
    groups->push_back(gid());
    for (gid_t group : supplementary_) {
      if (std::find(groups->begin(), groups->end(), group) == groups->end()) {
        groups->push_back(group);
      }
    }
  }

 private:
  static constexpr size_t kInitialGroups = 32;
  std::vector<gid_t> supplementary_;
};

class RequestContext {
 public:
  explicit RequestContext(fuse_req_t req) : context_(req) {}

 private:
  KernelCallerContext context_;
  ScopedOperationContext scope_{&context_};
};

FileHandle* FileOf(const fuse_file_info* fi) {
  return reinterpret_cast<FileHandle*>(fi->fh);
}

// Replies with a new entry the kernel now holds one lookup of.
void ReplyEntry(fuse_req_t req, int result, const struct stat& attr,
                int attr_timeout, int entry_timeout) {
  if (result != 0) {
    fuse_reply_err(req, -result);
    return;
  }
  FuseBridge* bridge = BridgeOf(req);
  fuse_entry_param entry{};
  entry.ino = attr.st_ino;
  entry.attr = attr;
  entry.attr_timeout = attr_timeout;
  entry.entry_timeout = entry_timeout;
  bridge->adapter()->increment_lookup_count(bridge->volume(), entry.ino, 1);
  if (fuse_reply_entry(req, &entry) != 0) {
    bridge->adapter()->decrement_lookup_count(bridge->volume(), entry.ino, 1);
  }
}

void ReplyStatus(fuse_req_t req, int result) {
  fuse_reply_err(req, result < 0 ? -result : 0);
}

// With FUSE_CAP_HANDLE_KILLPRIV the file system drops the set-id bits on
// writes, truncations and owner changes itself, as libfuse documents.
// Kernels that drop them anyway do it with a mode change in the writer's
// name, which the volume would refuse to anybody but the owner; see
// IsKernelSetIdDrop.
void OnInit(void*, fuse_conn_info* connection) {
  if ((connection->capable & FUSE_CAP_HANDLE_KILLPRIV) != 0) {
    connection->want |= FUSE_CAP_HANDLE_KILLPRIV;
  }
}

// Whether the caller of `req` may keep the set-id bits of what it writes
// or truncates (CAP_FSETID; here: root).
bool CallerKeepsSetIdBits(fuse_req_t req) {
  return fuse_req_ctx(req)->uid == 0;
}

// Drops the set-user-id bit of a file that is not a directory, and its
// set-group-id bit when the group may execute it, as the kernel does
// after a write, a truncation or a change of owner. The kernel allowed the
// operation that implies the change, so it is made with root's rights
// rather than the caller's, and the kernel's cached attributes of the
// inode go. `attr`, when given, receives the attributes as they are then.
void DropSetIdBits(fuse_req_t req, fuse_ino_t ino, struct stat* attr) {
  FuseBridge* bridge = BridgeOf(req);
  struct stat current {};
  int timeout = 0;
  if (bridge->adapter()->getattr(bridge->volume(), ino, &current, &timeout,
                                 nullptr) != 0)
    return;
  if (attr != nullptr) *attr = current;
  if (S_ISDIR(current.st_mode)) return;
  mode_t kept = current.st_mode & ~S_ISUID;
  if ((kept & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) kept &= ~S_ISGID;
  if (kept == current.st_mode) return;
  OperationContext privileged;
  privileged.SetCaller(0, 0, fuse_req_ctx(req)->pid, nullptr,
                       OperationContext::kNoUmask);
  ScopedOperationContext scope(&privileged);
  struct stat values = current;
  values.st_mode = kept;
  if (bridge->adapter()->setattr(bridge->volume(), ino, &values,
                                 FUSE_SET_ATTR_MODE, false, nullptr,
                                 &timeout) != 0) {
    return;
  }
  if (attr != nullptr) *attr = values;
  bridge->InvalidateAttributes(ino);
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  const int result =
      bridge->adapter()->lookup(bridge->volume(), parent, name, &attr, nullptr,
                                &attr_timeout, &entry_timeout);
  ReplyEntry(req, result, attr, attr_timeout, entry_timeout);
}

void OnForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  FuseBridge* bridge = BridgeOf(req);
  bridge->adapter()->decrement_lookup_count(bridge->volume(), ino, nlookup);
  bridge->AddForgotten(nlookup);
  fuse_reply_none(req);
}

void OnForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  FuseBridge* bridge = BridgeOf(req);
  std::vector<LowlevelAdapter::Forget> list;
  for (size_t i = 0; i < count; ++i) {
    list.push_back({static_cast<uint32_t>(forgets[i].nlookup), forgets[i].ino,
                    bridge->volume()});
    bridge->AddForgotten(forgets[i].nlookup);
  }
  bridge->adapter()->forget_multi(list);
  fuse_reply_none(req);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int timeout = 0;
  const int result = bridge->adapter()->getattr(bridge->volume(), ino, &attr,
                                                &timeout, nullptr);
  if (result != 0) {
    fuse_reply_err(req, -result);
  } else {
    fuse_reply_attr(req, &attr, timeout);
  }
}

// Whether a mode change to `mode` is the kernel's own drop of the set-id
// bits after a write or truncation, which it sends in the writer's name:
// with default permissions the kernel refuses a real mode change to
// anybody but the owner and root, so such a change from another caller
// that only drops set-id bits can be nothing else.
bool IsKernelSetIdDrop(fuse_req_t req, fuse_ino_t ino, mode_t mode) {
  if (CallerKeepsSetIdBits(req)) return false;
  FuseBridge* bridge = BridgeOf(req);
  struct stat current {};
  int timeout = 0;
  if (bridge->adapter()->getattr(bridge->volume(), ino, &current, &timeout,
                                 nullptr) != 0) {
    return false;
  }
  constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
  const mode_t dropped = current.st_mode & kSetIdBits & ~mode;
  return current.st_uid != fuse_req_ctx(req)->uid && dropped != 0 &&
         (mode & ~kSetIdBits & 07777) ==
             (current.st_mode & ~kSetIdBits & 07777) &&
         (mode & kSetIdBits & ~current.st_mode) == 0;
}

void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* values, int to_set,
               fuse_file_info* fi) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  constexpr int kServedBits =
      FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID |
      FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME |
      FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_CTIME;
  static_assert(FUSE_SET_ATTR_CTIME == static_cast<int>(kSetattrCtime));
  static_assert(FUSE_SET_ATTR_MTIME_NOW == static_cast<int>(kSetattrMtimeNow));
  struct stat attr = *values;
  int timeout = 0;
  int served = to_set & kServedBits;
  // The kernel's drop of the set-id bits comes alone (after a write) or
  // with the truncation or owner change that implies it.
  const bool kernel_drop = (served & FUSE_SET_ATTR_MODE) != 0 &&
                           IsKernelSetIdDrop(req, ino, values->st_mode);
  if (kernel_drop) served &= ~FUSE_SET_ATTR_MODE;
  if (served != 0 || !kernel_drop) {
    const int result = bridge->adapter()->setattr(
        bridge->volume(), ino, &attr, served, false,
        fi != nullptr ? FileOf(fi) : nullptr, &timeout);
    if (result != 0) {
      fuse_reply_err(req, -result);
      return;
    }
  }
  // A new owner never inherits the set-id bits; a truncation drops them
  // unless the caller may keep them.
  if (kernel_drop || (served & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0 ||
      ((served & FUSE_SET_ATTR_SIZE) != 0 && !CallerKeepsSetIdBits(req))) {
    DropSetIdBits(req, ino, &attr);
  }
  fuse_reply_attr(req, &attr, timeout);
}

void OnReadlink(fuse_req_t req, fuse_ino_t ino) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  char* target = nullptr;
  const int result =
      bridge->adapter()->readlink(bridge->volume(), ino, &target);
  if (result != 0) {
    fuse_reply_err(req, -result);
    return;
  }
  fuse_reply_readlink(req, target);
  std::free(target);
}

void OnMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
             dev_t device) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  const int result =
      bridge->adapter()->mknod(bridge->volume(), parent, name, mode, device,
                               &attr, &attr_timeout, &entry_timeout);
  ReplyEntry(req, result, attr, attr_timeout, entry_timeout);
}

void OnMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  const int result =
      bridge->adapter()->mkdir(bridge->volume(), parent, name, mode, &attr,
                               &attr_timeout, &entry_timeout);
  ReplyEntry(req, result, attr, attr_timeout, entry_timeout);
}

void OnUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->unlink(BridgeOf(req)->volume(),
                                                    parent, name));
}

void OnRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->rmdir(BridgeOf(req)->volume(),
                                                   parent, name));
}

void OnSymlink(fuse_req_t req, const char* target, fuse_ino_t parent,
               const char* name) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  const int result =
      bridge->adapter()->symlink(target, bridge->volume(), parent, name, &attr,
                                 &attr_timeout, &entry_timeout);
  ReplyEntry(req, result, attr, attr_timeout, entry_timeout);
}

void OnRename(fuse_req_t req, fuse_ino_t parent, const char* name,
              fuse_ino_t new_parent, const char* new_name, unsigned int flags) {
  RequestContext context(req);
  if (flags != 0) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  FuseBridge* bridge = BridgeOf(req);
  ReplyStatus(req, bridge->adapter()->rename(bridge->volume(), parent, name,
                                             new_parent, new_name));
}

void OnLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent,
            const char* new_name) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  struct stat attr {};
  int attr_timeout = 0;
  int entry_timeout = 0;
  const int result =
      bridge->adapter()->link(bridge->volume(), ino, new_parent, new_name,
                              &attr, &attr_timeout, &entry_timeout);
  ReplyEntry(req, result, attr, attr_timeout, entry_timeout);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  FileHandle* handle = nullptr;
  int timeout = 0;
  int32_t page_cache = 0;
  const int result = bridge->adapter()->open(
      bridge->volume(), ino, fi->flags, &handle, nullptr, &timeout, &page_cache,
      LowlevelOpenOptions{});
  if (result != 0) {
    fuse_reply_err(req, -result);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->keep_cache = page_cache == kPageCacheKeep;
  bridge->AddOpenHandle(fi->fh, false);
  if (fuse_reply_open(req, fi) != 0) {
    bridge->RemoveOpenHandle(fi->fh, false);
    bridge->adapter()->release(&handle);
  }
}

void OnCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  FileHandle* handle = nullptr;
  fuse_entry_param entry{};
  int attr_timeout = 0;
  int entry_timeout = 0;
  int32_t page_cache = 0;
  const int result = bridge->adapter()->create(
      bridge->volume(), parent, name, mode, fi->flags, &handle, &entry.attr,
      &attr_timeout, &entry_timeout, &page_cache);
  if (result != 0) {
    fuse_reply_err(req, -result);
    return;
  }
  entry.ino = entry.attr.st_ino;
  entry.attr_timeout = attr_timeout;
  entry.entry_timeout = entry_timeout;
  fi->fh = reinterpret_cast<uint64_t>(handle);
  bridge->adapter()->increment_lookup_count(bridge->volume(), entry.ino, 1);
  bridge->AddOpenHandle(fi->fh, false);
  if (fuse_reply_create(req, &entry, fi) != 0) {
    bridge->RemoveOpenHandle(fi->fh, false);
    bridge->adapter()->decrement_lookup_count(bridge->volume(), entry.ino, 1);
    bridge->adapter()->release(&handle);
  }
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
            fuse_file_info* fi) {
  RequestContext context(req);
  std::vector<char> data(size);
  ReadResultCollector collector(static_cast<int64_t>(size), data.data());
  const int result = BridgeOf(req)->adapter()->read(collector.root_view(), size,
                                                    offset, FileOf(fi));
  if (result < 0) {
    fuse_reply_err(req, -result);
  } else {
    fuse_reply_buf(req, data.data(), static_cast<size_t>(result));
  }
}

void OnWrite(fuse_req_t req, fuse_ino_t ino, const char* data, size_t size,
             off_t offset, fuse_file_info* fi) {
  RequestContext context(req);
  if (!CallerKeepsSetIdBits(req)) DropSetIdBits(req, ino, nullptr);
  const int64_t result = BridgeOf(req)->adapter()->write(
      data, size, offset, FileOf(fi), false, false, {});
  if (result < 0) {
    fuse_reply_err(req, static_cast<int>(-result));
  } else {
    fuse_reply_write(req, static_cast<size_t>(result));
  }
}

void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->flush(FileOf(fi), fi->lock_owner));
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  RequestContext context(req);
  FileHandle* handle = FileOf(fi);
  const int result = BridgeOf(req)->adapter()->release_with_lock_owner(
      &handle, fi->lock_owner);
  // Only once the release is over: until then the handle counts as open.
  BridgeOf(req)->RemoveOpenHandle(fi->fh, false);
  ReplyStatus(req, result);
}

void OnFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->fsync(FileOf(fi), datasync != 0));
}

void OnOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  DirectoryHandle* handle = nullptr;
  const int result = bridge->adapter()->opendir(bridge->volume(), ino, &handle);
  if (result != 0) {
    fuse_reply_err(req, -result);
    return;
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
  bridge->AddOpenHandle(fi->fh, true);
  if (fuse_reply_open(req, fi) != 0) {
    bridge->RemoveOpenHandle(fi->fh, true);
    bridge->adapter()->releasedir(&handle);
  }
}

void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
               fuse_file_info* fi) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  std::vector<char> buffer(size);
  size_t used = 0;
  const LowlevelFillFunction fill = [&](const std::string& name,
                                        const std::string*,
                                        const struct stat& attr, int64_t,
                                        int64_t position, int64_t, int64_t) {
    const size_t needed =
        fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(),
                          &attr, static_cast<off_t>(position + 1));
    if (needed > size - used) return false;
    used += needed;
    return true;
  };
  bool completed = false;
  const int result = bridge->adapter()->readdir(
      bridge->volume(), ino, offset, reinterpret_cast<DirectoryHandle*>(fi->fh),
      fill, &completed);
  if (result != 0) {
    fuse_reply_err(req, -result);
  } else {
    fuse_reply_buf(req, buffer.data(), used);
  }
}

void OnReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  DirectoryHandle* handle = reinterpret_cast<DirectoryHandle*>(fi->fh);
  BridgeOf(req)->RemoveOpenHandle(fi->fh, true);
  ReplyStatus(req, BridgeOf(req)->adapter()->releasedir(&handle));
}

void OnStatfs(fuse_req_t req, fuse_ino_t ino) {
  RequestContext context(req);
  struct statvfs buf {};
  const int result =
      BridgeOf(req)->adapter()->statfs(BridgeOf(req)->volume(), ino, &buf);
  if (result != 0) {
    fuse_reply_err(req, -result);
  } else {
    fuse_reply_statfs(req, &buf);
  }
}

void OnSetxattr(fuse_req_t req, fuse_ino_t ino, const char* name,
                const char* value, size_t size, int flags) {
  RequestContext context(req);
  FuseBridge* bridge = BridgeOf(req);
  const int result = bridge->adapter()->setxattr(bridge->volume(), ino, name,
                                                 value, size, flags);
  ReplyStatus(req, result);
  // An access ACL changes the mode: the kernel's cached attributes go.
  if (result == 0 && std::strcmp(name, "system.posix_acl_access") == 0) {
    bridge->InvalidateAttributes(ino);
  }
}

void OnGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  RequestContext context(req);
  std::vector<char> value(size);
  const int result = BridgeOf(req)->adapter()->getxattr(
      BridgeOf(req)->volume(), ino, name, size == 0 ? nullptr : value.data(),
      size);
  if (result < 0) {
    fuse_reply_err(req, -result);
  } else if (size == 0) {
    fuse_reply_xattr(req, static_cast<size_t>(result));
  } else {
    fuse_reply_buf(req, value.data(), static_cast<size_t>(result));
  }
}

void OnListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  RequestContext context(req);
  std::vector<char> list(size);
  const int result = BridgeOf(req)->adapter()->listxattr(
      BridgeOf(req)->volume(), ino, size == 0 ? nullptr : list.data(), size);
  if (result < 0) {
    fuse_reply_err(req, -result);
  } else if (size == 0) {
    fuse_reply_xattr(req, static_cast<size_t>(result));
  } else {
    fuse_reply_buf(req, list.data(), static_cast<size_t>(result));
  }
}

void OnRemovexattr(fuse_req_t req, fuse_ino_t ino, const char* name) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->removexattr(
                       BridgeOf(req)->volume(), ino, name));
}

void OnAccess(fuse_req_t req, fuse_ino_t ino, int mask) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->access(BridgeOf(req)->volume(),
                                                    ino, mask));
}

void OnGetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi,
             struct flock* lock) {
  RequestContext context(req);
  const int result = BridgeOf(req)->adapter()->lock(ino, FileOf(fi), F_GETLK,
                                                    lock, fi->lock_owner);
  if (result != 0) {
    fuse_reply_err(req, -result);
  } else {
    fuse_reply_lock(req, lock);
  }
}

void OnSetlk(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi,
             struct flock* lock, int sleep) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->lock(
                       ino, FileOf(fi), sleep != 0 ? F_SETLKW : F_SETLK, lock,
                       fi->lock_owner));
}

void OnFallocate(fuse_req_t req, fuse_ino_t, int mode, off_t offset,
                 off_t length, fuse_file_info* fi) {
  RequestContext context(req);
  ReplyStatus(req, BridgeOf(req)->adapter()->fallocate(FileOf(fi), mode, offset,
                                                       length));
}

fuse_lowlevel_ops MakeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = OnInit;
  ops.lookup = OnLookup;
  ops.forget = OnForget;
  ops.forget_multi = OnForgetMulti;
  ops.getattr = OnGetattr;
  ops.setattr = OnSetattr;
  ops.readlink = OnReadlink;
  ops.mknod = OnMknod;
  ops.mkdir = OnMkdir;
  ops.unlink = OnUnlink;
  ops.rmdir = OnRmdir;
  ops.symlink = OnSymlink;
  ops.rename = OnRename;
  ops.link = OnLink;
  ops.open = OnOpen;
  ops.read = OnRead;
  ops.write = OnWrite;
  ops.flush = OnFlush;
  ops.release = OnRelease;
  ops.fsync = OnFsync;
  ops.opendir = OnOpendir;
  ops.readdir = OnReaddir;
  ops.releasedir = OnReleasedir;
  ops.statfs = OnStatfs;
  ops.setxattr = OnSetxattr;
  ops.getxattr = OnGetxattr;
  ops.listxattr = OnListxattr;
  ops.removexattr = OnRemovexattr;
  ops.access = OnAccess;
  ops.create = OnCreate;
  ops.getlk = OnGetlk;
  ops.setlk = OnSetlk;
  ops.fallocate = OnFallocate;
  return ops;
}

}  // namespace

FuseBridge::FuseBridge(LowlevelAdapter* adapter, std::string volume)
    : adapter_(adapter), volume_(std::move(volume)) {}

FuseBridge::~FuseBridge() { Unmount(); }

void FuseBridge::AddOpenHandle(uint64_t handle, bool directory) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  (directory ? open_directories_ : open_files_).insert(handle);
}

void FuseBridge::RemoveOpenHandle(uint64_t handle, bool directory) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  (directory ? open_directories_ : open_files_).erase(handle);
}

size_t FuseBridge::open_file_count() {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  return open_files_.size();
}

void FuseBridge::InvalidateAttributes(uint64_t inode) {
  if (session_ != nullptr)
    fuse_lowlevel_notify_inval_inode(session_, inode, -1, 0);
}

bool FuseBridge::CanMount(std::string* why_not) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why_not = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
    return false;
  }
  if (::geteuid() != 0) {
    *why_not = "mounting needs root on this machine";
    return false;
  }
  return true;
}

bool FuseBridge::Mount(const std::string& mount_point, std::string* why_not) {
  if (!CanMount(why_not)) return false;
  static const fuse_lowlevel_ops kOperations = MakeOperations();
  // The tests mount as root and act as other users too (as pjdfstest
  // does): the mount then admits every user, and the kernel checks the
  // permissions.
  std::string options = "default_permissions,fsname=varnelo_test";
  if (::geteuid() == 0) options += ",allow_other";
  const char* argv[] = {"varnelo_fuse_test", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  session_ = fuse_session_new(&args, &kOperations, sizeof(kOperations), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) {
    *why_not = "fuse_session_new failed";
    return false;
  }
  if (fuse_session_mount(session_, mount_point.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    *why_not =
        "this machine may not mount FUSE file systems (fuse_session_mount "
        "failed)";
    return false;
  }
  mount_point_ = mount_point;
  for (int i = 0; i < kServingThreads; ++i) {
    loops_.emplace_back([session = session_] { ServeRequests(session); });
  }
  return true;
}

// Our own loop rather than libfuse's multi-threaded one, whose workers may
// still read the device when it returns: each thread here reads until the
// connection ends and is joined before the session goes.
void FuseBridge::ServeRequests(fuse_session* session) {
  fuse_buf buffer{};
  while (!fuse_session_exited(session)) {
    const int received = fuse_session_receive_buf(session, &buffer);
    if (received == -EINTR || received == -EAGAIN) continue;
    if (received <= 0) break;
    fuse_session_process_buf(session, &buffer);
  }
  std::free(buffer.mem);
}

void FuseBridge::Unmount() {
  if (session_ == nullptr) return;
  // The kernel ends the connection once the detached mount goes; the loop
  // then reads ENODEV and returns. Only then does the session close its
  // device, which the loop no longer uses.
  ::umount2(mount_point_.c_str(), MNT_DETACH);
  for (std::thread& loop : loops_) loop.join();
  loops_.clear();
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  std::lock_guard<std::mutex> lock(handles_mutex_);
  for (uint64_t file : open_files_) {
    FileHandle* handle = reinterpret_cast<FileHandle*>(file);
    adapter_->release(&handle);
  }
  for (uint64_t directory : open_directories_) {
    DirectoryHandle* handle = reinterpret_cast<DirectoryHandle*>(directory);
    adapter_->releasedir(&handle);
  }
  open_files_.clear();
  open_directories_.clear();
}

}  // namespace varnelo::testing_fuse
