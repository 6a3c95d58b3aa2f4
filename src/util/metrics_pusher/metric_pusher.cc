// Copyright the libvarnelo authors.

#include "util/metrics_pusher/metric_pusher.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/log.h"
#include "crash/metric_pusher_metrics.h"
#include "metrics/metric.h"
#include "metrics/metric_registry.h"
#include "metrics/metrics_status_page.h"
#include "metrics/prometheus_exporter.h"
#include "net/host_names.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/rpc_control.h"
#include "monitoring/MetricsDataSink.stub.h"
#include "tasks/registered_timer.h"
#include "threads/rpc_retry_mode.h"

namespace varnelo {
namespace {

constexpr char kPushTimerName[] = "MetricPusher::PushMetrics";
constexpr char kPushFinishName[] = "MetricPusher::PushMetricsFinish";

}  // namespace

MetricPusher::MetricPusher(
    const std::string& client_uuid,
    std::unique_ptr<metrics::MetricsDataSinkService> sink)
    : sink_(std::move(sink)) {
  push_timer_ = std::make_shared<RegisteredTimer>(
      kPushTimerName, [this] { PushMetrics(); }, /*non_blocking=*/true);
  MetricRegistry* registry = MetricRegistry::Get();
  if (!client_uuid.empty()) {
    registry->AddGlobalQualifier("client-uuid", client_uuid);
  }
  registry->AddGlobalQualifier("hostname", GetLocalHostname());
  MetricsStatusPage::Get();
  PrometheusMetricsExporterPage::Get();
}

MetricPusher::~MetricPusher() {
  MutexLock lock(&mutex_);
  VN_CHECK(state_ == State::STOPPED || state_ == State::NOT_STARTED)
      << "state " << static_cast<int>(state_);
}

void MetricPusher::Start() {
  {
    MutexLock lock(&mutex_);
    VN_CHECK(state_ == State::NOT_STARTED)
        << "state " << static_cast<int>(state_);
    state_ = State::STARTED;
  }
  GetDefaultTimer()->ScheduleWithDefaultJitter(push_timer_, kFirstPushDelayMs);
}

void MetricPusher::Stop() {
  {
    MutexLock lock(&mutex_);
    if (state_ == State::NOT_STARTED) return;
    VN_CHECK(state_ == State::STARTED) << "state " << static_cast<int>(state_);
    state_ = State::STOPPING;
  }
  pushes_in_flight_.WaitForNoReferences();
  // A completion may have armed the timer meanwhile; this also waits for
  // a callback that is running and will see STOPPING.
  push_timer_->Cancel();
  MutexLock lock(&mutex_);
  VN_CHECK(state_ == State::STOPPING) << "state " << static_cast<int>(state_);
  state_ = State::STOPPED;
}

void MetricPusher::FillRequest(metrics::PushRequest* request) const {
  MetricRegistry* registry = MetricRegistry::Get();
  for (const std::string& qualifier : registry->GetQualifiers()) {
    request->add_qualifier(qualifier);
  }
  // The scope keeps the snapshot's metrics alive while they are read.
  MetricRegistry::ReadScope scope;
  const std::map<std::string, Metric*> metrics = registry->Snapshot();
  for (const auto& [name, metric] : metrics) {
    if (name != kGlobalTimeMetric && requested_metrics_.count(name) == 0) {
      continue;
    }
    metric->ToMetricDescription(request->add_description());
    metrics::MetricStream* stream = request->add_stream();
    stream->set_name(name);
    stream->set_is_fully_qualified(false);
    metric->GetData(stream);
  }
}

void MetricPusher::PushMetrics() {
  {
    MutexLock lock(&mutex_);
    if (state_ == State::STOPPING) return;
    VN_CHECK(state_ == State::STARTED) << "state " << static_cast<int>(state_);
    pushes_in_flight_.Increase();
  }
  auto request = std::make_unique<metrics::PushRequest>();
  FillRequest(request.get());
  auto response = std::make_unique<metrics::PushResponse>();
  metric_pusher_metrics::metric_pushes.Increment();

  auto control = std::make_unique<RpcControl>();
  // A push that fails is not worth retrying: the next one follows.
  control->SetRetryMode(kRpcRetryModeOnlyRedirect);
  RpcControl* const control_ptr = control.get();
  metrics::PushRequest* const request_ptr = request.get();
  metrics::PushResponse* const response_ptr = response.get();
  control->SetCallback(
      [this, control_ptr, request_ptr, response_ptr] {
        PushMetricsFinish(control_ptr, request_ptr, response_ptr);
      },
      kPushFinishName);
  // From here on the completion owns the three objects.
  control.release();
  request.release();
  response.release();
  sink_->push(control_ptr, request_ptr, response_ptr);
}

void MetricPusher::PushMetricsFinish(RpcControl* control,
                                     metrics::PushRequest* request,
                                     metrics::PushResponse* response) {
  std::unique_ptr<metrics::PushRequest> owned_request(request);
  std::unique_ptr<metrics::PushResponse> owned_response(response);
  const bool success = control->GetResponseInto(response);
  if (!success) {
    metric_pusher_metrics::metric_pushes_failed.Increment();
    // One line for a run of failures: a registry that is down for hours
    // would otherwise write one every interval.
    if (!last_push_failed_) {
      VN_LOG(kLogInfo) << "Could not upload metrics: "
                       << rpc::ToShortTextRedacted(control->error());
    }
  }
  last_push_failed_ = !success;

  if (response->has_next_push_in_seconds()) {
    const int64_t asked = response->next_push_in_seconds();
    const int64_t seconds = ClampPushIntervalSeconds(asked);
    if (seconds != asked && seconds * 1000 != push_interval_ms_.load()) {
      VN_LOG(kLogWarning) << "Registry asked for metric pushes every " << asked
                          << " s, pushing every " << seconds << " s instead";
    }
    push_interval_ms_ = seconds * 1000;
    metric_pusher_metrics::current_push_delay_secs.Set(seconds);
  }
  if (response->request_metric_size() > 0) {
    requested_metrics_.clear();
    requested_metrics_.insert(response->request_metric().begin(),
                              response->request_metric().end());
  }

  const bool only_global_time = request->stream_size() == 1 &&
                                request->stream(0).name() == kGlobalTimeMetric;
  // Freed before the reference goes: once it has, Stop may return and the
  // pusher be destroyed.
  delete control;
  owned_request.reset();
  owned_response.reset();
  // At once only after a push of the global time alone, and never twice
  // in a row: a sink that names only metrics we lack would otherwise get
  // pushes in a tight loop.
  const bool push_at_once = success && only_global_time &&
                            !requested_metrics_.empty() &&
                            !last_push_was_at_once_;
  last_push_was_at_once_ = push_at_once;
  if (push_at_once) {
    PushMetrics();
  } else {
    const int64_t interval = push_interval_ms_.load();
    GetDefaultTimer()->ScheduleWithJitter(push_timer_, interval, interval);
  }
  pushes_in_flight_.Decrease();
}

void MetricPusher::SetServiceUuid(const std::string& uuid) {
  MetricRegistry::Get()->AddGlobalQualifier("service-uuid", uuid);
}

int64_t MetricPusher::ClampPushIntervalSeconds(int64_t seconds) {
  return std::clamp(seconds, kMinPushIntervalSeconds, kMaxPushIntervalSeconds);
}

int64_t MetricPusher::NextPushDueMs() const { return push_timer_->due_ms(); }

}  // namespace varnelo
