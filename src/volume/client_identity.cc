// Copyright the libvarnelo authors.
//
// The identity metrics of the client core and the check of the process's
// resource limits, both run by the constructor.

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/join_numbers.h"
#include "base/log.h"
#include "base/system_info.h"
#include "base/version.h"
#include "crash/break_pad.h"
#include "metrics/scalar_metrics.h"
#include "net/host_names.h"
#include "net/ssl_options.h"
#include "options/options.h"
#include "registry/DIRTYPES.pb.h"
#include "volume/client_core_settings.h"
#include "volume/client_implementation.h"

namespace varnelo {
namespace {

constexpr rlim_t kRecommendedProcessLimit = 16384;

std::string EffectiveUserName() {
  struct passwd entry;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof(buffer), &found) != 0 ||
      found == nullptr) {
    return "";
  }
  return found->pw_name;
}

std::string JoinedRegistryAddresses(const std::vector<std::string>& addresses) {
  std::string joined;
  for (const std::string& address : addresses) {
    if (!joined.empty()) joined += ",";
    joined += address;
  }
  return joined;
}

}  // namespace

void ClientImplementation::BuildIdentity() {
  const ClientIdentityMetrics& metrics = GetClientIdentityMetrics();
  metrics.service_uuid.Set(client_uuid_);
  const std::string type_name =
      dir::ServiceOrDeviceType_IsValid(service_type_)
          ? dir::ServiceOrDeviceType_Name(
                static_cast<dir::ServiceOrDeviceType>(service_type_))
          : "";
  metrics.service_type.Set(type_name + " (" + std::to_string(service_type_) +
                           ")");
  // Only a client certificate names a tenant; a CA alone does not.
  const bool client_certificate =
      options_->HasPemFromConfiguration() || options_->HasPemFromFiles() ||
      options_->HasPkcs12FromConfiguration() || options_->HasPkcs12File();
  if (client_certificate) {
    std::shared_ptr<rpc::SSLOptions> ssl = options_->CreateSSLOptions();
    if (ssl != nullptr) {
      const auto [has_tenant, tenant] = ssl->GetTenantDomain();
      if (has_tenant) {
        has_tenant_domain_ = true;
        tenant_domain_ = tenant;
        VN_LOG(kLogInfo) << "Using tenant domain: '" << tenant_domain_ << "'";
      }
    }
  }
  const std::string hostname = GetLocalHostname();
  metrics.hostname.Set(hostname);
  metrics.version.Set(GetFullVersionString());
  metrics.mount_point.Set(options_->canonical_mount_point_);
  metrics.mount_user.Set(EffectiveUserName());
  metrics.registry.Set(JoinedRegistryAddresses(options_->registry_addresses_));
  metrics.kernel_version.Set(JoinNumbers(GetKernelVersion(), "."));
  metrics.os_name.Set(GetLinuxDistribution());
  metrics.package_os_name.Set(GetPackageOsName());
  if (crash_handler_ != nullptr) {
    crash_handler_->SetHostname(hostname);
    crash_handler_->SetClientUuid(client_uuid_);
    crash_handler_->SetMountPoint(options_->canonical_mount_point_);
  }
}

void ClientImplementation::WarnIfProcessLimitLow() {
  struct rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  rlim_t open_files = files.rlim_cur;
  const uint64_t wanted = options_->limit_nofile;
  if (wanted != 0 && files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) files.rlim_max = wanted;
    files.rlim_cur = wanted;
    open_files = wanted;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
      VN_LOG(kLogError)
          << "Failed to set limit specified via option limit-nofile=" << wanted
          << ": " << std::strerror(errno);
    }
  }
  if (open_files < kRecommendedProcessLimit) {
    VN_LOG(kLogError)
        << "The limit for number of open files (\"ulimit -n\"), which includes "
           "things "
           "like the number of TCP connections the client can maintain, is set "
           "to "
        << open_files << ". "
        << "If this limit is hit, opening TCP connections will fail. "
        << "Set to at least " << kRecommendedProcessLimit
        << "using systemd overrides, change the global system settings or use "
           "the "
           "limit-nofile= option when trying to mount using /etc/fstab.";
  }
  struct rlimit processes;
  getrlimit(RLIMIT_NPROC, &processes);
  if (processes.rlim_cur < kRecommendedProcessLimit) {
    VN_LOG(kLogWarning) << "Your limit for number of processes per user is low "
                           "(\"ulimit -u\") is set to "
                        << processes.rlim_cur
                        << ". Depending on the number of processes you are "
                           "running as the same user, this "
                           "may be too low for Varnelo to function and should "
                           "be set to at least "
                        << kRecommendedProcessLimit
                        << ". This is usually done by the service files. If "
                           "you use the client in other "
                           "ways you have to ensure this yourself. The client "
                           "continues to run now but "
                           "may shutdown when running into resource limits.";
  }
}

}  // namespace varnelo
