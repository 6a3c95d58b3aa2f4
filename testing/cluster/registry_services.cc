// Copyright the libvarnelo authors.

#include "registry_services.h"

#include <deque>
#include <utility>

#include "registry/DIRTYPES.pb.h"
#include "registry/USERMGMT.pb.h"

namespace varnelo::cluster {

// One held-open volume-mapping stream: the changes not yet sent, and
// whether it was terminated. Shared with the stream's polls.
struct RegistryServices::Stream {
  std::mutex mu;
  std::deque<dir::VolumeNameMapping> pending GUARDED_BY(mu);
  bool ended GUARDED_BY(mu) = false;
};

namespace {

// How often a held-open stream looks for changes.
constexpr std::chrono::milliseconds kStreamPollInterval(20);

// A handler that consults the registry's faults first.
template <typename Request, typename F>
Handler WithFaults(MetadataFaults* faults, std::string method, F f) {
  return [faults, method = std::move(method), f](Call& call) -> Reply {
    const std::optional<MetadataFault> fault = faults->Take(method);
    if (fault.has_value()) {
      if (fault->drop_connection) return Reply::Reset();
      if (fault->silent) return Reply::None();
      if (fault->error.has_value()) {
        return std::move(Reply::Error(*fault->error,
                                      "injected " + method + " error",
                                      fault->posix_errno)
                             .WithDelay(fault->delay));
      }
    }
    Request request;
    if (!request.ParseFromString(call.message)) {
      return Reply::Error(pbrpc::INVALID_ARGUMENTS,
                          "request message does not parse",
                          pbrpc::POSIX_ERROR_EINVAL);
    }
    Reply reply = f(request, call);
    if (fault.has_value()) {
      if (fault->drop_after_run) return Reply::Reset();
      reply.WithDelay(fault->delay);
    }
    return reply;
  };
}

dir::VolumeNameMapping MappingOf(const RegisteredVolumeEntry& volume) {
  dir::VolumeNameMapping mapping;
  mapping.set_uuid(volume.uuid);
  mapping.set_name(volume.name);
  mapping.set_tenant_id(volume.tenant_id);
  mapping.set_tenant_name(volume.tenant_name);
  return mapping;
}

}  // namespace

RegistryServices::RegistryServices(RpcPeer* peer) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    setup_answer_.set_cluster_uuid("test-cluster");
    auto* revision = setup_answer_.add_minimal_revision();
    revision->set_service_type(dir::METADATA_SERVICE);
    revision->set_revision(1);
  }
  peer->Register(kServiceRegistryInterfaceId, kSetupServiceProcId,
                 WithFaults<dir::SetupServiceRequest>(
                     &faults_, "setupService",
                     [this](const auto& r, const Call&) { return Setup(r); }));
  peer->Register(
      kServiceRegistryInterfaceId, kRegisterServiceProcId,
      WithFaults<dir::RegisterServiceRequest>(
          &faults_, "registerService",
          [this](const auto& r, const Call&) { return Register(r); }));
  peer->Register(kServiceRegistryInterfaceId, kDeleteServiceProcId,
                 WithFaults<dir::DeleteServiceRequest>(
                     &faults_, "deleteService",
                     [this](const auto& r, const Call&) { return Delete(r); }));
  peer->Register(
      kVolumeRegistryInterfaceId, kGetVolumeListProcId,
      WithFaults<dir::GetVolumeListRequest>(
          &faults_, "getVolumeList",
          [this](const auto& r, const Call&) { return VolumeList(r); }));
  peer->Register(
      kVolumeRegistryInterfaceId, kStatVolumeProcId,
      WithFaults<dir::StatVolumeRequest>(
          &faults_, "statVolume",
          [this](const auto& r, const Call&) { return StatVolume(r); }));
  peer->Register(
      kVolumeRegistryInterfaceId, kGetVolumeTenantProcId,
      WithFaults<dir::GetVolumeTenantRequest>(
          &faults_, "getVolumeTenant",
          [this](const auto& r, const Call&) { return VolumeTenant(r); }));
  peer->Register(
      kVolumeRegistryInterfaceId, kStreamVolumeMappingsProcId,
      WithFaults<dir::StreamVolumeMappingsRequest>(
          &faults_, "streamVolumeMappings",
          [this](const auto& r, const Call&) { return StreamMappings(r); }));
  peer->Register(
      kVolumeRegistryInterfaceId, kTerminateStreamVolumeMappingsProcId,
      WithFaults<dir::TerminateStreamVolumeMappingsRequest>(
          &faults_, "terminateStreamVolumeMappings",
          [this](const auto& r, const Call&) { return TerminateStream(r); }));
  peer->Register(kUserManagementInterfaceId, kWhoAmIProcId,
                 WithFaults<dir::WhoAmIRequest>(
                     &faults_, "whoAmI", [this](const auto&, const Call& call) {
                       return WhoAmI(call);
                     }));
}

