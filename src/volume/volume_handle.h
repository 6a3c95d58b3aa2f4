// Copyright the libvarnelo authors.
//
// VolumeHandle: one open volume of a client. The client core makes one per
// opened volume, always owned by a shared pointer, starts it, finds it by
// volume UUID, stops it at shut-down or when it has been idle too long,
// and drops it. It owns the stubs bound to the volume, the volume's inode
// operations, the volume's effective configuration (retry mode, metadata
// cache and security settings) and two timers: the periodic renewal and
// configuration update ("VolumeHandle::ExecutePeriodicRenews") and the
// collection of lazily closed files
// ("VolumeHandle::GarbageCollectLazilyClosedFiles").
//
//   auto volume = std::make_shared<VolumeHandle>(client, uuid, factory,
//       "uuid-v", options, "registry-client:", tenant, filter);
//   volume->Start("v");  // returns once the first configuration answered
//   ... volume->GetInodeOperations() ...
//   volume->Stop();
//
// States: constructed (no inode operations, no timers) -> started (Start
// returned; both timers armed) -> optionally deleted (the metadata service
// no longer knows the volume: both periodic tasks stop rescheduling) ->
// stopped (timers cancelled, no background RPC in flight) -> destroyed with
// its last shared owner.
//
// Thread-safety: every method may be called from any thread once Start has
// returned. inode_operations_ and the timers are set once by Start, before
// the handle is shared. last_used_ms_, last_configuration_update_s_,
// rpc_retry_mode_ and volume_deleted_ are atomics. The two in-flight counts
// carry their own locks; Start and Stop wait on them.

#ifndef VARNELO_VOLUME_VOLUME_HANDLE_H_
#define VARNELO_VOLUME_VOLUME_HANDLE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "threads/reference_count.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {

class ClientImplementation;
class InodeOperations;
class OsdClientFactory;
class Options;
class PrefetchApplicationFilter;
class RegisteredTimer;
class RpcChannelFactory;
class RpcControl;

namespace dir {
class VolumeRegistry;
}  // namespace dir
namespace mrc {
class GetEffectiveVolumeConfigurationRequest;
class GetEffectiveVolumeConfigurationResponse;
class MrcManagement;
}  // namespace mrc
namespace pbrpc {
class MRCService;
class PosixFileService;
}  // namespace pbrpc

class VolumeHandle : public std::enable_shared_from_this<VolumeHandle> {
 public:
  // The shortest interval between two configuration requests.
  static constexpr int64_t kMinConfigurationIntervalSeconds = 60;
  // The client core closes volumes idle for longer than this.
  static constexpr int64_t kUnusedVolumeTimeoutMs = 3600000;

  // The stubs are made here; nothing is sent. `client`, `factory`,
  // `options` and `application_filter` (may be null) outlive the handle.
  VolumeHandle(ClientImplementation* client, std::string client_uuid,
               RpcChannelFactory* factory, std::string volume_uuid, Options* options,
               const std::string& registry_target, std::string tenant_domain,
               const PrefetchApplicationFilter* application_filter);
  virtual ~VolumeHandle();

  VolumeHandle(const VolumeHandle&) = delete;
  VolumeHandle& operator=(const VolumeHandle&) = delete;

  // Creates the inode operations and the timers and fetches the first
  // effective configuration; returns when that request has completed.
  // Starting twice is an internal error.
  void Start(const std::string& volume_name);
  // Ends the volume's background work; failures are logged.
  void Stop();
  // True when no file is open, nobody else holds the inode operations and
  // no background RPC is in flight; the timers are then cancelled.
  bool TryCloseIfUnused();
  void TryReleaseAllLocks();

  // Marks the volume used; empty before Start.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations();
  void MarkUsed();
  int64_t GetLastUsedMs() const { return last_used_ms_.load(); }
  RpcRetryMode GetRpcRetryMode() const { return rpc_retry_mode_.load(); }
  std::string GetVolumeUuid() const { return volume_uuid_; }
  const std::string& tenant_domain() const { return tenant_domain_; }
  bool volume_deleted() const { return volume_deleted_.load(); }

  // The timers' callbacks.
  void ExecutePeriodicRenews();
  void GarbageCollectLazilyClosedFiles();

  // Requests the effective configuration unless one is in flight or the
  // last answer is younger than kMinConfigurationIntervalSeconds.
  void PeriodicUpdate();

 private:
  struct ConfigurationCall;

  void PeriodicUpdateFinished(ConfigurationCall* call);

  std::shared_ptr<RegisteredTimer> renew_timer_;
  ReferenceCount renewals_in_flight_;
  ReferenceCount configuration_updates_in_flight_;
  ClientImplementation* const client_;
  RpcChannelFactory* const rpc_channel_factory_;
  const std::string client_uuid_;
  const std::string volume_uuid_;
  const std::string tenant_domain_;
  Options* const options_;
  std::unique_ptr<pbrpc::MRCService> mrc_service_;
  std::unique_ptr<pbrpc::PosixFileService> posix_file_service_;
  std::unique_ptr<mrc::MrcManagement> mrc_management_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::unique_ptr<OsdClientFactory> osd_client_factory_;
  std::shared_ptr<InodeOperations> inode_operations_;
  std::atomic<RpcRetryMode> rpc_retry_mode_{kRpcRetryModeUndefined};
  std::atomic<int64_t> last_used_ms_{0};
  std::atomic<int64_t> last_configuration_update_s_{0};
  std::shared_ptr<RegisteredTimer> lazy_close_timer_;
  const PrefetchApplicationFilter* const application_filter_;
  std::atomic<bool> volume_deleted_{false};
  // Set by Stop and TryCloseIfUnused before the timers are cancelled: a
  // running callback does not arm its timer again.
  std::atomic<bool> stopped_{false};
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_VOLUME_HANDLE_H_
