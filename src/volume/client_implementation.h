// Copyright the libvarnelo authors.
//
// ClientImplementation: the root object of a running client. It owns what
// is per client rather than per volume: the registry stubs, the client's
// identity (client UUID, service type, tenant domain), the multi-volume
// address translator, the map of open volumes, the per-tenant volume
// lists, the main volume-list subscription, the metric pusher, the status
// server with its pages and two timers. Every adapter builds one, starts
// it, uses it for its whole life and shuts it down at tear-down:
//
//   auto client = std::make_shared<ClientImplementation>(
//       factory, &options, dir::CLIENT, crash_handler, /*mount=*/nullptr);
//   client->Start();
//   client->CheckServiceVersion(nullptr, 0);  // registers at the registry
//   std::string tenant;
//   bool opened = false;
//   std::shared_ptr<InodeOperations> ops = client->GetInodeOperations(
//       "volume", false, true, 0, &tenant, &opened);
//   ...
//   client->Shutdown();  // stops every volume, deregisters
//   client.reset();
//
// States: constructed (identity fixed, stubs and main subscription made,
// nothing sent) -> started (timers armed, status server listening unless
// disabled, subscription streaming unless disabled) -> registered
// (optional) -> shut down (no volume open, no timer, no listener, service
// deregistered) -> destroyed. Shutdown runs only after Start returned.
//
// Thread-safety: construction, Start, CheckServiceVersion and Shutdown run
// on the adapter's thread. Every other method may be called from any
// request thread. Lock order: mutex_ before open_volumes_mutex_, mutex_
// before tenant_volumes_mutex_. Shutdown holds mutex_ from deregistration
// to its end but takes open_volumes_mutex_ only to copy and erase entries,
// never while a volume stops. Volume lookups take open_volumes_mutex_
// shared; OpenVolume holds it exclusively while the volume starts, so two
// threads opening one volume end with one VolumeHandle.

#ifndef VARNELO_VOLUME_CLIENT_IMPLEMENTATION_H_
#define VARNELO_VOLUME_CLIENT_IMPLEMENTATION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strong_type.h"
#include "base/thread_annotations.h"
#include "crash/jemalloc_status_page.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "registry/USERMGMT.pb.h"
#include "rpc/users_status_page.h"
#include "threads/mutex.h"
#include "threads/reader_writer_mutex.h"
#include "util/status/constants_page.h"
#include "util/status/http_server.h"
#include "util/status/nfs_status_page.h"
#include "util/status/status_server.h"
#include "volume/effective_volume_access.h"
#include "volume/multi_volume_address_translator.h"

namespace varnelo {

class BreakPad;
class HttpLandingPage;
class InodeOperations;
class MetricPusher;
class MultiVolumeOperations;
class OpenFileTableStatusPage;
class Options;
class PrefetchApplicationFilter;
class RegisteredTimer;
class RpcChannelFactory;
class TenantVolumes;
class VolumeHandle;
class VolumeListSubscription;

namespace dir {
class DirectoryServiceRegistry;
class UserManagement;
class VolumeRegistry;
}  // namespace dir

// The creator's mount object: the client core calls these and nothing
// else of it. Each runs on the adapter's thread.
class ClientMount {
 public:
  virtual ~ClientMount() = default;
  // End of Start, before "Mount point ... established" is logged.
  virtual void OnMountEstablished() = 0;
  // Beginning of Shutdown.
  virtual void OnShutdownStarted() = 0;
  // In the destructor, before the members go.
  virtual void OnClientDestroyed() = 0;
};

// The volume name and the access context ("@" and the context, empty when
// the name carried none) of a volume name of the form context@volume.
struct VolumeNameWithAccessContext {
  std::string volume_name;
  std::string access_context;
};

class ClientImplementation {
 public:
  // Service types that push metrics and that register as a service.
  static constexpr int32_t kClientServiceType = 20;    // dir::CLIENT
  static constexpr int32_t kNfsProxyServiceType = 22;  // dir::NFS_PROXY
  // "::MULTI-VOLUME::": the pseudo volume of the multi-volume root.
  static constexpr char kMultiVolumeRootName[] = "::MULTI-VOLUME::";
  static constexpr int64_t kCloseUnusedVolumesIntervalMs = 3600000;
  static constexpr int64_t kLogFlushIntervalMs = 10000;
  static constexpr uint64_t kTranslatorPartitions = 65536;
  // How long Shutdown waits for requests that still hold the volume list.
  static constexpr int64_t kSubscriptionReleaseWaitMs = 10000;

  // Talks to no server. `factory` and `options` outlive the client;
  // `crash_handler` and `mount` may be null. Throws on TLS option errors
  // and channel creation errors.
  ClientImplementation(RpcChannelFactory* factory, Options* options,
                       int32_t service_type, BreakPad* crash_handler,
                       ClientMount* mount);
  // Logs "Not all volumes were closed." when volumes are still open; they
  // are released without being stopped.
  virtual ~ClientImplementation();

  ClientImplementation(const ClientImplementation&) = delete;
  ClientImplementation& operator=(const ClientImplementation&) = delete;

