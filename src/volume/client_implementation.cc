// Copyright the libvarnelo authors.
//
// Construction, Start, Shutdown, the destructor and the status pages of
// the client core. Registration is in client_registration.cc, the volumes
// in client_volumes.cc, the identity in client_identity.cc.

#include "volume/client_implementation.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/global_constant.h"
#include "base/log.h"
#include "base/string_utils.h"
#include "crash/break_pad.h"
#include "crash/break_pad_status_page.h"
#include "file/pattern_detector_config_status_page.h"
#include "file/pattern_detector_ng_config.h"
#include "metrics/metrics_status_page.h"
#include "metrics/prometheus_exporter.h"
#include "metrics/scalar_metrics.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "net/buffer_pool_status_page.h"
#include "net/endpoint_monitor_status_page.h"
#include "options/client_uuid.h"
#include "options/options.h"
#include "rdma/queue_pair_status_page.h"
#include "registry/DIRREGISTRY.stub.h"
#include "registry/DIRTYPES.pb.h"
#include "registry/DIRVOLUMES.stub.h"
#include "registry/USERMGMT.stub.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_status_page.h"
#include "rpc/target_cache.h"
#include "rpc/time_sync_updater.h"
#include "tasks/registered_timer.h"
#include "tasks/thread_pool_status_page.h"
#include "tasks/timer_status_page.h"
#include "time/clock.h"
#include "time/sleep.h"
#include "util/logging/logging.h"
#include "util/metrics_pusher/metric_pusher.h"
#include "util/oft/open_file_table.h"
#include "util/status/http_landing_page.h"
#include "util/status/log_buffer.h"
#include "volume/client_core_settings.h"
#include "volume/multi_volume_operations.h"
#include "volume/prefetch_application_filter.h"
#include "volume/tenant_volumes.h"
#include "volume/volume_handle.h"
#include "volume/volume_list_subscription.h"

