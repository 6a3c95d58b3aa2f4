// Copyright the libvarnelo authors.

#include "rpc/target_resolver.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>

#include "base/global_constant.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "net/host_and_port.h"
#include "net/local_interfaces.h"
#include "rpc/common/secret_replace_printer.h"
#include "rpc/resolver_answers.h"
#include "rpc/rpc_channel.h"
#include "rpc/rpc_channel_factory.h"
#include "rpc/rpc_control.h"
#include "time/clock.h"

namespace varnelo {

namespace {

// Timer delays must stay below one day.
constexpr int64_t kMaxTimerDelayMs = kSecondsInDay * kSecondsInMilliseconds - 1;

GlobalConstant<int>& TargetCacheTtl() {
  static NoDestructor<GlobalConstant<int>> ttl(
      "rpc-target-cache-ttl-s", 21600,
      "TTL (s) of resolved RPC target cache entries");
  return *ttl;
}

GlobalConstant<int>& NegativeTargetCacheTtl() {
  static NoDestructor<GlobalConstant<int>> ttl(
      "rpc-negative-target-cache-ttl-s", 20,
      "TTL (s) of unresolvable RPC target cache entries");
  return *ttl;
}

// Registered at load time, so that options and the constants page know
// them before the first resolver exists.
[[maybe_unused]] const bool tunables_registered =
    (TargetCacheTtl(), NegativeTargetCacheTtl(), true);

CounterMetric cache_hit_metric("/resolver/cache_hit",
                               "Number of resolver-cache hits", {});
CounterMetric cache_miss_metric("/resolver/cache_miss",
                                "Number of resolver-cache misses", {});
LatencyHistogramMetric& RegistryLatencyMetric() {
  static NoDestructor<LatencyHistogramMetric> metric(
      "/resolver/resolve_latency/registry",
      "Latency histogram of attempts to resolve names with the registry",
      NoteFilters{new MetricUpperLimit(6, 500'000'000),
                  new MetricUpperLimit(4, 5'000'000'000),
                  new MetricUpperLimit(3, 20'000'000'000)});
  return *metric;
}
[[maybe_unused]] LatencyHistogramMetric& registry_latency_registered =
    RegistryLatencyMetric();

int64_t HalfTtlMs(int ttl_s) {
  return std::clamp<int64_t>(int64_t{ttl_s} * 500, 0, kMaxTimerDelayMs);
}

std::string JoinAddresses(const std::vector<ServiceEndpoint>& endpoints) {
  std::string text;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    if (i > 0) text += ",";
    text += endpoints[i].ToIpPortString();
  }
  return text;
}

std::string ErrorText(RpcControl* control) {
  return control->has_error() ? rpc::ToShortTextRedacted(control->error())
                              : std::string("no error response");
}

}  // namespace

int TargetCacheTtlSeconds() { return TargetCacheTtl().Get(); }
int NegativeTargetCacheTtlSeconds() { return NegativeTargetCacheTtl().Get(); }

struct TargetResolver::PendingResolve {
  std::string target;
  ResolveTargetCallback callback;
  int64_t start_ns = 0;
  resolver::ResolveTargetRequest request;
  resolver::ResolveTargetResponse response;
  RpcControl control;
};

struct TargetResolver::PendingBatch {
  bool negative = false;
  int64_t start_ns = 0;
  resolver::ResolveTargetBatchRequest request;
  resolver::ResolveTargetBatchResponse response;
  RpcControl control;
};

TargetResolver::TargetResolver(
    std::vector<std::string> registry_addresses_from_config,
    bool resolve_for_client, const std::vector<std::string>& preferred_subnets)
    : subnet_preferences_(
          BuildSubnetPreferences(GetLocalIpAddresses(), preferred_subnets)),
      resolve_for_client_(resolve_for_client),
      locator_(this, std::move(registry_addresses_from_config),
               &target_cache_) {}

TargetResolver::~TargetResolver() {
  VN_CHECK(positive_cache_refresh_timer_ == nullptr)
      << "positive_cache_refresh_timer_ == nullptr: TargetResolver destroyed "
         "without calling shutdown";
  VN_CHECK(negative_cache_refresh_timer_ == nullptr)
      << "negative_cache_refresh_timer_ == nullptr";
  outstanding_requests_.WaitForNoReferences();
}

void TargetResolver::Start(RpcChannelFactory* factory) {
  positive_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshPositiveCache", [this] { RefreshCache(false); },
      true);
  negative_cache_refresh_timer_ = std::make_shared<RegisteredTimer>(
      "TargetResolver::RefreshNegativeCache", [this] { RefreshCache(true); },
      true);
  // The registry channel resolves "registry-client:" through this very
  // resolver, so every registry call goes where registry discovery finds
  // the registry.
  if (factory != nullptr) {
    SetRpcChannel(factory->CreateChannel({kRegistryClientTarget}).release());
  }

  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const int64_t spread_s = std::rand() % 60;
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      positive_cache_refresh_timer_,
      std::min(kMaxTimerDelayMs, (spread_s + TargetCacheTtlSeconds() / 2) *
                                     kSecondsInMilliseconds));
  GetDefaultTimer()->ScheduleWithDefaultJitter(
      negative_cache_refresh_timer_,
      std::min(kMaxTimerDelayMs,
               (spread_s + NegativeTargetCacheTtlSeconds() / 2) *
                   kSecondsInMilliseconds));

  const std::vector<std::string>& addresses = locator_.configured_addresses();
  std::string joined;
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) joined += ",";
    joined += addresses[i];
  }
  target_cache_.SetConfiguredRegistry(joined);
  if (!ParseHostAndPort(addresses.front()).has_value()) {
    LookupSrvRecords(addresses.front(), true);
  }
}

