// Copyright the libvarnelo authors.

#include "posix/highlevel_adapter.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "posix/adapter_error_mapping.h"
#include "posix/fuse_options.h"
#include "rpc/rpc_channel_factory.h"

namespace varnelo {
namespace {

// Splits on "/", drops empty and "." components, lets ".." remove the one
// before it and joins the rest behind a leading "/".
std::string NormalizeAdapterPath(const std::string& path) {
  std::vector<std::string> components;
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string component = path.substr(begin, end - begin);
    if (component == "..") {
      if (components.empty()) {
        throw PosixErrorException(EINVAL, "Invalid path " + path);
      }
      components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    begin = end + 1;
  }
  std::string normalized;
  for (const std::string& component : components) {
    normalized += "/" + component;
  }
  return normalized.empty() ? "/" : normalized;
}

}  // namespace

HighlevelAdapter::HighlevelAdapter(const std::string& name,
                                   FuseOptions* options, int32_t service_type,
                                   BreakPad* crash_handler,
                                   void* mount_listener)
    : name_(name),
      options_(options),
      credentials_cache_(options->cache_mappings),
      multi_volume_(options->volume_name.empty()),
      service_type_(service_type),
      crash_handler_(crash_handler),
      mount_listener_(mount_listener) {}

HighlevelAdapter::~HighlevelAdapter() = default;

void HighlevelAdapter::StartClient() {
  const NetworkClientTimeouts timeouts{options_->connect_timeout,
                                       options_->linger_timeout};
  channel_factory_ = RpcChannelFactory::CreateWithTargetResolver(
      name_, options_->registry_addresses_, timeouts,
      options_->CreateRPCOptions(), options_->CreateSSLOptions(),
      service_type_ == kClientServiceType);
  channel_factory_->Start();
  // The client core, which opens volumes and files, is not linked yet:
  // a start without it would report success and then fail every call.
  throw VarneloException("The client core is not available in this build");
}

void HighlevelAdapter::Stop() {
  started_ = false;
  if (channel_factory_ != nullptr) {
    channel_factory_->Stop();
    channel_factory_.reset();
  }
}

std::string HighlevelAdapter::PrefixAndNormalizePath(
    const std::string& path) const {
  // Normalised before the volume path goes in front, so that ".." cannot
  // climb out of the configured volume path.
  const std::string normalized = NormalizeAdapterPath(path);
  if (options_->path_prefix_.empty()) return normalized;
  return NormalizeAdapterPath(options_->path_prefix_ + normalized);
}

void HighlevelAdapter::ThrowUnlessStarted() const {
  if (!started_) {
    throw PosixErrorException(ENOTCONN, "The client is not started");
  }
}

void HighlevelAdapter::ThrowClientCoreMissing(const char* method) const {
  ThrowUnlessStarted();
  throw PosixErrorException(ENOSYS, std::string(method) +
                                        " needs the client core");
}

// Path methods: the path is normalised first, so that a ".." above the
// root is EINVAL whatever the state of the client.
#define VN_ADAPTER_PATH_METHOD(method, path)       \
  RunWithErrorMapping(method, [&]() -> int {       \
    PrefixAndNormalizePath(path);                  \
    ThrowClientCoreMissing(method);                \
  })
#define VN_ADAPTER_HANDLE_METHOD(method, type)      \
  RunWithErrorMapping(method, [&]() -> type {       \
    ThrowClientCoreMissing(method);                 \
  })

int HighlevelAdapter::statfs(const char* path, struct statvfs*) {
  return VN_ADAPTER_PATH_METHOD("statfs", path);
}
int HighlevelAdapter::access(const char* path, int) {
  return VN_ADAPTER_PATH_METHOD("access", path);
}
int HighlevelAdapter::getattr(const char* path, struct stat*) {
  return VN_ADAPTER_PATH_METHOD("getattr", path);
}
int HighlevelAdapter::chmod(const char* path, mode_t) {
  return VN_ADAPTER_PATH_METHOD("chmod", path);
}
int HighlevelAdapter::chown(const char* path, uid_t, gid_t) {
  return VN_ADAPTER_PATH_METHOD("chown", path);
}
int HighlevelAdapter::utime(const char* path, const struct utimbuf*) {
  return VN_ADAPTER_PATH_METHOD("utime", path);
}
int HighlevelAdapter::utimens(const char* path, const struct timespec*) {
  return VN_ADAPTER_PATH_METHOD("utimens", path);
}
int HighlevelAdapter::link(const char* old_path, const char* new_path) {
  return RunWithErrorMapping("link", [&]() -> int {
    PrefixAndNormalizePath(old_path);
    PrefixAndNormalizePath(new_path);
    ThrowClientCoreMissing("link");
  });
}
int HighlevelAdapter::readlink(const char* path, char*, size_t) {
  return VN_ADAPTER_PATH_METHOD("readlink", path);
}
int HighlevelAdapter::rename(const char* old_path, const char* new_path) {
  return RunWithErrorMapping("rename", [&]() -> int {
    PrefixAndNormalizePath(old_path);
    PrefixAndNormalizePath(new_path);
    ThrowClientCoreMissing("rename");
  });
}
int HighlevelAdapter::symlink(const char*, const char* link_path) {
  return VN_ADAPTER_PATH_METHOD("symlink", link_path);
}
int HighlevelAdapter::unlink(const char* path) {
  return VN_ADAPTER_PATH_METHOD("unlink", path);
}
int HighlevelAdapter::mkdir(const char* path, mode_t) {
  return VN_ADAPTER_PATH_METHOD("mkdir", path);
}
int HighlevelAdapter::rmdir(const char* path) {
  return VN_ADAPTER_PATH_METHOD("rmdir", path);
}
int HighlevelAdapter::create(const char* path, mode_t mode, int flags,
                             FileHandle** handle, bool* created) {
  return createWithFileSizeEstimate(path, mode, flags, handle, created, -1);
}
int HighlevelAdapter::createWithFileSizeEstimate(const char* path, mode_t,
                                                 int, FileHandle**, bool*,
                                                 int64_t) {
  return VN_ADAPTER_PATH_METHOD("create", path);
}
int HighlevelAdapter::read(ReadResultView*, uint64_t, int64_t, FileHandle*,
                           AdapterCompletion) {
  return VN_ADAPTER_HANDLE_METHOD("read", int);
}
int64_t HighlevelAdapter::write(const void*, uint64_t, int64_t, bool,
                                FileHandle*, AdapterCompletion) {
  return VN_ADAPTER_HANDLE_METHOD("write", int64_t);
}
int HighlevelAdapter::flush(FileHandle*) {
  return VN_ADAPTER_HANDLE_METHOD("flush", int);
}
int HighlevelAdapter::fsync(FileHandle*, bool) {
  return VN_ADAPTER_HANDLE_METHOD("fsync", int);
}
int HighlevelAdapter::ftruncate(int64_t, FileHandle*) {
  return VN_ADAPTER_HANDLE_METHOD("ftruncate", int);
}
int HighlevelAdapter::fallocate(FileHandle*, bool, int64_t, int64_t,
                                AdapterCompletion) {
  return VN_ADAPTER_HANDLE_METHOD("fallocate", int);
}
int HighlevelAdapter::truncate(const char* path, int64_t) {
  return VN_ADAPTER_PATH_METHOD("truncate", path);
}
int HighlevelAdapter::fstat(FileHandle*, struct stat*) {
  return VN_ADAPTER_HANDLE_METHOD("fstat", int);
}
int HighlevelAdapter::release(uint64_t, FileHandle**) {
  return VN_ADAPTER_HANDLE_METHOD("release", int);
}
int HighlevelAdapter::lock(const char*, FileHandle*, uint64_t, int,
                           struct flock*) {
  return VN_ADAPTER_HANDLE_METHOD("lock", int);
}
int64_t HighlevelAdapter::GetNumberOfAllocatedBytes(FileHandle*) {
  if (!started_) return 0;
  return 0;
}
int HighlevelAdapter::opendir(const char* path, DirectoryHandle**) {
  return VN_ADAPTER_PATH_METHOD("opendir", path);
}
int HighlevelAdapter::readdir(const char* path, uint64_t,
                              const DirectoryFillFunction&, DirectoryHandle*) {
  return VN_ADAPTER_PATH_METHOD("readdir", path);
}
void HighlevelAdapter::releasedir(DirectoryHandle** handle) {
  *handle = nullptr;
}
int HighlevelAdapter::getxattr(const char* path, const char*, char*, size_t) {
  return VN_ADAPTER_PATH_METHOD("getxattr", path);
}
int HighlevelAdapter::listxattr(const char* path, char*, size_t) {
  return VN_ADAPTER_PATH_METHOD("listxattr", path);
}
int HighlevelAdapter::removexattr(const char* path, const char*) {
  return VN_ADAPTER_PATH_METHOD("removexattr", path);
}
int HighlevelAdapter::setxattr(const char* path,
                               const std::vector<XAttrSetting>&) {
  return VN_ADAPTER_PATH_METHOD("setxattr", path);
}
int64_t HighlevelAdapter::GetObjectSize(const char*, FileHandle*) {
  return VN_ADAPTER_HANDLE_METHOD("GetObjectSize", int64_t);
}
int64_t HighlevelAdapter::GetNumberOfStorageFiles(const char*, FileHandle*) {
  return VN_ADAPTER_HANDLE_METHOD("GetNumberOfStorageFiles", int64_t);
}
int64_t HighlevelAdapter::GetChangedObjects(const char*, FileHandle*,
                                            uint64_t*, uint64_t*, int, char*,
                                            int) {
  return VN_ADAPTER_HANDLE_METHOD("GetChangedObjects", int64_t);
}

#undef VN_ADAPTER_PATH_METHOD
#undef VN_ADAPTER_HANDLE_METHOD

}  // namespace varnelo