namespace varnelo {
namespace {

bool IsPushingServiceType(int32_t type) {
  return type == ClientImplementation::kClientServiceType ||
         type == ClientImplementation::kNfsProxyServiceType;
}

std::string ServiceTypeName(int32_t type) {
  return dir::ServiceOrDeviceType_IsValid(type)
             ? dir::ServiceOrDeviceType_Name(
                   static_cast<dir::ServiceOrDeviceType>(type))
             : std::to_string(type);
}

void UncaughtExceptionTerminateHandler() {
  HandleUncaughtExceptionsAndMaybeExit(0);
}

std::vector<std::string> SplitKeepingEmpty(const std::string& text,
                                           char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    parts.push_back(
        text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

// The pages served for the whole process, registered by every client core.
std::vector<StatusServerPage*> ClientImplementation::ProcessWidePages() {
  return {RpcStatusPage::Get(),
          MetricsStatusPage::Get(),
          PrometheusMetricsExporterPage::Get(),
          rpc::EndpointMonitorStatusPage::Get(),
          ResolverStatuspage::Get(),
          ThreadPoolStatusPage::Get(),
          TimerStatusPage::Get(),
          util::LogBuffer::Get(),
          OpenFileTableStatusPage::Get(),
          BufferPoolStatusPage::Get(),
          PatternDetectorConfigStatusPage::Get(),
          QueuePairStatusPage::Get()};
}

ClientImplementation::ClientImplementation(RpcChannelFactory* factory,
                                           Options* options,
                                           int32_t service_type,
                                           BreakPad* crash_handler,
                                           ClientMount* mount)
    : options_(options),
      multi_volume_(options->volume_.empty()),
      registry_target_(IsPushingServiceType(service_type) ? "registry-client:"
                                                          : "registry:"),
      address_translator_(
          UINT64_MAX, kTranslatorPartitions,
          multi_volume_ && !AreHierarchicalVolumesEnabled() ? 1 : 0),
      rpc_channel_factory_(factory),
      service_type_(service_type),
      crash_handler_(crash_handler),
      mount_(mount) {
  std::set_terminate(&UncaughtExceptionTerminateHandler);
  client_uuid_ = !options_->uuid.empty()
                     ? options_->uuid
                     : GenerateClientUuid(options_->canonical_mount_point_);
  if (crash_handler_ != nullptr)
    crash_handler_->SetStatusServer(&status_server_);
  BuildIdentity();
  WarnIfProcessLimitLow();
  if (options_->enable_access_contexts) {
    if (geteuid() == 0) {
      VN_LOG(kLogInfo) << "Enabling access contexts";
      access_contexts_enabled_ = true;
    } else {
      VN_LOG(kLogWarning) << "mount.varnelo must be started as root to enable "
                             "access contexts in volume name";
    }
  }
  ParseImpersonation();
  volume_registry_ = std::make_unique<dir::VolumeRegistry>(
      rpc_channel_factory_->CreateChannel({registry_target_}).release());
  service_client_ = std::make_unique<dir::DirectoryServiceRegistry>(
      rpc_channel_factory_->CreateChannel({registry_target_}).release());
  volume_list_subscription_ = std::make_shared<VolumeListSubscription>(
      client_uuid_, tenant_domain_, volume_registry_.get(),
      /*force_polling=*/false);
  if (AreHierarchicalVolumesEnabled()) {
    address_translator_.UpdateVolumeMapping(kMultiVolumeRootName, "", 0);
  }
  BuildApplicationFilter();
  if (AreHierarchicalVolumesEnabled()) {
    multi_volume_operations_ = std::make_shared<MultiVolumeOperations>(
        options_, volume_registry_.get(), this, volume_list_subscription_,
        application_filter_.get());
  }
}

void ClientImplementation::ParseImpersonation() {
  if (options_->as_user.empty()) return;
  const std::vector<std::string> parts =
      SplitKeepingEmpty(options_->as_user, ':');
  if (parts.size() != 2) {
    VN_LOG(kLogError) << "Invalid --as-user value, must be username:groupname.";
    return;
  }
  if (geteuid() != 0) {
    VN_LOG(kLogWarning)
        << "mount.varnelo must be started as priviledged user to "
        << "impersonate a user with --as-user";
    return;
  }
  as_user_ = parts[0];
  as_group_ = parts[1];
  VN_LOG(kLogInfo) << "Impersonating user " << as_user_ << ", group "
                   << as_group_;
}

void ClientImplementation::BuildApplicationFilter() {
  std::string names = IgnoreForFilePrefetch();
  if (names.empty()) return;
  std::transform(
      names.begin(), names.end(), names.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> applications;
  for (std::string& part : SplitKeepingEmpty(names, ',')) {
    if (!part.empty()) applications.push_back(std::move(part));
  }
  application_filter_ =
      std::make_unique<PrefetchApplicationFilter>(std::move(applications));
}

ClientImplementation::~ClientImplementation() {
  {
    ReaderLock lock(&open_volumes_mutex_);
    if (!open_volumes_.empty())
      VN_LOG(kLogError) << "Not all volumes were closed.";
  }
  if (crash_handler_ != nullptr) crash_handler_->SetStatusServer(nullptr);
  if (mount_ != nullptr) mount_->OnClientDestroyed();
  {
    // The tenant lists unregister from subscriptions that they and this
    // object own; they go before the main subscription.
    MutexLock lock(&tenant_volumes_mutex_);
    tenant_volumes_.clear();
  }
}

bool ClientImplementation::AreHierarchicalVolumesEnabled() {
  return HierarchicalVolumesEnabled();
}

void ClientImplementation::Start() {
  for (GlobalConstantInterface* constant : *GetGlobalConstants()) {
    if (constant->IsDefault()) continue;
    VN_LOG(kLogInfo) << "GlobalConstant " << constant->name() << " is set to "
                     << constant->ValueToString()
                     << " (default=" << constant->DefaultValueToString() << ")";
  }
  VN_CHECK(!client_uuid_.empty());
  StartMetricPusher();
  open_file_table_ = OpenFileTableStatusPage::Get();
  open_file_table_->SetPathResolver([this](const std::string& volume_uuid,
                                           int64_t parent_id, int64_t file_id) {
    PathResolution resolution;
    resolution.path = ResolvePathname(
        volume_uuid, parent_id, file_id_t(static_cast<uint64_t>(file_id)));
    resolution.complete = !resolution.path.empty();
    return resolution;
  });
  open_file_table_->Start();
  if (multi_volume_ && CloseUnusedVolumesEnabled()) {
    close_unused_volumes_timer_ = std::make_shared<RegisteredTimer>(
        "ClientImplementation::CloseUnusedVolumes",
        [this] { CloseUnusedVolumes(); });
    GetDefaultTimer()->ScheduleWithDefaultJitter(close_unused_volumes_timer_,
                                                 kCloseUnusedVolumesIntervalMs);
  }
  log_flush_timer_ = std::make_shared<RegisteredTimer>(
      "PeriodicLogFlush", [this] { PeriodicLogFlush(); });
  GetDefaultTimer()->ScheduleWithDefaultJitter(log_flush_timer_,
                                               kLogFlushIntervalMs);
  if (!options_->no_statuspage_server) {
    http_server_.Start(
        options_->http_bind_address, options_->http_port,
        [this](const std::string& path, std::string* content_type) {
          return status_server_.HandleRequest(path, content_type);
        });
  } else {
    VN_LOG(kLogInfo) << "HTTP Statuspage server disabled";
  }
  RegisterStatusPages();
  GetPatternDetectorConfig();
  if (mount_ != nullptr) {
    mount_->OnMountEstablished();
    VN_LOG(kLogInfo) << "Mount point " << options_->mount_point_
                     << " established";
  }
  if (options_->no_timesync) {
    TimeSyncUpdater::Get()->InitializeDisabled();
  } else {
    TimeSyncUpdater::Get()->Initialize(rpc_channel_factory_);
  }
  GetClientIdentityMetrics().global_starttime_millis.Set(
      Clock::Get()->NowRealtimeMillis());
  if (multi_volume_operations_ != nullptr) multi_volume_operations_->Start();
  if (!options_->no_volume_list) volume_list_subscription_->Start();
}

void ClientImplementation::StartMetricPusher() {
  const bool pushing_allowed = IsPushingServiceType(service_type_);
  auto sink = std::make_unique<metrics::MetricsDataSinkService>(
      rpc_channel_factory_->CreateChannel({"registry-client:"}).release());
  metric_pusher_ = std::make_unique<MetricPusher>(
      pushing_allowed ? client_uuid_ : "", std::move(sink));
  if (!pushing_allowed) {
    VN_LOG(kLogInfo) << "Metric pushes disabled for "
                     << "service type " << ServiceTypeName(service_type_);
  } else if (options_->no_metric_pushes) {
    VN_LOG(kLogInfo) << "Metric pushes disabled by options";
  } else {
    metric_pusher_->Start();
  }
}

void ClientImplementation::RegisterStatusPages() {
  RpcStatusPage::ApplyConfiguredVerbosity();
  status_server_.RegisterPages(ProcessWidePages());
  status_server_.RegisterPages(
      {&constants_page_, &jemalloc_page_, &users_page_});
  if (crash_handler_ != nullptr) {
    status_server_.Register(BreakPadStatusPage::Get("client", crash_handler_));
  }
  if (service_type_ == kNfsProxyServiceType)
    status_server_.Register(&nfs_page_);
  // Owned by this client: a page of the process would keep pointing at the
  // status server of the first client after it is gone.
  landing_page_ =
      std::make_unique<HttpLandingPage>(&status_server_, "/", client_uuid_,
                                        /*show_hidden=*/false);
  internal_landing_page_ = std::make_unique<HttpLandingPage>(
      &status_server_, "/internal", client_uuid_, /*show_hidden=*/true);
  status_server_.RegisterPages(
      {landing_page_.get(), internal_landing_page_.get()});
}

void ClientImplementation::UnregisterStatusPages() {
  status_server_.UnregisterPages(ProcessWidePages());
  status_server_.UnregisterPages(
      {&constants_page_, &jemalloc_page_, &users_page_});
  if (crash_handler_ != nullptr) {
    status_server_.Unregister(
        BreakPadStatusPage::Get("client", crash_handler_));
  }
  if (service_type_ == kNfsProxyServiceType)
    status_server_.Unregister(&nfs_page_);
  if (landing_page_ != nullptr) {
    status_server_.UnregisterPages(
        {landing_page_.get(), internal_landing_page_.get()});
  }
}

void ClientImplementation::PeriodicLogFlush() {
  Logging::Get()->Flush();
  log_flush_timer_->RescheduleWithDefaultJitter(kLogFlushIntervalMs);
}

void ClientImplementation::Shutdown() {
  if (shutdown_started_.exchange(true)) return;
  VN_LOG(kLogInfo) << "Shutdown procedure initiated";
  if (mount_ != nullptr) mount_->OnShutdownStarted();
  if (close_unused_volumes_timer_ != nullptr)
    close_unused_volumes_timer_->Cancel();
  if (log_flush_timer_ != nullptr) log_flush_timer_->Cancel();
  TimeSyncUpdater::Get()->Stop();
  MutexLock lock(&mutex_);
  try {
    DeleteService();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to deregister service: " << e.what();
  }
  if (open_file_table_ != nullptr) open_file_table_->StopTimer();
  StopAllVolumes();
  {
    MutexLock tenants(&tenant_volumes_mutex_);
    tenant_volumes_.clear();
  }
  multi_volume_operations_.reset();
  // Requests still resolving names may hold the subscription: they finish
  // with it first (bounded), and the last owner destroys it.
  const int64_t deadline =
      Clock::Get()->NowSteadyMillis() + kSubscriptionReleaseWaitMs;
  while (volume_list_subscription_.use_count() > 1 &&
         Clock::Get()->NowSteadyMillis() < deadline) {
    SleepForMilliseconds(1);
  }
  if (volume_list_subscription_.use_count() > 1) {
    VN_LOG(kLogError) << "The volume list is still in use at shutdown";
  }
  volume_list_subscription_.reset();
  if (open_file_table_ != nullptr) {
    open_file_table_->Stop();
    open_file_table_ = nullptr;
  }
  http_server_.Stop();
  if (nested_status_server_page_ != nullptr) {
    VN_CHECK(parent_status_server_ != nullptr);
    parent_status_server_->Unregister(nested_status_server_page_.get());
    nested_status_server_page_.reset();
  }
  UnregisterStatusPages();
  if (metric_pusher_ != nullptr) {
    metric_pusher_->Stop();
    metric_pusher_.reset();
  }
}

void ClientImplementation::StopAllVolumes() {
  while (true) {
    std::unordered_map<std::string, std::shared_ptr<VolumeHandle>> copy;
    {
      WriterLock lock(&open_volumes_mutex_);
      copy = open_volumes_;
    }
    if (copy.empty()) break;
    for (auto& [uuid, volume] : copy) volume->Stop();
    WriterLock lock(&open_volumes_mutex_);
    for (auto& [uuid, volume] : copy) {
      open_volumes_.erase(uuid);
      mounted_volume_uuids_.erase(uuid);
    }
    PublishMountedVolumesUnmutexed();
  }
}

void ClientImplementation::RegisterStatusServerAsChild(
    StatusServer* parent, const std::string& uri, const std::string& title) {
  VN_CHECK(parent_status_server_ == nullptr);
  VN_CHECK(nested_status_server_page_ == nullptr);
  VN_CHECK(parent != nullptr);
  parent_status_server_ = parent;
  nested_status_server_page_ =
      std::make_unique<NestedStatusServer>(&status_server_, uri, title);
  parent->Register(nested_status_server_page_.get());
}

void ClientImplementation::SetServiceUuid(const std::string& uuid) {
  MetricPusher::SetServiceUuid(uuid);
  GetClientIdentityMetrics().service_uuid.Set(uuid);
}

}  // namespace varnelo
