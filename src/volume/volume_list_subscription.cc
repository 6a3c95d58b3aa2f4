// Copyright the libvarnelo authors.

#include "volume/volume_list_subscription.h"

#include <exception>
#include <random>
#include <utility>

#include "base/exceptions.h"
#include "base/log.h"
#include "metrics/scalar_metrics.h"
#include "registry/DIRVOLUMES.stub.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"
#include "volume/client_core_settings.h"

namespace varnelo {

namespace {
constexpr int kMaxStreamIdSuffix = 8192;
}  // namespace

struct VolumeListSubscription::PollCall {
  RpcControl control;
  dir::GetVolumeListRequest request;
  dir::GetVolumeListResponse response;
};

std::string VolumeListSubscription::MakeStreamId(
    const std::string& client_uuid, const std::string& tenant_domain) {
  std::mt19937 generator(
      static_cast<uint32_t>(Clock::Get()->NowRealtimeSeconds()));
  std::uniform_int_distribution<int> suffix(0, kMaxStreamIdSuffix);
  return "volumeList#" + tenant_domain + "#" + client_uuid + "#" +
         std::to_string(suffix(generator));
}

VolumeListSubscription::VolumeListSubscription(std::string client_uuid,
                                               std::string tenant_domain,
                                               dir::VolumeRegistry* registry,
                                               bool force_polling)
    : Subscription("volume_list", MakeStreamId(client_uuid, tenant_domain)),
      client_uuid_(std::move(client_uuid)),
      tenant_domain_(std::move(tenant_domain)),
      registry_(registry),
      polling_(force_polling || !StreamingVolumeListEnabled()) {}

VolumeListSubscription::~VolumeListSubscription() {
  bool started = false;
  {
    MutexLock lock(&list_mutex_);
    started = started_;
  }
  if (started && registry_ != nullptr) {
    dir::TerminateStreamVolumeMappingsRequest request;
    request.set_stream_id(stream_id());
    dir::TerminateStreamVolumeMappingsResponse response;
    RpcControl control;
    control.SetRetryMode(kRpcRetryModeNever);
    try {
      registry_->terminateStreamVolumeMappings(&control, &request, &response);
      control.Wait();
      VN_LOG(kLogInfo)
          << "Successfully unsubscribed from volume list update stream";
    } catch (const VarneloException& e) {
      VN_LOG(kLogInfo)
          << "Failed to unsubscribe from volume list update stream due "
          << "to error " << e.what();
    }
  }
  Disconnect();
  refresh_in_flight_.WaitForNoReferences();
  MutexLock lock(&list_mutex_);
  callbacks_.clear();
  volumes_.clear();
}

void VolumeListSubscription::Start() {
  {
    MutexLock lock(&list_mutex_);
    if (polling_ || started_) return;
    started_ = true;
  }
  dir::StreamVolumeMappingsRequest request;
  request.set_stream_id(stream_id());
  Subscribe(request);
}

void VolumeListSubscription::SendSubscriptionRequest(
    const dir::StreamVolumeMappingsRequest& request, RpcControl* control) {
  registry_->streamVolumeMappings(control, &request, nullptr);
}

void VolumeListSubscription::HandleResponse(
    const dir::StreamVolumeMappingsResponse& response, bool /*initial*/) {
  MutexLock lock(&list_mutex_);
  if (response.full_update()) volumes_.clear();
  for (const dir::VolumeNameMapping& mapping : response.volume_name_mapping()) {
    if (mapping.deleted()) {
      volumes_.erase(mapping.uuid());
    } else {
      volumes_[mapping.uuid()] = mapping;
    }
  }
  CallCallbacksUnmutexed(/*catch_errors=*/true);
}

void VolumeListSubscription::RegisterCallback(std::string_view name,
                                              Callback callback) {
  MutexLock lock(&list_mutex_);
  const bool inserted = callbacks_.emplace(std::string(name), callback).second;
  VN_CHECK(inserted) << "Callback already registered " << name;
  callback(volumes_);
}

void VolumeListSubscription::UnregisterCallback(std::string_view name) {
  MutexLock lock(&list_mutex_);
  auto found = callbacks_.find(name);
  if (found != callbacks_.end()) callbacks_.erase(found);
}

void VolumeListSubscription::CallCallbacksUnmutexed(bool catch_errors) {
  std::exception_ptr first_error;
  for (auto& [name, callback] : callbacks_) {
    try {
      callback(volumes_);
    } catch (const std::exception& e) {
      if (catch_errors) {
        VN_LOG(kLogError) << "Volume list callback " << name
                          << " failed: " << e.what();
      } else if (first_error == nullptr) {
        first_error = std::current_exception();
      }
    }
  }
  if (first_error != nullptr) std::rethrow_exception(first_error);
}

bool VolumeListSubscription::IsDueUnmutexed(int64_t margin_s) {
  return Clock::Get()->NowSteadySeconds() >
         last_refresh_s_ + VolumeListTtlSeconds() - margin_s;
}

bool VolumeListSubscription::NeedsRefresh() {
  MutexLock lock(&list_mutex_);
  return polling_ && IsDueUnmutexed(kRefreshAheadSeconds);
}

void VolumeListSubscription::Invalidate() {
  MutexLock lock(&list_mutex_);
  last_refresh_s_ = 0;
}

bool VolumeListSubscription::polling() {
  MutexLock lock(&list_mutex_);
  return polling_;
}

void VolumeListSubscription::MaybeRefresh() {
  bool polling = false;
  {
    MutexLock lock(&list_mutex_);
    polling = polling_;
  }
  bool serve_by_poll = polling;
  if (!polling) {
    const bool answered = WaitForInitialResponse(initial_response_timeout_ms_);
    if (stream_unsupported()) {
      MutexLock lock(&list_mutex_);
      polling_ = true;
      serve_by_poll = true;
    } else if (!answered) {
      // No first list yet (a slow registry, or a failed stream waiting for
      // its resubscription): a poll serves meanwhile.
      serve_by_poll = true;
    }
  }
  if (!serve_by_poll) return;
  {
    MutexLock lock(&list_mutex_);
    if (!IsDueUnmutexed(kRefreshAheadSeconds)) return;
  }
  RefreshCache();
}

void VolumeListSubscription::RefreshCache() {
  MutexLock lock(&list_mutex_);
  GetClientIdentityMetrics().volume_list_times_polled.Increment();
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  if (last_refresh_s_ != 0 &&
      now_s <= last_refresh_s_ + VolumeListTtlSeconds()) {
    // Aging but valid: refreshed in the background, the list stays.
    if (poll_in_flight_) return;
    poll_in_flight_ = true;
    refresh_in_flight_.Increase();
    auto call = std::make_unique<PollCall>();
    call->request.set_tenant_domain(tenant_domain_);
    call->control.SetPriority(VolumeRpcPriority());
    PollCall* raw = call.release();
    raw->control.SetCallback([this, raw] { RefreshCacheHandleResponse(raw); },
                             "TenantVolumes::RefreshCacheHandleResponse");
    // Sent without the lock: a call that fails at once completes here.
    lock.Unlock();
    registry_->getVolumeList(&raw->control, &raw->request, &raw->response);
    return;
  }
  dir::GetVolumeListRequest request;
  request.set_tenant_domain(tenant_domain_);
  dir::GetVolumeListResponse response;
  RpcControl control;
  control.SetPriority(VolumeRpcPriority());
  registry_->getVolumeList(&control, &request, &response);
  control.Wait();
  ReplaceVolumeListUnmutexed(response);
}

void VolumeListSubscription::ReplaceVolumeListUnmutexed(
    const dir::GetVolumeListResponse& response) {
  volumes_.clear();
  for (const dir::VolumeNameMapping& mapping : response.volume()) {
    volumes_.emplace(mapping.uuid(), mapping);
  }
  last_refresh_s_ = Clock::Get()->NowSteadySeconds();
  CallCallbacksUnmutexed(/*catch_errors=*/false);
}

void VolumeListSubscription::RefreshCacheHandleResponse(PollCall* raw) {
  std::unique_ptr<PollCall> call(raw);
  const bool answered = call->control.GetResponseInto(&call->response);
  {
    MutexLock lock(&list_mutex_);
    if (answered) {
      try {
        ReplaceVolumeListUnmutexed(call->response);
      } catch (const std::exception& e) {
        VN_LOG(kLogError) << "Applying the volume list failed: " << e.what();
      }
    } else {
      VN_LOG(kLogError) << "Refreshing volume cache resulted in error: "
                        << rpc::ToShortTextRedacted(call->control.error());
      last_refresh_s_ = Clock::Get()->NowSteadySeconds();
    }
    poll_in_flight_ = false;
  }
  call.reset();
  refresh_in_flight_.Decrease();
}

std::vector<dir::VolumeNameMapping>
VolumeListSubscription::GetVolumeMappings() {
  MutexLock lock(&list_mutex_);
  std::vector<dir::VolumeNameMapping> mappings;
  mappings.reserve(volumes_.size());
  for (const auto& [uuid, mapping] : volumes_) mappings.push_back(mapping);
  return mappings;
}

}  // namespace varnelo