RegistryServices::~RegistryServices() {
  // Open streams end with the registry.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, weak] : streams_) {
    if (const std::shared_ptr<Stream> stream = weak.lock()) {
      std::lock_guard<std::mutex> stream_lock(stream->mu);
      stream->ended = true;
    }
  }
}

void RegistryServices::SetSetupAnswer(dir::SetupServiceResponse answer) {
  std::lock_guard<std::mutex> lock(mu_);
  setup_answer_ = std::move(answer);
}

dir::SetupServiceResponse RegistryServices::setup_answer() const {
  std::lock_guard<std::mutex> lock(mu_);
  return setup_answer_;
}

std::map<std::string, dir::RegisterServiceRequest>
RegistryServices::registrations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registrations_;
}

std::vector<dir::SetupServiceRequest> RegistryServices::setups() const {
  std::lock_guard<std::mutex> lock(mu_);
  return setups_;
}

void RegistryServices::SetVolume(const RegisteredVolumeEntry& volume) {
  std::lock_guard<std::mutex> lock(mu_);
  volumes_[volume.uuid] = volume;
  Broadcast(MappingOf(volume));
}

void RegistryServices::RemoveVolume(const std::string& uuid) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = volumes_.find(uuid);
  if (it == volumes_.end()) {
    return;
  }
  dir::VolumeNameMapping mapping = MappingOf(it->second);
  mapping.set_deleted(true);
  volumes_.erase(it);
  Broadcast(mapping);
}

void RegistryServices::Broadcast(const dir::VolumeNameMapping& mapping) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    const std::shared_ptr<Stream> stream = it->second.lock();
    if (stream == nullptr) {
      it = streams_.erase(it);
      continue;
    }
    std::lock_guard<std::mutex> stream_lock(stream->mu);
    stream->pending.push_back(mapping);
    ++it;
  }
}

void RegistryServices::SetStreamingSupported(bool supported) {
  std::lock_guard<std::mutex> lock(mu_);
  streaming_supported_ = supported;
}

size_t RegistryServices::open_streams() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t open = 0;
  for (const auto& [id, weak] : streams_) {
    open += weak.expired() ? 0 : 1;
  }
  return open;
}

void RegistryServices::SetTenantOfUser(std::string tenant_id) {
  std::lock_guard<std::mutex> lock(mu_);
  tenant_of_user_ = std::move(tenant_id);
}

Reply RegistryServices::Setup(const dir::SetupServiceRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  setups_.push_back(request);
  return Reply::Success(setup_answer_);
}

Reply RegistryServices::Register(const dir::RegisterServiceRequest& request) {
  if (request.service_uuid().empty()) {
    return Reply::Error(pbrpc::INVALID_ARGUMENTS, "no service UUID",
                        pbrpc::POSIX_ERROR_EINVAL);
  }
  std::lock_guard<std::mutex> lock(mu_);
  registrations_[request.service_uuid()] = request;
  return Reply::Success(dir::RegisterServiceResponse());
}

Reply RegistryServices::Delete(const dir::DeleteServiceRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  if (registrations_.erase(request.service_uuid()) == 0) {
    return Reply::Error(pbrpc::ENTITY_NOT_FOUND,
                        "no service " + request.service_uuid());
  }
  return Reply::Success(dir::DeleteServiceResponse());
}

Reply RegistryServices::VolumeList(const dir::GetVolumeListRequest& request) {
  dir::GetVolumeListResponse response;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [uuid, volume] : volumes_) {
    if (request.tenant_domain().empty() ||
        request.tenant_domain() == volume.tenant_name ||
        request.tenant_domain() == volume.tenant_id) {
      *response.add_volume() = MappingOf(volume);
    }
  }
  return Reply::Success(response);
}

