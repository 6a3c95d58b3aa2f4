// Copyright the libvarnelo authors.

#include "posix/highlevel_adapter.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/log.h"
#include "posix/adapter_error_mapping.h"
#include "posix/adapter_helper.h"
#include "posix/fuse_options.h"
#include "rpc/rpc_channel_factory.h"
#include "volume/client_implementation.h"

namespace varnelo {
HighlevelAdapter::HighlevelAdapter(const std::string& name,
                                   FuseOptions* options, int32_t service_type,
                                   BreakPad* crash_handler,
                                   ClientMount* mount_listener)
    : name_(name),
      options_(options),
      credentials_cache_(options->cache_mappings),
      multi_volume_(options->volume_name.empty()),
      service_type_(service_type),
      crash_handler_(crash_handler),
      mount_listener_(mount_listener) {}

// The client core goes before the channel factory it was made with.
HighlevelAdapter::~HighlevelAdapter() { client_.reset(); }

void HighlevelAdapter::StartClient() {
  const NetworkClientTimeouts timeouts{options_->connect_timeout,
                                       options_->linger_timeout};
  channel_factory_ = RpcChannelFactory::CreateWithTargetResolver(
      name_, options_->registry_addresses_, timeouts,
      options_->CreateRPCOptions(), options_->CreateSSLOptions(),
      service_type_ == kClientServiceType);
  channel_factory_->Start();
  client_ = std::make_shared<ClientImplementation>(
      channel_factory_.get(), options_, service_type_, crash_handler_,
      mount_listener_);
  client_->Start();
  start_time_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  CreateRootVolumeAccess();
  started_ = true;
}

bool HighlevelAdapter::CheckServiceVersion() {
  VN_CHECK(client_ != nullptr);
  return client_->CheckServiceVersion(nullptr, 0);
}

void HighlevelAdapter::CreateRootVolumeAccess() {
  if (multi_volume_) return;
  std::string tenant;
  bool opened = false;
  VN_THROW_UNLESS(client_->GetInodeOperations(options_->volume_name, false,
                                              true, 0, &tenant, &opened) !=
                      nullptr,
                  "Failed opening the volume: " << options_->volume_name);
}

void HighlevelAdapter::Stop() {
  started_ = false;
  if (client_ != nullptr) {
    client_->Shutdown();
    client_.reset();
  }
  if (channel_factory_ != nullptr) {
    channel_factory_->Stop();
    channel_factory_.reset();
  }
}

std::string HighlevelAdapter::PrefixAndNormalizePath(
    const std::string& path) const {
  // Normalised before the volume path goes in front, so that ".." cannot
  // climb out of the configured volume path.
  return GetFullPath(options_->path_prefix_, path);
}

void HighlevelAdapter::ThrowUnlessStarted() const {
  if (!started_) {
    throw PosixErrorException(ENOTCONN, "The client is not started");
  }
}

void HighlevelAdapter::ThrowFileLayerMissing(const char* method) const {
  ThrowUnlessStarted();
  throw PosixErrorException(ENOSYS, std::string(method) +
                                        " needs the file layer");
}

// Path methods: the path is normalised first, so that a ".." above the
// root is EINVAL whatever the state of the client.
#define VN_ADAPTER_PATH_METHOD(method, path)       \
  RunWithErrorMapping(method, [&]() -> int {       \
    PrefixAndNormalizePath(path);                  \
    ThrowFileLayerMissing(method);                \
  })
#define VN_ADAPTER_HANDLE_METHOD(method, type)      \
  RunWithErrorMapping(method, [&]() -> type {       \
    ThrowFileLayerMissing(method);                 \
  })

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
