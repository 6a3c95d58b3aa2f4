// Copyright the libvarnelo authors.
//
// RegistryServices: the registry's service, volume and user calls that the
// client library makes, on a test peer beside TestRegistry (resolver, time
// source, metrics sink):
//   - dir::DirectoryServiceRegistry (13001): setupService (1) answers the
//     settable SetupAnswer (cluster UUID, failure-domain path, tunable
//     overrides, minimal revision of the metadata service);
//     registerService (2) and deleteService (19) keep the registrations;
//   - dir::VolumeRegistry (14001): getVolumeList (17), statVolume (14),
//     getVolumeTenant (16) from the volume table the test fills;
//     streamVolumeMappings (27) answers the whole table as its first
//     interim response and every later change as another, the call held
//     open until terminateStreamVolumeMappings (28) ends it with a final
//     answer; with SetStreamingSupported(false) it is answered
//     INVALID_PROC_ID instead, as by a registry that does not know it;
//   - dir::UserManagement::whoAmI (41001, 13): the caller's user and
//     groups as the request's credentials name them, and the tenant set.
// Faults on demand per method name (metadata_faults.h).
//
//   RegistryServices registry(&peer);
//   registry.SetVolume({"uuid-v", "v", "tenant-1", "tenant"});
//   registry.AddFault({.method = "statVolume", .error = pbrpc::ERRNO,
//                      .posix_errno = pbrpc::POSIX_ERROR_EAGAIN, .count = 1});
//
// Thread-safety: every method may be called from any thread, also while
// the peer serves; the tables are guarded by mu_. Held-open streams keep
// their own state, which may outlive the registry.

#ifndef VARNELO_TESTING_CLUSTER_REGISTRY_SERVICES_H_
#define VARNELO_TESTING_CLUSTER_REGISTRY_SERVICES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "metadata_faults.h"
#include "registry/DIRREGISTRY.pb.h"
#include "registry/DIRVOLUMES.pb.h"
#include "rpc_peer.h"

namespace varnelo::cluster {

inline constexpr uint32_t kServiceRegistryInterfaceId = 13001;
inline constexpr uint32_t kSetupServiceProcId = 1;
inline constexpr uint32_t kRegisterServiceProcId = 2;
inline constexpr uint32_t kDeleteServiceProcId = 19;
inline constexpr uint32_t kVolumeRegistryInterfaceId = 14001;
inline constexpr uint32_t kStatVolumeProcId = 14;
inline constexpr uint32_t kGetVolumeTenantProcId = 16;
inline constexpr uint32_t kGetVolumeListProcId = 17;
inline constexpr uint32_t kStreamVolumeMappingsProcId = 27;
inline constexpr uint32_t kTerminateStreamVolumeMappingsProcId = 28;
inline constexpr uint32_t kUserManagementInterfaceId = 41001;
inline constexpr uint32_t kWhoAmIProcId = 13;

// Streams held open at once; more are refused with NOT_ENOUGH_RESOURCES.
inline constexpr size_t kMaxVolumeStreams = 256;

struct RegisteredVolumeEntry {
  std::string uuid;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  // What statVolume answers.
  int64_t blocks = int64_t{1} << 30;
  int64_t available_blocks = int64_t{1} << 29;
  int64_t inodes = int64_t{1} << 20;
  int32_t bsize = 4096;
};

class RegistryServices {
 public:
  // Registers the methods on `peer`, which must outlive the registry's use.
  explicit RegistryServices(RpcPeer* peer);
  ~RegistryServices();
  RegistryServices(const RegistryServices&) = delete;
  RegistryServices& operator=(const RegistryServices&) = delete;

  // The setupService answer; minimal revision 1 of the metadata service
  // and the cluster UUID "test-cluster" by default.
  void SetSetupAnswer(dir::SetupServiceResponse answer);
  dir::SetupServiceResponse setup_answer() const;
  // Registrations by service UUID, as registerService last sent them.
  std::map<std::string, dir::RegisterServiceRequest> registrations() const;
  std::vector<dir::SetupServiceRequest> setups() const;

  // Adds or replaces the volume; open streams learn the change.
  void SetVolume(const RegisteredVolumeEntry& volume);
  // Open streams learn it as deleted.
  void RemoveVolume(const std::string& uuid);
  void SetStreamingSupported(bool supported);
  // Streams held open now.
  size_t open_streams() const;

  void SetTenantOfUser(std::string tenant_id);

  void AddFault(MetadataFault fault) { faults_.Add(std::move(fault)); }
  void ClearFaults() { faults_.Clear(); }

 private:
  struct Stream;

  Reply Setup(const dir::SetupServiceRequest& request);
  Reply Register(const dir::RegisterServiceRequest& request);
  Reply Delete(const dir::DeleteServiceRequest& request);
  Reply VolumeList(const dir::GetVolumeListRequest& request);
  Reply StatVolume(const dir::StatVolumeRequest& request);
  Reply VolumeTenant(const dir::GetVolumeTenantRequest& request);
  Reply StreamMappings(const dir::StreamVolumeMappingsRequest& request);
  Reply TerminateStream(
      const dir::TerminateStreamVolumeMappingsRequest& request);
  Reply WhoAmI(const Call& call);
  // Hands the change to every open stream and forgets the expired ones;
  // mu_ held.
  void Broadcast(const dir::VolumeNameMapping& mapping) REQUIRES(mu_);

  MetadataFaults faults_;
  mutable std::mutex mu_;
  dir::SetupServiceResponse setup_answer_ GUARDED_BY(mu_);
  std::vector<dir::SetupServiceRequest> setups_ GUARDED_BY(mu_);
  std::map<std::string, dir::RegisterServiceRequest> registrations_
      GUARDED_BY(mu_);
  std::map<std::string, RegisteredVolumeEntry> volumes_ GUARDED_BY(mu_);
  bool streaming_supported_ GUARDED_BY(mu_) = true;
  // Held by the streams' polls: a stream whose connection closed, or that
  // ended, expires here.
  std::map<std::string, std::weak_ptr<Stream>> streams_ GUARDED_BY(mu_);
  std::string tenant_of_user_ GUARDED_BY(mu_);
};

}  // namespace varnelo::cluster

#endif  // VARNELO_TESTING_CLUSTER_REGISTRY_SERVICES_H_