void TargetResolver::SetRpcChannel(RpcChannel* channel) {
  VN_CHECK(resolver_client_.get() == nullptr)
      << "resolver_client_.get() == nullptr";
  VN_CHECK(rpc_channel_ == nullptr) << "rpc_channel_ == nullptr";
  rpc_channel_ = channel;
  resolver_client_ = std::make_unique<resolver::TargetResolver>(channel);
}

void TargetResolver::Shutdown() {
  VN_CHECK(positive_cache_refresh_timer_ != nullptr)
      << "positive_cache_refresh_timer_ != nullptr";
  VN_CHECK(negative_cache_refresh_timer_ != nullptr)
      << "negative_cache_refresh_timer_ != nullptr";
  positive_cache_refresh_timer_->Cancel();
  negative_cache_refresh_timer_->Cancel();
  positive_cache_refresh_timer_.reset();
  negative_cache_refresh_timer_.reset();
  outstanding_requests_.WaitForNoReferences();
  // A resolver started without a factory may have no channel.
  resolver_client_.reset();
  rpc_channel_ = nullptr;
}

void TargetResolver::ResolveTarget(const std::string& target,
                                   ResolveTargetCallback callback) {
  VN_CHECK(!target.empty()) << "!target.empty()";
  VN_CHECK(callback) << "cb";
  const std::string_view scheme = TargetScheme(target);
  if (scheme == "direct" && target.find(':') != target.rfind(':')) {
    auto endpoint = ParseServiceEndpoint(target.substr(scheme.size() + 1));
    if (!endpoint.has_value()) {
      VN_LOG(kLogError) << "Can only resolve host:port, but not "
                        << target.substr(scheme.size() + 1) << ": "
                        << endpoint.error();
      callback(target, ResolveTargetResult::RESOLVED, {});
      return;
    }
    callback(target, ResolveTargetResult::RESOLVED, {*endpoint});
    return;
  }
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  if (target_cache_.Lookup(target, &cached)) {
    cache_hit_metric.Increment();
    callback(target, cached.second, cached.first);
    return;
  }
  if (target == kRegistryTarget || target == kRegistryClientTarget) {
    const std::vector<ServiceEndpoint> endpoints = ResolveRegistryAddresses();
    if (endpoints.empty()) {
      VN_LOG(kLogWarning) << "Unresolvable Registry handle";
    } else {
      VN_LOG(kLogInfo) << "Resolved Registry handle as: "
                       << JoinAddresses(endpoints);
    }
    callback(target, ResolveTargetResult::RESOLVED, endpoints);
    return;
  }
  cache_miss_metric.Increment();
  SendResolveRequest(target, std::move(callback));
}

void TargetResolver::SendResolveRequest(const std::string& target,
                                        ResolveTargetCallback callback) {
  outstanding_requests_.Increase();
  if (rpc_channel_ == nullptr) {
    outstanding_requests_.Decrease();
    if (callback) callback(target, ResolveTargetResult::RESOLVED, {});
    return;
  }
  auto pending = std::make_unique<PendingResolve>();
  pending->target = target;
  pending->callback = std::move(callback);
  pending->request.set_target(target);
  pending->request.set_resolve_for_client(resolve_for_client_);
  pending->start_ns = Clock::Get()->SteadyNanos();
  PendingResolve* raw = pending.release();
  raw->control.SetCallback(
      [this, raw] { HandleResponse(std::unique_ptr<PendingResolve>(raw)); },
      "TargetResolver::HandleResponse");
  raw->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
  resolver_client_->resolveTarget(&raw->control, &raw->request, &raw->response);
}