  // Once, after construction. A failure of the HTTP server, the clock
  // synchronisation or the subscription start propagates; what was done
  // stays done and Shutdown undoes it.
  virtual void Start();
  // Safe to call more than once; only the first call acts. Waits for the
  // volume-list requests still in flight.
  virtual void Shutdown();

  // --- Volumes ---------------------------------------------------------
  // The volume of the name or UUID within the tenant (`tenant_domain`, in
  // and out); empty when it is not open and `open_if_required` is false.
  // `opened` (initialised false by the caller) becomes true only when this
  // call opened the volume. Throws PosixErrorException ENOENT "No such
  // volume <name>" or "no such volume" for an unknown UUID.
  virtual std::shared_ptr<VolumeHandle> GetVolume(
      const std::string& volume_name_or_uuid, bool refresh_volume_list,
      bool open_if_required, uint64_t snapshot_version,
      std::string* tenant_domain, bool* opened);
  // The volume's inode operations, as GetVolume; empty without a volume.
  virtual std::shared_ptr<InodeOperations> GetInodeOperations(
      const std::string& volume_name_or_uuid, bool refresh_volume_list,
      bool open_if_required, uint64_t snapshot_version,
      std::string* tenant_domain, bool* opened);
  // Resolves a global inode address; returns whether a volume was opened.
  virtual bool GetEffectiveVolumeAccessForInode(uint64_t global_address,
                                                bool refresh_volume_list,
                                                bool open_if_required,
                                                EffectiveVolumeAccess* access);
  virtual std::shared_ptr<VolumeHandle> OpenVolumeByUuid(
      const std::string& volume_uuid, uint64_t snapshot_version);
  std::shared_ptr<VolumeHandle> OpenVolumeByUuid(
      const std::string& volume_uuid) {
    return OpenVolumeByUuid(volume_uuid, 0);
  }
  virtual std::shared_ptr<VolumeHandle> OpenVolume(
      const std::string& requested_name, const dir::VolumeNameMapping& mapping,
      uint64_t snapshot_version) EXCLUDES(open_volumes_mutex_);
  std::shared_ptr<VolumeHandle> GetOrOpenVolume(
      const dir::VolumeNameMapping& mapping, bool open_if_required,
      uint64_t snapshot_version, bool* opened) EXCLUDES(open_volumes_mutex_);
  // A mapping of uuid = name = UUID once the registry knows the volume;
  // PosixErrorException ENOENT "no such volume" otherwise.
  dir::VolumeNameMapping BuildVolumeNameMappingForUuid(
      const std::string& volume_uuid);
  // Timer callback: closes the volumes idle for more than an hour.
  virtual void CloseUnusedVolumes() EXCLUDES(open_volumes_mutex_);
  void TryReleaseAllLocks() EXCLUDES(open_volumes_mutex_);
  // The open-file table's path resolver: the path components of (parent
  // id, file id) that the open volume's metadata cache knows.
  std::vector<std::string> ResolvePathname(const std::string& volume_uuid,
                                           int64_t parent_id, file_id_t file_id)
      EXCLUDES(open_volumes_mutex_);
  // The UUIDs of the open volumes, sorted (for tests and status pages).
  std::vector<std::string> GetOpenVolumeUuids() const
      EXCLUDES(open_volumes_mutex_);

  // --- Tenant volumes and names ----------------------------------------
  // Owned by the client core; valid until Shutdown.
  virtual TenantVolumes* GetOrCreateTenantVolumes(
      const std::string& tenant_domain, bool force_polling)
      EXCLUDES(tenant_volumes_mutex_);
  virtual std::vector<dir::VolumeNameMapping> GetVolumeList(
      const std::string& tenant_domain);
  dir::StatVolumeResponse::StatRecord GetVolumesStat(
      const std::string& tenant_domain);
  bool IsVolumeListStale(const std::string& tenant_domain);
  std::string GetVolumeName(const std::string& tenant_domain,
                            const std::string& volume_name_or_uuid);
  std::string GetVolumeUuid(const std::string& tenant_domain,
                            const std::string& volume_name);
  std::string GetVolumeTenant(const std::string& volume_uuid) EXCLUDES(mutex_);
  // Throws VarneloException for "#" in a name with "@", or more than one "@".
  static VolumeNameWithAccessContext ParseVolumeNameWithAccessContext(
      const std::string& text);

  // --- Registration at the registry ------------------------------------
  // Registers the client (service types CLIENT and NFS_PROXY only) and
  // refuses a metadata service without a compatible revision; true when
  // registration succeeded. `address` (may be null) and `port` name an
  // additional address to announce.
  bool CheckServiceVersion(const char* address, int port);
  void RegisterAsService(const char* address, int port);
  void DeleteService();
  dir::WhoAmIResponse whoAmI() EXCLUDES(user_management_mutex_);
  bool registered_as_service() const { return registered_as_service_.load(); }

  // --- Status server ---------------------------------------------------
  // Makes this client's pages reachable under `uri` of `parent`.
  void RegisterStatusServerAsChild(StatusServer* parent, const std::string& uri,
                                   const std::string& title);
  StatusServer* status_server() { return &status_server_; }

