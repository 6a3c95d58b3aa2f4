// Copyright the libvarnelo authors.
//
// rpc::EndpointMonitor tells live service endpoints from dead ones for one
// network client. An endpoint is a (numeric host address, port) pair; its
// state is a MonitoredEndpoint (net/monitored_endpoint.h) shared by the
// monitor and every connection to it. The verdict comes from what the
// connections report (requests, responses, keep-alives, established
// connections, give-ups), from UDP pings that the monitor sends to
// endpoints that owe it an answer, and from the answers, whose service
// start time reveals restarts.
//
// Every refresh_interval_ms (20 s, jittered by +-25 ms) the timer
// "EndpointMonitor::Refresh" runs Refresh on the timer pool:
//   - an endpoint that answered anything since the last refresh is alive;
//   - one with requests in flight that stayed silent is pinged;
//   - one still owing an answer at the next refresh is declared dead and
//     pinged again, each refresh counting one more lost ping;
//   - an endpoint without subscribers leaves the map when it is alive, or
//     when it is dead and owes more than 100 answers.
// Pings older than ping_timeout_ms (15 s, below the interval) are dropped
// first, so no ping answer outlives the map's reference to its endpoint
// unnoticed.
//
//   auto monitor = std::make_shared<EndpointMonitor>(asio_service, 20000,
//                                                    15000);
//   auto endpoint = monitor->GetAndSubscribe("192.0.2.7", 7861, this, weak);
//   if (monitor->IsDead("192.0.2.7", 7861)) ...
//
// Thread-safety: every method may be called from any thread. The endpoint
// map is striped; a visit holds the stripe of the visited entry, then the
// endpoint's own mutex. Notifications caused by Refresh are delivered with
// a stripe held, so a subscriber must not call IsDead or GetAndSubscribe
// of the same monitor from OnEndpointStateChange. Refresh never overlaps
// with itself (the timer reschedules at its end).

#ifndef VARNELO_NET_ENDPOINT_MONITOR_H_
#define VARNELO_NET_ENDPOINT_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/endpoint_subscriber.h"
#include "net/monitored_endpoint.h"
#include "net/netlink_service.h"
#include "net/ping_service_client.h"
#include "threads/concurrent_hashmap.h"

namespace varnelo {
class RegisteredTimer;
}  // namespace varnelo

namespace varnelo::rpc {

class AsioService;

class EndpointMonitor {
 public:
  static constexpr int64_t kDefaultRefreshIntervalMs = 20000;
  static constexpr int64_t kDefaultPingTimeoutMs = 15000;
  // TCP statistics are collected by the timer at most this often.
  static constexpr int64_t kNetlinkRefreshIntervalSeconds = 300;

  using HtmlRows =
      std::map<std::string, std::map<uint16_t, std::vector<std::string>>>;

  // A monitor that does not run: no refresh timer, no ping socket, no TCP
  // statistics, not on the status page. It must not be refreshed.
  EndpointMonitor();
  // A running monitor whose pings go over the network client's I/O
  // service. Schedules the refresh timer and registers with the
  // "/connections" page. Throws std::system_error when no ping socket can
  // be opened.
  EndpointMonitor(std::shared_ptr<AsioService> asio_service,
                  int64_t refresh_interval_ms, int64_t ping_timeout_ms);
  // Stops the timer (waiting for a running refresh), leaves the page and
  // closes the ping socket. Endpoints held by connections live on.
  ~EndpointMonitor();

  EndpointMonitor(const EndpointMonitor&) = delete;
  EndpointMonitor& operator=(const EndpointMonitor&) = delete;

  // The endpoint of (host, port), made alive on first use, with the caller
  // subscribed under `key` (an existing subscription under the key stays).
  // `host` must be a numeric address text: it is what gets pinged.
  std::shared_ptr<MonitoredEndpoint> GetAndSubscribe(
      const std::string& host, uint16_t port, const void* key,
      std::weak_ptr<EndpointSubscriber> subscriber);

  // True only for a monitored endpoint whose verdict is dead.
  bool IsDead(const std::string& host, uint16_t port);

  // One refresh; the timer's callback. Not to be run concurrently with
  // itself, nor on a monitor made by the default constructor.
  void Refresh() noexcept;

  // For every endpoint, appends its rows of the "/connections" page under
  // [host][port].
  void GenerateHtml(HtmlRows* rows);
  // For every endpoint, sets (*value)[host][port as text] to its object.
  void GenerateJson(nlohmann::json* value);
  // Collects fresh TCP statistics of the monitored connections and waits
  // for them; the TCP histograms then show this collection only. Must not
  // run on a thread of the default pool (the collection runs there), and
  // does nothing on a monitor made by the default constructor.
  void RefreshTcpStatistics();
  // One record of the netlink service, keyed by the connection's remote
  // address text and port: kept by the endpoint of that key, if it is
  // monitored, and counted in the TCP metrics. Others are ignored.
  void NetlinkCallback(const std::pair<std::string, int>& key,
                       const NetlinkTargetData& record);

  int64_t endpoint_count() const { return endpoints_.size(); }
  PingServiceClient* ping_client() { return &ping_client_; }

 private:
  using Key = std::pair<std::string, uint16_t>;

  static void RecordTcpMetrics(const std::pair<std::string, int>& key,
                               const NetlinkTargetData& record);

  const int64_t refresh_interval_ms_;
  const int64_t ping_timeout_ms_;
  ConcurrentHashmap<Key, std::shared_ptr<MonitoredEndpoint>> endpoints_;
  std::shared_ptr<RegisteredTimer> refresh_timer_;
  PingServiceClient ping_client_;
  std::atomic<int64_t> last_netlink_refresh_s_{0};
  // Last member: destroyed first, waiting for a collection whose records
  // still reach endpoints_.
  NetlinkService netlink_service_;
};

}  // namespace varnelo::rpc

#endif  // VARNELO_NET_ENDPOINT_MONITOR_H_