Reply RegistryServices::StatVolume(const dir::StatVolumeRequest& request) {
  dir::StatVolumeResponse response;
  std::lock_guard<std::mutex> lock(mu_);
  int64_t available = 0;
  for (const std::string& uuid : request.volume_uuid()) {
    const auto it = volumes_.find(uuid);
    if (it == volumes_.end()) {
      return Reply::Error(pbrpc::ENTITY_NOT_FOUND, "no volume " + uuid,
                          pbrpc::POSIX_ERROR_ENOENT);
    }
    auto* record = response.add_stat_record();
    record->set_bsize(it->second.bsize);
    record->set_blocks(it->second.blocks);
    record->set_bavail(it->second.available_blocks);
    record->set_fsid(uuid);
    record->set_namemax(255);
    record->set_inodes(it->second.inodes);
    available += it->second.available_blocks * it->second.bsize;
  }
  response.set_logical_available_bytes(available);
  return Reply::Success(response);
}

Reply RegistryServices::VolumeTenant(
    const dir::GetVolumeTenantRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = volumes_.find(request.volume_uuid());
  if (it == volumes_.end()) {
    return Reply::Error(pbrpc::ENTITY_NOT_FOUND,
                        "no volume " + request.volume_uuid(),
                        pbrpc::POSIX_ERROR_ENOENT);
  }
  dir::GetVolumeTenantResponse response;
  response.set_tenant_domain(it->second.tenant_name);
  return Reply::Success(response);
}

namespace {

// The stream's next step: its final answer once it was terminated, its
// pending changes as interim responses, or nothing yet.
template <typename StreamPtr>
std::optional<Reply> PollStream(const StreamPtr& stream) {
  std::lock_guard<std::mutex> lock(stream->mu);
  if (stream->ended) {
    return Reply::Success(dir::StreamVolumeMappingsResponse());
  }
  if (stream->pending.empty()) {
    return std::nullopt;
  }
  Reply next = Reply::Later([stream] { return PollStream(stream); },
                            kStreamPollInterval);
  for (const dir::VolumeNameMapping& mapping : stream->pending) {
    dir::StreamVolumeMappingsResponse change;
    *change.add_volume_name_mapping() = mapping;
    change.set_full_update(false);
    next.WithInterim(change.SerializeAsString());
  }
  stream->pending.clear();
  return next;
}

}  // namespace

Reply RegistryServices::StreamMappings(
    const dir::StreamVolumeMappingsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!streaming_supported_) {
    return Reply::Error(pbrpc::INVALID_PROC_ID,
                        "streamVolumeMappings is not served");
  }
  if (request.stream_id().empty()) {
    return Reply::Error(pbrpc::INVALID_ARGUMENTS, "no stream id",
                        pbrpc::POSIX_ERROR_EINVAL);
  }
  std::erase_if(streams_,
                [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<Stream>& slot = streams_[request.stream_id()];
  if (const std::shared_ptr<Stream> older = slot.lock()) {
    // The same id again replaces the older stream, which ends.
    std::lock_guard<std::mutex> stream_lock(older->mu);
    older->ended = true;
  } else if (streams_.size() > kMaxVolumeStreams) {
    streams_.erase(request.stream_id());
    return Reply::Error(pbrpc::NOT_ENOUGH_RESOURCES, "too many streams");
  }
  auto stream = std::make_shared<Stream>();
  slot = stream;
  dir::StreamVolumeMappingsResponse full;
  for (const auto& [uuid, volume] : volumes_) {
    *full.add_volume_name_mapping() = MappingOf(volume);
  }
  full.set_full_update(true);
  return std::move(
      Reply::Later([stream] { return PollStream(stream); }, kStreamPollInterval)
          .WithInterim(full.SerializeAsString()));
}

Reply RegistryServices::TerminateStream(
    const dir::TerminateStreamVolumeMappingsRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = streams_.find(request.stream_id());
  if (it != streams_.end()) {
    if (const std::shared_ptr<Stream> stream = it->second.lock()) {
      std::lock_guard<std::mutex> stream_lock(stream->mu);
      stream->ended = true;
    }
    streams_.erase(it);
  }
  return Reply::Success(dir::TerminateStreamVolumeMappingsResponse());
}

Reply RegistryServices::WhoAmI(const Call& call) {
  const pbrpc::UserCredentials& credentials =
      call.header.request_header().delegation_credentials();
  dir::WhoAmIResponse response;
  response.set_username(credentials.username());
  for (const std::string& group : credentials.groups()) {
    response.add_group(group);
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!tenant_of_user_.empty()) {
    response.set_tenant_id(tenant_of_user_);
  }
  return Reply::Success(response);
}

}  // namespace varnelo::cluster