  // --- Accessors ---------------------------------------------------------
  std::string GetClientUuid() const { return client_uuid_; }
  bool HasTenantDomain() const { return has_tenant_domain_; }
  std::string GetTenantDomain() const { return tenant_domain_; }
  bool AccessContextsEnabled() const { return access_contexts_enabled_; }
  int GetHttpPort() const { return http_server_.GetPort(); }
  MultiVolumeAddressTranslator* GetAddressTranslator() {
    return &address_translator_;
  }
  static bool AreHierarchicalVolumesEnabled();
  int32_t GetServiceType() const { return service_type_; }
  bool multi_volume() const { return multi_volume_; }
  const std::string& registry_target() const { return registry_target_; }
  std::shared_ptr<MultiVolumeOperations> multi_volume_operations() const {
    return multi_volume_operations_;
  }
  const PrefetchApplicationFilter* application_filter() const {
    return application_filter_.get();
  }
  // Hands the UUID to the metric pusher and publishes "/client/service/uuid".
  void SetServiceUuid(const std::string& uuid);
  // The user and group that requests impersonate; both empty when not set.
  const std::string& as_user() const { return as_user_; }
  const std::string& as_group() const { return as_group_; }

 private:
  void BuildIdentity();
  void WarnIfProcessLimitLow();
  void ParseImpersonation();
  void BuildApplicationFilter();
  void StartMetricPusher();
  void RegisterStatusPages();
  void UnregisterStatusPages();
  std::vector<StatusServerPage*> ProcessWidePages();
  void PeriodicLogFlush();
  void StopAllVolumes() EXCLUDES(open_volumes_mutex_);
  void PublishMountedVolumesUnmutexed() REQUIRES(open_volumes_mutex_);
  // Sends setupService and applies the answer; false when no registration
  // may follow.
  bool SetupService(const std::string& hostname,
                    dir::SetupServiceResponse* response) EXCLUDES(mutex_);
  void FillStatusServerEndpoint(const std::string& hostname,
                                const std::vector<std::string>& addresses,
                                dir::RegisterServiceRequest* request);
  std::shared_ptr<VolumeHandle> FindOpenVolume(const std::string& uuid)
      EXCLUDES(open_volumes_mutex_);

  std::atomic<bool> shutdown_started_{false};
  Options* const options_;
  const bool multi_volume_;
  const std::string registry_target_;
  MultiVolumeAddressTranslator address_translator_;
  std::shared_ptr<MultiVolumeOperations> multi_volume_operations_;
  bool has_tenant_domain_ = false;
  std::string tenant_domain_;
  bool access_contexts_enabled_ = false;
  std::string as_user_;
  std::string as_group_;

  mutable ReaderWriterMutex open_volumes_mutex_;
  std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> open_volumes_
      GUARDED_BY(open_volumes_mutex_);
  std::unordered_set<std::string> mounted_volume_uuids_
      GUARDED_BY(open_volumes_mutex_);

  Mutex mutex_;
  std::unordered_map<std::string, std::string> volume_tenants_
      GUARDED_BY(mutex_);
  std::shared_ptr<RegisteredTimer> close_unused_volumes_timer_;

  Mutex tenant_volumes_mutex_;
  std::unordered_map<std::string, std::unique_ptr<TenantVolumes>>
      tenant_volumes_ GUARDED_BY(tenant_volumes_mutex_);

  RpcChannelFactory* const rpc_channel_factory_;
  std::unique_ptr<dir::VolumeRegistry> volume_registry_;
  std::shared_ptr<VolumeListSubscription> volume_list_subscription_;
  Mutex user_management_mutex_;
  std::unique_ptr<dir::UserManagement> user_management_
      GUARDED_BY(user_management_mutex_);
  std::unique_ptr<MetricPusher> metric_pusher_;
  HttpServer http_server_;
  OpenFileTableStatusPage* open_file_table_ = nullptr;
  GlobalConstantStatusPage constants_page_;
  NfsStatusPage nfs_page_;
  std::string client_uuid_;
  const int32_t service_type_;
  std::unique_ptr<dir::DirectoryServiceRegistry> service_client_;
  std::atomic<bool> registered_as_service_{false};
  std::shared_ptr<RegisteredTimer> log_flush_timer_;
  std::unique_ptr<PrefetchApplicationFilter> application_filter_;
  StatusServer* parent_status_server_ = nullptr;
  std::unique_ptr<NestedStatusServer> nested_status_server_page_;
  StatusServer status_server_;
  BreakPad* const crash_handler_;
  JemallocStatusPage jemalloc_page_;
  UsersStatusPage users_page_;
  ClientMount* const mount_;
  std::unique_ptr<HttpLandingPage> landing_page_;
  std::unique_ptr<HttpLandingPage> internal_landing_page_;
  int64_t metadata_minimal_revision_ GUARDED_BY(mutex_) = 0;
};

}  // namespace varnelo

#endif  // VARNELO_VOLUME_CLIENT_IMPLEMENTATION_H_
