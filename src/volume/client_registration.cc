// Copyright the libvarnelo authors.
//
// Registration of the client as a service at the registry, the version
// check against the metadata service, deregistration and whoAmI.

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/version.h"
#include "crash/break_pad.h"
#include "metrics/scalar_metrics.h"
#include "net/host_names.h"
#include "net/name_resolution.h"
#include "options/options.h"
#include "rdma/verbs_contexts.h"
#include "registry/DIRREGISTRY.stub.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/USERMGMT.stub.h"
#include "rpc/access_key_repository.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/operation_context.h"
#include "threads/rpc_retry_mode.h"
#include "volume/client_core_settings.h"
#include "volume/client_implementation.h"
#include "volume/registry_overrides.h"

namespace varnelo {
namespace {

constexpr char kTooNewText[] =
    "This client is too new and not compatible with the metadata service "
    "version. "
    "Update your Varnelo services!";
constexpr int64_t kRegisteredServiceRevision = 1;

bool IsLocalhost(const std::string& address) {
  return address == "127.0.0.1" || address == "::1";
}

}  // namespace

bool ClientImplementation::CheckServiceVersion(const char* address, int port) {
  if (service_type_ != kClientServiceType &&
      service_type_ != kNfsProxyServiceType) {
    return false;
  }
  try {
    RegisterAsService(address, port);
    MutexLock lock(&mutex_);
    if (metadata_minimal_revision_ <= 0) {
      VN_LOG(kLogError) << kTooNewText;
      throw VarneloException(kTooNewText);
    }
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to register as service: " << e.what();
    return false;
  }
  return true;
}

void ClientImplementation::RegisterAsService(const char* address, int port) {
  if (registered_as_service_.load()) return;
  if (client_uuid_.empty()) {
    VN_LOG(kLogError) << "Could not register as service. Please set UUID in "
                         "service configuration.";
    return;
  }
  VN_CHECK(service_client_ != nullptr) << "Registry client is NULL";
  std::string hostname =
      !options_->hostname.empty() ? options_->hostname : GetLocalHostname();
  if (hostname.empty()) {
    const std::string text =
        "!hostname.empty() has failed: Can't determine hostname: fix host "
        "setup or set "
        "manually with --hostname";
    VN_LOG(kLogError) << "Throwing as " << text;
    throw VarneloException(text);
  }
  std::set<std::string> addresses = ResolveHostname(hostname);
  if (addresses.empty() && !options_->http_bind_address.empty()) {
    addresses.insert(options_->http_bind_address);
  }
  if (addresses.empty()) {
    VN_LOG(kLogError)
        << "Failed to register as service: Cannot resolve hostname " << hostname
        << ". Use mount option http-bind-address";
    return;
  }
  dir::SetupServiceResponse setup;
  if (!SetupService(hostname, &setup)) return;

  dir::RegisterServiceRequest request;
  request.set_service_uuid(client_uuid_);
  if (setup.has_cluster_uuid()) {
    GetClientIdentityMetrics().service_cluster_uuid.Set(setup.cluster_uuid());
    if (crash_handler_ != nullptr)
      crash_handler_->SetClusterUuid(setup.cluster_uuid());
  }
  if (address != nullptr) {
    dir::db::NetworkEndpoint* endpoint =
        request.mutable_additional_service_address();
    endpoint->set_ip_address(address);
    endpoint->set_port(port);
    endpoint->set_protocol(dir::db::NetworkEndpoint::NFS);
  }
  if (http_server_.IsRunning()) {
    FillStatusServerEndpoint(
        hostname, std::vector<std::string>(addresses.begin(), addresses.end()),
        &request);
  }
  VerbsContexts* verbs = VerbsContexts::Get();
  request.set_rdma_enabled(verbs != nullptr && verbs->count() > 0);

  dir::RegisterServiceResponse response;
  RpcControl control;
  service_client_->registerService(&control, &request, &response);
  control.Wait();
  SetServiceUuid(client_uuid_);
  registered_as_service_.store(true);
  VN_LOG(kLogInfo) << "Registered as service (uuid " << client_uuid_ << ")";
}

bool ClientImplementation::SetupService(const std::string& hostname,
                                        dir::SetupServiceResponse* response) {
  dir::SetupServiceRequest request;
  request.set_hostname(hostname);
  request.set_service_uuid(client_uuid_);
  request.set_service_type(
      static_cast<dir::ServiceOrDeviceType>(service_type_));
  request.set_release_version(GetShortVersionString());
  request.set_service_revision(kRegisteredServiceRevision);
  RpcControl control;
  service_client_->setupService(&control, &request, response);
  control.Wait();

  if (crash_handler_ != nullptr && response->has_client_config() &&
      response->client_config().has_upload_minidumps()) {
    const bool upload = response->client_config().upload_minidumps();
    VN_LOG(kLogInfo) << "Automatic minidump upload "
                     << (upload ? "enabled" : "disabled")
                     << " by global system configuration";
    crash_handler_->SetUploadEnabled(upload);
  }
  if (!response->failure_domain_path().empty()) {
    VN_LOG(kLogInfo) << "Located in failure domain "
                     << response->failure_domain_path();
    rpc_channel_factory_->SetFailureDomain(response->failure_domain_path());
  }
  for (const auto& constant : response->global_constant()) {
    ApplyRegistryOverride(constant.name(), constant.value());
  }
  MutexLock lock(&mutex_);
  metadata_minimal_revision_ = 0;
  for (const auto& revision : response->minimal_revision()) {
    if (revision.service_type() == dir::METADATA_SERVICE) {
      metadata_minimal_revision_ = revision.revision();
      break;
    }
  }
  return metadata_minimal_revision_ > 0;
}

void ClientImplementation::FillStatusServerEndpoint(
    const std::string& hostname, const std::vector<std::string>& addresses,
    dir::RegisterServiceRequest* request) {
  const std::string bind_address = http_server_.GetAddress();
  std::string ip_address;
  if (bind_address == "0.0.0.0" || bind_address == "::0" ||
      bind_address == "::") {
    VN_CHECK(!addresses.empty());
    ip_address = addresses.front();
    if (IsLocalhost(ip_address)) {
      VN_LOG(kLogWarning)
          << "Hostname resolves to a localhost address. Status Pages will not "
             "be "
             "accessible from the Web Console. Please ensure that \""
          << hostname
          << "\" resolves to the public ip address of the machine. This is "
             "likely an "
             "issue with /etc/hosts or DNS.";
    }
  } else {
    ip_address = bind_address;
    if (IsLocalhost(ip_address)) {
      VN_LOG(kLogWarning) << "HTTP status page server is bound to "
                          << ip_address
                          << " which is not reachable from the WebConsole";
    }
  }
  dir::db::NetworkEndpoint* endpoint = request->mutable_status_server();
  endpoint->set_ip_address(ip_address);
  endpoint->set_port(http_server_.GetPort());
  endpoint->set_protocol(dir::db::NetworkEndpoint::HTTP);
  VN_LOG(kLogInfo) << "Announcing HTTP status server address " << ip_address;
}

void ClientImplementation::DeleteService() {
  if (!registered_as_service_.load() || client_uuid_.empty()) return;
  VN_CHECK(service_client_ != nullptr) << "Registry client is NULL";
  dir::DeleteServiceRequest request;
  request.set_service_uuid(client_uuid_);
  request.set_deregister_available_service(true);
  dir::DeleteServiceResponse response;
  RpcControl control;
  control.SetRetryMode(kRpcRetryModeNever);
  service_client_->deleteService(&control, &request, &response);
  control.Wait();
  registered_as_service_.store(false);
  VN_LOG(kLogInfo) << "Unregistered from Registry (uuid " << client_uuid_
                   << ")";
}

dir::WhoAmIResponse ClientImplementation::whoAmI() {
  MutexLock lock(&user_management_mutex_);
  if (user_management_ == nullptr) {
    user_management_ = std::make_unique<dir::UserManagement>(
        rpc_channel_factory_->CreateChannel({registry_target_}).release());
  }
  OperationContext* context = OperationContext::Current();
  // Called by the application's thread: a missing context is the caller's
  // fault, not the end of the process.
  if (context == nullptr) {
    throw PosixErrorException(EINVAL, "No operation context");
  }
  const std::string key =
      AccessKeyRepository::Get().GetAccessKeyIdForUid(context->uid());
  if (key.empty())
    throw PosixErrorException(EINVAL, "No access key registered");
  pbrpc::UserCredentials credentials;
  credentials.set_access_key_id(key);
  RpcControl control;
  control.SetUserCredentials(credentials);
  dir::WhoAmIRequest request;
  dir::WhoAmIResponse response;
  user_management_->whoAmI(&control, &request, &response);
  control.Wait();
  return response;
}

}  // namespace varnelo