void TargetResolver::HandleResponse(std::unique_ptr<PendingResolve> pending) {
  RegistryLatencyMetric().Add(Clock::Get()->SteadyNanos() - pending->start_ns,
                              1);
  ResolveTargetResult result = ResolveTargetResult::RESOLVED;
  std::vector<ServiceEndpoint> endpoints;
  if (!pending->control.MaterializeResponse(&pending->response)) {
    VN_LOG(kLogWarning) << "Resolver: RPC for resolving target "
                        << pending->target
                        << " failed: " << ErrorText(&pending->control);
  } else {
    auto answer = StoreResolveTargetResponse(
        &target_cache_, pending->target, pending->response,
        [this](const std::vector<ServiceEndpoint>& list) {
          return MaybeReorderEndpointsByPreference(list);
        });
    if (!answer.has_value()) {
      VN_LOG(kLogWarning) << "Resolver: RPC for resolving target "
                          << pending->target
                          << " failed: unusable answer: " << answer.error();
    } else {
      result = answer->first;
      endpoints = std::move(answer->second);
    }
  }
  const std::string target = std::move(pending->target);
  ResolveTargetCallback callback = std::move(pending->callback);
  pending.reset();
  // The count drops only after the callback: it may still use the
  // registry channel, which Shutdown releases once the count is 0.
  if (callback) callback(target, result, endpoints);
  outstanding_requests_.Decrease();
}

std::vector<std::string> TargetResolver::GetRegistryAddresses() {
  std::pair<std::vector<ServiceEndpoint>, ResolveTargetResult> cached;
  std::vector<ServiceEndpoint> endpoints;
  if (target_cache_.Lookup(kRegistryTarget, &cached) &&
      cached.second == ResolveTargetResult::RESOLVED) {
    cache_hit_metric.Increment();
    endpoints = std::move(cached.first);
  } else {
    // A registry that answered NO_ENTITY for itself is no reason to end
    // the process: find it again from the configuration.
    endpoints = ResolveRegistryAddresses();
  }
  std::vector<std::string> addresses;
  for (const ServiceEndpoint& endpoint : endpoints) {
    addresses.push_back(endpoint.ToIpPortString());
  }
  return addresses;
}

void TargetResolver::SetFailureDomain(const std::string& path) {
  MutexLock lock(failure_domain_mutex_);
  failure_domain_ = path;
}

void TargetResolver::InvalidateTarget(const std::string& target) {
  target_cache_.Invalidate(target);
}

std::vector<ServiceEndpoint> TargetResolver::ResolveRegistryAddresses() {
  return locator_.ResolveRegistryAddresses(
      [this](const std::vector<ServiceEndpoint>& list) {
        return MaybeReorderEndpointsByPreference(list);
      });
}

std::vector<std::string> TargetResolver::LookupSrvRecords(
    const std::string& name, bool log) {
  return locator_.BaseLookupSrvRecords(name, log);
}

std::set<std::string> TargetResolver::ResolveHostname(const std::string& host) {
  return locator_.BaseResolveHostname(host);
}

bool TargetResolver::IsEndpointDead(const std::string& address, uint16_t port) {
  // Without the registry channel nothing is known about liveness.
  return rpc_channel_ != nullptr && rpc_channel_->IsEndpointDead(address, port);
}

std::vector<ServiceEndpoint> TargetResolver::MaybeReorderEndpointsByPreference(
    const std::vector<ServiceEndpoint>& endpoints) {
  return ::varnelo::MaybeReorderEndpointsByPreference(
      subnet_preferences_, endpoints,
      [this](const std::string& address, uint16_t port) {
        return IsEndpointDead(address, port);
      });
}

