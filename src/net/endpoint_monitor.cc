// Copyright the libvarnelo authors.

#include "net/endpoint_monitor.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/system_info.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor_status_page.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

constexpr size_t kStripeLocksPerCpu = 20;
constexpr size_t kMaxStripeLocks = 1024;

size_t StripeLocks() {
  const size_t cpus =
      static_cast<size_t>(std::max(1, GetNumberOfUsableCpus()));
  return std::min(kMaxStripeLocks, kStripeLocksPerCpu * cpus);
}

}  // namespace

EndpointMonitor::EndpointMonitor()
    : refresh_interval_ms_(kDefaultRefreshIntervalMs),
      ping_timeout_ms_(kDefaultPingTimeoutMs),
      endpoints_(StripeLocks()) {}

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                                 int64_t refresh_interval_ms,
                                 int64_t ping_timeout_ms)
    : refresh_interval_ms_(refresh_interval_ms),
      ping_timeout_ms_(ping_timeout_ms),
      endpoints_(StripeLocks()),
      refresh_timer_(std::make_shared<RegisteredTimer>(
          "EndpointMonitor::Refresh", [this] { Refresh(); })),
      ping_client_(std::move(asio_service)) {
  GetDefaultTimer()->ScheduleWithDefaultJitter(refresh_timer_,
                                               refresh_interval_ms_);
  EndpointMonitorStatusPage::Get()->RegisterMonitor(this);
}

EndpointMonitor::~EndpointMonitor() {
  if (refresh_timer_ != nullptr) {
    refresh_timer_->Cancel();
    EndpointMonitorStatusPage::Get()->UnregisterMonitor(this);
  }
}

std::shared_ptr<MonitoredEndpoint> EndpointMonitor::GetAndSubscribe(
    const std::string& host, uint16_t port, const void* key,
    std::weak_ptr<EndpointSubscriber> subscriber) {
  std::shared_ptr<MonitoredEndpoint> endpoint;
  PingServiceClient* ping_client =
      ping_client_.has_socket() ? &ping_client_ : nullptr;
  endpoints_.CreateAndOrUpdateWithShared(
      Key(host, port),
      [key, &subscriber](std::shared_ptr<MonitoredEndpoint>* entry, bool) {
        (*entry)->Subscribe(key, std::move(subscriber));
      },
      &endpoint, ping_client, host, static_cast<int32_t>(port));
  return endpoint;
}

bool EndpointMonitor::IsDead(const std::string& host, uint16_t port) {
  bool dead = false;
  endpoints_.Find(Key(host, port),
                  [&dead](std::shared_ptr<MonitoredEndpoint>* endpoint) {
                    dead = !(*endpoint)->IsAlive();
                  });
  return dead;
}

void EndpointMonitor::Refresh() noexcept {
  try {
    ping_client_.DropPingsOlderThan(ping_timeout_ms_);
    endpoints_.IterateAndMaybeErase(
        [](std::shared_ptr<MonitoredEndpoint>* endpoint, const Key&) {
          return (*endpoint)->RefreshState();
        });
    if (Clock::Get()->NowSteadySeconds() >
        last_netlink_refresh_s_.load() + kNetlinkRefreshIntervalSeconds) {
      RefreshTcpStatistics();
    }
  } catch (const std::exception& error) {
    VN_LOG(kLogError) << "Endpoint monitor refresh failed: " << error.what();
  }
  if (refresh_timer_ != nullptr) {
    refresh_timer_->RescheduleWithDefaultJitter(refresh_interval_ms_);
  }
}

void EndpointMonitor::GenerateHtml(HtmlRows* rows) {
  endpoints_.Iterate(
      [rows](std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
        (*rows)[key.first][key.second].push_back(
            (*endpoint)->GenerateHtmlRows());
      });
}

void EndpointMonitor::GenerateJson(nlohmann::json* value) {
  endpoints_.Iterate(
      [value](std::shared_ptr<MonitoredEndpoint>* endpoint, const Key& key) {
        try {
          (*value)[key.first][std::to_string(key.second)] =
              (*endpoint)->ToJson();
        } catch (const std::exception&) {
          VN_LOG(kLogWarning) << "Failed to generate json for endpoint "
                              << key.first << ":" << key.second;
        }
      });
}

void EndpointMonitor::RefreshTcpStatistics() {
  last_netlink_refresh_s_.store(Clock::Get()->NowSteadySeconds());
}

}  // namespace varnelo::rpc
