// Copyright the libvarnelo authors.

#include "rpc/time_sync_updater.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/no_destructor.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "threads/rpc_retry_mode.h"
#include "time/clock.h"

namespace varnelo {

TimeSyncUpdater* TimeSyncUpdater::Get() {
  static NoDestructor<TimeSyncUpdater> updater(TimeSync::Get());
  return updater.get();
}

TimeSyncUpdater::TimeSyncUpdater(TimeSync* time_sync) : time_sync_(time_sync) {}

TimeSyncUpdater::~TimeSyncUpdater() { Stop(); }

void TimeSyncUpdater::Initialize(RpcChannelFactory* factory) {
  InitializeWithChannel(factory->CreateChannel({kRegistryTarget}).release());
}

void TimeSyncUpdater::InitializeWithChannel(RpcChannel* registry_channel) {
  std::unique_ptr<RpcChannel> channel(registry_channel);
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    if (time_source_ != nullptr) {
      VN_LOG(kLogWarning) << "TimeSync is already initialized";
      return;
    }
    VN_LOG(kLogInfo) << "TimeSync is running and remote sync every "
                     << kSyncIntervalMs / 1000 << " seconds";
    time_source_ = std::make_unique<dir::TimeSource>(channel.release());
    VN_CHECK(sync_timer_ == nullptr);
    sync_timer_ = std::make_shared<RegisteredTimer>(
        "TimeSync::PerformPeriodicUpdate", [this] { PerformPeriodicUpdate(); });
    timer = sync_timer_;

    // The first answer is waited for, under the thread's retry mode: how
    // long an unreachable registry holds up start-up is the options' call.
    dir::GetGlobalTimeRequest request;
    dir::GetGlobalTimeResponse response;
    RpcControl control;
    const int64_t sent_steady_ns = Clock::Get()->SteadyNanos();
    time_source_->getGlobalTime(&control, &request, &response);
    control.Wait();
    ApplyAnswer(control, response, sent_steady_ns);
  }
  // Scheduled outside mutex_: a firing holds the timer's lock and then
  // takes mutex_, so the two are never taken the other way round. A Stop
  // in between has taken the timer away: then it is cancelled again here.
  GetDefaultTimer()->ScheduleWithDefaultJitter(timer, kSyncIntervalMs);
  MutexLock lock(&mutex_);
  if (sync_timer_ != timer) timer->Cancel();
}

void TimeSyncUpdater::InitializeDisabled() {
  VN_LOG(kLogInfo) << "TimeSync is disabled";
}

void TimeSyncUpdater::Stop() {
  std::shared_ptr<RegisteredTimer> timer;
  {
    MutexLock lock(&mutex_);
    timer = std::move(sync_timer_);
    sync_timer_ = nullptr;
  }
  if (timer != nullptr) {
    // A firing that waits for mutex_ finds no timer and sends nothing.
    timer->Cancel();
    pending_requests_.WaitForNoReferences();
  }
  std::unique_ptr<dir::TimeSource> stub;
  {
    MutexLock lock(&mutex_);
    stub = std::move(time_source_);
  }
}

void TimeSyncUpdater::PerformPeriodicUpdate() {
  MutexLock lock(&mutex_);
  if (sync_timer_ == nullptr) {
    return;
  }
  SendTimeRequest();
  sync_timer_->RescheduleWithDefaultJitter(kSyncIntervalMs);
}

void TimeSyncUpdater::SendTimeRequest() {
  if (time_source_ == nullptr || pending_requests_.HasReferences()) {
    return;
  }
  pending_requests_.Increase();
  auto* request = new dir::GetGlobalTimeRequest();
  auto* response = new dir::GetGlobalTimeResponse();
  auto* control = new RpcControl();
  control->SetRetryMode(kRpcRetryModeOnlyRedirect);
  const int64_t sent_steady_ns = Clock::Get()->SteadyNanos();
  control->SetCallback(
      [this, request, response, control, sent_steady_ns] {
        SyncResponseHandler(request, response, control, sent_steady_ns);
      },
      "TimeSync::SyncResponseHandler");
  time_source_->getGlobalTime(control, request, response);
}

void TimeSyncUpdater::SyncResponseHandler(dir::GetGlobalTimeRequest* request,
                                          dir::GetGlobalTimeResponse* response,
                                          RpcControl* control,
                                          int64_t sent_steady_ns) {
  // Owned from here on, and the count drops however this ends.
  std::unique_ptr<dir::GetGlobalTimeRequest> owned_request(request);
  std::unique_ptr<dir::GetGlobalTimeResponse> owned_response(response);
  std::unique_ptr<RpcControl> owned_control(control);
  struct Done {
    ReferenceCount* count;
    ~Done() { count->Decrease(); }
  } done{&pending_requests_};
  if (control->GetResponseInto(response)) {
    ApplyAnswer(*control, *response, sent_steady_ns);
  } else {
    VN_LOG(kLogError) << "Could not retrieve current time from registry: "
                      << rpc::ToShortTextRedacted(control->error());
  }
}

void TimeSyncUpdater::ApplyAnswer(const RpcControl& control,
                                  const dir::GetGlobalTimeResponse& response,
                                  int64_t sent_steady_ns) {
  // A handler may run well after the answer arrived on a loaded machine;
  // the estimate is taken now, so half of the whole wait since the request
  // left bounds its error, where the transport's own round trip would
  // leave the hand-over delay uncounted.
  time_sync_->ApplyTimeAnswer(
      response.time_in_milliseconds(),
      std::max(control.GetOverallDurationNs(),
               Clock::Get()->SteadyNanos() - sent_steady_ns));
}

}  // namespace varnelo