std::vector<std::string> TargetResolver::MaybeReorderTargets(
    const std::vector<std::string>& targets) {
  if (targets.size() < 2) return targets;
  PrefetchTargets(targets);
  return ReorderTargetsByPreference(
      subnet_preferences_, targets,
      [this](const std::string& target) {
        if (target.empty()) return std::vector<ServiceEndpoint>();
        Mutex mutex;
        ConditionVariable resolved;
        bool done = false;
        std::vector<ServiceEndpoint> answer;
        ResolveTarget(target,
                      [&](const std::string&, const ResolveTargetResult&,
                          const std::vector<ServiceEndpoint>& endpoints) {
                        MutexLock lock(mutex);
                        answer = endpoints;
                        done = true;
                        resolved.NotifyAll();
                      });
        MutexLock lock(mutex);
        while (!done) resolved.Wait(lock);
        return answer;
      },
      [this](const std::string& address, uint16_t port) {
        return IsEndpointDead(address, port);
      });
}

void TargetResolver::PrefetchTargets(const std::vector<std::string>& targets) {
  if (rpc_channel_ == nullptr) return;
  std::vector<std::string> uncached;
  target_cache_.GetUncachedTargets(targets, &uncached);
  uncached.erase(std::remove_if(uncached.begin(), uncached.end(),
                                [](const std::string& target) {
                                  return TargetScheme(target) == "direct" ||
                                         target == kRegistryTarget;
                                }),
                 uncached.end());
  if (uncached.empty()) return;
  PendingBatch batch;
  for (const std::string& target : uncached) batch.request.add_target(target);
  batch.request.set_resolve_for_client(resolve_for_client_);
  batch.start_ns = Clock::Get()->SteadyNanos();
  outstanding_requests_.Increase();
  try {
    resolver_client_->resolveTargetBatch(&batch.control, &batch.request,
                                         &batch.response);
    batch.control.Wait();
  } catch (...) {
    RegistryLatencyMetric().Add(Clock::Get()->SteadyNanos() - batch.start_ns,
                                1);
    outstanding_requests_.Decrease();
    throw;
  }
  HandleBatchResponse(&batch);
  outstanding_requests_.Decrease();
}

void TargetResolver::RefreshCache(bool negative) {
  // The next round is timed from now, before the batch goes out: its answer
  // may arrive on another thread first, and a clock read after it would
  // push the round later than the period.
  const std::shared_ptr<RegisteredTimer>& timer =
      negative ? negative_cache_refresh_timer_ : positive_cache_refresh_timer_;
  if (timer != nullptr) {
    timer->RescheduleWithDefaultJitter(HalfTtlMs(
        negative ? NegativeTargetCacheTtlSeconds() : TargetCacheTtlSeconds()));
  }
  const std::vector<std::string> due =
      target_cache_.TakeTargetsToRefresh(negative);
  if (!due.empty() && rpc_channel_ != nullptr) {
    outstanding_requests_.Increase();
    auto batch = std::make_unique<PendingBatch>();
    batch->negative = negative;
    for (const std::string& target : due) batch->request.add_target(target);
    batch->request.set_resolve_for_client(resolve_for_client_);
    batch->start_ns = Clock::Get()->SteadyNanos();
    PendingBatch* raw = batch.release();
    raw->control.SetCallback(
        [this, raw] { RefreshFinished(std::unique_ptr<PendingBatch>(raw)); },
        "TargetResolver::RefreshFinished");
    raw->control.SetRetryMode(kRpcRetryModeOnlyRedirect);
    resolver_client_->resolveTargetBatch(&raw->control, &raw->request,
                                         &raw->response);
  }
}

void TargetResolver::RefreshFinished(std::unique_ptr<PendingBatch> batch) {
  HandleBatchResponse(batch.get());
  target_cache_.MarkRefreshed(batch->negative);
  batch.reset();
  outstanding_requests_.Decrease();
}

bool TargetResolver::HandleBatchResponse(PendingBatch* batch) {
  RegistryLatencyMetric().Add(Clock::Get()->SteadyNanos() - batch->start_ns, 1);
  if (!batch->control.MaterializeResponse(&batch->response)) {
    VN_LOG(kLogError) << "Resolver: Batch resolve failed with "
                      << ErrorText(&batch->control);
    return false;
  }
  const std::vector<std::string> requested(batch->request.target().begin(),
                                           batch->request.target().end());
  auto stored = StoreResolveTargetBatchResponse(
      &target_cache_, requested, batch->response,
      [this](const std::vector<ServiceEndpoint>& list) {
        return MaybeReorderEndpointsByPreference(list);
      });
  if (!stored.has_value()) {
    VN_LOG(kLogError) << "Resolver: Batch resolve failed with unusable answer: "
                      << stored.error();
    return false;
  }
  return true;
}

}  // namespace varnelo
