// Copyright the libvarnelo authors.

#include "net/endpoint_monitor.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/no_destructor.h"
#include "metrics/histogram_metric.h"
#include "metrics/scalar_metrics.h"
#include "net/asio_service.h"
#include "net/endpoint_monitor_status_page.h"
#include "tasks/registered_timer.h"
#include "time/clock.h"

namespace varnelo::rpc {

namespace {

// The TCP metrics of the monitored connections, registered at load.
struct TcpMetrics {
  LatencyHistogramMetric connection_rtts{
      "/rpc_client/connection_rtts", "Round Trip Times as reported by TCP",
      DefaultLatencyBucketsNs(),
      NoteFilters{new MetricUpperLimit(kLogInfo, 400000000),
                  new MetricUpperLimit(kLogWarning, 1000000000),
                  new MetricUpperLimit(kLogError, 10000000000)}};
  LatencyHistogramMetric connection_rto{
      "/rpc_client/connection_rto", "Retransmission Timeout used by TCP",
      DefaultLatencyBucketsNs(), NoteFilters{}};
  SizeHistogramMetric connection_delivery_rate{
      "/rpc_client/connection_delivery_rate",
      "Delivery Rate as reported by TCP", NoteFilters{}};
  HistogramMetric connection_retransmit_timeouts{
      "/rpc_client/connection_retransmit_timeouts",
      "Retransmit timeouts reported by TCP",
      metrics::MetricDescription::NO_UNIT,
      {0, 1, 5, 10, 50, 100, 150, 200},
      NoteFilters{}};
  StringSetMetric targets_with_retransmit_timeouts{
      "/rpc_client/targets_with_retransmit_timeouts",
      "Targets with more than 10 retransmit timeouts"};
  StringSetMetric targets_with_high_rtt{
      "/rpc_client/targets_with_high_rtt",
      "Targets with a high RTT above 500ms reported by TCP"};
  CounterMetric targets_with_high_rtt_count{
      "/rpc_client/targets_with_high_rtt_count",
      "Targets with a high RTT were detected. This is a counter for this "
      "event.",
      NoteFilters{new MetricUpperLimit(kLogInfo, 0)}};
  HistogramMetric connection_total_retransmits{
      "/rpc_client/connection_total_retransmits",
      "Total retransmits reported by TCP",
      metrics::MetricDescription::NO_UNIT,
      {0, 5, 10, 50, 100, 500, 1000, 5000, 10000, 50000, 100000, 500000,
       1000000},
      NoteFilters{}};

  // The histograms show one collection: emptied before each.
  void ResetHistograms() {
    connection_rtts.Reset();
    connection_rto.Reset();
    connection_delivery_rate.Reset();
    connection_retransmit_timeouts.Reset();
    connection_total_retransmits.Reset();
  }
};

TcpMetrics& GetTcpMetrics() {
  static NoDestructor<TcpMetrics> metrics;
  return *metrics;
}

[[maybe_unused]] const bool kTcpMetricsRegisteredAtLoad =
    (GetTcpMetrics(), true);

// A retransmit time-out count from this on lists the target.
constexpr uint8_t kManyRetransmitTimeouts = 10;
// An RTT from this on (microseconds) lists the target.
constexpr uint32_t kHighRttUs = 500000;

}  // namespace

EndpointMonitor::EndpointMonitor()
    : refresh_interval_ms_(kDefaultRefreshIntervalMs),
      ping_timeout_ms_(kDefaultPingTimeoutMs),
      endpoints_(DefaultStripeLockCount()) {}

EndpointMonitor::EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                                 int64_t refresh_interval_ms,
                                 int64_t ping_timeout_ms)
    : refresh_interval_ms_(refresh_interval_ms),
      ping_timeout_ms_(ping_timeout_ms),
      endpoints_(DefaultStripeLockCount()),
      refresh_timer_(std::make_shared<RegisteredTimer>(
          "EndpointMonitor::Refresh", [this] { Refresh(); })),
      ping_client_(std::move(asio_service)),
      netlink_service_(
          [this](const std::pair<std::string, int>& key,
                 const NetlinkTargetData& record) {
            NetlinkCallback(key, record);
          },
          nullptr) {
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
  // Before the first connection is made: the run is known by the time
  // the first requests leave, where the answer is quick.
  if (endpoint != nullptr) endpoint->AskRunOnce();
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
  endpoints_.Iterate([rows](std::shared_ptr<MonitoredEndpoint>* endpoint,
                            const Key& key) {
    (*rows)[key.first][key.second].push_back((*endpoint)->GenerateHtmlRows());
  });
}

void EndpointMonitor::GenerateJson(nlohmann::json* value) {
  endpoints_.Iterate([value](std::shared_ptr<MonitoredEndpoint>* endpoint,
                             const Key& key) {
    try {
      (*value)[key.first][std::to_string(key.second)] = (*endpoint)->ToJson();
    } catch (const std::exception&) {
      VN_LOG(kLogWarning) << "Failed to generate json for endpoint "
                          << key.first << ":" << key.second;
    }
  });
}

void EndpointMonitor::RefreshTcpStatistics() {
  // The default monitor's service has no callback to refresh with.
  if (refresh_timer_ == nullptr) return;
  GetTcpMetrics().ResetHistograms();
  netlink_service_.RefreshAndWait();
  last_netlink_refresh_s_.store(Clock::Get()->NowSteadySeconds());
}

void EndpointMonitor::NetlinkCallback(const std::pair<std::string, int>& key,
                                      const NetlinkTargetData& record) {
  const int64_t now_s = Clock::Get()->NowSteadySeconds();
  bool found = false;
  endpoints_.Find(Key(key.first, static_cast<uint16_t>(key.second)),
                  [&](std::shared_ptr<MonitoredEndpoint>* endpoint) {
                    found = true;
                    (*endpoint)->UpdateTcpStatistics(record, now_s);
                  });
  if (found) RecordTcpMetrics(key, record);
}

void EndpointMonitor::RecordTcpMetrics(const std::pair<std::string, int>& key,
                                       const NetlinkTargetData& record) {
  TcpMetrics& metrics = GetTcpMetrics();
  metrics.connection_rtts.Add(int64_t{record.rtt} * 1000, 1);
  metrics.connection_rto.Add(int64_t{record.rto} * 1000, 1);
  metrics.connection_delivery_rate.Add(
      static_cast<int64_t>(std::min<uint64_t>(
          record.delivery_rate,
          static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))),
      1);
  metrics.connection_retransmit_timeouts.Add(record.retransmits, 1);
  metrics.connection_total_retransmits.Add(record.total_retrans, 1);
  const std::string target = key.first + ":" + std::to_string(key.second);
  if (record.retransmits >= kManyRetransmitTimeouts) {
    metrics.targets_with_retransmit_timeouts.Insert(target);
  }
  if (record.rtt >= kHighRttUs) {
    metrics.targets_with_high_rtt.Insert(target);
    metrics.targets_with_high_rtt_count.Increment();
  }
}

}  // namespace varnelo::rpc
