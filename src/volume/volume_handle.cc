// Copyright the libvarnelo authors.

#include "volume/volume_handle.h"

#include <exception>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "cache/osd_client_factory.h"
#include "metadata/MRCHIGHLEVEL.stub.h"
#include "metadata/MRCLOWLEVEL.stub.h"
#include "metadata/MRCMANAGEMENT.stub.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"
#include "volume/volume_handle_settings.h"

namespace varnelo {

struct VolumeHandle::ConfigurationCall {
  RpcControl control;
  mrc::GetEffectiveVolumeConfigurationRequest request;
  mrc::GetEffectiveVolumeConfigurationResponse response;
};

VolumeHandle::VolumeHandle(ClientImplementation* client, std::string client_uuid,
                           RpcChannelFactory* factory, std::string volume_uuid,
                           Options* options, const std::string& registry_target,
                           std::string tenant_domain,
                           const PrefetchApplicationFilter* application_filter)
    : client_(client),
      rpc_channel_factory_(factory),
      client_uuid_(std::move(client_uuid)),
      volume_uuid_(std::move(volume_uuid)),
      tenant_domain_(std::move(tenant_domain)),
      options_(options),
      application_filter_(application_filter) {
  const std::string volume_target = "volume:" + volume_uuid_;
  mrc_service_ = std::make_unique<pbrpc::MRCService>(
      factory->CreateChannel({volume_target}).release());
  posix_file_service_ = std::make_unique<pbrpc::PosixFileService>(
      factory->CreateChannel({volume_target}).release());
  mrc_management_ = std::make_unique<mrc::MrcManagement>(
      factory->CreateChannel({volume_target}).release());
  volume_registry_ = std::make_unique<dir::VolumeRegistry>(
      factory->CreateChannel({registry_target}).release());
  osd_client_factory_ = std::make_unique<OsdClientFactory>(factory);
}

VolumeHandle::~VolumeHandle() {
  // A handle released without Stop (a client destroyed with open volumes)
  // must not leave a timer or a completion behind that reaches it.
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_updates_in_flight_.WaitForNoReferences();
}

void VolumeHandle::Start(const std::string& volume_name) {
  VN_CHECK(renew_timer_ == nullptr) << "Volume already started " << volume_uuid_;
  (void)volume_name;
  std::weak_ptr<VolumeHandle> self = weak_from_this();
  renew_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::ExecutePeriodicRenews",
      [self] {
        if (auto volume = self.lock()) volume->ExecutePeriodicRenews();
      },
      /*non_blocking=*/true);
  GetDefaultTimer()->ScheduleWithDefaultJitter(renew_timer_,
                                               PeriodicVolumeTasksIntervalS() * 1000);
  lazy_close_timer_ = std::make_shared<RegisteredTimer>(
      "VolumeHandle::GarbageCollectLazilyClosedFiles",
      [self] {
        if (auto volume = self.lock()) volume->GarbageCollectLazilyClosedFiles();
      },
      /*non_blocking=*/false);
  GetDefaultTimer()->Schedule(lazy_close_timer_, LazyCloseGcIntervalMs());
  PeriodicUpdate();
  configuration_updates_in_flight_.WaitForNoReferences();
}

std::shared_ptr<InodeOperations> VolumeHandle::GetInodeOperations() {
  MarkUsed();
  return inode_operations_;
}

void VolumeHandle::MarkUsed() { last_used_ms_.exchange(Clock::Get()->NowSteadyMillis()); }

void VolumeHandle::ExecutePeriodicRenews() {
  if (volume_deleted_.load()) return;
  try {
    PeriodicUpdate();
  } catch (const VarneloException& e) {
    VN_LOG(kLogError) << "Failed to execute periodic renew for volume " << volume_uuid_
                      << ": " << e.what();
  } catch (const std::exception& e) {
    VN_LOG(kLogError) << "Failed to execute periodic renew for volume " << volume_uuid_
                      << ": " << e.what();
  }
  if (!stopped_.load()) {
    renew_timer_->RescheduleWithDefaultJitter(PeriodicVolumeTasksIntervalS() * 1000);
  }
}

void VolumeHandle::GarbageCollectLazilyClosedFiles() {
  if (volume_deleted_.load()) return;
  if (!stopped_.load()) lazy_close_timer_->RescheduleWithDefaultJitter(LazyCloseGcIntervalMs());
}

void VolumeHandle::PeriodicUpdate() {
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  if (now_s < last_configuration_update_s_.load() + kMinConfigurationIntervalSeconds) {
    return;
  }
  if (configuration_updates_in_flight_.HasReferences()) return;
  auto call = std::make_unique<ConfigurationCall>();
  call->request.set_volume_uuid(volume_uuid_);
  call->control.SetRetryMode(kRpcRetryModeNever);
  ConfigurationCall* raw = call.release();
  raw->control.SetCallback([this, raw] { PeriodicUpdateFinished(raw); },
                           "VolumeHandle::PeriodicUpdateFinished");
  configuration_updates_in_flight_.Increase();
  mrc_management_->getEffectiveVolumeConfiguration(&raw->control, &raw->request,
                                                   &raw->response);
}

void VolumeHandle::PeriodicUpdateFinished(ConfigurationCall* raw) {
  std::unique_ptr<ConfigurationCall> call(raw);
  if (call->control.GetResponseInto(&call->response)) {
    last_configuration_update_s_.exchange(Clock::Get()->NowSteadySeconds());
    if (call->response.has_configuration()) {
      const pbrpc::VolumeConfiguration& configuration = call->response.configuration();
      if (configuration.has_io_policy() && configuration.io_policy().has_rpc_retry_mode()) {
        rpc_retry_mode_.store(RpcRetryModeFromProto(configuration.io_policy().rpc_retry_mode()));
      }
    }
  } else {
    const pbrpc::RPCHeader_ErrorResponse error = call->control.error();
    if (error.error_type() == pbrpc::ENTITY_NOT_FOUND) {
      volume_deleted_.store(true);
    } else {
      VN_LOG(kLogWarning) << "Failed to update effective volume configuration for volume "
                          << volume_uuid_ << ": " << error.error_message();
    }
  }
  call.reset();
  configuration_updates_in_flight_.Decrease();
}

void VolumeHandle::Stop() {
  VN_LOG(kLogInfo) << "Closing volume " << volume_uuid_;
  stopped_.store(true);
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_updates_in_flight_.WaitForNoReferences();
}

bool VolumeHandle::TryCloseIfUnused() {
  if (inode_operations_ != nullptr && inode_operations_.use_count() > 1) return false;
  if (renewals_in_flight_.HasReferences() ||
      configuration_updates_in_flight_.HasReferences()) {
    return false;
  }
  stopped_.store(true);
  if (renew_timer_ != nullptr) renew_timer_->Cancel();
  if (lazy_close_timer_ != nullptr) lazy_close_timer_->Cancel();
  renewals_in_flight_.WaitForNoReferences();
  configuration_updates_in_flight_.WaitForNoReferences();
  return true;
}

void VolumeHandle::TryReleaseAllLocks() {}

}  // namespace varnelo
