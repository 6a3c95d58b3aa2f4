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
#include "volume/inode_operations.h"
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
      mount_listener_(mount_listener),
      watchdog_(static_cast<dir::ServiceOrDeviceType>(service_type)) {
  watchdog_.ScheduleHangCheck();
}

// The client core (and the factory holding it) goes before the channel
// factory it was made with.
HighlevelAdapter::~HighlevelAdapter() {
  volume_factory_.reset();
  client_.reset();
}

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
  volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(
      client_, multi_volume_, options_->multi_tenant);
  start_time_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  CreateRootVolumeAccess();
  started_ = true;
}

void HighlevelAdapter::Start(bool incremental_readdir_expected) {
  WatchedOperation* operation = watchdog_.BeginOperation(kOperationStart);
  CallOnDestruct stop([operation] { operation->Stop(); });
  StartClient();
  if (multi_volume_) return;
  try {
    EffectiveVolumeAccess access = volume_factory_->Create("/", false, true);
    VN_CHECK(access.inode_operations != nullptr);
    const int64_t snapshot = static_cast<int64_t>(access.snapshot_version);
    if (incremental_readdir_expected) {
      VN_CHECK(access.inode_operations->uses_incremental_readdir());
      // The first entry only: the mount's first listing finds the chunk
      // cached.
      access.inode_operations->ReadDirIncremental(
          snapshot, access.file_or_directory_id,
          StatExclusions{.posix_attrs = false, .xattrs = true, .acl = true},
          false, "", 0,
          [](const pbrpc::DirectoryEntry&, int64_t, int64_t, bool,
             const std::string&) { return false; });
    }
    pbrpc::Stat stat;
    int32_t attribute_timeout_s = 0;
    int32_t entry_timeout_s = 0;
    bool done = false;
    access.inode_operations->GetAttr(snapshot, access.file_or_directory_id,
                                     &stat, &attribute_timeout_s,
                                     &entry_timeout_s, &done);
  } catch (const PosixErrorException& e) {
    if (e.posix_errno() != ENOENT) throw;
    // The root is not known yet: open the volume by its name.
    GetVolumeInodeOperations(options_->volume_name);
  }
}

void HighlevelAdapter::SetClient(std::shared_ptr<ClientImplementation> client) {
  VN_THROW_UNLESS(client != nullptr, "SetClient without a client core");
  volume_factory_ = std::make_unique<EffectiveVolumeAccessFactory>(
      client, multi_volume_, options_->multi_tenant);
  client_ = std::move(client);
  CreateRootVolumeAccess();
  started_ = true;
}

void HighlevelAdapter::RegisterStatusServerAsChild(StatusServer* parent,
                                                   const std::string& uri,
                                                   const std::string& title) {
  VN_CHECK(client_ != nullptr);
  client_->RegisterStatusServerAsChild(parent, uri, title);
}

std::string HighlevelAdapter::GetEffectiveTenant() const {
  VN_THROW_UNLESS(client_ != nullptr,
                  "Client not yet initialized, effective tenant is unknown.");
  return client_->HasTenantDomain() ? client_->GetTenantDomain() : "";
}

bool HighlevelAdapter::CheckServiceVersion() {
  VN_CHECK(client_ != nullptr);
  return client_->CheckServiceVersion(nullptr, 0);
}

void HighlevelAdapter::CreateRootVolumeAccess() {
  if (multi_volume_) return;
  // Opens the volume and keeps its root access in the factory, which from
  // then on resolves every path within it.
  VN_THROW_UNLESS(
      volume_factory_->Create("/" + options_->volume_name, false, true)
              .inode_operations != nullptr,
      "Failed opening the volume: " << options_->volume_name);
}

void HighlevelAdapter::Stop() {
  WatchedOperation* operation = watchdog_.BeginOperation(kOperationStop);
  CallOnDestruct stop([operation] { operation->Stop(); });
  StopUnwatched();
}

void HighlevelAdapter::StopUnwatched() {
  started_ = false;
  if (client_ != nullptr) {
    client_->Shutdown();
    volume_factory_.reset();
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

std::string HighlevelAdapter::PrefixAndNormalizePath(const char* path) const {
  if (path == nullptr) throw PosixErrorException(EFAULT, "No path");
  return PrefixAndNormalizePath(std::string(path));
}

void HighlevelAdapter::ThrowUnlessStarted() const {
  if (!started_) {
    throw PosixErrorException(ENOTCONN, "The client is not started");
  }
}

}  // namespace varnelo
